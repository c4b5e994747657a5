// A data block lent to one thread at a time, for an endpoint whose values are written in place
// (get, then post or cancel).
//
// The block belongs to the thread that called get until that thread takes it back (post) or
// gives it back (cancel), or ends; another thread's get waits, without any library lock, until
// then. A teardown (a stop, a lost connection, the library's shut-down) voids the loan: the block
// leaves the store and stays its lender's to write until that thread's post, cancel or end frees
// it, and the waiting gets go on at once. Closing the lending sends the waiting gets away.
//
// The lending's state is shared with the threads that hold its blocks: closed on a listener, it
// does not wait for another thread's block (that thread may be waiting for the listener), and the
// state stays until that thread's end frees the block.
//
// Lock order: a Library_use, then the library lock, then the lending's mutex. void_loan is the
// one call made under the library lock held exclusively (a teardown); it takes no use.
#pragma once

#include <functional>
#include <memory>

namespace Quon36 {

class Library_use;
struct Lending_state;

class Lending {
public:
    Lending();
    // Frees what is still lent (the owner has closed the lending first), unless a lender's thread
    // still holds a block: the state then goes with that thread's post, cancel or end.
    ~Lending();
    Lending(Lending const&) = delete;
    Lending& operator=(Lending const&) = delete;

    // A block of `len` data bytes for this thread; null when this thread holds one already, when
    // the lending is closed, when the library is not started, when `open` says no or when no block
    // is had. `open` is asked under the library lock (shared), so a teardown, which voids loans
    // under the exclusive lock, comes wholly before or after it. For a null, *why (when given)
    // says which: QUON_ERR_IS_NOT_CREATED_ for a closed lending, a library not started or `open`
    // saying no, else QUON_ERR_EMPTY_QUON_MEMORY_.
    void* get(unsigned len, std::function<bool()> const& open, int* why = nullptr);

    // The hand-over of post: the caller holds `use` (so the block's store stays) and `accept`
    // tells whether the endpoint can take a value now. 0: *block is the caller's, with the loan's
    // reference. Else post's result: QUON_ERR_IS_NOT_CREATED_ when not accepted, or
    // QUON_ERR_TOO_BIG_SIZE_ for more than was lent (the block stays lent for both); when this
    // thread holds no block, or a teardown took it back (it is freed now), QUON_ERR_DONT_GET_ while
    // accepted, else QUON_ERR_IS_NOT_CREATED_. With `intact`, a block written past its end is
    // QUON_ERR_DURTY_MEMORY_ and stays lent.
    int take(Library_use const& use, unsigned len, bool accept, unsigned* block, bool intact = false);
    // Cancel: frees this thread's block; false when it holds none.
    bool give_back();
    // A teardown (library lock held exclusively): the loan is voided without freeing the block.
    void void_loan();
    // The owner is going: gets give up and lend nothing more; waits, without the library lock, for
    // the gets still waiting and, unless on a listener, for a block another thread holds to be
    // posted, cancelled or left by that thread's end. On a listener that block leaves the store and
    // stays its lender's until that thread's post, cancel or end. A block this thread holds goes
    // with the lending.
    void close();
    // Whether this thread holds a block.
    bool held_here();

private:
    std::shared_ptr<Lending_state> s_;
};

} // namespace Quon36

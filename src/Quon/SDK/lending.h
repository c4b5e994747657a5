// A data block lent to one thread at a time, for an endpoint whose values are written in place
// (get, then post or cancel).
//
// The block belongs to the thread that called get until that thread takes it back (post) or
// gives it back (cancel); another thread's get waits, without any library lock, until then.
// A teardown voids the loan: the block leaves the store, so its lender may still write it even
// after a shut-down, and the lender's post or cancel frees it.
//
// Lock order: a Library_use, then the library lock, then the lending's mutex. void_loan is the
// one call made under the library lock held exclusively (a teardown); it takes no use.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace Quon36 {

class Library_use;

class Lending {
public:
    Lending() = default;
    // Frees what is still lent (the owner has closed the lending first).
    ~Lending();
    Lending(Lending const&) = delete;
    Lending& operator=(Lending const&) = delete;

    // A block of `len` data bytes for this thread; null when this thread holds one already, when
    // the lending is closed, when the library is not started, when `open` says no or when no block
    // is had. `open` is asked under the library lock (shared), so a teardown, which voids loans
    // under the exclusive lock, comes wholly before or after it.
    void* get(unsigned len, std::function<bool()> const& open);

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
    // the gets still waiting and for a block another thread holds to be posted or cancelled.
    void close();
    // Whether this thread holds a block.
    bool held_here();

private:
    // mutex_ held, and a use when the block is still in the store.
    void release(Library_use const* use);

    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned reserved_ = 0;     // the lent block while it is in the store
    void* orphan_ = nullptr;    // its payload once a teardown took it out of the store
    unsigned size_ = 0;
    bool lent_ = false;
    std::thread::id lender_;
    bool voided_ = false;
    bool closing_ = false;
    int waiting_ = 0; // gets waiting for another thread's block
};

} // namespace Quon36

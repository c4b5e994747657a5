// Dispatch steps under way on one object (an endpoint's implementation, or the application object
// behind a core), so that destroying it can wait for the steps of other threads, or hand the
// object over to them, and leave its own thread's steps to finish with it.
#pragma once

#include <atomic>

namespace Quon36 {

class Busy {
public:
    // Called under the library lock, right after the object was found in its table, so it cannot
    // race with the object leaving the table.
    void enter();
    // Ends a step. True when the object was retired and this was its last step: the caller frees
    // the object.
    bool leave();
    // Called after the object left its table (no step enters any more), with no lock held. True
    // when no step runs it any more: the caller frees the object now. Otherwise the object is
    // handed over: the last step to leave frees it, and no step calls the application object
    // again. An application thread first waits for the steps of other threads; a listener thread
    // waits for none (two listeners destroying each other's objects would wait for ever).
    bool retire();
    // Waits, with no lock held, until only steps of the calling thread remain; returns how many.
    int wait_for_others();
    // True once retire() handed the object over: running steps must not call the application
    // object again.
    bool retired() const { return (state_.load(std::memory_order_acquire) & c_retired) != 0; }
    // True inside a step of this object on the calling thread.
    bool running_here() const { return steps_of_this_thread() > 0; }

private:
    static constexpr unsigned c_retired = 1u << 31; // the rest counts the steps

    int steps_of_this_thread() const;

    std::atomic<unsigned> state_{0};
};

} // namespace Quon36

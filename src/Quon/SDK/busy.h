// Dispatch steps under way on one object (an endpoint's implementation, or the application object
// behind a core), so that destroying it can wait for the steps of other threads and leave its
// own thread's steps to finish with it.
#pragma once

#include <atomic>

namespace Quon36 {

class Busy {
public:
    // Called under the library lock, right after the object was found in its table, so it cannot
    // race with the object leaving the table.
    void enter();
    // Ends a step. True when the object was retired during it and this was its last step: the
    // caller frees the object.
    bool leave();
    // Called after the object left its table (no step enters any more), with no lock held.
    // Waits for the steps of other threads. True when this thread runs none either: the caller
    // frees the object now. False when the calling thread is inside a step of it (the object
    // destroys itself from its own callback): the last of those steps frees it.
    bool retire();
    // Waits, with no lock held, until only steps of the calling thread remain; returns how many.
    int wait_for_others();
    // True once retire() handed the object to this thread's running steps: they must not call
    // the application object again.
    bool retired() const { return retired_.load(std::memory_order_acquire); }
    // True inside a step of this object on the calling thread.
    bool running_here() const { return steps_of_this_thread() > 0; }

private:
    int steps_of_this_thread() const;

    std::atomic<int> steps_{0};
    std::atomic<bool> retired_{false};
};

} // namespace Quon36

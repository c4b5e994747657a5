// Dispatch steps under way on one object (an endpoint's implementation, or the application object
// behind a core), so that destroying it can wait for the steps of other threads, or hand the
// object over to them, and leave its own thread's steps to finish with it.
#pragma once

#include <atomic>

namespace Quon36 {

class Busy;

// Test seam, null in production: when set, called each time retired() lets a step go on to the
// application object, between that check and the call, so a test can hold a step there.
extern std::atomic<void (*)(Busy const*)> g_busy_checked_seam;

class Busy {
public:
    // The delete of an application object handed to the last step of its object (see part()).
    struct Parting {
        void (*erase)(void*) = nullptr;
        void* object = nullptr;
        // Runs the delete, if one came, with this thread's shared hold of the library lock
        // released: the delete takes the lock exclusively to unregister what it ends.
        void run();
    };

    // Called under the library lock, right after the object was found in its table, so it cannot
    // race with the object leaving the table.
    void enter();
    // Ends a step. True when the object was retired and this was its last step: the caller frees
    // the object. When the application object was parted and this was the last step, its delete
    // goes into `*parting` for the caller to run (every step of an object that may be parted
    // passes one).
    bool leave(Parting* parting = nullptr);
    // Called after the object left its table (no step enters any more), with no lock held. True
    // when no step runs it any more: the caller frees the object now. Otherwise the object is
    // handed over: the last step to leave frees it, and no step calls the application object
    // again. An application thread first waits for the steps of other threads; a listener thread
    // waits for none (two listeners destroying each other's objects would wait for ever).
    bool retire();
    // The application object the steps call is going while the object itself stays in its table
    // (a handle of the flat interface freed on a listener, which waits for no other thread).
    // True when no step of another thread runs: steps that check from now on do not call it, and
    // the caller deletes it now. Otherwise `erase(object)` goes to the last step to leave, which
    // may already be past its check: the application object stays until then.
    bool part(void (*erase)(void*), void* object);
    // Waits, with no lock held, until only steps of the calling thread remain; returns how many.
    int wait_for_others();
    // True once retire() handed the object over, or part() let its application object go: running
    // steps must not call the application object again.
    bool retired() const {
        if ((state_.load(std::memory_order_acquire) & (c_retired | c_gone)) != 0) return true;
        if (auto seam = g_busy_checked_seam.load(std::memory_order_acquire)) seam(this);
        return false;
    }
    // True inside a step of this object on the calling thread.
    bool running_here() const { return steps_of_this_thread() > 0; }

private:
    static constexpr unsigned c_retired = 1u << 31;
    static constexpr unsigned c_gone = 1u << 30;    // the application object is deleted, or about to be
    static constexpr unsigned c_parting = 1u << 29; // its delete waits for the last step
    static constexpr unsigned c_count = c_parting - 1;

    int steps_of_this_thread() const;

    std::atomic<unsigned> state_{0};
    // Written by part() before it hands the delete over, read by the step that takes it.
    void (*erase_)(void*) = nullptr;
    void* object_ = nullptr;
};

} // namespace Quon36

#include "src/Quon/SDK/busy.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

namespace {

// Steps are rare to wait for, so one wake-up channel serves every object.
std::mutex g_mutex;
std::condition_variable g_ended;
std::atomic<int> g_waiters{0};

// The objects whose steps run on this thread, innermost last.
thread_local std::vector<Busy const*> t_steps;

// A destruction that waits this long for callbacks says so, once, instead of hanging silently.
constexpr auto c_long_wait = std::chrono::seconds(10);

} // namespace

std::atomic<void (*)(Busy const*)> g_busy_checked_seam{nullptr};

void Busy::enter() {
    state_.fetch_add(1, std::memory_order_acq_rel);
    t_steps.push_back(this);
}

bool Busy::leave(Parting* parting) {
    auto mine = std::find(t_steps.rbegin(), t_steps.rend(), this);
    if (mine != t_steps.rend()) t_steps.erase(std::next(mine).base());
    unsigned before = state_.load(std::memory_order_relaxed);
    unsigned next = 0;
    bool takes_delete = false;
    do {
        // The last step of a parted application object takes its delete, once; steps that check
        // after that no longer call it.
        takes_delete = (before & c_parting) != 0 && (before & c_count) == 1;
        next = before - 1;
        if (takes_delete) next = (next & ~c_parting) | c_gone;
    } while (!state_.compare_exchange_weak(before, next, std::memory_order_acq_rel, std::memory_order_relaxed));
    // Once this step has left, another thread may free the object: nothing of it is read after,
    // but for a delete this step took: until it runs, nothing retires the object.
    if (takes_delete && parting != nullptr) {
        parting->erase = erase_;
        parting->object = object_;
    }
    if (g_waiters.load() > 0) {
        { std::lock_guard<std::mutex> lock(g_mutex); }
        g_ended.notify_all();
    }
    return (before & c_retired) != 0 && (before & c_count) == 1;
}

bool Busy::part(void (*erase)(void*), void* object) {
    erase_ = erase;
    object_ = object;
    unsigned mine = static_cast<unsigned>(steps_of_this_thread());
    unsigned state = state_.load(std::memory_order_acquire);
    for (;;) {
        // This thread's own steps do not hold the delete back: they are further up its stack,
        // done with the application object once it returns.
        bool now = (state & c_count) == mine;
        if (state_.compare_exchange_weak(state, state | (now ? c_gone : c_parting), std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            return now;
    }
}

void Busy::Parting::run() {
    if (erase == nullptr) return;
    Library_unlocked unlocked(gp_processor);
    erase(object);
}

int Busy::steps_of_this_thread() const {
    return static_cast<int>(std::count(t_steps.begin(), t_steps.end(), this));
}

bool Busy::retire() {
    if (!Quon_processor::is_listen_thread()) wait_for_others();
    // Steps that remain (this thread's, or on a listener other listeners' too) see the mark; the
    // one that leaves last frees the object.
    unsigned before = state_.fetch_or(c_retired, std::memory_order_acq_rel);
    return (before & c_count) == 0;
}

int Busy::wait_for_others() {
    int mine = steps_of_this_thread();
    auto others_left = [&] { return static_cast<int>(state_.load(std::memory_order_acquire) & c_count) == mine; };
    g_waiters.fetch_add(1);
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        auto said = std::chrono::steady_clock::now() + c_long_wait;
        // The deadline only bounds each sleep; the predicate decides.
        while (!others_left()) {
            g_ended.wait_for(lock, std::chrono::milliseconds(50));
            if (said <= std::chrono::steady_clock::now() && !others_left()) {
                std::fprintf(stderr, "quon36: a stop or destruction still waits for callbacks running on other threads\n");
                said = std::chrono::steady_clock::time_point::max();
            }
        }
    }
    g_waiters.fetch_sub(1);
    return mine;
}

} // namespace Quon36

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

void Busy::enter() {
    state_.fetch_add(1, std::memory_order_acq_rel);
    t_steps.push_back(this);
}

bool Busy::leave() {
    auto mine = std::find(t_steps.rbegin(), t_steps.rend(), this);
    if (mine != t_steps.rend()) t_steps.erase(std::next(mine).base());
    // Once this step has left, another thread may free the object: nothing of it is read after.
    unsigned before = state_.fetch_sub(1, std::memory_order_acq_rel);
    if (g_waiters.load() > 0) {
        { std::lock_guard<std::mutex> lock(g_mutex); }
        g_ended.notify_all();
    }
    return before == (c_retired | 1u);
}

int Busy::steps_of_this_thread() const {
    return static_cast<int>(std::count(t_steps.begin(), t_steps.end(), this));
}

bool Busy::retire() {
    if (!Quon_processor::is_listen_thread()) wait_for_others();
    // Steps that remain (this thread's, or on a listener other listeners' too) see the mark; the
    // one that leaves last frees the object.
    unsigned before = state_.fetch_or(c_retired, std::memory_order_acq_rel);
    return (before & ~c_retired) == 0;
}

int Busy::wait_for_others() {
    int mine = steps_of_this_thread();
    auto others_left = [&] { return static_cast<int>(state_.load(std::memory_order_acquire) & ~c_retired) == mine; };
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

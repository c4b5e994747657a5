#include "src/Quon/SDK/busy.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace Quon36 {

namespace {

// Steps are rare to wait for, so one wake-up channel serves every object.
std::mutex g_mutex;
std::condition_variable g_ended;
std::atomic<int> g_waiters{0};

// The objects whose steps run on this thread, innermost last.
thread_local std::vector<Busy const*> t_steps;

} // namespace

void Busy::enter() {
    steps_.fetch_add(1, std::memory_order_acq_rel);
    t_steps.push_back(this);
}

bool Busy::leave() {
    auto mine = std::find(t_steps.rbegin(), t_steps.rend(), this);
    if (mine != t_steps.rend()) t_steps.erase(std::next(mine).base());
    // Read before leaving: once this step has left, a destroying thread may free the object.
    // retired_ is only ever set for the steps of the thread that set it, so a value read here
    // cannot change under us.
    bool handed_to_us = retired();
    int left = steps_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (g_waiters.load() > 0) {
        { std::lock_guard<std::mutex> lock(g_mutex); }
        g_ended.notify_all();
    }
    return left == 0 && handed_to_us;
}

int Busy::steps_of_this_thread() const {
    return static_cast<int>(std::count(t_steps.begin(), t_steps.end(), this));
}

bool Busy::retire() {
    int mine = wait_for_others();
    if (mine == 0) return true;
    retired_.store(true, std::memory_order_release);
    return false;
}

int Busy::wait_for_others() {
    int mine = steps_of_this_thread();
    g_waiters.fetch_add(1);
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        // The deadline only bounds each sleep; the predicate decides.
        while (steps_.load(std::memory_order_acquire) != mine) g_ended.wait_for(lock, std::chrono::milliseconds(50));
    }
    g_waiters.fetch_sub(1);
    return mine;
}

} // namespace Quon36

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
// A listener waits no longer than this: the callback it waits for may itself wait for work that
// only this listener, or the serial queue it holds, would do next. Past it the object is handed
// over, as to a parked step.
constexpr auto c_listener_wait = std::chrono::seconds(5);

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

Busy::Parked::Parked() {
    for (Busy const* b : t_steps) b->parked_.fetch_add(1, std::memory_order_acq_rel);
    if (!t_steps.empty() && g_waiters.load() > 0) {
        { std::lock_guard<std::mutex> lock(g_mutex); }
        g_ended.notify_all();
    }
}

Busy::Parked::~Parked() {
    for (Busy const* b : t_steps) b->parked_.fetch_sub(1, std::memory_order_acq_rel);
}

bool Busy::retire() {
    wait_for_others(Quon_processor::is_listen_thread());
    // Steps that remain (this thread's, or on a listener other listeners' too) see the mark; the
    // one that leaves last frees the object.
    unsigned before = state_.fetch_or(c_retired, std::memory_order_acq_rel);
    return (before & ~c_retired) == 0;
}

int Busy::wait_for_others(bool skip_parked) {
    int mine = steps_of_this_thread();
    auto others_left = [&] {
        // Parked read first: a step that was parked is past its callback's start for good.
        unsigned parked = skip_parked ? parked_.load(std::memory_order_acquire) : 0;
        unsigned running = state_.load(std::memory_order_acquire) & ~c_retired;
        // Own steps are parked too while this thread waits.
        return skip_parked ? running <= parked : static_cast<int>(running) == mine;
    };
    Parked parked;
    g_waiters.fetch_add(1);
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        auto const began = std::chrono::steady_clock::now();
        auto said = began + c_long_wait;
        // The deadline only bounds each sleep; the predicate decides.
        while (!others_left()) {
            g_ended.wait_for(lock, std::chrono::milliseconds(50));
            auto const now = std::chrono::steady_clock::now();
            if (skip_parked && now - began >= c_listener_wait && !others_left()) {
                std::fprintf(stderr, "quon36: a destruction on a listener thread stopped waiting for callbacks running on other threads\n");
                break;
            }
            if (said <= now && !others_left()) {
                std::fprintf(stderr, "quon36: a stop or destruction still waits for callbacks running on other threads\n");
                said = std::chrono::steady_clock::time_point::max();
            }
        }
    }
    g_waiters.fetch_sub(1);
    return mine;
}

} // namespace Quon36

// One thread that runs every periodic sender of the process (command values now, information
// values later) on absolute deadlines, so a slow tick never shifts the ones after it.
//
// The library starts it with itself and stops it first when it shuts down, before the relay and
// the block store go; stopping forgets every schedule. A sender scheduled while the library is
// down, or before a shut-down, does not tick again until its owner schedules it anew after the
// next start-up (a command endpoint: its next set_sync_model).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace Quon36 {

class Periodic_task {
public:
    virtual ~Periodic_task() = default;
    // On the timer's thread, no lock of the timer held; the task decides under its own lock
    // whether it still counts (a removal can meet a tick already under way).
    virtual void tick() = 0;
};

class Periodic_timer {
public:
    void start();
    // Joins the thread; called with no lock held.
    void stop();
    // The first tick comes one period from now. 0 (nothing scheduled) while the timer is stopped
    // or for a period that is not finite and above 0.
    uint64_t add(std::shared_ptr<Periodic_task> task, double period);
    // At once; 0 is ignored.
    void remove(uint64_t key);
    std::size_t scheduled();

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::shared_ptr<Periodic_task> task;
        Clock::duration period;
        Clock::time_point next;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    std::thread* thread_ = nullptr;
    uint64_t last_key_ = 0;
    std::map<uint64_t, Entry> entries_;
};

// The process's one periodic timer.
Periodic_timer& periodic_timer();

} // namespace Quon36

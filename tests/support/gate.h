// A one-way latch for tests: opened once, and every wait on it has a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/support/raw_wire.h"

namespace test_support {

class Gate {
public:
    // Notified under the lock: a waiter that returns may destroy the gate at once, and it cannot
    // return before the notifying thread has let the lock go.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    // False when the gate was still shut at the deadline.
    bool wait(std::chrono::steady_clock::duration limit = raw_wire::c_deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return opened_.wait_for(lock, limit, [&] { return open_; });
    }
    bool is_open() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

} // namespace test_support

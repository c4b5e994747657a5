// Support for the stub-side tests: the library started for real, stubs and endpoints of the
// public interface, and the raw wire client (tests/support/raw_client.h) as the proxy, so every
// exchange is checked against the bytes on the wire rather than against the library's own proxy.
//
// Header-only, because the unit and the concurrency executables of this directory both use it.
#pragma once

#include <gtest/gtest.h>

#include <Quon36/Quon>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/memory.h"
#include "src/Quon/Quon_processor/processor.h"
#include "tests/support/library_state.h"
#include "tests/support/raw_client.h"

namespace stub_test {

using namespace std::chrono_literals;
using namespace raw_wire;
using Quon36::Address;

namespace err {
constexpr int32_t none = 0;
constexpr int32_t already_used_name = static_cast<int32_t>(0x80000001u);
constexpr int32_t object_is_not_exist = static_cast<int32_t>(0x80000002u);
constexpr int32_t not_support_code = static_cast<int32_t>(0x80000003u);
constexpr int32_t remote_timeout = static_cast<int32_t>(0x80000005u);
constexpr int32_t is_not_created = static_cast<int32_t>(0xC0000005u);
constexpr int32_t already_created = static_cast<int32_t>(0xC0000008u);
constexpr int32_t disconnected_tcp = static_cast<int32_t>(0xC0000009u);
constexpr int32_t already_used_addr = static_cast<int32_t>(0xD0000005u);
constexpr int32_t not_initialize = static_cast<int32_t>(0xD0000006u);
} // namespace err

// Events recorded by callbacks on listener threads, waited for with a deadline.
template <class T>
class Recorder {
public:
    // Notifies under the lock: a test may destroy the recorder as soon as its wait returns.
    void add(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(std::move(value));
        changed_.notify_all();
    }
    // True once at least n items are recorded.
    bool wait_for(std::size_t n, Clock::duration limit = c_deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return items_.size() >= n; });
    }
    std::vector<T> items() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

// What a callback saw of the proxy's address.
struct Seen {
    unsigned ip = 0;
    uint16_t port = 0;
    std::string id;
    int code = 0;
};

inline Seen seen(Address a, int code = 0) { return Seen{a.ip, a.port, a.id == nullptr ? "" : a.id, code}; }

// The library started for one test with `threads()` listeners and no admission limits; at the end
// blocks, threads and descriptors are back where they were.
class Library_test : public ::testing::Test {
protected:
    virtual unsigned threads() const { return 4; }
    // The admission limit of TCP requests (0: none).
    virtual unsigned tcp_queue_limit() const { return 0; }

    void SetUp() override {
        base_fds_ = open_descriptors();
        base_threads_ = baseline_threads();
        udp_port_ = unused_udp_port();
        ASSERT_NE(udp_port_, 0);
        Quon36::initialize(threads(), tcp_queue_limit(), 0, udp_port_);
        ASSERT_NE(Quon36::gp_processor, nullptr);
    }

    void TearDown() override {
        if (Quon36::gp_processor != nullptr) finalize_checked();
        EXPECT_TRUE(eventually([&] { return thread_count() == base_threads_; }))
            << thread_count() << " threads, " << base_threads_ << " before the start";
        EXPECT_EQ(open_descriptors(), base_fds_) << "descriptors left open";
    }

    // Starts `stub` under `name` on a port the system chooses; the port, or 0 on failure.
    static uint16_t start(Quon36::Stub& stub, char const* name = "") {
        unsigned short port = 0;
        int err = stub.start(name, &port);
        EXPECT_EQ(err, 0) << Quon36::get_err_str(err);
        return err == 0 ? port : 0;
    }

    uint16_t udp_port_ = 0;
    int base_fds_ = 0;
    int base_threads_ = 0;
};

} // namespace stub_test

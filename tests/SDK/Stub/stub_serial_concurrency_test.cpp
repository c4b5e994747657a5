// Ordering of endpoint callbacks: calls and signals of an endpoint present when its stub starts run
// one at a time; an endpoint added to a started stub runs its calls in parallel until the stub's
// next start.
#include "tests/SDK/Stub/stub_support.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace stub_test {
namespace {

constexpr uint16_t c_call_id = 0x0C01;
constexpr uint16_t c_signal_id = 0x0C02;
constexpr uint8_t c_signal = 32;
constexpr int c_clients = 4;
constexpr int c_per_client = 50;

// Counts the callbacks inside at once. Each entry stays up to `hold`, or until two callbacks have
// been inside together, so an overlap that the library allows shows.
class Overlap_probe {
public:
    void enter(Clock::duration hold) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++inside_;
        ++entries_;
        max_ = std::max(max_, inside_);
        changed_.notify_all();
        changed_.wait_for(lock, hold, [&] { return max_ >= 2; });
        --inside_;
        ++left_;
        changed_.notify_all();
    }
    // True once n callbacks have left: the probe may go then.
    bool wait_left(int n, Clock::duration limit = c_deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return left_ >= n; });
    }
    int max_inside() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return max_;
    }
    int entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        max_ = inside_;
        entries_ = 0;
        left_ = 0;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    int max_ = 0;
    int entries_ = 0;
    int left_ = 0;
};

// A count another thread waits for. Notified under its lock, so the waiter may destroy it as soon
// as it has seen the count.
class Count {
public:
    void add() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++n_;
        changed_.notify_all();
    }
    bool wait_for(int n, Clock::duration limit = c_deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return n_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int n_ = 0;
};

// Counts the connection losses a stub reports. A test waits for them before its stub goes: a
// derived object being destroyed cannot be protected from callbacks still on their way.
class Counted_links : public virtual Quon36::Stub {
public:
    void on_disconnect(Address) override { losses.add(); }
    Count losses;
};

class Probed_call : public Quon36::Stub_call, public Counted_links {
public:
    explicit Probed_call(Clock::duration hold) : Quon36::Stub_call(c_call_id, 4), hold_(hold) {}
    // Added to a stub that may already be started.
    Probed_call(Quon36::Stub const& base, Clock::duration hold)
        : Quon36::Stub(base), Quon36::Stub_call(c_call_id, 4, base), hold_(hold) {}

    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        probe.enter(hold_.load());
        *out_len = std::min(in_len, *out_len);
        if (*out_len != 0) std::memcpy(out, in, *out_len);
        return 0;
    }
    void set_hold(Clock::duration hold) { hold_ = hold; }

    Overlap_probe probe;

private:
    std::atomic<Clock::duration> hold_;
};

class Probed_signal : public Quon36::Stub_signal, public Counted_links {
public:
    explicit Probed_signal(Clock::duration hold) : Quon36::Stub_signal(c_signal_id), hold_(hold) {}
    void on_signal(Address, void const*, unsigned, double) override { probe.enter(hold_); }
    Overlap_probe probe;

private:
    Clock::duration const hold_;
};

// Every client sends all its requests at once, then reads the answers; a client's answers are
// returned per client in the order they came.
std::vector<std::vector<Frame>> flood(uint16_t port, uint8_t request_type, uint16_t code, int clients, int per_client) {
    std::vector<std::vector<Frame>> answers(clients);
    std::vector<std::vector<uint16_t>> numbers(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Raw_client client = Raw_client::connect(port, "flood-" + std::to_string(c));
            if (!client.ok()) return;
            for (int i = 0; i < per_client; ++i)
                numbers[c].push_back(client.request(request_type, code, pattern(4, static_cast<uint32_t>(c * 1000 + i))));
            for (int i = 0; i < per_client; ++i) {
                auto f = client.next();
                if (!f) break;
                answers[c].push_back(std::move(*f));
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int c = 0; c < clients; ++c) {
        EXPECT_EQ(answers[c].size(), static_cast<std::size_t>(per_client)) << "client " << c << " was not answered in full";
        std::vector<uint16_t> got;
        for (Frame const& f : answers[c]) got.push_back(f.msg_num());
        std::sort(got.begin(), got.end());
        std::vector<uint16_t> want = numbers[c];
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << "client " << c;
    }
    return answers;
}

using Serial_test = Library_test;

TEST_F(Serial_test, CallsOfAnEndpointPresentAtStartNeverOverlap) {
    Probed_call endpoint(2ms);
    uint16_t port = start(endpoint, "serial-calls");
    ASSERT_NE(port, 0);
    auto answers = flood(port, type::call, c_call_id, c_clients, c_per_client);
    for (auto const& per_client : answers) {
        for (Frame const& f : per_client) {
            EXPECT_EQ(f.type(), type::call_return);
            EXPECT_EQ(f.code(), c_call_id);
            EXPECT_EQ(f.data_size(), 4u);
        }
    }
    EXPECT_EQ(endpoint.probe.entries(), c_clients * c_per_client);
    EXPECT_EQ(endpoint.probe.max_inside(), 1) << "calls of one endpoint overlapped";
    EXPECT_TRUE(endpoint.losses.wait_for(c_clients));
}

TEST_F(Serial_test, SignalsOfAnEndpointPresentAtStartNeverOverlap) {
    Probed_signal endpoint(2ms);
    uint16_t port = start(endpoint, "serial-signals");
    ASSERT_NE(port, 0);
    auto answers = flood(port, c_signal, c_signal_id, c_clients, c_per_client);
    for (auto const& per_client : answers)
        for (Frame const& f : per_client) EXPECT_EQ(f.type(), type::signal_return);
    // Acknowledgements precede on_signal: the last callbacks may still be under way.
    ASSERT_TRUE(endpoint.probe.wait_left(c_clients * c_per_client));
    EXPECT_EQ(endpoint.probe.entries(), c_clients * c_per_client);
    EXPECT_EQ(endpoint.probe.max_inside(), 1) << "signals of one endpoint overlapped";
    EXPECT_TRUE(endpoint.losses.wait_for(c_clients));
}

TEST_F(Serial_test, EndpointAddedAfterStartRunsInParallelUntilTheNextStart) {
    Counted_links base;
    uint16_t port = start(base, "late-endpoint");
    ASSERT_NE(port, 0);
    // Calls wait for a second one to be inside with them: only parallel calls get past at once.
    Probed_call endpoint(base, c_deadline);

    {
        Raw_client a = Raw_client::connect(port, "a");
        Raw_client b = Raw_client::connect(port, "b");
        ASSERT_TRUE(a.ok() && b.ok());
        auto const sent = Clock::now();
        uint16_t na = a.request(type::call, c_call_id, pattern(4, 1));
        uint16_t nb = b.request(type::call, c_call_id, pattern(4, 2));
        auto ra = a.next();
        auto rb = b.next();
        ASSERT_TRUE(ra && rb);
        EXPECT_EQ(ra->msg_num(), na);
        EXPECT_EQ(rb->msg_num(), nb);
        EXPECT_EQ(endpoint.probe.max_inside(), 2);
        EXPECT_LT(Clock::now() - sent, c_deadline / 2) << "the calls ran one after the other";
    }
    ASSERT_TRUE(base.losses.wait_for(2));

    // After a stop and a new start the endpoint is there from the start: serialised.
    ASSERT_EQ(base.stop(), 0);
    endpoint.set_hold(200ms);
    endpoint.probe.reset();
    unsigned short again = 0;
    ASSERT_EQ(base.start("late-endpoint", &again), 0);
    auto answers = flood(again, type::call, c_call_id, 3, 3);
    for (auto const& per_client : answers)
        for (Frame const& f : per_client) EXPECT_EQ(f.type(), type::call_return);
    EXPECT_EQ(endpoint.probe.entries(), 9);
    EXPECT_EQ(endpoint.probe.max_inside(), 1) << "calls overlapped after the new start";
    EXPECT_TRUE(base.losses.wait_for(2 + 3));
}

} // namespace
} // namespace stub_test

// The listener threads read the connections themselves and run what they read: a handler that
// blocks, or that calls a stub of its own process and waits, must leave the other connections
// read and the calls read with it answered; admission still answers BUSY when every listener is
// held; one endpoint's calls from many connections still run one at a time in each connection's
// order; finalize under a stream of calls into handlers that hold their listener still returns; a
// handler's own listener step with a time ends in its time.
#include "tests/SDK/Stub/stub_support.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "tests/support/gate.h"

namespace stub_test {
namespace {

using test_support::Gate;

constexpr uint16_t c_call_id = 0x0D01;
constexpr uint16_t c_nested_id = 0x0D02;

uint32_t word_at(void const* data, unsigned len, unsigned at) {
    uint32_t w = 0;
    if (data != nullptr && len >= at + 4) std::memcpy(&w, static_cast<char const*>(data) + at, 4);
    return w;
}

std::vector<uint8_t> words(uint32_t a, uint32_t b) {
    std::vector<uint8_t> v(8);
    std::memcpy(v.data(), &a, 4);
    std::memcpy(v.data() + 4, &b, 4);
    return v;
}

// Echoes calls; a call whose first word is c_hold waits in on_call until `release` opens (or
// `hold_limit` passes), so it holds the listener that runs it.
class Holding_call : public Quon36::Stub_call {
public:
    static constexpr uint32_t c_hold = 0xB10C;
    explicit Holding_call(uint16_t id = c_call_id) : Quon36::Stub_call(id, 64) {}
    // Another endpoint of `stub`.
    Holding_call(uint16_t id, Quon36::Stub const& stub)
        : Quon36::Stub(stub), Quon36::Stub_call(id, 64, stub) {}
    ~Holding_call() override { stop(); }

    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        if (word_at(in, in_len, 0) == c_hold) {
            held.open();
            release.wait(hold_limit.load());
        }
        *out_len = std::min(in_len, *out_len);
        if (*out_len != 0) std::memcpy(out, in, *out_len);
        answered.fetch_add(1);
        return 0;
    }
    void on_connect(Address) override { connected.open(); }

    Gate connected;
    Gate held;
    Gate release;
    std::atomic<Clock::duration> hold_limit{c_deadline};
    std::atomic<int> answered{0};
};

// A call answered with a frame of its number within the deadline; its result code, or nothing.
std::optional<int32_t> answer_of(Raw_client& client, uint16_t n, Clock::duration limit = c_deadline) {
    auto f = client.next_matching([&](Frame const& x) { return x.msg_num() == n; }, Clock::now() + limit);
    if (!f) return std::nullopt;
    return f->error();
}

// The library with `Threads` listeners and an admission limit of `Limit` TCP requests.
template <unsigned Threads, unsigned Limit = 0>
class Turns_test : public Library_test {
protected:
    unsigned threads() const override { return Threads; }
    unsigned tcp_queue_limit() const override { return Limit; }
};
using Receive_turns_test = Turns_test<4>;
using Single_listener_test = Turns_test<1, 1>;
using Many_listeners_test = Turns_test<8>;

// A handler holding its listener leaves the other listeners reading: calls on another connection
// to another stub are answered meanwhile, each listener count from two up.
class Held_listener_test : public Library_test, public ::testing::WithParamInterface<unsigned> {
protected:
    unsigned threads() const override { return GetParam(); }
};

TEST_P(Held_listener_test, AHandlerThatBlocksDoesNotStallAnotherConnection) {
    Holding_call slow, quick;
    uint16_t slow_port = start(slow, "slow"), quick_port = start(quick, "quick");
    ASSERT_NE(slow_port, 0);
    ASSERT_NE(quick_port, 0);
    Raw_client holder = Raw_client::connect(slow_port, "holder");
    Raw_client other = Raw_client::connect(quick_port, "other");
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE(other.ok());

    uint16_t held = holder.request(type::call, c_call_id, words(Holding_call::c_hold, 0));
    ASSERT_TRUE(slow.held.wait()) << "the holding call never ran";
    for (uint32_t i = 0; i < 20; ++i) {
        uint16_t n = other.request(type::call, c_call_id, words(1, i));
        auto result = answer_of(other, n);
        ASSERT_TRUE(result) << "call " << i << " of another connection waited for the held handler";
        EXPECT_EQ(*result, err::none);
    }
    EXPECT_FALSE(slow.release.is_open());
    slow.release.open();
    auto result = answer_of(holder, held);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, err::none);
}

// Calls read together are run by the listener that read them, which holds their answers to write
// them together: one among them that blocks must keep neither the answer of the call run before it
// nor a call to another endpoint after it waiting (one endpoint's calls run in order).
TEST_P(Held_listener_test, ACallThatBlocksAmongCallsReadTogetherHoldsNeitherTheAnswersBeforeItNorTheRest) {
    Holding_call stub;
    Holding_call other(c_nested_id, stub);
    stub.hold_limit = 2 * c_deadline; // a held answer shows as a missing one, not a late one
    uint16_t port = start(stub, "together");
    ASSERT_NE(port, 0);
    Raw_client client = Raw_client::connect(port, "together");
    ASSERT_TRUE(client.ok());
    struct Release {
        Gate& gate;
        ~Release() { gate.open(); }
    } release{stub.release};

    // The connection's notice is run and a call answered first, so the three below meet idle
    // listeners.
    auto warm = answer_of(client, client.request(type::call, c_call_id, words(1, 0)));
    ASSERT_TRUE(warm);
    ASSERT_EQ(*warm, err::none);

    // One write, so one read takes all three: a quick call, one that holds, another quick one.
    uint16_t const before = 101, holding = 102, after = 103;
    std::vector<uint8_t> bytes;
    for (uint16_t n : {before, holding, after}) {
        Frame_fields f;
        f.type = type::call;
        f.code = n == after ? c_nested_id : c_call_id;
        f.msg_num = n;
        f.gate_port = client.gate_port();
        f.data = words(n == holding ? Holding_call::c_hold : 1, n);
        std::vector<uint8_t> frame = make_frame(f).bytes();
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(client.peer().send_bytes(bytes));
    ASSERT_TRUE(stub.held.wait()) << "the holding call never ran";

    std::map<uint16_t, int32_t> answers;
    auto const deadline = Clock::now() + c_deadline;
    while (answers.size() < 2) {
        auto f = client.next(deadline);
        if (!f) break;
        answers[f->msg_num()] = f->error();
    }
    EXPECT_FALSE(stub.release.is_open());
    EXPECT_EQ(answers.count(holding), 0u) << "the holding call was answered while it held";
    ASSERT_EQ(answers.count(before), 1u) << "the answer of the call run before the holding one waited for it";
    ASSERT_EQ(answers.count(after), 1u) << "the call to another endpoint after the holding one waited for it";
    EXPECT_EQ(answers[before], err::none);
    EXPECT_EQ(answers[after], err::none);
    stub.release.open();
    auto result = answer_of(client, holding);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, err::none);
}

INSTANTIATE_TEST_SUITE_P(Listeners, Held_listener_test, ::testing::Values(2u, 4u),
                         [](auto const& p) { return std::to_string(p.param) + "Listeners"; });

// A handler that takes one listener step of its own with a time (dispatch_message(seconds)) gets
// it back within about that time when nothing comes: the step must not wait at the receive set
// for traffic, which holds the handler and its answer until the peer sends again.
class Stepping_call : public Quon36::Stub_call {
public:
    Stepping_call() : Quon36::Stub_call(c_call_id, 64) {}
    ~Stepping_call() override { stop(); }

    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double,
                double) override {
        auto t0 = Clock::now();
        Quon36::dispatch_message(0.01);
        steps.add(Clock::now() - t0);
        *out_len = std::min(in_len, *out_len);
        if (*out_len != 0) std::memcpy(out, in, *out_len);
        return 0;
    }

    Recorder<Clock::duration> steps;
};

class Stepping_listener_test : public Library_test, public ::testing::WithParamInterface<unsigned> {
protected:
    unsigned threads() const override { return GetParam(); }
};

TEST_P(Stepping_listener_test, AStepWithATimeTakenInAHandlerEndsInItsTime) {
    Stepping_call stub;
    uint16_t port = start(stub, "stepping");
    ASSERT_NE(port, 0);
    Raw_client client = Raw_client::connect(port, "stepper");
    ASSERT_TRUE(client.ok());
    // One call at a time, so nothing arrives while a step waits.
    constexpr int c_calls = 6;
    for (uint32_t i = 0; i < c_calls; ++i) {
        uint16_t n = client.request(type::call, c_call_id, words(3, i));
        auto result = answer_of(client, n, std::chrono::seconds(5));
        ASSERT_TRUE(result) << "call " << i << ": its handler's step of 10 ms kept the answer past 5 s";
        EXPECT_EQ(*result, err::none);
    }
    ASSERT_TRUE(stub.steps.wait_for(c_calls));
    for (Clock::duration took : stub.steps.items())
        EXPECT_LT(took, std::chrono::milliseconds(500))
            << "a step of 10 ms waited "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms, for traffic instead";
}

INSTANTIATE_TEST_SUITE_P(Listeners, Stepping_listener_test, ::testing::Values(1u, 2u, 4u),
                         [](auto const& p) { return std::to_string(p.param) + "Listeners"; });

// on_call of the outer stub calls the inner stub of this same process through a proxy and waits
// for its answer, which another listener must read and run.
class Nesting_call : public Quon36::Stub_call {
public:
    Nesting_call() : Quon36::Stub_call(c_nested_id, 64) {}
    ~Nesting_call() override { stop(); }

    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        Quon36::Proxy_call* proxy = inner.load();
        Quon36::Promise* p = proxy->async_call(in, in_len, 10.0);
        unsigned len = *out_len;
        double elapsed = 0;
        int r = proxy->await_return(p, out, &len, &elapsed);
        *out_len = r == 0 ? len : 0;
        results.add(r);
        return r;
    }

    std::atomic<Quon36::Proxy_call*> inner{nullptr};
    Recorder<int> results;
};

class Linked_proxy : public Quon36::Proxy_call {
public:
    Linked_proxy() : Quon36::Proxy_call(c_call_id) {}
    ~Linked_proxy() override { stop(); }
    void on_connect() override { connected.open(); }
    Gate connected;
};

TEST_F(Receive_turns_test, AHandlerCallingAStubOfItsOwnProcessGetsItsAnswer) {
    Holding_call inner_stub;
    Nesting_call outer;
    uint16_t inner_port = start(inner_stub, "inner");
    uint16_t outer_port = start(outer, "outer");
    ASSERT_NE(inner_port, 0);
    ASSERT_NE(outer_port, 0);
    Linked_proxy proxy;
    ASSERT_EQ(proxy.start(("nester@127.0.0.1:" + std::to_string(inner_port)).c_str()), 0);
    ASSERT_TRUE(proxy.connected.wait());
    outer.inner = &proxy;

    Raw_client client = Raw_client::connect(outer_port, "asker");
    ASSERT_TRUE(client.ok());
    for (uint32_t i = 0; i < 5; ++i) {
        uint16_t n = client.request(type::call, c_nested_id, words(7, i));
        auto f = client.next_matching([&](Frame const& x) { return x.msg_num() == n; });
        ASSERT_TRUE(f) << "nested call " << i << " never answered";
        EXPECT_EQ(f->error(), err::none);
        EXPECT_EQ(f->data, words(7, i)) << "the inner stub's echo did not come back through the outer one";
    }
    ASSERT_TRUE(outer.results.wait_for(5));
    for (int r : outer.results.items()) EXPECT_EQ(r, 0);
    EXPECT_EQ(proxy.stop(), 0);
}

// Every listener held: what comes past the admission limit is still read and answered BUSY.
TEST_F(Single_listener_test, EveryListenerHeldStillAnswersBusyPastTheLimit) {
    Holding_call slow, quick;
    uint16_t slow_port = start(slow, "slow"), quick_port = start(quick, "quick");
    ASSERT_NE(slow_port, 0);
    ASSERT_NE(quick_port, 0);
    Raw_client holder = Raw_client::connect(slow_port, "holder");
    Raw_client other = Raw_client::connect(quick_port, "other");
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE(other.ok());
    // The connection notices are run first: what waits counts against the limit.
    ASSERT_TRUE(slow.connected.wait());
    ASSERT_TRUE(quick.connected.wait());

    uint16_t held = holder.request(type::call, c_call_id, words(Holding_call::c_hold, 0));
    ASSERT_TRUE(slow.held.wait());
    constexpr int c_calls = 8;
    std::vector<uint16_t> numbers;
    for (uint32_t i = 0; i < c_calls; ++i) numbers.push_back(other.request(type::call, c_call_id, words(2, i)));
    // With the only listener held, nothing is run: every answer now is admission's.
    int busy = 0;
    std::map<uint16_t, int32_t> answered;
    while (busy < c_calls - 2) {
        auto f = other.next();
        ASSERT_TRUE(f) << busy << " BUSY answers while the only listener was held";
        answered[f->msg_num()] = f->error();
        ASSERT_EQ(f->error(), Quon36::QUON_ERR_BUSY_) << "a call ran while the only listener was held";
        ++busy;
    }
    EXPECT_FALSE(slow.release.is_open());
    slow.release.open();
    auto result = answer_of(holder, held);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, err::none);
    // The admitted ones run once the listener is free.
    for (uint16_t n : numbers) {
        if (answered.count(n) != 0) continue;
        auto r = answer_of(other, n);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, err::none);
    }
}

// One endpoint's calls from several connections at once run one at a time, each connection's in
// the order it sent them, and all are answered in that order.
class Ordered_call : public Quon36::Stub_call {
public:
    Ordered_call() : Quon36::Stub_call(c_call_id, 64) {}
    ~Ordered_call() override { stop(); }

    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.emplace_back(word_at(in, in_len, 0), word_at(in, in_len, 4));
        }
        *out_len = std::min(in_len, *out_len);
        if (*out_len != 0) std::memcpy(out, in, *out_len);
        inside.fetch_sub(1);
        return 0;
    }

    std::atomic<int> inside{0}, overlaps{0};
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> seen;
};

TEST_F(Many_listeners_test, SerialEndpointKeepsEachConnectionsOrderUnderLoadFromSeveral) {
    Ordered_call endpoint;
    uint16_t port = start(endpoint, "ordered");
    ASSERT_NE(port, 0);
    constexpr int c_clients = 6;
    constexpr uint32_t c_per_client = 150;
    constexpr std::size_t c_payload = 3000;
    constexpr std::size_t c_echoed = 64; // the endpoint's largest return
    std::vector<std::string> faults(c_clients);
    std::vector<std::thread> clients;
    for (int c = 0; c < c_clients; ++c) {
        clients.emplace_back([&, c] {
            Raw_client client = Raw_client::connect(port, "order-" + std::to_string(c));
            if (!client.ok()) {
                faults[c] = "no connection";
                return;
            }
            // Frames of some size, so one connection's reads span several passes while more of it
            // arrives: two readers of one connection at once would tear them.
            auto payload = [c](uint32_t i) {
                std::vector<uint8_t> v = pattern(c_payload, i);
                std::vector<uint8_t> head = words(static_cast<uint32_t>(c), i);
                std::copy(head.begin(), head.end(), v.begin());
                return v;
            };
            std::vector<uint16_t> numbers;
            for (uint32_t i = 0; i < c_per_client; ++i)
                numbers.push_back(client.request(type::call, c_call_id, payload(i)));
            for (uint32_t i = 0; i < c_per_client; ++i) {
                auto f = client.next();
                if (!f) {
                    faults[c] = "answer " + std::to_string(i) + " missing";
                    return;
                }
                std::vector<uint8_t> echoed = payload(i);
                echoed.resize(c_echoed);
                if (f->msg_num() != numbers[i] || f->error() != 0 || f->data != echoed) {
                    faults[c] = "answer " + std::to_string(i) + " out of order or wrong";
                    return;
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    for (int c = 0; c < c_clients; ++c) EXPECT_EQ(faults[c], "") << "client " << c;
    EXPECT_EQ(endpoint.overlaps.load(), 0) << "two calls of a serial endpoint ran at once";
    std::lock_guard<std::mutex> lock(endpoint.mutex);
    ASSERT_EQ(endpoint.seen.size(), static_cast<std::size_t>(c_clients) * c_per_client);
    std::vector<uint32_t> next(c_clients, 0);
    for (auto const& [client, seq] : endpoint.seen) {
        ASSERT_LT(client, static_cast<uint32_t>(c_clients));
        EXPECT_EQ(seq, next[client]) << "client " << client << " ran out of its order";
        next[client] = seq + 1;
    }
}

// Finalize with calls streaming in on several connections and handlers holding their listeners
// for a moment: it returns, with nothing left behind (Library_test checks threads, descriptors,
// and finalize_checked live blocks).
TEST_F(Receive_turns_test, FinalizeUnderAStreamIntoHoldingHandlersReturns) {
    Holding_call endpoint;
    endpoint.hold_limit = std::chrono::milliseconds(50);
    uint16_t port = start(endpoint, "streamed");
    ASSERT_NE(port, 0);
    constexpr int c_clients = 4;
    std::atomic<bool> go_on{true};
    std::atomic<int> connected{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < c_clients; ++c) {
        clients.emplace_back([&, c] {
            Raw_client client = Raw_client::connect(port, "stream-" + std::to_string(c));
            if (!client.ok()) return;
            connected.fetch_add(1);
            // Every other call holds its listener; bounded in count so a stuck run still ends.
            for (uint32_t i = 0; go_on.load() && i < 20000; ++i) {
                Frame_fields f;
                f.type = type::call;
                f.code = c_call_id;
                f.msg_num = static_cast<uint16_t>(i % 60000 + 1);
                f.data = words(i % 2 == 0 ? Holding_call::c_hold : 3, i);
                if (!client.send(std::move(f))) return;
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return connected.load() == c_clients; }));
    ASSERT_TRUE(endpoint.held.wait());
    ASSERT_TRUE(eventually([&] { return endpoint.answered.load() >= 4; })) << "the stream never ran";
    finalize_checked();
    go_on = false;
    for (auto& t : clients) t.join();
}

} // namespace
} // namespace stub_test

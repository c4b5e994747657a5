// Proxy lifecycles under concurrency: starts, stops and deletions from several threads while the
// stub comes and goes and the timer works; stops from inside the connection callbacks; and a
// handle deleted on one thread while its on_connect is blocked on another.
#include "tests/SDK/Stub/stub_support.h"

#include "src/Quon/INet_Relay/EPoll/relay.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>

namespace proxy_concurrency_test {
namespace {

using namespace stub_test;
using Quon36::Proxy;
using Quon36::Proxy_call;

constexpr uint16_t c_call_id = 7;
constexpr unsigned c_max_reply = 64;

// Echoes calls on endpoint 7 and records the proxies that come and go.
class Station : public Quon36::Stub_call {
public:
    Station() : Stub_call(c_call_id, c_max_reply) {}
    ~Station() override { stop(); }

    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        unsigned n = std::min(in_len, c_max_reply);
        if (n != 0) std::memcpy(out, in, n);
        *out_len = n;
        return 0;
    }
    void on_connect(Address proxy) override { connects.add(seen(proxy)); }
    void on_disconnect(Address proxy) override { disconnects.add(seen(proxy)); }

    Recorder<Seen> connects;
    Recorder<Seen> disconnects;
};

// A proxy that checks its callbacks alternate (connect, disconnect, connect, ...) and counts
// them, adding any break of that order to `violations`; `inside_*` run after the check on the
// listener thread.
class Watched : public Proxy {
public:
    explicit Watched(std::atomic<int>* violations = nullptr)
        : violations_(violations != nullptr ? violations : &own_) {}
    ~Watched() override { stop(); }

    void on_connect() override {
        if (up_.exchange(true)) ++*violations_;
        ++connects;
        if (inside_connect) inside_connect(*this);
    }
    void on_disconnect() override {
        if (!up_.exchange(false)) ++*violations_;
        ++disconnects;
        if (inside_disconnect) inside_disconnect(*this);
    }
    // The application's own stop reports nothing, so the next connection starts afresh.
    void forget_connection() { up_ = false; }
    int violations() const { return violations_->load(); }

    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    std::function<void(Watched&)> inside_connect;
    std::function<void(Watched&)> inside_disconnect;

private:
    std::atomic<int> own_{0};
    std::atomic<int>* violations_;
    std::atomic<bool> up_{false};
};

int echo_call(Proxy_call& c, uint32_t tag) {
    std::vector<uint8_t> in = pattern(16, tag), out(c_max_reply);
    unsigned len = static_cast<unsigned>(out.size());
    double elapsed = 0;
    int result = c.await_return(c.async_call(in.data(), static_cast<unsigned>(in.size()), 5.0), out.data(), &len,
                                &elapsed);
    if (result == 0) {
        out.resize(std::min<std::size_t>(len, out.size()));
        EXPECT_EQ(out, in) << "echo of call " << tag;
    }
    return result;
}

// Nothing of any proxy is left registered with the library.
bool no_proxy_registered() {
    Quon36::Library_shared lock(Quon36::gp_processor);
    return Quon36::gp_processor->url_proxies.empty() && Quon36::gp_processor->remote_stubes.empty();
}

class Proxy_lifecycle_concurrency_test : public Library_test {};

TEST_F(Proxy_lifecycle_concurrency_test, StartsStopsAndDeletionsRaceTheStubAndTheTimer) {
    Station echo, steady;
    unsigned short port = start(echo, "echo");
    ASSERT_NE(port, 0);
    // Half of the workers aim at a stub that stays, so their links live until they end them.
    ASSERT_NE(start(steady, "steady"), 0);

    auto const deadline = Clock::now() + 2500ms;
    std::atomic<int> violations{0}, unexpected{0};
    auto worker = [&](unsigned seed) {
        std::mt19937 rng(seed);
        std::string const url = "w" + std::to_string(seed) + (seed % 2 == 0 ? "@echo" : "@steady");
        while (Clock::now() < deadline) {
            auto p = std::make_unique<Watched>(&violations);
            // Some proxies stop themselves from inside a callback.
            switch (rng() % 4) {
            case 0: p->inside_connect = [](Watched& w) { w.stop(); w.forget_connection(); }; break;
            case 1: p->inside_disconnect = [](Watched& w) { w.stop(); }; break;
            default: break;
            }
            if (p->start(url.c_str()) != 0) ++unexpected;
            for (int step = static_cast<int>(rng() % 4); step > 0; --step) {
                switch (rng() % 3) {
                // Up to a timer period and a bit: long enough for a pass to connect it.
                case 0: eventually([&] { return p->is_connected(); }, std::chrono::milliseconds(rng() % 1300)); break;
                case 1: {
                    int r = p->stop();
                    if (r != 0 && r != Quon36::QUON_ERR_IS_NOT_CREATED_) ++unexpected;
                    p->forget_connection();
                    break;
                }
                default: {
                    int r = p->start(url.c_str());
                    if (r != 0 && r != Quon36::QUON_ERR_ALREADY_CREATED_) ++unexpected;
                    break;
                }
                }
            }
            if (rng() % 2 == 0) p->stop();
            p->forget_connection();
            p.reset();
        }
    };
    auto restarter = [&] {
        while (Clock::now() < deadline) {
            std::size_t seen = echo.connects.size();
            echo.connects.wait_for(seen + 1, 300ms);
            if (echo.stop() != 0) ++unexpected;
            unsigned short again = port;
            int err = echo.start("echo", &again);
            if (err != 0) {
                ADD_FAILURE() << "the stub did not start again on its port: " << Quon36::get_err_str(err);
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned i = 1; i <= 4; ++i) threads.emplace_back(worker, i);
    threads.emplace_back(restarter);
    within_deadline("the racing threads", [&] {
        for (auto& t : threads) t.join();
    });
    EXPECT_EQ(unexpected.load(), 0) << "a start or stop gave a result outside its documented set";
    EXPECT_GT(echo.connects.size() + steady.connects.size(), 0u) << "the race never connected a proxy";
    EXPECT_EQ(violations.load(), 0) << "on_connect and on_disconnect out of turn";
    EXPECT_TRUE(eventually(no_proxy_registered)) << "a deleted proxy is still registered";

    // The library still connects and answers afterwards.
    Proxy_call last(c_call_id);
    ASSERT_EQ(last.start("last@echo"), 0);
    ASSERT_TRUE(eventually([&] { return last.is_connected(); })) << "no connection after the race";
    EXPECT_EQ(echo_call(last, 1), 0);
    EXPECT_EQ(last.stop(), 0);
    EXPECT_EQ(echo.stop(), 0);
    EXPECT_EQ(steady.stop(), 0);
    EXPECT_TRUE(eventually(no_proxy_registered));
    EXPECT_TRUE(eventually([] { return Quon36::live_tcp_records() == 0; }))
        << Quon36::live_tcp_records() << " links left after every proxy and the stub stopped";
}

// Parameter: the callback that stops the proxy (true: on_connect, false: on_disconnect). Each
// round deletes the proxy at once after its callback, racing the deferred teardown.
class Stop_inside_test : public Proxy_lifecycle_concurrency_test, public ::testing::WithParamInterface<bool> {};

TEST_P(Stop_inside_test, StopFromInsideACallbackThenDeleteAtOnce) {
    bool const in_connect = GetParam();
    auto echo = std::make_unique<Station>();
    unsigned short port = start(*echo, "echo");
    ASSERT_NE(port, 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> stop_result{1};
        std::atomic<int> inside{0};
        auto p = std::make_unique<Watched>();
        auto stop_here = [&](Watched& w) {
            stop_result = w.stop();
            ++inside;
        };
        if (in_connect)
            p->inside_connect = stop_here;
        else
            p->inside_disconnect = stop_here;
        std::size_t const stub_connects = echo->connects.size();
        std::size_t const stub_disconnects = echo->disconnects.size();
        ASSERT_EQ(p->start("me@echo"), 0);
        ASSERT_TRUE(echo->connects.wait_for(stub_connects + 1));
        if (!in_connect) {
            ASSERT_TRUE(eventually([&] { return p->connects.load() == 1; }));
            ASSERT_EQ(echo->stop(), 0);
        }
        ASSERT_TRUE(eventually([&] { return inside.load() == 1; })) << "the callback never ran";
        // Odd rounds let the link end before the deletion, and see that nothing else was called.
        if (round % 2 == 1) {
            if (in_connect) {
                EXPECT_TRUE(echo->disconnects.wait_for(stub_disconnects + 1)) << "the stop left the link open";
            }
            EXPECT_TRUE(eventually(no_proxy_registered)) << "the stopped proxy is still registered";
            EXPECT_EQ(p->connects.load(), 1);
            EXPECT_EQ(p->disconnects.load(), in_connect ? 0 : 1);
            EXPECT_FALSE(p->is_started());
        }
        EXPECT_EQ(p->violations(), 0);
        within_deadline("deleting the proxy", [&] { p.reset(); });
        EXPECT_EQ(stop_result.load(), 0);
        if (in_connect) {
            EXPECT_TRUE(echo->disconnects.wait_for(stub_disconnects + 1)) << "the stop left the link open";
        } else {
            echo = std::make_unique<Station>();
            ASSERT_EQ(echo->start("echo", &port), 0);
        }
        EXPECT_TRUE(eventually(no_proxy_registered)) << "the stopped proxy is still registered";
    }
}

INSTANTIATE_TEST_SUITE_P(Callbacks, Stop_inside_test, ::testing::Values(true, false),
                         [](auto const& param_info) { return param_info.param ? "OnConnect" : "OnDisconnect"; });

// A proxy that stops itself from inside a callback and then goes on working there until the test
// lets it go. Whatever it shares with the test lives outside it, so nothing of the object itself
// is touched once its destructor may have run.
struct Self_stop_gate {
    Recorder<int> stopped; // the result of the stop inside the callback
    Recorder<int> release;
    std::atomic<bool> destructor_body_done{false}; // the application's destructor got past its stop()
    std::atomic<bool> callback_outlived_destructor{false};
    std::atomic<bool> deleted{false};
};

class Self_stopping : public Proxy {
public:
    Self_stopping(Self_stop_gate& gate, bool in_connect) : gate_(&gate), in_connect_(in_connect) {}
    ~Self_stopping() override {
        stop();
        // From here on the members go: no callback may still be running.
        gate_->destructor_body_done = true;
    }
    void on_connect() override {
        if (in_connect_) stop_and_linger();
    }
    void on_disconnect() override {
        if (!in_connect_) stop_and_linger();
    }

private:
    void stop_and_linger() {
        Self_stop_gate* gate = gate_;
        gate->stopped.add(stop());
        gate->release.wait_for(1, 30s);
        if (gate->destructor_body_done.load()) gate->callback_outlived_destructor = true;
    }

    Self_stop_gate* gate_;
    bool in_connect_;
};

class Self_stop_test : public Proxy_lifecycle_concurrency_test, public ::testing::WithParamInterface<bool> {};

// Parameter: the callback that stops (true: on_connect, false: on_disconnect). The application's
// destructor calls stop() first; the proxy is already stopped, yet its callback is still running
// on a listener, so the deletion must wait for it all the same.
TEST_P(Self_stop_test, DeletionElsewhereWaitsForTheCallbackThatStoppedTheProxy) {
    bool const in_connect = GetParam();
    Station echo;
    ASSERT_NE(start(echo, "echo"), 0);
    Self_stop_gate gate;
    auto p = std::make_unique<Self_stopping>(gate, in_connect);
    ASSERT_EQ(p->start("me@echo"), 0);
    ASSERT_TRUE(echo.connects.wait_for(1));
    if (!in_connect) {
        ASSERT_TRUE(eventually([&] { return p->is_connected(); }));
        ASSERT_EQ(echo.stop(), 0);
    }
    ASSERT_TRUE(gate.stopped.wait_for(1)) << "the callback never ran";
    EXPECT_EQ(gate.stopped.items()[0], 0) << "stop() inside the callback";
    EXPECT_FALSE(p->is_started());

    std::thread deleter([&] {
        p.reset();
        gate.deleted = true;
    });
    // While the callback lingers, neither the application's destructor body nor the deletion may
    // get past their stop(): give them a moment to show they do.
    bool const passed_early =
        eventually([&] { return gate.destructor_body_done.load() || gate.deleted.load(); }, 500ms);
    EXPECT_FALSE(passed_early) << "stop() in the destructor returned while the callback that stopped the proxy "
                                  "still ran (destructor body done: "
                               << gate.destructor_body_done.load() << ", deleted: " << gate.deleted.load() << ")";
    gate.release.add(1);
    within_deadline("the deleter", [&] { deleter.join(); });
    EXPECT_TRUE(gate.deleted.load());
    EXPECT_FALSE(gate.callback_outlived_destructor.load()) << "the callback ran on after the destructor's stop()";
}

INSTANTIATE_TEST_SUITE_P(Callbacks, Self_stop_test, ::testing::Values(true, false),
                         [](auto const& param_info) { return param_info.param ? "OnConnect" : "OnDisconnect"; });

// A proxy whose on_connect waits for the test to let it go; what it shares with the test lives
// outside it, since the test deletes it meanwhile.
struct Gate {
    Recorder<int> entered;
    Recorder<int> release;
    std::atomic<bool> returned{false};
};

class Blocking : public Proxy {
public:
    explicit Blocking(Gate& gate) : gate_(gate) {}
    ~Blocking() override { stop(); }
    void on_connect() override {
        gate_.entered.add(1);
        // Bounded, so a fault shows as a failure rather than a hang.
        if (gate_.release.wait_for(1, 30s)) gate_.returned = true;
    }

private:
    Gate& gate_;
};

TEST_F(Proxy_lifecycle_concurrency_test, DeletionWaitsForABlockedOnConnectWithoutHoldingTheLibrary) {
    Station alpha, beta;
    ASSERT_NE(start(alpha, "alpha"), 0);
    ASSERT_NE(start(beta, "beta"), 0);
    Proxy_call other(c_call_id);
    ASSERT_EQ(other.start("other@beta"), 0);
    ASSERT_TRUE(eventually([&] { return other.is_connected(); }));

    Gate gate;
    auto blocked = std::make_unique<Blocking>(gate);
    ASSERT_EQ(blocked->start("me@alpha"), 0);
    ASSERT_TRUE(gate.entered.wait_for(1)) << "on_connect never ran";
    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        blocked.reset();
        deleted = true;
    });

    // The deletion has torn the link down and now waits for on_connect.
    EXPECT_TRUE(alpha.disconnects.wait_for(1)) << "the deletion did not end the link";
    // Meanwhile the library serves everyone else, including operations that lock it exclusively.
    EXPECT_EQ(echo_call(other, 2), 0);
    {
        Proxy third;
        EXPECT_EQ(third.start("third@nowhere"), 0);
        EXPECT_TRUE(third.is_started());
        EXPECT_EQ(third.stop(), 0);
    }
    Station gamma;
    EXPECT_NE(start(gamma, "gamma"), 0);
    EXPECT_EQ(gamma.stop(), 0);
    EXPECT_TRUE(other.is_connected());
    EXPECT_FALSE(deleted.load()) << "the deletion returned while on_connect was still running";
    EXPECT_FALSE(gate.returned.load());

    gate.release.add(1);
    within_deadline("the deleter", [&] { deleter.join(); });
    EXPECT_TRUE(deleted.load());
    EXPECT_TRUE(gate.returned.load());
    EXPECT_EQ(other.stop(), 0);
}

// Requests made while the link to the stub breaks: a stub peer built from raw bytes answers a
// calling thread with stray returns, and the link drops while the calls go on. A request whose
// record the loss completes between its registration and its failed send leaves nothing behind:
// the shut-down finds no message block still live.
TEST_F(Proxy_lifecycle_concurrency_test, RequestsRacingTheLossOfTheLinkLeaveNoBlockBehind) {
    Raw_listener listener = Raw_listener::open();
    ASSERT_TRUE(listener.ok());
    std::string url = "caller@127.0.0.1:" + std::to_string(listener.port());
    std::mt19937 random(11);
    constexpr int c_rounds = 20;
    for (int round = 0; round < c_rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Proxy_call proxy(c_call_id);
        ASSERT_EQ(proxy.start(url.c_str()), 0);
        Raw_peer stub = listener.accept();
        ASSERT_TRUE(stub.ok());
        ASSERT_TRUE(stub.read_block());
        ASSERT_TRUE(stub.send_bytes(make_block("raw-stub", stub.remote_port(), listener.port())));
        ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }));

        // The stray returns make the proxy's side drop the link while the calls go on.
        std::thread caller([&] {
            for (int k = 0; k < 5; ++k) {
                uint8_t out[c_max_reply];
                unsigned len = sizeof out;
                proxy.await_return(proxy.async_call("q", 1, 1.0), out, &len, nullptr);
            }
        });
        for (int k = 0; k < 300; ++k) {
            Frame_fields f;
            f.type = static_cast<uint8_t>(type::call + 1 + random() % 4);
            f.code = c_call_id;
            f.msg_num = static_cast<uint16_t>(random() % 8);
            f.error = static_cast<int32_t>(random());
            f.data = pattern(random() % 100, static_cast<uint32_t>(k));
            if (!stub.send_frame(make_frame(f))) break;
        }
        within_deadline("the calling thread", [&] { caller.join(); });
        stub.close();
    }
    finalize_checked();
}

} // namespace
} // namespace proxy_concurrency_test

// Shut-down with the library busy: finalize while a stub's call runs and another waits in its
// serial queue, while awaits are pending and while threads run dispatch_message; finalize from
// inside a callback; an await woken by finalize still leaving the library; and stubs and proxies
// left started across finalize and initialize, whose handles must not disturb the next run.
#include "tests/SDK/Stub/stub_support.h"

#include "src/Quon/Quon_processor/serial_queue.h"
#include "src/Quon/SDK/Proxy/_Proxy.h"
#include "src/Quon/SDK/Proxy/requests.h"
#include "src/Quon/SDK/Stub/_Stub.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

namespace shutdown_test {
namespace {

using namespace stub_test;
using Quon36::Promise;
using Quon36::Proxy_call;

constexpr uint16_t c_call_id = 7;
constexpr unsigned c_max_reply = 64;
constexpr int c_shutdown = Quon36::QUON_ERR_SHUTDOWN_;

// A flag that threads wait for with a deadline.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait(Clock::duration limit = c_deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return open_; });
    }
    bool is_open() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Echoes calls on endpoint 7; `inside_call`, when set, runs first inside every on_call.
class Station : public Quon36::Stub_call {
public:
    Station() : Stub_call(c_call_id, c_max_reply) {}
    ~Station() override { stop(); }

    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        calls.fetch_add(1);
        if (inside_call) inside_call();
        unsigned n = std::min(in_len, c_max_reply);
        if (n != 0) std::memcpy(out, in, n);
        *out_len = n;
        return 0;
    }

    std::atomic<int> calls{0};
    std::function<void()> inside_call;
};

Promise* ask(Proxy_call& p, uint32_t tag, double timeout = 30.0) {
    std::vector<uint8_t> in = pattern(16, tag);
    return p.async_call(in.data(), static_cast<unsigned>(in.size()), timeout);
}

int collect(Proxy_call& p, Promise* promise) {
    std::vector<uint8_t> out(c_max_reply);
    unsigned len = static_cast<unsigned>(out.size());
    return p.await_return(promise, out.data(), &len, nullptr);
}

int echo_call(Proxy_call& p, uint32_t tag) { return collect(p, ask(p, tag, 5.0)); }

// Calls waiting in the serial queue of the call endpoint of the stub on `port`.
std::size_t queued_calls(uint16_t port) {
    Quon36::Library_shared lock(Quon36::gp_processor);
    Quon36::Thread_qbuffer* q = Quon36::gp_processor->qbuffers.find(Quon36::Msg_addr(port, c_call_id, Quon36::tr_call));
    if (q == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> queue_lock(q->mutex);
    return q->queue.size();
}

// Who runs the library's callbacks: its listener threads, or application threads in
// dispatch_message (the library then has none of its own).
enum class Runner { listeners, dispatch_threads };

class Shutdown_test : public Library_test, public ::testing::WithParamInterface<Runner> {
protected:
    unsigned threads() const override { return GetParam() == Runner::listeners ? 4 : 0; }

    void SetUp() override {
        Library_test::SetUp();
        if (GetParam() == Runner::dispatch_threads) start_dispatch_loops();
    }
    void TearDown() override {
        if (Quon36::gp_processor != nullptr) finalize_checked();
        join_dispatch_loops();
        Library_test::TearDown();
    }

    // Three application threads run dispatch_message until it reports the shut-down.
    void start_dispatch_loops() {
        for (int i = 0; i < 3; ++i) loops_.emplace_back([] {
            while (Quon36::dispatch_message()) {
            }
        });
    }
    void join_dispatch_loops() {
        within_deadline("the dispatch_message loops", [&] {
            for (auto& t : loops_) t.join();
        });
        loops_.clear();
    }

    std::vector<std::thread> loops_;
};

std::string runner_name(::testing::TestParamInfo<Runner> const& info) {
    return info.param == Runner::listeners ? "Listeners" : "DispatchThreads";
}

// One call runs (its callback waits until the awaits have ended), the next waits behind it in the
// endpoint's serial queue, and an application thread awaits both when finalize runs. The awaits
// end with the shut-down at once, the callback returns, the queued call is not dispatched any
// more, and finalize returns with nothing left behind.
TEST_P(Shutdown_test, FinalizeWithACallRunningOneQueuedAndItsAwaitsPending) {
    Station stub;
    uint16_t port = start(stub, "held");
    ASSERT_NE(port, 0);
    Proxy_call proxy(c_call_id);
    ASSERT_EQ(proxy.start("app@held"), 0);
    ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }));
    ASSERT_EQ(echo_call(proxy, 1), 0);

    Gate awaits_ended;
    std::atomic<bool> woken_inside{false};
    std::atomic<int> entered{0};
    stub.inside_call = [&] {
        if (entered.fetch_add(1) == 0) woken_inside = awaits_ended.wait();
    };
    Promise* running = ask(proxy, 2);
    ASSERT_TRUE(eventually([&] { return entered.load() == 1; })) << "the first call never reached its stub";
    Promise* queued = ask(proxy, 3);
    ASSERT_TRUE(eventually([&] { return queued_calls(port) == 1; })) << "the second call is not queued";

    std::atomic<int> running_result{0}, queued_result{0};
    std::thread awaiter([&] {
        running_result = collect(proxy, running);
        queued_result = collect(proxy, queued);
        awaits_ended.open();
    });
    finalize_checked();
    within_deadline("the awaiting thread", [&] { awaiter.join(); });
    EXPECT_TRUE(woken_inside.load()) << "the awaits were not woken while a callback still ran";
    EXPECT_EQ(running_result.load(), c_shutdown);
    EXPECT_EQ(queued_result.load(), c_shutdown);
    EXPECT_EQ(entered.load(), 1) << "a queued call was dispatched after the shut-down began";
    EXPECT_EQ(Quon36::gp_processor, nullptr);
    EXPECT_FALSE(stub.is_started());
    EXPECT_FALSE(proxy.is_started());
}

// finalize cannot wait for its own thread to leave the library: inside a callback it is refused
// with a line on standard error, and the library goes on serving.
TEST_P(Shutdown_test, FinalizeInsideACallbackIsRefusedAndTheLibraryGoesOn) {
    Station stub;
    ASSERT_NE(start(stub, "inside"), 0);
    Proxy_call proxy(c_call_id);
    ASSERT_EQ(proxy.start("app@inside"), 0);
    ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }));

    std::atomic<bool> still_started{false};
    stub.inside_call = [&] {
        Quon36::finalize();
        still_started = Quon36::gp_processor != nullptr && stub.is_started();
    };
    ::testing::internal::CaptureStderr();
    int result = 1;
    within_deadline("a call whose callback calls finalize", [&] { result = echo_call(proxy, 1); });
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(still_started.load()) << "finalize inside a callback stopped the library";
    EXPECT_NE(said.find("finalize"), std::string::npos) << "the refusal said nothing: " << said;

    stub.inside_call = nullptr;
    EXPECT_EQ(echo_call(proxy, 2), 0) << "the library no longer serves after the refused finalize";
    finalize_checked();
}

// An application thread that calls through its proxy until told to stop; the test sees when it
// is waiting for a reply (or done), so finalize finds its await pending and no request half made.
class Caller {
public:
    enum State { requesting, awaiting, done };

    Caller(Proxy_call& proxy, std::atomic<bool>& stop, Gate& on_shutdown) {
        thread_ = std::thread([this, &proxy, &stop, &on_shutdown] {
            for (uint32_t tag = 1;; ++tag) {
                state_ = requesting; // before the look at `stop`, which the test sets before it looks here
                if (stop.load()) break;
                Promise* promise = ask(proxy, tag);
                state_ = awaiting;
                last_ = collect(proxy, promise);
                if (last_.load() == 0) ++answered_;
                if (last_.load() == c_shutdown) on_shutdown.open();
                if (last_.load() != 0) break;
            }
            state_ = done;
        });
    }
    ~Caller() { join(); }
    bool settled() const { return state_.load() != requesting; }
    bool awaiting_reply() const { return state_.load() == awaiting; }
    int last() const { return last_.load(); }
    int answered() const { return answered_.load(); }
    void join() {
        if (thread_.joinable()) within_deadline("a calling thread", [&] { thread_.join(); });
    }

private:
    std::atomic<int> state_{requesting};
    std::atomic<int> last_{0};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// Everything at once, cycle after cycle: calls of application threads running and queued at a
// slow stub, a callback that stops its own stub and then awaits a call of its own through another
// proxy (the stub's teardown is pending), and a callback that starts a stub and makes a call while
// the library shuts down. Every await ends, finalize returns, every stub and proxy is stopped, and
// nothing is left behind.
TEST_P(Shutdown_test, FinalizeUnderTrafficCycleAfterCycle) {
    constexpr int c_cycles = 3;
    for (int cycle = 0; cycle < c_cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        if (cycle > 0) {
            Quon36::initialize(threads(), 0, 0, udp_port_);
            if (GetParam() == Runner::dispatch_threads) start_dispatch_loops();
        }
        Gate shutdown_seen;
        Station slow, forwarding, late;
        uint16_t slow_port = start(slow, "slow");
        ASSERT_NE(slow_port, 0);
        uint16_t forwarding_port = start(forwarding, "forwarding");
        ASSERT_NE(forwarding_port, 0);
        // One proxy per stub and process: the callers and the forwarding callback share them.
        Proxy_call to_slow(c_call_id), to_forwarding(c_call_id);
        ASSERT_EQ(to_slow.start("one@slow"), 0);
        ASSERT_EQ(to_forwarding.start("two@forwarding"), 0);
        for (Proxy_call* p : {&to_slow, &to_forwarding}) ASSERT_TRUE(eventually([&] { return p->is_connected(); }));

        std::atomic<bool> late_tried{false};
        std::atomic<int> late_result{1}, self_stop_result{1}, late_call_result{1};
        slow.inside_call = [&] {
            shutdown_seen.wait();
            if (late_tried.exchange(true)) return;
            unsigned short any = 0;
            late_result = late.start("late", &any);
            // A request made now cannot be answered: its await must not wait for its budget.
            late_call_result = collect(to_forwarding, ask(to_forwarding, 77));
        };
        std::atomic<int> onward_result{0};
        forwarding.inside_call = [&] {
            // The first call stops its own stub: the teardown waits for this call, which awaits
            // its onward call queued at the slow stub, so it is still pending at the shut-down.
            if (forwarding.calls.load() == 1) self_stop_result = forwarding.stop();
            onward_result = collect(to_slow, ask(to_slow, 99));
        };

        std::atomic<bool> stop{false};
        {
            Caller first(to_slow, stop, shutdown_seen), second(to_slow, stop, shutdown_seen),
                third(to_forwarding, stop, shutdown_seen);
            // An assertion that ends the cycle early still stops the callers and shuts down, so
            // it is reported as itself rather than as callers that never return.
            struct Stop_at_exit {
                std::atomic<bool>& stop;
                Gate& shutdown_seen;
                ~Stop_at_exit() {
                    stop = true;
                    shutdown_seen.open();
                    if (Quon36::gp_processor != nullptr) finalize_checked();
                }
            } stop_at_exit{stop, shutdown_seen};
            ASSERT_TRUE(eventually([&] { return slow.calls.load() >= 1 && queued_calls(slow_port) >= 1; }))
                << "no call of the slow stub is both running and queued";
            ASSERT_TRUE(eventually([&] { return forwarding.calls.load() >= 1 && self_stop_result.load() == 0; }));
            // Neither stub answers before the shut-down, so every caller waits from now on.
            ASSERT_TRUE(eventually(
                [&] { return first.awaiting_reply() && second.awaiting_reply() && third.awaiting_reply(); }));
            stop = true;
            ASSERT_TRUE(eventually([&] { return first.settled() && second.settled() && third.settled(); }));
            ASSERT_FALSE(forwarding.is_started());
            {
                Quon36::Library_shared lock(Quon36::gp_processor);
                ASSERT_EQ(Quon36::gp_processor->local_stubes.count(forwarding_port), 1u)
                    << "the stopped stub's teardown did not wait for its running call";
            }
            ASSERT_GE(queued_calls(slow_port), 1u) << "the queued calls of the slow stub are gone before the shut-down";
            finalize_checked();
            for (Caller* c : {&first, &second, &third}) {
                c->join();
                EXPECT_EQ(c->last(), c_shutdown)
                    << "a pending await did not end with the shut-down; " << c->answered() << " calls answered before";
            }
        }
        join_dispatch_loops();
        EXPECT_EQ(onward_result.load(), c_shutdown) << "the await inside a callback did not end with the shut-down";
        EXPECT_EQ(late_result.load(), 0) << "a stub started inside a callback during the shut-down";
        EXPECT_EQ(self_stop_result.load(), 0);
        EXPECT_EQ(late_call_result.load(), c_shutdown) << "a call made during the shut-down";
        EXPECT_FALSE(slow.is_started());
        EXPECT_FALSE(forwarding.is_started());
        EXPECT_EQ(Quon36::gp_processor, nullptr);
        EXPECT_FALSE(late.is_started());
        EXPECT_TRUE(eventually([&] { return thread_count() == base_threads_ && open_descriptors() == base_fds_; }))
            << thread_count() << " threads (" << base_threads_ << " before), " << open_descriptors()
            << " descriptors (" << base_fds_ << " before)";
    }
}

INSTANTIATE_TEST_SUITE_P(Runners, Shutdown_test, ::testing::Values(Runner::listeners, Runner::dispatch_threads),
                         runner_name);

// ---------------------------------------------------------------------------------------------
// An await woken by finalize and held on its way out
// ---------------------------------------------------------------------------------------------

Gate* g_await_held = nullptr;
Gate* g_await_let_go = nullptr;

void hold_woken_await(int result) {
    if (result != c_shutdown) return;
    g_await_held->open();
    g_await_let_go->wait();
}

class Await_shutdown_test : public Library_test {
protected:
    void TearDown() override {
        Quon36::g_await_left = nullptr;
        Library_test::TearDown();
    }
};

// The awaiting thread is held after the await has left the reply table and before it gives the
// library back: finalize must not free the library under it.
TEST_F(Await_shutdown_test, FinalizeWaitsForAWokenAwaitToLeaveTheLibrary) {
    Station stub;
    ASSERT_NE(start(stub, "slow"), 0);
    Proxy_call proxy(c_call_id);
    ASSERT_EQ(proxy.start("app@slow"), 0);
    ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }));

    Gate call_may_end, held, let_go;
    struct Open_at_exit {
        Gate& gate;
        ~Open_at_exit() { gate.open(); }
    } open_call{call_may_end}, open_await{let_go};
    stub.inside_call = [&] { call_may_end.wait(); };
    g_await_held = &held;
    g_await_let_go = &let_go;
    Quon36::g_await_left = hold_woken_await;

    Promise* pending = ask(proxy, 1);
    ASSERT_TRUE(eventually([&] { return stub.calls.load() == 1; }));
    std::atomic<int> result{0};
    std::thread awaiter([&] { result = collect(proxy, pending); });
    std::atomic<bool> finalized{false};
    std::thread finalizer([&] {
        finalize_checked();
        finalized = true;
    });
    EXPECT_TRUE(held.wait()) << "finalize did not wake the await";
    call_may_end.open();
    EXPECT_FALSE(eventually([&] { return finalized.load(); }, 300ms))
        << "finalize returned while a woken await was still inside the library";
    let_go.open();
    within_deadline("the awaiting thread and finalize", [&] {
        awaiter.join();
        finalizer.join();
    });
    EXPECT_EQ(result.load(), c_shutdown);
    EXPECT_TRUE(finalized.load());
}

// Promises left unawaited are awaited by application threads while finalize runs: one await, woken
// by the shut-down, holds finalize in its wait for the uses while the others start, and the rest
// run on while the cores are torn down. A record's memory goes only after the reply table has let
// it go, and every await ends with the reply or a shut-down code.
TEST_F(Await_shutdown_test, PromisesAwaitedWhileFinalizeTearsDownAreFreedAfterTheTableLetsThemGo) {
    Station stub;
    ASSERT_NE(start(stub, "late"), 0);
    Proxy_call proxy(c_call_id);
    ASSERT_EQ(proxy.start("app@late"), 0);
    ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }));

    Gate call_may_end, held, let_go, go;
    struct Open_at_exit {
        Gate& gate;
        ~Open_at_exit() { gate.open(); }
    } open_call{call_may_end}, open_await{let_go}, open_go{go};
    std::atomic<bool> first{true};
    stub.inside_call = [&] {
        if (first.exchange(false)) call_may_end.wait();
    };
    g_await_held = &held;
    g_await_let_go = &let_go;
    Quon36::g_await_left = hold_woken_await;

    Promise* pending = ask(proxy, 0);
    ASSERT_TRUE(eventually([&] { return stub.calls.load() == 1; }));
    constexpr int c_threads = 4;
    constexpr int c_per_thread = 3000;
    std::vector<std::vector<Promise*>> promises(c_threads);
    for (auto& mine : promises)
        for (int i = 0; i < c_per_thread; ++i) mine.push_back(ask(proxy, static_cast<uint32_t>(i + 1), 60.0));

    std::atomic<int> awaited{0}, unexpected{0};
    std::vector<std::thread> awaiters;
    awaiters.emplace_back([&] {
        if (collect(proxy, pending) != c_shutdown) ++unexpected;
    });
    for (auto& mine : promises)
        awaiters.emplace_back([&] {
            go.wait();
            for (Promise* p : mine) {
                int r = collect(proxy, p);
                if (r != 0 && r != c_shutdown && r != err::is_not_created) ++unexpected;
                ++awaited;
            }
        });
    std::thread finalizer([&] { finalize_checked(); });
    EXPECT_TRUE(held.wait()) << "finalize did not wake the await";
    call_may_end.open();
    go.open();
    eventually([&] { return awaited.load() >= 100; }, 300ms);
    let_go.open();
    within_deadline("the awaiting threads and finalize", [&] {
        for (auto& t : awaiters) t.join();
        finalizer.join();
    });
    EXPECT_EQ(unexpected.load(), 0);
}

// Threads that keep calling through a proxy while finalize runs: a request made as the library
// goes must not take the lock of a processor that is being freed, and each call ends with its
// reply or a shut-down code.
TEST_F(Await_shutdown_test, CallsMadeWhileFinalizeRunsEndWithoutTouchingTheFreedLibrary) {
    Station stub;
    ASSERT_NE(start(stub, "busy"), 0);
    Proxy_call proxy(c_call_id);
    ASSERT_EQ(proxy.start("app@busy"), 0);
    ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }));

    constexpr int c_callers = 8;
    constexpr int c_window = 50;
    std::atomic<int> answered{0}, unexpected{0};
    std::atomic<bool> finalized{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < c_callers; ++t)
        callers.emplace_back([&, t] {
            // Windows of requests, then their awaits, through the whole shut-down and after it.
            uint32_t tag = static_cast<uint32_t>(t) << 24;
            while (!finalized.load()) {
                std::vector<Promise*> window;
                for (int i = 0; i < c_window; ++i) window.push_back(ask(proxy, ++tag, 5.0));
                for (Promise* p : window) {
                    int r = collect(proxy, p);
                    if (r == 0) ++answered;
                    else if (r != c_shutdown && r != err::is_not_created) ++unexpected;
                }
            }
        });
    EXPECT_TRUE(eventually([&] { return answered.load() >= 200; })) << "the calls do not flow";
    finalize_checked();
    finalized = true;
    within_deadline("the calling threads", [&] {
        for (auto& t : callers) t.join();
    });
    EXPECT_EQ(unexpected.load(), 0);
}

// Application threads that keep calling dispatch_message after it reported the shut-down do not
// hold finalize off: it waits only for the uses already under way.
TEST_F(Await_shutdown_test, ThreadsCallingDispatchMessageOnAndOnDoNotHoldOffFinalize) {
    std::atomic<bool> finalized{false};
    std::atomic<int> running{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            ++running;
            auto cap = Clock::now() + 2 * c_stop_deadline;
            while (!finalized.load() && Clock::now() < cap) Quon36::dispatch_message(0.0);
        });
    ASSERT_TRUE(eventually([&] { return running.load() == 8; }));
    finalize_checked();
    finalized = true;
    within_deadline("the dispatch_message callers", [&] {
        for (auto& t : callers) t.join();
    });
}

// ---------------------------------------------------------------------------------------------
// Handles left started across finalize and initialize
// ---------------------------------------------------------------------------------------------

class Restart_test : public Library_test {
protected:
    // Threads and descriptors are back where they were before the first start.
    void expect_baseline() {
        EXPECT_TRUE(eventually([&] { return thread_count() == base_threads_ && open_descriptors() == base_fds_; }))
            << thread_count() << " threads (" << base_threads_ << " before), " << open_descriptors()
            << " descriptors (" << base_fds_ << " before)";
    }
};

TEST_F(Restart_test, HandlesLeftStartedReportStoppedAndLeaveTheNextRunAlone) {
    Station first;
    uint16_t port = start(first, "one");
    ASSERT_NE(port, 0);
    Proxy_call linked(c_call_id);
    ASSERT_EQ(linked.start("x@one"), 0);
    ASSERT_TRUE(eventually([&] { return linked.is_connected(); }));
    ASSERT_EQ(echo_call(linked, 1), 0);
    Proxy_call unresolved(c_call_id);
    ASSERT_EQ(unresolved.start("nobody-by-this-name"), 0);

    finalize_checked();
    expect_baseline();

    Quon36::initialize(threads(), 0, 0, udp_port_);
    ASSERT_NE(Quon36::gp_processor, nullptr);
    EXPECT_FALSE(first.is_started()) << "a stub left started reports started in the next run";
    EXPECT_FALSE(linked.is_started()) << "a proxy left started reports started in the next run";
    EXPECT_FALSE(linked.is_connected());
    EXPECT_FALSE(unresolved.is_started());
    Address none;
    EXPECT_EQ(first.get_address(&none), err::object_is_not_exist);

    // The new run's stub takes the old one's name and port; a new proxy links to it.
    Station second;
    unsigned short same_port = port;
    ASSERT_EQ(second.start("one", &same_port), 0);
    Proxy_call fresh(c_call_id);
    ASSERT_EQ(fresh.start("y@one"), 0);
    ASSERT_TRUE(eventually([&] { return fresh.is_connected(); }));
    ASSERT_EQ(echo_call(fresh, 2), 0);

    // Stopping the old handles touches nothing of the new run.
    EXPECT_EQ(first.stop(), err::is_not_created);
    EXPECT_EQ(linked.stop(), err::is_not_created);
    EXPECT_EQ(unresolved.stop(), err::is_not_created);
    EXPECT_TRUE(second.is_started());
    EXPECT_TRUE(fresh.is_connected());
    EXPECT_EQ(echo_call(fresh, 3), 0) << "the new proxy no longer reaches its stub";
    {
        Quon36::Library_shared lock(Quon36::gp_processor);
        EXPECT_EQ(Quon36::gp_processor->local_stubes.count(port), 1u);
        EXPECT_EQ(Quon36::gp_processor->remote_stubes.size(), 1u);
    }

    // The old handles start again like new ones.
    ASSERT_NE(start(first, "again"), 0);
    ASSERT_EQ(linked.start("x@again"), 0);
    ASSERT_TRUE(eventually([&] { return linked.is_connected(); }));
    EXPECT_EQ(echo_call(linked, 4), 0);

    // A second shut-down with everything started leaves nothing behind either.
    finalize_checked();
    expect_baseline();
    EXPECT_FALSE(first.is_started());
    EXPECT_FALSE(fresh.is_started());
}

// ---------------------------------------------------------------------------------------------
// Handles and endpoints made, used and deleted while the library goes and comes back
// ---------------------------------------------------------------------------------------------

// Results that no entry point of the round below may give, collected from all threads.
class Outcomes {
public:
    void expect(char const* what, int result, std::initializer_list<int> allowed) {
        if (std::find(allowed.begin(), allowed.end(), result) != allowed.end()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        odd_.insert(std::string(what) + " gave " + Quon36::get_err_str(result));
    }
    std::string odd() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (auto const& o : odd_) all += o + "; ";
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> odd_;
};

// One round of an application thread: a stub and a proxy, each with endpoints attached to it,
// started, used, ordered, stopped and deleted. Every entry point answers as it is documented to, whether
// the library is up or not.
void use_handles_once(uint16_t id, Outcomes& outcomes, std::atomic<int>& started) {
    using namespace Quon36;
    std::vector<uint8_t> data = pattern(32, id);
    unsigned len = static_cast<unsigned>(data.size());
    {
        Stub stub;
        Stub_event event(id, stub);
        Stub_datagram datagram(id, stub);
        auto call = std::make_unique<Stub_call>(id, c_max_reply, stub);
        unsigned short port = 0;
        int r = stub.start("", &port);
        outcomes.expect("Stub::start", r, {0, err::not_initialize});
        if (r == 0) ++started;
        stub.is_started();
        outcomes.expect("Stub_event::notify", event.notify(data.data(), len), {0, err::is_not_created});
        outcomes.expect("Stub_event::notify()", event.notify(), {0, err::is_not_created});
        outcomes.expect("Stub_datagram::cast", datagram.cast(Quon36::inet_addr("127.0.0.1"), data.data(), len),
                        {0, err::is_not_created});
        event.unlink(Address(Quon36::inet_addr("127.0.0.1"), 1));
        event.unlink_all_proxy();
        Msg_addr own_order(port, static_cast<uint16_t>(id + 1000), tr_call);
        msg_processing_by_serial_alone(own_order);
        msg_processing_by_parallel(own_order);
        call.reset(); // an attached endpoint's end stops the stub it shares
        outcomes.expect("Stub::stop", stub.stop(), {0, err::is_not_created});
        // On the port it had: another thread's stub may have taken it since (a restart of the
        // library in between ended this one's hold on it).
        r = stub.start("", &port);
        outcomes.expect("Stub::start again", r, {0, err::not_initialize, err::already_used_addr});
    } // deleted, started or not
    {
        Proxy proxy;
        Proxy_event link(id, proxy);
        auto call = std::make_unique<Proxy_call>(id, proxy);
        Proxy_datagram datagram(id, proxy);
        int r = proxy.start("churn@nobody-by-this-name");
        outcomes.expect("Proxy::start", r, {0, err::not_initialize});
        if (r == 0) ++started;
        proxy.is_started();
        proxy.is_connected();
        unsigned short number = 0;
        outcomes.expect("Proxy_event::delegate_link", link.delegate_link(&number, 1.0),
                        {err::is_not_created, err::object_is_not_exist});
        Promise* promise = link.async_link(1.0);
        outcomes.expect("Proxy_event::await_link_return", link.await_link_return(promise, nullptr),
                        {err::is_not_created, err::object_is_not_exist, c_shutdown});
        link.unlink();
        call.reset();
        outcomes.expect("Proxy::stop", proxy.stop(), {0, err::is_not_created});
        outcomes.expect("Proxy::start again", proxy.start("churn@nobody-by-this-name"), {0, err::not_initialize});
    }
}

// Application threads make, use and delete stubs and proxies round after round while the test's
// thread shuts the library down and starts it again: a handle must never take the lock of a
// processor being freed, nor change the tables of one, and its results stay the documented ones.
TEST_F(Restart_test, HandlesMadeUsedAndDeletedWhileTheLibraryGoesAndComesBack) {
    constexpr int c_workers = 4;
    constexpr int c_cycles = 8;
    Outcomes outcomes;
    std::atomic<int> rounds{0}, started{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    auto cap = Clock::now() + 4 * c_deadline;
    for (int w = 0; w < c_workers; ++w)
        workers.emplace_back([&, w] {
            while (!done.load() && Clock::now() < cap) {
                use_handles_once(static_cast<uint16_t>(100 + w), outcomes, started);
                ++rounds;
            }
        });
    // An assertion that ends the test early still stops the threads before their state goes.
    struct Join_at_exit {
        std::atomic<bool>& done;
        std::vector<std::thread>& workers;
        ~Join_at_exit() {
            done = true;
            within_deadline("the application threads", [&] {
                for (auto& t : workers)
                    if (t.joinable()) t.join();
            });
        }
    } join_at_exit{done, workers};
    for (int cycle = 0; cycle < c_cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        int before = rounds.load();
        // Every cycle meets the threads at work, wherever they are in a round.
        ASSERT_TRUE(eventually([&] { return rounds.load() >= before + c_workers; })) << "the threads do not go on";
        finalize_checked();
        ASSERT_TRUE(eventually([&] { return rounds.load() >= before + 2 * c_workers; }))
            << "the threads do not go on while the library is down";
        Quon36::initialize(threads(), 0, 0, udp_port_);
        ASSERT_NE(Quon36::gp_processor, nullptr);
    }
    done = true;
    within_deadline("the application threads", [&] {
        for (auto& t : workers) t.join();
    });
    EXPECT_EQ(outcomes.odd(), "");
    EXPECT_GT(started.load(), 0) << "no stub or proxy ever started";
    finalize_checked();
    expect_baseline();
}

// With the library down, endpoints attached to one stub and one proxy from several threads at
// once, and deleted again: no library lock can guard the cores' tables then. Each table ends with
// the endpoints still alive, and they serve once the library is back.
TEST_F(Restart_test, EndpointsAttachedFromSeveralThreadsWhileTheLibraryIsDown) {
    using namespace Quon36;
    constexpr int c_threads = 6;
    constexpr int c_rounds = 300;
    Stub stub;
    Proxy proxy;
    finalize_checked();

    struct Kept {
        std::unique_ptr<Stub_call> stub_call;
        std::unique_ptr<Stub_event> stub_event;
        std::unique_ptr<Proxy_call> proxy_call;
        std::unique_ptr<Proxy_event> proxy_event;
    };
    std::vector<Kept> kept(c_threads);
    std::vector<std::thread> attachers;
    for (int t = 0; t < c_threads; ++t)
        attachers.emplace_back([&, t] {
            uint16_t id = static_cast<uint16_t>(c_call_id + 1 + t);
            for (int i = 0; i < c_rounds; ++i) {
                Stub_call call(id, c_max_reply, stub);
                Stub_event event(id, stub);
                Stub_datagram datagram(id, stub);
                Proxy_call proxy_call(id, proxy);
                Proxy_event proxy_event(id, proxy);
                Proxy_datagram proxy_datagram(id, proxy);
            }
            kept[t].stub_call = std::make_unique<Stub_call>(id, c_max_reply, stub);
            kept[t].stub_event = std::make_unique<Stub_event>(id, stub);
            kept[t].proxy_call = std::make_unique<Proxy_call>(id, proxy);
            kept[t].proxy_event = std::make_unique<Proxy_event>(id, proxy);
        });
    within_deadline("the attaching threads", [&] {
        for (auto& t : attachers) t.join();
    });

    EXPECT_EQ(stub.core->calls.size(), static_cast<std::size_t>(c_threads));
    EXPECT_EQ(stub.core->events.size(), static_cast<std::size_t>(c_threads));
    EXPECT_EQ(stub.core->datagrams.size(), 0u);
    EXPECT_EQ(proxy.core->calls.size(), static_cast<std::size_t>(c_threads));
    EXPECT_EQ(proxy.core->events.size(), static_cast<std::size_t>(c_threads));
    EXPECT_EQ(proxy.core->datagrams.size(), 0u);

    Quon36::initialize(threads(), 0, 0, udp_port_);
    unsigned short port = 0;
    ASSERT_EQ(stub.start("attached", &port), 0);
    ASSERT_EQ(proxy.start("app@attached"), 0);
    ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }));
    for (auto& k : kept)
        EXPECT_EQ(echo_call(*k.proxy_call, 5), 0) << "an endpoint attached while the library was down does not serve";
    kept.clear(); // each attached end stops the shared handles
    EXPECT_FALSE(stub.is_started());
    EXPECT_FALSE(proxy.is_started());
}

} // namespace
} // namespace shutdown_test

// Flat-interface objects freed from inside the library's callbacks, on listener threads: a call
// endpoint freeing itself and its stub, two stubs' callbacks freeing each other's objects, a
// stub freed from its own on_disconnect. Every free returns, every request is answered or its
// connection ended, and finalize returns. A handle freed while a callback of it runs on another
// listener stays usable by that callback (it finds the object stopped) until the callback returns.
#include <Quon36/Quon>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "src/Quon/Extern_Quon/extern_adapters.h"
#include "tests/SDK/Stub/stub_support.h"
#include "tests/support/gate.h"
#include "tests/support/raw_client.h"

namespace {

using namespace stub_test;

constexpr uint16_t c_call_id = 0x0712;

struct Pair {
    void* stub = nullptr;
    void* call = nullptr;
    std::atomic<bool> freed{false};
};
Pair g_pair[2];
std::atomic<unsigned> g_answered{0};

// Which pair a call handle belongs to.
int pair_of(int* handle) { return static_cast<void*>(handle) == g_pair[0].call ? 0 : 1; }

void free_pair(Pair& p) {
    if (p.freed.exchange(true)) return;
    quon_stub_call_free(p.call);
    quon_stub_free(p.stub);
}

// The nth call of either pair frees the other pair's objects, then its own.
int call_frees_other(int* handle, Quon_addr, void const*, unsigned, void*, unsigned* out_len, double, double) {
    int mine = pair_of(handle);
    *out_len = 0;
    if (++g_answered >= 20) {
        free_pair(g_pair[1 - mine]);
        free_pair(g_pair[mine]);
    }
    return 0;
}

// Requests calls until the connection ends or `limit` answers came; how many came.
std::size_t call_until_ended(Raw_client client, std::size_t limit) {
    if (!client.ok()) return 0;
    std::size_t n = 0;
    uint16_t number = 1;
    while (n < limit) {
        Frame_fields f;
        f.type = type::call;
        f.code = c_call_id;
        f.timeout = c_word_10s;
        f.msg_num = number;
        f.data = {1};
        number = number == 0xFFFF ? 1 : number + 1;
        if (!client.send(std::move(f))) break; // the stub has gone
        if (!client.next()) break;
        ++n;
    }
    return n;
}

class Extern_callback_free_test : public Library_test {
protected:
    void TearDown() override {
        for (Pair& p : g_pair) {
            if (!p.freed.exchange(true)) {
                quon_stub_call_free(p.call);
                quon_stub_free(p.stub);
            }
        }
        Library_test::TearDown();
    }
};

TEST_F(Extern_callback_free_test, TwoStubsCallbacksFreeEachOthersObjects) {
    g_answered = 0;
    unsigned short ports[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        g_pair[i].freed = false;
        g_pair[i].stub = quon_stub_alloc(nullptr, nullptr);
        g_pair[i].call = quon_stub_call_alloc(c_call_id, 64, g_pair[i].stub, call_frees_other, nullptr);
        ASSERT_EQ(quon_stub_start(g_pair[i].stub, "", &ports[i]), 0);
    }
    std::vector<Raw_client> clients;
    for (int t = 0; t < 8; ++t) {
        clients.push_back(Raw_client::connect(ports[t % 2], "flood"));
        ASSERT_TRUE(clients.back().ok());
    }
    std::vector<std::thread> floods;
    for (auto& c : clients) floods.emplace_back([&c] { call_until_ended(std::move(c), 10000); });
    for (auto& f : floods) f.join();
    EXPECT_TRUE(g_pair[0].freed && g_pair[1].freed);
}

void* g_self_stub = nullptr;
std::atomic<bool> g_self_freed{false};
Recorder<int> g_disconnects;

void free_on_disconnect(int*, Quon_addr) {
    if (!g_self_freed.exchange(true)) quon_stub_free(g_self_stub);
    g_disconnects.add(1);
}

TEST_F(Extern_callback_free_test, AStubFreedFromItsOwnOnDisconnect) {
    for (Pair& p : g_pair) p.freed = true;
    g_self_freed = false;
    g_self_stub = quon_stub_alloc(nullptr, free_on_disconnect);
    unsigned short port = 0;
    ASSERT_EQ(quon_stub_start(g_self_stub, "", &port), 0);
    {
        std::vector<Raw_client> clients;
        for (int i = 0; i < 16; ++i) clients.push_back(Raw_client::connect(port, "p" + std::to_string(i)));
    }
    EXPECT_TRUE(g_disconnects.wait_for(1));
    EXPECT_TRUE(eventually([] { return g_self_freed.load(); }));
}

} // namespace

namespace {

int answer_empty(int*, Quon_addr, void const*, unsigned, void*, unsigned* out_len, double, double) {
    *out_len = 0;
    return 0;
}

// A stub and its endpoints freed at once from as many application threads while a raw proxy
// keeps calling: every free returns and the library is left as it was.
TEST_F(Extern_callback_free_test, AStubAndItsEndpointsFreedTogetherFromSeveralThreads) {
    for (Pair& p : g_pair) p.freed = true;
    for (int round = 0; round < 30; ++round) {
        void* stub = quon_stub_alloc(nullptr, nullptr);
        void* call = quon_stub_call_alloc(c_call_id, 64, stub, answer_empty, nullptr);
        void* signal = quon_stub_signal_alloc(0x0713, stub, nullptr, nullptr);
        void* event = quon_stub_event_alloc(0x0714, stub, nullptr, nullptr);
        void* callback = quon_stub_callback_alloc(0x0715, stub, nullptr);
        unsigned short port = 0;
        ASSERT_EQ(quon_stub_start(stub, "", &port), 0);
        Raw_client c = Raw_client::connect(port, "flood");
        ASSERT_TRUE(c.ok());
        std::thread flood([c = std::move(c)]() mutable { call_until_ended(std::move(c), 100000); });
        Raw_client watcher = Raw_client::connect(port, "watcher");
        ASSERT_TRUE(watcher.ok());
        std::vector<std::thread> freeing;
        freeing.emplace_back([=] { quon_stub_call_free(call); });
        freeing.emplace_back([=] { quon_stub_signal_free(signal); });
        freeing.emplace_back([=] { quon_stub_event_free(event); });
        freeing.emplace_back([=] { quon_stub_callback_free(callback); });
        freeing.emplace_back([=] { quon_stub_free(stub); });
        for (auto& t : freeing) t.join();
        flood.join();
    }
}

} // namespace

namespace {

int answer_slowly(int*, Quon_addr, void const*, unsigned, void*, unsigned* out_len, double, double) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    *out_len = 0;
    return 0;
}

// Finalize with everything of the flat interface live: a stub with calls being answered and an
// information value distributed by the timer, a proxy linked to it with awaits pending on other
// threads. The handles are freed after finalize, or after the next initialize; cycle after cycle
// the library is left as it was.
TEST_F(Extern_callback_free_test, FinalizeWithEverythingLiveThenFreeTheHandles) {
    for (Pair& p : g_pair) p.freed = true;
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        if (cycle != 0) {
            Quon36::initialize(threads(), 0, 0, udp_port_);
            ASSERT_NE(Quon36::gp_processor, nullptr);
        }
        void* stub = quon_stub_alloc(nullptr, nullptr);
        void* call = quon_stub_call_alloc(c_call_id, 64, stub, answer_slowly, nullptr);
        void* info = quon_stub_information_alloc(0x0716, stub, nullptr, nullptr);
        ASSERT_NE(info, nullptr);
        unsigned short port = 0;
        ASSERT_EQ(quon_stub_start(stub, "live", &port), 0);
        ASSERT_EQ(quon_stub_information_write(info, "abcd", 4), 0);
        ASSERT_EQ(quon_stub_information_set_sync_model(info, quon_on_timer, 0.01), 0);
        void* proxy = quon_proxy_alloc(nullptr, nullptr);
        void* pcall = quon_proxy_call_alloc(c_call_id, proxy, nullptr);
        void* pinfo = quon_proxy_information_alloc(0x0716, proxy, nullptr, nullptr, nullptr);
        ASSERT_EQ(quon_proxy_start(proxy, ("p@127.0.0.1:" + std::to_string(port)).c_str()), 0);
        ASSERT_TRUE(eventually([&] { return quon_proxy_is_connected(proxy) == 1; }));
        unsigned short n = 0;
        ASSERT_EQ(quon_proxy_information_delegate_link(pinfo, &n, 5.0), 0);
        ASSERT_TRUE(eventually([&] { return quon_proxy_information_is_linked(pinfo) == 1; }));

        std::atomic<bool> go{true};
        std::atomic<unsigned> awaited{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t) {
            callers.emplace_back([&] {
                while (go) {
                    Quon_promise* p = quon_proxy_call_async_call(pcall, "x", 1, 30.0);
                    if (p == nullptr) return;
                    char buf[64];
                    unsigned len = sizeof buf;
                    int r = quon_proxy_call_await_return(pcall, p, buf, &len, nullptr);
                    ++awaited;
                    if (r != 0) return;
                }
            });
        }
        ASSERT_TRUE(eventually([&] { return awaited.load() >= 20; }));
        finalize_checked();
        go = false;
        for (auto& t : callers) t.join();
        EXPECT_EQ(quon_stub_is_started(stub), 0);
        EXPECT_EQ(quon_proxy_is_started(proxy), 0);
        if (cycle == 1) Quon36::initialize(threads(), 0, 0, udp_port_);
        quon_proxy_information_free(pinfo);
        quon_proxy_call_free(pcall);
        quon_proxy_free(proxy);
        quon_stub_information_free(info);
        quon_stub_call_free(call);
        quon_stub_free(stub);
        if (cycle == 1) finalize_checked();
    }
    Quon36::initialize(threads(), 0, 0, udp_port_);
}

} // namespace

namespace {

// A handle freed by a callback on one listener while a callback of that handle is held on
// another: the free returns at once, the held callback can still use its handle (it sees the
// object stopped), and no callback of the handle begins once its free has returned.
using test_support::Gate;

struct Held {
    std::atomic<void*> target{nullptr};
    std::atomic<bool> entered{false};
    std::atomic<bool> freed{false};
    std::atomic<unsigned> after_free{0};
    std::atomic<int> used{0};
    Gate inside;
    Gate release;
    Gate done;
    int (*use)(void* handle) = nullptr;
    void (*free)(void* handle) = nullptr;
    bool release_on_free = true; // otherwise the test opens `release` itself
};
Held* g_held = nullptr;

void held(int* handle) {
    Held& h = *g_held;
    if (static_cast<void*>(handle) != h.target.load()) return;
    if (h.freed) {
        ++h.after_free;
        return;
    }
    if (h.entered.exchange(true)) return;
    h.inside.open();
    if (h.release.wait()) h.used = h.use(handle);
    h.done.open();
}

void held_proxy(int* handle) { held(handle); }
void held_stub(int* handle, Quon_addr) { held(handle); }
void held_return(int* handle, unsigned, int, void const*, unsigned, double) { held(handle); }

int free_held(int*, Quon_addr, void const*, unsigned, void*, unsigned* out_len, double, double) {
    *out_len = 0;
    Held& h = *g_held;
    if (h.inside.is_open() && !h.freed) {
        h.free(h.target.load());
        h.freed = true;
        if (h.release_on_free) h.release.open();
    }
    return 0;
}

struct Held_case {
    char const* name;
    // What the held callback's use of its stopped handle returns: either of two (a request of
    // a stopped proxy is refused as not created, or as not connected while its teardown waits).
    int expected_use;
    int or_use;
    int (*use)(void*);
    void (*free)(void*);
};

// A stub whose call frees the held handle from a listener of its own, and a stub a proxy of
// the test connects to.
class Held_free_fixture : public Library_test {
protected:
    void start_freeing(void (*free)(void*)) {
        held_.free = free;
        g_held = &held_;
        // The stub whose call frees the held handle, from a listener of its own.
        freeing_stub_ = quon_stub_alloc(nullptr, nullptr);
        freeing_call_ = quon_stub_call_alloc(c_call_id, 64, freeing_stub_, free_held, nullptr);
        ASSERT_EQ(quon_stub_start(freeing_stub_, "", &freeing_port_), 0);
        // The stub a proxy of the test connects to.
        served_ = quon_stub_alloc(nullptr, nullptr);
        served_call_ = quon_stub_call_alloc(c_call_id, 64, served_, answer_empty, nullptr);
        ASSERT_EQ(quon_stub_start(served_, "", &served_port_), 0);
    }
    void TearDown() override {
        held_.release.open(); // nothing waits on it past the test
        quon_stub_call_free(freeing_call_);
        quon_stub_free(freeing_stub_);
        quon_stub_call_free(served_call_);
        quon_stub_free(served_);
        Library_test::TearDown();
        // Nothing runs past the finalize: the disconnection and the late return came before.
        EXPECT_EQ(held_.after_free.load(), 0u) << "a callback reached the caller after its handle's free";
        g_held = nullptr;
    }
    std::string served_url() const { return "p@127.0.0.1:" + std::to_string(served_port_); }

    // The call that frees the held handle, from the freeing stub's listener: it is answered
    // whatever the held handle is doing.
    void send_the_free() {
        Raw_client client = Raw_client::connect(freeing_port_, "freeing");
        ASSERT_TRUE(client.ok());
        ASSERT_NE(client.request(type::call, c_call_id, {1}), 0);
        auto answer = client.next();
        ASSERT_TRUE(answer.has_value()) << "the free held up its caller";
        EXPECT_EQ(answer->type(), type::call_return);
        EXPECT_TRUE(held_.freed.load());
    }

    Held held_;
    void* freeing_stub_ = nullptr;
    void* freeing_call_ = nullptr;
    unsigned short freeing_port_ = 0;
    void* served_ = nullptr;
    void* served_call_ = nullptr;
    unsigned short served_port_ = 0;
};

class Extern_held_free_test : public Held_free_fixture, public ::testing::WithParamInterface<Held_case> {
protected:
    void SetUp() override {
        Library_test::SetUp();
        if (HasFatalFailure()) return;
        held_.use = GetParam().use;
        start_freeing(GetParam().free);
    }

    // Runs the held callback's handle to its free: the call that frees it comes in while the
    // callback is held; then the callback goes on with its handle.
    void free_while_held() {
        ASSERT_TRUE(held_.inside.wait()) << "the handle's callback did not run";
        send_the_free();
        ASSERT_TRUE(held_.done.wait());
        int const used = held_.used.load();
        EXPECT_TRUE(used == GetParam().expected_use || used == GetParam().or_use)
            << used << ": the held callback's handle, after its free";
    }
};

TEST_P(Extern_held_free_test, TheHandleOutlivesItsCallbackHeldOnAnotherListener) {
    std::string const kind = GetParam().name;
    void* proxy = nullptr;
    Raw_client connected;
    if (kind == "stub") {
        void* stub = quon_stub_alloc(held_stub, held_stub);
        held_.target = stub;
        unsigned short port = 0;
        ASSERT_EQ(quon_stub_start(stub, "", &port), 0);
        connected = Raw_client::connect(port, "held");
        ASSERT_TRUE(connected.ok());
        free_while_held();
        connected.close(); // its disconnection must not reach the freed stub's caller
    } else if (kind == "proxy") {
        proxy = quon_proxy_alloc(held_proxy, held_proxy);
        held_.target = proxy;
        ASSERT_EQ(quon_proxy_start(proxy, served_url().c_str()), 0);
        free_while_held();
        proxy = nullptr;
    } else {
        proxy = quon_proxy_alloc(nullptr, nullptr);
        void* call = quon_proxy_call_alloc(c_call_id, proxy, held_return);
        held_.target = call;
        ASSERT_EQ(quon_proxy_start(proxy, served_url().c_str()), 0);
        ASSERT_TRUE(eventually([&] { return quon_proxy_is_connected(proxy) == 1; }));
        unsigned short n = 0;
        ASSERT_EQ(quon_proxy_call_delegate_call(call, &n, "x", 1, 10.0), 0);
        ASSERT_EQ(quon_proxy_call_delegate_call(call, &n, "y", 1, 10.0), 0); // its return must not reach the caller
        free_while_held();
    }
    if (proxy != nullptr) quon_proxy_free(proxy);
}

int stub_started(void* h) { return quon_stub_is_started(h); }
int proxy_started(void* h) { return quon_proxy_is_started(h); }
int call_again(void* h) {
    unsigned short n = 0;
    return quon_proxy_call_delegate_call(h, &n, "z", 1, 10.0);
}

INSTANTIATE_TEST_SUITE_P(
    Handles, Extern_held_free_test,
    ::testing::Values(Held_case{"stub", 0, 0, stub_started, quon_stub_free},
                      Held_case{"proxy", 0, 0, proxy_started, quon_proxy_free},
                      Held_case{"proxy_call", Quon36::QUON_ERR_IS_NOT_CREATED_,
                                Quon36::QUON_ERR_OBJECT_IS_NOT_EXIST_, call_again, quon_proxy_call_free}),
    [](::testing::TestParamInfo<Held_case> const& param) { return std::string(param.param.name); });


// A dispatch step of a handle held after it decided to call the handle and before the call,
// while a callback on another listener frees the handle: the free returns at once, the handle
// stays until that step has left and is deleted then, and its caller is not reached after the
// free.
std::atomic<Quon36::Busy const*> g_window_steps{nullptr};

void hold_in_window(Quon36::Busy const* steps) {
    Held& h = *g_held;
    if (steps != g_window_steps.load() || h.entered.exchange(true)) return;
    h.inside.open();
    h.release.wait();
    h.done.open();
}

int held_call(int* handle, Quon_addr, void const*, unsigned, void*, unsigned* out_len, double, double) {
    *out_len = 0;
    held(handle);
    return 0;
}

struct Window_case {
    char const* name;
    void (*free)(void*);
};

class Extern_window_free_test : public Held_free_fixture, public ::testing::WithParamInterface<Window_case> {
protected:
    void SetUp() override {
        Library_test::SetUp();
        if (HasFatalFailure()) return;
        held_.release_on_free = false;
        start_freeing(GetParam().free);
        Quon36::g_busy_checked_seam.store(&hold_in_window);
    }
    void TearDown() override {
        held_.release.open();
        Quon36::g_busy_checked_seam.store(nullptr);
        g_window_steps = nullptr;
        Held_free_fixture::TearDown();
    }

    // Frees the handle while its step is held, then lets the step go; `present` tells whether the
    // handle is still there (read with the library lock where it reads a table).
    template <class Present>
    void free_in_window(Present present) {
        ASSERT_TRUE(held_.inside.wait()) << "no step of the handle came";
        send_the_free();
        EXPECT_TRUE(present()) << "the handle was deleted under a step about to call it";
        held_.release.open();
        ASSERT_TRUE(held_.done.wait());
        EXPECT_TRUE(eventually([&] { return !present(); })) << "the handle was never deleted";
    }
};

TEST_P(Extern_window_free_test, TheHandleStaysUntilAStepAboutToCallItHasLeft) {
    using namespace Quon36;
    std::string const kind = GetParam().name;
    if (kind == "stub") {
        void* stub = quon_stub_alloc(held_stub, held_stub);
        held_.target = stub;
        _Stub* core = static_cast<Extern_stub*>(stub)->core;
        core->retain(); // read after the handle has gone
        g_window_steps = steps_of(*static_cast<Extern_stub*>(stub));
        unsigned short port = 0;
        ASSERT_EQ(quon_stub_start(stub, "", &port), 0);
        Raw_client connected = Raw_client::connect(port, "held");
        ASSERT_TRUE(connected.ok());
        free_in_window([&] { return core->owner.load() == static_cast<Stub*>(static_cast<Extern_stub*>(stub)); });
        core->release();
    } else if (kind == "proxy") {
        void* proxy = quon_proxy_alloc(held_proxy, held_proxy);
        held_.target = proxy;
        _Proxy* core = static_cast<Extern_proxy*>(proxy)->core;
        core->retain();
        g_window_steps = steps_of(*static_cast<Extern_proxy*>(proxy));
        ASSERT_EQ(quon_proxy_start(proxy, served_url().c_str()), 0);
        free_in_window([&] { return core->owner.load() == static_cast<Proxy*>(static_cast<Extern_proxy*>(proxy)); });
        core->release();
    } else if (kind == "stub_call") {
        void* stub = quon_stub_alloc(nullptr, nullptr);
        void* call = quon_stub_call_alloc(0x0717, 64, stub, held_call, nullptr);
        held_.target = call;
        g_window_steps = steps_of(*static_cast<Extern_stub_call*>(call));
        _Stub* core = static_cast<Extern_stub*>(stub)->core;
        unsigned short port = 0;
        ASSERT_EQ(quon_stub_start(stub, "", &port), 0);
        Raw_client caller = Raw_client::connect(port, "held");
        ASSERT_TRUE(caller.ok());
        ASSERT_NE(caller.request(type::call, 0x0717, {1}), 0);
        free_in_window([&] {
            Shared_entry library;
            return core->calls.count(0x0717) != 0;
        });
        quon_stub_free(stub);
    } else {
        void* proxy = quon_proxy_alloc(nullptr, nullptr);
        void* call = quon_proxy_call_alloc(c_call_id, proxy, held_return);
        held_.target = call;
        g_window_steps = steps_of(*static_cast<Extern_proxy_call*>(call));
        _Proxy* core = static_cast<Extern_proxy*>(proxy)->core;
        ASSERT_EQ(quon_proxy_start(proxy, served_url().c_str()), 0);
        ASSERT_TRUE(eventually([&] { return quon_proxy_is_connected(proxy) == 1; }));
        unsigned short n = 0;
        ASSERT_EQ(quon_proxy_call_delegate_call(call, &n, "x", 1, 10.0), 0);
        free_in_window([&] {
            Shared_entry library;
            return core->calls.count(c_call_id) != 0;
        });
        quon_proxy_free(proxy);
    }
}

INSTANTIATE_TEST_SUITE_P(Handles, Extern_window_free_test,
                         ::testing::Values(Window_case{"stub", quon_stub_free}, Window_case{"proxy", quon_proxy_free},
                                           Window_case{"stub_call", quon_stub_call_free},
                                           Window_case{"proxy_call", quon_proxy_call_free}),
                         [](::testing::TestParamInfo<Window_case> const& param) { return std::string(param.param.name); });

} // namespace

namespace {

// Two proxies whose call returns each send the next call through their own handle; at the nth
// return one of them frees the other's objects, then its own, while a return of the other runs
// on another listener: that one waits for its handle's free and then goes on with the handle.
// Round after round, a request made through a handle already freed is refused, never sent, and
// the library is left as it was.
struct Chain {
    void* proxy = nullptr;
    void* call = nullptr;
    std::atomic<bool> freed{false};
    std::unique_ptr<Gate> inside; // a return of this chain runs while the free is coming
    std::unique_ptr<Gate> gone;   // this chain's handles are freed
};
Chain g_chain[2];
std::atomic<unsigned> g_chain_returns{0};
std::atomic<unsigned> g_chain_running{0};
std::atomic<bool> g_chain_freeing{false};
// The test's own first calls of the round are all made: only then may a return free the handles
// they go through.
std::atomic<bool> g_chain_primed{false};
std::atomic<unsigned> g_chain_met{0};         // rounds whose free met a return of the other chain
std::atomic<unsigned> g_sent_after_free{0};   // requests through a freed handle that were sent
constexpr unsigned c_chain_free_at = 40;
constexpr int c_chain_rounds = 6;
constexpr int c_chain_in_flight = 4;

void free_chain(Chain& c) {
    quon_proxy_call_free(c.call); // stops the proxy: requests through the handle are refused
    c.freed = true;
    quon_proxy_free(c.proxy);
    c.gone->open();
}

void chain_return(int* handle, unsigned, int, void const*, unsigned, double) {
    ++g_chain_running;
    int mine = static_cast<void*>(handle) == g_chain[0].call ? 0 : 1;
    Chain& own = g_chain[mine];
    Chain& other = g_chain[1 - mine];
    if (g_chain_freeing) {
        own.inside->open();
        own.gone->wait();
    } else if (g_chain_primed && ++g_chain_returns >= c_chain_free_at && !g_chain_freeing.exchange(true)) {
        if (other.inside->wait()) ++g_chain_met;
        free_chain(other);
        free_chain(own); // nothing of the handle is touched after this
        --g_chain_running;
        return;
    }
    bool was_freed = own.freed.load();
    unsigned short n = 0;
    int result = quon_proxy_call_delegate_call(handle, &n, "c", 1, 10.0);
    if (was_freed && result == 0) ++g_sent_after_free;
    --g_chain_running;
}

TEST_F(Extern_callback_free_test, TwoProxiesReturnsFreeEachOthersObjectsWhileTheirCallsGoOn) {
    for (Pair& p : g_pair) p.freed = true;
    // A stub for each proxy: a process has one proxy per stub address.
    void* stubs[2] = {nullptr, nullptr};
    void* served[2] = {nullptr, nullptr};
    std::string urls[2];
    for (int i = 0; i < 2; ++i) {
        stubs[i] = quon_stub_alloc(nullptr, nullptr);
        served[i] = quon_stub_call_alloc(c_call_id, 64, stubs[i], answer_empty, nullptr);
        unsigned short port = 0;
        ASSERT_EQ(quon_stub_start(stubs[i], "", &port), 0);
        urls[i] = "p@127.0.0.1:" + std::to_string(port);
    }
    g_sent_after_free = 0;
    g_chain_met = 0;
    for (int round = 0; round < c_chain_rounds; ++round) {
        SCOPED_TRACE(round);
        g_chain_returns = 0;
        g_chain_freeing = false;
        g_chain_primed = false;
        for (int i = 0; i < 2; ++i) {
            Chain& c = g_chain[i];
            c.freed = false;
            c.inside = std::make_unique<Gate>();
            c.gone = std::make_unique<Gate>();
            c.proxy = quon_proxy_alloc(nullptr, nullptr);
            c.call = quon_proxy_call_alloc(c_call_id, c.proxy, chain_return);
            ASSERT_EQ(quon_proxy_start(c.proxy, urls[i].c_str()), 0);
        }
        for (Chain& c : g_chain) ASSERT_TRUE(eventually([&] { return quon_proxy_is_connected(c.proxy) == 1; }));
        for (Chain& c : g_chain) {
            for (int i = 0; i < c_chain_in_flight; ++i) {
                unsigned short n = 0;
                ASSERT_EQ(quon_proxy_call_delegate_call(c.call, &n, "c", 1, 10.0), 0);
            }
        }
        g_chain_primed = true;
        ASSERT_TRUE(eventually([] { return g_chain[0].freed && g_chain[1].freed; })) << g_chain_returns << " returns";
        ASSERT_TRUE(eventually([] { return g_chain_running == 0; }));
    }
    EXPECT_EQ(g_chain_met.load(), unsigned(c_chain_rounds)) << "frees that met a return of the other chain";
    EXPECT_EQ(g_sent_after_free.load(), 0u) << "requests sent through a handle after its free";
    for (int i = 0; i < 2; ++i) {
        quon_stub_call_free(served[i]);
        quon_stub_free(stubs[i]);
    }
}

} // namespace

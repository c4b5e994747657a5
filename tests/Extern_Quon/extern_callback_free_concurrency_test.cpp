// Flat-interface objects freed from inside the library's callbacks, on listener threads: a call
// endpoint freeing itself and its stub, two stubs' callbacks freeing each other's objects, a
// stub freed from its own on_disconnect. Every free returns, every request is answered or its
// connection ended, and finalize returns.
#include <Quon36/Quon>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/SDK/Stub/stub_support.h"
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

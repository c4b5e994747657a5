// Flat-interface objects freed while their callbacks are being dispatched on listener threads.
// The free is held up on the library lock, which the test holds shared (readers still come in),
// so messages keep being dispatched while the free has begun: each must reach the caller's
// callback, never the SDK's empty default of an adapter already half taken apart.
#include <Quon36/Quon>

#include <atomic>
#include <cstring>
#include <thread>

#include "src/Quon/Extern_Quon/extern_adapters.h"
#include "tests/SDK/Stub/stub_support.h"
#include "tests/support/gate.h"
#include "tests/support/raw_stub.h"

namespace {

using namespace stub_test;
using test_support::Gate;

constexpr uint16_t c_call_id = 0x0711;
constexpr unsigned c_max_reply = 64;
constexpr char c_answer[] = "from C"; // what the caller's on_call answers, without its zero
constexpr std::size_t c_after = 20;   // messages dispatched while the free waits

// Holds the library lock shared on a thread that dispatches nothing, so a free that stops its
// stub or proxy waits for it.
class Held_library {
public:
    Held_library() : lock_(Quon36::gp_processor) {}

private:
    Quon36::Library_shared lock_;
};

std::atomic<unsigned> g_calls{0};
Gate* g_call_gate = nullptr;

int answer_call(int*, Quon_addr, void const*, unsigned, void* out, unsigned* out_len, double, double) {
    if (g_call_gate != nullptr) g_call_gate->wait();
    std::memcpy(out, c_answer, sizeof c_answer - 1);
    *out_len = sizeof c_answer - 1;
    ++g_calls;
    return 0;
}

Recorder<unsigned>* g_returns = nullptr;
void note_return(int*, unsigned msg_num, int, void const*, unsigned, double) { g_returns->add(msg_num); }

Recorder<int>* g_connects = nullptr;
void note_connect(int*) { g_connects->add(1); }

class Extern_free_test : public Library_test {
protected:
    void SetUp() override {
        Library_test::SetUp();
        g_calls = 0;
        g_returns = &returns_;
        g_connects = &connects_;
    }
    void TearDown() override {
        answering_.open(); // nothing waits on it past the test
        g_call_gate = nullptr;
        g_returns = nullptr;
        g_connects = nullptr;
        Library_test::TearDown();
    }
    // A started flat-interface stub with a call endpoint answering through answer_call.
    void serve_calls() {
        stub_ = quon_stub_alloc(nullptr, nullptr);
        call_ = quon_stub_call_alloc(c_call_id, c_max_reply, stub_, answer_call, nullptr);
        ASSERT_NE(call_, nullptr);
        ASSERT_EQ(quon_stub_start(stub_, "", &port_), 0);
    }

    Gate answering_;
    Recorder<unsigned> returns_;
    Recorder<int> connects_;
    void* stub_ = nullptr;
    void* call_ = nullptr;
    unsigned short port_ = 0;
};

struct Answer {
    uint8_t type;
    int32_t error;
    std::vector<uint8_t> data;
};

// Calls flooding in from a raw proxy: every answer that comes back is either the caller's or
// carries a code the library documents for a stub going away.
TEST_F(Extern_free_test, ACallEndpointFreedUnderAFloodOfCallsAnswersOnlyThroughItsCaller) {
    serve_calls();
    Recorder<Answer> answers;
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        Raw_client client = Raw_client::connect(port_, "flood");
        if (!client.ok()) return;
        while (flooding) {
            // Freeing the endpoint stops its stub, which ends the link: a send refused then is
            // that end, as much as a read that finds none.
            if (client.try_request(type::call, c_call_id, {1, 2, 3}) == 0) return;
            auto f = client.next();
            if (!f) return; // the stub has gone
            answers.add(Answer{f->type(), f->error(), f->data});
        }
    });
    if (!answers.wait_for(3)) {
        flooding = false;
        flood.join();
        FAIL() << "no call was answered";
    }

    std::thread freeing;
    {
        Held_library held;
        std::size_t before = answers.size();
        freeing = std::thread([this] { quon_stub_call_free(call_); });
        EXPECT_TRUE(answers.wait_for(before + c_after)) << "calls stopped being answered during the free";
    }
    freeing.join();
    flooding = false;
    flood.join();
    EXPECT_EQ(quon_stub_is_started(stub_), 0) << "freeing the endpoint stops its stub";
    quon_stub_free(stub_);

    std::vector<uint8_t> const ours(c_answer, c_answer + sizeof c_answer - 1);
    std::size_t returned = 0;
    for (Answer const& a : answers.items()) {
        if (a.type == type::call_return) {
            ++returned;
            EXPECT_EQ(a.data, ours) << "a call answered without the caller";
        } else {
            EXPECT_EQ(a.type, type::call_error_return);
            EXPECT_TRUE(a.error == err::object_is_not_exist || a.error == err::not_support_code)
                << Quon36::get_err_str(a.error);
        }
    }
    EXPECT_GE(returned, c_after);
    EXPECT_LE(returned, g_calls.load()) << "more answers than the caller gave";
}

// Answers to delegated calls reach the caller's on_return while its call endpoint is being freed.
TEST_F(Extern_free_test, DelegatedReturnsArrivingDuringTheFreeReachTheCaller) {
    g_call_gate = &answering_;
    serve_calls();
    void* proxy = quon_proxy_alloc(nullptr, nullptr);
    void* call = quon_proxy_call_alloc(c_call_id, proxy, note_return);
    ASSERT_EQ(quon_proxy_start(proxy, ("p@127.0.0.1:" + std::to_string(port_)).c_str()), 0);
    ASSERT_TRUE(eventually([&] { return quon_proxy_is_connected(proxy) == 1; }));
    // The stub answers them one at a time once the gate opens.
    for (std::size_t i = 0; i < c_after; ++i) {
        unsigned short n = 0;
        ASSERT_EQ(quon_proxy_call_delegate_call(call, &n, "x", 1, 30.0), 0);
    }

    Gate freeing_began;
    std::thread freeing;
    {
        Held_library held;
        freeing = std::thread([&freeing_began, call] {
            freeing_began.open();
            quon_proxy_call_free(call);
        });
        // The answers take longer to come than the free takes to reach the library lock.
        EXPECT_TRUE(freeing_began.wait());
        answering_.open();
        EXPECT_TRUE(returns_.wait_for(c_after)) << returns_.size() << " of " << c_after << " returns reached the caller";
    }
    freeing.join();
    EXPECT_EQ(quon_proxy_is_started(proxy), 0);
    quon_proxy_free(proxy);
    quon_stub_call_free(call_);
    quon_stub_free(stub_);
}

// A proxy's connection comes up while the proxy is being freed: the caller's on_connect runs.
TEST_F(Extern_free_test, AConnectionComingUpDuringTheFreeReachesTheCallersOnConnect) {
    raw_wire::Raw_site site("extern_free_connect");
    raw_wire::announce_raw_stub(site, udp_port_);
    void* proxy = quon_proxy_alloc(note_connect, nullptr);
    ASSERT_EQ(quon_proxy_start(proxy, ("p@" + site.name).c_str()), 0);
    raw_wire::Raw_peer peer = site.listener.accept(Clock::now() + raw_wire::c_connect_watchdog);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.read_block().has_value());

    std::thread freeing;
    {
        Held_library held;
        freeing = std::thread([proxy] { quon_proxy_free(proxy); });
        // The set-up block completes the link; its notice is dispatched while the free waits.
        EXPECT_TRUE(peer.send_bytes(raw_wire::make_block(site.name, site.listener.port(), raw_wire::c_raw_stub_gate)));
        EXPECT_TRUE(connects_.wait_for(1)) << "the connection's notice did not reach the caller";
    }
    freeing.join();
}

} // namespace

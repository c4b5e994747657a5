// What takes the library for itself (a stub's start and stop, the shut-down) while more
// application threads than the machine has cores keep making requests: each request holds the
// library only for a moment, so the taker must get its turn between them, not when they stop.
#include "tests/SDK/Stub/stub_support.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace stub_start_under_calls_concurrency_test {
namespace {

using namespace stub_test;

constexpr uint16_t c_call_id = 1;
// The requests stop by themselves after this; an exclusive taker that waited for them took
// about this long.
constexpr auto c_requests_for = std::chrono::seconds(20);
constexpr auto c_fair_share = std::chrono::seconds(5);

class Echo : public Quon36::Stub_call {
public:
    Echo() : Quon36::Stub_call(c_call_id, 8) {}
    ~Echo() override { stop(); }
    int on_call(Address, void const* in, unsigned len, void* out, unsigned* out_len, double, double) override {
        if (len > 8) return -1;
        if (len != 0) std::memcpy(out, in, len);
        *out_len = len;
        return 0;
    }
};

class Connected_proxy : public Quon36::Proxy_call {
public:
    Connected_proxy() : Quon36::Proxy_call(c_call_id) {}
    ~Connected_proxy() override { stop(); }
    void on_connect() override { connects.add(1); }
    Recorder<int> connects;
};

// What takes the library for itself while the requests go on.
enum class Taker { stub_start_and_stop, finalize };

std::string taker_name(::testing::TestParamInfo<Taker> const& p) {
    return p.param == Taker::finalize ? "finalize" : "stub_start_and_stop";
}

class Start_under_calls_test : public Library_test, public ::testing::WithParamInterface<Taker> {};

TEST_P(Start_under_calls_test, TakesItsTurnWhileManyThreadsKeepDelegating) {
    Echo echo;
    uint16_t port = start(echo);
    ASSERT_NE(port, 0);
    Connected_proxy proxy;
    ASSERT_EQ(proxy.start(("p@127.0.0.1:" + std::to_string(port)).c_str()), 0);
    ASSERT_TRUE(proxy.connects.wait_for(1));

    unsigned const requesters = std::max(4u, 2 * std::thread::hardware_concurrency() + 2);
    std::atomic<bool> done{false};
    std::atomic<unsigned> looping{0};
    auto until = Clock::now() + c_requests_for;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < requesters; ++i)
        threads.emplace_back([&] {
            uint32_t v = 0;
            ++looping;
            while (!done.load() && Clock::now() < until) {
                unsigned short msg_num = 0;
                ++v;
                proxy.delegate_call(&msg_num, &v, sizeof v, 1.0);
            }
        });
    ASSERT_TRUE(eventually([&] { return looping.load() == requesters; }));
    auto began = Clock::now();
    if (GetParam() == Taker::finalize) {
        Quon36::finalize();
    } else {
        Echo other;
        unsigned short other_port = 0;
        EXPECT_EQ(other.start("", &other_port), 0);
        EXPECT_EQ(other.stop(), 0);
    }
    double took = std::chrono::duration<double>(Clock::now() - began).count();
    done = true;
    for (auto& t : threads) t.join();
    EXPECT_LT(took, std::chrono::duration<double>(c_fair_share).count())
        << "it waited for " << requesters << " requesting threads to pause";
}

INSTANTIATE_TEST_SUITE_P(Takers, Start_under_calls_test,
                         ::testing::Values(Taker::stub_start_and_stop, Taker::finalize), taker_name);

} // namespace
} // namespace stub_start_under_calls_concurrency_test

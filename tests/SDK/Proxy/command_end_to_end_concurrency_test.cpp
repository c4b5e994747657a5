// The library's command proxy linked to the library's command stub in one process, with threads
// of their own: the periodic sender's values as the stub sees them and its stop, values posted by
// several threads at once, and a proxy destroyed while its timer sends.
#include "tests/SDK/Proxy/command_end_to_end.h"

#include <atomic>
#include <memory>
#include <thread>

#include "src/Quon/Quon_processor/periodic.h"

namespace command_end_to_end_concurrency_test {
namespace {

using namespace command_end_to_end;
using namespace std::chrono_literals;

using Command_end_to_end_concurrency_test = End_to_end_test;

// Half a second and 1000 bytes: a time-out of 0.501 s, which its word holds as 0.5009765625.
constexpr double c_period = 0.5;
constexpr double c_period_seen = 0.5009765625;

TEST_F(Command_end_to_end_concurrency_test, PeriodicValuesTickWithRisingNumbersAndStopAtOnceOnPost) {
    struct Case {
        char const* what;
        bool reliable;
        uint8_t type;
    };
    Case const cases[] = {{"reliable", true, t_sync}, {"unreliable", false, t_udp}};
    Command_stub stub(c_id);
    stub.set_history_size(3);
    Command_proxy proxy;
    ASSERT_TRUE(link(stub, proxy, "cmd"));
    std::string const value(1000, 'v');
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t before = stub.syncs.size();
        ASSERT_EQ(proxy.set_sync_model(c.reliable, c_on_timer, c_period), 0);
        ASSERT_EQ(proxy.write_text(value), 0) << "posted: the timer sends it";
        ASSERT_TRUE(stub.syncs.wait_for(before + 3));
        std::vector<Sync_seen> syncs = stub.syncs.items();
        for (std::size_t i = before; i < before + 3; ++i) {
            EXPECT_EQ(syncs[i].model, c_on_timer);
            EXPECT_EQ(syncs[i].period, c_period_seen) << "the period and a microsecond a byte";
            EXPECT_EQ(syncs[i].data, bytes(value));
        }
        std::vector<Kept> kept = kept_by(stub, by_name("cmd"), 3);
        ASSERT_EQ(kept.size(), 3u);
        for (std::size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(kept[i].type, c.type);
            EXPECT_EQ(kept[i].number, static_cast<uint16_t>(kept[0].number - i)) << "one number a tick";
        }

        // On post: the post goes at once, and no tick follows it.
        ASSERT_EQ(proxy.set_sync_model(c.reliable, c_on_post, 0.0), 0);
        EXPECT_EQ(Quon36::periodic_timer().scheduled(), 0u);
        ASSERT_EQ(proxy.write_text("now"), 0);
        ASSERT_TRUE(raw_wire::eventually([&] { return stub.syncs.items().back().data == bytes("now"); }));
        std::size_t after = stub.syncs.size();
        Sync_seen posted = stub.syncs.items().back();
        EXPECT_EQ(posted.model, c_on_post);
        EXPECT_EQ(posted.period, c_infinite_seconds);
        EXPECT_FALSE(stub.syncs.wait_for(after + 1, std::chrono::milliseconds(1200)))
            << "a tick came after the switch to on post";
    }
}

// Values of threads that share one proxy: none lost, each thread's in the order it posted them,
// and the numbers rise by one in the order the stub received them.
TEST_F(Command_end_to_end_concurrency_test, ValuesPostedByThreadsAtOnceArriveInNumberOrder) {
    constexpr int c_threads = 3, c_values = 40;
    Command_stub stub(c_id);
    stub.set_history_size(c_threads * c_values);
    Command_proxy proxy;
    ASSERT_TRUE(link(stub, proxy, "cmd"));
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < c_threads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < c_values; ++i) {
                std::string value = std::string(1, static_cast<char>('a' + t)) + std::to_string(i);
                if (proxy.write_text(value) != 0) ++failures;
            }
        });
    for (std::thread& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(stub.syncs.wait_for(c_threads * c_values));
    std::vector<int> next(c_threads, 0);
    for (Sync_seen const& s : stub.syncs.items()) {
        ASSERT_GE(s.data.size(), 2u);
        int t = s.data[0] - 'a';
        ASSERT_TRUE(t >= 0 && t < c_threads);
        EXPECT_EQ(std::string(s.data.begin() + 1, s.data.end()), std::to_string(next[t]));
        ++next[t];
    }
    std::vector<Kept> kept = kept_by(stub, by_name("cmd"), c_threads * c_values);
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(c_threads * c_values));
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i].number, static_cast<uint16_t>(c_threads * c_values - i))
            << "newest first, one apart";
}

TEST_F(Command_end_to_end_concurrency_test, AProxyDestroyedWhileItsTimerSendsEndsTheLinkAndTheTicks) {
    Command_stub stub(c_id);
    auto proxy = std::make_unique<Command_proxy>();
    ASSERT_TRUE(link(stub, *proxy, "cmd"));
    ASSERT_EQ(proxy->set_sync_model(true, c_on_timer, 0.02), 0);
    ASSERT_EQ(proxy->write_text("tick"), 0);
    ASSERT_TRUE(stub.syncs.wait_for(3));
    raw_wire::within_deadline("the proxy's destruction", [&] { proxy.reset(); });
    EXPECT_EQ(Quon36::periodic_timer().scheduled(), 0u);
    ASSERT_TRUE(stub.unlinks.wait_for(1));
    EXPECT_EQ(stub.unlinks.items()[0].from.code, err::disconnected_tcp);
    std::size_t seen = stub.syncs.size();
    EXPECT_FALSE(stub.syncs.wait_for(seen + 1, std::chrono::milliseconds(300))) << "a tick after the loss";
    EXPECT_TRUE(stub.history(by_name("cmd")).empty());
}

} // namespace
} // namespace command_end_to_end_concurrency_test

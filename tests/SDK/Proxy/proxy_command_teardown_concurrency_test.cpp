// The command proxy's values from several threads while its sender ticks every millisecond and
// the proxy stops, is destroyed, or the library shuts down under them.
#include "tests/SDK/Proxy/command_proxy.h"

#include <atomic>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "src/Quon/Quon_processor/periodic.h"

namespace proxy_command_teardown_concurrency_test {
namespace {

using namespace proxy_command_support;

class Proxy_command_teardown_concurrency_test : public Command_test {
protected:
    // Writers, readers and a model switcher until `done`; every result one the caller can meet.
    void run_users(Command_proxy& proxy, std::atomic<bool>& done, std::vector<std::thread>& threads) {
        int limit = std::getenv("LIM") ? std::atoi(std::getenv("LIM")) : 2000;
        bool flip = !std::getenv("NOFLIP");
        int wr = std::getenv("NOWR") ? 0 : 3;
        for (int w = 0; w < wr; ++w) {
            threads.emplace_back([&proxy, &done, limit] {
                for (int i = 0; i < limit && !done.load(); ++i) {
                    // Posted unwritten: a block written while the library goes is the writer's race.
                    if (proxy.get(32) != nullptr && proxy.post(32) != 0) proxy.cancel();
                    Quon36::History h(proxy.see_history(3));
                    EXPECT_LE(h.size(), 3u);
                    char buf[8];
                    unsigned len = sizeof buf;
                    proxy.read(buf, &len);
                }
            });
        }
        if (flip) threads.emplace_back([&proxy, &done, limit] {
            for (int i = 0; i < limit && !done.load(); ++i)
                proxy.set_sync_model(i % 2 == 0, i % 3 == 0 ? c_on_post : c_on_timer, 0.001);
        });
    }
};

TEST_F(Proxy_command_teardown_concurrency_test, StopAndDestructionMeetWritersAndTicks) {
    raw_wire::Raw_site site("cmdtear");
    // The UDP socket of the stub's port keeps its receive block until shut-down.
    std::size_t const before = Quon36::gp_memory->get_live_blocks() + 1;
    {
        auto proxy = std::make_unique<Command_proxy>();
        Raw_stub stub = connect_linked(site, *proxy);
        ASSERT_TRUE(stub.ok());
        proxy->set_history_size(3);
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        run_users(*proxy, done, threads);
        for (int i = 0; i < 50; ++i) stub.next(Clock::now() + std::chrono::milliseconds(2));
        proxy->stop();
        for (int i = 0; i < 20; ++i) stub.next(Clock::now() + std::chrono::milliseconds(2));
        done = true;
        for (auto& t : threads) t.join();
        proxy.reset();
    }
    EXPECT_EQ(Quon36::periodic_timer().scheduled(), 0u);
    EXPECT_TRUE(raw_wire::eventually([&] { return Quon36::gp_memory->get_live_blocks() == before; }))
        << Quon36::gp_memory->get_live_blocks() << " live, " << before << " expected";
}

TEST_F(Proxy_command_teardown_concurrency_test, ShutDownMeetsWritersTicksAndAKeptSnapshot) {
    raw_wire::Raw_site site("cmdfin2");
    Command_proxy proxy;
    Raw_stub stub = connect_linked(site, proxy);
    ASSERT_TRUE(stub.ok());
    proxy.set_history_size(3);
    ASSERT_EQ(proxy.write_text("kept"), 0);
    Quon36::History kept(proxy.see_history(3));
    ASSERT_EQ(kept.size(), 1u);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    run_users(proxy, done, threads);
    for (int i = 0; i < 50; ++i) stub.next(Clock::now() + std::chrono::milliseconds(2));
    Quon36::finalize(); // the kept snapshot is reported, not freed
    EXPECT_EQ(Quon36::periodic_timer().scheduled(), 0u);
    done = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(proxy.write_text("after"), Quon36::QUON_ERR_IS_NOT_CREATED_);
    kept.clear();
}

// Gets, cancels, writes and snapshots that began while the library was up end safely when a
// shut-down overtakes them: the block store outlives every one of them.
TEST_F(Proxy_command_teardown_concurrency_test, BlocksLentAndFreedWhileTheLibraryShutsDown) {
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        if (Quon36::gp_processor == nullptr) Quon36::initialize(2, 0, 0, udp_port_);
        raw_wire::Raw_site site("cmdrace" + std::to_string(round));
        Command_proxy proxy;
        Raw_stub stub = connect(site, proxy);
        ASSERT_TRUE(stub.ok());
        std::atomic<bool> done{false};
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                ++started;
                for (int i = 0; i < 1000000 && !done.load(); ++i) {
                    if (t % 2 == 0) {
                        if (proxy.get(4096) != nullptr) proxy.cancel();
                    } else {
                        if (proxy.get(16) != nullptr && proxy.post(16) != 0) proxy.cancel();
                        Quon36::History h(proxy.see_history(2));
                    }
                }
            });
        }
        while (started.load() < 4) std::this_thread::yield();
        Quon36::finalize();
        done = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(proxy.get(16), nullptr);
        EXPECT_EQ(proxy.write_text("after"), Quon36::QUON_ERR_IS_NOT_CREATED_);
    }
}

} // namespace
} // namespace proxy_command_teardown_concurrency_test

// The command proxy's values from several threads while its sender ticks every millisecond and
// the proxy stops, is destroyed, or the library shuts down and starts again under them; blocks
// lent and snapshots kept across a shut-down; a store that gives no headers.
#include "tests/SDK/Proxy/command_proxy.h"
#include "tests/support/gate.h"

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "core/packet.h"
#include "src/Quon/Quon_processor/periodic.h"

namespace proxy_command_teardown_concurrency_test {
namespace {

using namespace proxy_command_support;

class Proxy_command_teardown_concurrency_test : public Command_test {
protected:
    // Writers, readers and a model switcher until `done`; every result one the caller can meet.
    void run_users(Command_proxy& proxy, std::atomic<bool>& done, std::vector<std::thread>& threads) {
        int const limit = 2000;
        for (int w = 0; w < 3; ++w) {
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
        threads.emplace_back([&proxy, &done, limit] {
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

// Starts the proxy again on a fresh raw stub once the library is up again, and links it.
Raw_stub reconnect(raw_wire::Raw_site& site, Command_proxy& proxy, uint16_t udp_port, bool link = true) {
    std::size_t before = proxy.connects.size();
    Raw_stub stub = raw_wire::link_raw_stub(site, proxy, "cmdp", udp_port);
    EXPECT_TRUE(proxy.connects.wait_for(before + 1));
    if (!link || !stub.ok()) return stub;
    Quon36::Promise* promise = proxy.async_link(10.0);
    auto asked = stub.next();
    EXPECT_TRUE(asked);
    if (!asked) return stub;
    Frame_fields a;
    a.type = t_command_connect_return;
    a.timeout = asked->timeout_word();
    a.code = asked->code();
    a.msg_num = asked->msg_num();
    EXPECT_TRUE(stub.send(a));
    EXPECT_EQ(proxy.await_link_return(promise, nullptr), 0);
    return stub;
}

// A send the relay refuses while its connection closes under a shut-down is reported as busy.
std::set<int> const c_post_codes = {0, code::dont_get, code::no_sync_data, code::empty_memory,
                                    Quon36::QUON_ERR_IS_NOT_CREATED_, Quon36::QUON_ERR_DISCONNECTED_TCP_,
                                    Quon36::QUON_ERR_BUSY_LOCALHOST_};
std::set<int> const c_read_codes = {0, code::empty_history, code::boundout, Quon36::QUON_ERR_IS_NOT_CREATED_};

// Writers that fill their lent blocks, readers, snapshot keepers and a model switcher, while the
// library shuts down and starts again under them: every result is one the caller can meet, and
// what they leave behind is gone by the last shut-down.
TEST_F(Proxy_command_teardown_concurrency_test, UsersMeetShutDownsAndRestarts) {
    Command_proxy proxy;
    proxy.set_history_size(3);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, steps{0}, first_bad{0};
    // Keeps the first unexpected result, so a failure says what it was.
    auto unexpected = [&](int code) {
        int none = 0;
        first_bad.compare_exchange_strong(none, code);
        ++bad;
    };
    ::testing::internal::CaptureStdout(); // the store reports releases of handles it does not hold
    auto deadline = Clock::now() + std::chrono::seconds(60);
    auto running = [&] { return !done.load() && Clock::now() < deadline; };
    std::vector<std::thread> users;
    for (int t = 0; t < 3; ++t) {
        users.emplace_back([&, t] {
            unsigned const len = t == 0 ? 4096 : 24;
            while (running()) {
                if (auto* block = static_cast<char*>(proxy.get(len))) {
                    std::memset(block, 'a' + t, len); // the lender writes while a shut-down may run
                    int r = proxy.post(len);
                    if (c_post_codes.count(r) == 0) unexpected(r);
                    if (r != 0) proxy.cancel();
                }
                char buf[8];
                unsigned size = sizeof buf;
                int r = proxy.read(buf, &size);
                if (c_read_codes.count(r) == 0) unexpected(r);
                r = proxy.write("v", 1);
                if (c_post_codes.count(r) == 0) unexpected(r);
                ++steps;
            }
        });
    }
    users.emplace_back([&] {
        Quon36::History kept; // held across shut-downs now and then, then let go
        for (int i = 0; running(); ++i) {
            Quon36::History h(proxy.see_history(3));
            // Its items are not read: a shut-down takes the values' store with it.
            if (h.size() > 3) unexpected(-1);
            if (i % 50 == 0) kept = h;
            int r = proxy.set_sync_model(i % 2 == 0, i % 3 == 0 ? c_on_post : c_on_timer, 0.001);
            if (r != 0) unexpected(r);
        }
    });
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        if (Quon36::gp_processor == nullptr) Quon36::initialize(threads(), 0, 0, udp_port_);
        raw_wire::Raw_site site("cmdround" + std::to_string(round));
        Raw_stub stub = reconnect(site, proxy, udp_port_);
        ASSERT_TRUE(stub.ok());
        int at = steps.load();
        EXPECT_TRUE(raw_wire::eventually([&] { return steps.load() > at + 50; }));
        for (int i = 0; i < 10; ++i) stub.next(Clock::now() + std::chrono::milliseconds(2));
        Quon36::finalize();
    }
    done = true;
    for (auto& t : users) t.join();
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("ASSERT Failed"), std::string::npos);
    EXPECT_EQ(bad.load(), 0) << "first unexpected result " << first_bad.load();
    // The last start-up: nothing from an earlier one is released into it.
    Quon36::initialize(threads(), 0, 0, udp_port_);
    std::size_t const fresh = Quon36::gp_memory->get_live_blocks();
    EXPECT_EQ(proxy.get(8), nullptr) << "not started again: nothing is lent";
    proxy.cancel();
    EXPECT_EQ(Quon36::gp_memory->get_live_blocks(), fresh);
}

// A block lent before a shut-down stays the lender's to write; its post then says the proxy is
// not created and frees it, and nothing of the next start-up is touched.
TEST_F(Proxy_command_teardown_concurrency_test, ABlockLentAcrossAShutDownStaysWithItsLender) {
    raw_wire::Raw_site site("cmdlent");
    Command_proxy proxy;
    Raw_stub stub = connect_linked(site, proxy);
    ASSERT_TRUE(stub.ok());
    auto* block = static_cast<char*>(proxy.get(256));
    ASSERT_NE(block, nullptr);
    ::testing::internal::CaptureStderr();
    Quon36::finalize();
    ::testing::internal::GetCapturedStderr();
    std::memset(block, 'x', 256);
    Quon36::initialize(threads(), 0, 0, udp_port_);
    raw_wire::Raw_site again("cmdlent2");
    Raw_stub stub2 = reconnect(again, proxy, udp_port_, false);
    ASSERT_TRUE(stub2.ok());
    std::size_t const live = Quon36::gp_memory->get_live_blocks();
    std::memset(block, 'y', 256);
    EXPECT_EQ(proxy.post(256), code::dont_get);
    EXPECT_EQ(proxy.post(256), code::dont_get) << "the block went with the first post";
    EXPECT_EQ(Quon36::gp_memory->get_live_blocks(), live);
    auto* next = proxy.get(8);
    EXPECT_NE(next, nullptr);
    proxy.cancel();
}

// Deletes itself in its on_unlink, on a listener.
class Self_deleting_proxy : public Command_proxy {
public:
    explicit Self_deleting_proxy(test_support::Gate* deleted) : deleted_(deleted) {}
    void on_unlink(int) override {
        test_support::Gate* deleted = deleted_;
        delete this;
        deleted->open();
    }

private:
    test_support::Gate* deleted_;
};

// Destroyed on a listener while an application thread holds the block its get lent: a destructor
// on a listener returns at once, so it must not wait for that thread to post or cancel (the thread
// could be waiting for that very listener). The block stays the thread's until it ends.
TEST_F(Proxy_command_teardown_concurrency_test, DestroyedOnAListenerWhileAnotherThreadHoldsALentBlock) {
    raw_wire::Raw_site site("cmdlend");
    test_support::Gate deleted, lent, let_go;
    auto* proxy = new Self_deleting_proxy(&deleted);
    Raw_stub stub = connect_linked(site, *proxy);
    if (!stub.ok()) {
        delete proxy;
        FAIL() << "the proxy never linked";
    }
    std::thread holder([&] {
        if (proxy->get(8) != nullptr) lent.open();
        let_go.wait();
    });
    bool was_lent = lent.wait();
    bool deleted_while_held = false;
    if (was_lent) {
        EXPECT_TRUE(stub.send(from_stub(t_command_disconnect, 1)));
        deleted_while_held = deleted.wait(std::chrono::seconds(5));
    }
    // Whatever the verdict, the holder lets go so a waiting delete can end and the test finish.
    let_go.open();
    holder.join();
    ASSERT_TRUE(was_lent) << "no block was lent";
    EXPECT_TRUE(deleted_while_held) << "the delete on the listener waited for the thread holding the lent block";
    EXPECT_TRUE(deleted.wait());
}

// A snapshot kept across a shut-down and a start-up is let go without freeing blocks of the new
// store, whose handles may read like its own.
TEST_F(Proxy_command_teardown_concurrency_test, ASnapshotKeptAcrossARestartLeavesTheNewStoreAlone) {
    Command_proxy proxy;
    proxy.set_history_size(3);
    Quon36::History kept;
    {
        raw_wire::Raw_site site("cmdkeep");
        Raw_stub stub = connect_linked(site, proxy);
        ASSERT_TRUE(stub.ok());
        for (char const* v : {"one", "two", "three"}) ASSERT_EQ(proxy.write_text(v), 0);
        kept = proxy.see_history(3);
        ASSERT_EQ(kept.size(), 3u);
        ::testing::internal::CaptureStderr();
        Quon36::finalize(); // the kept values are reported, and go with the store
        ::testing::internal::GetCapturedStderr();
    }
    Quon36::initialize(threads(), 0, 0, udp_port_);
    raw_wire::Raw_site site("cmdkeep2");
    Raw_stub stub = reconnect(site, proxy, udp_port_);
    ASSERT_TRUE(stub.ok() && proxy.is_linked());
    for (char const* v : {"four", "five", "six"}) ASSERT_EQ(proxy.write_text(v), 0);
    ::testing::internal::CaptureStdout();
    kept.clear();
    std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(said.find("ASSERT Failed"), std::string::npos) << "a release reached the new store";
    // The new values' blocks, whose handles may read like the kept ones, are still whole.
    EXPECT_EQ(values_of(proxy.see_history(3)), (std::vector<std::string>{"six", "five", "four"}));
}

std::atomic<int> g_headers_refused{0};

// A store that gives no header: the reliable sender gives its tick up instead of retrying under
// the values' lock, so snapshots, posts and model changes go on.
TEST_F(Proxy_command_teardown_concurrency_test, AStoreWithoutHeadersHoldsNothingUp) {
    raw_wire::Raw_site site("cmdfull");
    Command_proxy proxy;
    Raw_stub stub = connect_linked(site, proxy);
    ASSERT_TRUE(stub.ok());
    ASSERT_EQ(proxy.write_text("v"), 0);
    ASSERT_TRUE(next_value(stub));
    g_headers_refused = 0;
    Quon36::set_alloc_fault_hook([](unsigned size) {
        if (size != sizeof(Quon36::Packet)) return false;
        ++g_headers_refused;
        return true;
    });
    ASSERT_EQ(proxy.set_sync_model(true, c_on_timer, 0.001), 0);
    EXPECT_TRUE(raw_wire::eventually([] { return g_headers_refused.load() > 100; }));
    raw_wire::within_deadline("a snapshot", [&] { Quon36::History h(proxy.see_history(1)); }, std::chrono::seconds(10));
    raw_wire::within_deadline("a post", [&] { EXPECT_EQ(proxy.write_text("w"), 0); }, std::chrono::seconds(10));
    raw_wire::within_deadline("a model change", [&] { EXPECT_EQ(proxy.set_sync_model(true, c_on_post, 0), 0); },
                              std::chrono::seconds(10));
    Quon36::set_alloc_fault_hook(nullptr);
}

} // namespace
} // namespace proxy_command_teardown_concurrency_test

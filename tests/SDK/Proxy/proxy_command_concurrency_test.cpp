// The command proxy's lent block among threads: a second thread's get waits for the owner (and
// not under the library lock), other threads cannot post or cancel it, a stop and a destruction
// meet a block still lent; and values, ticks and model changes from several threads at once.
#include "tests/SDK/Proxy/command_proxy.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/memory.h"
#include "src/Quon/Quon_processor/periodic.h"
#include "tests/support/thread_state.h"

namespace proxy_command_concurrency_test {
namespace {

using namespace proxy_command_support;
using test_support::Gate;
using test_support::sleeping;
using test_support::this_tid;

class Proxy_command_concurrency_test : public Command_test {};

TEST_F(Proxy_command_concurrency_test, AnotherThreadWaitsForTheLentBlockWithoutHoldingTheLibrary) {
    raw_wire::Raw_site site("cmdwait");
    Command_proxy proxy;
    Raw_stub stub = connect_linked(site, proxy);
    ASSERT_TRUE(stub.ok());
    auto* mine = static_cast<char*>(proxy.get(3));
    ASSERT_NE(mine, nullptr);
    std::memcpy(mine, "one", 3);

    // Not the owner: refused, and the block stays with this thread.
    int other_post = 0;
    std::thread([&] {
        other_post = proxy.post(3);
        proxy.cancel();
    }).join();
    EXPECT_EQ(other_post, code::dont_get);

    std::atomic<long> tid{0};
    std::atomic<bool> got{false};
    int second_post = -1;
    std::thread second([&] {
        tid = this_tid();
        auto* block = static_cast<char*>(proxy.get(3));
        got = true;
        if (block == nullptr) return;
        std::memcpy(block, "two", 3);
        second_post = proxy.post(3);
    });
    ASSERT_TRUE(raw_wire::eventually([&] { return tid.load() != 0 && sleeping(tid.load()); }));
    // The waiting get holds no library lock: taking it exclusively does not wait for the owner.
    raw_wire::within_deadline("the library lock", [] {
        Quon36::msg_processing_by_parallel(Quon36::Msg_addr(1, 1, 1));
    }, std::chrono::seconds(20));
    EXPECT_FALSE(got.load()) << "the second get did not wait";
    ASSERT_EQ(proxy.post(3), 0);
    second.join();
    EXPECT_EQ(second_post, 0);
    auto first = next_value(stub);
    auto then = next_value(stub);
    ASSERT_TRUE(first && then);
    EXPECT_EQ(first->data, bytes("one"));
    EXPECT_EQ(then->data, bytes("two"));
}

TEST_F(Proxy_command_concurrency_test, AStopWhileAnotherThreadWritesLeavesItsBlockToIt) {
    raw_wire::Raw_site site("cmdstopw");
    Command_proxy proxy;
    Raw_stub stub = connect_linked(site, proxy);
    ASSERT_TRUE(stub.ok());
    Gate lent, stopped;
    int result = 0;
    std::thread writer([&] {
        auto* block = static_cast<char*>(proxy.get(256));
        lent.open();
        if (block == nullptr) return;
        stopped.wait();
        std::memset(block, 'x', 256);
        result = proxy.post(256);
    });
    ASSERT_TRUE(lent.wait());
    ASSERT_EQ(proxy.stop(), 0);
    stopped.open();
    writer.join();
    EXPECT_EQ(result, err::is_not_created);
    EXPECT_EQ(proxy.get(1), nullptr) << "not connected: nothing lent";
}

TEST_F(Proxy_command_concurrency_test, DestructionWaitsForAnotherThreadsLentBlock) {
    raw_wire::Raw_site site("cmddel");
    auto* proxy = new Command_proxy;
    Raw_stub stub = connect_linked(site, *proxy);
    ASSERT_TRUE(stub.ok());
    ASSERT_EQ(proxy->write_text("current"), 0);
    ASSERT_TRUE(next_value(stub));
    ASSERT_EQ(proxy->set_sync_model(true, c_on_timer, 0.01), 0);
    Gate lent, deleting;
    std::atomic<bool> deleted{false};
    std::thread lender([&] {
        void* block = proxy->get(32);
        lent.open();
        deleting.wait();
        // The schedule goes with the implementation: gone before this cancel means the
        // destructor let go of it while the block was still lent here.
        raw_wire::eventually([] { return Quon36::periodic_timer().scheduled() == 0; }, std::chrono::milliseconds(3000));
        if (block != nullptr) std::memset(block, 'y', 32);
        EXPECT_FALSE(deleted.load()) << "destroyed under the writer";
        proxy->cancel();
    });
    ASSERT_TRUE(lent.wait());
    raw_wire::within_deadline("destruction", [&] {
        std::thread killer([&] {
            deleting.open();
            delete proxy;
            deleted = true;
        });
        killer.join();
    }, std::chrono::seconds(20));
    lender.join();
    EXPECT_TRUE(deleted.load());
    EXPECT_EQ(Quon36::periodic_timer().scheduled(), 0u);
}

TEST_F(Proxy_command_concurrency_test, WritersTicksAndModelChangesRunTogether) {
    raw_wire::Raw_site site("cmdmix");
    Command_proxy proxy;
    Raw_stub stub = connect_linked(site, proxy);
    ASSERT_TRUE(stub.ok());
    proxy.set_history_size(4);
    std::atomic<int> running{3};
    auto writer = [&](char tag) {
        for (int i = 0; i < 200; ++i) {
            std::string value(16, tag);
            int r = proxy.write_text(value);
            EXPECT_TRUE(r == 0 || r == code::no_sync_data) << r;
            Quon36::History h(proxy.see_history(2));
            EXPECT_LE(h.size(), 4u);
        }
        --running;
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    std::thread switcher([&] {
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(proxy.set_sync_model(i % 3 != 0, i % 2 == 0 ? c_on_timer : c_on_post, 0.001), 0);
            char buf[16];
            unsigned len = sizeof buf;
            int r = proxy.read(buf, &len);
            EXPECT_TRUE(r == 0 || r == code::empty_history) << r;
        }
        EXPECT_EQ(proxy.set_sync_model(true, c_on_post, 0.0), 0);
        --running;
    });
    // Values are read as they come, so reliable sends never wait for room.
    std::size_t frames = 0;
    auto deadline = Clock::now() + c_deadline;
    while (running.load() > 0 && Clock::now() < deadline) {
        auto f = stub.next(Clock::now() + std::chrono::milliseconds(50));
        if (f) ++frames;
    }
    a.join();
    b.join();
    switcher.join();
    EXPECT_GT(frames, 0u);
    EXPECT_EQ(Quon36::periodic_timer().scheduled(), 0u);
    ASSERT_EQ(proxy.write_text("last"), 0);
    for (;;) {
        auto f = stub.next();
        ASSERT_TRUE(f) << "the last value never came";
        if (f->data == bytes("last")) break;
    }
}

// A command proxy whose destruction starts with the endpoint's own (no stop of its own first), so
// a get waiting in it meets the endpoint's end itself.
class Bare_command : public Quon36::Proxy_command {
public:
    Bare_command() : Quon36::Proxy_command(c_command_id) {}
    void on_connect() override { connects.add(1); }
    Recorder<int> connects;
};

// The result of a call another thread makes; a call still waiting at the deadline fails the test
// and ends the process rather than stall the suite.
int settled(std::future<int>& result, char const* what) {
    if (result.wait_for(raw_wire::c_deadline) != std::future_status::ready) {
        ADD_FAILURE() << what << " still waits";
        std::fprintf(stderr, "%s hung\n", what);
        std::fflush(nullptr);
        std::_Exit(1);
    }
    return result.get();
}

void settled(std::future<void>& done, char const* what) {
    if (done.wait_for(raw_wire::c_deadline) != std::future_status::ready) {
        ADD_FAILURE() << what << " still waits";
        std::fprintf(stderr, "%s hung\n", what);
        std::fflush(nullptr);
        std::_Exit(1);
    }
    done.get();
}

// Runs `body` on this thread; a body still running at the deadline fails the test and ends the
// process.
template <class Body>
void here_within_deadline(char const* what, Body body) {
    Gate done;
    std::thread watchdog([&] {
        if (done.wait()) return;
        ADD_FAILURE() << what << " still waits";
        std::fprintf(stderr, "%s hung\n", what);
        std::fflush(nullptr);
        std::_Exit(1);
    });
    body();
    done.open();
    watchdog.join();
}

enum class Release { finalize, destruction, lender_ends };

struct Release_case {
    char const* name;
    Release how;
    bool lent_here; // the test's thread lends; else a thread of its own, which ends without posting
    int write_result;
};

// A write waiting for a block another thread holds is never left waiting for ever: the library's
// shut-down, the endpoint's destruction and the lender's end each send it on with a code.
TEST_F(Proxy_command_concurrency_test, AWriteWaitingForALentBlockIsReleased) {
    Release_case const cases[] = {
        {"finalize", Release::finalize, true, err::is_not_created},
        {"destruction by the lender", Release::destruction, true, err::is_not_created},
        {"destruction while another thread lends", Release::destruction, false, err::is_not_created},
        {"the lender's end", Release::lender_ends, false, 0},
    };
    for (Release_case const& c : cases) {
        SCOPED_TRACE(c.name);
        if (Quon36::gp_processor == nullptr) Quon36::initialize(threads(), 0, 0, udp_port_);
        raw_wire::Raw_site site(std::string("cmdrel") + std::to_string(&c - cases));
        auto* proxy = new Bare_command;
        Raw_stub stub = connect_linked(site, *proxy);
        ASSERT_TRUE(stub.ok());

        Gate lent, end_lender;
        std::thread lender;
        if (c.lent_here) {
            ASSERT_NE(proxy->get(8), nullptr);
            lent.open();
        } else {
            lender = std::thread([&] {
                void* block = proxy->get(8);
                lent.open();
                if (block != nullptr) std::memset(block, 'l', 8);
                end_lender.wait(); // then ends holding its block
            });
        }
        ASSERT_TRUE(lent.wait());

        std::atomic<long> tid{0};
        std::future<int> waiter = std::async(std::launch::async, [&] {
            tid = this_tid();
            std::string const value("waiter");
            return proxy->write(value.data(), static_cast<unsigned>(value.size()));
        });
        ASSERT_TRUE(raw_wire::eventually([&] { return tid.load() != 0 && sleeping(tid.load()); }));
        ASSERT_NE(waiter.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the write did not wait";

        std::future<void> deleted;
        switch (c.how) {
        case Release::finalize:
            raw_wire::finalize_checked();
            break;
        case Release::destruction:
            // By the lender, whose own block goes with the endpoint; else on a thread of its own.
            if (c.lent_here)
                here_within_deadline("the destruction", [&] { delete proxy; });
            else
                deleted = std::async(std::launch::async, [&] { delete proxy; });
            break;
        case Release::lender_ends:
            end_lender.open();
            lender.join();
            break;
        }
        EXPECT_EQ(settled(waiter, "the waiting write"), c.write_result);

        switch (c.how) {
        case Release::finalize:
            EXPECT_EQ(proxy->post(8), err::is_not_created) << "the lender's block went with the library";
            Quon36::initialize(threads(), 0, 0, udp_port_);
            delete proxy;
            break;
        case Release::destruction:
            if (!c.lent_here) {
                // The lender may still write its block: the destruction waits for it, until it ends.
                EXPECT_NE(deleted.wait_for(std::chrono::seconds(0)), std::future_status::ready);
                end_lender.open();
                lender.join();
                settled(deleted, "the destruction");
            }
            break;
        case Release::lender_ends: {
            auto f = next_value(stub);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->data, bytes("waiter")) << "the block given back at the lender's end was lent again";
            delete proxy;
            break;
        }
        }
    }
}

// The periodic timer's thread, and a hold on the next header asked for there: a command tick asks
// for its value's header first, so it stays under way, its schedule fixed, while held.
std::atomic<std::thread::id> g_timer_thread{};
std::atomic<bool> g_hold_armed{false};
Gate* g_held = nullptr;
Gate* g_release = nullptr;

bool hold_timer_header(unsigned size) {
    if (size == sizeof(Quon36::Packet) && std::this_thread::get_id() == g_timer_thread.load() &&
        g_hold_armed.exchange(false)) {
        g_held->open();
        g_release->wait();
    }
    return false;
}

// A task that tells when it has ticked and on which thread.
class Probe : public Quon36::Periodic_task {
public:
    void tick() override {
        thread = std::this_thread::get_id();
        ticked.open();
    }
    std::atomic<std::thread::id> thread{};
    Gate ticked;
};

// Waits for one tick of a new probe: the timer has finished every tick it had begun before.
std::thread::id timer_round() {
    auto probe = std::make_shared<Probe>();
    uint64_t key = Quon36::periodic_timer().add(probe, 0.001);
    EXPECT_NE(key, 0u);
    EXPECT_TRUE(probe->ticked.wait());
    Quon36::periodic_timer().remove(key);
    return probe->thread.load();
}

struct Model_change {
    char const* name;
    unsigned char model;
    double period;
};

// A tick already under way when the sync model changes sends nothing and records nothing, whether
// the change leaves the timer or schedules it anew.
TEST_F(Proxy_command_concurrency_test, ATickUnderWayWhenTheModelChangesSendsNothing) {
    Model_change const changes[] = {
        {"to on post", c_on_post, 0.0},
        {"to another period", c_on_timer, 3600.0},
    };
    g_timer_thread = timer_round();
    for (Model_change const& change : changes) {
        SCOPED_TRACE(change.name);
        raw_wire::Raw_site site(std::string("cmdgen") + std::to_string(&change - changes));
        Command_proxy proxy;
        Raw_stub stub = connect_linked(site, proxy);
        ASSERT_TRUE(stub.ok());
        proxy.set_history_size(10);
        ASSERT_EQ(proxy.write_text("v"), 0);
        auto sent = next_value(stub);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->msg_num(), 1);

        Gate held, release;
        g_held = &held;
        g_release = &release;
        g_hold_armed = true;
        Quon36::set_alloc_fault_hook(&hold_timer_header);
        ASSERT_EQ(proxy.set_sync_model(true, c_on_timer, 0.02), 0);
        bool under_way = held.wait();
        if (under_way) {
            EXPECT_EQ(proxy.set_sync_model(true, change.model, change.period), 0);
        }
        release.open();
        timer_round();
        Quon36::set_alloc_fault_hook(nullptr);
        g_hold_armed = false;
        ASSERT_TRUE(under_way) << "no tick began";

        EXPECT_EQ(values_of(proxy.see_history(10)), (std::vector<std::string>{"v"})) << "the old tick recorded a value";
        ASSERT_EQ(proxy.set_sync_model(true, c_on_post, 0.0), 0);
        ASSERT_EQ(proxy.write_text("after"), 0);
        auto next = next_value(stub);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->data, bytes("after")) << "the old tick sent a value";
        EXPECT_EQ(next->msg_num(), 2);
    }
}

} // namespace
} // namespace proxy_command_concurrency_test

// The processor under concurrent listeners and application threads: serial queues over real
// links, the two connection notices of one side in one queue, bursts and single messages waking
// idle listeners, dispatch_message threads beside the listeners, and returns waking many awaits
// while late ones are cancelled.
#include "tests/Quon_processor/processor_support.h"

#include <memory>
#include <set>

namespace proc_test {
namespace {

using Quon36::EMsg;
using Quon36::Msg_addr;
using Quon36::Return_key;
using Quon36::Return_record;

constexpr auto c_long = std::chrono::seconds(60); // under ThreadSanitizer everything is slower

class Concurrency_test : public Processor_test {
protected:
    unsigned threads() const override { return 8; }
    unsigned tcp_limit() const override { return 0; }
    unsigned udp_limit() const override { return 0; }
};

// Shared between a test and its hooks, which run on the listeners.
struct Serial_probe {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::mutex mutex;
    std::vector<uint16_t> order;
    uint8_t type = 0;
    std::vector<uint16_t> serial_codes;
};

struct Serial_case {
    Side side;
    bool grouped; // code 9 shares the queue of code 7; otherwise code 7 alone
};

class Serial_test : public Concurrency_test, public ::testing::WithParamInterface<Serial_case> {};

// Messages of a serial key never overlap and keep pipe order, while a parallel key runs beside
// them. The key is formed from the stub's port on both sides: the destination port of a message
// to a stub, the source port of one to a proxy.
TEST_P(Serial_test, ASerialKeyNeverOverlapsAndKeepsPipeOrder) {
    Serial_case const c = GetParam();
    static Serial_probe probe;
    probe.inside = 0;
    probe.overlaps = 0;
    probe.order.clear();
    probe.type = c.side == Side::stub ? 48 : 16; // a call to the stub, a callback to the proxy
    probe.serial_codes = c.grouped ? std::vector<uint16_t>{7, 9} : std::vector<uint16_t>{7};
    cores().set_hook([](Dispatched const& d) {
        if (d.type != probe.type) return;
        if (std::find(probe.serial_codes.begin(), probe.serial_codes.end(), d.code) == probe.serial_codes.end()) return;
        if (probe.inside.fetch_add(1) != 0) probe.overlaps.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(probe.mutex);
            probe.order.push_back(d.msg_num);
        }
        // Stay inside a moment so an overlap would be seen; a spin, since yielding under a
        // loaded machine can cost a time slice per call.
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < until) {
        }
        probe.inside.fetch_sub(1);
    });
    Link link = open_link(c.side);
    ASSERT_TRUE(link.peer.ok());
    Quon36::Transaction const kind = c.side == Side::stub ? Quon36::tr_call : Quon36::tr_callback;
    Msg_addr const key(link.local.port, 7, kind), partner(link.local.port, 9, kind);
    if (c.grouped)
        Quon36::msg_processing_by_serial_group(key, partner);
    else
        Quon36::msg_processing_by_serial_alone(key);

    // 1000 messages of the serial key (or keys), with messages of a parallel key between them.
    constexpr int c_serial = 1000;
    std::vector<uint16_t> sent;
    uint16_t n = 0;
    for (int serial = 0; serial < c_serial;) {
        ++n;
        bool parallel = n % 5 == 0;
        uint16_t code = parallel ? 8 : c.grouped && n % 2 == 0 ? 9 : 7;
        ASSERT_TRUE(link.peer.send_frame(make_frame(probe.type, n, code, pattern(4, n))));
        if (!parallel) {
            sent.push_back(n);
            ++serial;
        }
    }
    ASSERT_TRUE(cores().wait_count(of_type(probe.type), n, c_long)) << cores().all(of_type(probe.type)).size() << " of " << n;
    EXPECT_EQ(probe.overlaps.load(), 0);
    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        EXPECT_EQ(probe.order, sent);
    }
    Quon36::msg_processing_by_parallel(key);
    Quon36::msg_processing_by_parallel(partner);
}

INSTANTIATE_TEST_SUITE_P(Keys, Serial_test,
                         ::testing::Values(Serial_case{Side::stub, false}, Serial_case{Side::stub, true},
                                           Serial_case{Side::proxy, false}, Serial_case{Side::proxy, true}),
                         [](::testing::TestParamInfo<Serial_case> const& p) {
                             return std::string(side_name(p.param.side)) + (p.param.grouped ? "_grouped" : "_alone");
                         });

// A run of one serial queue's messages is taken from the pipe with the first of them; what
// follows the run in the same write is not taken into that queue, and gets a listener of its own
// while the queue's first handler is held.
struct Behind_case {
    Side side;
    uint16_t code; // of the message behind the run: parallel, or another serial queue's
};

class Behind_a_run_test : public Concurrency_test, public ::testing::WithParamInterface<Behind_case> {};

TEST_P(Behind_a_run_test, WhatFollowsARunIsRunBesideItsHeldHandler) {
    Behind_case const c = GetParam();
    struct Meeting {
        std::mutex mutex;
        std::condition_variable changed;
        bool behind_ran = false;
        std::vector<uint16_t> serial;
    };
    auto meeting = std::make_shared<Meeting>();
    static std::atomic<bool> met{false};
    static uint8_t type = 0;
    met = false;
    type = c.side == Side::stub ? 48 : 16; // a call to the stub, a callback to the proxy
    constexpr uint16_t c_run = 40;
    cores().set_hook([meeting](Dispatched const& d) {
        if (d.type != type) return;
        std::unique_lock<std::mutex> lock(meeting->mutex);
        if (d.msg_num > c_run) {
            meeting->behind_ran = true;
            meeting->changed.notify_all();
            return;
        }
        meeting->serial.push_back(d.msg_num);
        // The queue's first message waits for the one behind the run.
        if (d.msg_num == 1) met = meeting->changed.wait_for(lock, c_deadline, [&] { return meeting->behind_ran; });
    });
    Link link = open_link(c.side);
    ASSERT_TRUE(link.peer.ok());
    Quon36::Transaction const kind = c.side == Side::stub ? Quon36::tr_call : Quon36::tr_callback;
    Msg_addr const key(link.local.port, 7, kind), other(link.local.port, 9, kind);
    Quon36::msg_processing_by_serial_alone(key);
    Quon36::msg_processing_by_serial_alone(other);

    std::vector<uint8_t> bytes;
    for (uint16_t n = 1; n <= c_run + 1; ++n) {
        std::vector<uint8_t> b = make_frame(type, n, n > c_run ? c.code : 7, pattern(4, n)).bytes();
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    ASSERT_TRUE(link.peer.send_bytes(bytes));
    ASSERT_TRUE(cores().wait_count(of_type(type), c_run + 1u, c_long));
    EXPECT_TRUE(met.load()) << "the message behind the run waited for the held handler";
    std::vector<uint16_t> expected;
    for (uint16_t n = 1; n <= c_run; ++n) expected.push_back(n);
    {
        std::lock_guard<std::mutex> lock(meeting->mutex);
        EXPECT_EQ(meeting->serial, expected);
    }
    cores().set_hook(nullptr);
    Quon36::msg_processing_by_parallel(key);
    Quon36::msg_processing_by_parallel(other);
}

INSTANTIATE_TEST_SUITE_P(Behind, Behind_a_run_test,
                         ::testing::Values(Behind_case{Side::stub, 8}, Behind_case{Side::stub, 9},
                                           Behind_case{Side::proxy, 8}, Behind_case{Side::proxy, 9}),
                         [](::testing::TestParamInfo<Behind_case> const& p) {
                             return std::string(side_name(p.param.side)) + (p.param.code == 8 ? "_parallel" : "_other_queue");
                         });

// The connection notices of one stub share a queue, so a connection's loss is never reported
// before its arrival has been handled.
TEST_F(Concurrency_test, TheTwoNoticesOfAStubShareOneQueue) {
    static Msg_addr up, down;
    static std::atomic<bool> held{false}, loss_waited{false};
    static std::atomic<bool> up_done{false}, down_after_up{false};
    static std::thread::id up_thread, down_thread;
    held = loss_waited = up_done = down_after_up = false;
    cores().set_hook([](Dispatched const& d) {
        if (d.type != 1) return;
        if (d.code == c_connected_from_client) {
            up_thread = std::this_thread::get_id();
            // Hold the arrival until the loss has been entered behind it.
            Quon36::Thread_qbuffer* q = Quon36::gp_processor->qbuffers.find(up);
            loss_waited = q != nullptr && eventually([q] {
                std::lock_guard<std::recursive_mutex> lock(q->mutex);
                return !q->queue.empty();
            });
            up_done = true;
        } else if (d.code == c_disconnected_from_client) {
            down_thread = std::this_thread::get_id();
            down_after_up = up_done.load();
        }
    });
    Address const stub = add_stub(fake_stub(0));
    up = Msg_addr(stub.port, c_connected_from_client, Quon36::tr_ctrl);
    down = Msg_addr(stub.port, c_disconnected_from_client, Quon36::tr_ctrl);
    Quon36::msg_processing_by_serial_group(up, down);
    {
        Raw_peer proxy = connect_raw_proxy(stub.port);
        ASSERT_TRUE(proxy.ok());
    }
    ASSERT_TRUE(cores().wait_count(ctrl_of(c_disconnected_from_client), 1, c_long));
    EXPECT_TRUE(loss_waited.load()) << "the loss was not queued behind the arrival";
    EXPECT_TRUE(down_after_up.load());
    EXPECT_EQ(up_thread, down_thread) << "the listener that found the queue idle drains it";
    Quon36::msg_processing_by_parallel(up);
    Quon36::msg_processing_by_parallel(down);
}

// Application threads in dispatch_message share the pipe with the listeners; each message is
// handled once, and every loop ends with false at shut-down. Only the blocking form here: the
// timed one takes listen_mutex with a steady-clock deadline (pthread_mutex_clocklock), which
// ThreadSanitizer does not intercept, so it would report the later unlock as a fault.
TEST_F(Concurrency_test, DispatchMessageThreadsBesideListeners) {
    Address const stub = add_stub(fake_stub(0));
    std::atomic<int> ended{0};
    std::vector<std::thread> apps;
    for (int i = 0; i < 3; ++i) {
        apps.emplace_back([&] {
            while (Quon36::dispatch_message()) {
            }
            ended.fetch_add(1);
        });
    }
    Raw_peer proxy = connect_raw_proxy(stub.port);
    ASSERT_TRUE(proxy.ok());
    constexpr uint16_t c_sent = 500;
    for (uint16_t n = 1; n <= c_sent; ++n) ASSERT_TRUE(proxy.send_frame(make_frame(48, n)));
    ASSERT_TRUE(cores().wait_count(of_type(48), c_sent, c_long));
    std::multiset<uint16_t> seen;
    for (Dispatched const& d : cores().all(of_type(48))) seen.insert(d.msg_num);
    EXPECT_EQ(seen.size(), c_sent);
    for (uint16_t n = 1; n <= c_sent; ++n) EXPECT_EQ(seen.count(n), 1u) << "message " << n;

    remove_stub(stub);
    proxy.close();
    EXPECT_EQ(ended.load(), 0);
    finalize_checked();
    for (std::thread& t : apps) within_deadline("a dispatch loop", [&] { t.join(); });
    EXPECT_EQ(ended.load(), 3);
}

// The frames of one write, each dispatch held until all of them are inside at once: a burst wakes
// listener after listener, although a wake is only made when no listener is awake to take the
// message, and every listener is needed here.
TEST_F(Concurrency_test, ABurstReachesEveryListenerWhileEachDispatchIsHeld) {
    struct Meeting {
        std::mutex mutex;
        std::condition_variable all_in;
        int inside = 0;
        std::atomic<int> met{0};
    };
    auto meeting = std::make_shared<Meeting>();
    int const c_burst = static_cast<int>(threads());
    cores().set_hook([meeting, c_burst](Dispatched const& d) {
        if (d.type != 48) return;
        std::unique_lock<std::mutex> lock(meeting->mutex);
        ++meeting->inside;
        meeting->all_in.notify_all();
        if (meeting->all_in.wait_for(lock, c_deadline, [&] { return meeting->inside >= c_burst; }))
            meeting->met.fetch_add(1);
    });
    Address const stub = add_stub(fake_stub(0));
    Raw_peer proxy = connect_raw_proxy(stub.port);
    ASSERT_TRUE(proxy.ok());
    // Once with the listeners asleep, once more right after they were all busy.
    for (int round = 0; round < 2; ++round) {
        std::vector<uint8_t> burst;
        for (int i = 1; i <= c_burst; ++i) {
            std::vector<uint8_t> b = make_frame(48, static_cast<uint16_t>(round * 100 + i)).bytes();
            burst.insert(burst.end(), b.begin(), b.end());
        }
        {
            std::lock_guard<std::mutex> lock(meeting->mutex);
            meeting->inside = 0;
        }
        meeting->met = 0;
        ASSERT_TRUE(proxy.send_bytes(burst));
        ASSERT_TRUE(cores().wait_count(of_type(48), static_cast<std::size_t>((round + 1) * c_burst), c_long));
        EXPECT_EQ(meeting->met.load(), c_burst) << "round " << round << ": a message waited behind a held dispatch";
    }
    cores().set_hook(nullptr);
}

// Single messages, which find every listener asleep, in turn with bursts, which keep them awake
// and polling: each message is dispatched exactly once and none waits for a later one to come.
TEST_F(Concurrency_test, SinglesAndBurstsInTurnAreEachTakenOnce) {
    Address const stub = add_stub(fake_stub(0));
    Raw_peer proxy = connect_raw_proxy(stub.port);
    ASSERT_TRUE(proxy.ok());
    constexpr int c_rounds = 60, c_burst = 25;
    uint16_t n = 0;
    for (int round = 0; round < c_rounds; ++round) {
        std::vector<uint8_t> bytes;
        for (int i = 0, count = round % 2 == 0 ? 1 : c_burst; i < count; ++i) {
            std::vector<uint8_t> b = make_frame(48, ++n).bytes();
            bytes.insert(bytes.end(), b.begin(), b.end());
        }
        ASSERT_TRUE(proxy.send_bytes(bytes));
        // Each round is waited for, so the next single meets listeners that have gone idle.
        ASSERT_TRUE(cores().wait_count(of_type(48), n, c_long)) << "round " << round;
    }
    std::multiset<uint16_t> seen;
    for (Dispatched const& d : cores().all(of_type(48))) seen.insert(d.msg_num);
    EXPECT_EQ(seen.size(), n);
    for (uint16_t i = 1; i <= n; ++i) EXPECT_EQ(seen.count(i), 1u) << "message " << i;
}

// Returns from a stub complete the awaits of several threads while returns nobody waits for are
// cancelled on the same connection.
TEST_F(Concurrency_test, ReturnsWakeManyAwaitsWhileLateOnesAreCancelled) {
    Raw_listener listener = Raw_listener::open();
    ASSERT_TRUE(listener.ok());
    Raw_peer stub = add_proxy(listener, fake_proxy(0));
    ASSERT_TRUE(stub.ok());
    Address const peer = listener.address();

    constexpr int c_threads = 8, c_each = 50, c_late = 100;
    std::vector<std::unique_ptr<Return_record>> records;
    std::vector<Return_key> keys;
    for (int i = 0; i < c_threads * c_each; ++i) {
        keys.emplace_back(peer.ip, peer.port, EMsg::call, 7, static_cast<uint16_t>(i + 1));
        records.emplace_back(new Return_record(c_long.count(), nullptr));
        records.back()->sent = Quon36::steady_clock::now();
        ASSERT_TRUE(Quon36::gp_processor->replies.add_return(keys.back(), records.back().get()));
    }
    std::atomic<int> good{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < c_threads; ++t) {
        waiters.emplace_back([&, t] {
            for (int j = 0; j < c_each; ++j) {
                int i = t * c_each + j;
                Token reply;
                int rc = Quon36::gp_processor->replies.await(keys[i], records[i].get(), &reply, nullptr);
                if (rc == 0 && reply.has_header() && reply.get_header_packet()->header.msg_num == i + 1) good.fetch_add(1);
                reply.free();
            }
        });
    }
    // Newest first, with a late return after every fourth.
    int late = 0;
    for (int i = c_threads * c_each; i >= 1; --i) {
        ASSERT_TRUE(stub.send_frame(make_frame(49, static_cast<uint16_t>(i), 7, pattern(8, i))));
        if (i % 4 == 0 && late < c_late) {
            ASSERT_TRUE(stub.send_frame(make_frame(49, static_cast<uint16_t>(10000 + late++), 7)));
        }
    }
    std::set<uint16_t> cancelled;
    while (static_cast<int>(cancelled.size()) < late) {
        auto f = stub.read_frame(Clock::now() + c_long);
        ASSERT_TRUE(f) << cancelled.size() << " of " << late << " cancels";
        EXPECT_EQ(f->type(), 51);
        EXPECT_EQ(f->error(), c_err_remote_timeout);
        EXPECT_GE(f->msg_num(), 10000);
        cancelled.insert(f->msg_num());
    }
    for (std::thread& w : waiters) within_deadline("an await", [&] { w.join(); });
    EXPECT_EQ(good.load(), c_threads * c_each);
    EXPECT_EQ(Quon36::gp_processor->replies.size(), 0u);
}

} // namespace
} // namespace proc_test

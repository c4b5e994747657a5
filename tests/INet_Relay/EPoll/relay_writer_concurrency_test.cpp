// The per-connection writer: frames that wait for nobody (the tail of a corked stream, a write
// made inside a read pass), many writers onto a window smaller than one frame, and connections
// ended while application threads are writing to them.
#include "tests/INet_Relay/EPoll/relay_support.h"

#include <map>

namespace {

using namespace relay_test;
using namespace Quon36;

class Writer_links : public Links_test {};

class Writer : public Writer_links, public ::testing::WithParamInterface<Side> {};

// A burst from one thread and then nothing: the frames queued behind the first are corked, and
// must still go out with no later frame, read or housekeeping pass to carry them.
TEST_P(Writer, TailOfAStreamGoesOutWithoutFurtherTraffic) {
    constexpr int c_burst = 200;
    links_.resize(1);
    Link& l = links_[0];
    ASSERT_TRUE(open_link(GetParam(), &l));
    for (int round = 0; round < 5; ++round) {
        for (int n = 0; n < c_burst; ++n) {
            Message_fields m = l.draft(type::event, static_cast<uint16_t>(round * c_burst + n), pattern(16, n));
            ASSERT_EQ(l.send(m), 0);
        }
        for (int n = 0; n < c_burst; ++n) {
            auto f = l.peer.read_frame();
            ASSERT_TRUE(f) << "round " << round << ": frame " << n << " of " << c_burst << " never came";
            EXPECT_EQ(f->msg_num(), round * c_burst + n);
            EXPECT_EQ(f->data, pattern(16, n));
        }
    }
}

// One thread writing to several connections in turn, as a stub notifies its proxies: each
// connection's frames are a stream however long the writes to the others take, and the tails
// left corked on every connection at once go out with nothing after them, also while the peers
// write back now and then (a read between two frames ends nobody's cork early or late).
struct Turns_case {
    char const* name;
    int links;
    bool peers_write; // every peer sends a frame back every c_every frames
};

class Writer_turns : public Writer_links, public ::testing::WithParamInterface<Turns_case> {};

TEST_P(Writer_turns, TailsOfStreamsToConnectionsInTurnGoOutWithoutFurtherTraffic) {
    Turns_case const c = GetParam();
    constexpr int c_each = 150, c_every = 40;
    links_.resize(static_cast<std::size_t>(c.links));
    for (int i = 0; i < c.links; ++i)
        ASSERT_TRUE(open_link(i % 2 == 0 ? Side::accepted : Side::outgoing, &links_[static_cast<std::size_t>(i)]));
    for (int round = 0; round < 3; ++round) {
        for (int n = 0; n < c_each; ++n) {
            auto msg_num = static_cast<uint16_t>(round * c_each + n);
            for (Link& l : links_) {
                ASSERT_EQ(l.send(l.draft(type::event, msg_num, pattern(24, n))), 0);
                if (c.peers_write && n % c_every == 0) {
                    Frame_fields f;
                    f.type = type::event;
                    f.code = 0x61;
                    f.msg_num = msg_num;
                    ASSERT_TRUE(l.peer.send_frame(make_frame(f)));
                }
            }
        }
        for (std::size_t i = 0; i < links_.size(); ++i) {
            for (int n = 0; n < c_each; ++n) {
                auto f = links_[i].peer.read_frame();
                ASSERT_TRUE(f) << "link " << i << ", round " << round << ": frame " << n << " of " << c_each
                               << " never came";
                EXPECT_EQ(f->msg_num(), round * c_each + n) << "link " << i;
                EXPECT_EQ(f->data, pattern(24, n)) << "link " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Turns, Writer_turns,
                         ::testing::Values(Turns_case{"one_way_8", 8, false}, Turns_case{"answered_8", 8, true},
                                           Turns_case{"answered_1", 1, true}),
                         [](::testing::TestParamInfo<Turns_case> const& p) { return std::string(p.param.name); });

// What the processor queues from inside send_sdk runs on the relay's receive thread, in its read
// pass: it is written when the pass hands on what it read, with nothing else to carry it.
Link* g_answering = nullptr;

void answer_on_the_relay_thread(Received const& r) {
    if (r.type() != type::event || r.code() != 0x51) return;
    Message_fields s = g_answering->draft(type::event, r.msg_num(), r.data);
    s.code = 0x52;
    EXPECT_EQ(g_answering->send(s), 0);
}

TEST_P(Writer, WriteMadeInAReadPassGoesOutAtItsEnd) {
    constexpr int c_frames = 50;
    links_.resize(1);
    Link& l = links_[0];
    ASSERT_TRUE(open_link(GetParam(), &l));
    g_answering = &l;
    g_inbox.set_hook(answer_on_the_relay_thread);
    // One frame at a time (each its own pass), then a run the relay reads in few passes.
    for (int n = 0; n < 3; ++n) {
        Frame_fields f;
        f.type = type::event;
        f.code = 0x51;
        f.msg_num = static_cast<uint16_t>(n);
        f.data = pattern(8, n);
        ASSERT_TRUE(l.peer.send_frame(make_frame(f)));
        auto got = l.peer.read_frame();
        ASSERT_TRUE(got) << "the answer to frame " << n << " never came";
        EXPECT_EQ(got->code(), 0x52);
        EXPECT_EQ(got->msg_num(), n);
    }
    std::vector<uint8_t> run;
    for (int n = 3; n < c_frames; ++n) {
        Frame_fields f;
        f.type = type::event;
        f.code = 0x51;
        f.msg_num = static_cast<uint16_t>(n);
        f.data = pattern(8, n);
        auto bytes = make_frame(f).bytes();
        run.insert(run.end(), bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(l.peer.send_bytes(run));
    for (int n = 3; n < c_frames; ++n) {
        auto got = l.peer.read_frame();
        ASSERT_TRUE(got) << "the answer to frame " << n << " never came";
        EXPECT_EQ(got->msg_num(), n);
        EXPECT_EQ(got->data, pattern(8, n));
    }
    stop_relay();
    g_inbox.set_hook(nullptr);
}

// A peer whose window is far smaller than one frame: every write is partial, most end inside a
// frame's data, and the writers' frames still arrive whole, once each, each thread's in order.
TEST_P(Writer, ManyWritersOntoASmallWindowLoseAndReorderNothing) {
    constexpr int c_senders = 4;
    constexpr int c_per_sender = 150;
    links_.resize(1);
    Link& l = links_[0];
    ASSERT_TRUE(open_link(GetParam(), &l, 2048));
    auto size_of = [](int s, int n) { return static_cast<std::size_t>((n * 7919 + s * 104729) % 40000); };
    std::vector<std::thread> senders;
    for (int s = 0; s < c_senders; ++s) {
        senders.emplace_back([&l, s, size_of] {
            for (int n = 0; n < c_per_sender; ++n) {
                Message_fields m = l.draft(type::event, static_cast<uint16_t>(n),
                                           pattern(size_of(s, n), static_cast<uint32_t>(s * 1000 + n)));
                m.code = static_cast<uint16_t>(s);
                EXPECT_EQ(l.send(m), 0);
            }
        });
    }
    std::map<uint16_t, int> next;
    for (int got = 0; got < c_senders * c_per_sender; ++got) {
        auto f = l.peer.read_frame();
        if (!f) {
            ADD_FAILURE() << "frame " << got << " missing";
            break;
        }
        uint16_t s = f->code();
        ASSERT_LT(s, c_senders);
        EXPECT_EQ(f->msg_num(), next[s]) << "sender " << s;
        next[s] = f->msg_num() + 1;
        EXPECT_TRUE(f->data == pattern(size_of(s, f->msg_num()), static_cast<uint32_t>(s * 1000 + f->msg_num())))
            << "data of sender " << s << " msg " << f->msg_num();
    }
    for (auto& t : senders) t.join();
    EXPECT_TRUE(l.peer.quiet_for(50ms)) << "a frame came twice";
}

// Application threads keep writing while the connection ends under them, from the peer (a reset)
// and from this side (an overrun of the bounds, a removed proxy link): every record, block and
// descriptor still comes back, and nothing is touched after its release (checked by the
// sanitizer builds).
TEST_P(Writer, ConnectionsEndWhileApplicationThreadsWrite) {
    constexpr int c_rounds = 12;
    constexpr int c_senders = 4;
    links_.resize(c_rounds);
    for (int round = 0; round < c_rounds; ++round) {
        Link& l = links_[round];
        ASSERT_TRUE(open_link(GetParam(), &l, round % 2 == 0 ? 4096 : 0));
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::vector<std::thread> senders;
        for (int s = 0; s < c_senders; ++s) {
            senders.emplace_back([&l, &stop, &sent, s] {
                for (uint16_t n = 0; !stop.load(); ++n) {
                    Message_fields m = l.draft(type::event, n, pattern(static_cast<std::size_t>((n * 31 + s) % 700)));
                    int rc = l.send(m);
                    EXPECT_TRUE(rc == 0 || rc == QUON_ERR_OBJECT_IS_NOT_EXIST_ || rc == QUON_ERR_BUSY_LOCALHOST_) << rc;
                    sent.fetch_add(1);
                }
            });
        }
        // The peer reads until the end comes; a reset comes from the reading thread itself.
        std::atomic<bool> end_now{false};
        int const how = round % 3;
        std::thread reader([&l, &end_now, how] {
            std::vector<uint8_t> some(4096);
            while (!end_now.load()) l.peer.read_exact(some.data(), some.size(), Clock::now() + 10ms);
            if (how == 0)
                l.peer.reset();
            else
                EXPECT_TRUE(l.peer.wait_closed(Clock::now() + c_deadline));
        });
        ASSERT_TRUE(eventually([&] { return sent.load() >= 300 * (round + 1); }));
        bool reported = true;
        if (how == 1) housekeeping(now_ns() + c_past_limit); // dropped as idle from under the writers
        if (how == 2 && l.side == Side::accepted) l.peer.shutdown_write();
        if (how == 2 && l.side == Side::outgoing) {
            del_client(l.far); // its end is reported only once the stub closes
            reported = false;
        }
        end_now = true;
        if (reported) {
            EXPECT_TRUE(g_inbox.wait_count(notice_from(l.lost_code(), l.far.port), 1)) << "round " << round;
        }
        stop = true;
        for (auto& t : senders) t.join();
        reader.join();
        // The parked link of an outgoing one leaves nothing behind.
        if (l.side == Side::outgoing) del_client(l.far);
    }
}

// A connection whose queue is at its bound is not read, yet its peer's end is still seen: a peer
// that half-closes or resets then is reported lost, with nothing more queued to it.
TEST_P(Writer, APeerEndingWhileItsQueueIsFullIsReportedLost) {
    links_.resize(2);
    for (int i = 0; i < 2; ++i) {
        bool const reset = i == 1;
        Link& l = links_[i];
        ASSERT_TRUE(open_link(GetParam(), &l, 4096));
        int rc = 0;
        for (uint16_t n = 0; rc == 0 && n < 60000; ++n) rc = l.send(l.draft(type::event, n, pattern(4096)));
        ASSERT_EQ(rc, QUON_ERR_BUSY_LOCALHOST_) << "the queue never reached its bound";
        if (reset)
            l.peer.reset();
        else
            l.peer.shutdown_write();
        EXPECT_TRUE(g_inbox.wait_count(notice_from(l.lost_code(), l.far.port), 1)) << (reset ? "reset" : "half-close");
    }
}

// Large returns to a peer that acknowledges each as soon as its header is in: the
// acknowledgement comes back while the write that carries the return's data is still under way,
// before the writer has entered the return as sent. It still counts, so the idle drop finds no
// return unacknowledged and cancels none.
TEST_F(Writer, AcknowledgementBeforeItsWriteIsBackStillCounts) {
    constexpr int c_returns = 24;
    links_.resize(1);
    Link& l = links_[0];
    ASSERT_TRUE(open_link(Side::accepted, &l));
    auto [ret, ack] = Link::acked_returns(Side::outgoing)[2];
    std::thread peer([&l, ret = ret, ack = ack] {
        for (int n = 0; n < c_returns; ++n) {
            Frame f;
            if (!l.peer.read_exact(f.head.data(), f.head.size(), Clock::now() + c_deadline)) {
                ADD_FAILURE() << "return " << n << " missing";
                return;
            }
            EXPECT_EQ(f.type(), ret);
            Frame reply;
            reply.head = f.head;
            reply.head[1] = ack;
            put32(&reply.head[16], 0);
            EXPECT_TRUE(l.peer.send_frame(reply));
            std::vector<uint8_t> data(f.data_size());
            EXPECT_TRUE(l.peer.read_exact(data.data(), data.size(), Clock::now() + c_deadline));
        }
    });
    for (int n = 0; n < c_returns; ++n) ASSERT_EQ(l.send(l.draft(ret, static_cast<uint16_t>(n), std::vector<uint8_t>(2u << 20, 5))), 0);
    peer.join();
    ASSERT_TRUE(receive_barrier(l));
    housekeeping(now_ns() + c_past_limit);
    ASSERT_TRUE(g_inbox.wait_count(notice_from(l.lost_code(), l.far.port), 1));
    stop_relay();
    EXPECT_EQ(g_inbox.count(of_type(cancel_of(ret))), 0u) << "an acknowledged return was cancelled";
}

INSTANTIATE_TEST_SUITE_P(Sides, Writer, ::testing::Values(Side::accepted, Side::outgoing), side_param_name);

} // namespace

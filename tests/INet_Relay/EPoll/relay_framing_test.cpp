// Frames on an established connection, both directions and both sides: exact bytes out, any
// split of the byte stream in.
#include "tests/INet_Relay/EPoll/relay_support.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <future>

namespace {

using namespace relay_test;
using namespace Quon36;

class Framing : public Relay_test, public ::testing::WithParamInterface<Side> {
protected:
    void SetUp() override {
        Relay_test::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(open_link(GetParam(), &link_));
    }
    void close_everything() override {
        link_.peer.close();
        link_.listener.close();
    }

    // Checks a handed-up message against the frame the raw peer sent.
    void expect_as_sent(Received const& r, Frame const& sent) {
        Head h = r.head;
        Head s = sent.head;
        // The gate port is the relay's to set; every other byte is as it travelled.
        put16(&h[2], 0);
        put16(&s[2], 0);
        EXPECT_EQ(h, s) << "msg " << sent.msg_num();
        EXPECT_EQ(r.data, sent.data) << "msg " << sent.msg_num();
        if (GetParam() == Side::accepted) {
            EXPECT_NE(r.gate_port(), 0);
            EXPECT_EQ(r.src.port, link_.far.port);
            EXPECT_EQ(r.src_id, c_proxy_id);
            EXPECT_EQ(r.dst.port, stub_.port);
            EXPECT_EQ(r.dst_id, c_stub_name);
        } else {
            EXPECT_EQ(r.gate_port(), 0);
            EXPECT_EQ(r.src.port, link_.far.port);
            EXPECT_EQ(r.src_id, c_raw_stub_name);
            EXPECT_EQ(r.dst.port, c_raw_stub_gate);
            EXPECT_EQ(r.dst_id, c_proxy_id);
        }
        EXPECT_EQ(r.src.ip, loopback());
        EXPECT_EQ(r.dst.ip, loopback());
        EXPECT_EQ(r.mct_if, loopback());
        EXPECT_DOUBLE_EQ(r.timeout, 10.0) << "time-out decoded from the header at arrival";
        EXPECT_DOUBLE_EQ(r.elapsed, 1.0);
        EXPECT_NE(r.thread, std::this_thread::get_id()) << "handed up on the caller's thread";
    }

    Frame frame(uint16_t msg_num, std::size_t n) {
        Frame_fields f;
        f.type = type::event;
        f.msg_num = msg_num;
        f.code = static_cast<uint16_t>(0x100 + msg_num);
        f.error = -12345;
        f.gate_port = 0x2222;
        f.data = pattern(n, msg_num);
        return make_frame(f);
    }

    std::vector<Received> wait_messages(std::size_t n) {
        EXPECT_TRUE(g_inbox.wait_count(of_type(type::event), n)) << "expected " << n << " messages";
        return g_inbox.all(of_type(type::event));
    }

    Link link_;
};

TEST_P(Framing, MessagesLeaveAsExactFramesInOrder) {
    // Without data, one byte, and sizes that need many writes.
    std::size_t const sizes[] = {0, 1, 1000, 200 * 1024, 0};
    std::vector<Message_fields> sent;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        Message_fields s = link_.draft(type::event, static_cast<uint16_t>(10 + i), pattern(sizes[i], static_cast<uint32_t>(i)));
        s.code = static_cast<uint16_t>(0xC0DE + i);
        s.error = static_cast<int32_t>(i) - 2;
        s.gate_port = 0x7777; // the relay owns this field on the way out
        ASSERT_EQ(link_.send(s), 0);
        sent.push_back(s);
    }
    for (auto const& s : sent) {
        auto got = link_.peer.read_frame();
        ASSERT_TRUE(got) << "msg " << s.msg_num;
        Frame want = expected_frame(s, link_.wire_gate);
        EXPECT_EQ(got->head, want.head) << "msg " << s.msg_num;
        EXPECT_TRUE(got->data == want.data) << "msg " << s.msg_num << " data differs";
    }
}

TEST_P(Framing, FramesArriveWithTheirBytesAndAddresses) {
    std::vector<Frame> sent = {frame(1, 0), frame(2, 1), frame(3, 1000), frame(4, 300 * 1024)};
    for (auto const& f : sent) ASSERT_TRUE(link_.peer.send_frame(f));
    auto got = wait_messages(sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) expect_as_sent(got[i], sent[i]);
}

TEST_P(Framing, FrameFedOneByteAtATime) {
    std::vector<Frame> sent = {frame(1, 30), frame(2, 0)};
    for (auto const& f : sent) {
        for (uint8_t b : f.bytes()) {
            ASSERT_TRUE(link_.peer.send_bytes(&b, 1, Clock::now() + c_deadline));
            pace();
        }
    }
    auto got = wait_messages(sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) expect_as_sent(got[i], sent[i]);
}

TEST_P(Framing, SeveralFramesInOneWriteAndAWriteEndingInAHeader) {
    std::vector<Frame> sent = {frame(1, 17), frame(2, 0), frame(3, 5), frame(4, 64)};
    std::vector<uint8_t> stream;
    for (auto const& f : sent) {
        auto b = f.bytes();
        stream.insert(stream.end(), b.begin(), b.end());
    }
    // First write: the first two frames whole and 7 bytes of the third header.
    std::size_t const cut = sent[0].bytes().size() + sent[1].bytes().size() + 7;
    ASSERT_TRUE(link_.peer.send_bytes(std::vector<uint8_t>(stream.begin(), stream.begin() + cut)));
    ASSERT_TRUE(g_inbox.wait_count(of_type(type::event), 2));
    ASSERT_TRUE(link_.peer.send_bytes(std::vector<uint8_t>(stream.begin() + cut, stream.end())));
    auto got = wait_messages(sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) expect_as_sent(got[i], sent[i]);
}

// The frames of one read get one arrival time: the clock is read once per read pass, not per
// frame.
TEST_P(Framing, FramesOfOneWriteShareTheirArrivalTime) {
    std::vector<Frame> sent;
    for (uint16_t i = 1; i <= 8; ++i) sent.push_back(frame(i, i % 2 == 0 ? 0 : 24));
    std::vector<uint8_t> stream;
    for (auto const& f : sent) {
        auto b = f.bytes();
        stream.insert(stream.end(), b.begin(), b.end());
    }
    auto const before = Quon36::steady_clock::now();
    ASSERT_TRUE(link_.peer.send_bytes(stream));
    auto got = wait_messages(sent.size());
    auto const after = Quon36::steady_clock::now();
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        expect_as_sent(got[i], sent[i]);
        EXPECT_GE(got[i].clock, before) << "frame " << i;
        EXPECT_LE(got[i].clock, after) << "frame " << i;
        EXPECT_EQ(got[i].clock, got[0].clock) << "frame " << i << " has an arrival time of its own";
    }
}

TEST_P(Framing, LargeMessagesBothWays) {
    constexpr std::size_t c_size = 4u << 20;
    Message_fields out = link_.draft(type::event, 77, pattern(c_size, 9));
    ASSERT_EQ(link_.send(out), 0);
    Frame in = frame(78, c_size);
    // Both at once: the peer writes while the relay writes to it.
    auto writer = std::async(std::launch::async, [&] { return link_.peer.send_frame(in); });
    auto got = link_.peer.read_frame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->head, expected_frame(out, link_.wire_gate).head);
    EXPECT_TRUE(got->data == out.data) << "data differs";
    ASSERT_TRUE(writer.get());
    auto received = wait_messages(1);
    ASSERT_EQ(received.size(), 1u);
    expect_as_sent(received[0], in);
}

// A frame larger than the socket can hold arrives over several read passes, the connection waiting
// for much of its rest at a time; once it is whole, a frame of a few bytes is read at once again.
TEST_P(Framing, AFrameReadInPiecesLeavesTheNextSmallOneReadAtOnce) {
    constexpr std::size_t c_size = 4u << 20;
    std::vector<Frame> sent = {frame(1, c_size), frame(2, 3), frame(3, c_size / 2 + 5), frame(4, 0)};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // Written alone, each after the one before was handed up: a small one has no larger one
        // behind it to make up the bytes a raised threshold would wait for.
        auto writer = std::async(std::launch::async, [&] { return link_.peer.send_frame(sent[i]); });
        ASSERT_TRUE(g_inbox.wait_count(of_type(type::event), i + 1)) << "not handed up";
        ASSERT_TRUE(writer.get());
    }
    auto got = wait_messages(sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) expect_as_sent(got[i], sent[i]);
}

TEST_P(Framing, RefusedMessagesAreReleasedByTheRelay) {
    g_inbox.set_refuse(true);
    std::size_t const before = g_inbox.calls();
    for (uint16_t i = 1; i <= 3; ++i) ASSERT_TRUE(link_.peer.send_frame(frame(i, i == 2 ? 0 : 100)));
    EXPECT_TRUE(eventually([&] { return g_inbox.calls() >= before + 3; }));
    // The tear-down checks that every refused block was released.
}

TEST_P(Framing, HeartbeatsFromThePeerAreConsumed) {
    Frame_fields hb;
    hb.type = type::heartbeat;
    hb.timeout = c_word_infinite;
    hb.elapsed = 0;
    hb.code = 0;
    hb.msg_num = 0;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(link_.peer.send_frame(make_frame(hb)));
    ASSERT_TRUE(receive_barrier(link_));
    EXPECT_EQ(g_inbox.count(of_type(type::heartbeat)), 0u);
}

// The receive thread holds on the first event until the gate opens.
std::mutex g_gate_mutex;
std::condition_variable g_gate_changed;
bool g_gate_held = false, g_gate_open = false;

void hold_at_gate(Received const& r) {
    if (r.type() != type::event || r.msg_num() != 0) return;
    std::unique_lock<std::mutex> lock(g_gate_mutex);
    g_gate_held = true;
    g_gate_changed.notify_all();
    g_gate_changed.wait_for(lock, c_deadline, [] { return g_gate_open; });
}

TEST_P(Framing, BacklogBeyondOneTurnOfReadsIsTakenWithoutFurtherBytes) {
    // Room in the relay's socket for the whole backlog, so all of it is there when the relay
    // reads on and no later byte can remind it of what is left.
    int relay_socket = -1;
    if (GetParam() == Side::accepted) {
        std::lock_guard<std::recursive_mutex> lock(g_establish_server_map_lock);
        relay_socket = g_establish_server_map.at(Accepted_key{link_.far, link_.local.port})->socket;
    } else {
        std::lock_guard<std::recursive_mutex> lock(g_client_lock);
        relay_socket = g_establish_client_map.at(link_.far)->socket;
    }
    int room = 8 << 20;
    ASSERT_EQ(setsockopt(relay_socket, SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
    g_gate_held = g_gate_open = false;
    g_inbox.set_hook(&hold_at_gate);
    ASSERT_TRUE(link_.peer.send_frame(frame(0, 0)));
    {
        std::unique_lock<std::mutex> lock(g_gate_mutex);
        ASSERT_TRUE(g_gate_changed.wait_for(lock, c_deadline, [] { return g_gate_held; }));
    }
    // Many times what one turn of the receive thread reads, in frames of every size.
    std::vector<Frame> backlog;
    std::vector<uint8_t> stream;
    for (uint16_t i = 1; stream.size() < (2u << 20); ++i) {
        backlog.push_back(frame(i, (i * 7919u) % 40000));
        auto b = backlog.back().bytes();
        stream.insert(stream.end(), b.begin(), b.end());
    }
    auto writer = std::async(std::launch::async, [&] { return link_.peer.send_bytes(stream); });
    bool delivered = eventually([&] {
        int unacked = -1;
        return writer.wait_for(0s) == std::future_status::ready && ioctl(link_.peer.fd(), SIOCOUTQ, &unacked) == 0 &&
               unacked == 0;
    });
    {
        std::lock_guard<std::mutex> lock(g_gate_mutex);
        g_gate_open = true;
    }
    g_gate_changed.notify_all();
    ASSERT_TRUE(writer.get());
    ASSERT_TRUE(delivered) << "the backlog never lay whole in the relay's socket";
    auto got = wait_messages(backlog.size() + 1);
    ASSERT_EQ(got.size(), backlog.size() + 1);
    for (std::size_t i = 0; i < backlog.size(); ++i) expect_as_sent(got[i + 1], backlog[i]);
}

INSTANTIATE_TEST_SUITE_P(Sides, Framing, ::testing::Values(Side::accepted, Side::outgoing), side_param_name);

} // namespace

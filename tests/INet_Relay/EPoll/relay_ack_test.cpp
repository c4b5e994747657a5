// Hop-by-hop acknowledgement of returns: which returns each side acknowledges, the exact bytes of
// an acknowledgement, which acknowledgements each side consumes, and the idle drop that turns the
// unacknowledged returns of an accepted connection into cancels.
#include "tests/INet_Relay/EPoll/relay_support.h"
#include "tests/support/gate.h"
#include "src/Quon/INet_Relay/EPoll/relay_internal.h"

namespace {

using namespace relay_test;
using namespace Quon36;

class Ack : public Relay_test, public ::testing::WithParamInterface<Side> {
protected:
    void SetUp() override {
        Relay_test::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(open_link(GetParam(), &link_, rcvbuf()));
    }
    // The peer's receive buffer; 0 leaves the system's.
    virtual int rcvbuf() const { return 0; }
    void close_everything() override {
        link_.peer.close();
        link_.listener.close();
    }

    static Frame return_frame(uint8_t t, uint16_t msg_num, std::size_t n) {
        Frame_fields f;
        f.type = t;
        f.msg_num = msg_num;
        f.code = static_cast<uint16_t>(0x0100 + msg_num);
        f.error = 0x11223344;
        f.gate_port = 0x1234;
        f.timeout = 0x8316;
        f.elapsed = 0xCCDC;
        f.data = pattern(n, msg_num);
        return make_frame(f);
    }

    // The acknowledgement of `sent`: its header with only the type and the data size changed.
    static Head ack_of(Frame const& sent, uint8_t ack_type) {
        Head h = sent.head;
        h[1] = ack_type;
        put32(&h[16], 0);
        return h;
    }

    // The acknowledgement type this side consumes for each return it sends.
    std::vector<std::pair<uint8_t, uint8_t>> returns_it_sends() const { return Link::acked_returns(Link::other(GetParam())); }

    Link link_;
};

TEST_P(Ack, AcknowledgesItsFourReturnsWithTheReceivedHeader) {
    auto pairs = Link::acked_returns(GetParam());
    uint16_t msg = 300;
    for (auto [ret, ack] : pairs) {
        Frame sent = return_frame(ret, msg, msg % 2 == 0 ? 40 : 0);
        ASSERT_TRUE(link_.peer.send_frame(sent));
        auto got = link_.peer.read_frame();
        ASSERT_TRUE(got) << "no acknowledgement for type " << int(ret);
        EXPECT_EQ(got->head, ack_of(sent, ack)) << "type " << int(ret);
        EXPECT_TRUE(got->data.empty());
        ASSERT_TRUE(g_inbox.wait_count(message(ret, msg), 1)) << "type " << int(ret) << " not handed on";
        EXPECT_EQ(g_inbox.find(message(ret, msg))->data, sent.data);
        ++msg;
    }
    EXPECT_EQ(g_inbox.count([&](Received const& r) {
                  for (auto [ret, ack] : pairs)
                      if (r.type() == ack) return true;
                  return false;
              }),
              0u)
        << "an acknowledgement made for the peer was handed up";
}

TEST_P(Ack, AcknowledgesAReturnBeforeItsDataHasArrived) {
    auto [ret, ack] = Link::acked_returns(GetParam())[0];
    Frame sent = return_frame(ret, 9, 64);
    // Only the header: the acknowledgement must not wait for the data.
    ASSERT_TRUE(link_.peer.send_bytes(std::vector<uint8_t>(sent.head.begin(), sent.head.end())));
    auto got = link_.peer.read_frame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->head, ack_of(sent, ack));
    EXPECT_EQ(g_inbox.count(message(ret, 9)), 0u) << "handed on before its data arrived";
    ASSERT_TRUE(link_.peer.send_bytes(sent.data));
    ASSERT_TRUE(g_inbox.wait_count(message(ret, 9), 1));
    EXPECT_EQ(g_inbox.find(message(ret, 9))->data, sent.data);
}

TEST_P(Ack, HandsOnOtherReturnsWithoutAcknowledging) {
    std::vector<uint8_t> others;
    for (auto [ret, ack] : Link::acked_returns(Link::other(GetParam()))) others.push_back(ret);
    others.push_back(type::event_connect_return); // link returns are never acknowledged
    uint16_t msg = 400;
    for (uint8_t t : others) ASSERT_TRUE(link_.peer.send_frame(return_frame(t, msg++, 8)));
    // Then one that is acknowledged: its acknowledgement must be the first frame to come back.
    auto [ret, ack] = Link::acked_returns(GetParam())[1];
    Frame marker = return_frame(ret, 499, 0);
    ASSERT_TRUE(link_.peer.send_frame(marker));
    auto got = link_.peer.read_frame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->head, ack_of(marker, ack)) << "first frame back is type " << int(got->type());
    msg = 400;
    for (uint8_t t : others) {
        EXPECT_TRUE(g_inbox.wait_count(message(t, msg), 1)) << "type " << int(t) << " not handed on";
        ++msg;
    }
}

TEST_P(Ack, ConsumesAcknowledgementsOfItsOwnReturns) {
    uint16_t msg = 500;
    for (auto [ret, ack] : returns_it_sends()) {
        ASSERT_EQ(link_.send(link_.draft(ret, msg, pattern(12, msg))), 0);
        auto got = link_.peer.read_frame();
        ASSERT_TRUE(got);
        ASSERT_EQ(got->type(), ret);
        Head h = got->head;
        h[1] = ack;
        put32(&h[16], 0);
        Frame reply;
        reply.head = h;
        ASSERT_TRUE(link_.peer.send_frame(reply));
        ++msg;
    }
    ASSERT_TRUE(receive_barrier(link_));
    for (auto [ret, ack] : returns_it_sends())
        EXPECT_EQ(g_inbox.count(of_type(ack)), 0u) << "acknowledgement " << int(ack) << " was handed up";
    // Every return was acknowledged: dropping the connection for idleness bounces none of them.
    housekeeping(now_ns() + c_past_limit);
    ASSERT_TRUE(g_inbox.wait_count(notice_from(link_.lost_code(), link_.far.port), 1));
    stop_relay();
    for (auto [ret, ack] : returns_it_sends())
        EXPECT_EQ(g_inbox.count(of_type(cancel_of(ret))), 0u) << "acknowledged return " << int(ret) << " came back";
}

TEST_P(Ack, StrayAcknowledgementIsIgnored) {
    auto [ret, ack] = returns_it_sends()[2];
    Frame_fields f;
    f.type = ack;
    ASSERT_TRUE(link_.peer.send_frame(make_frame(f)));
    ASSERT_TRUE(link_.peer.send_frame(make_frame(f)));
    ASSERT_TRUE(receive_barrier(link_));
    EXPECT_EQ(g_inbox.count(of_type(ack)), 0u);
    EXPECT_EQ(g_inbox.count(notice(link_.lost_code())), 0u) << "the connection went away";
    // Still working both ways.
    ASSERT_EQ(link_.send(link_.draft(type::event, 3)), 0);
    EXPECT_TRUE(link_.peer.read_frame());
}

TEST_P(Ack, AcknowledgementOfTheOtherSidesKindIsHandedOn) {
    auto [ret, ack] = Link::acked_returns(GetParam())[0];
    Frame_fields f;
    f.type = ack; // an acknowledgement this side would send, never consume
    f.msg_num = 61;
    ASSERT_TRUE(link_.peer.send_frame(make_frame(f)));
    EXPECT_TRUE(g_inbox.wait_count(message(ack, 61), 1));
}

// Idle drop while returns are outstanding: the accepted side bounces each unacknowledged return
// as a cancel before it reports the loss; the outgoing side only reports.
TEST_P(Ack, IdleDropBouncesTheUnacknowledgedReturn) {
    auto sends = returns_it_sends();
    // Two returns; the peer acknowledges the first only.
    Message_fields first = link_.draft(sends[2].first, 11, pattern(16));
    Message_fields second = link_.draft(sends[0].first, 12);
    ASSERT_EQ(link_.send(first), 0);
    // Apart, each is written by this thread as it is sent. Back to back they would make a stream
    // whose second frame the send thread writes, and it could enter that return as sent only
    // after the drop below: then its cancel rightly comes after the loss.
    ASSERT_TRUE(receive_barrier(link_));
    ASSERT_EQ(link_.send(second), 0);
    auto f1 = link_.peer.read_frame();
    auto f2 = link_.peer.read_frame();
    ASSERT_TRUE(f1 && f2);
    Frame reply;
    reply.head = f1->head;
    reply.head[1] = sends[2].second;
    put32(&reply.head[16], 0);
    ASSERT_TRUE(link_.peer.send_frame(reply));
    ASSERT_TRUE(receive_barrier(link_));

    housekeeping(now_ns() + c_past_limit);
    ASSERT_TRUE(g_inbox.wait_count(notice_from(link_.lost_code(), link_.far.port), 1));
    EXPECT_TRUE(link_.peer.wait_closed()) << "the dropped connection stayed open";
    stop_relay();

    uint8_t const cancel_type = cancel_of(second.type);
    uint8_t const acked_cancel_type = cancel_of(first.type);
    EXPECT_EQ(g_inbox.count(of_type(acked_cancel_type)), 0u) << "the acknowledged return came back";

    auto items = g_inbox.snapshot();
    auto is_cancel = [&](Received const& r) { return r.type() == cancel_type; };
    auto is_lost = notice(link_.lost_code());
    if (GetParam() == Side::outgoing) {
        EXPECT_EQ(std::count_if(items.begin(), items.end(), is_cancel), 0);
        EXPECT_EQ(std::count_if(items.begin(), items.end(), is_lost), 1);
        return;
    }
    ASSERT_EQ(std::count_if(items.begin(), items.end(), is_cancel), 1) << "exactly one cancel";
    EXPECT_EQ(std::count_if(items.begin(), items.end(), is_lost), 1);
    auto cancel = std::find_if(items.begin(), items.end(), is_cancel);
    auto lost = std::find_if(items.begin(), items.end(), is_lost);
    EXPECT_LT(cancel - items.begin(), lost - items.begin()) << "the cancel must come before 0x8006";
    EXPECT_EQ(cancel->msg_num(), 12);
    EXPECT_EQ(cancel->error(), QUON_ERR_DISCONNECTED_TCP_);
    EXPECT_EQ(cancel->data_size(), 0u);
    EXPECT_TRUE(cancel->data.empty());
    EXPECT_EQ(head_timeout(cancel->head), c_word_infinite);
    EXPECT_EQ(cancel->src.port, link_.far.port) << "source and destination exchanged";
    EXPECT_EQ(cancel->dst.port, link_.local.port);
    EXPECT_NE(cancel->gate_port(), 0) << "a cancel for the local stub must route to a stub";
}

// Returns followed at once by the peer's half-close: each is acknowledged before the relay's end
// closes, also when the receive thread finds them and the end in one pass (it is held on another
// connection while they arrive).
test_support::Gate g_hold_entered;
test_support::Gate g_hold_released;
constexpr uint16_t c_hold_code = 0xB1;

TEST_P(Ack, ReturnsBeforeAHalfCloseAreAllAcknowledged) {
    auto [ret, ack] = Link::acked_returns(GetParam())[2];
    Link link;
    ASSERT_TRUE(open_link(GetParam(), &link));
    g_inbox.set_hook([](Received const& r) {
        if (r.type() != type::event || r.code() != c_hold_code) return;
        g_hold_entered.open();
        g_hold_released.wait();
    });
    Frame_fields hold;
    hold.type = type::event;
    hold.code = c_hold_code;
    ASSERT_TRUE(link_.peer.send_frame(make_frame(hold)));
    ASSERT_TRUE(g_hold_entered.wait());
    constexpr std::size_t c_returns = 300; // more than one read takes
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i < c_returns; ++i) {
        std::vector<uint8_t> one = return_frame(ret, static_cast<uint16_t>(1000 + i), 40).bytes();
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(link.peer.send_bytes(bytes));
    link.peer.shutdown_write();
    g_hold_released.open();
    std::size_t acks = 0;
    while (auto got = link.peer.read_frame()) {
        if (got->type() == ack && got->msg_num() == 1000 + acks) ++acks;
    }
    EXPECT_EQ(acks, c_returns) << "returns handed on without their acknowledgement";
    ASSERT_TRUE(g_inbox.wait_count(notice_from(link.lost_code(), link.far.port), 1));
    EXPECT_EQ(g_inbox.count(of_type(ret)), c_returns);
    link.peer.close();
    link.listener.close();
}

INSTANTIATE_TEST_SUITE_P(Sides, Ack, ::testing::Values(Side::accepted, Side::outgoing), side_param_name);

// A link dropped while a write is under way: the write's returns whose acknowledgements came
// meanwhile were taken by the peer and are not bounced; the others are. The write is held open
// by marking the connection as being written, so both returns stay queued and their
// acknowledgement can only be counted against the write.
class Ack_mid_write : public Ack {};

TEST_P(Ack_mid_write, DropKeepsTheReturnsAcknowledgedDuringAWrite) {
    Epoll_overlapped_tcp* record = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(g_client_lock);
        auto found = g_establish_client_map.find(link_.far);
        ASSERT_NE(found, g_establish_client_map.end());
        record = found->second;
    }
    auto sends = returns_it_sends();
    auto [acked, acked_ack] = sends[0];
    uint8_t const unacked = sends[1].first;
    {
        std::lock_guard<std::recursive_mutex> lock(record->send_lock);
        record->writing = true;
    }
    ASSERT_EQ(link_.send(link_.draft(acked, 21, pattern(8))), 0);
    ASSERT_EQ(link_.send(link_.draft(unacked, 22, pattern(8))), 0);
    {
        std::lock_guard<std::recursive_mutex> lock(record->send_lock);
        ASSERT_EQ(record->send_queue.size(), 2u) << "written although a write was under way";
        record->returns_in_flight = 2;
    }
    Frame_fields f;
    f.type = acked_ack;
    f.msg_num = 21;
    ASSERT_TRUE(link_.peer.send_frame(make_frame(f)));
    ASSERT_TRUE(receive_barrier(link_));

    housekeeping(now_ns() + c_past_limit);
    ASSERT_TRUE(g_inbox.wait_count(notice_from(link_.lost_code(), link_.far.port), 1));
    stop_relay();
    EXPECT_EQ(g_inbox.count(of_type(cancel_of(acked))), 0u) << "the return acknowledged during the write came back";
    EXPECT_EQ(g_inbox.count(of_type(cancel_of(unacked))), 1u) << "the unacknowledged return was not bounced";
}

INSTANTIATE_TEST_SUITE_P(Outgoing, Ack_mid_write, ::testing::Values(Side::outgoing), side_param_name);

// A return whose header the peer has read and acknowledged is the peer's, even with part of its
// data still queued when the peer resets: only the return queued behind it comes back. The peer's
// small window keeps the data queued.
class Acked_front : public Ack {
protected:
    int rcvbuf() const override { return 4096; }
};

TEST_P(Acked_front, AcknowledgedReturnWithDataStillQueuedDoesNotComeBack) {
    // More data than the peer's small window and the relay's send buffer take at once.
    constexpr std::size_t c_size = 8u << 20;
    auto const [ret, ack] = returns_it_sends()[2];
    ASSERT_EQ(link_.send(link_.draft(ret, 21, pattern(c_size, 21))), 0);
    ASSERT_EQ(link_.send(link_.draft(ret, 22, pattern(16, 22))), 0);
    Frame reply;
    do { // only the header: the data stays queued
        ASSERT_TRUE(link_.peer.read_exact(reply.head.data(), reply.head.size(), Clock::now() + c_deadline));
    } while (reply.type() == type::heartbeat && reply.data_size() == 0);
    ASSERT_EQ(reply.type(), ret);
    ASSERT_EQ(reply.msg_num(), 21);
    reply.head[1] = ack;
    put32(&reply.head[16], 0);
    ASSERT_TRUE(link_.peer.send_frame(reply));
    ASSERT_TRUE(receive_barrier(link_)) << "the acknowledgement was not taken";
    link_.peer.reset();

    uint8_t const cancel = cancel_of(ret);
    // Bounced in queue order: once the second is back, the first would be too.
    ASSERT_TRUE(g_inbox.wait_count(message(cancel, 22), 1)) << "the return never sent did not come back";
    stop_relay();
    EXPECT_EQ(g_inbox.count(message(cancel, 21)), 0u) << "the acknowledged return came back";
}

INSTANTIATE_TEST_SUITE_P(Sides, Acked_front, ::testing::Values(Side::accepted, Side::outgoing),
                         side_param_name);

// The idle drop makes its cancels and its loss notice under the table lock and hands them up
// before it lets the lock go, so a peer that connects again is reported only after them: the
// connection, and with it the peer's name that those messages point at, is still there while they
// are handed up. The processor refuses both cancels, so no hold of its own keeps the name for the
// loss notice.
class Idle_drop_names : public Relay_test {
protected:
    static inline std::atomic<int> cancels_{0};
    static inline std::atomic<bool> listed_{false};
    static void hold_first_cancel(Received const& r) {
        if (r.type() == type::ctrl) g_inbox.set_refuse(false);
        if (r.type() != cancel_of(type::call_return) || ++cancels_ != 1) return;
        listed_ = Quon36::live_tcp_records() != 0;
    }
};

TEST_F(Idle_drop_names, MessagesHandedUpAfterTheConnectionWentStillCarryThePeersName) {
    char const* const name = "named-only-by-its-connection";
    Address stub = open_stub();
    Link link;
    ASSERT_TRUE(connect_raw_proxy(stub, &link, name));
    // The returns point at the relay's own text of the name, as a stub's answer to a request does.
    auto up = g_inbox.find(notice_from(c_connected_from_client, link.far.port));
    ASSERT_TRUE(up && up->packet != nullptr);
    link.far.id = up->packet->src.id;
    for (uint16_t n : {21, 22}) {
        ASSERT_EQ(link.send(link.draft(type::call_return, n)), 0);
        ASSERT_TRUE(receive_barrier(link));
    }
    ASSERT_TRUE(link.peer.read_frame() && link.peer.read_frame());
    // Only the connection holds the name now.
    g_inbox.clear();
    Quon36::prune_pins();

    cancels_ = 0;
    listed_ = false;
    g_inbox.set_refuse(true);
    g_inbox.set_hook(&hold_first_cancel);
    housekeeping(now_ns() + c_past_limit);
    g_inbox.set_hook(nullptr);
    g_inbox.set_refuse(false);
    ASSERT_TRUE(listed_.load()) << "the connection was gone before its first cancel was handed up";
    ASSERT_TRUE(eventually([] { return Quon36::live_tcp_records() == 0; }));

    auto items = g_inbox.snapshot();
    ASSERT_EQ(items.size(), 3u) << "two cancels and the loss";
    EXPECT_EQ(items[2].code(), c_disconnected_from_client);
    for (Received const& r : items) EXPECT_EQ(r.src_id, name) << "type " << int(r.type());
}

} // namespace

namespace {

using namespace relay_test;
using namespace Quon36;

// What a proxy that read nothing does once it has been dropped for idleness.
enum class After_drop { resets, reads_everything };

class Slow_reader : public Relay_test, public ::testing::WithParamInterface<After_drop> {};

// Large returns to a proxy that reads nothing, dropped for idleness: every return comes back
// exactly once, whether it had gone out (disconnected), went out while the queue drained after the
// drop (disconnected: no acknowledgement can come any more) or was still queued (not connected).
TEST_P(Slow_reader, EachQueuedReturnHasExactlyOneOutcome) {
    constexpr int c_returns = 20;
    constexpr std::size_t c_size = 512 * 1024;
    Address stub = open_stub();
    Link link;
    ASSERT_TRUE(connect_raw_proxy(stub, &link, c_proxy_id, 4096));
    for (int n = 1; n <= c_returns; ++n) {
        ASSERT_EQ(link.send(link.draft(type::call_return, static_cast<uint16_t>(n), pattern(c_size, n))), 0);
    }
    housekeeping(now_ns() + c_past_limit);
    if (GetParam() == After_drop::resets)
        link.peer.reset();
    else
        ASSERT_TRUE(link.peer.wait_closed()) << "the queue did not drain to its half-close";

    uint8_t const cancel = cancel_of(type::call_return);
    auto outcomes = [&] {
        std::set<uint16_t> seen;
        for (auto const& r : g_inbox.all(of_type(cancel))) seen.insert(r.msg_num());
        return seen.size();
    };
    EXPECT_TRUE(eventually([&] { return outcomes() == c_returns; })) << outcomes() << " of " << c_returns << " came back";
    EXPECT_TRUE(eventually([] { return live_tcp_records() == 0; }));
    stop_relay();

    std::map<uint16_t, std::vector<int32_t>> by_return;
    for (auto const& r : g_inbox.all(of_type(cancel))) by_return[r.msg_num()].push_back(r.error());
    for (int n = 1; n <= c_returns; ++n) {
        auto const& errors = by_return[static_cast<uint16_t>(n)];
        ASSERT_EQ(errors.size(), 1u) << "return " << n << " came back " << errors.size() << " times";
        EXPECT_TRUE(errors[0] == QUON_ERR_DISCONNECTED_TCP_ || errors[0] == QUON_ERR_NOT_CONNECTED_TCP_) << errors[0];
    }
    if (GetParam() == After_drop::resets) {
        // Returns still queued behind the slow reader never went out.
        EXPECT_EQ(by_return[c_returns][0], QUON_ERR_NOT_CONNECTED_TCP_);
    } else {
        // The drain wrote them all.
        EXPECT_EQ(by_return[c_returns][0], QUON_ERR_DISCONNECTED_TCP_);
    }
}

INSTANTIATE_TEST_SUITE_P(AfterTheDrop, Slow_reader, ::testing::Values(After_drop::resets, After_drop::reads_everything),
                         [](::testing::TestParamInfo<After_drop> const& p) {
                             return p.param == After_drop::resets ? "ProxyResets" : "ProxyReadsEverything";
                         });

} // namespace

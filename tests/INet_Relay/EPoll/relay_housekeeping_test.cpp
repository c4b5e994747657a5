// Housekeeping driven with a synthetic clock: connect and set-up time-outs, heartbeats, and the
// idle disconnection with and without AUTO_DISCONNECT.
#include "tests/INet_Relay/EPoll/relay_support.h"

#include "src/Quon/INet_Relay/EPoll/relay_internal.h"


namespace {

using namespace relay_test;
using namespace Quon36;

// The exact heartbeat: type 0, infinite time-out, nothing else set. Its gate port has no meaning.
void expect_heartbeat(std::optional<Frame> const& f) {
    ASSERT_TRUE(f) << "no heartbeat";
    Head h = f->head;
    put16(&h[2], 0);
    Frame_fields want;
    want.type = type::heartbeat;
    want.timeout = c_word_infinite;
    want.elapsed = 0;
    want.code = 0;
    want.msg_num = 0;
    EXPECT_EQ(h, make_frame(want).head);
}

using Housekeeping = Relay_test;

// A stub whose accept queue is full never completes the connect; the time-out ends the attempt
// and parks the link without a word to the processor.
TEST_F(Housekeeping, ConnectTimeOutIntoAFullBacklog) {
    Raw_listener full = Raw_listener::open(0);
    ASSERT_TRUE(full.ok());
    // Fill the accept queue until a connect stays pending.
    std::vector<Raw_peer> fillers;
    bool pending = false;
    for (int i = 0; i < 16 && !pending; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(c, 0);
        fillers.emplace_back(c);
        sockaddr_in a = loopback_addr(full.port());
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd pfd{c, POLLOUT, 0};
        pending = ::poll(&pfd, 1, 300) == 0;
    }
    ASSERT_TRUE(pending) << "the accept queue never filled";

    Address const stub = full.address();
    ASSERT_EQ(add_client(stub, c_proxy_id), 0);
    ASSERT_TRUE(eventually([&] { return is_connecting(stub); }));
    // Within the limit nothing happens; past it the attempt ends.
    housekeeping(now_ns());
    EXPECT_TRUE(is_connecting(stub));
    housekeeping(now_ns() + c_past_limit);
    EXPECT_TRUE(eventually([&] { return is_parked(stub); })) << "the timed-out connect was not parked";
    EXPECT_FALSE(is_connecting(stub));
    Message_fields s;
    s.type = type::call;
    Token t = make_message(s);
    EXPECT_EQ(send_tcp_client(stub, t, t.get_header_packet()), QUON_ERR_OBJECT_IS_NOT_EXIST_);
    t.free();
    stop_relay();
    EXPECT_EQ(g_inbox.size(), 0u) << "a link that never came up was reported";
}

TEST_F(Housekeeping, StubThatNeverAnswersItsBlockEndsParked) {
    Raw_listener listener = Raw_listener::open();
    Address const stub = listener.address();
    ASSERT_EQ(add_client(stub, c_proxy_id), 0);
    Raw_peer peer = listener.accept();
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.read_block(Clock::now() + c_deadline));
    housekeeping(now_ns() + c_past_limit);
    EXPECT_TRUE(peer.wait_closed()) << "the stalled set-up was not ended";
    EXPECT_TRUE(eventually([&] { return is_parked(stub); }));
    stop_relay();
    EXPECT_EQ(g_inbox.size(), 0u);
}

TEST_F(Housekeeping, SetUpWithinTheLimitSurvivesAPass) {
    // Outgoing: the stub answers after a pass that came in time.
    Raw_listener listener = Raw_listener::open();
    ASSERT_EQ(add_client(listener.address(), c_proxy_id), 0);
    Raw_peer stub_peer = listener.accept();
    ASSERT_TRUE(stub_peer.ok());
    ASSERT_TRUE(stub_peer.read_block(Clock::now() + c_deadline));
    // Accepted: a proxy that has sent part of its block.
    Address stub = open_stub();
    Raw_peer proxy = Raw_peer::connect_to(stub.port);
    ASSERT_TRUE(proxy.ok());
    std::vector<uint8_t> block = make_block(c_proxy_id, proxy.local_port(), stub.port);
    ASSERT_TRUE(proxy.send_bytes(std::vector<uint8_t>(block.begin(), block.begin() + 512)));

    housekeeping(now_ns() + 2 * c_second);

    ASSERT_TRUE(stub_peer.send_bytes(make_block(c_raw_stub_name, listener.port(), c_raw_stub_gate)));
    EXPECT_TRUE(g_inbox.wait_count(notice(c_connected_to_server), 1));
    ASSERT_TRUE(proxy.send_bytes(std::vector<uint8_t>(block.begin() + 512, block.end())));
    EXPECT_TRUE(proxy.read_block(Clock::now() + c_deadline));
    EXPECT_TRUE(g_inbox.wait_count(notice(c_connected_from_client), 1));
}

// An accepted connection that does not finish its set-up is ended like an outgoing one, without
// any notice.
class Accepted_setup_stall : public Relay_test, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(Accepted_setup_stall, IsEndedByThePass) {
    Address stub = open_stub();
    Raw_peer peer = Raw_peer::connect_to(stub.port);
    ASSERT_TRUE(peer.ok());
    std::vector<uint8_t> block = make_block(c_proxy_id, peer.local_port(), stub.port);
    block.resize(GetParam());
    ASSERT_TRUE(peer.send_bytes(block));
    // The record appears when the relay accepts, which the peer cannot see: repeat the pass until
    // the connection ends.
    bool closed = false;
    auto deadline = Clock::now() + c_deadline;
    while (!closed && Clock::now() < deadline) {
        housekeeping(now_ns() + c_past_limit);
        closed = !peer.quiet_for(100ms) && peer.wait_closed(Clock::now() + 2s);
    }
    EXPECT_TRUE(closed) << "the stalled set-up was never ended";
    stop_relay();
    EXPECT_EQ(g_inbox.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bytes, Accepted_setup_stall, ::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{1023}));

// A proxy that trickles its block keeps receiving progress but must not keep the connection past
// the limit counted from its start.
TEST_F(Housekeeping, SlowlorisSetUpIsEndedByItsStartTime) {
    Address stub = open_stub();
    Raw_peer peer = Raw_peer::connect_to(stub.port);
    ASSERT_TRUE(peer.ok());
    clock_ns const connected = now_ns();
    std::vector<uint8_t> block = make_block(c_proxy_id, peer.local_port(), stub.port);
    // One byte every 200 ms for 2 s.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(peer.send_bytes(&block[static_cast<std::size_t>(i)], 1, Clock::now() + c_deadline));
        pace(200ms);
    }
    // More than 8 s after the start, less than 8 s after the last byte.
    housekeeping(connected + c_past_limit);
    EXPECT_TRUE(peer.wait_closed()) << "a trickling set-up outlived the limit";
    stop_relay();
    EXPECT_EQ(g_inbox.size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Established connections
// ---------------------------------------------------------------------------------------------
class Idle : public Relay_test, public ::testing::WithParamInterface<Side> {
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
    Link link_;
};

TEST_P(Idle, PassWithinTheLimitSendsAHeartbeatAndPastItDrops) {
    housekeeping(now_ns() + 7 * c_second);
    expect_heartbeat(link_.peer.read_frame(false));
    EXPECT_EQ(g_inbox.count(notice(link_.lost_code())), 0u);

    housekeeping(now_ns() + c_past_limit);
    ASSERT_TRUE(g_inbox.wait_count(notice_from(link_.lost_code(), link_.far.port), 1));
    Received lost = *g_inbox.find(notice(link_.lost_code()));
    EXPECT_EQ(lost.error(), QUON_ERR_DISCONNECTED_TCP_);
    EXPECT_EQ(lost.gate_port() != 0, GetParam() == Side::accepted);
    EXPECT_TRUE(link_.peer.wait_closed()) << "the dropped connection stayed open";
    if (GetParam() == Side::outgoing) {
        EXPECT_TRUE(eventually([&] { return is_parked(link_.far); })) << "the broken link was not parked";
    }
    stop_relay();
    EXPECT_EQ(g_inbox.count(notice(link_.lost_code())), 1u);
}

TEST_P(Idle, PeerTrafficKeepsTheConnection) {
    // The peer's frames refresh the connection: a pass 7 s after them keeps it.
    Frame_fields hb;
    hb.type = type::heartbeat;
    clock_ns const before = now_ns();
    ASSERT_TRUE(link_.peer.send_frame(make_frame(hb)));
    ASSERT_TRUE(receive_barrier(link_));
    housekeeping(before + 7 * c_second);
    expect_heartbeat(link_.peer.read_frame(false));
    ASSERT_TRUE(receive_barrier(link_));
    EXPECT_EQ(g_inbox.count(notice(link_.lost_code())), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sides, Idle, ::testing::Values(Side::accepted, Side::outgoing), side_param_name);

class Idle_kept : public Idle {
protected:
    void configure() override { g_auto_disconnect = false; }
};

TEST_P(Idle_kept, SilentPeerIsKeptAndHeartbeatsFlow) {
    for (int i = 1; i <= 3; ++i) {
        housekeeping(now_ns() + i * 60 * c_second);
        expect_heartbeat(link_.peer.read_frame(false));
    }
    ASSERT_TRUE(receive_barrier(link_));
    Message_fields m = link_.draft(type::event, 9);
    ASSERT_EQ(link_.send(m), 0);
    auto got = link_.peer.read_frame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->head, expected_frame(m, link_.wire_gate).head);
    stop_relay();
    EXPECT_EQ(g_inbox.count(notice(link_.lost_code())), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sides, Idle_kept, ::testing::Values(Side::accepted, Side::outgoing), side_param_name);

// The pass goes through a table a share of links at a time: one over several shares still
// reaches every link, with a heartbeat within the limit and the drop past it.
class Many_idle : public Links_test, public ::testing::WithParamInterface<Side> {
protected:
    static constexpr std::size_t c_links = 2 * c_pass_share + 40;
};

TEST_P(Many_idle, PassOverSeveralSharesReachesEveryLink) {
    links_.resize(c_links);
    // Within the limit for every link, however long opening them took: timed from the first.
    clock_ns const opened = now_ns();
    for (std::size_t i = 0; i < c_links; ++i) ASSERT_TRUE(open_link(GetParam(), &links_[i])) << "link " << i;

    // One deadline for all: the heartbeats are all queued by the time the pass returns.
    housekeeping(opened + 7 * c_second);
    auto deadline = Clock::now() + c_deadline;
    std::size_t missing = 0;
    for (Link& link : links_) {
        auto beat = link.peer.read_frame(false, deadline);
        if (!beat) ++missing;
        if (beat) expect_heartbeat(beat);
    }
    ASSERT_EQ(missing, 0u) << "links the pass left without a heartbeat";
    EXPECT_EQ(g_inbox.count(notice(links_[0].lost_code())), 0u);

    housekeeping(now_ns() + c_past_limit);
    ASSERT_TRUE(g_inbox.wait_count(notice(links_[0].lost_code()), c_links))
        << g_inbox.count(notice(links_[0].lost_code())) << " of " << c_links << " links dropped";
    deadline = Clock::now() + c_deadline;
    for (Link& link : links_) ASSERT_TRUE(link.peer.wait_closed(deadline)) << "a dropped link stayed open";
    stop_relay();
    EXPECT_EQ(g_inbox.count(notice(links_[0].lost_code())), c_links);
}

INSTANTIATE_TEST_SUITE_P(Sides, Many_idle, ::testing::Values(Side::accepted, Side::outgoing), side_param_name);

} // namespace

namespace {

// An accepted connection whose receive side has ended drains its queue before it half-closes; a
// proxy that never reads would keep it forever. Parameter: how its receive side ends.
enum class Drain_start { peer_half_closes, idle_drop };

class Never_reading : public Relay_test, public ::testing::WithParamInterface<Drain_start> {
protected:
    void close_everything() override { link_.peer.close(); }
    Link link_;
};

bool draining() {
    std::lock_guard<std::recursive_mutex> lock(g_establish_server_map_lock);
    return !g_draining_set.empty();
}

TEST_P(Never_reading, DrainIsForcedDownOnceItOutlastsTheLimit) {
    ASSERT_TRUE(open_link(Side::accepted, &link_, 4096));
    ASSERT_EQ(Quon36::live_tcp_records(), 1);
    // Far more than both socket buffers hold: the queue cannot empty while the peer does not read.
    ASSERT_EQ(link_.send(link_.draft(type::event, 1, pattern(16u << 20, 1))), 0);
    if (GetParam() == Drain_start::peer_half_closes)
        link_.peer.shutdown_write();
    else
        housekeeping(now_ns() + c_past_limit);
    ASSERT_TRUE(g_inbox.wait_count(notice_from(c_disconnected_from_client, link_.far.port), 1));
    ASSERT_TRUE(eventually([] { return draining(); })) << "the receive side's end did not start the drain";

    // Within the limit the drain goes on.
    housekeeping(now_ns() + 7 * c_second);
    EXPECT_FALSE(eventually([] { return Quon36::live_tcp_records() == 0; }, 300ms))
        << "the drain was ended before its limit";
    EXPECT_TRUE(draining());

    housekeeping(now_ns() + c_past_limit);
    EXPECT_TRUE(eventually([] { return Quon36::live_tcp_records() == 0; }, 5000ms))
        << "the connection outlived its drain's limit";
    EXPECT_FALSE(draining());
    stop_relay();
    EXPECT_EQ(g_inbox.count(notice(c_disconnected_from_client)), 1u) << "the loss is reported once";
}

INSTANTIATE_TEST_SUITE_P(Starts, Never_reading, ::testing::Values(Drain_start::peer_half_closes, Drain_start::idle_drop),
                         [](::testing::TestParamInfo<Drain_start> const& p) {
                             return p.param == Drain_start::peer_half_closes ? "PeerHalfCloses" : "IdleDrop";
                         });

} // namespace

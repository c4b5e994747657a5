// The end of connections: what comes back of a queue that could not be sent, what del_server,
// del_client and shut-down leave behind, and sends to peers that are not (or no longer) there.
#include "tests/INet_Relay/EPoll/relay_support.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <future>

namespace {

using namespace relay_test;
using namespace Quon36;

constexpr int c_small_rcvbuf = 4096;
constexpr std::size_t c_filler = 16u << 20; // far more than both socket buffers hold

class Bounce : public Relay_test, public ::testing::WithParamInterface<Side> {
protected:
    void close_everything() override {
        link_.peer.close();
        link_.listener.close();
    }
    Link link_;
};

// A peer that stops reading lets the queue fill behind a large message; then it resets. Queued
// requests and returns come back, everything else queued disappears.
TEST_P(Bounce, QueuedRequestAndReturnComeBackWhenTheConnectionBreaks) {
    Side const side = GetParam();
    ASSERT_TRUE(open_link(side, &link_, c_small_rcvbuf));
    uint8_t const request = side == Side::accepted ? type::callback : type::call;
    uint8_t const ret = side == Side::accepted ? type::call_return : type::callback_return;
    auto [peer_ret, ack] = Link::acked_returns(side)[0];

    ASSERT_EQ(link_.send(link_.draft(type::event, 20, std::vector<uint8_t>(c_filler, 0x5A))), 0);
    ASSERT_EQ(link_.send(link_.draft(request, 21, pattern(10))), 0);
    ASSERT_EQ(link_.send(link_.draft(ret, 22, pattern(30))), 0);
    ASSERT_EQ(link_.send(link_.draft(type::command_sync, 24, pattern(5))), 0);
    housekeeping(now_ns()); // a heartbeat joins the queue
    // A return from the peer: its acknowledgement joins the queue too.
    Frame_fields r;
    r.type = peer_ret;
    r.msg_num = 23;
    ASSERT_TRUE(link_.peer.send_frame(make_frame(r)));
    ASSERT_TRUE(g_inbox.wait_count(message(peer_ret, 23), 1));

    link_.peer.reset();
    ASSERT_TRUE(g_inbox.wait_count(notice_from(link_.lost_code(), link_.far.port), 1));
    ASSERT_TRUE(g_inbox.wait_count(of_type(error_return_of(request)), 1)) << "the request did not come back";
    ASSERT_TRUE(g_inbox.wait_count(of_type(cancel_of(ret)), 1)) << "the return did not come back";
    stop_relay();

    auto items = g_inbox.snapshot();
    auto count = [&](auto match) { return std::count_if(items.begin(), items.end(), match); };
    EXPECT_EQ(count(notice(link_.lost_code())), 1);
    EXPECT_EQ(count(of_type(error_return_of(request))), 1);
    EXPECT_EQ(count(of_type(cancel_of(ret))), 1);
    EXPECT_EQ(count(of_type(type::heartbeat)), 0) << "a heartbeat came back";
    EXPECT_EQ(count(of_type(ack)), 0) << "an acknowledgement came back";
    EXPECT_EQ(count(of_type(type::command_sync)), 0);
    EXPECT_EQ(count(of_type(type::event)), 0) << "the message being sent came back";
    EXPECT_EQ(count(of_type(request)), 0);
    EXPECT_EQ(count(of_type(ret)), 0);

    uint16_t const gate_to_sender = side == Side::accepted ? 1 : 0; // non-zero towards a stub
    for (uint8_t t : {error_return_of(request), cancel_of(ret)}) {
        Received b = *std::find_if(items.begin(), items.end(), of_type(t));
        SCOPED_TRACE(int(t));
        EXPECT_EQ(b.error(), QUON_ERR_NOT_CONNECTED_TCP_);
        EXPECT_EQ(b.data_size(), 0u);
        EXPECT_TRUE(b.data.empty());
        EXPECT_EQ(b.src.port, link_.far.port) << "source and destination exchanged";
        EXPECT_EQ(b.dst.port, link_.local.port);
        EXPECT_EQ(b.gate_port() != 0, gate_to_sender != 0) << "gate port " << b.gate_port();
    }
    Received cancel = *std::find_if(items.begin(), items.end(), of_type(cancel_of(ret)));
    EXPECT_EQ(cancel.msg_num(), 22);
    EXPECT_EQ(head_timeout(cancel.head), c_word_infinite);
    EXPECT_EQ(std::find_if(items.begin(), items.end(), of_type(error_return_of(request)))->msg_num(), 21);
}

INSTANTIATE_TEST_SUITE_P(Sides, Bounce, ::testing::Values(Side::accepted, Side::outgoing), side_param_name);

using Teardown = Relay_test;

TEST_F(Teardown, DelServerEndsEstablishedAndSettingUpConnections) {
    Address stub = open_stub();
    Link a;
    ASSERT_TRUE(connect_raw_proxy(stub, &a));
    // A second proxy half-way through its block.
    Raw_peer b = Raw_peer::connect_to(stub.port);
    ASSERT_TRUE(b.ok());
    uint16_t const b_port = b.local_port();
    std::vector<uint8_t> half = make_block("half", b_port, stub.port);
    half.resize(500);
    ASSERT_TRUE(b.send_bytes(half));

    Message_fields last = a.draft(type::event, 31, pattern(100));
    ASSERT_EQ(a.send(last), 0);
    del_server(stub);

    // What was queued before still arrives, then the end of stream.
    auto got = a.peer.read_frame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->head, expected_frame(last, 0).head);
    EXPECT_TRUE(a.peer.wait_closed());
    EXPECT_TRUE(b.wait_closed()) << "a connection in set-up outlived its stub";
    a.peer.close();
    ASSERT_TRUE(g_inbox.wait_count(notice_from(c_disconnected_from_client, a.far.port), 1));
    EXPECT_FALSE(Raw_peer::connect_to(stub.port).ok()) << "the listener is still open";

    stop_relay();
    EXPECT_EQ(g_inbox.count(notice(c_disconnected_from_client)), 1u);
    EXPECT_EQ(g_inbox.count([&](Received const& r) { return r.src.port == b_port; }), 0u);
}

// A proxy that reads slowly leaves frames queued when its stub goes: they all still go out, in
// order, and only then the half-close.
TEST_F(Teardown, DelServerHalfClosesBehindTheFramesStillQueued) {
    Address stub = open_stub();
    Link a;
    ASSERT_TRUE(connect_raw_proxy(stub, &a, c_proxy_id, c_small_rcvbuf));
    std::vector<Message_fields> sent = {a.draft(type::event, 1, pattern(c_filler, 1))};
    for (uint16_t n = 2; n <= 4; ++n) sent.push_back(a.draft(type::event, n, pattern(100, n)));
    for (Message_fields const& m : sent) ASSERT_EQ(a.send(m), 0);
    del_server(stub);

    for (Message_fields const& m : sent) {
        auto got = a.peer.read_frame();
        ASSERT_TRUE(got) << "frame " << m.msg_num << " did not arrive";
        EXPECT_EQ(got->head, expected_frame(m, 0).head);
        EXPECT_TRUE(got->data == m.data) << "data of frame " << m.msg_num;
    }
    EXPECT_TRUE(a.peer.wait_closed()) << "no half-close after the last frame";
    a.peer.close();
    ASSERT_TRUE(g_inbox.wait_count(notice_from(c_disconnected_from_client, a.far.port), 1));
}

TEST_F(Teardown, DelClientClosesAfterTheQueueAndRefusesFurtherSends) {
    Link link;
    ASSERT_TRUE(connect_raw_stub(&link));
    Link other;
    ASSERT_TRUE(connect_raw_stub(&other));
    Message_fields last = link.draft(type::call, 41, pattern(50));
    ASSERT_EQ(link.send(last), 0);
    del_client(link.far);

    // A closing link takes nothing more; the caller keeps its token.
    Token t = make_message(link.draft(type::call, 42));
    EXPECT_EQ(send_tcp_client(link.far, t, t.get_header_packet()), QUON_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(gp_memory->get_ref(t.header), 1);
    t.free();

    auto got = link.peer.read_frame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->head, expected_frame(last, c_raw_stub_gate).head);
    EXPECT_TRUE(link.peer.wait_closed()) << "no half-close after the queue";
    link.peer.close();
    ASSERT_TRUE(receive_barrier(other));
    EXPECT_FALSE(is_parked(link.far)) << "a link ended by del_client was parked";
    EXPECT_FALSE(is_established_client(link.far));
    EXPECT_FALSE(is_connecting(link.far));
    EXPECT_EQ(get_gate_port_of_local(link.far), 0);
    stop_relay();
    EXPECT_LE(g_inbox.count(notice_from(c_disconnected_from_server, link.far.port)), 1u);
    EXPECT_EQ(g_inbox.count(of_type(error_return_of(type::call))), 0u) << "the sent request came back";
}

TEST_F(Teardown, RecreatedLinkIsNotDisturbedByTheOldOnesEnd) {
    Raw_listener listener = Raw_listener::open();
    Address const stub = listener.address();
    auto set_up = [&](uint16_t gate, std::size_t nth) {
        Raw_peer p;
        EXPECT_EQ(add_client(stub, c_proxy_id), 0);
        p = listener.accept();
        EXPECT_TRUE(p.ok());
        EXPECT_TRUE(p.read_block(Clock::now() + c_deadline));
        EXPECT_TRUE(p.send_bytes(make_block(c_raw_stub_name, stub.port, gate)));
        EXPECT_TRUE(g_inbox.wait_count(notice(c_connected_to_server), nth));
        return p;
    };
    Raw_peer old_peer = set_up(0x1111, 1);
    del_client(stub);
    Raw_peer new_peer = set_up(0x2222, 2);
    ASSERT_FALSE(HasFailure());

    EXPECT_TRUE(old_peer.wait_closed()) << "the old link was not half-closed";
    old_peer.close();
    Link fresh;
    fresh.side = Side::outgoing;
    fresh.peer = std::move(new_peer);
    fresh.far = stub;
    fresh.local = Address(loopback(), 0x2222, c_proxy_id);
    fresh.wire_gate = 0x2222;
    ASSERT_TRUE(receive_barrier(fresh));

    EXPECT_EQ(g_inbox.count(notice(c_disconnected_from_server)), 0u) << "the old link's end was reported against the new one";
    EXPECT_TRUE(is_established_client(stub));
    EXPECT_EQ(get_gate_port_of_local(stub), 0x2222);
    Message_fields m = fresh.draft(type::call, 51);
    ASSERT_EQ(fresh.send(m), 0);
    auto got = fresh.peer.read_frame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->head, expected_frame(m, 0x2222).head);
    fresh.peer.close();
}

TEST_F(Teardown, ShutdownReleasesQueuesWithoutHandingThemOn) {
    // Peers that do not read, with ordinary buffers so that they can drain quickly at the end.
    Link links[2];
    ASSERT_TRUE(open_link(Side::accepted, &links[0]));
    ASSERT_TRUE(open_link(Side::outgoing, &links[1]));
    for (Link& l : links) {
        ASSERT_EQ(l.send(l.draft(type::event, 1, std::vector<uint8_t>(c_filler, 1))), 0);
        ASSERT_EQ(l.send(l.draft(l.side == Side::accepted ? type::callback : type::call, 2, pattern(8))), 0);
        ASSERT_EQ(l.send(l.draft(l.side == Side::accepted ? type::call_return : type::callback_return, 3)), 0);
    }
    std::size_t const before = g_inbox.size();
    stop_relay();
    finalize_inet();
    initialized_ = false;
    EXPECT_EQ(g_inbox.size(), before) << "shut-down handed messages on";
    for (Link& l : links) {
        EXPECT_TRUE(l.peer.wait_closed()) << side_name(l.side) << " connection left open";
        l.peer.close();
        l.listener.close();
    }
}

TEST_F(Teardown, SendsToPeersWithoutAConnectionAreRefused) {
    Message_fields s;
    s.type = type::call;
    Token t = make_message(s);
    Address nobody(loopback(), 9);
    EXPECT_EQ(send_tcp_client(nobody, t, t.get_header_packet()), QUON_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(send_tcp_server(nobody, t, t.get_header_packet()), QUON_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(gp_memory->get_ref(t.header), 1);
    t.free();

    // A proxy in its set-up exchange is not a connection yet.
    Address stub = open_stub();
    Raw_peer p = Raw_peer::connect_to(stub.port);
    ASSERT_TRUE(p.ok());
    Token u = make_message(s);
    EXPECT_EQ(send_tcp_server(Address(loopback(), p.local_port()), u, u.get_header_packet()),
              QUON_ERR_OBJECT_IS_NOT_EXIST_);
    u.free();
}

// A message whose header announces more data than its block holds would break the framing of
// every frame after it: it is refused, the caller keeps it, and the link carries on intact.
TEST_F(Teardown, MessageAnnouncingMoreThanItsBlockIsRefused) {
    for (Side side : {Side::accepted, Side::outgoing}) {
        SCOPED_TRACE(side_name(side));
        Link link;
        ASSERT_TRUE(open_link(side, &link));
        Message_fields s;
        s.type = type::event;
        s.data = pattern(16, 1);
        Token bad = make_message(s);
        bad.get_header_packet()->header.data_size = 32;
        EXPECT_EQ(link.send(bad), QUON_ERR_TOO_BIG_SIZE_);
        EXPECT_EQ(gp_memory->get_ref(bad.header), 1);
        bad.free();

        s.msg_num = 2;
        Token good = make_message(s);
        ASSERT_EQ(link.send(good), 0);
        auto f = link.peer.read_frame(true, Clock::now() + c_deadline);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->msg_num(), 2);
        EXPECT_EQ(f->data, s.data);
        link.peer.close();
        link.listener.close();
    }
}

// A link ended while it was still setting up, that then completes: it half-closes at once.
TEST_F(Teardown, ClosingLinkThatCompletesItsSetUpSendsItsCloseMarker) {
    Raw_listener listener = Raw_listener::open();
    Address const stub = listener.address();
    ASSERT_EQ(add_client(stub, c_proxy_id), 0);
    Raw_peer peer = listener.accept();
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.read_block(Clock::now() + c_deadline));
    del_client(stub);
    ASSERT_TRUE(peer.send_bytes(make_block(c_raw_stub_name, stub.port, c_raw_stub_gate)));
    auto f = peer.read_frame(false, Clock::now() + c_deadline);
    EXPECT_FALSE(f) << "a frame of type " << (f ? int(f->type()) : -1) << " on a closed link";
    EXPECT_TRUE(peer.wait_closed()) << "the closing link was not half-closed";
    peer.close();
    Link other;
    ASSERT_TRUE(connect_raw_stub(&other));
    ASSERT_TRUE(receive_barrier(other));
    EXPECT_FALSE(is_parked(stub));
    EXPECT_FALSE(is_established_client(stub));
    other.peer.close();
}

// The receive thread holds on the first two frames of code 0xC1 until the test lets each go.
std::mutex g_hold_mutex;
std::condition_variable g_hold_changed;
int g_holds_reached = 0, g_holds_released = 0;

void hold_twice(Received const& r) {
    if (r.type() != type::event || r.code() != 0xC1) return;
    std::unique_lock<std::mutex> lock(g_hold_mutex);
    if (g_holds_reached == 2) return;
    int const mine = ++g_holds_reached;
    g_hold_changed.notify_all();
    g_hold_changed.wait_for(lock, c_deadline, [mine] { return g_holds_released >= mine; });
}

bool wait_holds_reached(int n) {
    std::unique_lock<std::mutex> lock(g_hold_mutex);
    return g_hold_changed.wait_for(lock, c_deadline, [n] { return g_holds_reached >= n; });
}

void release_hold() {
    {
        std::lock_guard<std::mutex> lock(g_hold_mutex);
        ++g_holds_released;
    }
    g_hold_changed.notify_all();
}

// True once an event without data (the stop's marker) is registered in the receive set: the
// stop has been asked of the receive thread by then.
bool stop_marker_registered() {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(epoll_tcp_recv));
    std::string line;
    while (std::getline(info, line)) {
        std::size_t at = line.find("data:");
        if (line.rfind("tfd:", 0) != 0 || at == std::string::npos) continue;
        if (std::stoull(line.substr(at + 5), nullptr, 16) == 0) return true;
    }
    return false;
}

// Under a flood one socket's turn brings thousands of frames: a stop asked while the receive
// thread is in a batch of ready sockets ends it before the next socket, not after the batch.
TEST_F(Teardown, AStopAskedWithinABatchOfReadySocketsIsHeededBeforeTheNextSocket) {
    Link first, a, b;
    ASSERT_TRUE(open_link(Side::accepted, &first));
    ASSERT_TRUE(connect_raw_proxy(stub_, &a, "proxy-a"));
    ASSERT_TRUE(connect_raw_proxy(stub_, &b, "proxy-b"));
    g_holds_reached = g_holds_released = 0;
    g_inbox.set_hook(&hold_twice);
    auto frame_of = [](uint16_t n) {
        Frame_fields f;
        f.type = type::event;
        f.code = 0xC1;
        f.msg_num = n;
        return make_frame(f);
    };
    // The receive thread holds inside the first link's turn while the other two get ready.
    ASSERT_TRUE(first.peer.send_frame(frame_of(1)));
    ASSERT_TRUE(wait_holds_reached(1));
    ASSERT_TRUE(a.peer.send_frame(frame_of(2)));
    ASSERT_TRUE(b.peer.send_frame(frame_of(3)));
    ASSERT_TRUE(eventually([&] {
        int unsent_a = -1, unsent_b = -1;
        return ioctl(a.peer.fd(), SIOCOUTQ, &unsent_a) == 0 && ioctl(b.peer.fd(), SIOCOUTQ, &unsent_b) == 0 &&
               unsent_a == 0 && unsent_b == 0;
    })) << "the frames never reached the relay's sockets";
    // Its next wait finds both ready at once; it holds in the turn of whichever comes first.
    release_hold();
    ASSERT_TRUE(wait_holds_reached(2));
    running_ = false;
    auto stopped = std::async(std::launch::async, [] { Quon36::stop_inet(); });
    ASSERT_TRUE(eventually([] { return stop_marker_registered(); }))
        << "the stop never reached the receive thread";
    release_hold();
    ASSERT_EQ(stopped.wait_for(c_stop_deadline), std::future_status::ready) << "stop_inet did not return";
    g_inbox.set_hook(nullptr);
    auto handed = g_inbox.all([](Received const& r) { return r.type() == type::event && r.code() == 0xC1; });
    EXPECT_EQ(handed.size(), 2u)
        << "the receive thread went on to the next ready socket after its stop was asked";
}

} // namespace

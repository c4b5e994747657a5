// The set-up exchange of both roles, byte by byte against raw peers, and the endpoints' opening.
#include "tests/INet_Relay/EPoll/relay_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>

namespace {

using namespace relay_test;
using namespace Quon36;

using Handshake = Relay_test;

TEST_F(Handshake, AcceptedSideAnswersOneExactBlockAfterTheWholeOfTheProxys) {
    Address stub = open_stub(c_stub_name);
    Raw_peer peer = Raw_peer::connect_to(stub.port);
    ASSERT_TRUE(peer.ok());
    uint16_t const mine = peer.local_port();

    // Three pieces; the stub must not answer before the last one.
    ASSERT_TRUE(peer.send_in_pieces(make_block(c_proxy_id, mine, stub.port), {300, 1000}, true));
    auto answer = peer.read_block(Clock::now() + c_deadline);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id(), c_stub_name);
    EXPECT_TRUE(answer->id_zero_filled());
    EXPECT_TRUE(answer->banner_well_formed());
    EXPECT_EQ(answer->port_of_sender(), stub.port);
    EXPECT_EQ(answer->port_of_receiver(), mine) << "the proxy's port as accepted";

    ASSERT_TRUE(g_inbox.wait_count(notice(c_connected_from_client), 1));
    Received up = *g_inbox.find(notice(c_connected_from_client));
    EXPECT_EQ(up.src.ip, loopback());
    EXPECT_EQ(up.src.port, mine);
    EXPECT_EQ(up.src_id, c_proxy_id);
    EXPECT_EQ(up.dst.ip, loopback());
    EXPECT_EQ(up.dst.port, stub.port);
    EXPECT_EQ(up.dst_id, c_stub_name);
    EXPECT_EQ(up.gate_port(), mine) << "stub-bound notices carry the proxy's port";
    EXPECT_EQ(up.error(), 0);
    EXPECT_EQ(up.data_size(), 0u);
    EXPECT_EQ(head_timeout(up.head), c_word_infinite);
    EXPECT_EQ(up.mct_if, loopback());

    // The block was exactly 1024 bytes: the very next bytes are the first frame.
    Link link;
    link.side = Side::accepted;
    link.local = Address(loopback(), stub.port, c_stub_name);
    link.far = Address(loopback(), mine, c_proxy_id);
    Message_fields m = link.draft(type::event, 5, pattern(3));
    ASSERT_EQ(link.send(m), 0);
    Frame first;
    ASSERT_TRUE(peer.read_exact(first.head.data(), 20, Clock::now() + c_deadline));
    EXPECT_EQ(first.head, expected_frame(m, 0).head);

    stop_relay();
    EXPECT_EQ(g_inbox.count(notice(c_connected_from_client)), 1u);
    EXPECT_EQ(g_inbox.count(notice(c_disconnected_from_client)), 0u);
}

TEST_F(Handshake, OutgoingSideSendsOneExactBlockAndWaitsForTheWholeOfTheStubs) {
    Raw_listener listener = Raw_listener::open();
    ASSERT_TRUE(listener.ok());
    Address stub = listener.address();

    testing::internal::CaptureStdout();
    int rc = add_client(stub, c_proxy_id);
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(printed, "(update)\n");

    Raw_peer peer = listener.accept();
    ASSERT_TRUE(peer.ok());
    auto block = peer.read_block(Clock::now() + c_deadline);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->id(), c_proxy_id);
    EXPECT_TRUE(block->id_zero_filled());
    EXPECT_TRUE(block->banner_well_formed());
    EXPECT_EQ(block->port_of_sender(), peer.remote_port()) << "the proxy's own port";
    EXPECT_EQ(block->port_of_receiver(), stub.port);

    EXPECT_EQ(get_gate_port_of_local(stub), 0) << "not established before the stub's block";
    // Three pieces, cutting through the id and between the two ports; nothing may come back and
    // the link may not be reported before the last.
    std::vector<uint8_t> answer = make_block(c_raw_stub_name, stub.port, c_raw_stub_gate);
    std::size_t const cuts[] = {0, 900, 1022, c_block_size};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(peer.send_bytes(answer.data() + cuts[i], cuts[i + 1] - cuts[i], Clock::now() + c_deadline));
        if (i < 2) {
            EXPECT_TRUE(peer.quiet_for(50ms));
            EXPECT_EQ(g_inbox.count(notice(c_connected_to_server)), 0u) << "reported after piece " << i + 1;
        }
    }

    ASSERT_TRUE(g_inbox.wait_count(notice(c_connected_to_server), 1));
    Received up = *g_inbox.find(notice(c_connected_to_server));
    EXPECT_EQ(up.src.ip, loopback());
    EXPECT_EQ(up.src.port, stub.port);
    EXPECT_EQ(up.src_id, c_raw_stub_name);
    EXPECT_EQ(up.dst.ip, loopback());
    EXPECT_EQ(up.dst.port, c_raw_stub_gate);
    EXPECT_EQ(up.dst_id, c_proxy_id);
    EXPECT_EQ(up.gate_port(), 0) << "proxy-bound notices carry no gate port";
    EXPECT_EQ(up.error(), 0);
    EXPECT_EQ(up.data_size(), 0u);
    EXPECT_EQ(head_timeout(up.head), c_word_infinite);
    EXPECT_EQ(up.mct_if, loopback());
    EXPECT_EQ(get_gate_port_of_local(stub), c_raw_stub_gate);

    // Nothing followed the 1024 bytes: the next bytes are the first frame, with the gate port.
    Link link;
    link.side = Side::outgoing;
    link.local = Address(loopback(), c_raw_stub_gate, c_proxy_id);
    link.far = stub;
    Message_fields m = link.draft(type::call, 6);
    ASSERT_EQ(link.send(m), 0);
    Frame first;
    ASSERT_TRUE(peer.read_exact(first.head.data(), 20, Clock::now() + c_deadline));
    EXPECT_EQ(first.head, expected_frame(m, c_raw_stub_gate).head);

    stop_relay();
    EXPECT_EQ(g_inbox.count(notice(c_connected_to_server)), 1u);
    EXPECT_EQ(g_inbox.count(notice(c_disconnected_from_server)), 0u);
}

TEST_F(Handshake, AcceptedSideRoutesByItsOwnPortNotByThePeersWord) {
    Address stub = open_stub(c_stub_name);
    Link link;
    uint16_t const bogus = static_cast<uint16_t>(stub.port ^ 0x5555);
    ASSERT_TRUE(connect_raw_proxy(stub, &link, c_proxy_id, 0, bogus));

    Received up = *g_inbox.find(notice(c_connected_from_client));
    EXPECT_EQ(up.dst.port, stub.port) << "the notice follows the port the peer wrote";

    // Whatever gate port the proxy writes, the stub side gets one set by the direction.
    Frame_fields a;
    a.msg_num = 1;
    a.gate_port = 0;
    Frame_fields b;
    b.msg_num = 2;
    b.gate_port = 0x1234;
    ASSERT_TRUE(link.peer.send_frame(make_frame(a)));
    ASSERT_TRUE(link.peer.send_frame(make_frame(b)));
    ASSERT_TRUE(g_inbox.wait_count(of_type(type::event), 2));
    auto got = g_inbox.all(of_type(type::event));
    ASSERT_EQ(got.size(), 2u);
    for (auto const& r : got) {
        EXPECT_EQ(r.dst.port, stub.port) << "msg " << r.msg_num();
        EXPECT_NE(r.gate_port(), 0) << "msg " << r.msg_num();
    }
    EXPECT_EQ(got[0].gate_port(), got[1].gate_port()) << "the gate port followed what the peer wrote";
}

// A raw proxy set up with `stub` from `local_port` (0: any); SO_REUSEADDR lets two of them share
// a local port towards different stubs, as the system may give one port towards several peers.
Raw_peer proxy_from(uint16_t local_port, Address stub) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in self = raw_wire::ipv4_addr(loopback(), local_port);
    sockaddr_in to = raw_wire::ipv4_addr(loopback(), stub.port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return Raw_peer();
    }
    Raw_peer peer(fd);
    if (!peer.send_bytes(make_block(c_proxy_id, peer.local_port(), stub.port)) || !peer.read_block()) return Raw_peer();
    return peer;
}

// One proxy address connected to two stubs: two connections, each reported to its own stub, and a
// message to the proxy goes on the connection of the stub that sends it (its source port). A
// sender without a connection of its own to the proxy, or naming no stub (port 0), takes the
// proxy's connection to the stub of the lowest port.
TEST_F(Handshake, OneProxyAddressAtTwoStubsIsTwoConnectionsChosenByTheSendingStub) {
    Address const a = open_stub("stub-a");
    Address const b = open_stub("stub-b");
    Raw_peer to_a = proxy_from(0, a);
    ASSERT_TRUE(to_a.ok());
    Raw_peer to_b = proxy_from(to_a.local_port(), b);
    ASSERT_TRUE(to_b.ok());
    uint16_t const mine = to_a.local_port();
    ASSERT_EQ(to_b.local_port(), mine);
    auto up_at = [mine](uint16_t code, uint16_t stub_port) {
        return [=](Received const& r) { return r.is_notice(code) && r.src.port == mine && r.dst.port == stub_port; };
    };
    ASSERT_TRUE(g_inbox.wait_count(up_at(c_connected_from_client, a.port), 1));
    ASSERT_TRUE(g_inbox.wait_count(up_at(c_connected_from_client, b.port), 1));
    Address const proxy(loopback(), mine);

    struct Route_case {
        char const* what;
        uint16_t src_port;
        Raw_peer* on;
    };
    uint16_t const no_stub = static_cast<uint16_t>(a.port ^ b.port ^ 0x4000);
    Raw_peer* const lowest = a.port < b.port ? &to_a : &to_b;
    Raw_peer* const highest = a.port < b.port ? &to_b : &to_a;
    uint16_t const high_port = std::max(a.port, b.port);
    Route_case const cases[] = {
        {"from the stub of the higher port", high_port, highest},
        {"from the stub of the lower port", std::min(a.port, b.port), lowest},
        {"from no stub", 0, lowest},
        {"from a port without a stub", no_stub, lowest},
        {"from the stub of the higher port again", high_port, highest},
    };
    uint16_t number = 1;
    for (Route_case const& c : cases) {
        SCOPED_TRACE(c.what);
        Message_fields m;
        m.msg_num = number++;
        m.src = Address(loopback(), c.src_port);
        m.dst = proxy;
        Token t = make_message(m);
        int rc = send_tcp_server(proxy, t, t.get_header_packet());
        if (rc != 0) t.free();
        ASSERT_EQ(rc, 0);
        auto f = c.on->read_frame();
        ASSERT_TRUE(f) << "nothing on the chosen connection";
        EXPECT_EQ(f->msg_num(), m.msg_num);
        for (Raw_peer* p : {&to_a, &to_b}) {
            EXPECT_FALSE(p->read_frame(true, Clock::now() + 50ms)) << "a frame on connection " << (p == &to_a ? 'a' : 'b');
        }
    }

    // With the lower port's connection gone, the stub of that port takes the one left, and the
    // proxy's loss there is reported to that stub alone.
    lowest->close();
    uint16_t const low_port = std::min(a.port, b.port);
    ASSERT_TRUE(g_inbox.wait_count(up_at(c_disconnected_from_client, low_port), 1));
    EXPECT_EQ(g_inbox.count(up_at(c_disconnected_from_client, high_port)), 0u);
    Message_fields m;
    m.msg_num = number;
    m.src = Address(loopback(), low_port);
    m.dst = proxy;
    Token t = make_message(m);
    int rc = send_tcp_server(proxy, t, t.get_header_packet());
    if (rc != 0) t.free();
    ASSERT_EQ(rc, 0);
    auto f = highest->read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->msg_num(), number);
}

TEST_F(Handshake, OutgoingSideClearsTheGatePortOfReceivedFrames) {
    Link link;
    ASSERT_TRUE(connect_raw_stub(&link));
    Frame_fields f;
    f.gate_port = 0x1234; // a stub that claims to be a proxy must not reach a local stub
    ASSERT_TRUE(link.peer.send_frame(make_frame(f)));
    ASSERT_TRUE(g_inbox.wait_count(of_type(type::event), 1));
    EXPECT_EQ(g_inbox.find(of_type(type::event))->gate_port(), 0);
}

// Ids: a received id without a terminator is cut at 127 characters; ids stay readable in the
// messages that point at them after their connection has gone.
class Handshake_id : public Relay_test, public ::testing::WithParamInterface<Side> {};

TEST_P(Handshake_id, UnterminatedPeerIdIsCutAt127AndOutlivesItsConnection) {
    std::string const long_id(128, 'x');
    std::string const cut(127, 'x');
    Link link;
    uint16_t up_code;
    if (GetParam() == Side::accepted) {
        Address stub = open_stub();
        link.side = Side::accepted;
        link.peer = Raw_peer::connect_to(stub.port);
        ASSERT_TRUE(link.peer.ok());
        ASSERT_TRUE(link.peer.send_bytes(make_block(long_id, link.peer.local_port(), stub.port)));
        ASSERT_TRUE(link.peer.read_block(Clock::now() + c_deadline));
        link.far = Address(loopback(), link.peer.local_port());
        up_code = c_connected_from_client;
    } else {
        link.side = Side::outgoing;
        link.listener = Raw_listener::open();
        link.far = link.listener.address();
        ASSERT_EQ(add_client(link.far, c_proxy_id), 0);
        link.peer = link.listener.accept();
        ASSERT_TRUE(link.peer.ok());
        ASSERT_TRUE(link.peer.read_block(Clock::now() + c_deadline));
        ASSERT_TRUE(link.peer.send_bytes(make_block(long_id, link.far.port, c_raw_stub_gate)));
        up_code = c_connected_to_server;
    }
    ASSERT_TRUE(g_inbox.wait_count(notice(up_code), 1));
    EXPECT_EQ(g_inbox.find(notice(up_code))->src_id, cut);

    ASSERT_TRUE(link.peer.send_frame(make_frame(Frame_fields{})));
    ASSERT_TRUE(g_inbox.wait_count(of_type(type::event), 1));
    EXPECT_EQ(g_inbox.find(of_type(type::event))->src_id, cut);

    link.peer.close();
    ASSERT_TRUE(g_inbox.wait_count(notice(link.lost_code()), 1));
    EXPECT_EQ(g_inbox.find(notice(link.lost_code()))->src_id, cut);
    stop_relay();
    // The connection is gone; the kept messages still point at a live id.
    for (auto const& r : g_inbox.snapshot()) {
        ASSERT_NE(r.packet, nullptr);
        ASSERT_NE(r.packet->src.id, nullptr);
        EXPECT_EQ(std::string(r.packet->src.id), cut);
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, Handshake_id, ::testing::Values(Side::accepted, Side::outgoing), side_param_name);

// A connection is reported only once it is ready to receive, so whoever counts blocks at the report
// already counts those the connection holds for itself: the peer's first frame arrives in a block
// that was live then.
std::atomic<std::size_t> g_live_at_report{0};
std::atomic<std::size_t> g_live_at_frame{0};

// On the relay's thread, as each item is handed up (a frame before its connection takes its next block).
void note_live_blocks(Received const& r) {
    if (r.is_notice(c_connected_from_client) || r.is_notice(c_connected_to_server))
        g_live_at_report.store(gp_memory->get_live_blocks());
    else if (r.type() == type::event)
        g_live_at_frame.store(gp_memory->get_live_blocks());
}

class Handshake_ready : public Relay_test, public ::testing::WithParamInterface<Side> {
protected:
    void close_everything() override {
        link_.peer.close();
        link_.listener.close();
    }
    Link link_;
};

TEST_P(Handshake_ready, AConnectionIsReportedReadyToReceive) {
    g_inbox.set_hook(&note_live_blocks);
    ASSERT_TRUE(open_link(GetParam(), &link_));
    ASSERT_TRUE(link_.peer.send_frame(make_frame(Frame_fields{})));
    ASSERT_TRUE(g_inbox.wait_count(of_type(type::event), 1));
    EXPECT_EQ(g_live_at_frame.load(), g_live_at_report.load())
        << "the connection took a block for receiving after it was reported";
}

INSTANTIATE_TEST_SUITE_P(Sides, Handshake_ready, ::testing::Values(Side::accepted, Side::outgoing), side_param_name);

TEST_F(Handshake, AnyThousandTwentyFourBytesAreABlock) {
    Address stub = open_stub(c_stub_name);
    Raw_peer peer = Raw_peer::connect_to(stub.port);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.send_bytes(std::vector<uint8_t>(c_block_size, 0xFF)));
    auto answer = peer.read_block(Clock::now() + c_deadline);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->port_of_receiver(), peer.local_port());
    ASSERT_TRUE(g_inbox.wait_count(notice(c_connected_from_client), 1));
    Received up = *g_inbox.find(notice(c_connected_from_client));
    EXPECT_EQ(up.src_id, std::string(127, '\xFF'));
    EXPECT_EQ(up.dst.port, stub.port);
}

TEST_F(Handshake, GarbageShorterThanABlockEndsTheConnectionSilently) {
    Address stub = open_stub();
    Raw_peer peer = Raw_peer::connect_to(stub.port);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.send_bytes(std::vector<uint8_t>{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.',
                                                     '1', '\r', '\n', '\r', '\n'}));
    peer.shutdown_write();
    EXPECT_TRUE(peer.wait_closed()) << "the stub kept a connection whose set-up ended";

    // The raw stub side: a stub that answers with garbage and goes away.
    Raw_listener listener = Raw_listener::open();
    ASSERT_EQ(add_client(listener.address(), c_proxy_id), 0);
    Raw_peer stub_peer = listener.accept();
    ASSERT_TRUE(stub_peer.ok());
    ASSERT_TRUE(stub_peer.read_block(Clock::now() + c_deadline));
    ASSERT_TRUE(stub_peer.send_bytes(std::vector<uint8_t>(100, 'Z')));
    stub_peer.close();
    EXPECT_TRUE(eventually([&] { return is_parked(listener.address()); })) << "a failed set-up parks the link";

    stop_relay();
    EXPECT_EQ(g_inbox.size(), 0u) << "a connection that never came up must not be reported";
}

TEST_F(Handshake, EmptyStubNameAndOverlongProxyId) {
    Address stub = open_stub("");
    Raw_peer peer = Raw_peer::connect_to(stub.port);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.send_bytes(make_block(c_proxy_id, peer.local_port(), stub.port)));
    auto answer = peer.read_block(Clock::now() + c_deadline);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id(), "");
    EXPECT_TRUE(answer->id_zero_filled());

    static std::string const long_proxy_id(200, 'p');
    Raw_listener listener = Raw_listener::open();
    ASSERT_EQ(add_client(listener.address(), long_proxy_id.c_str()), 0);
    Raw_peer stub_peer = listener.accept();
    ASSERT_TRUE(stub_peer.ok());
    auto block = stub_peer.read_block(Clock::now() + c_deadline);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->id(), std::string(127, 'p'));
}

TEST_F(Handshake, AddServerOnATakenPortFailsAndLeavesNothing) {
    Raw_listener holder = Raw_listener::open();
    ASSERT_TRUE(holder.ok());
    Address a(0, holder.port(), c_stub_name);
    EXPECT_EQ(add_server(&a), EADDRINUSE);
    {
        std::lock_guard<std::recursive_mutex> lock(g_listen_map_lock);
        EXPECT_EQ(g_listen_map.count(holder.port()), 0u);
    }
    // The port still belongs to its holder.
    Raw_peer peer = Raw_peer::connect_to(holder.port());
    ASSERT_TRUE(peer.ok());
    EXPECT_TRUE(holder.accept().ok());
}

TEST_F(Handshake, AddClientWhereNothingListensParksTheLinkSilently) {
    uint16_t port;
    {
        Raw_listener probe = Raw_listener::open();
        port = probe.port();
    }
    Address stub(loopback(), port);
    EXPECT_EQ(add_client(stub, c_proxy_id), 0);
    EXPECT_TRUE(eventually([&] { return is_parked(stub); }));
    EXPECT_FALSE(is_connecting(stub));
    EXPECT_FALSE(is_established_client(stub));

    Message_fields s;
    s.type = type::call;
    Token t = make_message(s);
    EXPECT_EQ(send_tcp_client(stub, t, t.get_header_packet()), QUON_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(gp_memory->get_ref(t.header), 1) << "the caller keeps a refused token";
    t.free();

    del_client(stub);
    EXPECT_FALSE(is_parked(stub));
    del_client(stub); // finds nothing
    stop_relay();
    EXPECT_EQ(g_inbox.size(), 0u);
}

// TCP_NODELAY on established sockets follows the configuration, explicitly both ways (an accepted
// socket would otherwise inherit the listener's setting).
struct Nagle_case {
    char const* name;
    Side side;
    bool nagle_off;
};

class Handshake_nagle : public Relay_test, public ::testing::WithParamInterface<Nagle_case> {
protected:
    void configure() override {
        (GetParam().side == Side::accepted ? g_server_nagle_off_use : g_client_nagle_off_use) = GetParam().nagle_off;
    }
    void TearDown() override {
        Relay_test::TearDown();
        g_server_nagle_off_use = true;
        g_client_nagle_off_use = true;
    }
    void close_everything() override {
        link_.peer.close();
        link_.listener.close();
    }
    Link link_;
};

TEST_P(Handshake_nagle, EstablishedSocketFollowsTheSetting) {
    ASSERT_TRUE(open_link(GetParam().side, &link_));
    int fd = -1;
    if (GetParam().side == Side::accepted) {
        std::lock_guard<std::recursive_mutex> lock(g_establish_server_map_lock);
        auto found = g_establish_server_map.find(Accepted_key{link_.far, link_.local.port});
        ASSERT_NE(found, g_establish_server_map.end());
        fd = found->second->socket;
    } else {
        std::lock_guard<std::recursive_mutex> lock(g_client_lock);
        auto found = g_establish_client_map.find(link_.far);
        ASSERT_NE(found, g_establish_client_map.end());
        fd = found->second->socket;
    }
    int on = -1;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_EQ(on != 0, GetParam().nagle_off);
}

Nagle_case const c_nagle_cases[] = {
    {"accepted_nodelay", Side::accepted, true},
    {"accepted_nagle", Side::accepted, false},
    {"outgoing_nodelay", Side::outgoing, true},
    {"outgoing_nagle", Side::outgoing, false},
};

INSTANTIATE_TEST_SUITE_P(All, Handshake_nagle, ::testing::ValuesIn(c_nagle_cases),
                         [](::testing::TestParamInfo<Nagle_case> const& p) { return std::string(p.param.name); });

// CPU time of the whole process.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Out of descriptors: opening a stub fails with the error, a pending connection is not accepted
// in a busy loop, and once descriptors are back a housekeeping pass lets it in.
TEST_F(Handshake, RunningOutOfDescriptorsIsAnOrdinaryFailure) {
    Address stub = open_stub();
    int const pending = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(pending, 0);
    Raw_peer peer(pending);

    Descriptor_hog hog;
    ASSERT_TRUE(hog.lowered());

    Address second(0, 0, "second");
    int const rc = add_server(&second);
    sockaddr_in a = loopback_addr(stub.port);
    int const connected = ::connect(pending, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // While the pending connection cannot be accepted, the relay must not spin on it.
    double const cpu_before = cpu_seconds();
    bool const quiet = peer.quiet_for(500ms);
    double const cpu_used = cpu_seconds() - cpu_before;
    hog.give_back();

    EXPECT_EQ(rc, EMFILE) << "add_server without descriptors";
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(quiet);
    EXPECT_LT(cpu_used, 0.25) << "the relay spun while it could not accept";

    housekeeping(now_ns());
    ASSERT_TRUE(peer.send_bytes(make_block(c_proxy_id, peer.local_port(), stub.port)));
    EXPECT_TRUE(peer.read_block(Clock::now() + c_deadline)) << "the connection was never accepted";
    EXPECT_TRUE(g_inbox.wait_count(notice(c_connected_from_client), 1));
}

} // namespace

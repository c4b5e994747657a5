// Limited resources: peer ids, local ports, descriptors, a link that meets itself, and records
// that a shut-down finds outside every table.
#include "tests/INet_Relay/EPoll/relay_support.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <set>

namespace {

using namespace relay_test;
using namespace Quon36;

using Resources = Relay_test;

// Ids live as long as something holds them: peers inventing names cannot use them up for anyone.
TEST_F(Resources, PeerIdsGoWithTheirConnectionsAndMessages) {
    Address stub = open_stub();
    long const base_ids = live_ids();
    constexpr int c_peers = 300;
    for (int i = 0; i < c_peers; ++i) {
        std::string id = "invented-" + std::to_string(i);
        Link link;
        ASSERT_TRUE(connect_raw_proxy(stub, &link, id.c_str()));
        link.peer.close();
        ASSERT_TRUE(g_inbox.wait_count(notice_from(c_disconnected_from_client, link.far.port), 1));
    }
    // A message keeps its sender's id readable after the connection has gone.
    Link last;
    ASSERT_TRUE(connect_raw_proxy(stub, &last, "kept-by-its-message"));
    Frame_fields f;
    f.type = type::event;
    f.msg_num = 77;
    ASSERT_TRUE(last.peer.send_frame(make_frame(f)));
    ASSERT_TRUE(g_inbox.wait_count(message(type::event, 77), 1));
    last.peer.close();
    ASSERT_TRUE(g_inbox.wait_count(notice_from(c_disconnected_from_client, last.far.port), 1));
    ASSERT_TRUE(eventually([] { return live_tcp_records() == 0; }));
    auto kept = g_inbox.find(message(type::event, 77));
    ASSERT_TRUE(kept && kept->packet != nullptr);
    ASSERT_NE(kept->packet->src.id, nullptr);
    EXPECT_STREQ(kept->packet->src.id, "kept-by-its-message");

    // Once the messages are gone too, so are the names; the stub's own name stays.
    g_inbox.clear();
    EXPECT_TRUE(eventually([&] {
        inet_interval_event();
        return live_ids() <= base_ids;
    })) << live_ids() << " ids live, " << base_ids << " before the peers came";
    Link fresh;
    ASSERT_TRUE(connect_raw_proxy(stub, &fresh, "after-the-crowd"));
    auto up = g_inbox.find(notice_from(c_connected_from_client, fresh.far.port));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->src_id, "after-the-crowd");
    EXPECT_EQ(up->dst_id, c_stub_name);
}

// A connection that goes quiet keeps no block of the messages it handed up once they are
// released: housekeeping lets go of their pins while the connection stays.
TEST_F(Resources, ReleasedArrivalsOfAQuietConnectionGoAtTheNextHousekeeping) {
    Link link;
    ASSERT_TRUE(open_link(Side::accepted, &link));
    // Each arrives while the ones before are still held, so no pin finds anything to let go.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(receive_barrier(link));
    stop_relay(); // nothing allocates for the connection from here on
    std::size_t const held = g_inbox.size();
    std::size_t const before = gp_memory->get_live_blocks();
    g_inbox.clear();
    inet_interval_event();
    EXPECT_EQ(gp_memory->get_live_blocks(), before - held) << "blocks of released arrivals still pinned";
    link.peer.close();
}

// With only one local port, which is also the port dialled, a connect meets itself; that is a
// failed connect, and the port stays free for the stub it was meant for.
TEST_F(Resources, LinkThatMeetsItselfIsAFailedConnect) {
    uint16_t const port = 20100;
    Port_range range;
    if (!range.narrow_to(port)) GTEST_SKIP() << "the namespace's local port range cannot be changed";
    Address const stub(loopback(), port);
    ASSERT_EQ(add_client(stub, c_proxy_id), 0);
    EXPECT_TRUE(eventually([&] { return is_parked(stub); })) << "the link to itself was not a failed connect";
    range.restore();
    EXPECT_EQ(g_inbox.count(notice(c_connected_to_server)), 0u) << "a link to itself was reported up";

    // The failed link's socket goes once the relay threads have moved on; then the port is free.
    Address real(0, port, "real");
    int rc = -1;
    EXPECT_TRUE(eventually([&] { return (rc = add_server(&real)) == 0; }))
        << "the port dialled could not be taken by its stub: " << rc;
    if (rc == 0) del_server(real);
    del_client(stub);
}

// Links to different stubs may share a local port: more links than the local range has ports all
// come up, keep working, and go quickly.
TEST_F(Resources, MoreLinksThanLocalPorts) {
    constexpr int c_ports = 8;
    constexpr int c_links = 20;
    std::vector<Raw_listener> stubs;
    for (int i = 0; i < c_links; ++i) {
        stubs.push_back(Raw_listener::open());
        ASSERT_TRUE(stubs.back().ok());
    }
    Port_range range;
    if (!range.narrow(20200, 20200 + c_ports - 1)) GTEST_SKIP() << "the namespace's local port range cannot be changed";
    std::vector<Raw_peer> peers;
    for (auto& s : stubs) {
        ASSERT_EQ(add_client(s.address(), c_proxy_id), 0);
        EXPECT_FALSE(is_parked(s.address())) << "no local port for the link to " << s.port();
    }
    for (auto& s : stubs) {
        if (is_parked(s.address())) continue;
        peers.push_back(s.accept());
        ASSERT_TRUE(peers.back().ok());
        ASSERT_TRUE(peers.back().read_block());
        ASSERT_TRUE(peers.back().send_bytes(make_block(c_raw_stub_name, s.port(), c_raw_stub_gate)));
    }
    range.restore();
    EXPECT_TRUE(g_inbox.wait_count(notice(c_connected_to_server), c_links));

    // Every link carries messages.
    for (std::size_t i = 0; i < peers.size(); ++i) {
        Message_fields s;
        s.type = type::call;
        s.msg_num = static_cast<uint16_t>(i);
        Token t = make_message(s);
        ASSERT_EQ(send_tcp_client(stubs[i].address(), t, t.get_header_packet()), 0);
        auto f = peers[i].read_frame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->msg_num(), i);
    }
    for (auto& s : stubs) del_client(s.address());
    for (auto& p : peers) EXPECT_TRUE(p.wait_closed());
    peers.clear();
    EXPECT_TRUE(g_inbox.wait_count(notice(c_disconnected_from_server), c_links));
    EXPECT_TRUE(eventually([] { return live_tcp_records() == 0; }));
}

// Links to several addresses of one stub take local ports of their own while ports are free: the
// stub knows its peers by address, and links sharing a port would be one peer there, the later
// ones dropped unreported. A narrow range makes a shared port all but certain otherwise.
TEST_F(Resources, LinksToAddressesOfOneStubKeepPortsOfTheirOwn) {
    constexpr int c_links = 12;
    Address stub = open_stub();
    Port_range range;
    if (!range.narrow(20400, 20415)) GTEST_SKIP() << "the namespace's local port range cannot be changed";
    std::vector<Address> addresses;
    for (int i = 0; i < c_links; ++i) {
        addresses.emplace_back(ipv4(("127.0.0." + std::to_string(i + 1)).c_str()), stub.port);
        ASSERT_EQ(add_client(addresses.back(), c_proxy_id), 0);
    }
    EXPECT_TRUE(g_inbox.wait_count(notice(c_connected_to_server), c_links));
    range.restore();
    EXPECT_TRUE(g_inbox.wait_count(notice(c_connected_from_client), c_links))
        << g_inbox.count(notice(c_connected_from_client)) << " of " << c_links << " links reached the stub";
    std::set<uint16_t> ports;
    for (auto const& r : g_inbox.snapshot())
        if (r.is_notice(c_connected_from_client)) ports.insert(r.src.port);
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(c_links)) << "links shared a local port";
    EXPECT_EQ(g_inbox.count(notice(c_disconnected_from_server)), 0u) << "a link was lost";
    for (Address const& a : addresses) del_client(a);
    EXPECT_TRUE(g_inbox.wait_count(notice(c_disconnected_from_server), c_links));
    del_server(stub);
}

// With every local port held by a link to one stub, a link to yet another address of that stub
// finds no port it may share: it waits parked rather than coming up as a second peer on a port
// the stub already knows (and being dropped there). A link to another stub still shares one.
TEST_F(Resources, PortsHeldByLinksToAStubAreNotSharedWithItsOtherAddresses) {
    constexpr int c_ports = 4;
    constexpr uint16_t c_low = 20500;
    Address stub = open_stub();
    Raw_listener other = Raw_listener::open();
    ASSERT_TRUE(other.ok());
    Port_range range;
    if (!range.narrow(c_low, c_low + c_ports - 1)) GTEST_SKIP() << "the namespace's local port range cannot be changed";
    std::vector<Address> addresses;
    for (int i = 0; i < c_ports; ++i) {
        addresses.emplace_back(ipv4(("127.0.0." + std::to_string(i + 1)).c_str()), stub.port);
        ASSERT_EQ(add_client(addresses.back(), c_proxy_id), 0);
    }
    ASSERT_TRUE(g_inbox.wait_count(notice(c_connected_from_client), c_ports));

    Address extra(ipv4(("127.0.0." + std::to_string(c_ports + 1)).c_str()), stub.port);
    ASSERT_EQ(add_client(extra, c_proxy_id), 0);
    EXPECT_TRUE(is_parked(extra)) << "a link to the stub took a port another link to it holds";

    ASSERT_EQ(add_client(other.address(), c_proxy_id), 0);
    EXPECT_FALSE(is_parked(other.address())) << "a link to another stub found no port to share";
    {
        Raw_peer shared = other.accept();
        range.restore();
        ASSERT_TRUE(shared.ok());
        ASSERT_TRUE(shared.read_block());
        ASSERT_TRUE(shared.send_bytes(make_block(c_raw_stub_name, other.port(), c_raw_stub_gate)));
        EXPECT_TRUE(g_inbox.wait_count(notice_from(c_connected_to_server, other.port()), 1));
        EXPECT_GE(shared.remote_port(), c_low);
        EXPECT_LT(shared.remote_port(), c_low + c_ports);
        del_client(other.address());
        EXPECT_TRUE(shared.wait_closed());
    }
    del_client(extra);
    for (Address const& a : addresses) del_client(a);
    // The links to the stub and the one to the other stub; the parked one never came up.
    EXPECT_TRUE(g_inbox.wait_count(notice(c_disconnected_from_server), c_ports + 1));
    del_server(stub);
}

// With every local port taken, a new link fails alone and waits parked; the established one goes
// on, and once a port is free again a later attempt succeeds.
TEST_F(Resources, LinkWithoutALocalPortFailsAlone) {
    Link established;
    ASSERT_TRUE(connect_raw_stub(&established));
    Raw_listener other = Raw_listener::open();
    ASSERT_TRUE(other.ok());
    uint16_t const port = 20300;
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a = raw_wire::ipv4_addr(INADDR_ANY, port);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Port_range range;
    if (!range.narrow_to(port)) {
        ::close(holder);
        GTEST_SKIP() << "the namespace's local port range cannot be changed";
    }
    EXPECT_EQ(add_client(other.address(), c_proxy_id), 0);
    EXPECT_TRUE(is_parked(other.address())) << "a link without a local port must wait parked";
    EXPECT_EQ(established.send(established.draft(type::call, 8)), 0);
    auto got = established.peer.read_frame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->msg_num(), 8);

    ::close(holder);
    del_client(other.address());
    ASSERT_EQ(add_client(other.address(), c_proxy_id), 0);
    Raw_peer retried = other.accept();
    range.restore();
    ASSERT_TRUE(retried.ok()) << "the later attempt did not connect";
    ASSERT_TRUE(retried.read_block());
    ASSERT_TRUE(retried.send_bytes(make_block(c_raw_stub_name, other.port(), c_raw_stub_gate)));
    EXPECT_TRUE(g_inbox.wait_count(notice_from(c_connected_to_server, other.port()), 1));
    EXPECT_EQ(retried.local_port(), other.port());
    EXPECT_EQ(retried.remote_port(), port);
}

// Without a descriptor a new link fails alone; the established one goes on, and a later attempt
// (as the timer makes one) succeeds.
TEST_F(Resources, LinkWithoutADescriptorFailsAlone) {
    Link established;
    ASSERT_TRUE(connect_raw_stub(&established));
    Raw_listener other = Raw_listener::open();
    ASSERT_TRUE(other.ok());
    // The stub's UDP number is already open (another proxy of that stub), so only the link's own
    // socket is missing.
    ASSERT_EQ(add_udp(other.address()), 0);

    Descriptor_hog hog;
    ASSERT_TRUE(hog.lowered());
    int const rc = add_client(other.address(), c_proxy_id);
    bool const parked = is_parked(other.address());
    bool const sent = established.send(established.draft(type::call, 5)) == 0;
    Frame_fields f;
    f.type = type::event;
    f.msg_num = 6;
    bool const delivered = established.peer.send_frame(make_frame(f)) && g_inbox.wait_count(message(type::event, 6), 1);
    hog.give_back();

    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(parked) << "a link without a descriptor must wait parked";
    EXPECT_TRUE(sent);
    auto got = established.peer.read_frame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->msg_num(), 5);
    EXPECT_TRUE(delivered) << "the established link stopped receiving";

    del_client(other.address());
    del_udp(other.address());
    ASSERT_EQ(add_client(other.address(), c_proxy_id), 0);
    Raw_peer retried = other.accept();
    ASSERT_TRUE(retried.ok()) << "the later attempt did not connect";
    ASSERT_TRUE(retried.read_block());
    ASSERT_TRUE(retried.send_bytes(make_block(c_raw_stub_name, other.port(), c_raw_stub_gate)));
    EXPECT_TRUE(g_inbox.wait_count(notice_from(c_connected_to_server, other.port()), 1));
}

// The idle pass takes a connection out of its table before its receive side sees the end; a
// shut-down in between must still release it.
class Stop_window : public Relay_test, public ::testing::WithParamInterface<Side> {};

TEST_P(Stop_window, ConnectionDroppedByTheIdlePassIsReleasedAtShutDown) {
    Link link;
    ASSERT_TRUE(open_link(GetParam(), &link));
    stop_relay();
    housekeeping(now_ns() + c_past_limit);
    Quon36::finalize_inet();
    initialized_ = false;
    EXPECT_EQ(live_tcp_records(), 0) << "the dropped connection's record was left behind";
    EXPECT_TRUE(link.peer.wait_closed()) << "its socket was left open";
}

INSTANTIATE_TEST_SUITE_P(Sides, Stop_window, ::testing::Values(Side::accepted, Side::outgoing), side_param_name);

} // namespace

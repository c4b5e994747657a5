// Repeated start-up and shut-down: every cycle opens a stub, links a proxy to it, moves a message
// each way and ends in a different state; nothing may be left behind.
#include "tests/INet_Relay/EPoll/relay_support.h"

namespace {

using namespace relay_test;
using namespace Quon36;

TEST(Relay_cycles, HundredCyclesLeaveNoRecordsBlocksOrDescriptors) {
    ASSERT_TRUE(sigpipe_is_default());
    initialize_memory();
    std::size_t const base_blocks = gp_memory->get_live_blocks();
    int const base_fds = open_descriptors();
    g_inbox.clear();

    for (int i = 0; i < 100 && !::testing::Test::HasFailure(); ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        ASSERT_EQ(initialize_inet(&Inbox::sdk), 0);
        start_inet();

        Address stub(0, 0, "cycle-stub");
        ASSERT_EQ(add_server(&stub), 0);
        Address const target(loopback(), stub.port);
        ASSERT_EQ(add_client(target, "cycle-proxy"), 0);
        ASSERT_TRUE(g_inbox.wait_count(notice(c_connected_from_client), 1));
        ASSERT_TRUE(g_inbox.wait_count(notice(c_connected_to_server), 1));
        Address const proxy = g_inbox.find(notice(c_connected_from_client))->src;

        Message_fields to_stub;
        to_stub.type = type::call;
        to_stub.msg_num = static_cast<uint16_t>(i);
        to_stub.data = pattern(64, static_cast<uint32_t>(i));
        Token t = make_message(to_stub);
        ASSERT_EQ(send_tcp_client(target, t, t.get_header_packet()), 0);
        Message_fields to_proxy = to_stub;
        to_proxy.type = type::call_return;
        Token u = make_message(to_proxy);
        ASSERT_EQ(send_tcp_server(proxy, u, u.get_header_packet()), 0);
        ASSERT_TRUE(g_inbox.wait_count(message(type::call, to_stub.msg_num), 1));
        ASSERT_TRUE(g_inbox.wait_count(message(type::call_return, to_stub.msg_num), 1));

        Raw_peer half; // a proxy stuck in its set-up exchange
        switch (i % 4) {
        case 0: // everything closed and reported before the stop
            del_client(target);
            del_server(stub);
            EXPECT_TRUE(g_inbox.wait_count(notice(c_disconnected_from_client), 1));
            break;
        case 1: // closed, stopped at once
            del_client(target);
            del_server(stub);
            break;
        case 2: // left open, with a proxy half-way through its block
            half = Raw_peer::connect_to(stub.port);
            ASSERT_TRUE(half.ok());
            ASSERT_TRUE(half.send_bytes(std::vector<uint8_t>(300, 1)));
            break;
        case 3: { // left open, with a parked link
            uint16_t port;
            {
                Raw_listener probe = Raw_listener::open();
                port = probe.port();
            }
            ASSERT_EQ(add_client(Address(loopback(), port), "cycle-parked"), 0);
            EXPECT_TRUE(eventually([&] { return is_parked(Address(loopback(), port)); }));
            break;
        }
        }

        within_deadline("stop_inet", [] { stop_inet(); });
        finalize_inet();
        half.close();
        EXPECT_EQ(live_tcp_records(), 0);
        g_inbox.clear();
        EXPECT_EQ(gp_memory->get_live_blocks(), base_blocks);
        EXPECT_EQ(open_descriptors(), base_fds);
    }
    g_inbox.clear();
    finalize_memory();
    EXPECT_TRUE(sigpipe_is_default());
}

} // namespace

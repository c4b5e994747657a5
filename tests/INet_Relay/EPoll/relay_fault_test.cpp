// Misbehaving peers: connections cut inside a frame, frames the relay must refuse, frames it must
// drop, and a peer that half-closes and stops reading while a frame is half sent.
#include "tests/INet_Relay/EPoll/relay_support.h"

namespace {

using namespace relay_test;
using namespace Quon36;

// ---------------------------------------------------------------------------------------------
// Cut inside a frame, by an orderly end or by a reset
// ---------------------------------------------------------------------------------------------
struct Cut {
    // Label for the cut; cut_name appends it to the side name to form the test name.
    char const* name;
    // How many leading bytes of the 120-byte frame are sent before the cut: 10 falls inside the
    // 20-byte header, and 70 falls 50 bytes into the 100 data bytes.
    std::size_t bytes; // of a frame of 20 + 100 bytes
    // True ends the connection with a reset; false shuts down the peer's write side in order.
    bool reset;
};

// Combined with the two sides, these four cuts give eight test cases.
Cut const c_cuts[] = {
    {"mid_header_fin", 10, false},
    {"mid_header_rst", 10, true},
    {"mid_data_fin", 70, false},
    {"mid_data_rst", 70, true},
};

class Cut_frame : public Relay_test, public ::testing::WithParamInterface<std::tuple<Side, Cut>> {
protected:
    void close_everything() override {
        link_.peer.close();
        link_.listener.close();
    }
    Link link_;
};

TEST_P(Cut_frame, ConnectionEndsOnceAndNothingIsHandedOn) {
    // Each parameter tuple holds a side and a cut; the side decides whether the raw peer was
    // accepted by the relay or reached by an outgoing link.
    auto [side, cut] = GetParam();
    ASSERT_TRUE(open_link(side, &link_));
    Frame_fields f;
    f.msg_num = 77;
    f.data = pattern(100);
    std::vector<uint8_t> bytes = make_frame(f).bytes();
    // Truncating the full frame leaves the relay with a header or data part whose rest never
    // arrives.
    bytes.resize(cut.bytes);
    ASSERT_TRUE(link_.peer.send_bytes(bytes));
    // A reset gives the relay no orderly end to answer, so only the orderly case waits for the
    // relay to close its own end.
    if (cut.reset) {
        link_.peer.reset();
    } else {
        link_.peer.shutdown_write();
        EXPECT_TRUE(link_.peer.wait_closed()) << "the relay kept its end open";
    }
    // The loss notice must carry the far port, which ties it to this connection rather than
    // another.
    ASSERT_TRUE(g_inbox.wait_count(notice_from(link_.lost_code(), link_.far.port), 1));
    // Only a relay-initiated link is expected to end up parked after the break.
    if (side == Side::outgoing) {
        EXPECT_TRUE(eventually([&] { return is_parked(link_.far); })) << "the broken link was not parked";
    }
    stop_relay();
    // Counted again after stop_relay, so a second report raised during shutdown would also fail
    // the test.
    EXPECT_EQ(g_inbox.count(notice(link_.lost_code())), 1u);
    EXPECT_EQ(g_inbox.count(message(type::event, 77)), 0u) << "a partial frame was handed on";
}

std::string cut_name(::testing::TestParamInfo<std::tuple<Side, Cut>> const& p) {
    return std::string(side_name(std::get<0>(p.param))) + "_" + std::get<1>(p.param).name;
}

INSTANTIATE_TEST_SUITE_P(All, Cut_frame,
                         ::testing::Combine(::testing::Values(Side::accepted, Side::outgoing),
                                            ::testing::ValuesIn(c_cuts)),
                         cut_name);

// ---------------------------------------------------------------------------------------------
// Frames that end the connection as protocol errors
// ---------------------------------------------------------------------------------------------
struct Bad_frame {
    char const* name;
    // Builds the frame for a side (the acknowledgement type depends on it).
    Frame (*build)(Side);
};

// The frame has no data, but its size field at offset 16 is overwritten, so the header alone
// claims a data length that never follows.
Frame huge(uint32_t size) {
    Frame_fields f;
    f.msg_num = 88;
    Frame out = make_frame(f);
    put32(&out.head[16], size);
    return out;
}

// Four bad frames across two sides give eight cases; each builder gets the side because one frame
// depends on it.
Bad_frame const c_bad_frames[] = {
    {"data_size_all_ones", [](Side) { return huge(0xFFFFFFFFu); }},
    {"data_size_over_limit", [](Side) { return huge(c_max_message_size + 1); }},
    {"heartbeat_with_data",
     [](Side) {
         Frame_fields f;
         f.type = type::heartbeat;
         f.msg_num = 88;
         f.data = pattern(4);
         return make_frame(f);
     }},
    {"acknowledgement_with_data",
     [](Side s) {
         // An acknowledgement of the kind this side consumes.
         Frame_fields f;
         // Takes the second member of the first pair that acked_returns gives for the opposite
         // side.
         f.type = Link::acked_returns(Link::other(s))[0].second;
         f.msg_num = 88;
         f.data = pattern(4);
         return make_frame(f);
     }},
};

class Protocol_error : public Relay_test, public ::testing::WithParamInterface<std::tuple<Side, Bad_frame>> {
protected:
    void close_everything() override {
        link_.peer.close();
        link_.listener.close();
    }
    Link link_;
};

TEST_P(Protocol_error, EndsTheConnection) {
    auto [side, bad] = GetParam();
    ASSERT_TRUE(open_link(side, &link_));
    Frame f = bad.build(side);
    ASSERT_TRUE(link_.peer.send_bytes(f.bytes()));
    ASSERT_TRUE(g_inbox.wait_count(notice_from(link_.lost_code(), link_.far.port), 1));
    // The relay must close the socket after reporting the loss, not just stop reading from it.
    EXPECT_TRUE(link_.peer.wait_closed()) << "the relay kept its end open";
    stop_relay();
    EXPECT_EQ(g_inbox.count(notice(link_.lost_code())), 1u);
    // Matches on message number alone, so the bad frame fails the test whatever type it arrives
    // as.
    EXPECT_EQ(g_inbox.count([](Received const& r) { return r.msg_num() == 88; }), 0u) << "the bad frame was handed on";
}

std::string bad_name(::testing::TestParamInfo<std::tuple<Side, Bad_frame>> const& p) {
    return std::string(side_name(std::get<0>(p.param))) + "_" + std::get<1>(p.param).name;
}

INSTANTIATE_TEST_SUITE_P(All, Protocol_error,
                         ::testing::Combine(::testing::Values(Side::accepted, Side::outgoing),
                                            ::testing::ValuesIn(c_bad_frames)),
                         bad_name);

// ---------------------------------------------------------------------------------------------
// Single-connection faults on both sides
// ---------------------------------------------------------------------------------------------
class Fault : public Relay_test, public ::testing::WithParamInterface<Side> {
protected:
    void close_everything() override {
        // Both links are closed even in tests that open only one, so a single override serves
        // every Fault test.
        for (Link* l : {&link_, &second_}) {
            l->peer.close();
            l->listener.close();
        }
    }
    Link link_;
    Link second_;
};

TEST_P(Fault, ControlFramesFromThePeerAreDropped) {
    ASSERT_TRUE(open_link(GetParam(), &link_));
    // Forged loss notices, with and without data.
    Frame_fields f;
    f.type = type::ctrl;
    f.code = c_disconnected_from_client;
    f.error = QUON_ERR_DISCONNECTED_TCP_;
    ASSERT_TRUE(link_.peer.send_frame(make_frame(f)));
    // The second forged frame reuses the first frame's fields, changing only the code and adding 4
    // bytes of data.
    f.code = c_disconnected_from_server;
    f.data = pattern(4);
    ASSERT_TRUE(link_.peer.send_frame(make_frame(f)));
    // The barrier makes sure the relay has processed both forged frames before the count is taken.
    ASSERT_TRUE(receive_barrier(link_));
    EXPECT_EQ(g_inbox.count(of_type(type::ctrl)), 1u) << "only the relay's own 0x8005/0x8007";
    // Sending an event and reading it back shows the forged frames did not end the connection.
    ASSERT_EQ(link_.send(link_.draft(type::event, 2)), 0);
    EXPECT_TRUE(link_.peer.read_frame()) << "the connection did not survive";
}

// The relay is half-way through a large frame when the peer half-closes and stops reading: the
// loss is reported once, the relay's threads carry on with other connections, and an outgoing
// link's queue comes back.
TEST_P(Fault, PeerHalfClosesAndStopsReadingMidFrame) {
    Side const side = GetParam();
    ASSERT_TRUE(open_link(side, &link_, 4096));
    ASSERT_TRUE(open_link(side, &second_));
    // The request type depends on the side: a callback on an accepted connection, a call on an
    // outgoing one.
    uint8_t const request = side == Side::accepted ? type::callback : type::call;
    // A 16 MiB event (16,777,216 bytes) is far more than the peer will read, so the relay is still
    // writing it when the peer stops.
    ASSERT_EQ(link_.send(link_.draft(type::event, 1, std::vector<uint8_t>(16u << 20, 3))), 0);
    // This request sits queued behind the large event and is never written whole.
    ASSERT_EQ(link_.send(link_.draft(request, 2, pattern(8))), 0);
    // The peer reads the 20-byte header plus 1000 data bytes, then stops, leaving the relay
    // mid-frame.
    std::vector<uint8_t> part(20 + 1000);
    ASSERT_TRUE(link_.peer.read_exact(part.data(), part.size(), Clock::now() + c_deadline));
    link_.peer.shutdown_write();

    ASSERT_TRUE(g_inbox.wait_count(notice_from(link_.lost_code(), link_.far.port), 1));
    // The other connection still works both ways.
    ASSERT_TRUE(receive_barrier(second_));
    Message_fields m = second_.draft(type::event, 3, pattern(10));
    ASSERT_EQ(second_.send(m), 0);
    auto got = second_.peer.read_frame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->head, expected_frame(m, second_.wire_gate).head);
    if (side == Side::outgoing) {
        // On an outgoing link, the unsent request must come back as an error return with number 2.
        EXPECT_TRUE(g_inbox.wait_count(message(error_return_of(request), 2), 1)) << "the queued request did not come back";
    }
    housekeeping(now_ns() + c_past_limit);
    stop_relay();
    EXPECT_EQ(g_inbox.count(notice_from(link_.lost_code(), link_.far.port)), 1u);
    // The error return may be reported at most once; on the accepted side zero is also allowed.
    EXPECT_LE(g_inbox.count(message(error_return_of(request), 2)), 1u);
}

// Every Fault test runs once per side, named by side_param_name.
INSTANTIATE_TEST_SUITE_P(Sides, Fault, ::testing::Values(Side::accepted, Side::outgoing), side_param_name);

} // namespace

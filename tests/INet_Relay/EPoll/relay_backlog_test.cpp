// A peer that stops reading: what the relay holds for it stays bounded, every send returns at
// once, the messages past the bound are refused and counted, and the connection carries on in
// order once the peer reads again.
#include "tests/INet_Relay/EPoll/relay_support.h"

namespace {

using namespace relay_test;
using namespace Quon36;

class Backlog : public Relay_test, public ::testing::WithParamInterface<Side> {
protected:
    void close_everything() override {
        link_.peer.close();
        link_.listener.close();
    }
    Link link_;
};

TEST_P(Backlog, APeerThatStopsReadingHoldsABoundedQueue) {
    // A small receive buffer on the raw peer, which reads nothing until the end.
    ASSERT_TRUE(open_link(GetParam(), &link_, 4096));
    constexpr std::size_t c_size = 16 << 10;
    // Twice what the bound lets one connection hold: the socket buffers take a few megabytes of
    // it, the queue the bound, and the rest has to be refused.
    constexpr std::size_t c_count = 2 * c_max_queued_bytes / c_size;
    std::size_t const base_blocks = gp_memory->get_live_blocks();
    uint64_t const base_bytes = gp_memory->get_total();
    uint64_t const base_dropped = relay_dropped_messages();

    std::vector<uint16_t> taken;
    std::size_t refused = 0;
    within_deadline("sends to a peer that does not read", [&] {
        for (std::size_t i = 0; i < c_count; ++i) {
            uint16_t n = static_cast<uint16_t>(i + 1);
            int rc = link_.send(link_.draft(type::event, n, pattern(c_size, n)));
            if (rc == 0) {
                taken.push_back(n);
            } else {
                EXPECT_EQ(rc, QUON_ERR_BUSY_LOCALHOST_) << "message " << n;
                ++refused;
            }
        }
    });
    EXPECT_GT(refused, 0u) << "nothing was refused: the queue grew with everything sent";
    EXPECT_EQ(relay_dropped_messages() - base_dropped, refused) << "each refusal is counted once";
    // What the relay holds is the bound and the one message that crossed it (its data and the
    // packet record each block carries), nothing more.
    uint64_t held = gp_memory->get_total() - base_bytes;
    EXPECT_LE(held, c_max_queued_bytes + c_size + 2 * sizeof(Packet)) << held << " bytes held for one peer";
    EXPECT_LE(gp_memory->get_live_blocks() - base_blocks, 2 * taken.size());

    // Reading again: what was taken arrives whole and in order, and new messages are taken.
    within_deadline("draining the queue", [&] {
        for (uint16_t n : taken) {
            auto f = link_.peer.read_frame();
            ASSERT_TRUE(f) << "message " << n << " never arrived";
            ASSERT_EQ(f->msg_num(), n);
            ASSERT_EQ(f->data, pattern(c_size, n));
        }
    });
    EXPECT_TRUE(eventually([&] { return gp_memory->get_live_blocks() == base_blocks; }))
        << gp_memory->get_live_blocks() - base_blocks << " blocks still held after the queue drained";
    ASSERT_EQ(link_.send(link_.draft(type::event, 60000, pattern(10, 1))), 0);
    auto f = link_.peer.read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->msg_num(), 60000);
}

INSTANTIATE_TEST_SUITE_P(Sides, Backlog, ::testing::Values(Side::accepted, Side::outgoing), side_param_name);

} // namespace

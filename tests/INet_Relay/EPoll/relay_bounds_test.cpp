// What a peer can make the relay hold: queues bounded per connection whoever queues into them
// (link control and acknowledgements included), the backlogs of many connections and the frames
// still arriving bounded per process, and a frame that has begun bounded in time.
#include "tests/INet_Relay/EPoll/relay_support.h"

namespace {

using namespace relay_test;
using namespace Quon36;

// The relay's record of a link, for the state the housekeeping judges (null once it is gone).
Epoll_overlapped_tcp* record_of(Link const& link) {
    if (link.side == Side::accepted) {
        std::lock_guard<std::recursive_mutex> lock(g_establish_server_map_lock);
        auto found = g_establish_server_map.find(Accepted_key{link.far, link.local.port});
        return found == g_establish_server_map.end() ? nullptr : found->second;
    }
    std::lock_guard<std::recursive_mutex> lock(g_client_lock);
    auto found = g_establish_client_map.find(link.far);
    return found == g_establish_client_map.end() ? nullptr : found->second;
}

bool reading_paused(Link const& link) {
    Epoll_overlapped_tcp* record = record_of(link);
    return record != nullptr && record->recv_paused.load();
}

bool frame_begun(Link const& link) {
    Epoll_overlapped_tcp* record = record_of(link);
    return record != nullptr && record->frame_deadline.load() != 0;
}

// A message that ends a link, from this side of it.
uint8_t unlink_type(Side side) { return side == Side::accepted ? 68 /* event_disconnect */ : 83 /* command_shutdown */; }

class Bounds_base : public Links_test {
protected:
    Bounds_base() {
        links_.reserve(8); // links are referred to while more are added
        links_.resize(1);
    }
    // Only the bounds under test end connections, never the idle limit.
    void configure() override { g_auto_disconnect = false; }
    Link& link() { return links_.front(); }
    // The loss of the link is reported and its peer sees the end of the stream.
    void expect_ended(Link& l) {
        EXPECT_TRUE(g_inbox.wait_count(notice_from(l.lost_code(), l.far.port), 1)) << "the loss was never reported";
        EXPECT_TRUE(l.peer.wait_closed()) << "the peer's connection stayed open";
    }
    void expect_kept(Link& l) {
        EXPECT_EQ(g_inbox.count(notice_from(l.lost_code(), l.far.port)), 0u) << "the link was ended";
        EXPECT_NE(record_of(l), nullptr);
    }
};

class Bounds : public Bounds_base, public ::testing::WithParamInterface<Side> {};
class Shared_bounds : public Bounds_base {};

// Fills the link's queue with data messages until one is refused; the numbers taken.
std::vector<uint16_t> fill_with_data(Link& link, std::size_t size) {
    std::vector<uint16_t> taken;
    std::size_t const cap = 4 * c_max_queued_bytes / size;
    for (std::size_t i = 0; i < cap; ++i) {
        uint16_t n = static_cast<uint16_t>(i + 1);
        int rc = link.send(link.draft(type::event, n, pattern(size, n)));
        if (rc != 0) {
            EXPECT_EQ(rc, QUON_ERR_BUSY_LOCALHOST_);
            return taken;
        }
        taken.push_back(n);
    }
    ADD_FAILURE() << "nothing was refused";
    return taken;
}

TEST_P(Bounds, AnUnlinkIsQueuedPastTheBoundOfDataAndArrivesAfterIt) {
    ASSERT_TRUE(open_link(GetParam(), &link(), 4096));
    constexpr std::size_t c_size = 64 << 10;
    std::vector<uint16_t> taken;
    within_deadline("filling the queue", [&] { taken = fill_with_data(link(), c_size); });
    ASSERT_FALSE(taken.empty());
    Message_fields unlink = link().draft(unlink_type(GetParam()), 40000);
    EXPECT_EQ(link().send(unlink), 0) << "the unlink was refused by the bound of data";
    EXPECT_EQ(link().send(link().draft(type::event, 40001, pattern(10))), QUON_ERR_BUSY_LOCALHOST_)
        << "data is still refused";
    within_deadline("draining the queue", [&] {
        for (uint16_t n : taken) {
            auto f = link().peer.read_frame();
            ASSERT_TRUE(f) << "message " << n << " never arrived";
            ASSERT_EQ(f->msg_num(), n);
        }
        auto f = link().peer.read_frame();
        ASSERT_TRUE(f) << "the unlink never arrived";
        EXPECT_EQ(f->type(), unlink_type(GetParam()));
        EXPECT_EQ(f->msg_num(), 40000);
    });
    expect_kept(link());
}

TEST_P(Bounds, ControlThatFindsTheQueuePastEveryBoundEndsTheConnection) {
    ASSERT_TRUE(open_link(GetParam(), &link(), 4096));
    // The socket's buffers take a megabyte or two of small frames before the queue grows.
    std::size_t const cap = 1u << 20;
    int last = 0;
    std::size_t sent = 0;
    within_deadline("queueing unlinks", [&] {
        for (; sent < cap && last == 0; ++sent) last = link().send(link().draft(unlink_type(GetParam()), uint16_t(sent + 1)));
    });
    ASSERT_NE(last, 0) << "every one of " << sent << " unlinks was queued";
    EXPECT_GE(sent, c_max_queued_messages) << "unlinks were refused before the bound of data";
    // Not refused while the link stays: both ends learn that it is gone.
    expect_ended(link());
}

TEST_P(Bounds, APeerThatSendsReturnsAndReadsNothingIsLeftUnreadAndThenEnded) {
    ASSERT_TRUE(open_link(GetParam(), &link(), 4096));
    g_inbox.set_refuse(true); // returns handed up are released at once
    // Enough returns that their acknowledgements outgrow the socket buffers (a megabyte or two of
    // small frames) and the bound.
    constexpr std::size_t c_returns = 16 * c_max_queued_messages;
    uint8_t const acked = Link::acked_returns(GetParam()).front().first;
    std::vector<uint8_t> flood;
    for (std::size_t i = 0; i < c_returns; ++i) {
        Frame_fields f;
        f.type = acked;
        f.msg_num = static_cast<uint16_t>(i);
        std::vector<uint8_t> one = make_frame(f).bytes();
        flood.insert(flood.end(), one.begin(), one.end());
    }
    std::size_t const base = gp_memory->get_live_blocks();
    // What the relay no longer reads stays with the sender once the buffers between are full; the
    // sender gives up when the connection ends.
    std::thread sender([&] { link().peer.send_bytes(flood.data(), flood.size(), Clock::now() + c_deadline); });
    struct Join {
        std::thread& t;
        ~Join() { t.join(); }
    } join{sender};
    ASSERT_TRUE(eventually([&] { return reading_paused(link()); })) << "the relay kept reading";
    std::size_t held = gp_memory->get_live_blocks() - base;
    // Acknowledgements to the bound, and those of the frames of the last read.
    EXPECT_LE(held, c_max_queued_messages + c_control_headroom_messages) << held << " blocks held for one peer";
    // Nothing leaves the queue within the limit: the connection ends, whatever AUTO_DISCONNECT says.
    housekeeping(now_ns() + c_past_limit);
    expect_ended(link());
}

// Queues data to `link` until it is refused (at most `cap` messages): how many were taken.
std::size_t queue_until_refused(Link& link, std::size_t size, std::size_t cap) {
    std::size_t taken = 0;
    while (taken < cap && link.send(link.draft(type::event, uint16_t(taken + 1), pattern(size, 1))) == 0) ++taken;
    return taken;
}

TEST_F(Shared_bounds, TheBacklogsOfManyPeersThatDoNotReadAreBoundedTogether) {
    constexpr int c_peers = 4;
    constexpr std::size_t c_size = 1 << 20;
    links_.resize(c_peers + 1);
    for (int i = 0; i < c_peers; ++i) {
        if (stub_.port == 0) stub_ = open_stub();
        ASSERT_TRUE(connect_raw_proxy(stub_, &links_[i], ("slow-" + std::to_string(i)).c_str(), 4096));
    }
    uint64_t const base = gp_memory->get_total();
    within_deadline("queueing", [&] {
        for (int i = 0; i < c_peers; ++i) {
            std::size_t taken = queue_until_refused(links_[i], c_size, 2 * c_max_queued_bytes / c_size);
            EXPECT_GE(taken, 1u) << "peer " << i << ": an empty queue takes a message";
        }
    });
    uint64_t held = gp_memory->get_total() - base;
    // The shared budget, and for each peer what it may hold without a backlog and the message
    // that crossed its bound (each block also carries a packet record).
    uint64_t const bound = c_max_backlog_total + c_peers * (c_backlog_bytes + 2 * (c_size + 2 * sizeof(Packet)));
    EXPECT_LE(held, bound) << held << " bytes held for " << c_peers << " peers that do not read";
    // A peer without a backlog is not refused for the others.
    ASSERT_TRUE(connect_raw_proxy(stub_, &links_[c_peers], "fresh"));
    EXPECT_EQ(links_[c_peers].send(links_[c_peers].draft(type::event, 7, pattern(100))), 0);
    auto f = links_[c_peers].peer.read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->msg_num(), 7);
}

TEST_F(Shared_bounds, FramesStillArrivingShareOneBudget) {
    // Peers each announce the largest frame and send a little of it: those past the budget end.
    constexpr std::size_t c_fit = c_max_assembling_total / c_max_message_size;
    links_.resize(c_fit + 1);
    stub_ = open_stub();
    for (std::size_t i = 0; i < links_.size(); ++i) {
        ASSERT_TRUE(connect_raw_proxy(stub_, &links_[i], ("big-" + std::to_string(i)).c_str()));
        Frame_fields f;
        f.type = type::event;
        Head h = make_head(f, c_max_message_size);
        ASSERT_TRUE(links_[i].peer.send_bytes(h.data(), h.size(), Clock::now() + c_deadline));
        std::vector<uint8_t> part = pattern(64 << 10);
        ASSERT_TRUE(links_[i].peer.send_bytes(part.data(), part.size(), Clock::now() + c_deadline));
        if (i < c_fit) {
            ASSERT_TRUE(eventually([&] { return relay_assembling_bytes() >= (i + 1) * c_max_message_size; }))
                << "frame " << i << " was never begun";
        }
    }
    expect_ended(links_[c_fit]);
    for (std::size_t i = 0; i < c_fit; ++i) expect_kept(links_[i]);
    EXPECT_LE(relay_assembling_bytes(), c_max_assembling_total);
}

// A frame cut off after `sent` bytes of its header and data.
struct Part_case {
    char const* name;
    uint8_t type;
    uint32_t data_size;
    std::size_t sent;
};

class Frame_deadline : public Bounds {};

TEST_P(Frame_deadline, AFrameThatDoesNotCompleteInTimeEndsItsConnection) {
    uint8_t const acked = Link::acked_returns(GetParam()).front().first;
    std::vector<Part_case> const cases = {
        {"a part of a header", type::event, 0, 7},
        {"a header without its data", type::event, 1000, 20},
        {"some data of a return", acked, 4000, 20 + 1000},
    };
    for (Part_case const& c : cases) {
        SCOPED_TRACE(c.name);
        Link& l = links_.emplace_back();
        ASSERT_TRUE(open_link(GetParam(), &l));
        Frame_fields f;
        f.type = c.type;
        f.data = pattern(c.data_size);
        std::vector<uint8_t> bytes = make_frame(f).bytes();
        ASSERT_TRUE(l.peer.send_bytes(bytes.data(), c.sent, Clock::now() + c_deadline));
        ASSERT_TRUE(eventually([&] { return frame_begun(l); }));
        housekeeping(now_ns() + c_past_limit);
        expect_ended(l);
    }
}

TEST_P(Frame_deadline, AConnectionBetweenFramesOrWithinALargeFramesTimeIsKept) {
    Link& quiet = link();
    ASSERT_TRUE(open_link(GetParam(), &quiet));
    ASSERT_TRUE(receive_barrier(quiet));
    Link& large = links_.emplace_back();
    ASSERT_TRUE(open_link(GetParam(), &large));
    constexpr uint32_t c_large = 64u << 20;
    Frame_fields f;
    f.type = type::event;
    Head h = make_head(f, c_large);
    ASSERT_TRUE(large.peer.send_bytes(h.data(), h.size(), Clock::now() + c_deadline));
    std::vector<uint8_t> part = pattern(4096);
    ASSERT_TRUE(large.peer.send_bytes(part.data(), part.size(), Clock::now() + c_deadline));
    ASSERT_TRUE(eventually([&] { return frame_begun(large) && relay_assembling_bytes() >= c_large; }));
    clock_ns const now = now_ns();
    housekeeping(now + c_past_limit);
    // The large frame has time for its data at 1 MB/s.
    ASSERT_TRUE(receive_barrier(link()));
    expect_kept(link());
    expect_kept(large);
    housekeeping(now + c_past_limit + clock_ns{c_large} * c_frame_ns_per_byte);
    expect_ended(large);
    expect_kept(link());
}

// While reads are held for the processor, a connection left unread with frames waiting still
// watches for its peer's end: the loss is reported at once, not when the hold ends.
enum class Peer_end { resets, half_closes };

class Held_reads : public Bounds_base, public ::testing::WithParamInterface<std::tuple<Side, Peer_end>> {
protected:
    // The hold is let go whatever the test saw, so the parked records are armed and released.
    void let_go() {
        std::vector<Epoll_overlapped_tcp*> parked = release_reads();
        rearm_reads(parked);
    }
    void TearDown() override {
        let_go();
        Bounds_base::TearDown();
    }
};

TEST_P(Held_reads, AParkedConnectionsPeerEndIsReportedWhileReadsAreHeld) {
    auto const [side, end] = GetParam();
    ASSERT_TRUE(open_link(side, &link()));
    hold_reads();
    // More than one read's worth, and far less than the socket buffers hold: the pass stops at the
    // first value, and the peer's end is not stuck behind unread bytes.
    constexpr std::size_t c_values = 500;
    std::vector<uint8_t> flood;
    for (std::size_t i = 0; i < c_values; ++i) {
        Frame_fields f;
        f.type = type::event;
        f.msg_num = static_cast<uint16_t>(i + 1);
        f.data = pattern(64, static_cast<uint32_t>(i));
        std::vector<uint8_t> bytes = make_frame(f).bytes();
        flood.insert(flood.end(), bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(link().peer.send_bytes(flood));
    ASSERT_TRUE(eventually([] { return relay_reads_parked() == 1; })) << "the connection was not left unread";

    if (end == Peer_end::resets)
        link().peer.reset();
    else
        link().peer.shutdown_write();
    EXPECT_TRUE(g_inbox.wait_count(notice_from(link().lost_code(), link().far.port), 1))
        << "the peer's end was not seen while reads were held";
    EXPECT_TRUE(reads_held());
    EXPECT_EQ(relay_reads_parked(), 0u);
    if (end == Peer_end::half_closes) {
        // What the peer sent before its end is all handed up.
        EXPECT_EQ(g_inbox.count(of_type(type::event)), c_values);
    }
}

std::string held_reads_name(::testing::TestParamInfo<std::tuple<Side, Peer_end>> const& p) {
    return std::string(std::get<0>(p.param) == Side::accepted ? "accepted" : "outgoing") +
           (std::get<1>(p.param) == Peer_end::resets ? "_resets" : "_half_closes");
}

INSTANTIATE_TEST_SUITE_P(Sides, Bounds, ::testing::Values(Side::accepted, Side::outgoing), side_param_name);
INSTANTIATE_TEST_SUITE_P(Ends, Held_reads,
                         ::testing::Combine(::testing::Values(Side::accepted, Side::outgoing),
                                            ::testing::Values(Peer_end::resets, Peer_end::half_closes)),
                         held_reads_name);
INSTANTIATE_TEST_SUITE_P(Sides, Frame_deadline, ::testing::Values(Side::accepted, Side::outgoing), side_param_name);

} // namespace

// Link handles: a message that carries its connection's handle goes out without the connection
// table, and a handle never takes a message anywhere the table would not.
#include "tests/INet_Relay/EPoll/relay_support.h"

#include <future>

namespace {

using namespace relay_test;
using namespace Quon36;

class Link_handles : public Links_test, public ::testing::WithParamInterface<Side> {
protected:
    std::recursive_mutex& table_lock() {
        return GetParam() == Side::accepted ? g_establish_server_map_lock : g_client_lock;
    }

    // The handle the relay gives messages that arrive on `link`.
    uint32_t handle_of(Link& link) {
        if (!receive_barrier(link)) return 0;
        auto r = g_inbox.all([&](Received const& m) { return m.code() == 0xBA && link.is_from(m); });
        return r.empty() ? 0 : r.back().link;
    }

    // Queues an event with msg_num `n` on `link`'s key, naming connection `handle`.
    int send_by(Link& link, uint32_t handle, uint16_t n) {
        Token t = make_message(link.draft(type::event, n));
        t.get_header_packet()->link = handle;
        int rc = link.send(t);
        if (rc != 0) t.free();
        return rc;
    }

    bool arrives(Link& link, uint16_t n) {
        auto f = link.peer.read_frame();
        return f && head_type(f->head) == type::event && f->msg_num() == n;
    }
};

TEST_P(Link_handles, AnAnswerByItsRequestsHandleNeedsNoTableLock) {
    links_.resize(1);
    ASSERT_TRUE(open_link(GetParam(), &links_[0]));
    uint32_t handle = handle_of(links_[0]);
    ASSERT_NE(handle, 0u) << "an arrival carries its connection's handle";

    std::future<int> sent;
    {
        std::lock_guard<std::recursive_mutex> held(table_lock());
        sent = std::async(std::launch::async, [&] { return send_by(links_[0], handle, 7); });
        ASSERT_EQ(sent.wait_for(c_deadline), std::future_status::ready) << "the send waited for the table";
    }
    EXPECT_EQ(sent.get(), 0);
    EXPECT_TRUE(arrives(links_[0], 7));
}

// A handle only spares the search: whatever it names, the message goes where the key says.
TEST_P(Link_handles, AHandleOfAnotherConnectionOrNoneGoesByTheKey) {
    links_.resize(2);
    ASSERT_TRUE(open_link(GetParam(), &links_[0]));
    ASSERT_TRUE(open_link(GetParam(), &links_[1]));
    uint32_t other = handle_of(links_[1]);
    ASSERT_NE(other, 0u);
    ASSERT_NE(other, handle_of(links_[0]));
    struct Case {
        char const* what;
        uint32_t handle;
    } const cases[] = {
        {"the other link's", other}, {"never given", 0xFFFFFFF0u}, {"past every slot", 0xFFFFFFFFu}};
    uint16_t n = 10;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(send_by(links_[0], c.handle, ++n), 0);
        EXPECT_TRUE(arrives(links_[0], n));
    }
    ASSERT_EQ(send_by(links_[1], other, ++n), 0);
    EXPECT_TRUE(arrives(links_[1], n)) << "the other link still gets its own";
}

// Taken out of its table (a proxy's close, an idle drop), a link takes no new message by its
// handle either: the message is refused as the table refuses it.
TEST_P(Link_handles, ALinkOutOfItsTableRefusesByHandleToo) {
    enum class End { proxy_close, idle_drop };
    struct Case {
        char const* what;
        End end;
    } const cases[] = {{"the proxy's close", End::proxy_close}, {"an idle drop", End::idle_drop}};
    links_.reserve(std::size(cases));
    for (Case const& c : cases) {
        if (c.end == End::proxy_close && GetParam() == Side::accepted) continue; // the proxy's side only
        SCOPED_TRACE(c.what);
        links_.emplace_back();
        Link& link = links_.back();
        ASSERT_TRUE(open_link(GetParam(), &link));
        uint32_t handle = handle_of(link);
        ASSERT_NE(handle, 0u);
        if (c.end == End::proxy_close) {
            del_client(link.far);
        } else {
            housekeeping(now_ns() + c_past_limit);
        }
        EXPECT_EQ(send_by(link, handle, 1), QUON_ERR_OBJECT_IS_NOT_EXIST_);
        EXPECT_EQ(send_by(link, 0, 2), QUON_ERR_OBJECT_IS_NOT_EXIST_);
    }
}

// A gone link's handle goes to the next connection: a message for the gone link's key is
// refused, not delivered to the newcomer.
TEST_P(Link_handles, AReusedHandleNeverReachesTheNewConnection) {
    links_.resize(2);
    ASSERT_TRUE(open_link(GetParam(), &links_[0]));
    uint32_t gone = handle_of(links_[0]);
    ASSERT_NE(gone, 0u);
    links_[0].peer.close();
    ASSERT_TRUE(g_inbox.wait_count(notice_from(links_[0].lost_code(), links_[0].far.port), 1));
    // An outgoing link's place is kept for its reconnection until the proxy goes.
    if (GetParam() == Side::outgoing) del_client(links_[0].far);
    ASSERT_TRUE(eventually([] { return live_tcp_records() == 0; }))
        << "the lost link's record was not released";

    ASSERT_TRUE(open_link(GetParam(), &links_[1]));
    ASSERT_EQ(handle_of(links_[1]), gone) << "the newest free handle is given first";
    EXPECT_EQ(send_by(links_[0], gone, 1), QUON_ERR_OBJECT_IS_NOT_EXIST_);
    ASSERT_EQ(send_by(links_[1], gone, 2), 0);
    auto f = links_[1].peer.read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->msg_num(), 2) << "the newcomer got the gone link's message";
}

INSTANTIATE_TEST_SUITE_P(Sides, Link_handles, ::testing::Values(Side::accepted, Side::outgoing),
                         side_param_name);

} // namespace

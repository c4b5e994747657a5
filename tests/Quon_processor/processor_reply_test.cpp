// Reply matching over real links: returns from a raw peer complete pending records, late returns
// are cancelled on the connection they came by, and lost connections (0x8008 for a proxy's link,
// 0x8006 for a stub's accepted one) wake exactly the records towards that peer.
#include "tests/Quon_processor/processor_support.h"

#include <memory>

namespace proc_test {
namespace {

using Quon36::EMsg;
using Quon36::Return_key;
using Quon36::Return_record;

std::string side_param(::testing::TestParamInfo<Side> const& p) { return side_name(p.param); }

class Reply_link_test : public Processor_test {
protected:
    unsigned threads() const override { return 2; }

    // A record as an awaited request registers it before sending.
    Return_record* pending(Return_key key, double budget) {
        auto* r = new Return_record(budget, nullptr);
        r->sent = Quon36::steady_clock::now();
        records_.emplace_back(r);
        EXPECT_TRUE(Quon36::gp_processor->replies.add_return(key, r));
        return r;
    }
    static bool returned(Return_record* r) {
        std::lock_guard<std::mutex> lock(r->mutex);
        return r->returned;
    }
    static int await(Return_key key, Return_record* r, Token* reply = nullptr) {
        return Quon36::gp_processor->replies.await(key, r, reply, nullptr);
    }
    // A link with its connection notice dispatched by a listener.
    Link up(Side side, int index) {
        Link l = open_link(side, index);
        EXPECT_TRUE(l.peer.ok());
        uint16_t code = l.up_code();
        uint16_t port = side == Side::stub ? l.peer_port : l.local.port;
        EXPECT_TRUE(cores().wait_count([&](Dispatched const& d) { return ctrl_of(code)(d) && d.src.port == port; }, 1));
        return l;
    }

    std::vector<std::unique_ptr<Return_record>> records_;
};

class Reply_link_sides_test : public Reply_link_test, public ::testing::WithParamInterface<Side> {};

TEST_P(Reply_link_sides_test, ReturnsCompleteTheirRecordsAndLateOnesAreCancelled) {
    Side const side = GetParam();
    // A stub awaits callbacks from its proxies; a proxy awaits calls from its stub.
    EMsg const request = side == Side::stub ? EMsg::callback : EMsg::call;
    uint8_t const ret = side == Side::stub ? 17 : 49, error_return = side == Side::stub ? 18 : 50,
                  cancel = side == Side::stub ? 19 : 51;
    Link link = up(side, 0);
    Address const peer = link.peer_address();

    // A return that arrives before the await starts is delivered by it.
    Return_key k1(peer.ip, peer.port, request, 7, 100);
    Return_record* r1 = pending(k1, c_deadline_s);
    ASSERT_TRUE(link.peer.send_frame(make_frame(ret, 100, 7, pattern(12, 1))));
    ASSERT_TRUE(eventually([&] { return returned(r1); }));
    Token reply;
    EXPECT_EQ(await(k1, r1, &reply), 0);
    ASSERT_TRUE(reply.has_header());
    EXPECT_EQ(static_cast<int>(reply.get_header_packet()->header.type), ret);
    ASSERT_EQ(reply.get_header_packet()->header.data_size, 12u);
    ASSERT_TRUE(reply.has_data());
    auto const* data = static_cast<uint8_t const*>(reply.get_data());
    EXPECT_EQ(std::vector<uint8_t>(data, data + 12), pattern(12, 1));
    reply.free();

    // Time-out 0: the await does not wait; the return that comes later is cancelled at its sender.
    Return_key k2(peer.ip, peer.port, request, 7, 101);
    Return_record* r2 = pending(k2, 0.0);
    auto start = Clock::now();
    EXPECT_EQ(await(k2, r2), c_err_local_timeout);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(Quon36::gp_processor->replies.size(), 0u);
    ASSERT_TRUE(link.peer.send_frame(make_frame(ret, 101, 7, pattern(12, 2))));
    auto notice = link.peer.read_frame();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->type(), cancel);
    EXPECT_EQ(notice->msg_num(), 101);
    EXPECT_EQ(notice->code(), 7);
    EXPECT_EQ(notice->error(), c_err_remote_timeout);
    EXPECT_EQ(notice->timeout_word(), c_word_infinite);
    EXPECT_EQ(notice->data_size(), 0u);

    // A late error return gets nothing.
    ASSERT_TRUE(link.peer.send_frame(make_frame(error_return, 102, 7)));
    auto before = frames_before_barrier(link.peer, side, 900);
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->empty()) << "a late error return was answered with type " << int(before->front().type());
    // Returns never reach the listeners.
    EXPECT_TRUE(cores().all(of_type(ret)).empty());
    EXPECT_TRUE(cores().all(of_type(error_return)).empty());
}

INSTANTIATE_TEST_SUITE_P(Sides, Reply_link_sides_test, ::testing::Values(Side::stub, Side::proxy), side_param);

TEST_F(Reply_link_test, LostLinkToAStubWakesOnlyRecordsOfThatAddress) {
    Link lost = up(Side::proxy, 0);
    Link kept = up(Side::proxy, 1);
    Address const a = lost.peer_address(), b = kept.peer_address();
    Return_key const call_a(a.ip, a.port, EMsg::call, 7, 1), link_a(a.ip, a.port, EMsg::event_connect, 8, 2),
        call_b(b.ip, b.port, EMsg::call, 7, 3), other_ip(::inet_addr("127.0.0.2"), a.port, EMsg::call, 7, 4);
    Return_record* r_call_a = pending(call_a, c_deadline_s);
    Return_record* r_link_a = pending(link_a, c_deadline_s);
    Return_record* r_call_b = pending(call_b, c_deadline_s);
    Return_record* r_other_ip = pending(other_ip, 0.0);

    lost.peer.close();
    lost.listener.close(); // no reconnection
    // The proxy hears of it through the pipe; the wake came before that.
    ASSERT_TRUE(cores().wait_count(
        [&](Dispatched const& d) { return ctrl_of(c_disconnected_from_server)(d) && d.src.port == a.port; }, 1));
    auto notices = cores().all(ctrl_of(c_disconnected_from_server));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].target, static_cast<void*>(fake_proxy(0)));
    EXPECT_EQ(notices[0].error, c_err_disconnected_tcp);

    EXPECT_TRUE(returned(r_call_a));
    EXPECT_TRUE(returned(r_link_a));
    EXPECT_FALSE(returned(r_call_b)) << "woken by the loss of another stub's link";
    EXPECT_FALSE(returned(r_other_ip)) << "woken by the loss of a link to another address on the same port";
    Token reply;
    EXPECT_EQ(await(call_a, r_call_a, &reply), c_err_disconnected_tcp);
    reply.free();
    EXPECT_EQ(await(link_a, r_link_a, &reply), c_err_disconnected_tcp);
    reply.free();
    EXPECT_EQ(await(other_ip, r_other_ip), c_err_local_timeout);

    ASSERT_TRUE(kept.peer.send_frame(make_frame(49, 3, 7)));
    EXPECT_EQ(await(call_b, r_call_b, &reply), 0);
    reply.free();
}

TEST_F(Reply_link_test, LostConnectionOfAProxyWakesOnlyRecordsTowardsThatProxy) {
    Link lost = up(Side::stub, 0);
    // A second proxy of the same stub.
    Raw_peer kept = connect_raw_proxy(lost.local.port);
    ASSERT_TRUE(kept.ok());
    uint16_t const kept_port = kept.local_port();
    ASSERT_TRUE(cores().wait_count(
        [&](Dispatched const& d) { return ctrl_of(c_connected_from_client)(d) && d.src.port == kept_port; }, 1));
    Address const a = lost.peer_address();
    Return_key const callback_a(a.ip, a.port, EMsg::callback, 7, 1), signalback_a(a.ip, a.port, EMsg::signalback, 7, 2),
        callback_b(a.ip, kept_port, EMsg::callback, 7, 3);
    Return_record* r_callback_a = pending(callback_a, c_deadline_s);
    Return_record* r_signalback_a = pending(signalback_a, c_deadline_s);
    Return_record* r_callback_b = pending(callback_b, c_deadline_s);

    lost.peer.close();
    ASSERT_TRUE(cores().wait_count(
        [&](Dispatched const& d) { return ctrl_of(c_disconnected_from_client)(d) && d.src.port == a.port; }, 1));
    EXPECT_TRUE(returned(r_callback_a));
    EXPECT_TRUE(returned(r_signalback_a));
    EXPECT_FALSE(returned(r_callback_b)) << "woken by the loss of another proxy's connection";
    Token reply;
    EXPECT_EQ(await(callback_a, r_callback_a, &reply), c_err_disconnected_tcp);
    reply.free();
    EXPECT_EQ(await(signalback_a, r_signalback_a, &reply), c_err_disconnected_tcp);
    reply.free();

    ASSERT_TRUE(kept.send_frame(make_frame(17, 3, 7)));
    EXPECT_EQ(await(callback_b, r_callback_b, &reply), 0);
    reply.free();
}

TEST_F(Reply_link_test, AReplyNobodyAwaitsIsReleasedAtShutDown) {
    Link link = up(Side::proxy, 0);
    Address const peer = link.peer_address();
    Return_record* r = pending(Return_key(peer.ip, peer.port, EMsg::call, 7, 1), c_deadline_s);
    ASSERT_TRUE(link.peer.send_frame(make_frame(49, 1, 7, pattern(32))));
    ASSERT_TRUE(eventually([&] { return returned(r); }));
    link.peer.close();
    for (Address a : proxies_) unregister_proxy(a);
    proxies_.clear();
    finalize_checked(); // the stored reply must not be reported live
}

TEST_F(Reply_link_test, FinalizeWakesWhatIsStillPending) {
    Return_key const key(loopback(), 5000, EMsg::call, 7, 1);
    Return_record* r = pending(key, 1e6);
    // An await asleep on the record, past its poll: the shut-down must wake it.
    std::atomic<int> result{-1};
    Token reply;
    std::thread waiter([&] { result = await(key, r, &reply); });
    EXPECT_TRUE(eventually([&] { return r->asleep(); })) << "the await never went to sleep";
    finalize_checked();
    waiter.join();
    EXPECT_EQ(result.load(), c_err_shutdown);
    EXPECT_EQ(r->wake_error, c_err_shutdown);
    EXPECT_FALSE(reply.has_header());
}

} // namespace
} // namespace proc_test

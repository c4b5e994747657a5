// The library's event proxy against the library's event stub in one process: links in both
// forms, refusals, notifications, unlinks by either side, losses, awaits that time out or
// outlive their connection, notifications that arrive before the await, and a stub too busy to
// take a link.
#include "tests/SDK/Proxy/event_proxy.h"

#include <future>
#include <string>

#include "src/Quon/INet_Relay/EPoll/relay.h"

namespace proxy_event_test {
namespace {

using namespace stub_test;
using Quon36::Promise;
using test_support::Gate;
using proxy_event_support::Event_proxy;

constexpr double c_budget = 5.0;

std::vector<uint8_t> text(char const* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

class Proxy_event_test : public Library_test {
protected:
    // Starts the stub (on `port`, 0 for any) and connects the proxy to it.
    uint16_t connect(Event_stub& stub, Event_proxy& proxy, uint16_t port = 0) {
        unsigned short p = port;
        EXPECT_EQ(stub.start("", &p), 0);
        EXPECT_EQ(proxy.start(("ev@127.0.0.1:" + std::to_string(p)).c_str()), 0);
        EXPECT_TRUE(proxy.connects.wait_for(1));
        return p;
    }
    // A round trip through both sides, after which what was sent before has been handled.
    static void settle(Event_stub& stub, Event_proxy& proxy) {
        std::size_t before = proxy.events.size();
        if (!proxy.is_linked()) return;
        ASSERT_EQ(stub.notify("~", 1), 0);
        ASSERT_TRUE(proxy.events.wait_for(before + 1));
    }
};

TEST_F(Proxy_event_test, AnAwaitedLinkCarriesNotificationsUntilTheProxyUnlinksOnce) {
    Event_stub stub;
    Event_proxy proxy;
    connect(stub, proxy);
    double elapsed = -1;
    ASSERT_EQ(proxy.await_link_return(proxy.async_link(c_budget), &elapsed), 0);
    EXPECT_GE(elapsed, 0.0);
    EXPECT_TRUE(proxy.is_linked());
    ASSERT_EQ(stub.notify("a", 1), 0);
    ASSERT_EQ(stub.notify(), 0);
    ASSERT_TRUE(proxy.events.wait_for(2));
    auto events = proxy.events.items();
    EXPECT_EQ(events[0].data, text("a"));
    EXPECT_FALSE(events[0].null);
    EXPECT_TRUE(events[1].null) << "a notification without data gives a null pointer";
    EXPECT_TRUE(events[1].data.empty());

    proxy.unlink();
    proxy.unlink();
    EXPECT_FALSE(proxy.is_linked());
    ASSERT_TRUE(stub.unlinks.wait_for(1));
    Unlink_seen u = stub.unlinks.items()[0];
    EXPECT_EQ(u.from.code, 0);
    EXPECT_EQ(u.last_error, 0);
    EXPECT_STREQ(u.from.id.c_str(), "ev");
    // A second unlink message would have reached the stub before this link request.
    unsigned short n = 0;
    ASSERT_EQ(proxy.delegate_link(&n, c_budget), 0);
    ASSERT_TRUE(proxy.replies.wait_for(1));
    EXPECT_EQ(stub.unlinks.size(), 1u) << "unlink twice sends one message";
    EXPECT_EQ(proxy.unlinks.size(), 0u) << "the application's own unlink calls nothing";
}

TEST_F(Proxy_event_test, ADelegatedLinkIsReportedAndASecondOneWhileLinkedIsRefused) {
    Event_stub stub;
    Event_proxy proxy;
    connect(stub, proxy);
    unsigned short n = 0;
    EXPECT_EQ(proxy.delegate_link(nullptr, c_budget), err::object_is_not_exist) << "no place for the number";
    ASSERT_EQ(proxy.delegate_link(&n, c_budget), 0);
    ASSERT_TRUE(proxy.replies.wait_for(1));
    EXPECT_EQ(proxy.replies.items()[0].msg_num, n);
    EXPECT_EQ(proxy.replies.items()[0].result, 0);
    EXPECT_TRUE(proxy.is_linked());
    unsigned short again = 0;
    EXPECT_EQ(proxy.delegate_link(&again, c_budget), static_cast<int>(0xC0000007u));
    EXPECT_EQ(proxy.await_link_return(proxy.async_link(c_budget), nullptr), static_cast<int>(0xC0000007u));
    settle(stub, proxy);
    EXPECT_EQ(stub.links.size(), 1u) << "only the first request reached the stub";
    EXPECT_EQ(proxy.await_link_return(nullptr, nullptr), static_cast<int>(0xC0000006u));
}

TEST_F(Proxy_event_test, ARefusedLinkReturnsTheStubsCodeAndLinksNothing) {
    Event_stub stub;
    Event_proxy proxy;
    connect(stub, proxy);
    stub.decision = 7;
    EXPECT_EQ(proxy.await_link_return(proxy.async_link(c_budget), nullptr), 7);
    unsigned short n = 0;
    ASSERT_EQ(proxy.delegate_link(&n, c_budget), 0);
    ASSERT_TRUE(proxy.replies.wait_for(1));
    EXPECT_EQ(proxy.replies.items()[0].result, 7);
    EXPECT_FALSE(proxy.is_linked());
    ASSERT_EQ(stub.notify("x", 1), 0);
    stub.decision = 0;
    ASSERT_EQ(proxy.await_link_return(proxy.async_link(c_budget), nullptr), 0);
    settle(stub, proxy);
    for (auto const& e : proxy.events.items()) EXPECT_NE(e.data, text("x")) << "delivered while refused";
}

TEST_F(Proxy_event_test, TheStubsUnlinkAndTheLossEndTheLinkWithTheirCodes) {
    Event_stub stub;
    Event_proxy proxy;
    uint16_t port = connect(stub, proxy);
    ASSERT_EQ(proxy.await_link_return(proxy.async_link(c_budget), nullptr), 0);
    stub.unlink_all_proxy();
    ASSERT_TRUE(proxy.unlinks.wait_for(1));
    EXPECT_EQ(proxy.unlinks.items()[0], 0);
    EXPECT_FALSE(proxy.is_linked());

    ASSERT_EQ(proxy.await_link_return(proxy.async_link(c_budget), nullptr), 0);
    ASSERT_EQ(stub.stop(), 0);
    ASSERT_TRUE(proxy.disconnects.wait_for(1));
    EXPECT_EQ(proxy.unlinks.items().back(), err::disconnected_tcp);
    EXPECT_EQ(proxy.log.items(), (std::vector<std::string>{"unlink", "unlink", "disconnect"}));
    EXPECT_FALSE(proxy.is_linked());
    EXPECT_EQ(stub.unlinks.size(), 0u) << "the stub's stop calls nothing";

    // Unlinked when the connection goes: only on_disconnect.
    unsigned short again = port;
    ASSERT_EQ(stub.start("", &again), 0);
    ASSERT_TRUE(proxy.connects.wait_for(2, 15s));
    ASSERT_EQ(stub.stop(), 0);
    ASSERT_TRUE(proxy.disconnects.wait_for(2));
    EXPECT_EQ(proxy.unlinks.size(), 2u);
}

TEST_F(Proxy_event_test, AnAwaitWhoseBudgetRunsOutLeavesTheEndpointUnlinked) {
    Event_stub stub;
    Gate decide;
    stub.hold = &decide;
    Event_proxy proxy;
    connect(stub, proxy);
    double elapsed = -1;
    EXPECT_EQ(proxy.await_link_return(proxy.async_link(0.3), &elapsed), static_cast<int>(0xC0000000u));
    EXPECT_GE(elapsed, 0.29);
    EXPECT_FALSE(proxy.is_linked());
    decide.open();
    // The late acceptance finds nobody waiting and links nothing here; the stub is told to drop
    // the link before the next request goes out.
    ASSERT_TRUE(stub.links.wait_for(1));
    ASSERT_TRUE(stub.unlinks.wait_for(1));
    EXPECT_EQ(stub.unlinks.items()[0].from.code, err::remote_timeout);
    EXPECT_EQ(stub.link_count(), 0u);
    stub.hold = nullptr;
    unsigned short n = 0;
    ASSERT_EQ(proxy.delegate_link(&n, c_budget), 0);
    ASSERT_TRUE(proxy.replies.wait_for(1));
    EXPECT_TRUE(proxy.is_linked());
}

TEST_F(Proxy_event_test, NotificationsSentOnceTheStubAcceptedArriveBeforeTheAwait) {
    Event_stub stub;
    Event_proxy proxy;
    connect(stub, proxy);
    Promise* promise = proxy.async_link(c_budget);
    ASSERT_TRUE(eventually([&] { return stub.link_count() == 1; }));
    ASSERT_EQ(stub.notify("1", 1), 0);
    ASSERT_EQ(stub.notify("2", 1), 0);
    EXPECT_TRUE(proxy.events.wait_for(2)) << "notifications dropped while the await had not run";
    EXPECT_EQ(proxy.await_link_return(promise, nullptr), 0);
    EXPECT_TRUE(proxy.is_linked());
}

// A link keeps the handle of the connection its request came on: notifications go out while
// another thread holds the stubs' connection table.
TEST_F(Proxy_event_test, NotificationsToALinkedProxyNeedNoConnectionTable) {
    Event_stub stub;
    Event_proxy proxy;
    connect(stub, proxy);
    ASSERT_EQ(proxy.await_link_return(proxy.async_link(c_budget), nullptr), 0);
    std::future<int> sent;
    {
        std::lock_guard<std::recursive_mutex> held(Quon36::g_establish_server_map_lock);
        sent = std::async(std::launch::async, [&] { return stub.notify("1", 1); });
        ASSERT_EQ(sent.wait_for(10s), std::future_status::ready) << "the notification waited for the table";
    }
    EXPECT_EQ(sent.get(), 0);
    EXPECT_TRUE(proxy.events.wait_for(1));
}

TEST_F(Proxy_event_test, AnAcceptanceCollectedAfterItsConnectionWentLinksNothing) {
    for (bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect ? "collected after a reconnection" : "collected after the loss");
        Event_stub stub;
        Event_proxy proxy;
        uint16_t port = connect(stub, proxy);
        Promise* promise = proxy.async_link(c_budget);
        ASSERT_TRUE(eventually([&] { return proxy.is_linked(); }));
        ASSERT_EQ(stub.stop(), 0);
        ASSERT_TRUE(proxy.disconnects.wait_for(1));
        if (reconnect) {
            unsigned short again = port;
            ASSERT_EQ(stub.start("", &again), 0);
            ASSERT_TRUE(proxy.connects.wait_for(2, 15s));
        }
        EXPECT_EQ(proxy.await_link_return(promise, nullptr), err::disconnected_tcp);
        EXPECT_FALSE(proxy.is_linked());
        ASSERT_EQ(proxy.stop(), 0);
    }
}

// One listener and room for one waiting request: a stub kept busy refuses a link with BUSY.
class Busy_event_test : public Proxy_event_test {
protected:
    unsigned threads() const override { return 1; }
    unsigned tcp_queue_limit() const override { return 1; }

    // Holds the only listener in on_link and fills the queue behind it from a raw proxy: two
    // requests wait, so the next one is refused.
    void make_busy(Event_stub& stub, uint16_t port, Gate& decide, Raw_client& raw) {
        // Both connections' arrivals handled first: nothing else may wait in the queue.
        ASSERT_TRUE(stub.connects.wait_for(1));
        stub.hold = &decide;
        raw = Raw_client::connect(port);
        uint16_t mine = raw.local_port();
        ASSERT_TRUE(eventually([&] {
            for (Seen const& c : stub.connects.items())
                if (c.port == mine) return true;
            return false;
        }));
        ASSERT_TRUE(raw.send(link_fields(t_event_connect, 1)));
        ASSERT_TRUE(stub.links.wait_for(1));
        for (uint16_t n = 2; n <= 3; ++n) ASSERT_TRUE(raw.send(link_fields(t_event_connect, n, 0x0999)));
        ASSERT_TRUE(eventually([] { return Quon36::gp_processor->size() == 2; }));
    }
};

TEST_F(Busy_event_test, AnAwaitedLinkReturnsBusyAndIsNotSentAgain) {
    Event_stub stub;
    Event_proxy proxy;
    uint16_t port = connect(stub, proxy);
    Gate decide;
    Raw_client raw;
    make_busy(stub, port, decide, raw);
    EXPECT_EQ(proxy.await_link_return(proxy.async_link(c_budget), nullptr), static_cast<int>(0x80000006u));
    stub.hold = nullptr;
    decide.open();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(raw.next());
    EXPECT_TRUE(raw.quiet_for(200ms));
    EXPECT_EQ(stub.links.size(), 1u) << "only the raw proxy's request reached on_link";
    EXPECT_FALSE(proxy.is_linked());
}

TEST_F(Busy_event_test, ADelegatedLinkIsAskedAgainAndReportedOnceWithinItsBudget) {
    Event_stub stub;
    Event_proxy proxy;
    uint16_t port = connect(stub, proxy);
    Gate decide;
    Raw_client raw;
    make_busy(stub, port, decide, raw);
    unsigned short first = 0;
    auto asked = Clock::now();
    ASSERT_EQ(proxy.delegate_link(&first, 2.0), 0);
    // The refusal comes back into the queue behind the held listener and the two raw requests.
    ASSERT_TRUE(eventually([] { return Quon36::gp_processor->size() == 3; }));
    stub.hold = nullptr;
    decide.open();
    ASSERT_TRUE(proxy.replies.wait_for(1));
    EXPECT_LT(Clock::now() - asked, 2s + 500ms);
    auto replies = proxy.replies.items();
    EXPECT_EQ(replies[0].result, 0);
    EXPECT_NE(replies[0].msg_num, first) << "the reply names the request that drew it";
    EXPECT_TRUE(proxy.is_linked());
    settle(stub, proxy);
    EXPECT_EQ(proxy.replies.size(), 1u) << "on_link once";
}

} // namespace
} // namespace proxy_event_test

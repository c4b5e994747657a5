// The library's command proxy linked to the library's command stub in one process: values sent on
// post in both kinds of delivery as the stub's application sees them, the histories both sides
// keep, and the ends of a link from either side.
#include "tests/SDK/Proxy/command_end_to_end.h"
#include "tests/support/gate.h"

namespace command_end_to_end_test {
namespace {

using namespace command_end_to_end;

using Command_end_to_end_test = End_to_end_test;

TEST_F(Command_end_to_end_test, ValuesOnPostReachOnSyncAsModelZeroInTheirKind) {
    struct Case {
        char const* what;
        bool reliable;
        std::string value; // empty: get(0) and post(0)
        uint8_t type;
    };
    Case const cases[] = {
        {"reliable", true, "abc", t_sync},
        {"unreliable", false, "xyz!", t_udp},
        {"reliable without data", true, "", t_sync},
        {"unreliable without data", false, "", t_udp},
    };
    Command_stub stub(c_id);
    Command_proxy proxy;
    ASSERT_TRUE(link(stub, proxy, "cmd"));
    uint16_t number = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(proxy.set_sync_model(c.reliable, c_on_post, 0.0), 0);
        if (c.value.empty()) {
            ASSERT_NE(proxy.get(0), nullptr);
            ASSERT_EQ(proxy.post(0), 0);
        } else {
            ASSERT_EQ(proxy.write_text(c.value), 0);
        }
        ++number;
        ASSERT_TRUE(stub.syncs.wait_for(number));
        Sync_seen s = stub.syncs.items().back();
        EXPECT_EQ(s.model, c_on_post);
        EXPECT_EQ(s.period, c_infinite_seconds);
        EXPECT_EQ(s.data, bytes(c.value));
        EXPECT_EQ(s.null_data, c.value.empty()) << "a value without data comes as a null pointer";
        EXPECT_EQ(s.from.id, "cmd") << "named by the proxy's user";
        std::vector<Kept> kept = kept_by(stub, by_name("cmd"), 1);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].type, c.type);
        EXPECT_EQ(kept[0].number, number);
        EXPECT_EQ(kept[0].value, c.value);
    }
}

TEST_F(Command_end_to_end_test, TheProxyKeepsThreeOfFiveSyncsAndALowerSizeCutsAtTheNextSync) {
    Command_stub stub(c_id);
    stub.set_history_size(5);
    Command_proxy proxy;
    ASSERT_TRUE(link(stub, proxy, "cmd"));
    proxy.set_history_size(3);
    for (char c = '1'; c <= '5'; ++c) ASSERT_EQ(proxy.write_text(std::string("v") + c), 0);
    EXPECT_EQ(values_of(proxy.see_history(10)), (std::vector<std::string>{"v5", "v4", "v3"}));
    proxy.set_history_size(1);
    EXPECT_EQ(values_of(proxy.see_history(10)).size(), 3u) << "cut only at the next sync";
    ASSERT_EQ(proxy.write_text("v6"), 0);
    EXPECT_EQ(values_of(proxy.see_history(10)), (std::vector<std::string>{"v6"}));
    // The stub's own history is another one: all six arrived, it keeps its five.
    ASSERT_TRUE(stub.syncs.wait_for(6));
    std::vector<std::string> const five{"v6", "v5", "v4", "v3", "v2"};
    EXPECT_EQ(texts_of(stub.history(by_name("cmd"))), five);
}

TEST_F(Command_end_to_end_test, TwoProxiesValuesAreKeptApartAndFoundByNameOrAddress) {
    Command_stub stub(c_id);
    stub.set_history_size(3);
    Command_proxy a, b;
    ASSERT_TRUE(link(stub, a, "proxy-a"));
    ASSERT_TRUE(link(stub, b, "proxy-b", "127.0.0.2"));
    for (int i = 1; i <= 4; ++i) {
        ASSERT_EQ(a.write_text("a" + std::to_string(i)), 0);
        if (i <= 2) {
            ASSERT_EQ(b.write_text("b" + std::to_string(i)), 0);
        }
    }
    ASSERT_TRUE(stub.syncs.wait_for(6));
    Address at_a, at_b;
    for (Sync_seen const& s : stub.syncs.items()) {
        ASSERT_FALSE(s.data.empty());
        EXPECT_EQ(s.from.id, s.data[0] == 'a' ? "proxy-a" : "proxy-b");
        (s.data[0] == 'a' ? at_a : at_b) = Address(s.from.ip, s.from.port);
    }
    ASSERT_NE(at_a.port, at_b.port);
    struct Case {
        char const* what;
        Address from;
        std::vector<std::string> kept;
    };
    Case const cases[] = {
        {"a by name", by_name("proxy-a"), {"a4", "a3", "a2"}},
        {"a by address", at_a, {"a4", "a3", "a2"}},
        {"b by name", by_name("proxy-b"), {"b2", "b1"}},
        {"b by address", at_b, {"b2", "b1"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(texts_of(stub.history(c.from)), c.kept);
        char buf[8] = {};
        unsigned len = sizeof buf;
        ASSERT_EQ(stub.read(c.from, buf, &len), 0);
        EXPECT_EQ(std::string(buf, len), c.kept.front());
    }
}

// A connection's arrival and its own messages run on different listeners: its values and links
// must find it by name even while its arrival's on_connect has not run yet (here held behind
// another proxy's on_connect, which blocks).
TEST_F(Command_end_to_end_test, AProxyIsFoundByNameBeforeItsArrivalIsReported) {
    struct Held_stub : Command_stub {
        explicit Held_stub(uint16_t id) : Command_stub(id) {}
        // Stopped before its own part goes: a loss still reported would read its vtable.
        ~Held_stub() override { stop(); }
        void on_connect(Address proxy) override {
            Command_stub::on_connect(proxy);
            if (std::string(proxy.id) == "first") released.wait();
        }
        test_support::Gate released;
    };
    Held_stub stub(c_id);
    // Released on every path, so a failed check never leaves the stub's stop waiting on it.
    struct Release_at_exit {
        test_support::Gate& gate;
        ~Release_at_exit() { gate.open(); }
    } release{stub.released};
    Command_proxy first, second;
    ASSERT_TRUE(connect(stub, first, "first"));
    ASSERT_TRUE(stub.connects.wait_for(1));
    ASSERT_TRUE(link(stub, second, "second", "127.0.0.2"));
    ASSERT_EQ(second.write_text("v"), 0);
    ASSERT_TRUE(stub.syncs.wait_for(1));
    EXPECT_EQ(stub.connects.size(), 1u) << "the second arrival waits behind the first";
    EXPECT_EQ(texts_of(stub.history(by_name("second"))), (std::vector<std::string>{"v"}));
    stub.unlink(by_name("second"));
    EXPECT_TRUE(second.unlinks.wait_for(1)) << "the stub's unlink by name reached the proxy";
    stub.released.open();
    ASSERT_TRUE(stub.connects.wait_for(2));
    EXPECT_EQ(stub.connects.items()[1].id, "second");
}

TEST_F(Command_end_to_end_test, TheProxysUnlinkIsReportedToTheStubAndTheStubsUnlinkOnlyToTheProxy) {
    Command_stub stub(c_id);
    Command_proxy proxy;
    ASSERT_TRUE(link(stub, proxy, "cmd"));
    ASSERT_EQ(proxy.write_text("one"), 0);
    ASSERT_TRUE(stub.syncs.wait_for(1));

    // The proxy ends the link: the stub hears of it with 0 and drops the proxy's values.
    proxy.unlink();
    EXPECT_FALSE(proxy.is_linked());
    ASSERT_TRUE(stub.unlinks.wait_for(1));
    Command_unlink_seen u = stub.unlinks.items()[0];
    EXPECT_EQ(u.from.id, "cmd");
    EXPECT_EQ(u.from.code, 0);
    EXPECT_EQ(u.last_error, 0);
    EXPECT_TRUE(stub.history(by_name("cmd")).empty());
    EXPECT_EQ(proxy.write_text("unsent"), code::no_sync_data);
    EXPECT_EQ(proxy.unlinks.size(), 0u) << "the proxy's own unlink calls nothing there";

    // Linked again; the stub ends the link: the proxy hears of it with 0, the stub calls nothing.
    ASSERT_EQ(proxy.await_link_return(proxy.async_link(c_budget), nullptr), 0);
    ASSERT_EQ(proxy.write_text("two"), 0);
    ASSERT_TRUE(stub.syncs.wait_for(2));
    EXPECT_EQ(texts_of(stub.history(by_name("cmd"))), (std::vector<std::string>{"two"}));
    stub.unlink(by_name("cmd"));
    ASSERT_TRUE(proxy.unlinks.wait_for(1));
    EXPECT_EQ(proxy.unlinks.items()[0], 0);
    EXPECT_FALSE(proxy.is_linked());
    EXPECT_TRUE(stub.history(by_name("cmd")).empty());
    char buf[8];
    unsigned len = sizeof buf;
    EXPECT_EQ(stub.read(by_name("cmd"), buf, &len), code::empty_history);
    EXPECT_EQ(proxy.write_text("dropped"), code::no_sync_data);
    EXPECT_EQ(stub.links.size(), 2u);
    // A round trip through the stub's queue: a refused link is answered after anything before it.
    stub.decision = 5;
    EXPECT_EQ(proxy.await_link_return(proxy.async_link(c_budget), nullptr), 5);
    EXPECT_EQ(stub.unlinks.size(), 1u) << "the stub's own unlink calls nothing";
    EXPECT_EQ(stub.syncs.size(), 2u) << "nothing sent while unlinked";
}

// The loss of a link's connection from either end: the other end hears of it and the values go.
TEST_F(Command_end_to_end_test, AStopOfEitherEndEndsTheLinkAndItsValues) {
    for (bool stub_stops : {true, false}) {
        SCOPED_TRACE(stub_stops ? "the stub stops" : "the proxy stops");
        Command_stub stub(c_id);
        Command_proxy proxy;
        ASSERT_TRUE(link(stub, proxy, "cmd"));
        ASSERT_EQ(proxy.write_text("held"), 0);
        ASSERT_TRUE(stub.syncs.wait_for(1));
        Address from(stub.syncs.items()[0].from.ip, stub.syncs.items()[0].from.port);
        if (stub_stops) {
            ASSERT_EQ(stub.stop(), 0);
            ASSERT_TRUE(proxy.unlinks.wait_for(1));
            EXPECT_EQ(proxy.unlinks.items()[0], err::disconnected_tcp);
            EXPECT_EQ(stub.unlinks.size(), 0u) << "the stub's stop calls nothing";
            EXPECT_EQ(stub.see_history(from, 5), nullptr) << "stopped";
        } else {
            ASSERT_EQ(proxy.stop(), 0);
            ASSERT_TRUE(stub.unlinks.wait_for(1));
            EXPECT_EQ(stub.unlinks.items()[0].from.code, err::disconnected_tcp);
            EXPECT_EQ(proxy.unlinks.size(), 0u) << "the proxy's stop calls nothing";
            EXPECT_TRUE(stub.history(from).empty());
        }
        EXPECT_FALSE(proxy.is_linked());
        // A listener that saw the loss tears the proxy down after the dispatch that reported it.
        EXPECT_TRUE(raw_wire::eventually([&] { return values_of(proxy.see_history(5)).empty(); }))
            << "values go with the connection";
    }
}

} // namespace
} // namespace command_end_to_end_test

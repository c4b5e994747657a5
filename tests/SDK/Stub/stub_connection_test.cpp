// Connection notices on the stub side: on_connect / on_disconnect with the proxy's address and
// announced name, in order; nothing after a stop; a stop from inside either callback.
#include "tests/SDK/Stub/stub_support.h"

#include <cstring>
#include <string>

namespace stub_test {
namespace {

constexpr uint16_t c_call_id = 0x0031;

struct Conn_event {
    bool connect = false;
    Seen who;
};

std::string describe(std::vector<Conn_event> const& events) {
    std::string out;
    for (Conn_event const& e : events)
        out += std::string(e.connect ? "+" : "-") + e.who.id + ":" + std::to_string(e.who.port) + " ";
    return out;
}

// A call endpoint (so the stub can be shown to work) that records its connection notices and
// can stop itself from inside them.
class Watcher : public Quon36::Stub_call {
public:
    Watcher() : Quon36::Stub_call(c_call_id, 16) {}
    // Stopped first, as an application does: no notice runs on a half-destroyed watcher.
    ~Watcher() override { stop(); }

    void on_connect(Address proxy) override { notice(true, proxy, stop_in_connect); }
    void on_disconnect(Address proxy) override { notice(false, proxy, stop_in_disconnect); }

    int on_call(Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        *out_len = std::min(in_len, *out_len);
        if (*out_len != 0) std::memcpy(out, in, *out_len);
        return 0;
    }

    // Armed by the test: the next such notice stops the stub from inside the callback.
    std::atomic<bool> stop_in_connect{false};
    std::atomic<bool> stop_in_disconnect{false};

    Recorder<Conn_event> events;
    // Results inside the stopping callback: stop()'s and is_started() right after it.
    Recorder<std::pair<int, bool>> stops_inside;

private:
    void notice(bool connect, Address proxy, std::atomic<bool>& stop_here) {
        if (stop_here.exchange(false)) {
            int err = stop();
            stops_inside.add({err, is_started()});
        }
        events.add(Conn_event{connect, seen(proxy)});
    }
};

// One echo call through `client`: the stub serves calls.
void expect_echo(Raw_client& client) {
    uint16_t n = client.request(type::call, c_call_id, pattern(6, 1));
    auto reply = client.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), type::call_return);
    EXPECT_EQ(reply->msg_num(), n);
    EXPECT_EQ(reply->data, pattern(6, 1));
}

using Connection_test = Library_test;

TEST_F(Connection_test, NoticesCarryTheProxysAddressAndName) {
    Watcher stub;
    uint16_t port = start(stub, "watched");
    ASSERT_NE(port, 0);

    Raw_client first = Raw_client::connect(port, "first-proxy");
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(stub.events.wait_for(1));
    Raw_client second = Raw_client::connect(port, "second-proxy");
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(stub.events.wait_for(2));
    expect_echo(first);
    expect_echo(second);
    second.close();
    ASSERT_TRUE(stub.events.wait_for(3));
    first.close();
    ASSERT_TRUE(stub.events.wait_for(4));

    auto events = stub.events.items();
    ASSERT_EQ(events.size(), 4u) << describe(events);
    struct Want {
        bool connect;
        char const* id;
        uint16_t port;
    };
    Want const want[] = {{true, "first-proxy", first.local_port()},
                         {true, "second-proxy", second.local_port()},
                         {false, "second-proxy", second.local_port()},
                         {false, "first-proxy", first.local_port()}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].connect, want[i].connect) << describe(events);
        EXPECT_EQ(events[i].who.id, want[i].id);
        EXPECT_EQ(events[i].who.port, want[i].port);
        EXPECT_EQ(events[i].who.ip, loopback());
    }
    EXPECT_NE(first.local_port(), 0);
}

TEST_F(Connection_test, ManyCyclesGiveExactlyConnectDisconnectPairs) {
    Watcher stub;
    uint16_t port = start(stub, "cycled");
    ASSERT_NE(port, 0);
    constexpr int c_cycles = 200;
    std::vector<uint16_t> ports;
    for (int i = 0; i < c_cycles; ++i) {
        Raw_client client = Raw_client::connect(port, "cycle-" + std::to_string(i));
        ASSERT_TRUE(client.ok()) << "cycle " << i;
        ports.push_back(client.local_port());
        ASSERT_TRUE(stub.events.wait_for(2 * i + 1)) << "no on_connect in cycle " << i;
        client.close();
        ASSERT_TRUE(stub.events.wait_for(2 * i + 2)) << "no on_disconnect in cycle " << i;
    }
    auto events = stub.events.items();
    ASSERT_EQ(events.size(), 2u * c_cycles);
    for (int i = 0; i < c_cycles; ++i) {
        SCOPED_TRACE(i);
        Conn_event const& up = events[2 * i];
        Conn_event const& down = events[2 * i + 1];
        std::string const name = "cycle-" + std::to_string(i);
        EXPECT_TRUE(up.connect);
        EXPECT_FALSE(down.connect);
        EXPECT_EQ(up.who.id, name);
        EXPECT_EQ(down.who.id, name);
        EXPECT_EQ(up.who.port, ports[i]);
        EXPECT_EQ(down.who.port, ports[i]);
        EXPECT_EQ(up.who.ip, loopback());
        EXPECT_EQ(down.who.ip, loopback());
    }
}

// Stops `stub` while two proxies are connected, starts it again on `wanted` (0: any port), lets
// the old proxies go and runs one full cycle after them: only that cycle may be seen.
void stop_restart_and_check(Watcher& stub, uint16_t port, bool same_port) {
    Raw_client a = Raw_client::connect(port, "early-a");
    Raw_client b = Raw_client::connect(port, "early-b");
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(stub.events.wait_for(2));

    ASSERT_EQ(stub.stop(), 0);
    EXPECT_FALSE(stub.is_started());
    // The stop ends the connections from the stub's side.
    EXPECT_TRUE(a.peer().wait_closed());
    EXPECT_TRUE(b.peer().wait_closed());

    unsigned short again = same_port ? port : 0;
    int err = stub.start("stopping", &again);
    ASSERT_EQ(err, 0) << Quon36::get_err_str(err) << " / " << std::strerror(err);
    if (same_port) {
        EXPECT_EQ(again, port);
    }
    a.close();
    b.close();

    // A full cycle after the old proxies' losses.
    Raw_client c = Raw_client::connect(again, "late-c");
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(stub.events.wait_for(3));
    expect_echo(c);
    uint16_t const c_port = c.local_port();
    c.close();
    ASSERT_TRUE(stub.events.wait_for(4));

    auto events = stub.events.items();
    ASSERT_EQ(events.size(), 4u) << describe(events);
    EXPECT_TRUE(events[0].connect && events[1].connect) << describe(events);
    EXPECT_TRUE(events[2].connect) << describe(events);
    EXPECT_EQ(events[2].who.id, "late-c");
    EXPECT_EQ(events[2].who.port, c_port);
    EXPECT_FALSE(events[3].connect) << describe(events);
    EXPECT_EQ(events[3].who.id, "late-c");
    EXPECT_EQ(events[3].who.port, c_port);
    EXPECT_EQ(stub.stop(), 0);
    EXPECT_EQ(stub.events.size(), 4u);
}

TEST_F(Connection_test, DisconnectionsAfterAStopReachNoCallback) {
    Watcher stub;
    uint16_t port = start(stub, "stopping");
    ASSERT_NE(port, 0);
    stop_restart_and_check(stub, port, false);
}

// Started again on its old port, where the old connections' losses are addressed.
TEST_F(Connection_test, RestartOnItsPortAfterStoppingWithProxiesConnected) {
    Watcher stub;
    uint16_t port = start(stub, "stopping");
    ASSERT_NE(port, 0);
    stop_restart_and_check(stub, port, true);
}

TEST_F(Connection_test, StopInsideOnConnectTearsDownAfterTheCallback) {
    Watcher stub;
    uint16_t port = start(stub, "self-stopping");
    ASSERT_NE(port, 0);
    Raw_client bystander = Raw_client::connect(port, "bystander");
    ASSERT_TRUE(bystander.ok());
    ASSERT_TRUE(stub.events.wait_for(1));

    stub.stop_in_connect = true;
    Raw_client trigger = Raw_client::connect(port, "trigger");
    ASSERT_TRUE(trigger.ok());
    ASSERT_TRUE(stub.stops_inside.wait_for(1));
    auto inside = stub.stops_inside.items()[0];
    EXPECT_EQ(inside.first, 0) << Quon36::get_err_str(inside.first);
    EXPECT_FALSE(inside.second) << "still started right after stop()";
    ASSERT_TRUE(stub.events.wait_for(2)) << "the callback that stopped the stub did not finish";
    EXPECT_FALSE(stub.is_started());
    // The teardown follows the callback: every connection of the stub ends.
    EXPECT_TRUE(trigger.peer().wait_closed());
    EXPECT_TRUE(bystander.peer().wait_closed());

    // Started again, it serves as before.
    unsigned short again = 0;
    ASSERT_EQ(stub.start("self-stopping", &again), 0);
    Raw_client next = Raw_client::connect(again, "next");
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(stub.events.wait_for(3));
    expect_echo(next);
    auto events = stub.events.items();
    EXPECT_EQ(events.back().who.id, "next");
    EXPECT_TRUE(events.back().connect);
    EXPECT_EQ(stub.stops_inside.size(), 1u);

    // A stub started beside it works too.
    Watcher other;
    uint16_t other_port = start(other, "beside");
    ASSERT_NE(other_port, 0);
    Raw_client to_other = Raw_client::connect(other_port, "to-other");
    ASSERT_TRUE(to_other.ok());
    expect_echo(to_other);
    ASSERT_TRUE(other.events.wait_for(1));

    // Stopped before they go, so the proxies' losses, which follow, find no callback under way
    // while the watchers are being destroyed.
    EXPECT_EQ(other.stop(), 0);
    EXPECT_EQ(stub.stop(), 0);
}

TEST_F(Connection_test, StopInsideOnDisconnectTearsDownAfterTheCallback) {
    Watcher stub;
    uint16_t port = start(stub, "self-stopping");
    ASSERT_NE(port, 0);
    Raw_client stays = Raw_client::connect(port, "stays");
    Raw_client leaves = Raw_client::connect(port, "leaves");
    ASSERT_TRUE(stays.ok() && leaves.ok());
    ASSERT_TRUE(stub.events.wait_for(2));

    stub.stop_in_disconnect = true;
    leaves.close();
    ASSERT_TRUE(stub.stops_inside.wait_for(1));
    auto inside = stub.stops_inside.items()[0];
    EXPECT_EQ(inside.first, 0) << Quon36::get_err_str(inside.first);
    EXPECT_FALSE(inside.second) << "still started right after stop()";
    ASSERT_TRUE(stub.events.wait_for(3));
    auto events = stub.events.items();
    EXPECT_FALSE(events[2].connect);
    EXPECT_EQ(events[2].who.id, "leaves");
    EXPECT_TRUE(stays.peer().wait_closed());
    EXPECT_FALSE(stub.is_started());

    // The remaining proxy's loss comes after the stop: no callback for it.
    stays.close();
    unsigned short again = 0;
    ASSERT_EQ(stub.start("self-stopping", &again), 0);
    Raw_client next = Raw_client::connect(again, "next");
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(stub.events.wait_for(4));
    expect_echo(next);
    next.close();
    ASSERT_TRUE(stub.events.wait_for(5));
    events = stub.events.items();
    ASSERT_EQ(events.size(), 5u) << describe(events);
    EXPECT_TRUE(events[3].connect);
    EXPECT_EQ(events[3].who.id, "next");
    EXPECT_FALSE(events[4].connect);
    EXPECT_EQ(events[4].who.id, "next");
    EXPECT_EQ(stub.stops_inside.size(), 1u);
}

} // namespace
} // namespace stub_test

// The library's information proxy linked to the library's information stub in one process: data
// on post and periodic in both modes, the choice of transport by size, repeated links, every way a
// link ends, a refused change of mode, and subscribers on two interfaces of a veth pair.
#include "tests/SDK/Proxy/end_to_end.h"
#include "tests/SDK/Proxy/information_proxy.h"
#include "tests/SDK/Stub/information_support.h"
#include "tests/support/gate.h"
#include "tests/support/ip_command.h"

#include "src/Quon/INet_Relay/EPoll/relay.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <vector>

namespace information_end_to_end_test {
namespace {

using end_to_end::c_budget;
using end_to_end::Kept;
using end_to_end::kept_of;
using proxy_information_support::c_infinite_period;
using proxy_information_support::Info_proxy;
using Quon36::Address;
using stub_test::Clock;
using stub_test::Info_stub;
using stub_test::loopback;
using stub_test::Raw_client;
using stub_test::Raw_udp;
using namespace std::chrono_literals;
namespace code = stub_test::code;
namespace err = stub_test::err;

constexpr uint16_t c_id = stub_test::c_info_id;
constexpr uint8_t t_sync = stub_test::t_info_sync;
constexpr uint8_t t_udp = stub_test::t_info_udp;
constexpr unsigned char c_on_post = stub_test::c_model_on_post;
constexpr unsigned char c_on_timer = stub_test::c_model_on_timer;

struct Mode {
    char const* what;
    bool tcp;
    uint8_t type; // of the data it receives
};
Mode const c_modes[] = {{"TCP mode", true, t_sync}, {"multicast", false, t_udp}};

std::vector<uint8_t> bytes(std::string const& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

unsigned ip(char const* dotted) { return ::inet_addr(dotted); }

// A raw socket on the stub's group, joined on lo with the stub at `source`.
Raw_udp member_of(uint16_t port, unsigned source = loopback()) {
    Raw_udp u = Raw_udp::open(stub_test::group_of(port, c_id), port);
    EXPECT_TRUE(u.ok()) << "cannot bind the group's port " << port;
    if (u.ok()) {
        EXPECT_EQ(u.join(stub_test::group_of(port, c_id), loopback(), source), 0) << "cannot join the group";
    }
    return u;
}

// Holds its first link request in on_link until the test opens the gate, so that a second request
// of the same proxy leaves before the first is answered.
class Held_stub : public Info_stub {
public:
    // Stopped before this class goes: a listener may still be calling into the stub.
    ~Held_stub() override { stop(); }
    int on_link(Address from, bool tcp, double elapsed, double remaining) override {
        if (links.size() == 0) {
            EXPECT_TRUE(first_asked.wait()) << "the gate was never opened";
        }
        return Info_stub::on_link(from, tcp, elapsed, remaining);
    }
    test_support::Gate first_asked;
};

class Information_end_to_end_test : public end_to_end::End_to_end_test {
protected:
    void TearDown() override {
        EXPECT_EQ(raw_wire::source_memberships(), 0u) << "a membership outlived its endpoint";
        End_to_end_test::TearDown();
    }

    // Connects as the common fixture does, then links in the given mode.
    ::testing::AssertionResult link(Info_stub& stub, Info_proxy& proxy, bool tcp, std::string const& user,
                                    std::string const& host = "127.0.0.1") {
        ::testing::AssertionResult connected = connect(stub, proxy, user, host);
        if (!connected) return connected;
        int err = proxy.await_link_return(proxy.async_link(tcp, c_budget), nullptr);
        if (err != 0) return ::testing::AssertionFailure() << "link: " << Quon36::get_err_str(err);
        return ::testing::AssertionSuccess();
    }

    // Memberships of the stub's group with either loopback address of the stub as source.
    unsigned members() const {
        unsigned total = 0;
        for (char const* host : {"127.0.0.1", "127.0.0.2"})
            total += raw_wire::source_memberships(stub_test::group_of(port_, c_id), ip(host));
        return total;
    }
};

TEST_F(Information_end_to_end_test, PostedDataReachTheProxyInItsModeNumberedFromOneAsModelZero) {
    for (Mode const& m : c_modes) {
        SCOPED_TRACE(m.what);
        Info_stub stub;
        Info_proxy proxy;
        proxy.set_history_size(5);
        ASSERT_TRUE(link(stub, proxy, m.tcp, "infop"));
        ASSERT_EQ(stub.links.size(), 1u);
        EXPECT_EQ(stub.links.items()[0].tcp, m.tcp);
        EXPECT_EQ(members(), m.tcp ? 0u : 1u);
        ASSERT_EQ(stub.write_text("one"), 0);
        ASSERT_EQ(stub.write_text("two"), 0);
        ASSERT_TRUE(proxy.syncs.wait_for(2));
        auto seen = proxy.syncs.items();
        ASSERT_EQ(seen.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(seen[i].model, c_on_post);
            EXPECT_EQ(seen[i].period, c_infinite_period);
        }
        EXPECT_EQ(seen[0].data, bytes("one"));
        EXPECT_EQ(seen[1].data, bytes("two"));
        std::vector<Kept> kept = kept_of(proxy.see_history(5));
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(kept[0].type, m.type);
        EXPECT_EQ(kept[0].number, 2);
        EXPECT_EQ(kept[0].value, "two");
        EXPECT_EQ(kept[1].number, 1);
        char buf[8] = {};
        unsigned len = sizeof buf;
        ASSERT_EQ(proxy.read(buf, &len), 0);
        EXPECT_EQ(std::string(buf, len), "two");
    }
}

// Period 0.5 s and 1000 bytes: the proxy sees model 1 with 0.5 s and a microsecond per byte, as the
// 16-bit time carries it.
// A link in TCP mode keeps the handle of the connection its request came on: data go out while
// another thread holds the stubs' connection table.
TEST_F(Information_end_to_end_test, DataToATcpLinkNeedNoConnectionTable) {
    Info_stub stub;
    Info_proxy proxy;
    ASSERT_TRUE(link(stub, proxy, true, "infop"));
    std::future<int> written;
    {
        std::lock_guard<std::recursive_mutex> held(Quon36::g_establish_server_map_lock);
        written = std::async(std::launch::async, [&] { return stub.write_text("one"); });
        ASSERT_EQ(written.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the datum waited for the table";
    }
    EXPECT_EQ(written.get(), 0);
    EXPECT_TRUE(proxy.syncs.wait_for(1));
}

TEST_F(Information_end_to_end_test, PeriodicDataTickAPeriodApartWithRisingNumbersAsModelOne) {
    double const period = Quon36::Packet_time(0.5 + 1000 / 1000000.0).get_time();
    for (Mode const& m : c_modes) {
        SCOPED_TRACE(m.what);
        Info_stub stub;
        Info_proxy proxy;
        proxy.set_history_size(3);
        ASSERT_TRUE(link(stub, proxy, m.tcp, "infop"));
        std::vector<uint8_t> const datum = raw_wire::pattern(1000, 5);
        auto began = Clock::now();
        ASSERT_EQ(stub.set_sync_model(c_on_timer, 0.5), 0);
        ASSERT_EQ(stub.write(datum.data(), 1000), 0);
        char buf[8];
        unsigned len = sizeof buf;
        int before_tick = proxy.read(buf, &len);
        // Only meaningful when this thread was not held up past the first tick.
        if (Clock::now() - began < 400ms) {
            EXPECT_EQ(before_tick, code::empty_history) << "received before the first tick";
        }
        ASSERT_TRUE(proxy.syncs.wait_for(1));
        EXPECT_GE(Clock::now() - began, 450ms) << "the first tick comes a period later";
        ASSERT_TRUE(proxy.syncs.wait_for(3));
        ASSERT_EQ(stub.set_sync_model(c_on_post, 5.0), 0);
        for (auto const& s : proxy.syncs.items()) {
            EXPECT_EQ(s.model, c_on_timer);
            // A datagram's time-out is charged the time it waited to be sent (however long this
            // machine took): never more than the period.
            if (m.tcp) {
                EXPECT_EQ(s.period, period);
            } else {
                EXPECT_LE(s.period, period);
                EXPECT_GE(s.period, 0.0);
            }
            EXPECT_EQ(s.data, datum);
        }
        std::vector<Kept> kept = kept_of(proxy.see_history(5));
        ASSERT_EQ(kept.size(), 3u);
        for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
            EXPECT_EQ(kept[i].type, m.type);
            EXPECT_EQ(kept[i].number, kept[i + 1].number + 1) << "rising by one a tick";
        }
        // A post after the stop: on post again, whatever period was given.
        ASSERT_EQ(stub.write_text("now"), 0);
        ASSERT_TRUE(raw_wire::eventually([&] {
            auto all = proxy.syncs.items();
            return !all.empty() && all.back().data == bytes("now");
        }));
        auto last = proxy.syncs.items().back();
        EXPECT_EQ(last.model, c_on_post);
        EXPECT_EQ(last.period, c_infinite_period);
    }
}

// A TCP-mode proxy and a multicast subscriber of the same stub: up to 60000 bytes the subscriber's
// copy is a datagram to the group, above that a 118 on its connection, which it takes.
TEST_F(Information_end_to_end_test, BothModesGetEveryDatumAndAboveSixtyThousandBytesTheGroupIsSkipped) {
    Info_stub stub;
    Info_proxy by_tcp, by_group;
    by_tcp.set_history_size(3);
    by_group.set_history_size(3);
    ASSERT_TRUE(link(stub, by_tcp, true, "tcp"));
    ASSERT_TRUE(link(stub, by_group, false, "group", "127.0.0.2"));
    EXPECT_EQ(stub.impl->mcast_counts(), (std::map<unsigned, int>{{ip("127.0.0.2"), 1}}));
    EXPECT_EQ(members(), 1u);
    Raw_udp member = member_of(port_, ip("127.0.0.2"));
    std::vector<uint8_t> const big = raw_wire::pattern(60001, 9);
    struct Case {
        unsigned size;
        bool datagram;
    };
    Case const cases[] = {{60000, true}, {60001, false}, {3, true}};
    uint16_t number = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.size);
        ASSERT_EQ(stub.write(big.data(), c.size), 0);
        ++number;
        std::vector<uint8_t> const expected(big.begin(), big.begin() + c.size);
        for (Info_proxy* p : {&by_tcp, &by_group}) {
            ASSERT_TRUE(p->syncs.wait_for(number));
            EXPECT_EQ(p->syncs.items().back().data, expected);
        }
        std::vector<Kept> tcp_kept = kept_of(by_tcp.see_history(1));
        std::vector<Kept> group_kept = kept_of(by_group.see_history(1));
        ASSERT_EQ(tcp_kept.size(), 1u);
        ASSERT_EQ(group_kept.size(), 1u);
        EXPECT_EQ(tcp_kept[0].type, t_sync);
        EXPECT_EQ(tcp_kept[0].number, number);
        EXPECT_EQ(group_kept[0].type, t_udp) << "a 118 whichever way it came";
        EXPECT_EQ(group_kept[0].number, number);
        if (c.datagram) {
            auto d = member.receive();
            ASSERT_TRUE(d);
            EXPECT_EQ(d->bytes.size(), 20u + c.size);
            EXPECT_EQ(d->from_ip, ip("127.0.0.2"));
            EXPECT_EQ(raw_wire::head_msg_num(d->head()), number);
        }
    }
    EXPECT_TRUE(stub_test::group_quiet(member, 300ms)) << "one datagram per distribution, none above 60000 bytes";
}

// A repeat of a link in its own mode is answered and counts once: the one unlink that follows ends
// it, the stub hears of it with 0, and nothing more is sent to that proxy. A proxy asks again only
// while its first request is unanswered; once linked it refuses to ask.
TEST_F(Information_end_to_end_test, ARepeatedLinkCountsOnceAndTheProxysUnlinkEndsIt) {
    for (Mode const& m : c_modes) {
        SCOPED_TRACE(m.what);
        Held_stub stub;
        Info_proxy proxy;
        ASSERT_TRUE(connect(stub, proxy, "infop"));
        Quon36::Promise* first = proxy.async_link(m.tcp, c_budget);
        Quon36::Promise* repeat = proxy.async_link(m.tcp, c_budget);
        stub.first_asked.open();
        ASSERT_EQ(proxy.await_link_return(first, nullptr), 0);
        ASSERT_EQ(proxy.await_link_return(repeat, nullptr), 0) << "a repeat is answered";
        ASSERT_EQ(stub.links.size(), 2u) << "a repeat is asked too";
        EXPECT_EQ(proxy.await_link_return(proxy.async_link(m.tcp, c_budget), nullptr), code::already_connected);
        EXPECT_EQ(stub.links.size(), 2u) << "a linked proxy asked the stub";
        auto tables = stub.tables();
        EXPECT_EQ(tables.links, 1u);
        EXPECT_EQ(tables.modes, 1u);
        EXPECT_EQ(tables.tcp_nodes, m.tcp ? 1u : 0u);
        EXPECT_EQ(tables.udp_nodes, m.tcp ? 0u : 1u);
        if (!m.tcp) {
            EXPECT_EQ(stub.impl->mcast_counts(), (std::map<unsigned, int>{{loopback(), 1}}));
        }
        EXPECT_EQ(members(), m.tcp ? 0u : 1u) << "a repeated join holds once";
        Raw_udp member = member_of(port_); // a membership of its own from here on
        ASSERT_EQ(stub.write_text("linked"), 0);
        ASSERT_TRUE(proxy.syncs.wait_for(1));
        if (!m.tcp) {
            ASSERT_TRUE(member.receive());
        }

        proxy.unlink();
        EXPECT_FALSE(proxy.is_linked());
        ASSERT_TRUE(stub.unlinks.wait_for(1));
        auto u = stub.unlinks.items()[0];
        EXPECT_EQ(u.from.code, 0);
        EXPECT_EQ(u.from.id, "infop");
        EXPECT_TRUE(stub.tables_empty());
        EXPECT_EQ(members(), 1u) << "the proxy did not leave the group";
        EXPECT_EQ(proxy.see_history(5), nullptr) << "not linked";
        ASSERT_EQ(stub.write_text("after"), 0);
        EXPECT_TRUE(stub_test::group_quiet(member, 300ms)) << "a datagram after the unlink";
        // Linked again: the first datum it gets is the next one.
        ASSERT_EQ(proxy.await_link_return(proxy.async_link(m.tcp, c_budget), nullptr), 0);
        ASSERT_EQ(stub.write_text("again"), 0);
        ASSERT_TRUE(proxy.syncs.wait_for(2));
        EXPECT_EQ(proxy.syncs.items()[1].data, bytes("again"));
        EXPECT_EQ(stub.unlinks.size(), 1u);
        EXPECT_EQ(proxy.unlinks.size(), 0u) << "the proxy's own unlink calls nothing there";
    }
}

TEST_F(Information_end_to_end_test, TheStubsUnlinkTellsOnlyTheProxy) {
    for (Mode const& m : c_modes) {
        SCOPED_TRACE(m.what);
        Info_stub stub;
        Info_proxy proxy;
        ASSERT_TRUE(link(stub, proxy, m.tcp, "infop"));
        ASSERT_EQ(stub.write_text("held"), 0);
        ASSERT_TRUE(proxy.syncs.wait_for(1));
        auto at = stub.links.items()[0].from;
        stub.unlink(Address(at.ip, at.port));
        ASSERT_TRUE(proxy.unlinks.wait_for(1));
        EXPECT_EQ(proxy.unlinks.items()[0], 0);
        EXPECT_FALSE(proxy.is_linked());
        EXPECT_TRUE(stub.tables_empty());
        EXPECT_TRUE(raw_wire::eventually([&] { return members() == 0; })) << "the group was not left";
        EXPECT_EQ(proxy.see_history(5), nullptr);
        char buf[8];
        unsigned len = sizeof buf;
        EXPECT_EQ(proxy.read(buf, &len), code::empty_history);
        // A round trip: the stub's unlink has long been handled when a new link is answered.
        ASSERT_EQ(proxy.await_link_return(proxy.async_link(m.tcp, c_budget), nullptr), 0);
        EXPECT_EQ(stub.unlinks.size(), 0u) << "the stub's own unlink calls nothing";
        EXPECT_EQ(proxy.unlinks.size(), 1u);
    }
}

TEST_F(Information_end_to_end_test, UnlinkAllEndsEveryLinkOfBothModesAndLeavesTheGroup) {
    Info_stub stub;
    Info_proxy by_tcp, by_group;
    ASSERT_TRUE(link(stub, by_tcp, true, "tcp"));
    ASSERT_TRUE(link(stub, by_group, false, "group", "127.0.0.2"));
    ASSERT_EQ(stub.write_text("both"), 0);
    ASSERT_TRUE(by_tcp.syncs.wait_for(1));
    ASSERT_TRUE(by_group.syncs.wait_for(1));
    ASSERT_EQ(members(), 1u);
    stub.unlink_all_proxy();
    EXPECT_TRUE(stub.tables_empty());
    for (Info_proxy* p : {&by_tcp, &by_group}) {
        ASSERT_TRUE(p->unlinks.wait_for(1));
        EXPECT_EQ(p->unlinks.items(), std::vector<int>{0});
        EXPECT_FALSE(p->is_linked());
        EXPECT_EQ(p->see_history(5), nullptr);
        char buf[8];
        unsigned len = sizeof buf;
        EXPECT_EQ(p->read(buf, &len), code::empty_history);
    }
    EXPECT_TRUE(raw_wire::eventually([&] { return members() == 0; })) << "the group was not left";
    // Round trips through both connections before the counts are final.
    for (Info_proxy* p : {&by_tcp, &by_group}) {
        ASSERT_EQ(p->await_link_return(p->async_link(p == &by_tcp, c_budget), nullptr), 0);
        EXPECT_EQ(p->unlinks.size(), 1u) << "told once";
    }
    EXPECT_EQ(stub.unlinks.size(), 0u);
}

// The loss of the connection from either end ends the link on the other with its code.
TEST_F(Information_end_to_end_test, AStopOfEitherEndEndsTheLinkWithTheLossCode) {
    for (Mode const& m : c_modes) {
        for (bool stub_stops : {true, false}) {
            SCOPED_TRACE(std::string(m.what) + (stub_stops ? ", the stub stops" : ", the proxy stops"));
            Info_stub stub;
            Info_proxy proxy;
            ASSERT_TRUE(link(stub, proxy, m.tcp, "infop"));
            ASSERT_EQ(stub.write_text("held"), 0);
            ASSERT_TRUE(proxy.syncs.wait_for(1));
            if (stub_stops) {
                ASSERT_EQ(stub.stop(), 0);
                ASSERT_TRUE(proxy.unlinks.wait_for(1));
                EXPECT_EQ(proxy.unlinks.items()[0], err::disconnected_tcp);
                EXPECT_EQ(stub.unlinks.size(), 0u) << "the stub's stop calls nothing";
            } else {
                ASSERT_EQ(proxy.stop(), 0);
                ASSERT_TRUE(stub.unlinks.wait_for(1));
                EXPECT_EQ(stub.unlinks.items()[0].from.code, err::disconnected_tcp);
                EXPECT_EQ(proxy.unlinks.size(), 0u) << "the proxy's stop calls nothing";
                EXPECT_TRUE(stub.tables_empty());
            }
            EXPECT_FALSE(proxy.is_linked());
            EXPECT_TRUE(raw_wire::eventually([&] { return members() == 0; })) << "the group was not left";
            EXPECT_TRUE(raw_wire::eventually([&] { return proxy.see_history(5) == nullptr; }));
        }
    }
}

// A request in the other mode from a proxy the stub has linked meanwhile is refused without asking
// the stub's application: the proxy keeps its first link and receives in that mode.
TEST_F(Information_end_to_end_test, ALinkInTheOtherModeIsRefusedAndTheFirstStays) {
    for (Mode const& m : c_modes) {
        SCOPED_TRACE(m.what);
        Held_stub stub;
        Info_proxy proxy;
        ASSERT_TRUE(connect(stub, proxy, "infop"));
        Quon36::Promise* first = proxy.async_link(m.tcp, c_budget);
        Quon36::Promise* other = proxy.async_link(!m.tcp, c_budget);
        stub.first_asked.open();
        ASSERT_EQ(proxy.await_link_return(first, nullptr), 0);
        EXPECT_EQ(proxy.await_link_return(other, nullptr), code::already_connected);
        EXPECT_EQ(stub.links.size(), 1u) << "the refusal asked on_link";
        EXPECT_TRUE(proxy.is_linked());
        auto tables = stub.tables();
        EXPECT_EQ(tables.modes, 1u);
        EXPECT_EQ(tables.tcp_nodes, m.tcp ? 1u : 0u);
        EXPECT_EQ(tables.udp_nodes, m.tcp ? 0u : 1u);
        EXPECT_EQ(members(), m.tcp ? 0u : 1u);
        ASSERT_EQ(stub.write_text("still"), 0);
        ASSERT_TRUE(proxy.syncs.wait_for(1));
        EXPECT_EQ(proxy.syncs.items()[0].data, bytes("still"));
        std::vector<Kept> kept = kept_of(proxy.see_history(1));
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].type, m.type) << "in the first mode";
        EXPECT_EQ(stub.unlinks.size(), 0u);
        EXPECT_EQ(proxy.unlinks.size(), 0u);
    }
}

// ---------------------------------------------------------------------------------------------
// Two interfaces: lo and one end of a veth pair whose both ends live in this test's namespace.

constexpr char const* c_veth_near = "qie0";
constexpr char const* c_veth_far = "qie1";
constexpr char const* c_veth_ip = "10.231.7.1";

bool running(char const* name) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq r{};
    std::memcpy(r.ifr_name, name, std::min<std::size_t>(std::strlen(name), IFNAMSIZ - 1));
    bool up = ::ioctl(s, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags & IFF_RUNNING) != 0;
    ::close(s);
    return up;
}

// The pair, gone with the test (its far end goes with the near one).
class Veth_pair {
public:
    ~Veth_pair() {
        std::string out;
        if (made_ && ::if_nametoindex(c_veth_near) != 0) raw_wire::run_ip(std::string("link del ") + c_veth_near, &out);
    }

    bool make(std::string* why) {
        std::string const steps[] = {
            std::string("link add ") + c_veth_near + " type veth peer name " + c_veth_far,
            std::string("addr add ") + c_veth_ip + "/24 dev " + c_veth_near,
            std::string("link set ") + c_veth_far + " up",
            std::string("link set ") + c_veth_near + " up",
        };
        for (std::string const& step : steps) {
            std::string out;
            if (!raw_wire::run_ip(step, &out)) {
                *why = "ip " + step + ": " + out;
                return false;
            }
            made_ = true;
        }
        if (!raw_wire::eventually([] { return running(c_veth_near); })) {
            *why = std::string(c_veth_near) + " never came up";
            return false;
        }
        return true;
    }

private:
    bool made_ = false;
};

// Subscribers are counted per interface: two on lo share one datagram per distribution, one on
// the veth end gets its own, sent through that end and so from its address.
TEST_F(Information_end_to_end_test, EachInterfaceWithSubscribersGetsOneDatagramPerDistribution) {
    Veth_pair veth;
    std::string why;
    ASSERT_TRUE(veth.make(&why)) << why;
    Info_stub stub;
    Info_proxy on_lo, on_veth;
    ASSERT_TRUE(link(stub, on_lo, false, "lo"));
    unsigned const veth_ip = ip(c_veth_ip);
    Raw_udp member = member_of(port_);
    ASSERT_EQ(member.join(stub_test::group_of(port_, c_id), veth_ip, veth_ip), 0);
    Raw_client raw = stub_test::linked_info_client(stub, port_, false);
    EXPECT_EQ(stub.impl->mcast_counts(), (std::map<unsigned, int>{{loopback(), 2}}));

    ASSERT_EQ(stub.write_text("lo only"), 0);
    auto d = member.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->from_ip, loopback());
    EXPECT_EQ(raw_wire::head_msg_num(d->head()), 1);
    ASSERT_TRUE(on_lo.syncs.wait_for(1));
    EXPECT_TRUE(stub_test::group_quiet(member, 300ms)) << "two subscribers on lo, more than one datagram";

    ASSERT_TRUE(link(stub, on_veth, false, "veth", c_veth_ip));
    EXPECT_EQ(stub.impl->mcast_counts(), (std::map<unsigned, int>{{loopback(), 2}, {veth_ip, 1}}));
    EXPECT_EQ(raw_wire::source_memberships(stub_test::group_of(port_, c_id), veth_ip), 2u)
        << "the veth proxy and the raw member";
    ASSERT_EQ(stub.write_text("both"), 0);
    std::vector<unsigned> sources;
    for (int i = 0; i < 2; ++i) {
        auto got = member.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(raw_wire::head_msg_num(got->head()), 2) << "all copies alike";
        EXPECT_EQ(stub_test::text_of(got->bytes, 20), "both");
        sources.push_back(got->from_ip);
    }
    std::sort(sources.begin(), sources.end());
    std::vector<unsigned> expected{loopback(), veth_ip};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sources, expected);
    EXPECT_TRUE(stub_test::group_quiet(member, 300ms)) << "one datagram per interface";
    for (Info_proxy* p : {&on_lo, &on_veth}) {
        ASSERT_TRUE(p->syncs.wait_for(p == &on_lo ? 2 : 1));
        EXPECT_EQ(p->syncs.items().back().data, bytes("both"));
    }
    auto raw_datum = stub_test::next_datum(raw, Clock::now() + 300ms);
    EXPECT_FALSE(raw_datum) << "a subscriber got the datum on its connection too";

    on_veth.unlink();
    ASSERT_TRUE(stub.unlinks.wait_for(1));
    EXPECT_EQ(stub.impl->mcast_counts(), (std::map<unsigned, int>{{loopback(), 2}}));
    EXPECT_EQ(raw_wire::source_memberships(stub_test::group_of(port_, c_id), veth_ip), 1u);
}

} // namespace
} // namespace information_end_to_end_test

// The proxy's datagram endpoint: datagrams from a raw stub checked against what on_datagram is
// given, the library's stub and proxy end to end without any link, and datagrams from another
// stub that only shares the stub's port number.
#include "tests/SDK/Stub/stub_support.h"
#include "tests/support/raw_named.h"
#include "tests/support/raw_stub.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace proxy_datagram_test {
namespace {

using namespace stub_test;

constexpr uint16_t c_id = 23;
constexpr uint16_t c_other_id = 24;

struct Received {
    unsigned ip = 0;
    uint16_t port = 0;
    bool id_null = false;
    bool data_null = false;
    std::vector<uint8_t> data;
    double elapsed = -1;
};

class Watched_proxy : public Quon36::Proxy {
public:
    ~Watched_proxy() override { stop(); }
    void on_connect() override { connects.add(1); }
    Recorder<int> connects;
};

class Recording_datagram : public Quon36::Proxy_datagram {
public:
    Recording_datagram(Quon36::Proxy const& base, uint16_t id) : Quon36::Proxy(base), Quon36::Proxy_datagram(id, base) {}
    ~Recording_datagram() override { stop(); }
    void on_datagram(Address from, void const* data, unsigned len, double elapsed) override {
        Received r;
        r.ip = from.ip;
        r.port = from.port;
        r.id_null = from.id == nullptr;
        r.data_null = data == nullptr;
        if (data != nullptr) r.data.assign(static_cast<uint8_t const*>(data), static_cast<uint8_t const*>(data) + len);
        r.elapsed = elapsed;
        got.add(std::move(r));
    }
    Recorder<Received> got;
};

struct Client {
    Client() : datagram(base, c_id) {}
    Watched_proxy base;
    Recording_datagram datagram;
};

unsigned ip_of(char const* text) { return ::inet_addr(text); }

Frame datagram_frame(uint16_t id, uint16_t msg_num, std::vector<uint8_t> data) {
    Frame_fields f;
    f.type = 6;
    f.timeout = c_word_infinite;
    f.code = id;
    f.msg_num = msg_num;
    f.data = std::move(data);
    return make_frame(f);
}

// Addresses added to lo for one test, removed again at its end.
class Lo_addresses {
public:
    bool add(char const* prefix) {
        if (std::system((std::string("ip addr add ") + prefix + " dev lo 2>/dev/null").c_str()) != 0) return false;
        added_.push_back(prefix);
        return true;
    }
    ~Lo_addresses() {
        for (std::string const& p : added_) std::system(("ip addr del " + p + " dev lo").c_str());
    }

private:
    std::vector<std::string> added_;
};

class Proxy_datagram_test : public Library_test {
protected:
    static bool connect(Watched_proxy& proxy, std::string const& url) {
        int err = proxy.start(url.c_str());
        EXPECT_EQ(err, 0) << url << ": " << Quon36::get_err_str(err);
        return err == 0 && proxy.connects.wait_for(1, c_connect_watchdog) && proxy.is_connected();
    }

    // Waits for `n` datagrams and checks that no other came before the last.
    static std::vector<Received> exactly(Recording_datagram& d, std::size_t n) {
        EXPECT_TRUE(d.got.wait_for(n)) << d.got.size() << " of " << n << " datagrams arrived";
        std::vector<Received> got = d.got.items();
        EXPECT_EQ(got.size(), n) << "a datagram that should have been dropped reached on_datagram";
        return got;
    }
};

// Raw datagrams of a raw stub, as the wire carries them: each one for the endpoint's id reaches
// on_datagram with the sender's address and its bytes; other ids and malformed ones do not.
TEST_F(Proxy_datagram_test, RawStubDatagramsReachOnDatagramWithTheSendersAddress) {
    raw_wire::Raw_site site("dgwire");
    Client client;
    Raw_stub stub = raw_wire::link_raw_stub(site, client.base, "dg", udp_port_);
    ASSERT_TRUE(stub.ok());
    ASSERT_TRUE(client.base.connects.wait_for(1));
    uint16_t const port = site.listener.port();
    Raw_udp from = Raw_udp::open(ip_of(raw_wire::c_stub_host), port);
    ASSERT_TRUE(from.ok());

    std::vector<uint8_t> const largest = pattern(65000, 1), last = pattern(10, 6);
    ASSERT_TRUE(from.send_to(loopback(), port, datagram_frame(c_id, 1, largest)));
    ASSERT_TRUE(from.send_to(loopback(), port, datagram_frame(c_id, 2, {})));
    ASSERT_TRUE(from.send_to(loopback(), port, datagram_frame(c_other_id, 3, pattern(10, 3))));
    // A header that claims more data than the datagram holds.
    Frame_fields lying;
    lying.type = 6;
    lying.code = c_id;
    lying.msg_num = 4;
    Head h = make_head(lying, 100);
    std::vector<uint8_t> short_one(h.begin(), h.end());
    std::vector<uint8_t> const ten = pattern(10, 4);
    short_one.insert(short_one.end(), ten.begin(), ten.end());
    ASSERT_TRUE(from.send_to(loopback(), port, short_one));
    ASSERT_TRUE(from.send_to(loopback(), port, datagram_frame(c_id, 5, last)));

    std::vector<Received> got = exactly(client.datagram, 3);
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::vector<uint8_t>> const expected = {largest, {}, last};
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].ip, ip_of(raw_wire::c_stub_host));
        EXPECT_EQ(got[i].port, port);
        EXPECT_TRUE(got[i].id_null) << "no name comes with a datagram";
        EXPECT_EQ(got[i].data, expected[i]);
        EXPECT_EQ(got[i].data_null, expected[i].empty()) << "null exactly when there is no data";
        EXPECT_GE(got[i].elapsed, 0.0);
    }
}

// The library's stub and proxy: cast and broadcast arrive without any link, a datagram of an id
// the proxy has no endpoint for is ignored.
TEST_F(Proxy_datagram_test, CastAndBroadcastArriveWithoutALinkAndOtherIdsAreIgnored) {
    Quon36::Stub service;
    Quon36::Stub_datagram sender(c_id, service);
    Quon36::Stub_datagram stranger(c_other_id, service);
    uint16_t const port = start(service, "dgs");
    ASSERT_NE(port, 0);
    Client client;
    ASSERT_TRUE(connect(client.base, "u@127.0.0.1:" + std::to_string(port)));

    std::vector<uint8_t> const cast = pattern(65000, 1), broadcast = pattern(33, 2), other = pattern(5, 3);
    ASSERT_EQ(sender.cast(loopback(), cast.data(), static_cast<unsigned>(cast.size())), 0);
    ASSERT_EQ(stranger.cast(loopback(), other.data(), static_cast<unsigned>(other.size())), 0);
    ASSERT_EQ(sender.broadcast(broadcast.data(), static_cast<unsigned>(broadcast.size())), 0);
    ASSERT_EQ(sender.cast(loopback(), nullptr, 0), 0);

    std::vector<Received> got = exactly(client.datagram, 3);
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::vector<uint8_t>> const expected = {cast, broadcast, {}};
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].port, port);
        EXPECT_EQ(got[i].ip, loopback());
        EXPECT_EQ(got[i].data, expected[i]);
    }
}

// Two stubs with one port number on different addresses: a datagram reaches a proxy only from
// its own stub, whether at the address it connected to, at another address of this host, or at
// an address the name directory lists under its stub's name; never from the other stub.
TEST_F(Proxy_datagram_test, DatagramsOfAnotherStubSharingThePortNumberNeverArrive) {
    if (!only_loopback_here()) GTEST_SKIP() << "needs a private network namespace holding only lo";
    Lo_addresses added;
    ASSERT_TRUE(added.add("10.77.1.5/24")) << "cannot add an address to lo";

    // The library's own stub, and a proxy that connected to it by port number.
    Quon36::Stub service;
    Quon36::Stub_datagram sender(c_id, service);
    uint16_t const port = start(service, "dgshared");
    ASSERT_NE(port, 0);
    Client client;
    ASSERT_TRUE(connect(client.base, "u@127.0.0.1:" + std::to_string(port)));
    // Another stub on 127.0.0.3 with the same port number.
    Raw_udp other = Raw_udp::open(ip_of("127.0.0.3"), port);
    ASSERT_TRUE(other.ok());
    // The stub's host seen from another of its addresses.
    Raw_udp own_host = Raw_udp::open(ip_of("10.77.1.5"), port);
    ASSERT_TRUE(own_host.ok());

    ASSERT_TRUE(other.send_to(loopback(), port, datagram_frame(c_id, 1, pattern(8, 1))));
    ASSERT_TRUE(own_host.send_to(loopback(), port, datagram_frame(c_id, 2, pattern(8, 2))));
    ASSERT_TRUE(other.send_to(loopback(), port, datagram_frame(c_id, 3, pattern(8, 3))));
    ASSERT_EQ(sender.cast(loopback(), pattern(8, 4).data(), 8), 0);
    std::vector<Received> got = exactly(client.datagram, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, pattern(8, 2));
    EXPECT_EQ(got[0].ip, ip_of("10.77.1.5"));
    EXPECT_EQ(got[1].data, pattern(8, 4));
}

TEST_F(Proxy_datagram_test, ADirectoryListingMakesAnotherAddressTheStubs) {
    raw_wire::Raw_site site("dglisted");
    Client client;
    Raw_stub stub = raw_wire::link_raw_stub(site, client.base, "dg", udp_port_);
    ASSERT_TRUE(stub.ok());
    ASSERT_TRUE(client.base.connects.wait_for(1));
    uint16_t const port = site.listener.port();
    Raw_udp listed = Raw_udp::open(ip_of("127.0.0.3"), port);
    Raw_udp unlisted = Raw_udp::open(ip_of("127.0.0.4"), port);
    Raw_udp own = Raw_udp::open(ip_of(raw_wire::c_stub_host), port);
    ASSERT_TRUE(listed.ok() && unlisted.ok() && own.ok());

    // Before the directory names 127.0.0.3, it is just another stub with that port number.
    ASSERT_TRUE(listed.send_to(loopback(), port, datagram_frame(c_id, 1, pattern(8, 1))));
    ASSERT_TRUE(own.send_to(loopback(), port, datagram_frame(c_id, 2, pattern(8, 2))));
    ASSERT_TRUE(client.datagram.got.wait_for(1));

    // The stub announces its name from 127.0.0.3 too; a stub of another name from 127.0.0.4.
    Raw_udp announce_listed = Raw_udp::open(ip_of("127.0.0.3"), udp_port_, true);
    Raw_udp announce_other = Raw_udp::open(ip_of("127.0.0.4"), udp_port_, true);
    ASSERT_TRUE(announce_listed.ok() && announce_other.ok());
    ASSERT_TRUE(announce_listed.send_to(loopback(), udp_port_, raw_wire::announcement(site.name, port)));
    ASSERT_TRUE(announce_other.send_to(loopback(), udp_port_, raw_wire::announcement("dgother", port)));
    ASSERT_TRUE(eventually([&] {
        Address found[4];
        return Quon36::get_addresses(site.name.c_str(), found, 4) == 2 &&
               Quon36::get_addresses("dgother", found, 4) == 1;
    })) << "the announcements were not learnt";

    ASSERT_TRUE(unlisted.send_to(loopback(), port, datagram_frame(c_id, 3, pattern(8, 3))));
    ASSERT_TRUE(listed.send_to(loopback(), port, datagram_frame(c_id, 4, pattern(8, 4))));
    std::vector<Received> got = exactly(client.datagram, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, pattern(8, 2));
    EXPECT_EQ(got[1].data, pattern(8, 4));
    EXPECT_EQ(got[1].ip, ip_of("127.0.0.3"));
}

} // namespace
} // namespace proxy_datagram_test

// UDP endpoints of the relay: one socket per port number shared by reference count, datagrams
// out and in (unicast, broadcast, source-specific multicast), the interface an information
// datagram leaves on, and datagrams from the network that must not get in.
#include "tests/INet_Relay/EPoll/relay_support.h"

#include <dirent.h>
#include <sched.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/library_state.h"

namespace {

using namespace relay_test;
using namespace Quon36;

// A second loopback address: lo answers the whole loopback net, so raw sockets can bind here and
// show up at the relay as a source other than loopback().
unsigned const c_lo2 = ipv4("127.0.0.2");

// Adds to the relay fixture a probe, delivers(), that proves a port's socket still receives, plus
// a counter that gives every probe its own msg_num.
class Udp_test : public Relay_test {
protected:
    // A valid datagram from a raw socket at 127.0.0.1:port is handed up by the relay's socket of
    // that port.
    bool delivers(uint16_t port) {
        // Every probe takes the next number: the first is 40000, well above the numbers the tests
        // give their own datagrams, so datagram_at(port, n) can only match the probe; the counter
        // wraps to 0 after 25536 probes.
        uint16_t n = next_msg_.fetch_add(1);
        // A fresh socket on a system-chosen port each time; failing to open it or to send counts
        // as not delivered.
        Raw_udp sender = Raw_udp::open(loopback(), 0);
        if (!sender.ok() || !sender.send_to(loopback(), port, datagram_bytes(type::datagram, n, pattern(8, n))))
            return false;
        // True once the relay has handed up a datagram with this msg_num at this port; the probe's
        // 8 data bytes are never checked.
        return g_inbox.wait_count(datagram_at(port, n), 1);
    }

    // Static, so the numbers stay distinct across every test of the process, not just within one.
    static std::atomic<uint16_t> next_msg_;
};

std::atomic<uint16_t> Udp_test::next_msg_{40000};

// ---------------------------------------------------------------------------------------------
// Reference counts
// ---------------------------------------------------------------------------------------------
TEST_F(Udp_test, SocketLivesFromTheFirstUserToTheLast) {
    // Address(0, port) is the any address at that port, the form add_udp and del_udp take
    // throughout.
    uint16_t port = unused_udp_port();
    Address a(0, port);
    ASSERT_TRUE(udp_port_free(port));

    // The count goes from 0 to 1, which must open the socket.
    ASSERT_EQ(add_udp(a), 0);
    EXPECT_FALSE(udp_port_free(port)) << "the first add_udp opened no socket";
    // From 1 to 2: the same socket, nothing new opened.
    ASSERT_EQ(add_udp(a), 0);

    // From 2 to 1: the socket must stay and still receive.
    del_udp(a);
    EXPECT_FALSE(udp_port_free(port)) << "closed while one user is left";
    EXPECT_TRUE(delivers(port)) << "the socket left to its last user does not receive";

    del_udp(a);
    EXPECT_TRUE(udp_port_free(port)) << "the last del_udp left the socket open";

    // A del_udp at a count of 0 must neither fail nor drive the count below zero.
    del_udp(a); // nobody holds it: nothing happens
    EXPECT_TRUE(udp_port_free(port));

    // Had the extra del_udp moved the count, one add_udp would not open the socket, or one
    // del_udp would not close it.
    ASSERT_EQ(add_udp(a), 0);
    EXPECT_FALSE(udp_port_free(port)) << "add_udp after an extra del_udp opened no socket";
    EXPECT_TRUE(delivers(port));
    del_udp(a);
    EXPECT_TRUE(udp_port_free(port)) << "the extra del_udp changed the count";
}

// A socket of the test bound without SO_REUSEADDR stands in for another program: the relay's bind
// to that port fails.
TEST_F(Udp_test, PortHeldByAnotherProgramIsRefusedWithoutTakingAReference) {
    Raw_udp other = Raw_udp::open(INADDR_ANY, 0, /*reuse=*/false);
    ASSERT_TRUE(other.ok());
    uint16_t port = other.port();

    // The refusal comes back as the errno of the bind itself.
    EXPECT_EQ(add_udp(Address(0, port)), EADDRINUSE);
    Address stub(0, port, c_stub_name);
    // add_server needs the UDP socket of its port as well, so it fails the same way and must not
    // leave its TCP listener behind.
    EXPECT_EQ(add_server(&stub), EADDRINUSE);
    EXPECT_TRUE(tcp_port_free(port)) << "the refused add_server left its listener";

    other.close();
    del_udp(Address(0, port)); // no reference was taken, so none is dropped
    // One add_udp and one del_udp must open and then close the socket, proving the refused calls
    // counted nothing.
    ASSERT_EQ(add_udp(Address(0, port)), 0);
    EXPECT_FALSE(udp_port_free(port));
    del_udp(Address(0, port));
    EXPECT_TRUE(udp_port_free(port)) << "a refused add_udp counted a reference";
}

// Here the TCP port is busy and the UDP port free: whatever UDP socket add_server opened for the
// stub must be gone once the listener is refused.
TEST_F(Udp_test, RefusedListenerGivesBackTheUdpReference) {
    Raw_listener busy = Raw_listener::open();
    ASSERT_TRUE(busy.ok());
    ASSERT_TRUE(udp_port_free(busy.port()));
    Address stub(0, busy.port(), c_stub_name);
    EXPECT_EQ(add_server(&stub), EADDRINUSE);
    EXPECT_TRUE(udp_port_free(busy.port())) << "the UDP socket stayed after the listener was refused";
}

TEST_F(Udp_test, StubsAndProxyLinksHoldTheUdpSocketOfTheirPort) {
    // open_stub lets the system choose the port; the stub must hold both a TCP listener and a UDP
    // socket on that number.
    Address stub = open_stub();
    ASSERT_NE(stub.port, 0);
    EXPECT_FALSE(udp_port_free(stub.port)) << "no UDP socket on the stub's chosen port";
    EXPECT_FALSE(tcp_port_free(stub.port));
    EXPECT_TRUE(delivers(stub.port));

    // A proxy takes the stub's port number, so that it receives the stub's datagrams.
    Raw_listener far = Raw_listener::open();
    ASSERT_TRUE(far.ok());
    ASSERT_TRUE(udp_port_free(far.port()));
    // The proxy link's UDP socket takes the far stub's port number, not a number of its own.
    ASSERT_EQ(add_client(far.address(), c_proxy_id), 0);
    EXPECT_FALSE(udp_port_free(far.port())) << "add_client opened no UDP socket on the stub's port";
    EXPECT_TRUE(delivers(far.port()));
    // del_client drops the link's reference, and with it the only user of that port.
    del_client(far.address());
    EXPECT_TRUE(udp_port_free(far.port())) << "del_client left the UDP socket";

    // del_server drops both the stub's listener and its UDP reference.
    del_server(stub);
    EXPECT_TRUE(udp_port_free(stub.port)) << "del_server left the UDP socket";
    EXPECT_TRUE(tcp_port_free(stub.port)) << "del_server left the listener";
}

// The system may choose, for a new socket with SO_REUSEADDR, a number that another such socket of
// the process is bound to: a proxy link holds the port numbers of stubs elsewhere on the host.

TEST_F(Udp_test, StubOnASystemChosenPortLeavesOtherUsersOfThatNumberAlone) {
    uint16_t port = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, port)), 0); // e.g. a proxy link to a stub of another process

    // With the local port range narrowed to this one number, a stub asking for port 0 is given the
    // very number the first user already holds.
    Port_range range;
    if (!range.narrow_to(port)) GTEST_SKIP() << "the namespace's local port range cannot be changed";
    Address stub(0, 0, c_stub_name);
    int rc = add_server(&stub);
    // Restored at once, so no later socket of the test gets its port from the narrowed range.
    range.restore();
    // The system may refuse the number and add_server fail; only a stub that was made is deleted.
    if (rc == 0) del_server(stub);

    // Whether or not the stub was made and deleted, the first user's reference must still keep its
    // socket open and receiving.
    EXPECT_FALSE(udp_port_free(port)) << "the first user's socket went with the stub";
    EXPECT_TRUE(delivers(port));
    del_udp(Address(0, port));
    EXPECT_TRUE(udp_port_free(port)) << "the first user's last del_udp left a socket on port " << port
                                     << " (add_server returned " << rc << " with port " << stub.port << ")";
}

// ---------------------------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------------------------
struct Out_case {
    char const* name;
    uint8_t type;
    std::size_t data;
    double timeout;
};
// Lets gtest name a case by its name field instead of printing raw bytes.
void PrintTo(Out_case const& c, std::ostream* os) { *os << c.name; }

// 65507 is the most one IPv4 UDP datagram can carry (65535 less 20 IP and 8 UDP header bytes);
// less the relay's 20-byte header that leaves 65487 data bytes, so the largest case fills one
// datagram exactly.
Out_case const c_out_cases[] = {
    {"datagram_no_data", type::datagram, 0, 10.0},
    {"datagram_1", type::datagram, 1, 10.0},
    {"ctrl_datagram_1400", type::ctrl_datagram, 1400, 10.0},
    {"information_udp_300", type::information_udp, 300, 10.0},
    {"largest_datagram", type::datagram, 65507 - 20, 10.0},
    // Expired before it is queued: still sent, carrying a time-out of 0.
    {"expired", type::datagram, 16, 0.0},
};

// Each case of c_out_cases runs DatagramGoesToTheDestinationAtTheSocketsOwnPort once.
class Udp_out : public Udp_test, public ::testing::WithParamInterface<Out_case> {};

// The relay's own socket receives what it sends to 127.0.0.1 at its port; a raw socket bound to
// 127.0.0.1 on the same port takes it instead and shows the bytes on the wire.
TEST_P(Udp_out, DatagramGoesToTheDestinationAtTheSocketsOwnPort) {
    Out_case const& c = GetParam();
    uint16_t port = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, port)), 0);
    std::vector<uint8_t> data = pattern(c.data, 5);

    // Every header field is set to an unusual value, so that each one can be checked after the
    // round trip.
    Message_fields s = datagram_draft(loopback(), port, c.type, 11, data);
    s.code = 0x1234;
    s.error = -77;
    s.timeout = c.timeout;
    // Sent in the header as client_gate_port; on receipt it stands in for the source port.
    s.gate_port = 0x2222;
    ASSERT_EQ(send_datagram(s), 0);
    // The relay's socket, bound to the any address at this port, receives what it sends itself to
    // loopback at the same port.
    ASSERT_TRUE(g_inbox.wait_count(datagram_at(port, 11), 1)) << "the relay did not receive its own datagram";
    Received r = *g_inbox.find(datagram_at(port, 11));
    EXPECT_EQ(r.type(), c.type);
    EXPECT_EQ(r.code(), 0x1234);
    EXPECT_EQ(r.error(), -77);
    EXPECT_EQ(r.data_size(), c.data);
    EXPECT_EQ(r.data, data);
    // The header's client_gate_port replaces the source port.
    EXPECT_EQ(r.gate_port(), 0x2222);
    EXPECT_EQ(r.src.ip, loopback());
    EXPECT_EQ(r.src.port, 0x2222);
    EXPECT_EQ(r.dst.ip, loopback());
    EXPECT_EQ(r.dst.port, port);
    // mct_if is the interface the datagram came in on, loopback here.
    EXPECT_EQ(r.mct_if, loopback());
    if (c.timeout == 0.0) {
        // The header's 16 bits at byte 4 must read 0 for the datagram that had expired before it
        // was queued.
        EXPECT_EQ(get16(&r.head[4]), 0) << "an expired datagram carries a time-out of 0";
    }

    // Bound to loopback at the port, this socket is a closer match than the relay's any-address
    // socket, so it takes the next datagram instead.
    Raw_udp wire = Raw_udp::open(loopback(), port);
    ASSERT_TRUE(wire.ok());
    s.msg_num = 12;
    ASSERT_EQ(send_datagram(s), 0);
    auto d = wire.receive();
    ASSERT_TRUE(d) << "no datagram at 127.0.0.1:" << port;
    EXPECT_EQ(d->from_ip, loopback());
    EXPECT_EQ(d->from_port, port) << "not sent from the socket of the destination's port";
    // 20 header bytes and all the data in one datagram: nothing is split up or padded.
    ASSERT_EQ(d->bytes.size(), 20 + c.data) << "one datagram holds the header and all the data";
    Head h = d->head();
    // Byte 0 is the header's version; only 2 is let in, as the hostile cases show.
    EXPECT_EQ(h[0], 2);
    EXPECT_EQ(head_type(h), c.type);
    EXPECT_EQ(head_gate_port(h), 0x2222);
    EXPECT_EQ(head_code(h), 0x1234);
    EXPECT_EQ(head_msg_num(h), 12);
    EXPECT_EQ(head_error(h), -77);
    EXPECT_EQ(head_data_size(h), c.data);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), d->bytes.begin() + 20));
    // The remaining time decoded from the header must lie in (timeout - 2, timeout]: for 10 s,
    // between 8 and 10; for the expired case anything from 0 up passes.
    Packet_time remaining;
    remaining.set_word(head_timeout(h));
    EXPECT_LE(remaining.get_time(), c.timeout);
    EXPECT_GT(remaining.get_time(), c.timeout > 0 ? c.timeout - 2.0 : -1.0);
    del_udp(Address(0, port));
}

INSTANTIATE_TEST_SUITE_P(All, Udp_out, ::testing::ValuesIn(c_out_cases),
                         [](::testing::TestParamInfo<Out_case> const& p) { return std::string(p.param.name); });

// With two ports open, each datagram must leave from the socket of its own destination port, not
// from whichever socket comes first.
TEST_F(Udp_test, EachPortSendsFromItsOwnSocket) {
    uint16_t a = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, a)), 0);
    uint16_t b = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, b)), 0);
    Raw_udp wire_b = Raw_udp::open(loopback(), b);
    ASSERT_TRUE(wire_b.ok());

    // Datagram 1 to port a comes back to the relay, datagram 2 to port b is caught by wire_b.
    ASSERT_EQ(send_datagram(datagram_draft(loopback(), a, type::datagram, 1, pattern(10))), 0);
    ASSERT_EQ(send_datagram(datagram_draft(loopback(), b, type::datagram, 2, pattern(20))), 0);
    ASSERT_TRUE(g_inbox.wait_count(datagram_at(a, 1), 1));
    auto d = wire_b.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(head_msg_num(d->head()), 2);
    EXPECT_EQ(d->from_port, b);
    // With no gate port set, the source port the relay reports is the port of the socket that sent
    // it.
    EXPECT_EQ(g_inbox.find(datagram_at(a, 1))->src.port, a);
    del_udp(Address(0, a));
    del_udp(Address(0, b));
}

// Datagrams the system refuses to send are released, and the queue goes on.
struct Undeliverable {
    char const* name;
    char const* ip;
    std::size_t data;
};
void PrintTo(Undeliverable const& c, std::ostream* os) { *os << c.name; }

// One address the namespace has no route to, and one datagram that exceeds the 65535-byte IPv4
// limit, which the system refuses to send.
Undeliverable const c_undeliverable[] = {
    {"no_route", "10.1.2.3", 100},            // the namespace has no route there
    {"too_large", "127.0.0.1", 70000},        // beyond one IPv4 datagram
};

class Udp_undeliverable : public Udp_test, public ::testing::WithParamInterface<Undeliverable> {};

// Three undeliverable datagrams are queued ahead of a good one; the good one must still leave, so
// a failed send may not stop the queue.
TEST_P(Udp_undeliverable, IsDroppedAndTheNextDatagramStillGoes) {
    Undeliverable const& c = GetParam();
    uint16_t port = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, port)), 0);
    for (uint16_t n = 1; n <= 3; ++n)
        ASSERT_EQ(send_datagram(datagram_draft(ipv4(c.ip), port, type::datagram, n, pattern(c.data))), 0);
    ASSERT_EQ(send_datagram(datagram_draft(loopback(), port, type::datagram, 9, pattern(5))), 0);
    ASSERT_TRUE(g_inbox.wait_count(datagram_at(port, 9), 1)) << "the queue stopped at an undeliverable datagram";
    // Only the good datagram was handed up: none of the undeliverable ones turned up anywhere
    // else.
    EXPECT_EQ(g_inbox.size(), 1u);
    del_udp(Address(0, port));
    // The fixture checks that every token was released.
}

INSTANTIATE_TEST_SUITE_P(All, Udp_undeliverable, ::testing::ValuesIn(c_undeliverable),
                         [](::testing::TestParamInfo<Undeliverable> const& p) { return std::string(p.param.name); });

// A queueing discipline on lo for one test, inside the test's own network namespace.
class Lo_qdisc {
public:
    Lo_qdisc() = default;
    Lo_qdisc(Lo_qdisc const&) = delete;
    Lo_qdisc& operator=(Lo_qdisc const&) = delete;
    ~Lo_qdisc() {
        // Only a qdisc this object added is deleted; errors of tc are silenced.
        if (added_) run("tc qdisc del dev lo root 2>/dev/null");
    }
    bool add(std::string const& spec) {
        // tc's exit status decides: 0 means added; anything else, including a missing tc, means lo
        // stays as it was.
        added_ = run("tc qdisc add dev lo root " + spec + " 2>/dev/null") == 0;
        return added_;
    }

private:
    static int run(std::string const& command) { return std::system(command.c_str()); }
    bool added_ = false;
};

// Every thread of the process on the CPU the caller runs on, for one test. Loopback hands each
// packet to the backlog of the CPU that dequeued it from the device, so packets dequeued on two
// CPUs may arrive out of order; on one CPU they keep the order they were sent in.
class Pinned_to_one_cpu {
public:
    Pinned_to_one_cpu() {
        // A negative CPU means it cannot be known: ok_ stays false and nothing is pinned.
        int cpu = sched_getcpu();
        if (cpu < 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        // Each entry names a thread id; "." and ".." read as 0 and are skipped.
        DIR* tasks = ::opendir("/proc/self/task");
        if (tasks == nullptr) return;
        ok_ = true;
        while (dirent* e = ::readdir(tasks)) {
            pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
            if (tid <= 0) continue;
            cpu_set_t old;
            // A thread that ended between the listing and this query is skipped without counting
            // as a failure.
            if (sched_getaffinity(tid, sizeof old, &old) != 0) continue;
            // One thread that cannot be pinned makes ok_ false, yet the others stay pinned, each
            // to be restored.
            if (sched_setaffinity(tid, sizeof one, &one) != 0) {
                ok_ = false;
                continue;
            }
            // The old mask is kept, so the destructor can give this thread back exactly what it
            // had.
            pinned_.push_back({tid, old});
        }
        ::closedir(tasks);
    }
    Pinned_to_one_cpu(Pinned_to_one_cpu const&) = delete;
    Pinned_to_one_cpu& operator=(Pinned_to_one_cpu const&) = delete;
    ~Pinned_to_one_cpu() {
        for (auto& [tid, old] : pinned_) sched_setaffinity(tid, sizeof old, &old);
    }
    bool ok() const { return ok_; }

private:
    std::vector<std::pair<pid_t, cpu_set_t>> pinned_;
    bool ok_ = false;
};

// lo is slowed down, so datagrams wait in its queue charged to the relay's socket until the
// socket reports itself full: each datagram it could not take then waits for the socket to be
// writable again, and every one arrives, in order.
TEST_F(Udp_test, FullSocketKeepsTheDatagramUntilWritable) {
    if (!raw_wire::only_loopback_here()) GTEST_SKIP() << "needs a private network namespace holding only lo";
    Lo_qdisc slow;
    // tbf drains lo at 10 Mbit/s, and its 64 MB limit lets datagrams wait in the queue rather than
    // be dropped, so the relay's socket runs out of send buffer.
    if (!slow.add("tbf rate 10mbit burst 10kb limit 64mb")) GTEST_SKIP() << "lo cannot be shaped here (tc)";
    Pinned_to_one_cpu one_cpu;
    ASSERT_TRUE(one_cpu.ok()) << "the threads could not be kept on one CPU";
    constexpr uint16_t c_count = 200;
    // 200 datagrams of 4000 data bytes each: 800,000 bytes in all.
    constexpr std::size_t c_size = 4000; // 800 KB in all, several times the socket's send buffer
    uint16_t port = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, port)), 0);
    Raw_udp wire = Raw_udp::open(loopback(), port);
    ASSERT_TRUE(wire.ok());
    Udp_counters before = read_udp_counters();
    ASSERT_TRUE(before.ok());

    for (uint16_t n = 1; n <= c_count; ++n)
        ASSERT_EQ(send_datagram(datagram_draft(loopback(), port, type::datagram, n, pattern(c_size, n))), 0);
    // next counts the datagrams that arrived in order; the loop stops at the first gap,
    // reordering, or a receive that gave up.
    uint16_t next = 1;
    while (next <= c_count) {
        auto d = wire.receive();
        if (!d) break;
        if (head_msg_num(d->head()) != next) break;
        ASSERT_EQ(d->bytes.size(), 20 + c_size);
        ++next;
    }
    // A loaded machine can leave this thread unscheduled long enough for its own socket to
    // overflow: then nothing is known of the sender.
    Udp_counters after = read_udp_counters();
    // A change in the receive-buffer error counter means wire itself overflowed and dropped
    // datagrams: the loss says nothing about the relay.
    if (next <= c_count && after.rcvbuf_errors != before.rcvbuf_errors)
        GTEST_SKIP() << "the receiving socket overflowed at " << next << ": the test is void";
    EXPECT_EQ(next, c_count + 1) << "datagram " << next << " of " << c_count << " lost or out of order";
    del_udp(Address(0, port));
}

TEST_F(Udp_test, SendToAPortWithoutSocketIsRefusedAndReleased) {
    uint16_t port = unused_udp_port();
    // Blocks alive before, to show that each refused datagram gave back its blocks.
    std::size_t before = gp_memory->get_live_blocks();
    // No socket for the port: refused, with no data and with 500 bytes of data alike.
    EXPECT_EQ(send_datagram(datagram_draft(loopback(), port, type::datagram, 1)), QUON_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(send_datagram(datagram_draft(loopback(), port, type::datagram, 2, pattern(500))),
              QUON_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(gp_memory->get_live_blocks(), before) << "a refused datagram was not released";

    // The same once the port's last user has gone.
    ASSERT_EQ(add_udp(Address(0, port)), 0);
    del_udp(Address(0, port));
    EXPECT_EQ(send_datagram(datagram_draft(loopback(), port, type::datagram, 3, pattern(40))),
              QUON_ERR_OBJECT_IS_NOT_EXIST_);
    EXPECT_EQ(gp_memory->get_live_blocks(), before);

    // The multicast calls need the port's socket too, so each one fails while there is none.
    EXPECT_NE(set_multicast_if(loopback(), port), 0);
    EXPECT_NE(add_membership(ipv4("232.1.1.1"), loopback(), loopback(), port), 0);
    EXPECT_NE(drop_membership(ipv4("232.1.1.1"), loopback(), loopback(), port), 0);
}

TEST_F(Udp_test, QueuedDatagramsAreReleasedWithTheirSocket) {
    // With the relay stopped nothing is sent, and every datagram stays queued holding its blocks.
    stop_relay(); // nothing is sent: the datagrams stay queued
    uint16_t a = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, a)), 0);
    uint16_t b = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, b)), 0);
    std::size_t before = gp_memory->get_live_blocks();
    for (uint16_t n = 1; n <= 4; ++n) {
        ASSERT_EQ(send_datagram(datagram_draft(loopback(), a, type::datagram, n, pattern(64))), 0);
        ASSERT_EQ(send_datagram(datagram_draft(loopback(), b, type::datagram, n, pattern(64))), 0);
    }
    // The eight queued datagrams hold blocks of their own.
    EXPECT_GT(gp_memory->get_live_blocks(), before);
    del_udp(Address(0, a));
    del_udp(Address(0, b));
    // Closing each port's socket released every datagram queued on it.
    EXPECT_EQ(gp_memory->get_live_blocks(), before) << "datagrams queued on a closed socket were kept";
    // Port c keeps its queue until finalize_inet, which the fixture runs and checks.
    uint16_t c = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, c)), 0);
    ASSERT_EQ(send_datagram(datagram_draft(loopback(), c, type::datagram, 1, pattern(64))), 0);
}

// Several datagrams built on one data block (the copies of one information datum) each keep
// their own header, and the shared block is not written to.
TEST_F(Udp_test, CopiesSharingOneDataBlockKeepTheirOwnHeaders) {
    uint16_t a = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, a)), 0);
    uint16_t b = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, b)), 0);

    std::vector<uint8_t> data = pattern(300, 9);
    // The first copy gets its data block from make_message; the others are pointed at the same
    // block.
    Token first = make_message(datagram_draft(loopback(), a, type::information_udp, 1, data));
    ASSERT_NE(first.data, 0u);
    unsigned shared = first.data;
    // A copy of the block's Packet area as it was before any send, to show afterwards that no send
    // wrote into it.
    std::vector<uint8_t> packet_area(sizeof(Packet));
    std::memcpy(packet_area.data(), first.get_data_packet(), sizeof(Packet));
    // The test's own reference, so the block outlives every send and can still be looked at.
    ASSERT_GT(safe_add_ref_mm(shared), 0); // the test's own look at the block afterwards

    constexpr int c_copies = 6;
    for (int i = 0; i < c_copies; ++i) {
        Token t;
        if (i == 0) {
            // Copy 0 is the original token, which holds the block's first reference.
            t = first;
        } else {
            // The other five alternate between ports b and a and between the types datagram and
            // information_udp, each with its own msg_num and code.
            Message_fields s = datagram_draft(loopback(), i % 2 ? b : a, i % 2 ? type::datagram : type::information_udp,
                                              static_cast<uint16_t>(1 + i));
            s.code = static_cast<uint16_t>(100 + i);
            t = make_message(s);
            // Each copy takes one reference of its own before it is pointed at the shared block.
            ASSERT_GT(safe_add_ref_mm(shared), 0);
            t.data = shared;
            // The draft had no data, so the data size is set by hand to the shared block's 300
            // bytes.
            t.get_header_packet()->set_data_size(static_cast<unsigned>(data.size()));
        }
        ASSERT_EQ(send_udp(t, t.get_header_packet()), 0);
    }
    for (int i = 0; i < c_copies; ++i) {
        uint16_t port = i % 2 ? b : a;
        auto n = static_cast<uint16_t>(1 + i);
        ASSERT_TRUE(g_inbox.wait_count(datagram_at(port, n), 1)) << "copy " << i;
        Received r = *g_inbox.find(datagram_at(port, n));
        EXPECT_EQ(r.type(), i % 2 ? type::datagram : type::information_udp) << "copy " << i;
        // Copy 0 keeps the code its draft gave it, 7; the others carry 100 + i.
        EXPECT_EQ(r.code(), i == 0 ? 7 : 100 + i) << "copy " << i;
        EXPECT_EQ(r.data, data) << "copy " << i;
    }
    // A token holding only the block, through which the test reads the block and drops its own
    // reference.
    Token look;
    look.data = shared;
    EXPECT_EQ(std::memcmp(packet_area.data(), look.get_data_packet(), sizeof(Packet)), 0)
        << "sending wrote into the shared data block";
    look.free_data();
    del_udp(Address(0, a));
    del_udp(Address(0, b));
}

// ---------------------------------------------------------------------------------------------
// Broadcast
// ---------------------------------------------------------------------------------------------
class Udp_broadcast : public Udp_test, public ::testing::WithParamInterface<char const*> {};

TEST_P(Udp_broadcast, ReachesEverySocketOfThePort) {
    // Both the loopback net's broadcast address and the limited broadcast address are tried.
    unsigned to = ipv4(GetParam());
    uint16_t port = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, port)), 0);
    // A second socket at the any address on the same port, which the broadcast must reach too.
    Raw_udp listener = Raw_udp::open(INADDR_ANY, port);
    ASSERT_TRUE(listener.ok());

    ASSERT_EQ(send_datagram(datagram_draft(to, port, type::ctrl_datagram, 1, pattern(33))), 0);
    ASSERT_TRUE(g_inbox.wait_count(datagram_at(port, 1), 1)) << "the relay's own socket missed its broadcast";
    EXPECT_EQ(g_inbox.find(datagram_at(port, 1))->data, pattern(33));
    auto d = listener.receive();
    ASSERT_TRUE(d) << "no broadcast at the raw socket of port " << port;
    EXPECT_EQ(head_msg_num(d->head()), 1);
    EXPECT_EQ(d->from_port, port);

    // And a broadcast from elsewhere is taken in.
    Raw_udp sender = Raw_udp::open(loopback(), 0);
    // A broadcast from a socket that is not the relay's is taken in as well, with the sender's own
    // port as source.
    ASSERT_TRUE(sender.send_to(to, port, datagram_bytes(type::ctrl_datagram, 2, pattern(7))));
    ASSERT_TRUE(g_inbox.wait_count(datagram_at(port, 2), 1));
    Received r = *g_inbox.find(datagram_at(port, 2));
    EXPECT_EQ(r.src.port, sender.port());
    EXPECT_EQ(r.dst.ip, loopback());
    del_udp(Address(0, port));
}

INSTANTIATE_TEST_SUITE_P(All, Udp_broadcast, ::testing::Values("127.255.255.255", "255.255.255.255"),
                         [](::testing::TestParamInfo<char const*> const& p) {
                             // The name is chosen by the parameter's first two characters: "12"
                             // marks the loopback net's broadcast address.
                             return std::string(p.param[0] == '1' && p.param[1] == '2' ? "loopback_net" : "limited");
                         });

// ---------------------------------------------------------------------------------------------
// Source-specific multicast on lo
// ---------------------------------------------------------------------------------------------
TEST_F(Udp_test, MembershipLetsOnlyItsSourceIn) {
    uint16_t port = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, port)), 0);
    unsigned group = ipv4("232.1.2.3");
    // The arguments are group, interface, source and port: the relay's socket joins the group on
    // loopback for source c_lo2 only.
    ASSERT_EQ(add_membership(group, loopback(), c_lo2, port), 0);

    Raw_udp member = Raw_udp::open(c_lo2, 0);
    Raw_udp stranger = Raw_udp::open(loopback(), 0);
    ASSERT_TRUE(member.ok() && stranger.ok());
    // The member sends from c_lo2 and out through c_lo2, so its datagrams carry that source.
    ASSERT_EQ(member.set_multicast_if(c_lo2), 0);
    ASSERT_EQ(stranger.set_multicast_if(loopback()), 0);

    ASSERT_TRUE(member.send_to(group, port, datagram_bytes(type::information_udp, 1, pattern(50))));
    ASSERT_TRUE(g_inbox.wait_count(datagram_at(port, 1), 1)) << "the joined source was not let in";
    Received r = *g_inbox.find(datagram_at(port, 1));
    EXPECT_EQ(r.src.ip, c_lo2);
    EXPECT_EQ(r.src.port, member.port());
    EXPECT_EQ(r.dst.ip, loopback());
    // Received on loopback, the interface of the membership.
    EXPECT_EQ(r.mct_if, loopback());
    EXPECT_EQ(r.data, pattern(50));

    // Another source is filtered: it would have come in ahead of the next one from the member.
    ASSERT_TRUE(stranger.send_to(group, port, datagram_bytes(type::information_udp, 2)));
    ASSERT_TRUE(member.send_to(group, port, datagram_bytes(type::information_udp, 3)));
    ASSERT_TRUE(g_inbox.wait_count(datagram_at(port, 3), 1));
    EXPECT_EQ(g_inbox.count(datagram_at(port, 2)), 0u) << "a datagram from a source not joined came in";

    // Dropped, it can be joined again.
    EXPECT_EQ(drop_membership(group, loopback(), c_lo2, port), 0);
    EXPECT_EQ(raw_wire::source_memberships(group, c_lo2), 0u) << "the socket still holds the group";
    EXPECT_EQ(add_membership(group, loopback(), c_lo2, port), 0) << "the membership was not dropped";
    ASSERT_TRUE(member.send_to(group, port, datagram_bytes(type::information_udp, 4)));
    EXPECT_TRUE(g_inbox.wait_count(datagram_at(port, 4), 1)) << "joined again, nothing comes in";

    // 127.0.0.2 as interface too.
    unsigned group2 = ipv4("232.9.8.7");
    // A second group, joined with c_lo2 as the interface as well as the source.
    ASSERT_EQ(add_membership(group2, c_lo2, c_lo2, port), 0);
    ASSERT_TRUE(member.send_to(group2, port, datagram_bytes(type::datagram, 5)));
    EXPECT_TRUE(g_inbox.wait_count(datagram_at(port, 5), 1));
    del_udp(Address(0, port));
}

// Several holders of one membership on one socket: a repeated join succeeds, and the group is
// left only when the last holder drops it; another source is a membership of its own.
TEST_F(Udp_test, RepeatedJoinsAreCountedAndOnlyTheLastLeaveDropsTheGroup) {
    // Holders of one group, interface and source are counted on the socket; another source of the
    // same group is a membership of its own.
    uint16_t port = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, port)), 0);
    unsigned group = ipv4("232.3.2.1");
    Raw_udp member = Raw_udp::open(c_lo2, 0);
    ASSERT_TRUE(member.ok());
    ASSERT_EQ(member.set_multicast_if(c_lo2), 0);
    uint16_t n = 0;
    auto arrives = [&] {
        ++n;
        return member.send_to(group, port, datagram_bytes(type::information_udp, n)) &&
               g_inbox.wait_count(datagram_at(port, n), 1);
    };
    // Not arriving: a later datagram that does arrive was sent after it.
    auto stays_out = [&] {
        // Datagram probe is sent first, then a marker from another socket straight to the port;
        // once the marker arrives, the probe would have been in already had it been let in.
        uint16_t probe = ++n;
        if (!member.send_to(group, port, datagram_bytes(type::information_udp, probe))) return false;
        Raw_udp marker = Raw_udp::open(loopback(), 0);
        uint16_t after = ++n;
        if (!marker.ok() || !marker.send_to(loopback(), port, datagram_bytes(type::datagram, after))) return false;
        return g_inbox.wait_count(datagram_at(port, after), 1) && g_inbox.count(datagram_at(port, probe)) == 0;
    };

    // Dropping a membership nobody holds fails with EADDRNOTAVAIL.
    EXPECT_EQ(drop_membership(group, loopback(), c_lo2, port), EADDRNOTAVAIL) << "nothing to drop";
    ASSERT_EQ(add_membership(group, loopback(), c_lo2, port), 0);
    // The second join of the same membership succeeds and only raises its count to 2.
    ASSERT_EQ(add_membership(group, loopback(), c_lo2, port), 0) << "a second holder is refused";
    ASSERT_EQ(add_membership(group, loopback(), loopback(), port), 0) << "the same group from another source";
    EXPECT_EQ(membership_holders(group, loopback(), c_lo2, port), 2u);
    EXPECT_EQ(membership_holders(group, loopback(), loopback(), port), 1u);
    ASSERT_TRUE(arrives());

    // 2 holders go to 1: the system still holds the membership, and datagrams from c_lo2 still
    // arrive.
    EXPECT_EQ(drop_membership(group, loopback(), c_lo2, port), 0);
    // The one holder of the loopback source goes: that membership is gone from the system.
    EXPECT_EQ(drop_membership(group, loopback(), loopback(), port), 0);
    EXPECT_EQ(raw_wire::source_memberships(group, c_lo2), 1u);
    EXPECT_EQ(raw_wire::source_memberships(group, loopback()), 0u);
    EXPECT_TRUE(arrives()) << "one holder's leave dropped the other's membership";
    // The last holder of c_lo2 goes: the count is 0 and the group is left.
    EXPECT_EQ(drop_membership(group, loopback(), c_lo2, port), 0);
    EXPECT_EQ(membership_holders(group, loopback(), c_lo2, port), 0u);
    EXPECT_EQ(raw_wire::source_memberships(group, c_lo2), 0u);
    EXPECT_TRUE(stays_out()) << "the last holder's leave kept the group";
    // A further drop at 0 is refused instead of counting below zero.
    EXPECT_EQ(drop_membership(group, loopback(), c_lo2, port), EADDRNOTAVAIL) << "counted below zero";

    // A closed socket takes its memberships along: a new socket of the port starts with none.
    ASSERT_EQ(add_membership(group, loopback(), c_lo2, port), 0);
    // The last user closes the socket, and its memberships go with it.
    del_udp(Address(0, port));
    EXPECT_EQ(membership_holders(group, loopback(), c_lo2, port), 0u);
    // ENOENT: there is no socket for the port to join with.
    EXPECT_EQ(add_membership(group, loopback(), c_lo2, port), ENOENT) << "no socket for the port";
    ASSERT_EQ(add_udp(Address(0, port)), 0);
    ASSERT_EQ(add_membership(group, loopback(), c_lo2, port), 0);
    EXPECT_EQ(membership_holders(group, loopback(), c_lo2, port), 1u);
    ASSERT_TRUE(arrives()) << "the new socket did not join";
    EXPECT_EQ(drop_membership(group, loopback(), c_lo2, port), 0);
    EXPECT_EQ(raw_wire::source_memberships(group, c_lo2), 0u);
    del_udp(Address(0, port));
}

// A group that another socket of the host joined on the same port stays out of the relay's
// socket, which has not joined it.
TEST_F(Udp_test, GroupsJoinedOnlyByOtherSocketsStayOut) {
    uint16_t port = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, port)), 0);
    unsigned joined = ipv4("232.7.7.1"), foreign = ipv4("232.7.7.2");
    ASSERT_EQ(add_membership(joined, loopback(), c_lo2, port), 0);
    // Another socket at the any address on the same port joins a group the relay never joined.
    Raw_udp other = Raw_udp::open(INADDR_ANY, port);
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(other.join(foreign, loopback(), c_lo2), 0);
    Raw_udp sender = Raw_udp::open(c_lo2, 0);
    ASSERT_TRUE(sender.ok());
    ASSERT_EQ(sender.set_multicast_if(c_lo2), 0);

    ASSERT_TRUE(sender.send_to(foreign, port, datagram_bytes(type::information_udp, 1)));
    ASSERT_TRUE(sender.send_to(joined, port, datagram_bytes(type::information_udp, 2)));
    // Proves the foreign group's datagram was really delivered on the host, so its absence at the
    // relay means something.
    EXPECT_TRUE(other.receive_matching([](Datagram const& d) { return head_msg_num(d.head()) == 1; }))
        << "the other socket's group was not sent to";
    ASSERT_TRUE(g_inbox.wait_count(datagram_at(port, 2), 1));
    // Though it shares the port, the relay's socket must not receive the group only the other
    // socket joined.
    EXPECT_EQ(g_inbox.count(datagram_at(port, 1)), 0u) << "a group the relay never joined came in";
    del_udp(Address(0, port));
}

TEST_F(Udp_test, InformationDatagramLeavesOnItsPacketsInterface) {
    uint16_t port = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, port)), 0);
    unsigned group = ipv4("232.4.5.6");
    // The relay joins on c_lo2 for source c_lo2, so of the three datagrams it can take only those
    // sent out through c_lo2.
    ASSERT_EQ(add_membership(group, c_lo2, c_lo2, port), 0);
    Raw_udp watch = Raw_udp::open(INADDR_ANY, port);
    ASSERT_TRUE(watch.ok());
    // watch joins for both sources, so it sees every datagram whichever interface it leaves on.
    ASSERT_EQ(watch.join(group, loopback(), loopback()), 0);
    ASSERT_EQ(watch.join(group, loopback(), c_lo2), 0);

    struct Step {
        unsigned mct_if;
        uint16_t msg_num;
    };
    for (Step step : {Step{c_lo2, 1}, Step{loopback(), 2}, Step{c_lo2, 3}}) {
        // The second argument to send_datagram is the interface the information datagram is to
        // leave on.
        ASSERT_EQ(send_datagram(datagram_draft(group, port, type::information_udp, step.msg_num, pattern(20)), step.mct_if),
                  0);
        auto d = watch.receive_matching([&](Datagram const& x) { return head_msg_num(x.head()) == step.msg_num; });
        ASSERT_TRUE(d) << "datagram " << step.msg_num << " not seen on the group";
        // Leaving through an interface, the datagram carries that interface's address as its
        // source.
        EXPECT_EQ(ip_text(d->from_ip), ip_text(step.mct_if)) << "datagram " << step.msg_num << " left from the wrong interface";
        EXPECT_EQ(d->from_port, port);
    }
    // The relay's own membership takes source 127.0.0.2 only.
    ASSERT_TRUE(g_inbox.wait_count(datagram_at(port, 3), 1));
    // Datagrams 1 and 3 left through c_lo2 and are let in; datagram 2 left through loopback and is
    // filtered.
    EXPECT_EQ(g_inbox.count(datagram_at(port, 1)), 1u);
    EXPECT_EQ(g_inbox.count(datagram_at(port, 2)), 0u);
    EXPECT_EQ(g_inbox.find(datagram_at(port, 3))->src.ip, c_lo2);
    del_udp(Address(0, port));
}

// ---------------------------------------------------------------------------------------------
// Receiving: what a peer sends
// ---------------------------------------------------------------------------------------------
TEST_F(Udp_test, SenderAddressAndGatePortBecomeTheSource) {
    uint16_t port = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, port)), 0);
    Raw_udp sender = Raw_udp::open(c_lo2, 0);
    ASSERT_TRUE(sender.ok());
    // The last argument is the header's gate port: 0 in the first datagram, 40000 in the second.
    ASSERT_TRUE(sender.send_to(loopback(), port, datagram_bytes(type::datagram, 1, pattern(10), 0)));
    ASSERT_TRUE(sender.send_to(loopback(), port, datagram_bytes(type::datagram, 2, pattern(10), 40000)));
    ASSERT_TRUE(g_inbox.wait_count(datagram_at(port, 2), 1));
    // Waited for one after the other, so the order in which they arrive does not matter.
    ASSERT_TRUE(g_inbox.wait_count(datagram_at(port, 1), 1));

    Received plain = *g_inbox.find(datagram_at(port, 1));
    EXPECT_EQ(plain.src.ip, c_lo2);
    EXPECT_EQ(plain.src.port, sender.port());
    Received gated = *g_inbox.find(datagram_at(port, 2));
    EXPECT_EQ(gated.src.ip, c_lo2);
    EXPECT_EQ(gated.src.port, 40000) << "client_gate_port did not replace the source port";
    EXPECT_EQ(gated.gate_port(), 40000);
    for (Received const& r : {plain, gated}) {
        EXPECT_EQ(r.dst.ip, loopback());
        EXPECT_EQ(r.dst.port, port);
        EXPECT_EQ(r.mct_if, loopback());
        // Read back from the header datagram_bytes built: about 10 s of time-out and 1 s elapsed.
        EXPECT_NEAR(r.timeout, 10.0, 0.01);
        EXPECT_NEAR(r.elapsed, 1.0, 0.01);
    }
    del_udp(Address(0, port));
}

// A malformed or forbidden datagram and what must come of it.
struct Hostile {
    char const* name;
    std::vector<uint8_t> (*build)(uint16_t msg_num);
    // -1 means the relay must discard it; otherwise the number of data bytes it must hand up.
    int delivered_size; // -1: discarded
};
void PrintTo(Hostile const& c, std::ostream* os) { *os << c.name; }

// Builds a datagram carrying carried bytes of data, then overwrites the header's 32-bit data size
// at bytes 16 to 19 with announced.
std::vector<uint8_t> with_data_size(uint16_t n, std::size_t carried, uint32_t announced, uint8_t t = type::datagram) {
    std::vector<uint8_t> b = datagram_bytes(t, n, pattern(carried, n));
    put32(&b[16], announced);
    return b;
}

// Each case that must be discarded is short, of a wrong version, announces more data than it
// carries, or is of a type that has no place in a datagram; the last two carry more than announced
// and are cut to the announced size.
Hostile const c_hostile[] = {
    {"empty", [](uint16_t) { return std::vector<uint8_t>{}; }, -1},
    {"nineteen_bytes",
     [](uint16_t n) {
         auto b = datagram_bytes(type::datagram, n);
         // One byte short of the 20-byte header.
         b.resize(19);
         return b;
     },
     -1},
    {"version_1",
     [](uint16_t n) {
         auto b = datagram_bytes(type::datagram, n, pattern(10));
         // Byte 0 is the version; here 1 where 2 is needed.
         b[0] = 1;
         return b;
     },
     -1},
    {"version_3",
     [](uint16_t n) {
         auto b = datagram_bytes(type::datagram, n);
         b[0] = 3;
         return b;
     },
     -1},
    {"announces_100_carries_50", [](uint16_t n) { return with_data_size(n, 50, 100); }, -1},
    {"announces_100_carries_none", [](uint16_t n) { return with_data_size(n, 0, 100); }, -1},
    {"data_size_ffffffff", [](uint16_t n) { return with_data_size(n, 100, 0xFFFFFFFFu); }, -1},
    {"type_ctrl_forged_disconnect",
     [](uint16_t n) { return datagram_bytes(type::ctrl, n, {}, 0, c_disconnected_from_server); }, -1},
    {"type_heartbeat", [](uint16_t n) { return datagram_bytes(type::heartbeat, n); }, -1},
    {"type_call", [](uint16_t n) { return datagram_bytes(type::call, n, pattern(12)); }, -1},
    {"type_call_return", [](uint16_t n) { return datagram_bytes(type::call_return, n, pattern(12)); }, -1},
    {"type_command_udp", [](uint16_t n) { return datagram_bytes(type::command_udp, n, pattern(12)); }, -1},
    {"type_255", [](uint16_t n) { return datagram_bytes(0xFF, n); }, -1},
    // Longer than announced: cut to what the header says.
    {"announces_100_carries_150", [](uint16_t n) { return with_data_size(n, 150, 100); }, 100},
    {"announces_0_carries_30", [](uint16_t n) { return with_data_size(n, 30, 0); }, 0},
};

class Udp_hostile : public Udp_test, public ::testing::WithParamInterface<Hostile> {};

// Each case is followed by a valid datagram, which must still be delivered.
TEST_P(Udp_hostile, IsHandledAndTheNextDatagramIsDelivered) {
    Hostile const& c = GetParam();
    uint16_t port = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, port)), 0);
    Raw_udp sender = Raw_udp::open(loopback(), 0);
    ASSERT_TRUE(sender.ok());
    // The hostile datagram is 100, the valid one after it 101.
    std::vector<uint8_t> bytes = c.build(100);
    ASSERT_TRUE(sender.send_to(loopback(), port, bytes));
    ASSERT_TRUE(sender.send_to(loopback(), port, datagram_bytes(type::datagram, 101, pattern(5))));
    ASSERT_TRUE(g_inbox.wait_count(datagram_at(port, 101), 1)) << "the valid datagram after it was not delivered";

    if (c.delivered_size < 0) {
        // Only datagram 101 is in the inbox: the hostile one was dropped without being handed up.
        EXPECT_EQ(g_inbox.size(), 1u) << "the datagram was handed up";
    } else {
        ASSERT_EQ(g_inbox.size(), 2u);
        Received r = *g_inbox.find(datagram_at(port, 100));
        EXPECT_EQ(r.data_size(), static_cast<uint32_t>(c.delivered_size));
        ASSERT_EQ(r.data.size(), static_cast<std::size_t>(c.delivered_size));
        // What is handed up is the data right behind the 20-byte header, up to the announced size.
        EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), bytes.begin() + 20));
    }
    del_udp(Address(0, port));
}

INSTANTIATE_TEST_SUITE_P(All, Udp_hostile, ::testing::ValuesIn(c_hostile),
                         [](::testing::TestParamInfo<Hostile> const& p) { return std::string(p.param.name); });

TEST_F(Udp_test, BurstOfRefusedDatagramsDoesNotStallTheSocket) {
    uint16_t port = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, port)), 0);
    Raw_udp sender = Raw_udp::open(loopback(), 0);
    ASSERT_TRUE(sender.ok());
    // More than one wake-up's worth (the relay takes up to 64 at a time), every kind mixed, and
    // well within the socket's receive buffer so that the system drops none.
    Udp_counters before = read_udp_counters();
    uint16_t n = 1;
    // 13 cases are discarded, so six rounds send 78 datagrams, more than the 64 one wake-up takes.
    for (int round = 0; round < 6; ++round) {
        for (Hostile const& c : c_hostile) {
            if (c.delivered_size >= 0) continue;
            ASSERT_TRUE(sender.send_to(loopback(), port, c.build(n++)));
        }
    }
    // The datagram after the burst is the sign that the socket went on reading.
    ASSERT_TRUE(sender.send_to(loopback(), port, datagram_bytes(type::datagram, 9999)));
    ASSERT_TRUE(g_inbox.wait_count(datagram_at(port, 9999), 1))
        << "the socket stalled on refused datagrams (the system dropped "
        << read_udp_counters().in_errors - before.in_errors << ")";
    EXPECT_EQ(g_inbox.size(), 1u);
    del_udp(Address(0, port));
}

// Fails only the allocation of a data block for 777 data bytes; one of 778 goes through.
bool refuse_777(unsigned size) { return size == 777 + sizeof(Packet); }

// The receive thread holds on datagram 0 until the gate opens.
std::mutex g_gate_mutex;
std::condition_variable g_gate_changed;
bool g_gate_held = false, g_gate_open = false;

// Runs on the receive thread for each datagram handed up: only msg_num 0 stops it, until the gate
// opens or c_deadline passes.
void hold_at_gate(Received const& r) {
    if (r.msg_num() != 0) return;
    std::unique_lock<std::mutex> lock(g_gate_mutex);
    g_gate_held = true;
    g_gate_changed.notify_all();
    g_gate_changed.wait_for(lock, c_deadline, [] { return g_gate_open; });
}

TEST_F(Udp_test, DatagramsBeyondOneTurnAreTakenWithoutAnotherArriving) {
    uint16_t port = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, port)), 0);
    {
        // Room for them all, so none is dropped while the thread is held.
        std::lock_guard<std::recursive_mutex> lock(g_udp_refs_mutex);
        // 4 << 20 is 4,194,304 bytes, ample room for the 192 small datagrams sent while the thread
        // is held.
        int room = 4 << 20;
        ASSERT_EQ(setsockopt(g_udp_map.at(port)->socket, SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
    }
    g_gate_held = g_gate_open = false;
    g_inbox.set_hook(&hold_at_gate);
    Raw_udp sender = Raw_udp::open(loopback(), 0);
    ASSERT_TRUE(sender.ok());
    ASSERT_TRUE(sender.send_to(loopback(), port, datagram_bytes(type::datagram, 0)));
    {
        std::unique_lock<std::mutex> lock(g_gate_mutex);
        ASSERT_TRUE(g_gate_changed.wait_for(lock, c_deadline, [] { return g_gate_held; }));
    }
    // Three times what the thread takes at one wake-up, all waiting in the socket before it goes on.
    constexpr uint16_t c_count = 3 * 64;
    for (uint16_t n = 1; n <= c_count; ++n) ASSERT_TRUE(sender.send_to(loopback(), port, datagram_bytes(type::datagram, n)));
    {
        std::lock_guard<std::mutex> lock(g_gate_mutex);
        g_gate_open = true;
    }
    g_gate_changed.notify_all();
    ASSERT_TRUE(g_inbox.wait_count(datagram_at(port, c_count), 1));
    // The 192 plus datagram 0, which held the thread: 193.
    EXPECT_EQ(g_inbox.size(), c_count + 1u);
    del_udp(Address(0, port));
}

TEST_F(Udp_test, DatagramWithoutADataBlockIsDiscarded) {
    uint16_t port = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, port)), 0);
    // Datagram 1 finds no data block and must be discarded; datagram 2 proves the socket goes on.
    set_alloc_fault_hook(&refuse_777);
    Raw_udp sender = Raw_udp::open(loopback(), 0);
    ASSERT_TRUE(sender.send_to(loopback(), port, datagram_bytes(type::datagram, 1, pattern(777))));
    ASSERT_TRUE(sender.send_to(loopback(), port, datagram_bytes(type::datagram, 2, pattern(778))));
    bool delivered = g_inbox.wait_count(datagram_at(port, 2), 1);
    // The hook is removed before any assert, so a failure cannot leave later allocations refused.
    set_alloc_fault_hook(nullptr);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(g_inbox.count(datagram_at(port, 1)), 0u);
    del_udp(Address(0, port));
}

TEST_F(Udp_test, DatagramRefusedByTheProcessorIsReleased) {
    uint16_t port = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, port)), 0);
    // Every datagram is refused by the processor, and each must still be released by the receive
    // thread.
    g_inbox.set_refuse(true);
    Raw_udp sender = Raw_udp::open(loopback(), 0);
    for (uint16_t n = 1; n <= 5; ++n)
        ASSERT_TRUE(sender.send_to(loopback(), port, datagram_bytes(type::datagram, n, pattern(n * 100u))));
    ASSERT_TRUE(g_inbox.wait_count(datagram_at(port, 5), 1));
    // Stopped before refusals end, so no datagram is taken in after the hook changes.
    stop_relay();
    g_inbox.set_refuse(false);
    del_udp(Address(0, port));
    // The fixture finds every block released.
}

// ---------------------------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------------------------
TEST_F(Udp_test, RestartAfterFinalizeOpensTheSocketsAgain) {
    uint16_t port = unused_udp_port();
    // One UDP user and one stub are still there when the relay shuts down.
    ASSERT_EQ(add_udp(Address(0, port)), 0); // still held when the relay shuts down
    Address stub = open_stub();
    ASSERT_TRUE(delivers(port));

    stop_relay();
    finalize_inet();
    // finalize_inet has run: the fixture is not to run it again.
    initialized_ = false;
    EXPECT_TRUE(udp_port_free(port)) << "finalize_inet left a UDP socket";
    EXPECT_TRUE(udp_port_free(stub.port));
    EXPECT_TRUE(tcp_port_free(stub.port));

    ASSERT_EQ(initialize_inet(&Inbox::sdk), 0);
    initialized_ = true;
    start_inet();
    running_ = true;
    // Counts begin again at 0 after finalize_inet: one add_udp must open the socket, and one
    // del_udp must close it.
    ASSERT_EQ(add_udp(Address(0, port)), 0);
    EXPECT_FALSE(udp_port_free(port)) << "a count kept across finalize_inet: add_udp opened no socket";
    EXPECT_TRUE(delivers(port));
    del_udp(Address(0, port));
    EXPECT_TRUE(udp_port_free(port)) << "a count kept across finalize_inet: del_udp left the socket";

    // A new stub after the restart must both receive datagrams and accept connections.
    Address again = open_stub();
    EXPECT_TRUE(delivers(again.port));
    Raw_peer proxy = Raw_peer::connect_to(again.port);
    EXPECT_TRUE(proxy.ok()) << "the restarted relay's stub does not listen";
    proxy.close();
    del_server(again);
}

} // namespace

// The message record's time accounting and addressing, the endpoint address order, and the
// 1024-byte connection header.
#include <gtest/gtest.h>

#include <Quon36/Quon>

#include <arpa/inet.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "core/packet.h"

namespace {

using Quon36::Address;
using Quon36::Packet;
using Quon36::Packet_time;
using Quon36::Tcp_header;
using Quon36::steady_clock;

unsigned ip_of(char const* dotted) { return inet_addr(dotted); }

// ---------------------------------------------------------------------------------------------
// Address
// ---------------------------------------------------------------------------------------------

TEST(PacketAddress, Constructors) {
    Address a;
    EXPECT_EQ(a.ip, 0u);
    EXPECT_EQ(a.port, 0);
    EXPECT_EQ(a.id, nullptr);

    Address b(7, 80);
    EXPECT_EQ(b.ip, 7u);
    EXPECT_EQ(b.port, 80);
    EXPECT_EQ(b.id, nullptr);

    char const* text = "stub";
    Address c(7, 80, text);
    EXPECT_EQ(c.id, text); // borrowed, not copied
}

// Each case checks both directions, so a pair where neither is less shows the two addresses are
// equivalent under this order; the id never takes part, null or not.
TEST(PacketAddress, OrderIsPortThenRawIp) {
    struct Case {
        char const* what;
        Address a, b;
        bool a_less, b_less;
    };
    // For the port case, a has the larger ip yet is less because its port 80 is below 81; the
    // unsigned cases put the high bit on the larger side so a signed compare would fail them.
    Case const cases[] = {
        {"same port, lower ip", Address(1, 80, "a"), Address(2, 80, "b"), true, false},
        {"port decides first", Address(0x02000000, 80), Address(0x01000000, 81), true, false},
        {"only ids differ", Address(5, 80, "a"), Address(5, 80, "b"), false, false},
        {"null id and an id", Address(5, 80), Address(5, 80, "x"), false, false},
        // Raw network order, not dotted order: 2.0.0.1 is stored as 0x01000002.
        {"raw ip order", Address(ip_of("2.0.0.1"), 80), Address(ip_of("1.0.0.2"), 80), true, false},
        {"ip compared unsigned", Address(0x7FFFFFFF, 80), Address(0x80000000, 80), true, false},
        {"port compared unsigned", Address(0, 0x7FFF), Address(0, 0x8000), true, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a < c.b, c.a_less);
        EXPECT_EQ(c.b < c.a, c.b_less);
    }
}

TEST(PacketAddress, AddressesDifferingOnlyInIdAreOneMapKey) {
    std::map<Address, int> m;
    m[Address(ip_of("10.0.0.1"), 5000, "first")] = 1;
    m[Address(ip_of("10.0.0.1"), 5000, "second")] = 2;
    m[Address(ip_of("10.0.0.1"), 5000)] = 3;
    m[Address(ip_of("10.0.0.2"), 5000, "first")] = 4;
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.begin()->second, 3);
    EXPECT_STREQ(m.begin()->first.id, "first"); // the key keeps the first insertion's id
}

// ---------------------------------------------------------------------------------------------
// Time accounting
// ---------------------------------------------------------------------------------------------

TEST(PacketTimeAccounting, InitializePacketWithoutTimeout) {
    // Set stale values first so the test shows that initialize_packet resets elapsed and both
    // header words rather than leaving them as they were.
    Packet p;
    p.elapsed = 3.0;
    p.header.elapsed.set_word(0x8020);
    p.header.timeout.set_word(0x1234);
    steady_clock::time_point const now = steady_clock::now();

    // 4294967295 s is at or above 2^31 s, the point from which the header time encodes as the
    // all-ones infinite word 0xFFFF.
    p.initialize_packet(ip_of("127.0.0.1"), now, 4294967295.0);
    EXPECT_EQ(p.mct_if, ip_of("127.0.0.1"));
    EXPECT_EQ(p.get_mct_if(), ip_of("127.0.0.1"));
    EXPECT_EQ(p.clock, now);
    EXPECT_EQ(p.timeout, 4294967295.0);
    EXPECT_EQ(p.elapsed, 0.0);
    EXPECT_EQ(p.header.timeout.get_word(), 0xFFFF);
    // The header's elapsed time is zeroed even though it held 0x8020, which is 1.0 s, before the
    // call.
    EXPECT_EQ(p.header.elapsed.get_word(), 0x0000);
}

TEST(PacketTimeAccounting, InitializePacketEncodesTheBudget) {
    Packet p;
    p.initialize_packet(0, steady_clock::now(), 0.1);
    EXPECT_EQ(p.timeout, 0.1); // the record keeps the exact value
    // 0xCCDC has exponent 0x1C = 28 and mantissa 0x333 = 819, so it stands for 819/1024 * 2^-3,
    // just under 0.1 because encoding truncates.
    EXPECT_EQ(p.header.timeout.get_word(), 0xCCDC);
}

TEST(PacketTimeAccounting, SpentBudgetReturnsTrue) {
    Packet p;
    steady_clock::time_point const before = steady_clock::now();
    p.initialize_packet(0, before, 0.5);
    p.elapsed = 0.25;
    // Moving the clock 600 ms into the past makes the next charge at least 0.6 s, more than the
    // 0.5 s budget.
    p.clock = before - std::chrono::milliseconds(600);

    EXPECT_TRUE(p.is_timeout());
    EXPECT_EQ(p.timeout, 0.5); // is_timeout charges nothing
    EXPECT_EQ(p.clock, before - std::chrono::milliseconds(600));

    // The update charges the time since clock to both the budget and elapsed, restamps clock with
    // the current time, and rewrites both header words.
    EXPECT_TRUE(p.update_packet_time_and_return_timeout());
    steady_clock::time_point const after = steady_clock::now();

    double const charged = 0.5 - p.timeout;
    EXPECT_GE(charged, 0.6);
    EXPECT_LE(p.timeout, -0.1);
    EXPECT_NEAR(p.elapsed, 0.25 + charged, 1e-9);
    // A negative remaining budget encodes as the zero word, the same as any negative or NaN time.
    EXPECT_EQ(p.header.timeout.get_word(), 0x0000);
    EXPECT_EQ(p.header.elapsed.get_word(), Packet_time(p.elapsed).get_word());
    EXPECT_GE(p.clock, before);
    EXPECT_LE(p.clock, after);
}

// The same 600 ms charge against a 10 s budget leaves time over, so both checks report no timeout.
TEST(PacketTimeAccounting, RemainingBudgetReturnsFalse) {
    Packet p;
    steady_clock::time_point const before = steady_clock::now();
    p.initialize_packet(0, before, 10.0);
    p.clock = before - std::chrono::milliseconds(600);

    EXPECT_FALSE(p.is_timeout());
    EXPECT_FALSE(p.update_packet_time_and_return_timeout());
    double const charged = 10.0 - p.timeout;
    EXPECT_GE(charged, 0.6);
    EXPECT_GT(p.timeout, 0.0);
    EXPECT_NEAR(p.elapsed, charged, 1e-9);
    // Each header word is the encoding of the matching double after the charge, so the header
    // truncates while the record keeps full precision.
    EXPECT_EQ(p.header.timeout.get_word(), Packet_time(p.timeout).get_word());
    EXPECT_EQ(p.header.elapsed.get_word(), Packet_time(p.elapsed).get_word());
    EXPECT_GE(p.clock, before);
}

TEST(PacketTimeAccounting, InfiniteBudgetStaysInfiniteAfterCharging) {
    Packet p;
    p.header.timeout.set_word(0xFFFF);
    p.header.elapsed.set_word(0x0000);
    steady_clock::time_point const now = steady_clock::now();
    // Arriving with the infinite word gives the record 1023/1024 * 2^32 s, the value 0xFFFF
    // decodes to, not a true infinity.
    p.determine_arrival_clock(now);
    EXPECT_EQ(p.timeout, 4290772992.0);

    p.clock = now - std::chrono::seconds(5);
    // After 5 s are charged, the budget is still far above 2^31 s, so it re-encodes as 0xFFFF and
    // never runs out.
    EXPECT_FALSE(p.update_packet_time_and_return_timeout());
    EXPECT_EQ(p.header.timeout.get_word(), 0xFFFF);
    EXPECT_GE(p.elapsed, 5.0);
}

TEST(PacketTimeAccounting, DetermineArrivalClockTakesTheHeaderTimes) {
    Packet p;
    p.timeout = 123.0;
    p.elapsed = 456.0;
    p.header.timeout.set_word(0xCCDC);
    p.header.elapsed.set_word(0x8020);
    // A clock in the future is taken as given, so the arrival time need not be earlier than now.
    steady_clock::time_point const now = steady_clock::now() + std::chrono::seconds(1);

    // The record's timeout and elapsed are overwritten from the header words, so the earlier 123
    // and 456 play no part.
    p.determine_arrival_clock(now);
    EXPECT_EQ(p.clock, now);
    EXPECT_EQ(p.timeout, 0.0999755859375);
    EXPECT_EQ(p.elapsed, 1.0);
    EXPECT_EQ(p.header.timeout.get_word(), 0xCCDC); // the header is only read
    EXPECT_EQ(p.header.elapsed.get_word(), 0x8020);

    // A zero header word decodes to exactly zero remaining time.
    p.header.timeout.set_word(0x0000);
    p.determine_arrival_clock(now);
    EXPECT_EQ(p.timeout, 0.0);
}

// ---------------------------------------------------------------------------------------------
// Addressing
// ---------------------------------------------------------------------------------------------

TEST(PacketAddressing, SetToStubAndToProxy) {
    unsigned const a = ip_of("10.0.0.1");
    unsigned const b = ip_of("10.0.0.2");

    Packet p;
    // Sending toward the stub records the proxy end's port, 40000, as the client gate port, with
    // the proxy as source and the stub as destination.
    p.set_to_stub(Address(a, 40000, "proxy"), Address(b, 5000, "stub"));
    EXPECT_EQ(p.get_client_gate_port(), 40000);
    EXPECT_EQ(p.src.ip, a);
    EXPECT_EQ(p.get_src_port(), 40000);
    EXPECT_STREQ(p.src.id, "proxy");
    EXPECT_EQ(p.get_dst_ip(), b);
    EXPECT_EQ(p.get_dst_port(), 5000);
    EXPECT_STREQ(p.dst.id, "stub");

    // Sending toward the proxy turns the direction around and clears the client gate port to 0.
    p.set_to_proxy(Address(a, 40000, "proxy"), Address(b, 5000, "stub"));
    EXPECT_EQ(p.get_client_gate_port(), 0);
    EXPECT_EQ(p.get_dst_ip(), a);
    EXPECT_EQ(p.get_dst_port(), 40000);
    EXPECT_STREQ(p.dst.id, "proxy");
    EXPECT_EQ(p.src.ip, b);
    EXPECT_EQ(p.get_src_port(), 5000);
    EXPECT_STREQ(p.src.id, "stub");
}

TEST(PacketAddressing, SetSwapAddressAddressesTheAcknowledgement) {
    Packet received;
    received.src = Address(ip_of("10.0.0.1"), 40000, "proxy");
    received.dst = Address(ip_of("10.0.0.2"), 5000, "stub");

    Packet ack;
    // set_swap_address reads the received packet's addresses and writes them crossed into the
    // acknowledgement, so its source is where the request went.
    ack.set_swap_address(&received);
    EXPECT_EQ(ack.src.ip, ip_of("10.0.0.2"));
    EXPECT_EQ(ack.src.port, 5000);
    EXPECT_STREQ(ack.src.id, "stub");
    EXPECT_EQ(ack.dst.ip, ip_of("10.0.0.1"));
    EXPECT_EQ(ack.dst.port, 40000);
    EXPECT_STREQ(ack.dst.id, "proxy");
    // The source packet is left as it was.
    EXPECT_EQ(received.src.port, 40000);
    EXPECT_EQ(received.dst.port, 5000);
}

TEST(PacketAddressing, SettersAndDatagramDestination) {
    Packet p;
    p.set_src_ip(ip_of("10.1.1.1"));
    p.set_dst_ip(ip_of("10.2.2.2"));
    p.set_src_port(1111);
    p.set_dst_port(2222);
    p.set_mct_if(ip_of("192.168.1.7"));
    // The client gate port is stored in the header itself, as the next checks show, not only in
    // the record.
    p.set_client_gate_port(3333);
    EXPECT_EQ(p.src.ip, ip_of("10.1.1.1"));
    EXPECT_EQ(p.get_dst_ip(), ip_of("10.2.2.2"));
    EXPECT_EQ(p.get_src_port(), 1111);
    EXPECT_EQ(p.get_dst_port(), 2222);
    EXPECT_EQ(p.get_mct_if(), ip_of("192.168.1.7"));
    EXPECT_EQ(p.get_client_gate_port(), 3333);
    EXPECT_EQ(p.header.client_gate_port, 3333);

    struct Case {
        unsigned dst_ip;
        bool datagram;
    };
    // Only the all-ones address counts as a datagram destination; inet_addr gives that same value
    // for the dotted broadcast text, while one less, a multicast address and zero do not.
    Case const cases[] = {
        {ip_of("255.255.255.255"), true}, {0xFFFFFFFFu, true},          {0xFFFFFFFEu, false},
        {0x7FFFFFFFu, false},             {ip_of("239.1.2.3"), false},  {0u, false},
    };
    for (Case const& c : cases) {
        Packet q;
        q.src.ip = 0xFFFFFFFFu; // only the destination counts
        q.set_dst_ip(c.dst_ip);
        EXPECT_EQ(q.dst_is_datagram(), c.datagram) << std::hex << c.dst_ip;
    }
}

TEST(PacketAddressing, AssignmentCopiesEveryField) {
    Packet a;
    a.initialize_packet(ip_of("127.0.0.1"), steady_clock::now(), 2.0);
    a.initialize_header(12, 77, Quon36::EMsg::call, 3, 0);
    // Fill every group of fields, time, header and addresses, so a field missed by the assignment
    // would show as a mismatch.
    a.set_to_stub(Address(1, 40000, "p"), Address(2, 5000, "s"));
    a.elapsed = 0.75;

    Packet b;
    b = a;
    EXPECT_EQ(b.clock, a.clock);
    EXPECT_EQ(b.timeout, 2.0);
    EXPECT_EQ(b.elapsed, 0.75);
    EXPECT_EQ(b.mct_if, ip_of("127.0.0.1"));
    EXPECT_EQ(b.src.ip, 1u);
    EXPECT_EQ(b.src.port, 40000);
    // The ids are compared as pointers, so assignment shares the borrowed strings rather than
    // copying their text.
    EXPECT_EQ(b.src.id, a.src.id);
    EXPECT_EQ(b.dst.ip, 2u);
    EXPECT_EQ(b.dst.port, 5000);
    EXPECT_EQ(b.dst.id, a.dst.id);
    EXPECT_EQ(std::memcmp(&b.header, &a.header, sizeof a.header), 0); // the header has no padding
}

// ---------------------------------------------------------------------------------------------
// Connection header
// ---------------------------------------------------------------------------------------------

unsigned char const* bytes_of(Tcp_header const& h) { return reinterpret_cast<unsigned char const*>(&h); }

TEST(TcpHeader, SizeAndFieldOffsetsOnTheBytes) {
    // The connection header is a fixed 1024-byte block, and get_size reports the same figure.
    EXPECT_EQ(sizeof(Tcp_header), 1024u);
    EXPECT_EQ(Tcp_header::get_size(), 1024u);

    Tcp_header h;
    h.set_id("abc");
    h.set_port_of_sender(0x1234);
    h.set_port_of_receiver(0xABCD);
    unsigned char const* b = bytes_of(h);
    // The id field starts at byte 892, just after the banner, and its text is kept NUL-terminated.
    EXPECT_EQ(b[892], 'a');
    EXPECT_EQ(b[893], 'b');
    EXPECT_EQ(b[894], 'c');
    EXPECT_EQ(b[895], 0);
    // Each port is stored low byte first: 0x1234 is 0x34 then 0x12 at 1020, and 0xABCD fills the
    // last two bytes, 1022 and 1023.
    EXPECT_EQ(b[1020], 0x34);
    EXPECT_EQ(b[1021], 0x12);
    EXPECT_EQ(b[1022], 0xCD);
    EXPECT_EQ(b[1023], 0xAB);
    EXPECT_EQ(h.get_port_of_sender(), 0x1234);
    EXPECT_EQ(h.get_port_of_receiver(), 0xABCD);
    EXPECT_STREQ(h.get_id(), "abc");
}

TEST(TcpHeader, ConstructorZeroFillsAndWritesTheBanner) {
    // Construct over garbage so that anything not written shows up.
    alignas(Tcp_header) unsigned char storage[sizeof(Tcp_header)];
    // Filling with 0xAA before placement new means any byte the constructor skips stays 0xAA and
    // fails the checks below.
    std::memset(storage, 0xAA, sizeof storage);
    auto* h = new (storage) Tcp_header;
    unsigned char const* b = bytes_of(*h);

    std::size_t const banner_len = strnlen(h->banner, sizeof h->banner);
    EXPECT_GT(banner_len, 0u);
    // The banner fills bytes 0 to 891, and byte 891 must be zero, so the text is at most 891
    // characters and always terminated.
    EXPECT_LE(banner_len, 891u);
    EXPECT_EQ(b[891], 0);
    for (std::size_t i = banner_len; i < 892; ++i) ASSERT_EQ(b[i], 0) << "banner byte " << i;
    for (std::size_t i = 892; i < 1024; ++i) ASSERT_EQ(b[i], 0) << "byte " << i;
    EXPECT_EQ(h->get_port_of_sender(), 0);
    EXPECT_EQ(h->get_port_of_receiver(), 0);
    EXPECT_STREQ(h->get_id(), "");

    // Every connection header carries the same banner.
    Tcp_header other;
    EXPECT_EQ(std::memcmp(h->banner, other.banner, sizeof other.banner), 0);
    // The object was made with placement new in a local buffer, so it is destroyed by an explicit
    // destructor call and not deleted.
    h->~Tcp_header();
}

TEST(TcpHeader, SetIdKeepsAtMost127Characters) {
    std::string long_text;
    // 200 characters cycling through A to Z, longer than the 128-byte id field.
    for (int i = 0; i < 200; ++i) long_text.push_back(static_cast<char>('A' + i % 26));

    Tcp_header h;
    h.set_id(long_text.c_str());
    EXPECT_EQ(std::strlen(h.get_id()), 127u);
    EXPECT_EQ(std::string(h.get_id()), long_text.substr(0, 127));
    // The terminator lands at 892 + 127 = 1019, the last byte of the id field, so the ports at
    // 1020 onward are untouched.
    EXPECT_EQ(bytes_of(h)[892 + 127], 0);
    EXPECT_EQ(h.get_port_of_sender(), 0); // nothing spills into the ports
    EXPECT_EQ(h.get_port_of_receiver(), 0);

    // Exactly 127 characters fit whole.
    h.set_id(long_text.substr(0, 127).c_str());
    EXPECT_EQ(std::string(h.get_id()), long_text.substr(0, 127));

    // A shorter id after a long one leaves the rest zero.
    h.set_id("xy");
    EXPECT_STREQ(h.get_id(), "xy");
    // set_id clears the whole 128-byte field, so no tail of the earlier 127-character id remains
    // past "xy".
    for (std::size_t i = 2; i < 128; ++i) ASSERT_EQ(h.id[i], 0) << "id byte " << i;
}

TEST(TcpHeader, TerminateReceivedCutsAnUnterminatedId) {
    // A peer's block as it arrives: 128 non-zero id bytes.
    unsigned char wire[1024];
    std::memset(wire, 0, sizeof wire);
    std::memset(wire + 892, 'z', 128);
    // Bytes 0x50 then 0xC3, low byte first, make 0xC350, which is 50000.
    wire[1022] = 0x50;
    wire[1023] = 0xC3;

    Tcp_header h;
    std::memcpy(static_cast<void*>(&h), wire, sizeof wire);
    // terminate_received writes a zero into the last id byte, so a peer's 128 unterminated bytes
    // read back as 127 characters.
    h.terminate_received();
    EXPECT_EQ(std::strlen(h.get_id()), 127u);
    EXPECT_EQ(std::string(h.get_id()), std::string(127, 'z'));
    EXPECT_EQ(h.get_port_of_receiver(), 50000);
}

} // namespace

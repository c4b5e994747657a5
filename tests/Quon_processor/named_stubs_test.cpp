// Named stubs: the payload codec byte for byte, announcements and answers as they appear on the
// wire, the directory learnt from other hosts' announcements and its lifetime, the refusal of
// malformed datagrams, and the interface table the announcements are sent by.
#include <gtest/gtest.h>

#include <Quon36/Quon>
#include <Sorvelin/_network>

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/Quon/Quon_processor/named_stubs.h"
#include "src/Quon/Quon_processor/processor.h"
#include "tests/support/library_state.h"
#include "tests/support/raw_named.h"
#include "tests/support/raw_wire.h"

namespace {

using namespace raw_wire;
using Quon36::c_max_named_entries;
using Quon36::c_max_named_payload;
using Quon36::c_max_stub_name;
using Quon36::Named_entry;

// Tests the named-stub feature through its codec, its UDP datagrams and the directory it learns
// from them. Codec functions are called directly and compared with byte vectors built by the raw
// helpers. Announcements are triggered by hand through broadcast() and caught on raw sockets bound
// to broadcast addresses, while other hosts are imitated by sockets on loopback aliases that send
// hand-built datagrams to the announcement port. Learnt addresses are read back through the public
// snapshot or under the library lock, and countdown() ages them by hand. c_head is the size of the
// header in front of every named-stub payload.
constexpr std::size_t c_head = 20;

unsigned ip_of(char const* text) { return ::inet_addr(text); }

std::vector<uint8_t> bytes_of(std::string const& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> payload_of(Datagram const& d) {
    // A datagram shorter than a header gives an empty payload, so a later comparison fails instead
    // of reading past the bytes.
    if (d.bytes.size() < c_head) return {};
    return std::vector<uint8_t>(d.bytes.begin() + c_head, d.bytes.end());
}

// The header the library puts on every named-stub datagram, announcing exactly what follows.
void expect_named_head(Datagram const& d, uint16_t code, uint16_t udp_port) {
    ASSERT_GE(d.bytes.size(), c_head);
    Head h = d.head();
    // Each field of the header is checked on its own, so a failure names the field that differs.
    EXPECT_EQ(h[0], 2) << "version";
    EXPECT_EQ(head_type(h), type::ctrl_datagram);
    EXPECT_EQ(head_gate_port(h), 0);
    EXPECT_EQ(head_timeout(h), c_word_infinite);
    EXPECT_EQ(head_code(h), code);
    EXPECT_EQ(head_msg_num(h), 0);
    EXPECT_EQ(head_error(h), 0);
    // The header's data size must match the bytes that actually follow it, which is the same rule
    // the listener enforces in MalformedDatagramsAreDroppedWhole.
    EXPECT_EQ(head_data_size(h), d.bytes.size() - c_head);
    EXPECT_EQ(d.from_port, udp_port) << "sent from the announcement port";
}

// One address of the directory as the public snapshot shows it.
struct Learnt {
    // Fields and operator== let EXPECT_EQ compare whole directories as vectors, order included.
    std::string name;
    unsigned ip;
    uint16_t port;
    int ttl;
    bool operator==(Learnt const& o) const {
        return name == o.name && ip == o.ip && port == o.port && ttl == o.ttl;
    }
};

// Names up to c_max_stub_name long would flood failure output, so anything past 40 characters is
// cut and marked with "...".
void PrintTo(Learnt const& l, std::ostream* os) {
    *os << (l.name.size() > 40 ? l.name.substr(0, 40) + "..." : l.name) << "@" << dotted(l.ip) << ":" << l.port
        << " ttl " << l.ttl;
}

// Takes a fresh snapshot on each call, so polling helpers built on it see the listener's latest
// learning.
std::vector<Learnt> directory() {
    Quon36::Named_addresses snapshot;
    snapshot.capture();
    std::vector<Learnt> out;
    for (unsigned i = 0; i < snapshot.size(); ++i) {
        Address a = snapshot.addr(i);
        // Every learnt address is expected to carry a null id; only ip and port identify it.
        EXPECT_EQ(a.id, nullptr);
        out.push_back(Learnt{snapshot.name(i), a.ip, a.port, snapshot.ttl(i)});
    }
    return out;
}

// Matches on name, ip and port together, because one name can be learnt at several addresses that
// age separately.
std::optional<Learnt> find_learnt(std::string const& name, unsigned ip, uint16_t port) {
    for (Learnt const& l : directory())
        if (l.name == name && l.ip == ip && l.port == port) return l;
    return std::nullopt;
}

// The lifetime of one learnt address; -1 when it is not in the directory.
int ttl_of(std::string const& name, unsigned ip, uint16_t port) {
    auto l = find_learnt(name, ip, port);
    return l ? l->ttl : -1;
}

// Polls until the address is present with exactly this lifetime. The default of 8 is what a fresh
// or refreshed announcement gives, as the lifetime test shows by counting down from it.
bool wait_learnt(std::string const& name, unsigned ip, uint16_t port, int ttl = 8) {
    return eventually([&] {
        auto l = find_learnt(name, ip, port);
        return l && l->ttl == ttl;
    });
}

// The library started for real with a free announcement port; at the end blocks, threads and
// descriptors are back where they were.
class Named_stubs_test : public ::testing::Test {
protected:
    // Listener thread count passed to initialize; the ordered fixture overrides it with 1.
    virtual unsigned threads() const { return 4; }

    void SetUp() override {
        // Descriptor and thread counts are taken before the library starts, so TearDown can prove
        // finalize gave everything back.
        base_fds_ = open_descriptors();
        base_threads_ = baseline_threads();
        udp_port_ = unused_udp_port();
        ASSERT_NE(udp_port_, 0);
        // The announcement port comes from unused_udp_port, so parallel runs and leftover sockets
        // do not collide with it.
        Quon36::initialize(threads(), 0, 0, udp_port_);
        ASSERT_NE(Quon36::gp_processor, nullptr);
        // Both hooks must start out null; a hook left over from an earlier test would change what
        // the listener does.
        ASSERT_EQ(Quon36::g_core_hooks.named_stubs, nullptr);
        ASSERT_EQ(Quon36::g_core_hooks.request_named_stubs, nullptr);
    }

    void TearDown() override {
        // finalize_checked runs only while a processor still exists.
        if (Quon36::gp_processor != nullptr) finalize_checked();
        // Threads may take a while to exit after finalize, so their count is polled. Descriptors
        // are compared once, with no retry.
        EXPECT_TRUE(eventually([&] { return thread_count() == base_threads_; }))
            << thread_count() << " threads, " << base_threads_ << " before the start";
        EXPECT_EQ(open_descriptors(), base_fds_) << "descriptors left open";
    }

    static uint16_t start(Quon36::Stub& stub, std::string const& name) {
        unsigned short port = 0;
        int err = stub.start(name.c_str(), &port);
        EXPECT_EQ(err, 0) << Quon36::get_err_str(err);
        return err == 0 ? port : 0;
    }

    // What the timer will do: both run holding the library lock exclusively.
    static void broadcast() {
        Quon36::Library_exclusive lock(Quon36::gp_processor);
        Quon36::gp_processor->broadcast_local_stubes_info();
    }
    static void countdown(int times = 1) {
        for (int i = 0; i < times; ++i) {
            Quon36::Library_exclusive lock(Quon36::gp_processor);
            Quon36::gp_processor->countdown_remote_stubes_info();
        }
    }

    // A raw socket at `ip` on the announcement port, as another host's library would have.
    Raw_udp host_at(char const* ip) {
        // Each 127.0.0.x alias gives a distinct sender ip on the same port, and the directory keys
        // learnt addresses by that ip.
        Raw_udp u = Raw_udp::open(ip_of(ip), udp_port_, true);
        EXPECT_TRUE(u.ok()) << "cannot bind " << ip << ":" << udp_port_;
        return u;
    }

    bool send_named(Raw_udp& from, uint16_t code, std::vector<uint8_t> payload) {
        // Every imitated datagram goes to loopback on the announcement port, where the library's
        // listener reads.
        return from.send_to(loopback(), udp_port_, named_frame(code, std::move(payload)));
    }

    uint16_t udp_port_ = 0;
    int base_fds_ = 0;
    int base_threads_ = 0;
};

// One listener thread: datagrams are handled in the order they arrive.
class Named_stubs_ordered_test : public Named_stubs_test {
protected:
    // With a single listener, datagrams are handled in arrival order. The barrier-style checks in
    // the ordered tests depend on that.
    unsigned threads() const override { return 1; }

    // These tests count down and announce by hand; the timer's own passes would move the TTLs
    // they check whenever a run is slow enough to span one.
    void SetUp() override {
        Named_stubs_test::SetUp();
        // If the base SetUp failed, gp_processor may be null, so the timer is left alone.
        if (HasFatalFailure()) return;
        Quon36::gp_processor->stop_timer();
    }
};

// ---------------------------------------------------------------------------------------------
// Codec
// ---------------------------------------------------------------------------------------------

TEST(Named_stubs_codec, TableAndAnswerAreLaidOutByteForByte) {
    std::vector<uint8_t> const table = {
        2, 0, 17, 0, 0, 0, 0, 0,                                             // count, stride, reserved
        0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 'a', 0, 0, 0, 0, 0, 0,           // entry at 8
        0, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0xBE, 'a', 'b', 'c', 'd', 'e', 'f', 0, // entry at 25
    };
    // The stride follows the longest name: 6 bytes plus 11 gives 17, and the table is 8 + 2 × 17 =
    // 42 bytes, the length of the expected vector.
    auto tables = Quon36::build_named_tables({{"a", 0x1234}, {"abcdef", 0xBEEF}}, 6);
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0], table);

    // The answer to a request of 5 bytes ("echo" and its zero byte).
    std::vector<uint8_t> const answer = {
        1, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0xBE, 'e', 'c', 'h', 'o', 0,
    };
    // The answer's stride follows the request's size: a 5-byte request gives a stride of 15.
    EXPECT_EQ(Quon36::build_named_answer("echo", 0xBEEF, 5), answer);
    // The library's request builder must match the raw helper's byte for byte, because later tests
    // send requests built by the helper.
    EXPECT_EQ(Quon36::build_name_request("echo"), name_request("echo"));
}

TEST(Named_stubs_codec, TablesTooBigForOneDatagramSplitAndKeepTheStride) {
    struct Row {
        char const* what;
        std::size_t stubs;
        std::size_t max_name_len;
    };
    Row const rows[] = {
        {"long names, split by size", 150, 1000},
        {"short names, split by entry count", 5000, 1},
        {"names of the greatest length, one per datagram", 3, c_max_stub_name},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<Named_entry> stubs;
        for (std::size_t i = 0; i < r.stubs; ++i) {
            // Single-letter names repeat every 26 stubs, so this row tests splitting by entry
            // count with duplicate names. The other rows use a decimal index plus padding, which
            // stays within max_name_len as long as the index has at most 8 digits.
            std::string name = r.max_name_len == 1 ? std::string(1, static_cast<char>('a' + i % 26))
                                                   : std::to_string(i) + std::string(r.max_name_len - 8, 'x');
            stubs.push_back(Named_entry{name, static_cast<uint16_t>(1000 + i)});
        }
        auto tables = Quon36::build_named_tables(stubs, r.max_name_len);
        EXPECT_GT(tables.size(), 1u);
        std::vector<Named_entry> all;
        for (auto const& t : tables) {
            ASSERT_GE(t.size(), 8u);
            EXPECT_LE(t.size(), c_max_named_payload);
            std::size_t count = get16(&t[0]);
            // Every split table keeps the stride of the whole set, max_name_len + 11, even when
            // its own names are shorter.
            EXPECT_EQ(get16(&t[2]), r.max_name_len + 11);
            EXPECT_GT(count, 0u);
            EXPECT_LE(count, c_max_named_entries) << "a receiver would refuse the table";
            // A table's size is fixed by its count and stride, so no entry is padded out or cut
            // short.
            EXPECT_EQ(t.size(), 8 + count * (r.max_name_len + 11));
            std::vector<Named_entry> entries;
            ASSERT_TRUE(Quon36::parse_named_table(t.data(), t.size(), &entries));
            all.insert(all.end(), entries.begin(), entries.end());
        }
        // Parsing the tables one after another must give back every input entry in its original
        // order, so splitting neither drops nor reorders any.
        ASSERT_EQ(all.size(), stubs.size());
        for (std::size_t i = 0; i < stubs.size(); ++i) {
            ASSERT_EQ(all[i].name, stubs[i].name) << "entry " << i;
            ASSERT_EQ(all[i].port, stubs[i].port) << "entry " << i;
        }
    }
}

TEST(Named_stubs_codec, ParsersAcceptTheEdgesOfWhatIsValid) {
    std::vector<Named_entry> entries;
    // As many entries as allowed, each of the smallest stride (an empty name).
    std::vector<uint8_t> most(8 + c_max_named_entries * 11, 0);
    put16(&most[0], static_cast<uint16_t>(c_max_named_entries));
    put16(&most[2], 11);
    for (std::size_t i = 0; i < c_max_named_entries; ++i) put16(&most[8 + i * 11 + 8], static_cast<uint16_t>(i));
    ASSERT_TRUE(Quon36::parse_named_table(most.data(), most.size(), &entries));
    ASSERT_EQ(entries.size(), c_max_named_entries);
    EXPECT_EQ(entries.back().name, "");
    EXPECT_EQ(entries.back().port, c_max_named_entries - 1);

    std::vector<uint8_t> none = named_table({}, 17);
    // A stale entry is planted first to show that parsing an empty table replaces the output
    // rather than appending to it.
    entries.push_back(Named_entry{"left over", 1});
    EXPECT_TRUE(Quon36::parse_named_table(none.data(), none.size(), &entries));
    EXPECT_TRUE(entries.empty());

    std::string name;
    // The request ends at its first zero byte; the bytes after it are ignored, not refused.
    std::vector<uint8_t> padded = bytes_of(std::string("echo\0junk", 9));
    ASSERT_TRUE(Quon36::parse_name_request(padded.data(), padded.size(), &name));
    EXPECT_EQ(name, "echo");
}

// ---------------------------------------------------------------------------------------------
// Announcements
// ---------------------------------------------------------------------------------------------

TEST_F(Named_stubs_test, BroadcastAnnouncesNamedStubsInNameOrderAndTheStrideNeverShrinks) {
    Raw_udp listener = Raw_udp::open(ip_of("127.255.255.255"), udp_port_, true);
    ASSERT_TRUE(listener.ok());
    Quon36::Stub abcdef, a;
    uint16_t port_abcdef = start(abcdef, "abcdef");
    uint16_t port_a = start(a, "a");
    ASSERT_NE(port_a, 0);
    ASSERT_NE(port_abcdef, 0);

    broadcast();
    auto d = listener.receive();
    ASSERT_TRUE(d) << "no announcement";
    expect_named_head(*d, c_code_named_table, udp_port_);
    EXPECT_EQ(d->from_ip, loopback());
    // Entries are sorted by name, not by start order. "abcdef" sets the stride to 6 + 11 = 17.
    EXPECT_EQ(payload_of(*d), named_table({{"a", port_a}, {"abcdef", port_abcdef}}, 17));

    EXPECT_EQ(abcdef.stop(), 0);
    broadcast();
    d = listener.receive();
    ASSERT_TRUE(d) << "no announcement after a stop";
    expect_named_head(*d, c_code_named_table, udp_port_);
    // After the 6-byte name is gone, "a" alone would need only 12, yet the stride stays at 17.
    EXPECT_EQ(payload_of(*d), named_table({{"a", port_a}}, 17)) << "the longest name stopped; the stride stays";
    EXPECT_EQ(a.stop(), 0);
}

TEST_F(Named_stubs_test, NothingIsAnnouncedWithoutNamedStubs) {
    Raw_udp listener = Raw_udp::open(ip_of("127.255.255.255"), udp_port_, true);
    ASSERT_TRUE(listener.ok());
    // Neither broadcast may send anything: with no stubs, or only an unnamed one, there is no
    // table to announce.
    broadcast(); // no stub at all
    Quon36::Stub unnamed;
    ASSERT_NE(start(unnamed, ""), 0);
    broadcast(); // an unnamed stub only

    // Announcements leave in order: the first one to arrive must be this one.
    Quon36::Stub z;
    uint16_t port_z = start(z, "z");
    broadcast();
    auto d = listener.receive();
    ASSERT_TRUE(d);
    // "z" gives a stride of 1 + 11 = 12. Any datagram from the two empty broadcasts would have
    // arrived ahead of this one and failed the comparison.
    EXPECT_EQ(payload_of(*d), named_table({{"z", port_z}}, 12));
}

TEST_F(Named_stubs_test, NameRequestsForLocalStubsAreAnsweredToTheRequester) {
    Quon36::Stub echo, other, gone;
    uint16_t port_echo = start(echo, "echo");
    uint16_t port_other = start(other, "other");
    // A stub that was started and stopped must not be answered; "gone" is checked among the
    // unanswered names below.
    ASSERT_NE(start(gone, "gone"), 0);
    EXPECT_EQ(gone.stop(), 0);
    Raw_udp requester = host_at("127.0.0.2");
    ASSERT_TRUE(requester.ok());

    // The answer's stride follows the request's size, whatever follows the name's zero byte.
    std::vector<uint8_t> largest = name_request("echo");
    // The request is resized so that its answer exactly fills a datagram: the stride is payload
    // size + 10 = c_max_named_payload − 8, and adding the 8-byte table head gives
    // c_max_named_payload.
    largest.resize(c_max_named_payload - 18, 'z'); // the answer then fills a datagram
    std::vector<uint8_t> const answered[] = {
        name_request("echo"),
        bytes_of(std::string("echo\0\0\0", 7)),
        bytes_of(std::string("echo\0xyz", 8)),
        largest,
    };
    for (auto const& payload : answered) {
        SCOPED_TRACE(payload.size());
        ASSERT_TRUE(send_named(requester, c_code_name_request, payload));
        auto d = requester.receive();
        ASSERT_TRUE(d) << "no answer";
        expect_named_head(*d, c_code_named_table, udp_port_);
        EXPECT_EQ(d->from_ip, loopback());
        // The 5-byte request "echo\0" gives a stride of 15. The 7- and 8-byte forms give 17 and
        // 18, even though their extra bytes follow the zero.
        EXPECT_TRUE(payload_of(*d) == named_table({{"echo", port_echo}}, payload.size() + 10))
            << "answer of " << d->bytes.size() << " bytes";
    }

    // Answers leave in order: after each unanswerable request the next answer is the barrier's.
    char const* const unanswered[] = {"nobody", "gone", "", "ech"};
    for (char const* name : unanswered) {
        SCOPED_TRACE(name);
        // Requests that get no answer send nothing back, so the next datagram must be the answer
        // for "other" (stride 6 + 10 = 16). "ech" checks that a name prefix does not match.
        ASSERT_TRUE(send_named(requester, c_code_name_request, name_request(name)));
        ASSERT_TRUE(send_named(requester, c_code_name_request, name_request("other")));
        auto d = requester.receive();
        ASSERT_TRUE(d) << "no answer to the barrier";
        EXPECT_EQ(payload_of(*d), named_table({{"other", port_other}}, 16));
    }
}

TEST_F(Named_stubs_test, NamesTooLongForOneDatagramAreRefusedAndTheLongestIsAnnouncedWhole) {
    Quon36::Stub too_long;
    unsigned short port = 0;
    // One byte over the longest name is refused before the stub starts, so the refused name never
    // reaches the stride.
    EXPECT_EQ(too_long.start(std::string(c_max_stub_name + 1, 'n').c_str(), &port), Quon36::QUON_ERR_TOO_BIG_SIZE_);
    EXPECT_FALSE(too_long.is_started());

    Raw_udp listener = Raw_udp::open(ip_of("127.255.255.255"), udp_port_, true);
    ASSERT_TRUE(listener.ok());
    // Two maximum-size datagrams arrive in a row, so the receive buffer is enlarged to keep either
    // from being dropped.
    int big = 1 << 20;
    ::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    // The refused name left the stride alone.
    Quon36::Stub a;
    uint16_t port_a = start(a, "a");
    broadcast();
    auto d = listener.receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(payload_of(*d), named_table({{"a", port_a}}, 12));
    // The library learns its own broadcasts, at 127.0.0.1.
    ASSERT_TRUE(wait_learnt("a", loopback(), port_a)) << "own announcement not learnt";

    std::string const longest(c_max_stub_name, 'm');
    Quon36::Stub whole;
    uint16_t port_whole = start(whole, longest);
    ASSERT_NE(port_whole, 0);
    broadcast();
    std::size_t const stride = c_max_stub_name + 11;
    std::vector<Named> const expected = {{"a", port_a}, {longest, port_whole}};
    for (Named const& e : expected) {
        d = listener.receive();
        ASSERT_TRUE(d) << "missing the table of " << e.name.substr(0, 8);
        // With a stride of c_max_stub_name + 11, one entry plus the 8-byte head fills the payload
        // completely, so "a" and the longest name each go out in a datagram of their own.
        EXPECT_EQ(d->bytes.size(), c_head + c_max_named_payload) << "one entry of the greatest stride";
        expect_named_head(*d, c_code_named_table, udp_port_);
        EXPECT_TRUE(payload_of(*d) == named_table({e}, stride)) << "table of " << e.name.substr(0, 8);
    }
    EXPECT_TRUE(wait_learnt(longest, loopback(), port_whole)) << "the longest name was not learnt";
}

// ---------------------------------------------------------------------------------------------
// Learning and lifetime
// ---------------------------------------------------------------------------------------------

TEST_F(Named_stubs_ordered_test, AnnouncedAddressesLiveEightCountdownsUnlessRefreshed) {
    Raw_udp peer = host_at("127.0.0.3");
    Raw_udp later = host_at("127.0.0.4");
    ASSERT_TRUE(peer.ok() && later.ok());
    unsigned const ip3 = ip_of("127.0.0.3"), ip4 = ip_of("127.0.0.4");

    // Learnt at 8. Three countdowns leave 5, and the new announcement at 801 resets it to 8.
    ASSERT_TRUE(send_named(peer, c_code_named_table, named_table({{"remote", 5001}}, 17)));
    ASSERT_TRUE(wait_learnt("remote", ip3, 5001)) << "announcement not learnt";

    countdown(3);
    EXPECT_EQ(ttl_of("remote", ip3, 5001), 5);
    ASSERT_TRUE(send_named(peer, c_code_named_table, named_table({{"remote", 5001}}, 17)));
    ASSERT_TRUE(wait_learnt("remote", ip3, 5001, 8)) << "a new announcement renews the lifetime";

    // Each address of a name ages on its own.
    countdown(4);
    ASSERT_TRUE(send_named(later, c_code_named_table, named_table({{"remote", 5002}}, 17)));
    ASSERT_TRUE(wait_learnt("remote", ip4, 5002));
    countdown(3);
    EXPECT_EQ(directory(), (std::vector<Learnt>{{"remote", ip3, 5001, 1}, {"remote", ip4, 5002, 5}}));
    countdown(1);
    EXPECT_EQ(directory(), (std::vector<Learnt>{{"remote", ip4, 5002, 4}}));
    countdown(4);
    EXPECT_TRUE(directory().empty());
    Quon36::Library_exclusive lock(Quon36::gp_processor);
    // The name key itself is removed together with its last address, not kept empty.
    EXPECT_EQ(Quon36::gp_processor->remote_stub_names.count("remote"), 0u) << "a name without addresses stays";
}

// The directory as the listener's learning leaves it, read under the library lock without a
// snapshot's copy of every name.
struct Held {
    // Summed over the per-name address maps.
    std::size_t addresses = 0;
    std::size_t name_bytes = 0; // of the distinct names
    // The processor's own byte accounting, which must stay within c_max_directory_bytes.
    std::size_t charged = 0;
};
Held held() {
    Quon36::Library_exclusive lock(Quon36::gp_processor);
    Held h;
    for (auto const& name : Quon36::gp_processor->remote_stub_names) {
        h.addresses += name.second.size();
        h.name_bytes += name.first.size();
    }
    h.charged = Quon36::gp_processor->directory_bytes();
    return h;
}

// Reads the name → address → lifetime maps directly. It returns -1 when either the name or the
// address is missing.
int held_ttl(std::string const& name, unsigned ip, uint16_t port) {
    Quon36::Library_exclusive lock(Quon36::gp_processor);
    auto& names = Quon36::gp_processor->remote_stub_names;
    auto found = names.find(name);
    if (found == names.end()) return -1;
    auto address = found->second.find(Address(ip, port));
    return address == found->second.end() ? -1 : address->second;
}

// Bypasses UDP and the listener, so learning takes effect at once with no polling.
void learn(unsigned ip, std::vector<Named_entry> const& entries) {
    Quon36::Library_exclusive lock(Quon36::gp_processor);
    Quon36::gp_processor->learn_named_stubs(ip, entries);
}

// A distinct name of `length` bytes.
std::string long_name(std::size_t i, std::size_t length) {
    // The index prefix keeps names distinct; resize pads with 'n' to exactly `length` bytes.
    std::string name = std::to_string(i) + "-";
    name.resize(length, 'n');
    return name;
}

TEST_F(Named_stubs_ordered_test, LongNamesCannotPinMoreThanTheByteBoundAndExpiryGivesItBack) {
    using Quon36::c_max_directory_bytes;
    Raw_udp peer = host_at("127.0.0.3");
    ASSERT_TRUE(peer.ok());
    unsigned const ip3 = ip_of("127.0.0.3");
    learn(ip3, {{"small", 1}});

    // Twice as many bytes of names as the bound, one datagram's worth of name each.
    std::size_t const offered = 2 * c_max_directory_bytes / c_max_stub_name + 1;
    for (std::size_t i = 0; i < offered; ++i) learn(ip3, {{long_name(i, c_max_stub_name), 2}});
    Held full = held();
    EXPECT_LE(full.name_bytes, c_max_directory_bytes);
    EXPECT_LE(full.charged, c_max_directory_bytes);
    // The accounting must cover at least the bytes of the names themselves.
    EXPECT_GE(full.charged, full.name_bytes);
    // Of roughly offered/2 names that fit the bound, plus "small", no more than this may be kept,
    // and more than offered/4 must be.
    EXPECT_LT(full.addresses, offered / 2 + 2) << "more long names kept than the bound holds";
    EXPECT_GT(full.addresses, offered / 4) << "the bound keeps far fewer long names than it should";
    // "small" was learnt before the flood, so it still holds a full lifetime.
    EXPECT_EQ(held_ttl("small", ip3, 1), 8);

    // Past the bound a datagram's new names are dropped, its known ones still refreshed.
    countdown(1);
    // One countdown takes "small" to 7, so a later 8 can only come from the refresh.
    ASSERT_EQ(held_ttl("small", ip3, 1), 7);
    std::string const late = long_name(offered, c_max_stub_name);
    ASSERT_TRUE(send_named(peer, c_code_named_table, named_table({{late, 3}}, c_max_stub_name + 11)));
    ASSERT_TRUE(send_named(peer, c_code_named_table, named_table({{"small", 1}, {"fresh", 4}}, 16)));
    // Both datagrams come from the same sender, so with one listener, seeing the refresh means the
    // datagram with `late` was handled before it.
    ASSERT_TRUE(eventually([&] { return held_ttl("small", ip3, 1) == 8; })) << "refresh not learnt";
    EXPECT_EQ(held_ttl(late, ip3, 3), -1);
    Held after = held();
    EXPECT_LE(after.charged, c_max_directory_bytes);
    // At most one address may be added past the bound.
    EXPECT_LE(after.addresses, full.addresses + 1);

    // Expired entries give their bytes back: long names are learnt again.
    countdown(8);
    Held empty = held();
    EXPECT_EQ(empty.addresses, 0u);
    EXPECT_EQ(empty.charged, 0u);
    ASSERT_TRUE(send_named(peer, c_code_named_table, named_table({{late, 3}}, c_max_stub_name + 11)));
    ASSERT_TRUE(eventually([&] { return held_ttl(late, ip3, 3) == 8; })) << "the bytes were not given back";
    countdown(8);
    EXPECT_EQ(held().charged, 0u);
}

TEST_F(Named_stubs_ordered_test, EveryAddressTheDirectoryHoldsFitsTheByteBoundUnderItsOwnName) {
    using Quon36::c_max_directory_addresses;
    // Honest use: the address bound is reached before the byte bound.
    std::vector<Named_entry> batch;
    // One name more than the address bound is offered, in batches of 4096 entries. Each 350-byte
    // name is small enough that the address bound is reached before the byte bound.
    for (std::size_t i = 0; i <= c_max_directory_addresses; ++i) {
        batch.push_back(Named_entry{long_name(i, 350), static_cast<uint16_t>(i)});
        if (batch.size() == 4096) {
            learn(ip_of("127.0.0.3"), batch);
            batch.clear();
        }
    }
    learn(ip_of("127.0.0.3"), batch);
    Held h = held();
    EXPECT_EQ(h.addresses, c_max_directory_addresses);
    EXPECT_LE(h.charged, Quon36::c_max_directory_bytes);
    // The last address that fits is kept with a full lifetime.
    EXPECT_EQ(held_ttl(long_name(c_max_directory_addresses - 1, 350), ip_of("127.0.0.3"),
                       static_cast<uint16_t>(c_max_directory_addresses - 1)), 8);
    // The one past the address bound is refused.
    EXPECT_EQ(held_ttl(long_name(c_max_directory_addresses, 350), ip_of("127.0.0.3"), 0), -1);
    countdown(8);
    EXPECT_EQ(held().charged, 0u);
}

TEST_F(Named_stubs_test, SnapshotListsNamesInNameOrderAndAddressesInAddressOrder) {
    struct Sender {
        char const* ip;
        std::vector<Named> entries;
    };
    std::vector<Sender> const senders = {
        {"127.0.0.4", {{"n", 1000}, {"b", 1}}},
        {"127.0.0.5", {{"n", 1000}}},
        {"127.0.0.3", {{"n", 2000}, {"ab", 7}}},
        {"127.0.1.3", {{"n", 1000}}},
    };
    for (Sender const& s : senders) {
        Raw_udp peer = host_at(s.ip);
        // A stride of 13 is enough for the two-byte "ab" (2 + 11).
        ASSERT_TRUE(send_named(peer, c_code_named_table, named_table(s.entries, 13)));
        for (Named const& e : s.entries) ASSERT_TRUE(wait_learnt(e.name, ip_of(s.ip), e.port)) << s.ip << " " << e.name;
    }
    Quon36::Stub self;
    uint16_t port_self = start(self, "self");
    broadcast();
    ASSERT_TRUE(wait_learnt("self", loopback(), port_self)) << "own announcement not learnt at 127.0.0.1";

    // Address order is the port, then the ip as stored (network order read as a number on this
    // little-endian host: 127.0.1.3 comes before 127.0.0.4).
    std::vector<Learnt> const expected = {
        {"ab", ip_of("127.0.0.3"), 7, 8},      {"b", ip_of("127.0.0.4"), 1, 8},
        {"n", ip_of("127.0.1.3"), 1000, 8},    {"n", ip_of("127.0.0.4"), 1000, 8},
        {"n", ip_of("127.0.0.5"), 1000, 8},    {"n", ip_of("127.0.0.3"), 2000, 8},
        {"self", loopback(), port_self, 8},
    };
    EXPECT_EQ(directory(), expected);

    Quon36::Named_addresses snapshot;
    snapshot.capture();
    ASSERT_EQ(snapshot.size(), expected.size());
    // Any index past the end throws, up to ~0u, rather than reading out of range.
    EXPECT_THROW(snapshot.name(snapshot.size()), std::out_of_range);
    EXPECT_THROW(snapshot.addr(snapshot.size()), std::out_of_range);
    EXPECT_THROW(snapshot.ttl(snapshot.size()), std::out_of_range);
    EXPECT_THROW(snapshot.name(~0u), std::out_of_range);
    EXPECT_EQ(self.stop(), 0);
}

TEST(Named_stubs_without_library, SnapshotIsEmpty) {
    ASSERT_EQ(Quon36::gp_processor, nullptr);
    Quon36::Named_addresses snapshot;
    // A stale item is planted so that the capture below is shown to clear it when there is no
    // processor.
    snapshot.items->push_back(Quon36::Named_address{"stale", 8, Address(1, 2)});
    Quon36::capture_named_addresses(&snapshot);
    EXPECT_EQ(snapshot.size(), 0u);
    // A null snapshot is accepted with no library running.
    Quon36::capture_named_addresses(nullptr);
}

TEST_F(Named_stubs_ordered_test, MalformedDatagramsAreDroppedWhole) {
    Quon36::Stub abc;
    uint16_t port_abc = start(abc, "abc");
    Raw_udp peer = host_at("127.0.0.3");
    ASSERT_TRUE(peer.ok());

    // A table whose stride is 10, below the smallest valid 11, followed by extra bytes.
    std::vector<uint8_t> stride_10 = named_table({{"", 1}}, 10);
    for (uint8_t c : name_request("bad")) stride_10.push_back(c);
    std::vector<uint8_t> beyond = named_table({{"bad", 1}, {"bad", 2}}, 17);
    // The count still says two entries, but the buffer is cut 5 bytes into the second one.
    beyond.resize(8 + 17 + 5);
    std::vector<Named> many;
    for (std::size_t i = 0; i <= c_max_named_entries; ++i) many.push_back(Named{"bad", static_cast<uint16_t>(i)});

    struct Row {
        char const* what;
        uint16_t code;
        std::vector<uint8_t> payload;
        int extra_announced; // the header claims this many bytes more than are sent
    };
    std::vector<Row> const rows = {
        {"table without a data block", c_code_named_table, {}, 0},
        {"table shorter than its head", c_code_named_table, {1, 0, 17, 0, 0, 0}, 0},
        {"stride below 11", c_code_named_table, stride_10, 0},
        {"entries beyond the payload", c_code_named_table, beyond, 0},
        {"a name without its zero byte", c_code_named_table, named_table({{"bad", 1}, {"bad4567", 2}}, 17), 0},
        {"more entries than allowed", c_code_named_table, named_table(many, 15), 0},
        {"header announcing more than was sent", c_code_named_table, named_table({{"bad", 1}}, 17), 1},
        {"request without its zero byte", c_code_name_request, bytes_of("abc"), 0},
        {"request without a data block", c_code_name_request, {}, 0},
    };
    int n = 0;
    for (Row const& r : rows) {
        SCOPED_TRACE(r.what);
        Frame f = named_frame(r.code, r.payload);
        // Overwrites the header's data-size word, so the last row can claim one byte more than is
        // sent.
        put32(&f.head[16], static_cast<uint32_t>(r.payload.size() + r.extra_announced));
        ASSERT_TRUE(peer.send_to(loopback(), udp_port_, f));
        // The next valid table is learnt; with one listener the bad one was handled before it.
        std::string ok = "ok" + std::to_string(n);
        ASSERT_TRUE(send_named(peer, c_code_named_table, named_table({{ok, static_cast<uint16_t>(100 + n)}}, 16)));
        // Every row ends with a valid table from the same sender. With one listener, learning it
        // proves the bad datagram before it was already handled.
        ASSERT_TRUE(wait_learnt(ok, ip_of("127.0.0.3"), static_cast<uint16_t>(100 + n))) << "valid table not learnt";
        // Only "ok" names may appear. Part of a bad table learnt before the error was found would
        // show up here as "bad". The stub "abc" is absent because nothing here announces it and
        // the timer is stopped.
        for (Learnt const& l : directory()) EXPECT_EQ(l.name.compare(0, 2, "ok"), 0) << "learnt " << l.name;
        ++n;
    }
    // No answer went to the bad requests: the first to arrive answers this one.
    ASSERT_TRUE(send_named(peer, c_code_name_request, name_request("abc")));
    auto d = peer.receive();
    ASSERT_TRUE(d);
    // A four-byte request gives a stride of 14. Had either bad request been answered, its datagram
    // would have arrived here first.
    EXPECT_EQ(payload_of(*d), named_table({{"abc", port_abc}}, 14));
}

// ---------------------------------------------------------------------------------------------
// Interfaces
// ---------------------------------------------------------------------------------------------

// Addresses added to lo for one test, removed again at its end.
class Lo_addresses {
public:
    bool add(char const* prefix) {
        // Runs the ip command through the shell. A failed add is not recorded, so the destructor
        // removes only the addresses this object actually added.
        if (std::system((std::string("ip addr add ") + prefix + " dev lo").c_str()) != 0) return false;
        added_.push_back(prefix);
        return true;
    }
    ~Lo_addresses() {
        // Removal failures are ignored; there is nothing to report from a destructor.
        for (std::string const& p : added_) std::system(("ip addr del " + p + " dev lo").c_str());
    }

private:
    std::vector<std::string> added_;
};

TEST_F(Named_stubs_test, InterfaceTableListsAddressesWithMaskAndBroadcastAndAnnouncesOnEach) {
    // Adding addresses to lo changes the host's interfaces, so the test runs only where lo is the
    // only interface.
    if (!only_loopback_here()) GTEST_SKIP() << "needs a private network namespace holding only lo";
    Lo_addresses added;
    ASSERT_TRUE(added.add("10.77.1.5/24"));
    ASSERT_TRUE(added.add("10.78.0.9/16"));

    std::vector<IP4_if_config> table;
    unsigned n = get_ip4_if_table(&table);
    EXPECT_EQ(n, table.size());
    struct Row {
        char const* ip;
        char const* mask;
        char const* broadcast;
    };
    Row const rows[] = {
        {"10.77.1.5", "255.255.255.0", "10.77.1.255"},
        {"10.78.0.9", "255.255.0.0", "10.78.255.255"},
    };
    EXPECT_EQ(table.size(), std::size(rows)) << "only the added addresses besides 127.0.0.1";
    for (Row const& r : rows) {
        SCOPED_TRACE(r.ip);
        auto found =
            std::find_if(table.begin(), table.end(), [&](IP4_if_config const& c) { return c.ip == ip_of(r.ip); });
        ASSERT_NE(found, table.end()) << "not listed";
        EXPECT_EQ(dotted(found->netmask), r.mask);
        EXPECT_EQ(dotted(found->broadcast), r.broadcast);
    }
    for (IP4_if_config const& c : table) EXPECT_NE(c.ip, loopback()) << "127.0.0.1 is listed";
    // A null table yields a count of 0.
    EXPECT_EQ(get_ip4_if_table(nullptr), 0u);

    // An announcement goes to each interface's broadcast address and to 127.255.255.255.
    Quon36::Stub a;
    uint16_t port_a = start(a, "a");
    struct Listener {
        char const* at;
        char const* from;
        Raw_udp socket;
    };
    // One socket per broadcast address on the announcement port. Each announcement must come from
    // the address of the interface it was sent through.
    Listener listeners[] = {
        {"10.77.1.255", "10.77.1.5", Raw_udp::open(ip_of("10.77.1.255"), udp_port_, true)},
        {"10.78.255.255", "10.78.0.9", Raw_udp::open(ip_of("10.78.255.255"), udp_port_, true)},
        {"127.255.255.255", "127.0.0.1", Raw_udp::open(ip_of("127.255.255.255"), udp_port_, true)},
    };
    broadcast();
    for (Listener& l : listeners) {
        SCOPED_TRACE(l.at);
        ASSERT_TRUE(l.socket.ok());
        auto d = l.socket.receive();
        ASSERT_TRUE(d) << "no announcement";
        expect_named_head(*d, c_code_named_table, udp_port_);
        EXPECT_EQ(dotted(d->from_ip), l.from);
        EXPECT_EQ(payload_of(*d), named_table({{"a", port_a}}, 12));
        // Each interface's own announcement is learnt as well, under that interface's address.
        EXPECT_TRUE(wait_learnt("a", ip_of(l.from), port_a)) << "own announcement not learnt";
    }
    EXPECT_EQ(a.stop(), 0);
}

} // namespace

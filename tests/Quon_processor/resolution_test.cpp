// Name resolution against a directory filled by raw announcements from several loopback
// addresses: what each key form returns and writes, and which name requests it sends where.
// Every address a request may go to has a raw socket on the announcement port, read up to a
// barrier request after each resolution, so both the requests expected and the absence of any
// other are checked.
#include <gtest/gtest.h>

#include <Quon36/Quon>

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/Quon/Quon_processor/processor.h"
#include "tests/support/library_state.h"
#include "tests/support/raw_named.h"
#include "tests/support/raw_wire.h"

namespace {

using namespace raw_wire;

constexpr std::size_t c_head = 20;

unsigned ip_of(char const* text) { return ::inet_addr(text); }

// Announced with a stride of 16, as other processes with short names do.
Frame table_frame(std::vector<Named> const& entries) {
    return named_frame(c_code_named_table, named_table(entries, 16));
}

// An expected address, dotted.
struct Where {
    char const* ip;
    uint16_t port;
};

std::string text_of(Address a) { return dotted(a.ip) + ":" + std::to_string(a.port); }
std::string text_of(Where w) { return std::string(w.ip) + ":" + std::to_string(w.port); }

using Requests = std::map<std::string, std::vector<std::string>>; // host -> names asked, in order

Address const c_untouched(0x0A0B0C0Du, 4321);

// Announced by raw sockets of other hosts (all on loopback addresses of this namespace). "stub"
// has five addresses, one at 127.0.0.1; "pair" has two, whose Address order differs from their
// ip order; "third" has two on port 9000; "0" is a name that looks like a port.
struct Announcer {
    char const* ip;
    std::vector<Named> entries;
};
std::vector<Announcer> const c_directory = {
    {"127.0.0.1", {{"stub", 7002}}},
    {"127.0.0.3", {{"stub", 7003}, {"stub", 7001}, {"third", 9000}, {"pair", 6002}, {"0", 6100}}},
    {"127.0.0.4", {{"stub", 7000}, {"other", 9000}, {"third", 9000}, {"pair", 6001}}},
    {"127.0.1.7", {{"stub", 7004}, {"other", 9001}}},
};
// Addresses requests may be sent to that announce nothing.
char const* const c_silent_hosts[] = {"127.0.0.0", "127.0.0.9", "127.0.1.0", "127.0.2.0"};

// One call of get_address and what it should do.
struct Resolve_row {
    char const* key;
    int result;
    std::optional<Where> written; // nothing: not checked
    Requests requests;            // exactly these, unless any_requests
    bool any_requests = false;
    char const* printed = "";
};

// One call of get_addresses: at most `max` written, the rest of the array untouched.
struct List_row {
    char const* key;
    unsigned max;
    int result;
    std::vector<Where> written;
    char const* printed = ""; // null: not checked
};

class Resolution_test : public ::testing::Test {
protected:
    void SetUp() override {
        base_fds_ = open_descriptors();
        base_threads_ = baseline_threads();
        udp_port_ = unused_udp_port();
        ASSERT_NE(udp_port_, 0);
        Quon36::initialize(4, 0, 0, udp_port_);
        ASSERT_NE(Quon36::gp_processor, nullptr);

        for (Announcer const& a : c_directory) open_host(a.ip);
        for (char const* ip : c_silent_hosts) open_host(ip);
        // Broadcast from each address: only the library's socket (bound to any address) hears
        // it, never the other raw sockets.
        for (Announcer const& a : c_directory)
            ASSERT_TRUE(host(a.ip).send_to(ip_of("127.255.255.255"), udp_port_, table_frame(a.entries)));
        for (Announcer const& a : c_directory)
            for (Named const& e : a.entries)
                ASSERT_TRUE(eventually([&] { return learnt(e.name, ip_of(a.ip), e.port); }))
                    << e.name << " at " << a.ip << ":" << e.port << " not learnt";
    }

    void TearDown() override {
        hosts_.clear();
        if (Quon36::gp_processor != nullptr) finalize_checked();
        EXPECT_TRUE(eventually([&] { return thread_count() == base_threads_; }))
            << thread_count() << " threads, " << base_threads_ << " before the start";
        EXPECT_EQ(open_descriptors(), base_fds_) << "descriptors left open";
    }

    void open_host(char const* ip) {
        Raw_udp u = Raw_udp::open(ip_of(ip), udp_port_, true);
        ASSERT_TRUE(u.ok()) << "cannot bind " << ip;
        hosts_.emplace(ip, std::move(u));
    }
    Raw_udp& host(char const* ip) { return hosts_.at(ip); }

    static bool learnt(std::string const& name, unsigned ip, uint16_t port) {
        Quon36::Named_addresses snapshot;
        snapshot.capture();
        for (unsigned i = 0; i < snapshot.size(); ++i)
            if (snapshot.name(i) == name && snapshot.addr(i).ip == ip && snapshot.addr(i).port == port) return true;
        return false;
    }

    // The name requests each host received since the last call. A barrier request goes to every
    // host after them; requests leave in order, so each host's are those before its barrier.
    Requests requests_received() {
        std::string barrier = "~barrier" + std::to_string(++barriers_);
        {
            Quon36::Library_exclusive lock(Quon36::gp_processor);
            for (auto& h : hosts_)
                Quon36::gp_processor->request_address_to_remote(barrier.c_str(), ip_of(h.first.c_str()));
        }
        Requests got;
        for (auto& h : hosts_) {
            for (;;) {
                auto d = h.second.receive();
                if (!d) {
                    ADD_FAILURE() << "the barrier never reached " << h.first;
                    break;
                }
                Head head = d->head();
                EXPECT_EQ(head_type(head), type::ctrl_datagram) << "at " << h.first;
                EXPECT_EQ(head_code(head), c_code_name_request) << "at " << h.first;
                EXPECT_EQ(d->from_port, udp_port_) << "requests leave from the announcement port";
                std::string name;
                if (d->bytes.size() > c_head) {
                    auto begin = d->bytes.begin() + c_head;
                    auto nul = std::find(begin, d->bytes.end(), uint8_t{0});
                    EXPECT_EQ(nul + 1, d->bytes.end()) << "a request is the name and its zero byte";
                    name.assign(begin, nul);
                }
                if (name == barrier) break;
                got[h.first].push_back(name);
            }
        }
        return got;
    }

    void check(Resolve_row const& r) {
        SCOPED_TRACE(r.key);
        Address out = c_untouched;
        ::testing::internal::CaptureStdout();
        int result = Quon36::get_address(r.key, &out);
        std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, r.result);
        if (r.written) {
            EXPECT_EQ(text_of(out), text_of(*r.written));
        }
        EXPECT_EQ(out.id, nullptr);
        EXPECT_EQ(printed, r.printed);
        Requests got = requests_received();
        if (!r.any_requests) {
            EXPECT_EQ(got, r.requests);
        }
    }

    void check(List_row const& r) {
        SCOPED_TRACE(std::string(r.key) + " max " + std::to_string(r.max));
        Address out[10];
        std::fill(std::begin(out), std::end(out), c_untouched);
        ::testing::internal::CaptureStdout();
        int result = Quon36::get_addresses(r.key, out, r.max);
        std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, r.result);
        std::vector<std::string> written, expected;
        for (std::size_t i = 0; i < r.written.size(); ++i) written.push_back(text_of(out[i]));
        for (Where w : r.written) expected.push_back(text_of(w));
        EXPECT_EQ(written, expected);
        for (std::size_t i = r.written.size(); i < std::size(out); ++i)
            EXPECT_EQ(text_of(out[i]), text_of(c_untouched)) << "entry " << i << " written";
        if (r.printed != nullptr) {
            EXPECT_EQ(printed, r.printed);
        }
        EXPECT_EQ(requests_received(), Requests{}) << "get_addresses sends no request";
    }

    uint16_t udp_port_ = 0;
    int base_fds_ = 0;
    int base_threads_ = 0;
    int barriers_ = 0;
    std::map<std::string, Raw_udp> hosts_;
};

TEST_F(Resolution_test, GetAddressResolvesEveryKeyForm) {
    std::vector<Resolve_row> const rows = {
        // Names: the count, and the 127.0.0.1 address when there is one, else the first.
        {"stub", 5, Where{"127.0.0.1", 7002}, {}},
        {":stub", 5, Where{"127.0.0.1", 7002}, {}},
        {"pair", 2, Where{"127.0.0.4", 6001}, {}},
        {":pair", 2, Where{"127.0.0.4", 6001}, {}},
        {"missing", 0, std::nullopt, {}},
        // A dotted host and a port: that address, asking nobody.
        {"127.0.0.1:8000", 1, Where{"127.0.0.1", 8000}, {}},
        {"127.0.0.9:65535", 1, Where{"127.0.0.9", 65535}, {}},
        // A dotted host and a name: asks the host; counts the name's addresses there.
        {"127.0.0.3:stub", 2, Where{"127.0.0.3", 7003}, {{"127.0.0.3", {"stub"}}}},
        {"127.0.0.4:stub", 1, Where{"127.0.0.4", 7000}, {{"127.0.0.4", {"stub"}}}},
        {"127.0.0.9:stub", 0, std::nullopt, {{"127.0.0.9", {"stub"}}}},
        // x is a port only when its number cut to 16 bits is not 0.
        {"127.0.0.3:0", 1, Where{"127.0.0.3", 6100}, {{"127.0.0.3", {"0"}}}},
        {"127.0.0.1:0", 0, std::nullopt, {{"127.0.0.1", {"0"}}}},
        {"127.0.0.3:65536", 0, std::nullopt, {{"127.0.0.3", {"65536"}}}},
        // A network and a name: asks the network's address; 1 when the name has an address in it.
        {"[127.0.0.0/8]:stub", 1, Where{"127.0.0.4", 7000}, {{"127.0.0.0", {"stub"}}}},
        {"[127.0.1.0/24]:stub", 1, Where{"127.0.1.7", 7004}, {{"127.0.1.0", {"stub"}}}},
        {"[127.0.1.7/24]:other", 1, Where{"127.0.1.7", 9001}, {{"127.0.1.0", {"other"}}}},
        {"[127.0.2.0/24]:stub", 0, std::nullopt, {{"127.0.2.0", {"stub"}}}},
        {"[127.0.0.1]:stub", 1, Where{"127.0.0.1", 7002}, {{"127.0.0.1", {"stub"}}}},
        {"[127.0.0.1/32]:stub", 1, Where{"127.0.0.1", 7002}, {{"127.0.0.1", {"stub"}}}},
        {"[0.0.0.0/0]:stub", 1, Where{"127.0.0.4", 7000}, {}, true},
        // A network and a port: the number of names (not addresses) there on that port.
        {"[127.0.0.0/8]:9000", 2, std::nullopt, {{"127.0.0.0", {"9000"}}}},
        {"[127.0.1.0/24]:9001", 1, Where{"127.0.1.7", 9001}, {{"127.0.1.0", {"9001"}}}},
        {"[127.0.1.0/24]:9000", 0, std::nullopt, {{"127.0.1.0", {"9000"}}}},
        // A prefix outside 0..32 resolves nothing.
        {"[127.0.0.0/33]:stub", 0, std::nullopt, {}, true},
        {"[127.0.0.0/-1]:stub", 0, std::nullopt, {}, true},
        {"[127.0.0.0/-2147483647]:stub", 0, std::nullopt, {}, true},
        {"[127.0.0.0/2147483648]:stub", 0, std::nullopt, {{"127.0.0.0", {"stub"}}}},
        // 2^32 + 8: a number that would read as 8 if it were cut to an int.
        {"[127.0.0.0/4294967304]:stub", 0, std::nullopt, {{"127.0.0.0", {"stub"}}}},
        {"[127.0.0.0/4294967304]:9000", 0, std::nullopt, {{"127.0.0.0", {"9000"}}}},
        // A host name nobody knows.
        {"no-such-host.invalid:stub", 0, std::nullopt, {}, false, "failed to find~\n"},
    };
    for (Resolve_row const& r : rows) check(r);
}

TEST_F(Resolution_test, GetAddressesListsUpToMaxAndSendsNoRequest) {
    std::vector<List_row> const rows = {
        {"stub", 0, 5, {}},
        {"stub", 2, 5, {{"127.0.0.4", 7000}, {"127.0.0.3", 7001}}},
        {":stub", 8, 5,
         {{"127.0.0.4", 7000}, {"127.0.0.3", 7001}, {"127.0.0.1", 7002}, {"127.0.0.3", 7003}, {"127.0.1.7", 7004}}},
        {"missing", 8, 0, {}},
        {"127.0.0.3:stub", 8, 2, {{"127.0.0.3", 7001}, {"127.0.0.3", 7003}}},
        {"127.0.0.3:stub", 1, 1, {{"127.0.0.3", 7001}}},
        {"127.0.0.9:stub", 8, 0, {}},
        {"127.0.0.3:0", 4, 1, {{"127.0.0.3", 6100}}},
        {"127.0.0.1:8000", 4, 1, {{"127.0.0.1", 8000}}},
        {"[127.0.0.0/8]:stub", 4, 0, {}, nullptr},
        {"no-such-host.invalid:stub", 4, 0, {}, "failed to find~\n"},
    };
    for (List_row const& r : rows) check(r);
}

// The system's IPv4 addresses of a host name, as text.
std::set<std::string> ipv4_of(char const* host) {
    std::set<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &list) != 0) return out;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next)
        out.insert(dotted(reinterpret_cast<sockaddr_in const*>(a->ai_addr)->sin_addr.s_addr));
    ::freeaddrinfo(list);
    return out;
}

TEST_F(Resolution_test, HostNamesAreLookedUp) {
    if (ipv4_of("localhost") != std::set<std::string>{"127.0.0.1"})
        GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 alone here";
    check(Resolve_row{"localhost:stub", 1, Where{"127.0.0.1", 7002}, {{"127.0.0.1", {"stub"}}}});
    check(Resolve_row{"localhost:8000", 1, Where{"127.0.0.1", 8000}, {}});
    check(Resolve_row{"localhost:third", 0, std::nullopt, {{"127.0.0.1", {"third"}}}});
    check(List_row{"localhost:stub", 4, 1, {{"127.0.0.1", 7002}}});
    check(List_row{"localhost:8000", 4, 1, {{"127.0.0.1", 8000}}});
}

TEST_F(Resolution_test, TheTimersLookupNeverWaitsAndResolvesOnceTheHostIsKnown) {
    if (ipv4_of("localhost") != std::set<std::string>{"127.0.0.1"})
        GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 alone here";
    auto resolve = [](Address* out) {
        Quon36::Library_exclusive lock(Quon36::gp_processor);
        return Quon36::gp_processor->get_address("localhost:stub", out);
    };
    Address out = c_untouched;
    EXPECT_EQ(resolve(&out), 0) << "the first call has nothing known and must not wait for a lookup";
    EXPECT_TRUE(eventually([&] { return resolve(&out) == 1; })) << "the lookup never completed";
    EXPECT_EQ(text_of(out), "127.0.0.1:7002");
}

TEST_F(Resolution_test, NullKeysAndOutputs) {
    Address out = c_untouched;
    EXPECT_EQ(Quon36::get_address(nullptr, &out), 0);
    EXPECT_EQ(Quon36::get_addresses(nullptr, &out, 1), 0);
    EXPECT_EQ(text_of(out), text_of(c_untouched));
    EXPECT_EQ(Quon36::get_address("stub", nullptr), 5);
    EXPECT_EQ(Quon36::get_address("127.0.0.1:8000", nullptr), 1);
    EXPECT_EQ(Quon36::get_address("127.0.0.3:stub", nullptr), 2);
    EXPECT_EQ(Quon36::get_address("[127.0.0.0/8]:9000", nullptr), 2);
    EXPECT_EQ(Quon36::get_addresses("stub", nullptr, 4), 5);
    EXPECT_EQ(Quon36::get_addresses("127.0.0.3:stub", nullptr, 4), 0) << "nothing written";
    EXPECT_EQ(requests_received(), (Requests{{"127.0.0.3", {"stub"}}, {"127.0.0.0", {"9000"}}}));
}

// The network of a bracket key: its prefix is checked before it is used, whatever number it
// holds, and a bad one still gives its request a mask, by the shift modulo 32.
TEST(Resolution_key, NetworkPrefixesAreRangeCheckedBeforeUse) {
    struct Row {
        char const* key;
        bool prefix_ok;
        char const* mask;
    };
    std::vector<Row> const rows = {
        {"[127.0.0.1]:x", true, "255.255.255.255"},
        {"[127.0.0.1/32]:x", true, "255.255.255.255"},
        {"[127.0.0.1/31]:x", true, "255.255.255.254"},
        {"[127.0.0.1/8]:x", true, "255.0.0.0"},
        {"[127.0.0.1/1]:x", true, "128.0.0.0"},
        {"[127.0.0.1/0]:x", true, "0.0.0.0"},
        {"[127.0.0.1/33]:x", false, "128.0.0.0"},
        {"[127.0.0.1/-1]:x", false, "255.255.255.254"},
        {"[127.0.0.1/64]:x", false, "255.255.255.255"},
        {"[127.0.0.1/-2147483647]:x", false, "128.0.0.0"},
        {"[127.0.0.1/-2147483648]:x", false, "255.255.255.255"},
        {"[127.0.0.1/2147483647]:x", false, "255.255.255.254"},
        {"[127.0.0.1/2147483648]:x", false, "255.255.255.255"},
        {"[127.0.0.1/4294967297]:x", false, "128.0.0.0"},
        {"[127.0.0.1/-9223372036854775808]:x", false, "255.255.255.255"},
        {"[127.0.0.1/99999999999999999999999]:x", false, "255.255.255.254"},
        {"[127.0.0.1/4294967304]:x", false, "255.0.0.0"},
        // The leading number counts; no number is 0, the whole address space.
        {"[127.0.0.1/8x]:x", true, "255.0.0.0"},
        {"[127.0.0.1/ 16]:x", true, "255.255.0.0"},
        {"[127.0.0.1/]:x", true, "0.0.0.0"},
        {"[127.0.0.1/x]:x", true, "0.0.0.0"},
        {"[127.0.0.1/-]:x", true, "0.0.0.0"},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.key);
        Quon36::Resolution_key k = Quon36::parse_resolution_key(r.key);
        EXPECT_EQ(k.form, Quon36::Resolution_key::by_network);
        EXPECT_EQ(dotted(k.ip), "127.0.0.1");
        EXPECT_EQ(k.x, "x");
        EXPECT_EQ(k.prefix_ok, r.prefix_ok);
        EXPECT_EQ(dotted(k.mask), r.mask);
    }
}

TEST(Resolution_without_library, NothingResolves) {
    ASSERT_EQ(Quon36::gp_processor, nullptr);
    Address out = c_untouched;
    EXPECT_EQ(Quon36::get_address("stub", &out), 0);
    EXPECT_EQ(Quon36::get_address("127.0.0.1:8000", &out), 0);
    EXPECT_EQ(Quon36::get_addresses("stub", &out, 1), 0);
    EXPECT_EQ(text_of(out), text_of(c_untouched));
}

} // namespace

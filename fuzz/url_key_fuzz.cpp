// Any text as a proxy URL and as a resolution key, against a fixed directory of learned names.
// Local input and no network: the processor runs without listeners or relay, host names are
// answered by the input instead of the system, and name requests find no socket and are dropped.
//
// Input: [mode][text up to its first zero byte]. Mode & 3 says what a host name resolves to:
// 0 nothing yet, 1 no entry, 2 not IPv4, 3 the addresses 10.0.0.5 and 127.0.0.1.
//
// Checked against a plain reading of the grammar: the URL's five parts, what a proxy started on
// the text accepts and resolves by; the key's result count and the address it gives for every
// form; the listing of addresses; and that no message block outlives the input.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/memory.h"
#include "fuzz/fuzz_support.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/Proxy/_Proxy.h"

namespace {

using Quon36::Address;

char const c_target[] = "url_key";

[[noreturn]] void fail(char const* what) { fuzz_support::fail(c_target, what); }

// name -> address -> lifetime, as announcements would have left it.
using Directory = std::map<std::string, std::map<Address, int>>;

Directory make_directory() {
    // inet_addr yields network byte order, the order every comparison against Address::ip in this
    // file uses.
    unsigned const local = ::inet_addr("127.0.0.1"), a = ::inet_addr("10.0.0.5"), b = ::inet_addr("192.168.1.7"),
                   c = ::inet_addr("10.1.2.3");
    Directory d;
    d["stub"][Address(a, 8000)] = 8;
    d["stub"][Address(local, 8000)] = 5;
    d["stub"][Address(local, 8001)] = 7;
    d["stub"][Address(b, 9000)] = 3;
    d["a"][Address(c, 9000)] = 8;
    d["9000"][Address(b, 7000)] = 6;
    d["x:y"][Address(a, 1)] = 1;
    d[""][Address(local, 2)] = 2;
    return d;
}

// Made once and reused for every input; check_url leaves it stopped, so each input starts it
// afresh.
Quon36::Proxy* g_proxy = nullptr;

// Runs once per process. The directory is installed under the library lock after the processor is
// published, so resolve and get_addresses later see exactly make_directory's entries.
void start() {
    Quon36::initialize_memory();
    // No listeners: nothing is dispatched, only the directory and the registry are used.
    new Quon36::Quon_processor(0, 16, 1, 9873);
    Quon36::publish_processor(Quon36::gp_processor);
    Quon36::Library_exclusive lock(Quon36::gp_processor);
    Quon36::gp_processor->remote_stub_names = make_directory();
    g_proxy = new Quon36::Proxy();
}

// The parts the grammar reading predicts; the URL's path is expected always empty, so it has no
// field.
struct Url_model {
    std::string scheme, user, host, name;
};

Url_model read_url(std::string s) {
    Url_model u;
    auto take = [&s](std::string const& sep, std::string* part) {
        std::size_t at = s.find(sep);
        if (at == std::string::npos) return;
        *part = s.substr(0, at);
        s = s.substr(at + sep.size());
    };
    // The scheme goes first so the colon of "://" is never taken as the host separator.
    take("://", &u.scheme);
    take("@", &u.user);
    take(":", &u.host);
    std::size_t slash = s.find('/');
    u.name = slash == std::string::npos ? s : s.substr(0, slash);
    return u;
}

// Compares the library's split with read_url, then starts the shared proxy on the same text and
// checks its answer, its started state and its key, and that it ends stopped so the next input
// finds it idle, after a refused start too.
void check_url(std::string const& text) {
    Quon36::URL got = Quon36::get_URL_from_url(text.c_str());
    Url_model want = read_url(text);
    if (got.scheme != want.scheme || got.user != want.user || got.host != want.host || got.name != want.name ||
        !got.path.empty())
        fail("a URL was split differently from its grammar");

    bool accepted = want.scheme.empty() || want.scheme == "quon36";
    int err = g_proxy->start(text.c_str());
    if (err != (accepted ? 0 : Quon36::QUON_ERR_UNKNOWN_)) fail("a proxy's start answered wrongly for its URL");
    if (g_proxy->is_started() != accepted) fail("a proxy's started state does not follow its start");
    if (accepted) {
        std::string key = want.host.empty() ? want.name : want.host + ":" + want.name;
        if (g_proxy->core->key() != key) fail("a proxy resolves by the wrong key");
        if (g_proxy->stop() != 0) fail("a started proxy did not stop");
    }
    if (g_proxy->is_started()) fail("a stopped proxy still counts as started");
}

// "9000x" gives 9000 and text without leading digits gives 0, which the checks read as a name
// rather than a port; the cast wraps, so "70000" gives 4464.
unsigned short port_of(std::string const& x) { return static_cast<unsigned short>(std::atoi(x.c_str())); }

// Predicts what resolve must answer, then checks the count, the written address and the listing. A
// key without a colon, or with a leading one, names an entry; "[net/bits]:x" selects by network;
// any other "host:x" uses a dotted address or the lookup answer. In the last two, x reading as a
// nonzero port is a port, otherwise a name.
void check_key(std::string const& key, Quon36::Host_lookup::State state, Directory const& d) {
    // Out starts at a marker so the final check can tell whether resolve wrote it.
    unsigned const unset_ip = 0xA5A5A5A5u;
    Address out(unset_ip, 0xA5A5);
    std::vector<unsigned> ips;
    if (state == Quon36::Host_lookup::State::found) ips = {::inet_addr("10.0.0.5"), ::inet_addr("127.0.0.1")};
    Quon36::Resolution_key k = Quon36::parse_resolution_key(key.c_str());
    int got;
    {
        Quon36::Library_exclusive lock(Quon36::gp_processor);
        got = Quon36::gp_processor->resolve(k, state, ips, &out);
    }

    auto addresses_of = [&](std::string const& name) {
        auto found = d.find(name);
        return found == d.end() ? std::map<Address, int>() : found->second;
    };
    auto same = [](Address a, Address b) { return a.ip == b.ip && a.port == b.port; };
    int want = 0;
    bool out_checked = false;
    std::size_t colon = key.find(':');
    if (colon == std::string::npos || colon == 0) {
        std::string name = colon == std::string::npos ? key : key.substr(1);
        auto at = addresses_of(name);
        want = static_cast<int>(at.size());
        if (want != 0) {
            bool has_local = false, listed = false;
            for (auto const& e : at) {
                has_local = has_local || e.first.ip == ::inet_addr("127.0.0.1");
                listed = listed || same(e.first, out);
            }
            if (!listed || (has_local && out.ip != ::inet_addr("127.0.0.1"))) fail("a name resolved to the wrong address");
        }
        out_checked = true;
    } else {
        // Split at the first colon, so the directory's "x:y" is reached only as ":x:y".
        std::string host = key.substr(0, colon), x = key.substr(colon + 1);
        unsigned short port = port_of(x);
        // colon is at least 1 here, since a leading colon took the name branch, so key[colon - 1]
        // is in range.
        if (key[0] == '[' && key[colon - 1] == ']') {
            std::string net = key.substr(1, colon - 2);
            std::size_t slash = net.find('/');
            // The leading number, saturated where the text overflows.
            long bits = slash == std::string::npos ? 32 : std::strtol(net.c_str() + slash + 1, nullptr, 10);
            unsigned ip = ::inet_addr(net.substr(0, slash).c_str());
            // Widths outside 0 to 32 expect no match but leave out unchecked.
            if (bits >= 0 && bits <= 32) {
                // Width 0 avoids a shift by 32, undefined for a 32-bit value; htonl matches the
                // addresses' order. Width 8 shifts to 0xFF000000, the first octet.
                unsigned mask = bits == 0 ? 0u : htonl(0xFFFFFFFFu << (32 - bits));
                auto in_net = [&](Address a) { return (a.ip & mask) == (ip & mask); };
                if (port != 0) {
                    for (auto const& name : d) {
                        for (auto const& e : name.second) {
                            if (e.first.port == port && in_net(e.first)) {
                                ++want;
                                break;
                            }
                        }
                    }
                    if (want != 0 && !(out.port == port && in_net(out))) fail("a network key gave an address outside it");
                } else {
                    // Only the name's first address in directory order inside the net counts, so
                    // at most one match.
                    for (auto const& e : addresses_of(x)) {
                        if (!in_net(e.first)) continue;
                        want = 1;
                        if (!same(e.first, out)) fail("a network key gave the wrong address of its name");
                        break;
                    }
                }
                out_checked = true;
            }
        } else {
            unsigned ip = ::inet_addr(host.c_str());
            std::vector<unsigned> hosts;
            if (ip != INADDR_NONE) {
                hosts.push_back(ip);
            } else {
                hosts = ips;
            }
            if (port != 0) {
                want = static_cast<int>(hosts.size());
                if (want != 0 && !same(out, Address(hosts.front(), port))) fail("host:port resolved to another address");
            } else {
                for (unsigned h : hosts)
                    for (auto const& e : addresses_of(x)) want += e.first.ip == h ? 1 : 0;
                if (want != 0 && (out.port == 0xA5A5 || addresses_of(x).count(out) == 0)) fail("host:name gave an address not learned");
            }
            out_checked = true;
        }
    }
    // The key and both counts are printed first, so the report shows the failing case.
    if (got != want) {
        std::fprintf(stderr, "%s: key \"%s\": %d matches, expected %d\n", c_target, key.c_str(), got, want);
        fail("a key resolved to the wrong number of matches");
    }
    if (out_checked && want == 0 && (out.ip != unset_ip || out.port != 0xA5A5)) fail("an unresolved key wrote an address");

    // Listing: only forms that need no host-name lookup.
    if (colon == std::string::npos || colon == 0 || ::inet_addr(key.substr(0, colon).c_str()) != INADDR_NONE) {
        Address list[3];
        int n = Quon36::get_addresses(key.c_str(), list, 3);
        // For a name the count must be all its addresses, even past the three slots, while only
        // the first three are compared in directory order.
        if (colon == std::string::npos || colon == 0) {
            auto at = addresses_of(colon == std::string::npos ? key : key.substr(1));
            if (n != static_cast<int>(at.size())) fail("a name listed the wrong number of addresses");
            int i = 0;
            for (auto const& e : at) {
                if (i == 3) break;
                if (!same(list[i++], e.first)) fail("a name listed its addresses out of order");
            }
        } else if (port_of(key.substr(colon + 1)) == 0) {
            unsigned ip = ::inet_addr(key.substr(0, colon).c_str());
            int match = 0;
            for (auto const& e : addresses_of(key.substr(colon + 1))) match += e.first.ip == ip ? 1 : 0;
            if (n != std::min(match, 3)) fail("host:name listed the wrong number of addresses");
        } else if (n != 1) {
            fail("host:port listed other than one address");
        }
    }
}

} // namespace

// The text is the bytes after the mode up to the first zero byte, bounded by size so nothing past
// the input is read; only the mode's low two bits choose the lookup state. check_url runs before
// check_key, and the live block count taken before both must be unchanged after.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    static bool const started = (start(), true);
    (void)started;
    static Directory const directory = make_directory();
    if (size < 1) return 0;
    std::size_t const live_before = Quon36::gp_memory->get_live_blocks();
    std::string const text(reinterpret_cast<char const*>(data + 1), strnlen(reinterpret_cast<char const*>(data + 1), size - 1));
    static Quon36::Host_lookup::State const states[] = {
        Quon36::Host_lookup::State::pending, Quon36::Host_lookup::State::no_entry,
        Quon36::Host_lookup::State::not_ipv4, Quon36::Host_lookup::State::found};
    check_url(text);
    check_key(text, states[data[0] & 3], directory);
    // Name requests find no socket: their blocks are released at once.
    if (Quon36::gp_memory->get_live_blocks() != live_before) fail("message blocks left live after the input");
    return 0;
}

// Name resolution: keys of the forms name, :name, host:x and [ip/bits]:x to stub addresses, from
// the directory of announced names, with name requests to the hosts and networks a key names.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

namespace {

bool in_network(unsigned address, unsigned ip, unsigned mask) { return (address & mask) == (ip & mask); }

} // namespace

// Splits a key at its first colon. With no colon, or a leading one (":svc"), the key is a bare
// name held in x. Otherwise x is the text after the colon, and a "[...]" part before it selects
// the network form; anything else is the host form.
Resolution_key parse_resolution_key(char const* key) {
    Resolution_key k;
    char const* colon = std::strchr(key, ':');
    if (colon == nullptr || colon == key) {
        k.form = Resolution_key::by_name;
        k.x = colon == nullptr ? key : colon + 1;
        return k;
    }
    k.x = colon + 1;
    // atoi gives 0 for text that is not a number, so "host:svc" has port 0, which resolve reads as
    // "x is a name". A number above 65535 wraps in the cast.
    k.port = static_cast<unsigned short>(std::atoi(k.x.c_str()));
    if (key[0] == '[' && colon[-1] == ']') {
        k.form = Resolution_key::by_network;
        // The text between the brackets; colon - 1 leaves out the ']'.
        std::string net(key + 1, colon - 1);
        std::size_t slash = net.find('/');
        k.ip = ::inet_addr(net.substr(0, slash).c_str());
        // Without a slash the mask stays all ones, so the key names a single address; prefix_ok
        // keeps whatever value Resolution_key starts it with.
        long bits = 32;
        if (slash != std::string::npos) {
            // The leading number, as the key has always been read ("8x" is 8, no digits is 0);
            // strtol saturates where the text overflows, and the range is checked before any
            // arithmetic.
            bits = std::strtol(net.c_str() + slash + 1, nullptr, 10);
            k.prefix_ok = bits >= 0 && bits <= 32;
        }
        // A bad prefix still addresses its request, by the shift taken modulo 32 (unsigned: no
        // value of the text can overflow it).
        unsigned long shift = k.prefix_ok ? static_cast<unsigned long>(32 - bits)
                                          : (32ul - static_cast<unsigned long>(bits)) % 32ul;
        // For bits 8 the shift is 24, giving 0xFF000000. htonl puts it in network order, to line
        // up with the inet_addr result. Bits 0 gives shift 32, which takes the guarded branch: a
        // 32-bit shift by 32 is undefined, so the mask is set to 0. A bad prefix of 40 wraps to
        // shift 24, the same as /8.
        k.mask = htonl(shift >= 32 ? 0u : 0xFFFFFFFFu << shift);
        return k;
    }
    k.form = Resolution_key::by_host;
    k.host.assign(key, colon);
    // INADDR_NONE here marks a host name rather than a dotted address; resolve and get_address
    // branch on it.
    k.ip = ::inet_addr(k.host.c_str());
    return k;
}

// ---------------------------------------------------------------------------------------------
// Table look-ups; the caller holds the library lock exclusively
// ---------------------------------------------------------------------------------------------

int Quon_processor::get_address_from_local(char const* name, Address* out) {
    // Each name maps to entries of an address and an int that is compared as freshness. The
    // fallback is the first entry when no entry qualifies below.
    auto found = remote_stub_names.find(name);
    if (found == remote_stub_names.end() || found->second.empty()) return 0;
    Address chosen = found->second.begin()->first;
    // Among this host's own addresses the freshest wins: a stub restarted on another port is
    // reached at once rather than after its old announcement has aged out.
    int freshest = 0;
    for (auto const& entry : found->second) {
        // Only entries at that one address compete. Since freshest starts at 0, a negative value
        // never wins, and on a tie the later entry in iteration order wins.
        if (entry.first.ip != ::inet_addr(127, 0, 0, 1) || entry.second < freshest) continue;
        chosen = entry.first;
        freshest = entry.second;
    }
    if (out != nullptr) *out = chosen;
    // The count is every address known for the name, not just the chosen one.
    return static_cast<int>(found->second.size());
}

// Counts names with at least one entry on this port inside the network; the break counts each name
// once. *out ends as the match of the last such name.
int Quon_processor::get_address_from_local(unsigned ip, unsigned mask, unsigned short port, Address* out) {
    int names = 0;
    for (auto const& name : remote_stub_names) {
        for (auto const& entry : name.second) {
            if (entry.first.port != port || !in_network(entry.first.ip, ip, mask)) continue;
            ++names;
            if (out != nullptr) *out = entry.first;
            break;
        }
    }
    return names;
}

// Returns only 0 or 1: the first entry of the name inside the network.
int Quon_processor::get_address_from_local(unsigned ip, unsigned mask, char const* name, Address* out) {
    auto found = remote_stub_names.find(name);
    if (found == remote_stub_names.end()) return 0;
    for (auto const& entry : found->second) {
        if (!in_network(entry.first.ip, ip, mask)) continue;
        if (out != nullptr) *out = entry.first;
        return 1;
    }
    return 0;
}

// Counts entries at exactly this address; *out ends as the last one.
int Quon_processor::get_address_from_local(unsigned ip, char const* name, Address* out) {
    auto found = remote_stub_names.find(name);
    if (found == remote_stub_names.end()) return 0;
    int matches = 0;
    for (auto const& entry : found->second) {
        if (entry.first.ip != ip) continue;
        ++matches;
        if (out != nullptr) *out = entry.first;
    }
    return matches;
}

int Quon_processor::get_addresses_from_local(char const* name, Address* out, unsigned max) {
    auto found = remote_stub_names.find(name);
    if (found == remote_stub_names.end()) return 0;
    unsigned written = 0;
    for (auto const& entry : found->second) {
        if (written >= max || out == nullptr) break;
        out[written++] = entry.first;
    }
    // The total for the name, even beyond max or with no buffer, so a caller can learn how many
    // there are.
    return static_cast<int>(found->second.size());
}

int Quon_processor::get_addresses_from_local(unsigned ip, char const* name, Address* out, unsigned max) {
    auto found = remote_stub_names.find(name);
    if (found == remote_stub_names.end() || out == nullptr) return 0;
    unsigned written = 0;
    for (auto const& entry : found->second) {
        if (written >= max) break;
        if (entry.first.ip == ip) out[written++] = entry.first;
    }
    // Unlike the name-only overload, this gives the number written, and 0 when out is null.
    return static_cast<int>(written);
}

// ---------------------------------------------------------------------------------------------
// Resolution
// ---------------------------------------------------------------------------------------------

int Quon_processor::resolve(Resolution_key const& k, Host_lookup::State host, std::vector<unsigned> const& ips,
                            Address* out) {
    char const* x = k.x.c_str();
    switch (k.form) {
    case Resolution_key::by_name: return get_address_from_local(x, out);
    case Resolution_key::by_network:
        // The name request goes to the network address even for a bad prefix; only the answer from
        // local entries is withheld.
        request_address_to_remote(x, k.ip & k.mask);
        if (!k.prefix_ok) return 0;
        return k.port != 0 ? get_address_from_local(k.ip, k.mask, k.port, out)
                           : get_address_from_local(k.ip, k.mask, x, out);
    case Resolution_key::by_host: break;
    }
    if (k.ip != INADDR_NONE) {
        // A dotted address with a port is already an address: no request, and the result is 1.
        if (k.port != 0) {
            if (out != nullptr) {
                out->ip = k.ip;
                out->port = k.port;
            }
            return 1;
        }
        request_address_to_remote(x, k.ip);
        return get_address_from_local(k.ip, x, out);
    }
    // A pending lookup yields 0 without a message; only no_entry is printed.
    if (host == Host_lookup::State::no_entry) std::printf("failed to find~\n");
    if (host != Host_lookup::State::found) return 0;
    if (k.port != 0) {
        if (out != nullptr) {
            out->ip = ips.front();
            out->port = k.port;
        }
        return static_cast<int>(ips.size());
    }
    // Requests go to every resolved address before any local entries are counted, and the result
    // sums the matches at all of them.
    for (unsigned ip : ips) request_address_to_remote(x, ip);
    int matches = 0;
    for (unsigned ip : ips) matches += get_address_from_local(ip, x, out);
    return matches;
}

int Quon_processor::get_address(char const* key, Address* out) {
    if (key == nullptr) return 0;
    Resolution_key k = parse_resolution_key(key);
    std::vector<unsigned> ips;
    Host_lookup::State host = Host_lookup::State::pending;
    // The timer calls this holding the library lock: it takes what is known and never waits.
    if (k.form == Resolution_key::by_host && k.ip == INADDR_NONE) host = hosts.known(k.host, &ips);
    return resolve(k, host, ips, out);
}

int get_address(char const* key, Address* out) {
    Quon_processor* processor = gp_processor;
    if (processor == nullptr || key == nullptr) return 0;
    Resolution_key k = parse_resolution_key(key);
    std::vector<unsigned> ips;
    Host_lookup::State host = Host_lookup::State::pending;
    // The lookup may take long: it runs before the lock is taken.
    if (k.form == Resolution_key::by_host && k.ip == INADDR_NONE) host = processor->hosts.resolve(k.host, &ips);
    Library_exclusive lock(processor);
    return processor->resolve(k, host, ips, out);
}

int get_addresses(char const* key, Address* out, unsigned max) {
    Quon_processor* processor = gp_processor;
    if (processor == nullptr || key == nullptr) return 0;
    // The key is parsed here, not by parse_resolution_key, and has no network form.
    char const* colon = std::strchr(key, ':');
    if (colon == nullptr || colon == key) {
        Library_exclusive lock(processor);
        return processor->get_addresses_from_local(colon == nullptr ? key : colon + 1, out, max);
    }
    std::string host(key, colon);
    char const* x = colon + 1;
    unsigned short port = static_cast<unsigned short>(std::atoi(x));
    unsigned ip = ::inet_addr(host.c_str());
    if (ip != INADDR_NONE) {
        if (port != 0) {
            // Reports 1 even when nothing could be written (max 0 or no buffer).
            if (max >= 1 && out != nullptr) out[0] = Address(ip, port);
            return 1;
        }
        Library_exclusive lock(processor);
        return processor->get_addresses_from_local(ip, x, out, max);
    }
    std::vector<unsigned> ips;
    Host_lookup::State state = processor->hosts.resolve(host, &ips);
    if (state == Host_lookup::State::no_entry) std::printf("failed to find~\n");
    if (state != Host_lookup::State::found) return 0;
    unsigned written = 0;
    for (unsigned address : ips) {
        if (written >= max || out == nullptr) break;
        if (port != 0) {
            out[written++] = Address(address, port);
        } else {
            // The lock is taken anew for each address, and out + written with max - written keeps
            // the total within max.
            Library_exclusive lock(processor);
            written += static_cast<unsigned>(processor->get_addresses_from_local(address, x, out + written, max - written));
        }
    }
    return static_cast<int>(written);
}

} // namespace Quon36

// Named-stub datagrams into the running library's directory. Each input is one datagram of type 3
// to the announcement port, made of a header the target writes and the input's payload; or a
// stub named by the input whose announcement the library must hear from itself.
//
// Input: [mode][payload]. Mode & 3: 0 and 2 a table (code 1), 1 a name request (code 2), 3 a
// local stub named by the payload (up to its first zero byte), announced at once. Mode bit 2 makes
// a peer on 127.0.0.2 at the announcement port take part: with a table, the table is its answer
// to the name request the library sends when it resolves "127.0.0.2:name" (the name of the
// table's first entry); with a name request, the peer sends it and reads the library's answer.
//
// Checked: every entry of a well-formed table is learned at the sender's address; an announced
// name, cut into as many datagrams as its length needs, is learned with the port of its stub
// along with the other local names; the directory never holds more addresses than its cap; and
// the library comes back to rest with no message block left over. With the peer: resolving a
// name on the peer's host sends the peer a name request for it, and once the peer's answer is
// handled every name of a well-formed answer resolves on that host; a request for a local name is
// answered once, by unicast, with one entry of stride request size + 10 naming the stub's port,
// and any other request not at all. A marker datagram from another socket, handled after the
// input by the one listener, tells when the input has been handled.
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <string>

#include "core/memory.h"
#include "fuzz/fuzz_support.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/Quon_processor/processor.h"

namespace {

using namespace fuzz_support;

constexpr auto c_deadline = std::chrono::seconds(10);
constexpr unsigned short c_announce_port = 9872;
constexpr std::size_t c_directory_cap = 1u << 16;
char const c_target[] = "named_directory";
char const* const c_local_names[] = {"fuzz-a", "fuzz-bb"};

[[noreturn]] void fail(char const* what) { fuzz_support::fail(c_target, what); }

std::mutex g_mutex;
std::condition_variable g_changed;
uint32_t g_awaited = 0;     // under g_mutex: the marker of the input in flight
bool g_marker_seen = false; // under g_mutex
uint16_t g_marker_port = 0;

// The marker: an empty table whose reserved word carries the input's number.
bool take_marker(Quon36::Token token, Quon36::Packet* packet) {
    if (packet->src.port != g_marker_port || packet->header.data_size != 8 || !token.has_data() ||
        Quon36::get_data_size(token.data) < 8)
        return false;
    auto const* p = static_cast<uint8_t const*>(token.get_data());
    std::lock_guard<std::mutex> lock(g_mutex);
    if (get16(p) == 0 && get32(p + 4) == g_awaited) {
        g_marker_seen = true;
        g_changed.notify_all();
    }
    return true;
}

void on_table(Quon36::Token token, Quon36::Packet* packet) {
    if (take_marker(token, packet)) return;
    Quon36::gp_processor->on_recv_datagram_named_stubs(token, packet);
}

void on_request(Quon36::Token token, Quon36::Packet* packet) {
    Quon36::gp_processor->on_recv_datagram_request_named_stubs(token, packet);
}

Quon36::Stub* g_stubs[2] = {};
uint16_t g_local_ports[2] = {};
int g_fd = -1, g_marker_fd = -1;
int g_peer_fd = -1; // 127.0.0.2 at the announcement port

unsigned peer_ip() { return ::inet_addr("127.0.0.2"); }

void stop_library() {
    for (Quon36::Stub* s : g_stubs) {
        s->stop();
        delete s;
    }
    Quon36::finalize();
    Quon36::g_core_hooks.named_stubs = nullptr;
    Quon36::g_core_hooks.request_named_stubs = nullptr;
}

int udp_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback();
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("no UDP socket");
    return fd;
}

void start_library() {
    // One listener: datagrams are handled in the order they arrive. No limit for unreliable ones.
    Quon36::initialize(1, 16, 0, c_announce_port);
    if (Quon36::gp_processor == nullptr) fail("the library did not start");
    Quon36::g_core_hooks.named_stubs = &on_table;
    Quon36::g_core_hooks.request_named_stubs = &on_request;
    for (int i = 0; i < 2; ++i) {
        g_stubs[i] = new Quon36::Stub();
        unsigned short port = 0;
        if (g_stubs[i]->start(c_local_names[i], &port) != 0) fail("a named stub did not start");
        g_local_ports[i] = port;
    }
    g_fd = udp_socket();
    g_marker_fd = udp_socket();
    // The library's socket takes the rest of the port; this one what is sent to 127.0.0.2.
    g_peer_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(g_peer_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(c_announce_port);
    a.sin_addr.s_addr = peer_ip();
    if (g_peer_fd < 0 || ::bind(g_peer_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("no peer socket");
    g_marker_port = local_port(g_marker_fd);
    std::atexit(stop_library);
}

void send_to_library(int fd, uint8_t const* p, std::size_t n) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(c_announce_port);
    to.sin_addr.s_addr = loopback();
    while (::sendto(fd, p, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        if (errno != EINTR) fail("sendto failed");
    }
}

void send_named(int fd, uint16_t code, uint8_t const* payload, std::size_t n) {
    std::array<uint8_t, 20> const head = make_head(3, 0, 0xFFFF, code, 0, 0, static_cast<uint32_t>(n));
    std::vector<uint8_t> d(head.begin(), head.end());
    d.insert(d.end(), payload, payload + n);
    send_to_library(fd, d.data(), d.size());
}

// Sends the marker and waits until the listener has handled it, and so everything before it.
void wait_for_marker(Clock::time_point deadline) {
    static uint32_t sequence = 0;
    uint32_t const mine = ++sequence;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_awaited = mine;
        g_marker_seen = false;
    }
    uint8_t payload[8] = {};
    put16(payload + 2, 11);
    put32(payload + 4, mine);
    send_named(g_marker_fd, 1, payload, sizeof payload);
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_changed.wait_until(lock, deadline, [] { return g_marker_seen; })) fail("the marker after the input was not handled");
}

struct Entry {
    std::string name;
    uint16_t port;
};

// An entry stands in the directory at {ip, port} with a lifetime between 1 and 8.
bool learned(std::string const& name, unsigned ip, uint16_t port) {
    Quon36::Library_exclusive lock(Quon36::gp_processor);
    auto const& names = Quon36::gp_processor->remote_stub_names;
    auto found = names.find(name);
    if (found == names.end()) return false;
    auto at = found->second.find(Quon36::Address(ip, port));
    return at != found->second.end() && at->second >= 1 && at->second <= 8;
}

std::size_t directory_addresses() {
    Quon36::Library_exclusive lock(Quon36::gp_processor);
    std::size_t n = 0;
    for (auto const& name : Quon36::gp_processor->remote_stub_names) n += name.second.size();
    return n;
}

// The table's entries when it is well formed: a stride that holds the port and a zero byte,
// entries within the payload, every name ending within its entry.
bool read_table(uint8_t const* p, std::size_t n, std::vector<Entry>* out) {
    if (n < 8) return false;
    std::size_t count = get16(p), stride = get16(p + 2);
    if (stride < 11 || count * stride > n - 8) return false;
    for (std::size_t i = 0; i < count; ++i) {
        uint8_t const* e = p + 8 + i * stride;
        auto const* text = reinterpret_cast<char const*>(e + 10);
        std::size_t len = strnlen(text, stride - 10);
        if (len == stride - 10) return false;
        out->push_back(Entry{std::string(text, len), get16(e + 8)});
    }
    return true;
}

void announce(uint8_t const* p, std::size_t n, Clock::time_point deadline) {
    std::string name(reinterpret_cast<char const*>(p), strnlen(reinterpret_cast<char const*>(p), n));
    if (name.empty() || name.size() > Quon36::c_max_stub_name) return;
    Quon36::Stub stub;
    unsigned short port = 0;
    int err = stub.start(name.c_str(), &port);
    if (err == Quon36::QUON_ERR_ALREADY_USED_NAME_) return;
    if (err != 0) fail("a stub with a new name did not start");
    bool room = directory_addresses() + 3 <= c_directory_cap;
    {
        Quon36::Library_exclusive lock(Quon36::gp_processor);
        Quon36::gp_processor->broadcast_local_stubes_info();
    }
    // The library hears its own announcement on the loopback network, however it was cut.
    bool heard = eventually(
        [&] {
            return learned(name, loopback(), port) && learned(c_local_names[0], loopback(), g_local_ports[0]) &&
                   learned(c_local_names[1], loopback(), g_local_ports[1]);
        },
        deadline);
    if (room && !heard) fail("the library did not learn its own announcement");
    stub.stop();
}

// The next datagram the peer receives; empty at the deadline.
std::vector<uint8_t> peer_receive(Clock::time_point deadline) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        ssize_t n = ::recv(g_peer_fd, buf.data(), buf.size(), 0);
        if (n >= 0) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) fail("the peer cannot receive");
        if (!wait_for(g_peer_fd, POLLIN, deadline)) return {};
    }
}

// Drops what earlier inputs left for the peer.
void peer_drain() {
    char sink[1];
    while (::recv(g_peer_fd, sink, sizeof sink, MSG_TRUNC) >= 0) {
    }
}

// A named-stub datagram of `code` from the library with `payload`: the header as a named-stub
// datagram has it (time-out infinite; the elapsed time is the library's own).
bool is_named(std::vector<uint8_t> const& d, uint16_t code, std::vector<uint8_t> const& payload) {
    return d.size() == 20 + payload.size() && d[0] == 2 && d[1] == 3 && get16(&d[2]) == 0 && get16(&d[4]) == 0xFFFF &&
           get16(&d[8]) == code && get16(&d[10]) == 0 && get32(&d[12]) == 0 && get32(&d[16]) == payload.size() &&
           std::equal(payload.begin(), payload.end(), d.begin() + 20);
}

// The answer to a request payload of `size` bytes for `name`, as its layout gives it.
std::vector<uint8_t> answer_for(std::string const& name, uint16_t port, std::size_t size) {
    std::vector<uint8_t> a(size + 18, 0);
    put16(&a[0], 1);
    put16(&a[2], static_cast<uint16_t>(size + 10));
    put16(&a[16], port);
    std::memcpy(&a[18], name.data(), name.size());
    return a;
}

// The peer asks for a name; the library's answer is read back, followed by the answer to a
// request for a name it surely has, which tells that nothing more is coming.
void peer_request(uint8_t const* p, std::size_t n, Clock::time_point deadline) {
    std::vector<std::vector<uint8_t>> expected;
    void const* zero = std::memchr(p, 0, n);
    if (zero != nullptr && n + 18 <= Quon36::c_max_named_payload) {
        std::string name(reinterpret_cast<char const*>(p), static_cast<uint8_t const*>(zero) - p);
        Quon36::Library_exclusive lock(Quon36::gp_processor);
        auto const& local = Quon36::gp_processor->local_stub_names;
        auto found = local.find(name);
        if (found != local.end()) expected.push_back(answer_for(name, found->second, n));
    }
    static char const known[] = "fuzz-a";
    expected.push_back(answer_for(known, g_local_ports[0], sizeof known));
    peer_drain();
    send_named(g_peer_fd, 2, p, n);
    send_named(g_peer_fd, 2, reinterpret_cast<uint8_t const*>(known), sizeof known);
    for (auto const& want : expected) {
        std::vector<uint8_t> got = peer_receive(deadline);
        if (got.empty()) fail("a name request for a local name was not answered");
        if (!is_named(got, 1, want)) fail("the answer to a name request is not the one expected, or came unasked");
    }
}

// The library resolves a name on the peer's host, which answers with the payload.
void peer_answer(uint8_t const* p, std::size_t n, Clock::time_point deadline) {
    std::vector<Entry> entries;
    bool const well_formed = read_table(p, n, &entries) && entries.size() <= Quon36::c_max_named_entries;
    std::string asked = well_formed && !entries.empty() ? entries.front().name : "fuzz-unknown";
    if (std::atoi(asked.c_str()) % 65536 != 0) asked = "fuzz-unknown"; // a port, not a name
    std::string const key = "127.0.0.2:" + asked;
    peer_drain();
    Quon36::Address out;
    Quon36::get_address(key.c_str(), &out);
    std::vector<uint8_t> request(asked.begin(), asked.end());
    request.push_back(0);
    std::vector<uint8_t> got = peer_receive(deadline);
    if (got.empty()) fail("resolving a name on a host sent it no name request");
    if (!is_named(got, 2, request)) fail("the name request is not the one expected");
    std::size_t const before = directory_addresses();
    send_named(g_peer_fd, 1, p, n);
    wait_for_marker(deadline);
    if (!well_formed || before + entries.size() > c_directory_cap) return;
    for (Entry const& e : entries) {
        if (!learned(e.name, peer_ip(), e.port)) fail("an entry of a well-formed answer was not learned");
        if (std::atoi(e.name.c_str()) % 65536 != 0) continue;
        std::string const k = "127.0.0.2:" + e.name;
        Quon36::Address a;
        if (Quon36::get_address(k.c_str(), &a) < 1 || a.ip != peer_ip()) fail("a name of the answer does not resolve on its host");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    static bool const started = (start_library(), true);
    (void)started;
    // The blocks live when nothing is under way; known once the first input has been handled.
    static std::size_t rest = 0;
    if (size < 1) return 0;
    auto const deadline = Clock::now() + c_deadline;
    uint8_t const* payload = data + 1;
    std::size_t const n = std::min<std::size_t>(size - 1, Quon36::c_max_named_payload);

    switch (data[0] & 7) {
    case 4:
    case 6: peer_answer(payload, n, deadline); break;
    case 5: peer_request(payload, n, deadline); break;
    case 7:
    case 3: announce(payload, n, deadline); break;
    case 1:
        send_named(g_fd, 2, payload, n);
        wait_for_marker(deadline);
        break;
    default: {
        std::size_t const before = directory_addresses();
        send_named(g_fd, 1, payload, n);
        wait_for_marker(deadline);
        std::vector<Entry> entries;
        if (read_table(payload, n, &entries) && entries.size() <= Quon36::c_max_named_entries &&
            before + entries.size() <= c_directory_cap) {
            for (Entry const& e : entries)
                if (!learned(e.name, loopback(), e.port)) fail("an entry of a well-formed table was not learned");
        }
        break;
    }
    }
    if (directory_addresses() > c_directory_cap) fail("the directory grew past its cap");

    if (rest == 0) {
        // The first input: wait for the count to hold still for a while.
        std::size_t last = Quon36::gp_memory->get_live_blocks();
        for (int still = 0; still < 20; ++still) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::size_t now = Quon36::gp_memory->get_live_blocks();
            if (now != last) still = 0;
            last = now;
        }
        rest = last;
    } else if (!eventually([] { return Quon36::gp_memory->get_live_blocks() <= rest; }, deadline)) {
        std::fprintf(stderr, "%s: %zu blocks live, %zu at rest\n", c_target, Quon36::gp_memory->get_live_blocks(), rest);
        fail("message blocks left live after the input");
    }
    return 0;
}

// Any bytes as one datagram to a relay's UDP port, followed by a valid marker datagram that must
// come through: the relay survives every datagram, and none keeps it from taking the next. The
// input itself must be handed up, header and data as sent, when it is a well-formed datagram of
// a type that travels by UDP (at least 20 bytes, version 2, type 3, 6 or 118, at least its data
// size of data after the header; longer ones are cut to it), and dropped otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <vector>

#include "core/memory.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned short c_port = 9900;
// The marker is handled within microseconds; missing this means the relay stopped receiving.
constexpr auto c_deadline = std::chrono::seconds(5);
constexpr uint32_t c_magic = 0x4D524B31;
constexpr std::size_t c_largest = 65507; // a full IPv4 UDP payload
constexpr uint16_t c_marker_msg_num = 0x6D6B;

[[noreturn]] void fail(char const* what) {
    std::fprintf(stderr, "udp_datagram: %s\n", what);
    std::abort();
}

std::mutex g_mutex;
std::condition_variable g_arrived;
// Under g_mutex: the marker of the input in flight, and whether exactly that one came through.
// An input may itself carry the magic word with any number: only the exact marker counts.
uint32_t g_awaited = 0;
bool g_marker_seen = false;
// Everything handed up before the awaited marker since the input was sent: header and data.
std::vector<std::vector<uint8_t>> g_got;
// A word no input can know, so that an input cannot pass for a marker.
uint32_t const g_secret = std::random_device{}();

// Notes the awaited marker and copies what came before it; everything goes back to the relay to
// be released.
int take_markers(Quon36::Token token, Quon36::Packet* packet) {
    Quon36::Header const& h = packet->header;
    std::vector<uint8_t> got(reinterpret_cast<uint8_t const*>(&h), reinterpret_cast<uint8_t const*>(&h) + sizeof h);
    if (h.data_size != 0) {
        if (!token.has_data() || Quon36::get_data_size(token.data) < h.data_size) fail("a datagram handed up without its data");
        auto const* p = static_cast<uint8_t const*>(token.get_data());
        got.insert(got.end(), p, p + h.data_size);
    }
    uint32_t words[3] = {};
    if (h.type == Quon36::EMsg::datagram && h.data_size == sizeof words) std::memcpy(words, token.get_data(), sizeof words);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_marker_seen) return 1; // a late copy of nothing this input sent
    if (words[0] == c_magic && words[1] == g_awaited && words[2] == g_secret && h.msg_num == c_marker_msg_num) {
        g_marker_seen = true;
        g_arrived.notify_all();
    } else {
        g_got.push_back(std::move(got));
    }
    return 1;
}

// What the relay must hand up of a datagram: nothing (empty) or its header and announced data.
std::vector<uint8_t> expected_of(uint8_t const* p, std::size_t n) {
    if (n < 20 || (p[0] & 7) != 2 || (p[1] != 3 && p[1] != 6 && p[1] != 118)) return {};
    uint32_t size = static_cast<uint32_t>(p[16] | p[17] << 8 | p[18] << 16) | static_cast<uint32_t>(p[19]) << 24;
    if (size > n - 20) return {};
    return std::vector<uint8_t>(p, p + 20 + size);
}

void stop_relay() {
    Quon36::stop_inet();
    Quon36::finalize_inet();
    Quon36::finalize_memory();
}

// The relay, and a socket to send from.
int start_relay() {
    Quon36::initialize_memory();
    try {
        if (Quon36::initialize_inet(&take_markers) != 0) fail("initialize_inet failed");
    } catch (std::exception const& e) {
        std::fprintf(stderr, "udp_datagram: initialize_inet: %s\n", e.what());
        std::abort();
    }
    Quon36::start_inet();
    if (Quon36::add_udp(Quon36::Address(0, c_port)) != 0) fail("add_udp failed");
    std::atexit(stop_relay);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    return fd;
}

void send_datagram(int fd, void const* data, std::size_t size) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(c_port);
    to.sin_addr.s_addr = ::inet_addr("127.0.0.1");
    while (::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        if (errno != EINTR) fail("sendto failed");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    static int const fd = start_relay();
    static uint32_t sequence = 0;

    // Numbers are never reused, so a marker of an earlier input (or one an input forged) that
    // arrives late cannot stand in for this one.
    uint32_t const mine = ++sequence;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_awaited = mine;
        g_marker_seen = false;
        g_got.clear();
    }

    std::size_t const sent = size < c_largest ? size : c_largest;
    send_datagram(fd, data, sent);

    // A datagram message (type 6) with 12 data bytes: the magic word, this input's number, the secret.
    uint8_t marker[32] = {};
    marker[0] = 2;
    marker[1] = 6;
    marker[4] = 0x23; // a time-out of 10 s
    marker[5] = 0xA0;
    marker[10] = static_cast<uint8_t>(c_marker_msg_num & 0xFF);
    marker[11] = static_cast<uint8_t>(c_marker_msg_num >> 8);
    uint32_t const words[4] = {12, c_magic, mine, g_secret};
    std::memcpy(marker + 16, words, sizeof words);
    send_datagram(fd, marker, sizeof marker);

    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_arrived.wait_until(lock, Clock::now() + c_deadline, [] { return g_marker_seen; }))
        fail("the marker after the input did not arrive");
    // One socket to one port: the input was handled before its marker.
    std::vector<uint8_t> const want = expected_of(data, sent);
    if (want.empty() && !g_got.empty()) fail("a datagram that must be dropped was handed up");
    if (!want.empty() && g_got.size() != 1) fail("a well-formed datagram was not handed up once");
    if (!want.empty() && g_got.front() != want) fail("a datagram was handed up changed");
    return 0;
}

// Any bytes as one datagram to a relay's UDP port, followed by a valid marker datagram that must
// come through: the relay survives every datagram, and none keeps it from taking the next.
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

// Notes the awaited marker; everything goes back to the relay to be released.
int take_markers(Quon36::Token token, Quon36::Packet* packet) {
    Quon36::Header const& h = packet->header;
    if (h.type == Quon36::EMsg::datagram && h.data_size == 8 && token.has_data() &&
        Quon36::get_data_size(token.data) >= 8) {
        uint32_t words[2];
        std::memcpy(words, token.get_data(), sizeof words);
        if (words[0] == c_magic) {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (words[1] == g_awaited && h.msg_num == c_marker_msg_num) {
                g_marker_seen = true;
                g_arrived.notify_all();
            }
        }
    }
    return 1;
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
    }

    send_datagram(fd, data, size < c_largest ? size : c_largest);

    // A datagram message (type 6) with 8 data bytes: the magic word and this input's number.
    uint8_t marker[28] = {};
    marker[0] = 2;
    marker[1] = 6;
    marker[4] = 0x23; // a time-out of 10 s
    marker[5] = 0xA0;
    marker[10] = static_cast<uint8_t>(c_marker_msg_num & 0xFF);
    marker[11] = static_cast<uint8_t>(c_marker_msg_num >> 8);
    uint32_t const words[3] = {8, c_magic, mine};
    std::memcpy(marker + 16, words, sizeof words);
    send_datagram(fd, marker, sizeof marker);

    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_arrived.wait_until(lock, Clock::now() + c_deadline, [] { return g_marker_seen; }))
        fail("the marker after the input did not arrive");
    return 0;
}

// Raw wire harness shared by the relay and processor tests: plain sockets that speak the wire
// format byte by byte, and the process-state checks those tests make around them.
//
// Headers and set-up blocks are built and read by byte offset on purpose, never through the
// library's own structures: a test that used them on both ends would pass with a fault shared by
// both. Only the public Address and Token types come from the library.
//
// Header-only: every test executable that speaks the wire includes it.
#pragma once

#include <gtest/gtest.h>

#include <Quon36/Quon>

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/wire_bytes.h"

#ifndef IP_MULTICAST_ALL
#define IP_MULTICAST_ALL 49
#endif

namespace raw_wire {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Quon36::Address;

// Deadlines are generous: what these tests look for are hangs and wrong answers, not slowness.
constexpr auto c_deadline = std::chrono::seconds(20);
constexpr auto c_stop_deadline = std::chrono::seconds(30);

// Time words as they travel: 10.0 s, 1.0 s, 2^-32 s (spent as soon as any time passes) and infinite.
constexpr uint16_t c_word_10s = 0xA023;
constexpr uint16_t c_word_1s = 0x8020;
constexpr uint16_t c_word_tiny = 0x8000;
constexpr uint16_t c_word_infinite = 0xFFFF;

// Message types, as bytes.
namespace type {
constexpr uint8_t heartbeat = 0, ctrl = 1;
constexpr uint8_t ctrl_datagram = 3, datagram = 6;
constexpr uint8_t callback = 16, callback_return = 17, callback_error_return = 18, callback_cancel = 19,
                  callback_return_ack = 20;
constexpr uint8_t signalback_return = 22, signalback_return_ack = 30;
constexpr uint8_t delegate_callback_return = 25, delegate_callback_return_ack = 28;
constexpr uint8_t delegate_signalback_return = 37, delegate_signalback_return_ack = 45;
constexpr uint8_t signal_return = 33, signal_return_ack = 36;
constexpr uint8_t delegate_signal_return = 41, delegate_signal_return_ack = 44;
constexpr uint8_t call = 48, call_return = 49, call_error_return = 50, call_cancel = 51, call_return_ack = 52;
constexpr uint8_t delegate_call_return = 57, delegate_call_return_ack = 60;
constexpr uint8_t event_connect_return = 65;
constexpr uint8_t event = 69, command_sync = 85, command_udp = 86, information_udp = 118;
} // namespace type

// The requests a stub makes of one proxy, their answers and cancels.
namespace type {
constexpr uint8_t signalback = 21, signalback_error_return = 23, delegate_callback = 24,
                  delegate_callback_error_return = 26, delegate_callback_cancel = 27, signalback_cancel = 29,
                  delegate_signalback = 31, delegate_signalback_error_return = 38, delegate_signalback_cancel = 39;
} // namespace type

// The return and the error return that answer a stub's request type (0, 0 for any other type).
inline std::pair<uint8_t, uint8_t> answers_of_stub_request(uint8_t request) {
    switch (request) {
    case type::callback: return {type::callback_return, type::callback_error_return};
    case type::delegate_callback: return {type::delegate_callback_return, type::delegate_callback_error_return};
    case type::signalback: return {type::signalback_return, type::signalback_error_return};
    case type::delegate_signalback: return {type::delegate_signalback_return, type::delegate_signalback_error_return};
    default: return {0, 0};
    }
}

// Acknowledgements the relay sends for returns it received.
inline bool is_ack_type(uint8_t t) {
    switch (t) {
    case type::callback_return_ack:
    case type::delegate_callback_return_ack:
    case type::signalback_return_ack:
    case type::signal_return_ack:
    case type::delegate_signal_return_ack:
    case type::delegate_signalback_return_ack:
    case type::call_return_ack:
    case type::delegate_call_return_ack: return true;
    default: return false;
    }
}

// Connection notices, as codes of ctrl messages.
constexpr uint16_t c_connected_from_client = 0x8005;
constexpr uint16_t c_disconnected_from_client = 0x8006;
constexpr uint16_t c_connected_to_server = 0x8007;
constexpr uint16_t c_disconnected_from_server = 0x8008;

// The relay proxy's port as a raw stub claims to know it in its set-up block.
constexpr uint16_t c_raw_stub_gate = 0x4321;

inline unsigned loopback() { return ::inet_addr("127.0.0.1"); }

// ---------------------------------------------------------------------------------------------
// Wire format by byte offsets (little-endian)
// ---------------------------------------------------------------------------------------------
using wire_bytes::get16;
using wire_bytes::get32;
using wire_bytes::put16;
using wire_bytes::put32;

using Head = std::array<uint8_t, 20>;

// Field accessors for 20 header bytes.
inline uint8_t head_type(Head const& h) { return h[1]; }
inline uint16_t head_gate_port(Head const& h) { return get16(&h[2]); }
inline uint16_t head_timeout(Head const& h) { return get16(&h[4]); }
inline uint16_t head_elapsed(Head const& h) { return get16(&h[6]); }
inline uint16_t head_code(Head const& h) { return get16(&h[8]); }
inline uint16_t head_msg_num(Head const& h) { return get16(&h[10]); }
inline int32_t head_error(Head const& h) { return static_cast<int32_t>(get32(&h[12])); }
inline uint32_t head_data_size(Head const& h) { return get32(&h[16]); }

// The header fields a test chooses; data_size follows from the data.
struct Frame_fields {
    uint8_t type = type::event;
    uint16_t gate_port = 0;
    uint16_t timeout = c_word_10s;
    uint16_t elapsed = 0;
    uint16_t code = 7;
    uint16_t msg_num = 1;
    int32_t error = 0;
    std::vector<uint8_t> data;
};

struct Frame {
    Head head{};
    std::vector<uint8_t> data;

    uint8_t type() const { return head_type(head); }
    uint16_t gate_port() const { return head_gate_port(head); }
    uint16_t timeout_word() const { return head_timeout(head); }
    uint16_t code() const { return head_code(head); }
    uint16_t msg_num() const { return head_msg_num(head); }
    int32_t error() const { return head_error(head); }
    uint32_t data_size() const { return head_data_size(head); }

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(head.begin(), head.end());
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }
};

// The header for `s` announcing `data_size` bytes (which may differ from s.data).
inline Head make_head(Frame_fields const& s, uint32_t data_size) {
    Head h{};
    h[0] = 2;
    h[1] = s.type;
    put16(&h[2], s.gate_port);
    put16(&h[4], s.timeout);
    put16(&h[6], s.elapsed);
    put16(&h[8], s.code);
    put16(&h[10], s.msg_num);
    put32(&h[12], static_cast<uint32_t>(s.error));
    put32(&h[16], data_size);
    return h;
}

inline Frame make_frame(Frame_fields const& s) {
    Frame f;
    f.head = make_head(s, static_cast<uint32_t>(s.data.size()));
    f.data = s.data;
    return f;
}

// Heartbeats are type 0 without data.
inline bool is_heartbeat(Frame const& f) { return f.type() == type::heartbeat && f.data_size() == 0; }

// Recognisable data: byte i of a payload tagged `tag`; past 256 bytes it does not repeat itself.
inline std::vector<uint8_t> pattern(std::size_t n, uint32_t tag = 0) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 131u + tag * 7u + (i >> 8)) & 0xFF);
    return out;
}

// The 1024-byte set-up block: banner text, id at 892 (128 bytes), ports at 1020 and 1022.
constexpr std::size_t c_block_size = 1024;
constexpr std::size_t c_id_offset = 892;
constexpr std::size_t c_id_size = 128;
constexpr std::size_t c_port_of_sender_offset = 1020;
constexpr std::size_t c_port_of_receiver_offset = 1022;

// An id of 128 bytes or more fills the field and has no terminator.
inline std::vector<uint8_t> make_block(std::string const& id, uint16_t port_of_sender, uint16_t port_of_receiver) {
    std::vector<uint8_t> b(c_block_size, 0);
    static char const banner[] = "raw test peer";
    std::memcpy(b.data(), banner, sizeof banner);
    std::memcpy(b.data() + c_id_offset, id.data(), std::min(id.size(), c_id_size));
    put16(&b[c_port_of_sender_offset], port_of_sender);
    put16(&b[c_port_of_receiver_offset], port_of_receiver);
    return b;
}

struct Block_view {
    std::vector<uint8_t> bytes;
    // The id up to its terminator; all 128 bytes when there is none.
    std::string id() const {
        auto begin = bytes.begin() + c_id_offset;
        auto end = std::find(begin, begin + c_id_size, uint8_t{0});
        return std::string(begin, end);
    }
    // Every byte of the id field after the text is zero.
    bool id_zero_filled() const {
        std::size_t len = id().size();
        if (len >= c_id_size) return false;
        for (std::size_t i = c_id_offset + len; i < c_id_offset + c_id_size; ++i)
            if (bytes[i] != 0) return false;
        return true;
    }
    // The banner is a text that leaves the rest of its 892 bytes zero.
    bool banner_well_formed() const {
        auto end = std::find(bytes.begin(), bytes.begin() + c_id_offset, uint8_t{0});
        if (end == bytes.begin() + c_id_offset) return false;
        return std::all_of(end, bytes.begin() + c_id_offset, [](uint8_t c) { return c == 0; });
    }
    uint16_t port_of_sender() const { return get16(&bytes[c_port_of_sender_offset]); }
    uint16_t port_of_receiver() const { return get16(&bytes[c_port_of_receiver_offset]); }
};

// ---------------------------------------------------------------------------------------------
// Raw sockets
// ---------------------------------------------------------------------------------------------
inline int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

inline uint16_t local_port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

inline uint16_t remote_port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

inline sockaddr_in ipv4_addr(unsigned ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ip;
    return a;
}
inline sockaddr_in loopback_addr(uint16_t port) { return ipv4_addr(loopback(), port); }

// Spaces the pieces of a deliberately split write so the other end sees them as separate reads.
inline void pace(std::chrono::milliseconds gap = 2ms) { std::this_thread::sleep_for(gap); }

// One TCP connection driven by hand. Every call takes a deadline; nothing blocks without one.
class Raw_peer {
public:
    Raw_peer() = default;
    explicit Raw_peer(int fd) : fd_(fd) {}
    Raw_peer(Raw_peer&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Raw_peer& operator=(Raw_peer&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Raw_peer(Raw_peer const&) = delete;
    Raw_peer& operator=(Raw_peer const&) = delete;
    ~Raw_peer() { close(); }

    // Connects to 127.0.0.1:port (or another address of the host). A receive buffer size, when
    // given, is set before connecting so the advertised window stays small.
    static Raw_peer connect_to(uint16_t port, int rcvbuf = 0, unsigned ip = loopback()) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return Raw_peer();
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a = ipv4_addr(ip, port);
        // With nobody listening on a port of the ephemeral range, loopback TCP can connect a
        // socket to itself (simultaneous open): that is no peer either.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || local_port_of(fd) == port) {
            ::close(fd);
            return Raw_peer();
        }
        return Raw_peer(fd);
    }

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint16_t local_port() const { return local_port_of(fd_); }
    uint16_t remote_port() const { return remote_port_of(fd_); }

    bool send_bytes(void const* data, std::size_t n, Clock::time_point deadline) {
        auto const* p = static_cast<uint8_t const*>(data);
        while (n > 0) {
            ssize_t r = ::send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r > 0) {
                p += r;
                n -= static_cast<std::size_t>(r);
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (Clock::now() >= deadline) return false;
                pollfd pfd{fd_, POLLOUT, 0};
                ::poll(&pfd, 1, remaining_ms(deadline));
                continue;
            }
            return false;
        }
        return true;
    }
    bool send_bytes(std::vector<uint8_t> const& b) { return send_bytes(b.data(), b.size(), Clock::now() + c_deadline); }
    bool send_frame(Frame const& f) { return send_bytes(f.bytes()); }

    // Sends `b` cut at the given offsets, pausing between pieces. With `expect_quiet`, nothing may
    // arrive from the other end between pieces (it must wait for the whole of what it expects).
    bool send_in_pieces(std::vector<uint8_t> const& b, std::vector<std::size_t> const& cuts, bool expect_quiet) {
        std::size_t from = 0;
        for (std::size_t i = 0; i <= cuts.size(); ++i) {
            std::size_t to = i < cuts.size() ? cuts[i] : b.size();
            if (!send_bytes(b.data() + from, to - from, Clock::now() + c_deadline)) return false;
            from = to;
            if (i < cuts.size()) {
                if (expect_quiet) {
                    if (!quiet_for(50ms)) {
                        ADD_FAILURE() << "bytes arrived before the last piece was sent (after byte " << to << ")";
                        return false;
                    }
                } else {
                    pace(20ms);
                }
            }
        }
        return true;
    }

    // Reads exactly n bytes. False on end of stream, error or deadline.
    bool read_exact(void* out, std::size_t n, Clock::time_point deadline) {
        auto* p = static_cast<uint8_t*>(out);
        while (n > 0) {
            ssize_t r = ::recv(fd_, p, n, MSG_DONTWAIT);
            if (r > 0) {
                p += r;
                n -= static_cast<std::size_t>(r);
                continue;
            }
            if (r == 0) return false;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            if (Clock::now() >= deadline) return false;
            pollfd pfd{fd_, POLLIN, 0};
            ::poll(&pfd, 1, remaining_ms(deadline));
        }
        return true;
    }

    std::optional<Block_view> read_block(Clock::time_point deadline = Clock::now() + c_deadline) {
        Block_view b;
        b.bytes.resize(c_block_size);
        if (!read_exact(b.bytes.data(), c_block_size, deadline)) return std::nullopt;
        return b;
    }

    // The next frame for which `skip` is false.
    template <class Skip>
    std::optional<Frame> read_frame_skipping(Skip skip, Clock::time_point deadline = Clock::now() + c_deadline) {
        for (;;) {
            Frame f;
            if (!read_exact(f.head.data(), f.head.size(), deadline)) return std::nullopt;
            uint32_t n = f.data_size();
            if (n > (64u << 20)) {
                ADD_FAILURE() << "frame announces " << n << " data bytes";
                return std::nullopt;
            }
            f.data.resize(n);
            if (n > 0 && !read_exact(f.data.data(), n, deadline)) return std::nullopt;
            if (!skip(f)) return f;
        }
    }

    // The next frame; heartbeats (type 0 without data) are skipped unless asked for.
    std::optional<Frame> read_frame(bool skip_heartbeats = true, Clock::time_point deadline = Clock::now() + c_deadline) {
        return read_frame_skipping([skip_heartbeats](Frame const& f) { return skip_heartbeats && is_heartbeat(f); },
                                   deadline);
    }

    // Reads and discards until the stream ends (end of stream or reset). False at the deadline.
    bool wait_closed(Clock::time_point deadline = Clock::now() + c_deadline) {
        std::vector<uint8_t> scratch(64 * 1024);
        for (;;) {
            ssize_t r = ::recv(fd_, scratch.data(), scratch.size(), MSG_DONTWAIT);
            if (r == 0) return true;
            if (r > 0) continue;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
            if (Clock::now() >= deadline) return false;
            pollfd pfd{fd_, POLLIN, 0};
            ::poll(&pfd, 1, remaining_ms(deadline));
        }
    }

    // True when nothing becomes readable within the window (and the stream has not ended).
    bool quiet_for(std::chrono::milliseconds window) {
        pollfd pfd{fd_, POLLIN, 0};
        return ::poll(&pfd, 1, static_cast<int>(window.count())) == 0;
    }

    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // Closes with a reset instead of an orderly end.
    void reset() {
        if (fd_ < 0) return;
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A listening socket on 127.0.0.1 that plays a stub for the relay's outgoing links.
class Raw_listener {
public:
    Raw_listener() = default;
    Raw_listener(Raw_listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
    Raw_listener& operator=(Raw_listener&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
            port_ = o.port_;
        }
        return *this;
    }
    Raw_listener(Raw_listener const&) = delete;
    Raw_listener& operator=(Raw_listener const&) = delete;
    ~Raw_listener() { close(); }

    // A receive buffer size, when given, is inherited by accepted connections from the start.
    static Raw_listener open(int backlog = 16, int rcvbuf = 0) {
        Raw_listener l;
        l.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (l.fd_ < 0) return l;
        if (rcvbuf > 0) ::setsockopt(l.fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a = loopback_addr(0);
        if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd_, backlog) != 0) {
            l.close();
            return l;
        }
        l.port_ = local_port_of(l.fd_);
        return l;
    }

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint16_t port() const { return port_; }
    Address address() const { return Address(loopback(), port_); }

    Raw_peer accept(Clock::time_point deadline = Clock::now() + c_deadline) {
        while (Clock::now() < deadline) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, remaining_ms(deadline)) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return Raw_peer(c);
        }
        return Raw_peer();
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

struct Datagram {
    std::vector<uint8_t> bytes;
    unsigned from_ip = 0; // network order
    uint16_t from_port = 0;
    Head head() const {
        Head h{};
        std::memcpy(h.data(), bytes.data(), std::min(bytes.size(), h.size()));
        return h;
    }
};

// One UDP socket driven by hand, non-blocking; every receive takes a deadline.
class Raw_udp {
public:
    Raw_udp() = default;
    Raw_udp(Raw_udp&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Raw_udp& operator=(Raw_udp&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Raw_udp(Raw_udp const&) = delete;
    Raw_udp& operator=(Raw_udp const&) = delete;
    ~Raw_udp() { close(); }

    // Binds to ip:port (network-order ip, port 0 for any). `reuse` sets SO_REUSEADDR, which the
    // relay's own sockets have, so a raw socket with it can share a port with the relay.
    static Raw_udp open(unsigned ip, uint16_t port, bool reuse = true) {
        Raw_udp u;
        u.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (u.fd_ < 0) return u;
        int one = 1, zero = 0;
        if (reuse) ::setsockopt(u.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(u.fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        // Only the groups this socket joins.
        ::setsockopt(u.fd_, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
        sockaddr_in a = ipv4_addr(ip, port);
        if (::bind(u.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) u.close();
        return u;
    }

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint16_t port() const { return local_port_of(fd_); }

    bool send_to(unsigned ip, uint16_t port, void const* data, std::size_t n) {
        sockaddr_in a = ipv4_addr(ip, port);
        for (;;) {
            ssize_t r = ::sendto(fd_, data, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
            if (r == static_cast<ssize_t>(n)) return true;
            if (r < 0 && errno == EINTR) continue;
            return false;
        }
    }
    bool send_to(unsigned ip, uint16_t port, std::vector<uint8_t> const& b) {
        return send_to(ip, port, b.data(), b.size());
    }
    bool send_to(unsigned ip, uint16_t port, Frame const& f) { return send_to(ip, port, f.bytes()); }

    // The next datagram, whole (up to 64 KiB), or nothing by the deadline.
    std::optional<Datagram> receive(Clock::time_point deadline = Clock::now() + c_deadline) {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t r = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (r >= 0) {
                Datagram d;
                d.bytes.assign(buf.begin(), buf.begin() + r);
                d.from_ip = from.sin_addr.s_addr;
                d.from_port = ntohs(from.sin_port);
                return d;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
            if (Clock::now() >= deadline) return std::nullopt;
            pollfd pfd{fd_, POLLIN, 0};
            ::poll(&pfd, 1, remaining_ms(deadline));
        }
    }

    // The first datagram that satisfies `match`, skipping others.
    template <class Match>
    std::optional<Datagram> receive_matching(Match match, Clock::time_point deadline = Clock::now() + c_deadline) {
        for (;;) {
            auto d = receive(deadline);
            if (!d || match(*d)) return d;
        }
    }

    // Source-specific join; 0 or errno.
    int join(unsigned group, unsigned interface, unsigned source) {
        ip_mreq_source m{};
        m.imr_multiaddr.s_addr = group;
        m.imr_interface.s_addr = interface;
        m.imr_sourceaddr.s_addr = source;
        return ::setsockopt(fd_, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &m, sizeof m) == 0 ? 0 : errno;
    }
    int set_multicast_if(unsigned interface) {
        in_addr a{};
        a.s_addr = interface;
        return ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) == 0 ? 0 : errno;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A UDP port number that no socket holds at the moment.
inline uint16_t unused_udp_port() {
    Raw_udp probe = Raw_udp::open(INADDR_ANY, 0, false);
    return probe.ok() ? probe.port() : 0;
}

// ---------------------------------------------------------------------------------------------
// Process state
// ---------------------------------------------------------------------------------------------
inline int count_dir(char const* path) {
    int n = 0;
    DIR* d = ::opendir(path);
    if (d == nullptr) return -1;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}
inline int open_descriptors() { return count_dir("/proc/self/fd") - 1; } // less the directory's own

// True inside a private network namespace that holds only loopback, where a test may change lo
// (addresses, queueing) without touching the machine's own networks.
inline bool only_loopback_here() {
    if (std::getenv("QUON_NETNS_INSIDE") == nullptr) return false;
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) return false;
    bool only_lo = true;
    for (struct if_nameindex* i = list; i->if_index != 0 || i->if_name != nullptr; ++i) {
        if (std::string(i->if_name) != "lo") only_lo = false;
    }
    ::if_freenameindex(list);
    return only_lo;
}
inline int thread_count() { return count_dir("/proc/self/task"); }

// Waits for a condition that other threads bring about, polling it until the deadline.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds within = c_deadline) {
    auto deadline = Clock::now() + within;
    while (!pred()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs `body` and ends the process if it has not returned by the deadline: a hang must fail the
// test, not stall the suite.
template <class Body>
void within_deadline(char const* what, Body body, std::chrono::seconds deadline = c_stop_deadline) {
    auto done = std::async(std::launch::async, std::move(body));
    if (done.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return within " << deadline.count() << " s";
        std::fprintf(stderr, "%s hung\n", what);
        std::fflush(nullptr);
        std::_Exit(1);
    }
    done.get();
}

} // namespace raw_wire

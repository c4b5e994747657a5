// Support for the TCP relay tests: a fixture that runs the relay with a fake processor behind
// send_sdk, and raw peers made of plain sockets that speak the wire format byte by byte.
//
// The raw peers build and read headers and set-up blocks by byte offset on purpose: a test that
// used the library's own structures on both ends would pass with a fault shared by both.
//
// Header-only, because the unit and the concurrency executables of this directory both use it.
#pragma once

#include "src/Quon/INet_Relay/EPoll/relay.h"

#include <gtest/gtest.h>

#include <Quon36/Quon>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/memory.h"
#include "core/packet.h"

namespace relay_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Quon36::Address;
using Quon36::Token;

// Deadlines are generous: what these tests look for are hangs, not slowness.
constexpr auto c_deadline = std::chrono::seconds(20);
constexpr auto c_stop_deadline = std::chrono::seconds(30);
constexpr int64_t c_second = 1'000'000'000LL;
// A synthetic clock this far ahead of the last activity is past the 8 s limit.
constexpr int64_t c_past_limit = 9 * c_second;

// Time words as they travel: 10.0 s, 1.0 s and infinite.
constexpr uint16_t c_word_10s = 0xA023;
constexpr uint16_t c_word_1s = 0x8020;
constexpr uint16_t c_word_infinite = 0xFFFF;

// Message types used by the tests, as bytes.
namespace type {
constexpr uint8_t heartbeat = 0, ctrl = 1;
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
constexpr uint8_t event = 69, command_sync = 85;
} // namespace type

// The cancel of a return and the error return of a request, as the relay bounces them.
inline uint8_t cancel_of(uint8_t ret) {
    switch (ret) {
    case 17: return 19;
    case 22: return 29;
    case 25: return 27;
    case 37: return 39;
    case 33: return 35;
    case 41: return 43;
    case 49: return 51;
    case 57: return 59;
    default: ADD_FAILURE() << "no cancel for type " << int(ret); return 0xFF;
    }
}
inline uint8_t error_return_of(uint8_t request) {
    switch (request) {
    case 16: return 18;
    case 48: return 50;
    default: ADD_FAILURE() << "no error return for type " << int(request); return 0xFF;
    }
}

constexpr uint16_t c_connected_from_client = 0x8005;
constexpr uint16_t c_disconnected_from_client = 0x8006;
constexpr uint16_t c_connected_to_server = 0x8007;
constexpr uint16_t c_disconnected_from_server = 0x8008;

inline unsigned loopback() { return ::inet_addr("127.0.0.1"); }

// ---------------------------------------------------------------------------------------------
// Wire format by byte offsets (little-endian)
// ---------------------------------------------------------------------------------------------
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}
inline uint16_t get16(uint8_t const* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get32(uint8_t const* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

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

// The header fields a test chooses; data_size follows from the data unless overridden.
struct Frame_fields {
    uint8_t type = type::event;
    uint16_t gate_port = 0;
    uint16_t timeout = c_word_10s;
    uint16_t elapsed = c_word_1s;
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

// Recognisable data: byte i of a payload tagged `tag`.
inline std::vector<uint8_t> pattern(std::size_t n, uint32_t tag = 0) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 131u + tag * 7u + (i >> 8)) & 0xFF);
    return out;
}

// The 1024-byte set-up block: banner text, id at 892 (128 bytes), ports at 1020 and 1022.
constexpr std::size_t c_block_size = 1024;
constexpr std::size_t c_id_offset = 892;
constexpr std::size_t c_id_size = 128;

inline std::vector<uint8_t> make_block(std::string const& id, uint16_t port_of_sender,
                                       uint16_t port_of_receiver) {
    std::vector<uint8_t> b(c_block_size, 0);
    static char const banner[] = "raw test peer";
    std::memcpy(b.data(), banner, sizeof banner);
    std::memcpy(b.data() + c_id_offset, id.data(), std::min(id.size(), c_id_size));
    put16(&b[1020], port_of_sender);
    put16(&b[1022], port_of_receiver);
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
    uint16_t port_of_sender() const { return get16(&bytes[1020]); }
    uint16_t port_of_receiver() const { return get16(&bytes[1022]); }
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

inline sockaddr_in loopback_addr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = loopback();
    return a;
}

// Spaces the pieces of a deliberately split write so the relay sees them as separate reads.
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

    // Connects to 127.0.0.1:port. A receive buffer size, when given, is set before connecting so
    // the advertised window stays small.
    static Raw_peer connect_to(uint16_t port, int rcvbuf = 0) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return Raw_peer();
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a = loopback_addr(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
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

    // Sends `b` cut at the given offsets, pausing between pieces. Between pieces nothing may
    // arrive from the other end (it must wait for the whole of what it expects).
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

    std::optional<Block_view> read_block(Clock::time_point deadline) {
        Block_view b;
        b.bytes.resize(c_block_size);
        if (!read_exact(b.bytes.data(), c_block_size, deadline)) return std::nullopt;
        return b;
    }

    // The next frame; heartbeats (type 0 without data) are skipped unless asked for.
    std::optional<Frame> read_frame(bool skip_heartbeats = true, Clock::time_point deadline = Clock::now() + c_deadline) {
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
            if (skip_heartbeats && f.type() == type::heartbeat && n == 0) continue;
            return f;
        }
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

// ---------------------------------------------------------------------------------------------
// The fake processor behind send_sdk
// ---------------------------------------------------------------------------------------------

// What the relay handed up, copied at the moment it arrived.
struct Received {
    Head head{};
    std::vector<uint8_t> data;
    Address src, dst;
    std::string src_id, dst_id;
    bool src_id_null = true, dst_id_null = true;
    unsigned mct_if = 0;
    double timeout = 0, elapsed = 0;
    Quon36::Packet const* packet = nullptr; // the handed-up Packet, valid while the token is kept
    Token token;                              // kept (and later released) when the inbox took it
    std::thread::id thread;

    uint8_t type() const { return head_type(head); }
    uint16_t code() const { return head_code(head); }
    uint16_t msg_num() const { return head_msg_num(head); }
    int32_t error() const { return head_error(head); }
    uint16_t gate_port() const { return head_gate_port(head); }
    uint32_t data_size() const { return head_data_size(head); }
    bool is_notice(uint16_t c) const { return type() == type::ctrl && code() == c; }
};

class Inbox {
public:
    using Hook = void (*)(Received const&);

    // The function given to initialize_inet.
    static int sdk(Token token, Quon36::Packet* packet);

    template <class Pred>
    bool wait_for(Pred pred, std::chrono::milliseconds within = c_deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, within, [&] { return pred(items_); });
    }

    // Waits until `n` items match.
    template <class Match>
    bool wait_count(Match match, std::size_t n, std::chrono::milliseconds within = c_deadline) {
        return wait_for([&](std::vector<Received> const& items) {
            return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), match)) >= n;
        }, within);
    }

    template <class Match>
    std::size_t count(Match match) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count_if(items_.begin(), items_.end(), match));
    }

    template <class Match>
    std::optional<Received> find(Match match) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto const& r : items_)
            if (match(r)) return r;
        return std::nullopt;
    }

    template <class Match>
    std::vector<Received> all(Match match) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Received> out;
        for (auto const& r : items_)
            if (match(r)) out.push_back(r);
        return out;
    }

    std::vector<Received> snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }

    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

    // Releases every kept token and forgets everything.
    void clear() {
        std::vector<Received> items;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items.swap(items_);
        }
        for (auto& r : items) r.token.free();
    }

    // When set, the inbox refuses every token (the relay must release it).
    void set_refuse(bool refuse) { refuse_.store(refuse); }
    // Called on the relay's thread for every item, before it is stored.
    void set_hook(Hook hook) { hook_.store(hook); }
    std::size_t calls() const { return calls_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> items_;
    std::atomic<bool> refuse_{false};
    std::atomic<Hook> hook_{nullptr};
    std::atomic<std::size_t> calls_{0};
};

inline Inbox g_inbox;

inline int Inbox::sdk(Token token, Quon36::Packet* packet) {
    Inbox& in = g_inbox;
    in.calls_.fetch_add(1);
    Received r;
    std::memcpy(r.head.data(), packet->get_header(), r.head.size());
    r.src = packet->src;
    r.dst = packet->dst;
    r.src_id_null = packet->src.id == nullptr;
    r.dst_id_null = packet->dst.id == nullptr;
    if (!r.src_id_null) r.src_id = packet->src.id;
    if (!r.dst_id_null) r.dst_id = packet->dst.id;
    r.mct_if = packet->mct_if;
    r.timeout = packet->timeout;
    r.elapsed = packet->elapsed;
    r.thread = std::this_thread::get_id();
    if (token.get_header_packet() != packet) ADD_FAILURE() << "send_sdk: packet is not the token's header";
    uint32_t n = head_data_size(r.head);
    if (n > 0) {
        if (!token.has_data()) {
            ADD_FAILURE() << "send_sdk: data_size " << n << " without a data block";
        } else {
            auto const* d = static_cast<uint8_t const*>(token.get_data());
            r.data.assign(d, d + n);
        }
    }
    if (Hook hook = in.hook_.load()) hook(r);
    bool refuse = in.refuse_.load();
    if (!refuse) {
        r.token = token;
        r.packet = packet;
    }
    {
        std::lock_guard<std::mutex> lock(in.mutex_);
        in.items_.push_back(std::move(r));
    }
    in.cv_.notify_all();
    return refuse ? 1 : 0;
}

// Matchers.
inline auto notice(uint16_t code) {
    return [code](Received const& r) { return r.is_notice(code); };
}
inline auto notice_from(uint16_t code, uint16_t src_port) {
    return [code, src_port](Received const& r) { return r.is_notice(code) && r.src.port == src_port; };
}
inline auto of_type(uint8_t t) {
    return [t](Received const& r) { return r.type() == t; };
}
inline auto message(uint8_t t, uint16_t msg_num) {
    return [t, msg_num](Received const& r) { return r.type() == t && r.msg_num() == msg_num; };
}

// ---------------------------------------------------------------------------------------------
// Messages handed to the relay
// ---------------------------------------------------------------------------------------------
struct Message_fields {
    uint8_t type = type::event;
    uint16_t code = 7;
    uint16_t msg_num = 1;
    int32_t error = 0;
    std::vector<uint8_t> data;
    Address src;
    Address dst;
    uint16_t gate_port = 0; // what the packet carries before the relay sets it
    double timeout = 10.0;
};

inline Token make_message(Message_fields const& s) {
    Token t;
    if (t.alloc_header() != 0) {
        ADD_FAILURE() << "no header block";
        return Token();
    }
    Quon36::Packet* p = t.get_header_packet();
    p->initialize_packet(loopback(), Quon36::steady_clock::now(), s.timeout);
    p->initialize_header(static_cast<unsigned>(s.data.size()), s.msg_num, static_cast<Quon36::EMsg>(s.type),
                         s.code, s.error);
    p->set_client_gate_port(s.gate_port);
    p->src = s.src;
    p->dst = s.dst;
    if (!s.data.empty()) {
        if (t.alloc_data(static_cast<unsigned>(s.data.size())) != 0) {
            ADD_FAILURE() << "no data block of " << s.data.size();
            t.free();
            return Token();
        }
        std::memcpy(t.get_data(), s.data.data(), s.data.size());
    }
    return t;
}

// The frame the relay must put on the wire for `s` (the time words are those of 10 s and 0).
inline Frame expected_frame(Message_fields const& s, uint16_t gate_port) {
    Frame_fields f;
    f.type = s.type;
    f.gate_port = gate_port;
    f.timeout = c_word_10s;
    f.elapsed = 0;
    f.code = s.code;
    f.msg_num = s.msg_num;
    f.error = s.error;
    f.data = s.data;
    return make_frame(f);
}

// ---------------------------------------------------------------------------------------------
// Process state
// ---------------------------------------------------------------------------------------------
inline int open_descriptors() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - 1; // the directory's own descriptor
}

inline bool sigpipe_is_default() {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) != 0) return false;
    return old.sa_handler == SIG_DFL;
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

// The three housekeeping steps with one synthetic time, in the order inet_interval_event runs them.
inline void housekeeping(Quon36::clock_ns now) {
    Quon36::timer_cancel_connect(now);
    Quon36::timer_shutdown_server(now);
    Quon36::timer_shutdown_client(now);
}

inline bool in_table(std::map<Address, Quon36::Epoll_overlapped_tcp*> const& table, Address a) {
    std::lock_guard<std::recursive_mutex> lock(Quon36::g_client_lock);
    return table.count(a) != 0;
}
inline bool is_parked(Address stub) { return in_table(Quon36::g_connect_fail_map, stub); }
inline bool is_connecting(Address stub) { return in_table(Quon36::g_connect_map, stub); }
inline bool is_established_client(Address stub) { return in_table(Quon36::g_establish_client_map, stub); }

// Waits for a condition on process state that the relay's threads change.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds within = c_deadline) {
    auto deadline = Clock::now() + within;
    while (!pred()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Links: one established connection between the relay and a raw peer
// ---------------------------------------------------------------------------------------------
enum class Side { accepted, outgoing };

inline char const* side_name(Side s) { return s == Side::accepted ? "accepted" : "outgoing"; }
inline std::string side_param_name(::testing::TestParamInfo<Side> const& p) { return side_name(p.param); }

struct Link {
    Side side = Side::accepted;
    Raw_peer peer;         // the raw far end
    Raw_listener listener; // outgoing side: the raw stub's listener
    Address local;         // the relay's end: its stub (accepted) or its proxy (outgoing)
    Address far;           // the key the relay sends by: the proxy's or the stub's address
    uint16_t wire_gate = 0; // client_gate_port the relay writes into frames it sends

    uint16_t up_code() const { return side == Side::accepted ? c_connected_from_client : c_connected_to_server; }
    uint16_t lost_code() const {
        return side == Side::accepted ? c_disconnected_from_client : c_disconnected_from_server;
    }
    // The returns this side acknowledges, each with its acknowledgement, and the other four.
    static std::vector<std::pair<uint8_t, uint8_t>> acked_returns(Side s) {
        if (s == Side::accepted)
            return {{type::callback_return, type::callback_return_ack},
                    {type::signalback_return, type::signalback_return_ack},
                    {type::delegate_callback_return, type::delegate_callback_return_ack},
                    {type::delegate_signalback_return, type::delegate_signalback_return_ack}};
        return {{type::signal_return, type::signal_return_ack},
                {type::delegate_signal_return, type::delegate_signal_return_ack},
                {type::call_return, type::call_return_ack},
                {type::delegate_call_return, type::delegate_call_return_ack}};
    }
    static Side other(Side s) { return s == Side::accepted ? Side::outgoing : Side::accepted; }

    // Queues a message to the far end the way the processor would.
    int send(Token t) {
        Quon36::Packet* p = t.get_header_packet();
        return side == Side::accepted ? Quon36::send_tcp_server(far, t, p) : Quon36::send_tcp_client(far, t, p);
    }
    int send(Message_fields s) {
        s.src = local;
        s.dst = far;
        Token t = make_message(s);
        int rc = send(t);
        if (rc != 0) t.free();
        return rc;
    }
    Message_fields draft(uint8_t t, uint16_t msg_num, std::vector<uint8_t> data = {}) const {
        Message_fields s;
        s.type = t;
        s.msg_num = msg_num;
        s.data = std::move(data);
        s.src = local;
        s.dst = far;
        return s;
    }
    // A notice or message that belongs to this link.
    bool is_from(Received const& r) const { return r.src.port == far.port; }
};

inline char const* const c_proxy_id = "proxy-7";
inline char const* const c_stub_name = "stub-3";
inline char const* const c_raw_stub_name = "raw-stub-9";
constexpr uint16_t c_raw_stub_gate = 0x4321; // the relay proxy's port as the raw stub claims to know it

// Runs the relay for one test: initialise, start, and on the way out stop, finalise and check
// that nothing leaked (records, blocks, descriptors) and that SIGPIPE kept its default action.
class Relay_test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sigpipe_is_default()) << "the test process must start with the default SIGPIPE action";
        base_fds_ = open_descriptors();
        Quon36::initialize_memory();
        base_blocks_ = Quon36::gp_memory->get_live_blocks();
        g_inbox.clear();
        g_inbox.set_refuse(false);
        g_inbox.set_hook(nullptr);
        ASSERT_EQ(Quon36::initialize_inet(&Inbox::sdk), 0);
        initialized_ = true;
        configure();
        Quon36::start_inet();
        running_ = true;
    }

    void TearDown() override {
        stop_relay();
        if (initialized_) {
            Quon36::finalize_inet();
            initialized_ = false;
        }
        EXPECT_EQ(Quon36::live_tcp_records(), 0) << "records left after finalize_inet";
        g_inbox.set_hook(nullptr);
        g_inbox.clear();
        if (Quon36::gp_memory != nullptr) {
            EXPECT_EQ(Quon36::gp_memory->get_live_blocks(), base_blocks_) << "blocks leaked or released twice";
        }
        Quon36::finalize_memory();
        Quon36::g_auto_disconnect = true;
        close_everything();
        EXPECT_EQ(open_descriptors(), base_fds_) << "descriptors left open";
        EXPECT_TRUE(sigpipe_is_default()) << "the library changed the SIGPIPE action";
    }

    // Between initialize_inet and start_inet: tests set configuration globals here.
    virtual void configure() {}
    // Closes the raw sockets a test keeps in the fixture, before descriptors are counted.
    virtual void close_everything() {}

    // Stops the relay threads (once); everything the relay hands up has arrived afterwards.
    void stop_relay() {
        if (!running_) return;
        running_ = false;
        within_deadline("stop_inet", [] { Quon36::stop_inet(); });
    }

    // Opens a stub endpoint on a port the system chooses.
    Address open_stub(char const* name = c_stub_name) {
        Address a(0, 0, name);
        int rc = Quon36::add_server(&a);
        EXPECT_EQ(rc, 0) << "add_server";
        EXPECT_NE(a.port, 0) << "add_server did not report the chosen port";
        return a;
    }

    // A raw proxy connects to the relay's stub and completes the set-up exchange. The block's
    // port_of_receiver is the stub's port unless given.
    bool connect_raw_proxy(Address stub, Link* link, char const* id = c_proxy_id, int rcvbuf = 0,
                           std::optional<uint16_t> receiver = std::nullopt) {
        link->side = Side::accepted;
        link->local = Address(loopback(), stub.port, stub.id);
        link->peer = Raw_peer::connect_to(stub.port, rcvbuf);
        if (!link->peer.ok()) {
            ADD_FAILURE() << "connect to stub port " << stub.port;
            return false;
        }
        uint16_t mine = link->peer.local_port();
        link->far = Address(loopback(), mine, id);
        link->wire_gate = 0;
        if (!link->peer.send_bytes(make_block(id, mine, receiver.value_or(stub.port)))) return false;
        auto answer = link->peer.read_block(Clock::now() + c_deadline);
        if (!answer) {
            ADD_FAILURE() << "no set-up block from the stub";
            return false;
        }
        if (!g_inbox.wait_count(notice_from(c_connected_from_client, mine), 1)) {
            ADD_FAILURE() << "no 0x8005 for proxy port " << mine;
            return false;
        }
        return true;
    }

    // The relay opens a proxy link to a raw stub, which completes the set-up exchange.
    bool connect_raw_stub(Link* link, char const* proxy_id = c_proxy_id, int rcvbuf = 0) {
        link->side = Side::outgoing;
        link->listener = Raw_listener::open(16, rcvbuf);
        if (!link->listener.ok()) {
            ADD_FAILURE() << "raw stub listener";
            return false;
        }
        link->far = Address(loopback(), link->listener.port());
        int rc = Quon36::add_client(link->far, proxy_id);
        if (rc != 0) {
            ADD_FAILURE() << "add_client: " << rc;
            return false;
        }
        link->peer = link->listener.accept();
        if (!link->peer.ok()) {
            ADD_FAILURE() << "the relay did not connect to the raw stub";
            return false;
        }
        auto block = link->peer.read_block(Clock::now() + c_deadline);
        if (!block) {
            ADD_FAILURE() << "no set-up block from the proxy";
            return false;
        }
        if (!link->peer.send_bytes(make_block(c_raw_stub_name, link->listener.port(), c_raw_stub_gate))) return false;
        if (!g_inbox.wait_count(notice_from(c_connected_to_server, link->listener.port()), 1)) {
            ADD_FAILURE() << "no 0x8007 for stub port " << link->listener.port();
            return false;
        }
        link->local = Address(loopback(), c_raw_stub_gate, proxy_id);
        link->wire_gate = c_raw_stub_gate;
        return true;
    }

    bool open_link(Side side, Link* link, int rcvbuf = 0) {
        if (side == Side::accepted) {
            if (stub_.port == 0) stub_ = open_stub();
            return connect_raw_proxy(stub_, link, c_proxy_id, rcvbuf);
        }
        return connect_raw_stub(link, c_proxy_id, rcvbuf);
    }

    // A frame from the raw peer that the relay hands up; once it is in the inbox, the relay's
    // receive thread has handled everything that arrived before it on any connection.
    bool receive_barrier(Link& link) {
        static std::atomic<uint16_t> next{50000};
        uint16_t n = next.fetch_add(1);
        Frame_fields f;
        f.type = type::event;
        f.code = 0xBA;
        f.msg_num = n;
        if (!link.peer.send_frame(make_frame(f))) return false;
        return g_inbox.wait_count([n](Received const& r) { return r.type() == type::event && r.code() == 0xBA && r.msg_num() == n; }, 1);
    }

    Address stub_;
    std::size_t base_blocks_ = 0;
    int base_fds_ = 0;
    bool initialized_ = false;
    bool running_ = false;
};

} // namespace relay_test

// ---------------------------------------------------------------------------------------------
// UDP: raw datagram sockets, and datagrams queued through the relay
// ---------------------------------------------------------------------------------------------
#ifndef IP_MULTICAST_ALL
#define IP_MULTICAST_ALL 49
#endif

namespace relay_test {

// The types that travel by UDP.
namespace type {
constexpr uint8_t ctrl_datagram = 3, datagram = 6, information_udp = 118;
constexpr uint8_t command_udp = 86;
} // namespace type

inline unsigned ipv4(char const* text) { return ::inet_addr(text); }
inline std::string ip_text(unsigned ip) {
    in_addr a{};
    a.s_addr = ip;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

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
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = ip;
        if (::bind(u.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) u.close();
        return u;
    }

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint16_t port() const { return local_port_of(fd_); }

    bool send_to(unsigned ip, uint16_t port, void const* data, std::size_t n) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = ip;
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

// True when a plain socket, without SO_REUSEADDR, can bind the port on every address: no socket
// of this process holds it.
inline bool udp_port_free(uint16_t port) { return Raw_udp::open(INADDR_ANY, port, false).ok(); }

inline bool tcp_port_free(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = INADDR_ANY;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A UDP port number that no socket holds at the moment.
inline uint16_t unused_udp_port() {
    Raw_udp probe = Raw_udp::open(INADDR_ANY, 0, false);
    return probe.ok() ? probe.port() : 0;
}

// The bytes of a datagram as a peer sends it: one frame, header and data.
inline std::vector<uint8_t> datagram_bytes(uint8_t t, uint16_t msg_num, std::vector<uint8_t> data = {},
                                           uint16_t gate_port = 0, uint16_t code = 7) {
    Frame_fields f;
    f.type = t;
    f.msg_num = msg_num;
    f.code = code;
    f.gate_port = gate_port;
    Head h = make_head(f, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> out(h.size() + data.size());
    std::copy(h.begin(), h.end(), out.begin());
    std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(h.size()));
    return out;
}

// A datagram the way the library queues one: from the relay's socket of `port` to ip:port.
inline Message_fields datagram_draft(unsigned ip, uint16_t port, uint8_t t, uint16_t msg_num,
                                     std::vector<uint8_t> data = {}) {
    Message_fields s;
    s.type = t;
    s.msg_num = msg_num;
    s.data = std::move(data);
    s.src = Address(loopback(), port);
    s.dst = Address(ip, port);
    return s;
}

// Queues it with send_udp; the relay owns the token whatever the result.
inline int send_datagram(Message_fields const& s, unsigned mct_if = loopback()) {
    Token t = make_message(s);
    if (t.header == 0) return -1;
    Quon36::Packet* p = t.get_header_packet();
    p->set_mct_if(mct_if);
    return Quon36::send_udp(t, p);
}

// A datagram handed up, by the port of the relay's socket that took it.
inline auto datagram_at(uint16_t port, uint16_t msg_num) {
    return [port, msg_num](Received const& r) { return r.dst.port == port && r.msg_num() == msg_num; };
}
inline auto any_at(uint16_t port) {
    return [port](Received const& r) { return r.dst.port == port; };
}

// UDP counters of this network namespace (/proc/net/snmp): the only UDP traffic in a test's
// private namespace is its own, so these account for datagrams the system dropped.
struct Udp_counters {
    long long in_datagrams = -1, rcvbuf_errors = -1, in_errors = -1;
    bool ok() const { return in_datagrams >= 0; }
};

inline Udp_counters read_udp_counters() {
    Udp_counters c;
    FILE* f = std::fopen("/proc/net/snmp", "r");
    if (f == nullptr) return c;
    char names[1024], values[1024];
    while (std::fgets(names, sizeof names, f) != nullptr && std::fgets(values, sizeof values, f) != nullptr) {
        if (std::strncmp(names, "Udp: ", 5) != 0) continue;
        std::vector<std::string> keys, nums;
        for (char* k = std::strtok(names + 5, " \n"); k != nullptr; k = std::strtok(nullptr, " \n")) keys.push_back(k);
        for (char* v = std::strtok(values + 5, " \n"); v != nullptr; v = std::strtok(nullptr, " \n")) nums.push_back(v);
        for (std::size_t i = 0; i < keys.size() && i < nums.size(); ++i) {
            long long n = std::atoll(nums[i].c_str());
            if (keys[i] == "InDatagrams") c.in_datagrams = n;
            if (keys[i] == "RcvbufErrors") c.rcvbuf_errors = n;
            if (keys[i] == "InErrors") c.in_errors = n;
        }
        break;
    }
    std::fclose(f);
    return c;
}

} // namespace relay_test

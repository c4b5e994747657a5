// Support for the processor tests: the library started for real over the relay, with small fake
// stub and proxy cores behind g_core_hooks, and raw TCP peers made of plain sockets that speak the
// wire format byte by byte (a peer built from the library's own structures would share its faults).
//
// Header-only, because the unit and the concurrency executables of this directory both use it.
#pragma once

#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/Quon_processor/processor.h"

#include <gtest/gtest.h>

#include <Quon36/Quon>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/memory.h"
#include "core/packet.h"

namespace proc_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Quon36::Address;
using Quon36::Proxy;
using Quon36::Stub;
using Quon36::Token;

// Deadlines are generous: what these tests look for are hangs and wrong answers, not slowness.
constexpr auto c_deadline = std::chrono::seconds(20);
constexpr double c_deadline_s = 20.0;

// Time words as they travel: 10.0 s, 2^-32 s (spent as soon as any time passes) and infinite.
constexpr uint16_t c_word_10s = 0xA023;
constexpr uint16_t c_word_tiny = 0x8000;
constexpr uint16_t c_word_infinite = 0xFFFF;

constexpr uint16_t c_connected_from_client = 0x8005;
constexpr uint16_t c_disconnected_from_client = 0x8006;
constexpr uint16_t c_connected_to_server = 0x8007;
constexpr uint16_t c_disconnected_from_server = 0x8008;

constexpr int32_t c_err_object_is_not_exist = static_cast<int32_t>(0x80000002u);
constexpr int32_t c_err_remote_timeout = static_cast<int32_t>(0x80000005u);
constexpr int32_t c_err_busy = static_cast<int32_t>(0x80000006u);
constexpr int32_t c_err_shutdown = static_cast<int32_t>(0x80000007u);
constexpr int32_t c_err_local_timeout = static_cast<int32_t>(0xC0000000u);
constexpr int32_t c_err_disconnected_tcp = static_cast<int32_t>(0xC0000009u);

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

struct Frame_fields {
    uint8_t type = 69;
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

    uint8_t type() const { return head[1]; }
    uint16_t gate_port() const { return get16(&head[2]); }
    uint16_t timeout_word() const { return get16(&head[4]); }
    uint16_t code() const { return get16(&head[8]); }
    uint16_t msg_num() const { return get16(&head[10]); }
    int32_t error() const { return static_cast<int32_t>(get32(&head[12])); }
    uint32_t data_size() const { return get32(&head[16]); }

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(head.begin(), head.end());
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }
};

inline Frame make_frame(Frame_fields const& s) {
    Frame f;
    f.head[0] = 2;
    f.head[1] = s.type;
    put16(&f.head[2], s.gate_port);
    put16(&f.head[4], s.timeout);
    put16(&f.head[6], s.elapsed);
    put16(&f.head[8], s.code);
    put16(&f.head[10], s.msg_num);
    put32(&f.head[12], static_cast<uint32_t>(s.error));
    put32(&f.head[16], static_cast<uint32_t>(s.data.size()));
    f.data = s.data;
    return f;
}

inline Frame make_frame(uint8_t type, uint16_t msg_num, uint16_t code = 7, std::vector<uint8_t> data = {},
                        uint16_t timeout = c_word_10s) {
    Frame_fields f;
    f.type = type;
    f.msg_num = msg_num;
    f.code = code;
    f.data = std::move(data);
    f.timeout = timeout;
    return make_frame(f);
}

inline std::vector<uint8_t> pattern(std::size_t n, uint32_t tag = 0) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 131u + tag * 7u) & 0xFF);
    return out;
}

// The 1024-byte set-up block: banner text, id at 892 (128 bytes), ports at 1020 and 1022.
constexpr std::size_t c_block_size = 1024;

inline std::vector<uint8_t> make_block(std::string const& id, uint16_t port_of_sender, uint16_t port_of_receiver) {
    std::vector<uint8_t> b(c_block_size, 0);
    static char const banner[] = "raw processor test peer";
    std::memcpy(b.data(), banner, sizeof banner);
    std::memcpy(b.data() + 892, id.data(), std::min<std::size_t>(id.size(), 127));
    put16(&b[1020], port_of_sender);
    put16(&b[1022], port_of_receiver);
    return b;
}

// Acknowledgements the relay sends for returns it received; never an answer of the processor.
inline bool is_ack_type(uint8_t t) {
    switch (t) {
    case 20: case 28: case 30: case 36: case 44: case 45: case 52: case 60: return true;
    default: return false;
    }
}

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

inline sockaddr_in loopback_addr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = loopback();
    return a;
}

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

    static Raw_peer connect_to(uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return Raw_peer();
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a = loopback_addr(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return Raw_peer();
        }
        return Raw_peer(fd);
    }

    bool ok() const { return fd_ >= 0; }
    uint16_t local_port() const { return local_port_of(fd_); }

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

    bool read_block(Clock::time_point deadline = Clock::now() + c_deadline) {
        std::vector<uint8_t> b(c_block_size);
        return read_exact(b.data(), b.size(), deadline);
    }

    // The next frame that is not a heartbeat or an acknowledgement.
    std::optional<Frame> read_frame(Clock::time_point deadline = Clock::now() + c_deadline) {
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
            if ((f.type() == 0 && n == 0) || is_ack_type(f.type())) continue;
            return f;
        }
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

    static Raw_listener open() {
        Raw_listener l;
        l.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (l.fd_ < 0) return l;
        sockaddr_in a = loopback_addr(0);
        if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd_, 16) != 0) {
            l.close();
            return l;
        }
        l.port_ = local_port_of(l.fd_);
        return l;
    }

    bool ok() const { return fd_ >= 0; }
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

// One UDP socket driven by hand, bound to ip:port (network-order ip). SO_REUSEADDR, which the
// relay's own sockets have, lets it share a port number with them on another address.
class Raw_udp {
public:
    Raw_udp() = default;
    Raw_udp(Raw_udp&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Raw_udp(Raw_udp const&) = delete;
    Raw_udp& operator=(Raw_udp const&) = delete;
    ~Raw_udp() { close(); }

    static Raw_udp open(unsigned ip, uint16_t port) {
        Raw_udp u;
        u.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (u.fd_ < 0) return u;
        int one = 1;
        ::setsockopt(u.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = ip;
        if (::bind(u.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) u.close();
        return u;
    }
    bool ok() const { return fd_ >= 0; }
    bool send_to(unsigned ip, uint16_t port, Frame const& f) {
        std::vector<uint8_t> b = f.bytes();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = ip;
        return ::sendto(fd_, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               static_cast<ssize_t>(b.size());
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
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = INADDR_ANY;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = local_port_of(fd);
    ::close(fd);
    return port;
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

// The thread count before the library starts. A runtime may add a helper thread of its own with
// the first thread the process creates (ThreadSanitizer does): make it exist before counting.
inline int baseline_threads() {
    int with_it = 0;
    std::thread([&] { with_it = thread_count(); }).join();
    // A joined thread may still be listed for a moment while it exits.
    eventually([&] { return thread_count() < with_it; });
    return thread_count();
}

// Runs `body` and ends the process if it has not returned by the deadline: a hang must fail the
// test, not stall the suite.
template <class Body>
void within_deadline(char const* what, Body body, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    auto done = std::async(std::launch::async, std::move(body));
    if (done.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return within " << deadline.count() << " s";
        std::fprintf(stderr, "%s hung\n", what);
        std::fflush(nullptr);
        std::_Exit(1);
    }
    done.get();
}

// Shuts the library down; the block store reports on standard error any message block still
// live then, so nothing left in the pipe, a serial queue or a pending record may be forgotten.
inline void finalize_checked() {
    ::testing::internal::CaptureStderr();
    within_deadline("finalize", [] { Quon36::finalize(); });
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("still live"), std::string::npos) << said;
}

inline std::size_t pipe_depth() { return Quon36::gp_processor->size(); }
inline bool wait_pipe(std::size_t n) {
    return eventually([n] { return pipe_depth() >= n; });
}

// ---------------------------------------------------------------------------------------------
// Fake stub and proxy cores
// ---------------------------------------------------------------------------------------------

// One message as a fake dispatcher saw it, copied at the moment of the call.
struct Dispatched {
    void* target = nullptr;
    bool to_stub = false;
    uint8_t type = 0;
    uint16_t code = 0;
    uint16_t msg_num = 0;
    uint16_t gate = 0;
    int32_t error = 0;
    Address src, dst;
    std::vector<uint8_t> data;
    std::thread::id thread;
    bool as_listener = false;
};

inline auto ctrl_of(uint16_t code) {
    return [code](Dispatched const& d) { return d.type == 1 && d.code == code; };
}
inline auto of_type(uint8_t t) {
    return [t](Dispatched const& d) { return d.type == t; };
}

class Fake_cores {
public:
    using Hook = std::function<void(Dispatched const&)>;

    // Points the processor's hooks at the fakes.
    void install() {
        Quon36::Core_hooks h;
        h.adapter_stub = [](Stub* s, Token t) { instance().dispatched(s, true, t); };
        h.adapter_proxy = [](Proxy* p, Token t) { instance().dispatched(p, false, t); };
        h.destroy_stub = [](Stub* s) { instance().destroyed(s); };
        h.destroy_proxy = [](Proxy* p) { instance().destroyed(p); };
        h.proxy_name = [](Proxy*) -> char const* { return "fake-proxy"; };
        Quon36::g_core_hooks = h;
    }

    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.clear();
        destroyed_.clear();
        hook_ = nullptr;
        destroy_hook_ = nullptr;
    }

    // Runs inside the dispatcher, on the dispatching thread, before the message is recorded.
    // Set while no message can be dispatched.
    void set_hook(Hook hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }
    // Runs inside destroy_force of a fake core (the library lock held exclusively).
    void set_destroy_hook(std::function<void(void*)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        destroy_hook_ = std::move(hook);
    }

    template <class Match>
    bool wait_count(Match match, std::size_t n, std::chrono::milliseconds within = c_deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, within, [&] {
            return static_cast<std::size_t>(std::count_if(items_.begin(), items_.end(), match)) >= n;
        });
    }
    bool wait_size(std::size_t n, std::chrono::milliseconds within = c_deadline) {
        return wait_count([](Dispatched const&) { return true; }, n, within);
    }
    template <class Match>
    std::vector<Dispatched> all(Match match) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Dispatched> out;
        for (auto const& d : items_)
            if (match(d)) out.push_back(d);
        return out;
    }
    std::vector<Dispatched> all() {
        return all([](Dispatched const&) { return true; });
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
    std::vector<void*> destroyed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return destroyed_;
    }

    static Fake_cores& instance() {
        static Fake_cores cores;
        return cores;
    }

private:
    void dispatched(void* target, bool to_stub, Token token) {
        Quon36::Packet const* p = token.get_header_packet();
        Dispatched d;
        d.target = target;
        d.to_stub = to_stub;
        if (p != nullptr) {
            d.type = static_cast<uint8_t>(p->header.type);
            d.code = p->header.code;
            d.msg_num = p->header.msg_num;
            d.gate = p->header.client_gate_port;
            d.error = p->header.error;
            d.src = p->src;
            d.dst = p->dst;
            if (p->header.data_size != 0 && token.has_data()) {
                auto const* b = static_cast<uint8_t const*>(token.get_data());
                d.data.assign(b, b + p->header.data_size);
            }
        } else {
            ADD_FAILURE() << "a dispatcher was handed a token without a header";
        }
        d.thread = std::this_thread::get_id();
        d.as_listener = Quon36::Quon_processor::is_listen_thread();
        Hook hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hook = hook_;
        }
        if (hook) hook(d);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(d));
        }
        cv_.notify_all();
    }

    void destroyed(void* core) {
        std::function<void(void*)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hook = destroy_hook_;
        }
        if (hook) hook(core);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            destroyed_.push_back(core);
        }
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Dispatched> items_;
    std::vector<void*> destroyed_;
    Hook hook_;
    std::function<void(void*)> destroy_hook_;
};

inline Fake_cores& cores() { return Fake_cores::instance(); }

// Distinct handles for the fakes: only their values matter to the processor.
inline Stub* fake_stub(int i) {
    static char handles[16];
    return reinterpret_cast<Stub*>(&handles[i]);
}
inline Proxy* fake_proxy(int i) {
    static char handles[16];
    return reinterpret_cast<Proxy*>(&handles[i]);
}

// Registry calls, under the library lock held exclusively as their callers hold it.
inline Address register_stub(Stub* stub, char const* name = nullptr) {
    Address a(0, 0, name);
    std::unique_lock<std::shared_mutex> lock(Quon36::gp_processor->mutex);
    int rc = Quon36::gp_processor->create_stub(&a, stub);
    EXPECT_EQ(rc, 0) << "create_stub";
    EXPECT_NE(a.port, 0) << "create_stub did not report the chosen port";
    return a;
}
inline void unregister_stub(Address a) {
    std::unique_lock<std::shared_mutex> lock(Quon36::gp_processor->mutex);
    Quon36::gp_processor->destroy_stub(a);
}
inline int register_proxy(Address stub, Proxy* proxy, char const* user = "raw-test-user") {
    std::unique_lock<std::shared_mutex> lock(Quon36::gp_processor->mutex);
    return Quon36::gp_processor->create_proxy(stub, proxy, user);
}
inline void unregister_proxy(Address stub) {
    std::unique_lock<std::shared_mutex> lock(Quon36::gp_processor->mutex);
    Quon36::gp_processor->destroy_proxy(stub);
}

// ---------------------------------------------------------------------------------------------
// Handshakes of raw peers
// ---------------------------------------------------------------------------------------------
inline char const* const c_raw_proxy_id = "raw-proxy";
inline char const* const c_raw_stub_id = "raw-stub";
constexpr uint16_t c_raw_stub_gate = 0x4321; // the relay proxy's port as the raw stub claims to know it

// A raw proxy connects to the stub port and completes the set-up exchange as the connecting side.
inline Raw_peer connect_raw_proxy(uint16_t stub_port) {
    Raw_peer peer = Raw_peer::connect_to(stub_port);
    if (!peer.ok()) {
        ADD_FAILURE() << "connect to stub port " << stub_port;
        return peer;
    }
    if (!peer.send_bytes(make_block(c_raw_proxy_id, peer.local_port(), stub_port)) || !peer.read_block()) {
        ADD_FAILURE() << "set-up exchange with stub port " << stub_port;
        peer.close();
    }
    return peer;
}

// The relay has been asked to connect to `listener` (create_proxy or add_client): the raw stub
// accepts and completes the set-up exchange as the accepting side.
inline Raw_peer accept_raw_stub(Raw_listener& listener) {
    Raw_peer peer = listener.accept();
    if (!peer.ok()) {
        ADD_FAILURE() << "the relay did not connect to the raw stub on port " << listener.port();
        return peer;
    }
    if (!peer.read_block() || !peer.send_bytes(make_block(c_raw_stub_id, listener.port(), c_raw_stub_gate))) {
        ADD_FAILURE() << "set-up exchange with the relay's proxy link";
        peer.close();
    }
    return peer;
}

// The sides of a link seen from the library: a fake stub with an accepted connection from a raw
// proxy, or a fake proxy with an outgoing connection to a raw stub.
enum class Side { stub, proxy };
inline char const* side_name(Side s) { return s == Side::stub ? "stub" : "proxy"; }

// A return that nobody waits for, sent by the raw peer: reply matching answers it at once with
// its cancel on the same connection, without the pipe. Whatever the library sent on that
// connection before the cancel was sent before the return arrived.
constexpr uint16_t c_barrier_code = 0xBA;
inline uint8_t barrier_return(Side s) { return s == Side::stub ? 17 : 49; } // from a proxy / a stub
inline uint8_t barrier_cancel(Side s) { return s == Side::stub ? 19 : 51; }

// Sends a barrier and reads up to its cancel; returns the frames that came before it.
inline std::optional<std::vector<Frame>> frames_before_barrier(Raw_peer& peer, Side s, uint16_t msg_num) {
    if (!peer.send_frame(make_frame(barrier_return(s), msg_num, c_barrier_code))) {
        ADD_FAILURE() << "barrier not sent";
        return std::nullopt;
    }
    std::vector<Frame> before;
    for (;;) {
        auto f = peer.read_frame();
        if (!f) {
            ADD_FAILURE() << "no cancel for the barrier " << msg_num;
            return std::nullopt;
        }
        if (f->type() == barrier_cancel(s) && f->code() == c_barrier_code && f->msg_num() == msg_num) return before;
        before.push_back(*f);
    }
}

// ---------------------------------------------------------------------------------------------
// The library started for one test
// ---------------------------------------------------------------------------------------------
struct Link;

class Processor_test : public ::testing::Test {
protected:
    virtual unsigned threads() const { return 0; }
    virtual unsigned tcp_limit() const { return 16; }
    virtual unsigned udp_limit() const { return 1; }

    void SetUp() override {
        base_fds_ = open_descriptors();
        base_threads_ = baseline_threads();
        cores().reset();
        cores().install();
        udp_port_ = unused_udp_port();
        ASSERT_NE(udp_port_, 0);
        Quon36::initialize(threads(), tcp_limit(), udp_limit(), udp_port_);
        ASSERT_NE(Quon36::gp_processor, nullptr);
    }

    void TearDown() override {
        if (Quon36::gp_processor != nullptr) {
            for (Address a : stubs_) unregister_stub(a);
            for (Address a : proxies_) unregister_proxy(a);
            for (Address a : bare_servers_) Quon36::del_server(a);
            for (Address a : bare_clients_) Quon36::del_client(a);
            finalize_checked();
        }
        EXPECT_EQ(Quon36::gp_processor, nullptr);
        Quon36::g_core_hooks = {};
        cores().reset();
        EXPECT_TRUE(eventually([&] { return thread_count() == base_threads_; }))
            << thread_count() << " threads, " << base_threads_ << " before the start";
        EXPECT_EQ(open_descriptors(), base_fds_) << "descriptors left open";
    }

    // A fake stub on a port the system chooses, removed at the end of the test.
    Address add_stub(Stub* stub) {
        Address a = register_stub(stub);
        stubs_.push_back(a);
        return a;
    }
    void remove_stub(Address a) {
        unregister_stub(a);
        stubs_.erase(std::remove_if(stubs_.begin(), stubs_.end(), [&](Address s) { return s.port == a.port; }),
                     stubs_.end());
    }
    // A stub port of the relay that no stub is registered for.
    Address add_bare_server() {
        Address a(0, 0, nullptr);
        EXPECT_EQ(Quon36::add_server(&a), 0);
        bare_servers_.push_back(a);
        return a;
    }

    // A fake proxy linked to a raw stub that listens on `listener`; the raw stub's end comes back.
    Raw_peer add_proxy(Raw_listener& listener, Proxy* proxy) {
        Address a = listener.address();
        EXPECT_EQ(register_proxy(a, proxy), 0);
        proxies_.push_back(a);
        return accept_raw_stub(listener);
    }
    // A proxy link of the relay that no proxy is registered for.
    Raw_peer add_bare_client(Raw_listener& listener) {
        Address a = listener.address();
        EXPECT_EQ(Quon36::add_client(a, "bare-link"), 0);
        bare_clients_.push_back(a);
        return accept_raw_stub(listener);
    }

    // A link of either side, set up; its connection notice is still to be handled.
    Link open_link(Side side, int index = 0);

    // Threads 0: the next message, once it is in the pipe, handled by this thread. The blocking
    // form returns at once then; the timed form is left to the tests of it, because its
    // steady-clock lock of listen_mutex is invisible to ThreadSanitizer.
    void dispatch_one() {
        ASSERT_TRUE(wait_pipe(1)) << "nothing reached the pipe";
        ASSERT_TRUE(Quon36::dispatch_message());
    }
    void drain() {
        while (pipe_depth() > 0) ASSERT_TRUE(Quon36::dispatch_message());
    }

    int base_fds_ = 0;
    int base_threads_ = 0;
    uint16_t udp_port_ = 0;
    std::vector<Address> stubs_, proxies_, bare_servers_, bare_clients_;
};

// A link of either side, up and with its connection notice handled, for tests that run the
// same case on both sides.
struct Link {
    Side side = Side::stub;
    Raw_peer peer;         // the raw far end
    Raw_listener listener; // proxy side: the raw stub's listener
    Address local;         // the fake stub's port, or the raw stub's address the proxy links to
    uint16_t up_code() const { return side == Side::stub ? c_connected_from_client : c_connected_to_server; }
    // The address reply matching keys this link's requests by: the peer's.
    Address peer_address() const {
        return side == Side::stub ? Address(loopback(), peer_port) : Address(loopback(), local.port);
    }
    uint16_t peer_port = 0; // stub side: the raw proxy's port
};

inline Link Processor_test::open_link(Side side, int index) {
    Link l;
    l.side = side;
    if (side == Side::stub) {
        l.local = add_stub(fake_stub(index));
        l.peer = connect_raw_proxy(l.local.port);
        if (l.peer.ok()) l.peer_port = l.peer.local_port();
    } else {
        l.listener = Raw_listener::open();
        EXPECT_TRUE(l.listener.ok());
        l.local = l.listener.address();
        l.peer = add_proxy(l.listener, fake_proxy(index));
    }
    return l;
}

} // namespace proc_test

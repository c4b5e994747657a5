// Plain-socket helpers shared by the fuzz targets that talk to the library over loopback. Every
// wait has a deadline: a target that misses one reports a hang in the library, not slowness.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/wire_bytes.h"

namespace fuzz_support {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void fail(char const* target, char const* what) {
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

using wire_bytes::get16;
using wire_bytes::get32;
using wire_bytes::put16;
using wire_bytes::put32;

inline unsigned loopback() { return ::inet_addr("127.0.0.1"); }

inline int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1000)));
}

// Waits for `events` on a socket; false at the deadline.
inline bool wait_for(int fd, short events, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        pollfd pfd{fd, events, 0};
        int n = ::poll(&pfd, 1, remaining_ms(deadline));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
    return false;
}

// Polls `done` until it holds or the deadline passes (for state that nothing signals).
template <class Pred>
bool eventually(Pred done, Clock::time_point deadline) {
    auto pause = std::chrono::microseconds(50);
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
    return true;
}

inline uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

inline void no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A non-blocking connection to 127.0.0.1:port; -1 when it cannot be made in time.
inline int connect_to(uint16_t port, Clock::time_point deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    no_delay(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = loopback();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (errno != EINPROGRESS || !wait_for(fd, POLLOUT, deadline) ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// A non-blocking listening socket on a loopback port the system chooses.
inline int listen_any(int backlog = 16) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopback();
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One accepted connection, made non-blocking; -1 at the deadline.
inline int accept_one(int listener, Clock::time_point deadline) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            no_delay(fd);
            return fd;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        if (!wait_for(listener, POLLIN, deadline)) return -1;
    }
}

// Everything the peer sent and this end has read so far.
struct Inbound {
    std::vector<uint8_t> bytes;
    bool ended = false; // an orderly end or a reset was seen

    // Reads whatever is there without waiting.
    void drain(int fd) {
        uint8_t buf[16384];
        for (;;) {
            ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) {
                bytes.insert(bytes.end(), buf, buf + r);
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
            return;
        }
    }
    // Reads until at least `n` bytes are in, the peer ends, or the deadline passes.
    bool read_until(int fd, std::size_t n, Clock::time_point deadline) {
        for (;;) {
            drain(fd);
            if (bytes.size() >= n) return true;
            if (ended || !wait_for(fd, POLLIN, deadline)) return false;
        }
    }
    // Reads until the peer ends the stream; false at the deadline.
    bool read_to_end(int fd, Clock::time_point deadline) {
        for (;;) {
            drain(fd);
            if (ended) return true;
            if (!wait_for(fd, POLLIN, deadline)) return false;
        }
    }
};

// Sends everything, reading what the peer sends meanwhile so neither side blocks the other. False
// when the peer closed or reset the connection.
inline bool send_all(int fd, uint8_t const* p, std::size_t n, Inbound* in, Clock::time_point deadline,
                     char const* target) {
    while (n > 0) {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            p += r;
            n -= static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!wait_for(fd, POLLOUT | POLLIN, deadline)) fail(target, "the library stopped reading the stream");
        in->drain(fd);
    }
    return true;
}

// The 1024-byte set-up block: a banner, the id at 892 (128 bytes), the ports at 1020 and 1022.
constexpr std::size_t c_block = 1024;
constexpr std::size_t c_id_at = 892;
constexpr std::size_t c_id_room = 128;

inline std::vector<uint8_t> make_block(uint8_t const* id, std::size_t id_len, uint16_t sender, uint16_t receiver) {
    std::vector<uint8_t> b(c_block, 0);
    static char const banner[] = "fuzz peer";
    std::memcpy(b.data(), banner, sizeof banner);
    std::memcpy(b.data() + c_id_at, id, std::min(id_len, c_id_room));
    put16(&b[1020], sender);
    put16(&b[1022], receiver);
    return b;
}

// A 20-byte wire header.
inline std::array<uint8_t, 20> make_head(uint8_t type, uint16_t gate, uint16_t timeout, uint16_t code,
                                         uint16_t msg_num, int32_t error, uint32_t data_size) {
    std::array<uint8_t, 20> h{};
    h[0] = 2;
    h[1] = type;
    put16(&h[2], gate);
    put16(&h[4], timeout);
    put16(&h[8], code);
    put16(&h[10], msg_num);
    put32(&h[12], static_cast<uint32_t>(error));
    put32(&h[16], data_size);
    return h;
}

} // namespace fuzz_support

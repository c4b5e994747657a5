// Any bytes as the frame stream of an accepted connection: a plain socket completes the set-up
// exchange with the relay's stub, writes the input, ends its sending and reads until the relay
// ends the connection. The relay must survive every input, always end the connection, and once the
// connection is gone hold no record of it and no message block more than before.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "core/memory.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every step of an input is quick; missing these is a hang in the relay, not slowness.
constexpr auto c_deadline = std::chrono::seconds(5);
constexpr std::size_t c_block = 1024;
char const c_stub_id[] = "fuzz-stub";

[[noreturn]] void fail(char const* what) {
    std::fprintf(stderr, "relay_stream: %s\n", what);
    std::abort();
}

// Messages and notices are dropped: the relay releases what it hands up.
int drop_all(Quon36::Token, Quon36::Packet*) { return 1; }

void stop_relay() {
    Quon36::stop_inet();
    Quon36::finalize_inet();
    Quon36::finalize_memory();
}

unsigned short start_relay() {
    Quon36::initialize_memory();
    try {
        if (Quon36::initialize_inet(&drop_all) != 0) fail("initialize_inet failed");
    } catch (std::exception const& e) {
        std::fprintf(stderr, "relay_stream: initialize_inet: %s\n", e.what());
        std::abort();
    }
    Quon36::start_inet();
    Quon36::Address stub(0, 0, c_stub_id);
    if (Quon36::add_server(&stub) != 0) fail("add_server failed");
    // After the start-up, so this runs before the statics the library made during it are gone.
    std::atexit(stop_relay);
    return stub.port;
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1000)));
}

// Waits for `events` on a non-blocking socket; false at the deadline.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        pollfd pfd{fd, events, 0};
        int n = ::poll(&pfd, 1, remaining_ms(deadline));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
    return false;
}

int connect_to(unsigned short port, Clock::time_point deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ::inet_addr("127.0.0.1");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (errno != EINPROGRESS || !wait_for(fd, POLLOUT, deadline) ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            fail("cannot connect to the stub");
    }
    return fd;
}

uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Sends everything, reading and dropping what the relay sends meanwhile (acknowledgements), so
// neither side can block the other. False when the relay has closed or reset the connection.
bool send_all(int fd, uint8_t const* p, std::size_t n, Clock::time_point deadline) {
    uint8_t sink[4096];
    while (n > 0) {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            p += r;
            n -= static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!wait_for(fd, POLLOUT | POLLIN, deadline)) fail("the relay stopped reading the stream");
        while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    return true;
}

bool read_exact(int fd, uint8_t* p, std::size_t n, Clock::time_point deadline) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
        if (r > 0) {
            p += r;
            n -= static_cast<std::size_t>(r);
            continue;
        }
        if (r == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!wait_for(fd, POLLIN, deadline)) return false;
    }
    return true;
}

// Reads and drops until the relay ends the stream (an orderly end or a reset).
bool read_to_end(int fd, Clock::time_point deadline) {
    uint8_t sink[4096];
    for (;;) {
        ssize_t r = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (r == 0) return true;
        if (r > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
        if (!wait_for(fd, POLLIN, deadline)) return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    static unsigned short const stub_port = start_relay();
    auto const deadline = Clock::now() + c_deadline;
    std::size_t const live_before = Quon36::gp_memory->get_live_blocks();

    int fd = connect_to(stub_port, deadline);
    // A valid set-up block: banner text, id at 892, ports of sender and receiver at 1020 and 1022.
    uint8_t block[c_block] = {};
    static char const banner[] = "fuzz peer";
    static char const id[] = "fuzz-proxy";
    std::memcpy(block, banner, sizeof banner);
    std::memcpy(block + 892, id, sizeof id);
    uint16_t const ports[2] = {local_port(fd), stub_port};
    std::memcpy(block + 1020, ports, sizeof ports);
    if (!send_all(fd, block, sizeof block, deadline)) fail("the stub closed during the set-up exchange");
    uint8_t answer[c_block];
    if (!read_exact(fd, answer, sizeof answer, deadline)) fail("no set-up block from the stub");
    uint16_t answered[2];
    std::memcpy(answered, answer + 1020, sizeof answered);
    if (answered[0] != stub_port || answered[1] != ports[0] ||
        std::memcmp(answer + 892, c_stub_id, sizeof c_stub_id) != 0)
        fail("the stub's set-up block names the wrong ports or id");

    // A relay that ended the connection early (a protocol error) refuses the rest: that is fine.
    send_all(fd, data, size, deadline);
    ::shutdown(fd, SHUT_WR);
    if (!read_to_end(fd, deadline)) fail("the relay did not end the connection after the stream ended");
    ::close(fd);
    // The relay releases a record once every relay thread has gone round since its end.
    while (Quon36::live_tcp_records() != 0 || Quon36::gp_memory->get_live_blocks() != live_before) {
        if (Clock::now() >= deadline) fail("records or message blocks left live after the connection ended");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return 0;
}

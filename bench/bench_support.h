// What the benchmarks share: process figures, the idle-state regime, plain loopback sockets, wire
// headers by byte offset, a helper process running this binary in a mode of its own, and the
// alternating blocks of library and raw reference with their medians.
//
// Header-only: each benchmark is one executable.
#pragma once

#include <benchmark/benchmark.h>

#include <Quon36/Quon>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tests/support/wire_bytes.h"

namespace bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The stream figures (values, data sent one way): their two sizes, blocks of each kind
// (alternating), and how long a block, a connection or a link may take.
constexpr unsigned c_stream_small = 64;
constexpr unsigned c_stream_large = 64 * 1024;
constexpr int c_stream_blocks = 5;
constexpr auto c_stream_block_limit = 30s;
constexpr auto c_stream_connect_wait = 30s;
constexpr double c_stream_link_wait = 5.0;

// Every blocking call on a socket from connect_to gives up after this.
constexpr auto c_socket_wait = 5s;
// A helper process that does not answer or quit within this is a fault.
constexpr auto c_helper_wait = 30s;

inline double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
inline double ratio(double a, double b) { return b > 0 ? a / b : 0; }

inline double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---------------------------------------------------------------------------------------------
// Process figures
// ---------------------------------------------------------------------------------------------

struct Usage {
    double cpu_us = 0;
    double switches = 0; // voluntary and involuntary
};
inline Usage operator+(Usage a, Usage b) { return {a.cpu_us + b.cpu_us, a.switches + b.switches}; }
inline Usage operator-(Usage a, Usage b) { return {a.cpu_us - b.cpu_us, a.switches - b.switches}; }

// Every thread of this process, those that ended included.
inline Usage self_usage() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto us = [](timeval t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return {us(ru.ru_utime) + us(ru.ru_stime), static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
}

// ---------------------------------------------------------------------------------------------
// The idle-state regime
// ---------------------------------------------------------------------------------------------

// Holds /dev/cpu_dma_latency at 0 (no deep idle states anywhere on the machine) while it lives;
// the kernel drops the request when the descriptor closes.
class Awake_hold {
public:
    explicit Awake_hold(bool asked) {
        if (!asked) {
            state_ = "idle";
            return;
        }
        fd_ = ::open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
        int32_t zero = 0;
        if (fd_ < 0) {
            state_ = std::string("awake NOT held (open /dev/cpu_dma_latency: ") + std::strerror(errno) + ")";
        } else if (::write(fd_, &zero, sizeof zero) != static_cast<ssize_t>(sizeof zero)) {
            state_ = std::string("awake NOT held (write /dev/cpu_dma_latency: ") + std::strerror(errno) + ")";
            ::close(fd_);
            fd_ = -1;
        } else {
            state_ = "awake";
        }
    }
    ~Awake_hold() {
        if (fd_ >= 0) ::close(fd_);
    }
    Awake_hold(Awake_hold const&) = delete;
    Awake_hold& operator=(Awake_hold const&) = delete;
    std::string const& state() const { return state_; }
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::string state_;
};

// Where a figure's peer ran and the idle state, for its label.
inline std::string regime_of(bool far, Awake_hold const& awake) {
    return std::string(far ? "far," : "near,") + (awake.held() ? "awake" : awake.state());
}

// ---------------------------------------------------------------------------------------------
// Plain sockets
// ---------------------------------------------------------------------------------------------

constexpr unsigned c_loopback = 0x7F000001;
// The n-th of many addresses of one stub, all on lo: 127.10.x.y with y never 0 or 255. Proxies
// of one process started with the same address share one connection; these keep them apart.
inline unsigned many_ip(int n) {
    return 0x7F0A0000u | (static_cast<unsigned>(n / 200) << 8) | static_cast<unsigned>(n % 200 + 1);
}

inline bool write_full(int fd, void const* data, std::size_t n) {
    auto const* p = static_cast<char const*>(data);
    while (n > 0) {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false; // error, or the send time-out
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

inline bool read_full(int fd, void* data, std::size_t n) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false; // end of stream, error, or the receive time-out
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

inline sockaddr_in ipv4(unsigned ip_host_order, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip_host_order);
    a.sin_port = htons(port);
    return a;
}

// A listening socket on `ip`:any port; -1 on failure.
inline int listen_on(unsigned ip_host_order, uint16_t* port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = ipv4(ip_host_order, 0);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A blocking client socket with TCP_NODELAY whose every call gives up after c_socket_wait; -1 on
// failure.
inline int connect_to(unsigned ip_host_order, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{static_cast<time_t>(std::chrono::seconds(c_socket_wait).count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a = ipv4(ip_host_order, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// "a.b.c.d:port", what a proxy is started with.
inline std::string url_of(unsigned ip_host_order, uint16_t port) {
    in_addr a{htonl(ip_host_order)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

inline uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// One thread, one epoll set, every accepted connection on it (non-blocking, TCP_NODELAY): the raw
// servers. A subclass says what a readable connection does and calls stop() in its destructor.
class Epoll_server {
public:
    Epoll_server() = default;
    virtual ~Epoll_server() = default;
    Epoll_server(Epoll_server const&) = delete;
    Epoll_server& operator=(Epoll_server const&) = delete;

    bool start(unsigned ip_host_order, int backlog) {
        listener_ = listen_on(ip_host_order, &port_, backlog);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (listener_ < 0 || epoll_ < 0 || wake_ < 0) return false;
        ::fcntl(listener_, F_SETFL, O_NONBLOCK);
        watch(listener_);
        watch(wake_);
        thread_ = std::thread([this] { loop(); });
        return true;
    }
    void stop() {
        if (thread_.joinable()) {
            uint64_t one = 1;
            if (::write(wake_, &one, sizeof one) != sizeof one) std::fprintf(stderr, "bench: eventfd\n");
            thread_.join();
        }
        for (int fd : connections_) {
            gone(fd);
            ::close(fd);
        }
        connections_.clear();
        for (int* fd : {&listener_, &epoll_, &wake_})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }
    uint16_t port() const { return port_; }

protected:
    virtual void accepted(int) {}
    // Reads what is waiting; false when the connection ended or failed (it is then closed).
    virtual bool readable(int fd) = 0;
    virtual void gone(int) {}

private:
    void watch(int fd) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
    }
    void loop() {
        std::vector<epoll_event> events(64);
        for (;;) {
            int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;
            for (int i = 0; i < n; ++i) {
                int fd = events[static_cast<std::size_t>(i)].data.fd;
                if (fd == wake_) return;
                if (fd == listener_) {
                    accept_all();
                } else if (!readable(fd)) {
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                    gone(fd);
                    ::close(fd);
                    connections_.erase(fd);
                }
            }
        }
    }
    void accept_all() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            connections_.insert(fd);
            accepted(fd);
            watch(fd);
        }
    }

    int listener_ = -1, epoll_ = -1, wake_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::unordered_set<int> connections_;
};

// ---------------------------------------------------------------------------------------------
// Wire headers, by byte offset (little-endian), never through the library's own structures
// ---------------------------------------------------------------------------------------------

constexpr std::size_t c_head_size = 20;
constexpr uint16_t c_word_10s = 0xA023;
constexpr uint16_t c_word_infinite = 0xFFFF;

inline void put_head(uint8_t* h, uint8_t type, uint16_t gate, uint16_t timeout, uint16_t code, uint16_t num,
                     uint32_t size) {
    std::memset(h, 0, c_head_size);
    h[0] = 2;
    h[1] = type;
    wire_bytes::put16(h + 2, gate);
    wire_bytes::put16(h + 4, timeout);
    wire_bytes::put16(h + 8, code);
    wire_bytes::put16(h + 10, num);
    wire_bytes::put32(h + 16, size);
}
inline uint8_t head_type(uint8_t const* h) { return h[1]; }
inline uint32_t head_size(uint8_t const* h) { return wire_bytes::get32(h + 16); }

// ---------------------------------------------------------------------------------------------
// A helper process: this binary again, in a mode of its own
// ---------------------------------------------------------------------------------------------

// The helper's end of its control link (SOCK_SEQPACKET), and a descriptor it may be lent.
constexpr int c_helper_control_fd = 3;
constexpr int c_helper_lent_fd = 4;

// The helper's side: answers each one-byte request through `answer` until told to quit ('q') or
// until the parent goes; false when an answer could not be sent.
inline bool helper_send(void const* data, std::size_t n) {
    return ::send(c_helper_control_fd, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}
inline bool helper_serve(std::function<bool(char)> const& answer) {
    for (;;) {
        char command = 0;
        ssize_t r = ::recv(c_helper_control_fd, &command, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || command == 'q') return true;
        if (!answer(command)) return false;
    }
}

class Helper_process {
public:
    Helper_process() = default;
    ~Helper_process() { stop(); }
    Helper_process(Helper_process const&) = delete;
    Helper_process& operator=(Helper_process const&) = delete;

    // Runs /proc/self/exe with `args` (the first is its name, the list ends in null), its standard
    // output on standard error, `lend` (when not -1) as its descriptor 4; killed when this
    // process goes.
    bool start(char const* const* args, int lend, std::string* why) {
        name_ = args[0];
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            *why = std::string("socketpair: ") + std::strerror(errno);
            return false;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec. Both are moved above 4 first
            // so that neither lands on the other's place.
            int control = ::fcntl(pair[1], F_DUPFD, 10);
            int lent = lend >= 0 ? ::fcntl(lend, F_DUPFD, 10) : -1;
            ::dup2(control, c_helper_control_fd);
            if (lent >= 0) ::dup2(lent, c_helper_lent_fd);
            ::close(control);
            if (lent >= 0) ::close(lent);
            ::dup2(2, 1); // the library's lines on standard output stay out of the table
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execv("/proc/self/exe", const_cast<char* const*>(args));
            ::_exit(127);
        }
        ::close(pair[1]);
        control_ = pair[0];
        if (pid_ < 0) {
            *why = std::string("fork: ") + std::strerror(errno);
            return false;
        }
        timeval limit{static_cast<time_t>(std::chrono::seconds(c_helper_wait).count()), 0};
        ::setsockopt(control_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return true;
    }

    // One message of exactly `n` bytes from the helper.
    bool receive(void* out, std::size_t n) {
        return control_ >= 0 && ::recv(control_, out, n, 0) == static_cast<ssize_t>(n);
    }
    bool ask(char request, void* out, std::size_t n) {
        return control_ >= 0 && ::send(control_, &request, 1, MSG_NOSIGNAL) == 1 && receive(out, n);
    }

    void stop() {
        if (control_ >= 0) {
            char quit = 'q';
            ::send(control_, &quit, 1, MSG_NOSIGNAL);
            ::close(control_);
            control_ = -1;
        }
        if (pid_ <= 0) return;
        auto deadline = Clock::now() + c_helper_wait;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "%s: the helper did not quit; killed\n", name_.c_str());
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::fprintf(stderr, "%s: the helper ended with status %d\n", name_.c_str(), status);
        pid_ = -1;
    }

    bool running() const { return pid_ > 0; }

private:
    std::string name_;
    pid_t pid_ = -1;
    int control_ = -1;
};

// The side of a figure that receives or serves, in this process ("near") or in a helper process
// ("far") that runs serve_helper. `Side` has `Ports start()`, `Ports` an `err` (0: started), and
// `Report` a `usage` (the helper's answer to every request).
template <class Side, class Ports, class Report>
class Peer {
public:
    Peer() = default;
    ~Peer() { stop(); }
    Peer(Peer const&) = delete;
    Peer& operator=(Peer const&) = delete;

    // Near: the side `make` gives; far: `args` (see Helper_process::start), lent `lend`.
    bool start(bool far, std::function<std::unique_ptr<Side>()> const& make, char const* const* args, int lend,
               std::string* why) {
        if (!far) {
            near_ = make();
            ports_ = near_->start();
        } else {
            if (!helper_.start(args, lend, why)) return false;
            if (!helper_.receive(&ports_, sizeof ports_)) {
                *why = "the far helper did not start";
                return false;
            }
        }
        if (ports_.err != 0)
            *why = std::string(far ? "far serving side: " : "serving side: ") + Quon36::get_err_str(ports_.err);
        return ports_.err == 0;
    }
    void stop() {
        near_.reset();
        helper_.stop();
    }

    bool far() const { return helper_.running(); }
    Ports const& ports() const { return ports_; }

    // The far helper's own figures; all zero near.
    bool report(Report* r) {
        *r = Report{};
        return !far() || helper_.ask('u', r, sizeof *r);
    }
    // Both processes.
    Usage usage() {
        Report r;
        report(&r);
        return self_usage() + r.usage;
    }

private:
    std::unique_ptr<Side> near_;
    Helper_process helper_;
    Ports ports_;
};

// The helper's side of a Peer: starts `side`, sends its ports, then answers every request with
// `report()` until told to quit; the process's exit status.
template <class Side, class Report>
int serve_helper(Side& side, std::function<Report()> const& report) {
    auto ports = side.start();
    if (!helper_send(&ports, sizeof ports)) return 2;
    if (ports.err != 0) return 0;
    return helper_serve([&](char) {
               Report r = report();
               return helper_send(&r, sizeof r);
           })
               ? 0
               : 2;
}

// A far helper's report of nothing but its usage.
struct Usage_report {
    Usage usage;
};

// What a proxy's on_connect wakes: a wait, with a deadline, for the proxy to be connected.
class Connect_wait {
public:
    void connected() {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }
    bool wait(Quon36::Proxy& proxy, Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return proxy.is_connected(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Starts every one of `proxies` towards the stub at `port`, proxy i on address many_ip(i) so that
// none share a connection, all at once; then waits for each in turn to connect and links it by
// `link(proxy, &step)` (0, or the code of the step it names). 0, or the first failure's code with
// `*lane` and `*step` saying where.
template <class Proxy, class Link>
int start_linked(std::vector<std::unique_ptr<Proxy>> const& proxies, uint16_t port, Link link, int* lane,
                 char const** step) {
    for (std::size_t i = 0; i < proxies.size(); ++i) {
        *lane = static_cast<int>(i);
        *step = "proxy start";
        int err = proxies[i]->start(url_of(many_ip(*lane), port).c_str());
        if (err != 0) return err;
    }
    auto deadline = Clock::now() + c_stream_connect_wait;
    for (std::size_t i = 0; i < proxies.size(); ++i) {
        *lane = static_cast<int>(i);
        *step = "connect";
        if (!proxies[i]->wait_connected(deadline)) return Quon36::QUON_ERR_DISCONNECTED_TCP_;
        int err = link(*proxies[i], step);
        if (err != 0) return err;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The raw receiving side of a stream
// ---------------------------------------------------------------------------------------------

// Reads every connection in large pieces and takes whole frames out of them, as a receiver that
// keeps up does; a frame announcing more than `max_data` bytes ends its connection. A subclass
// says what a frame does and calls stop() in its destructor.
class Frame_reader : public Epoll_server {
public:
    explicit Frame_reader(std::size_t max_data) : max_data_(max_data) {}

protected:
    virtual void frame(int fd, uint8_t const* head, uint8_t const* data, uint32_t size) = 0;
    void accepted(int fd) override { streams_.emplace(fd, Stream(c_head_size + max_data_)); }
    void gone(int fd) override { streams_.erase(fd); }

private:
    // Bytes read and not yet taken are [begin, end); they move to the front only when a whole
    // frame would no longer fit behind them.
    struct Stream {
        explicit Stream(std::size_t largest) : bytes(4 * largest) {}
        std::vector<uint8_t> bytes;
        std::size_t begin = 0, end = 0;
    };

    bool readable(int fd) override {
        Stream& s = streams_.at(fd);
        std::size_t largest = c_head_size + max_data_;
        for (;;) {
            if (s.bytes.size() - s.end < largest) {
                std::memmove(s.bytes.data(), s.bytes.data() + s.begin, s.end - s.begin);
                s.end -= s.begin;
                s.begin = 0;
            }
            ssize_t r = ::recv(fd, s.bytes.data() + s.end, s.bytes.size() - s.end, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            if (r == 0) return false;
            s.end += static_cast<std::size_t>(r);
            while (s.end - s.begin >= c_head_size) {
                uint8_t const* head = &s.bytes[s.begin];
                uint32_t size = head_size(head);
                if (size > max_data_) return false; // bounded before it is believed
                if (s.end - s.begin < c_head_size + size) break;
                frame(fd, head, head + c_head_size, size);
                s.begin += c_head_size + size;
            }
            if (s.begin == s.end) s.begin = s.end = 0;
        }
    }

    std::size_t max_data_;
    std::unordered_map<int, Stream> streams_;
};

// ---------------------------------------------------------------------------------------------
// Counts the receiving side keeps in memory both processes share
// ---------------------------------------------------------------------------------------------

static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "counts are shared between processes");

// What arrived, and a sender's sleep (on a futex, so across processes) until enough has.
struct Arrivals {
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> wake_at{INT64_MAX};
    std::atomic<uint32_t> wake_word{0};

    // One more arrived (run by the receiving side).
    void arrived() {
        int64_t now = count.fetch_add(1) + 1;
        if (now >= wake_at.load() && wake_at.exchange(INT64_MAX) != INT64_MAX) {
            ++wake_word;
            ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&wake_word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
        }
    }

    // Sleeps until `target` have arrived; false at `limit`.
    bool wait_for(int64_t target, Clock::time_point limit) {
        while (count.load() < target) {
            if (Clock::now() > limit) return false;
            uint32_t seen = wake_word.load();
            wake_at.store(target);
            if (count.load() >= target) break;
            timespec slice{0, 20 * 1000 * 1000};
            ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&wake_word), FUTEX_WAIT, seen, &slice, nullptr, 0);
        }
        wake_at.store(INT64_MAX);
        return true;
    }
};

// A `T` in a memory file, lent to a far helper as its descriptor 4 (see map_lent).
template <class T>
class Shared_memory {
public:
    template <class... Args>
    explicit Shared_memory(Args&&... args) {
        fd_ = static_cast<int>(::syscall(SYS_memfd_create, "bench", MFD_CLOEXEC));
        if (fd_ < 0 || ::ftruncate(fd_, sizeof(T)) != 0) return;
        void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (p != MAP_FAILED) object_ = new (p) T{std::forward<Args>(args)...};
    }
    ~Shared_memory() {
        if (object_ != nullptr) ::munmap(object_, sizeof(T));
        if (fd_ >= 0) ::close(fd_);
    }
    Shared_memory(Shared_memory const&) = delete;
    Shared_memory& operator=(Shared_memory const&) = delete;
    T* get() const { return object_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    T* object_ = nullptr;
};

// The helper's side: the `T` its parent lent; null when it cannot be mapped.
template <class T>
T* map_lent() {
    void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED, c_helper_lent_fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<T*>(p);
}
// A far helper's whole run: the library started by `start`, the side `make` gives over the `T`
// its parent lent, served with its usage as the report, the library stopped; the process's exit
// status.
template <class T, class Side>
int serve_lent(std::function<std::unique_ptr<Side>(T&)> const& make,
               std::function<void()> const& start = [] { Quon36::initialize(); }) {
    T* lent = map_lent<T>();
    if (lent == nullptr) return 3;
    start();
    int rc = 0;
    {
        std::unique_ptr<Side> side = make(*lent);
        rc = serve_helper<Side, Usage_report>(*side, [] { return Usage_report{self_usage()}; });
    }
    Quon36::finalize();
    ::munmap(lent, sizeof(T));
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Blocks and their figures
// ---------------------------------------------------------------------------------------------

struct Block {
    int64_t ops = 0;
    std::vector<double> latency_us; // per operation, when the figure has one
};

struct Figures {
    double median_us = 0, p99_us = 0, mean_us = 0;
    double per_s = 0;
    double cpu_us = 0;   // per operation, both processes
    double switches = 0; // per operation, both processes
};

inline Figures figures_of(Block& b, double seconds, Usage used) {
    Figures f;
    auto ops = static_cast<double>(b.ops);
    f.per_s = ratio(ops, seconds);
    f.cpu_us = ratio(used.cpu_us, ops);
    f.switches = ratio(used.switches, ops);
    std::vector<double>& l = b.latency_us;
    if (!l.empty()) {
        std::sort(l.begin(), l.end());
        std::size_t n = l.size();
        f.median_us = l[n / 2];
        auto p99 = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)));
        f.p99_us = l[std::min(n, std::max<std::size_t>(p99, 1)) - 1];
        double sum = 0;
        for (double x : l) sum += x;
        f.mean_us = sum / static_cast<double>(n);
    }
    return f;
}

inline Figures median_figures(std::vector<Figures> const& blocks) {
    auto pick = [&](double Figures::*field) {
        std::vector<double> v;
        for (Figures const& f : blocks) v.push_back(f.*field);
        return median_of(v);
    };
    Figures m;
    for (double Figures::*field : {&Figures::median_us, &Figures::p99_us, &Figures::mean_us, &Figures::per_s,
                                   &Figures::cpu_us, &Figures::switches})
        m.*field = pick(field);
    return m;
}

// One figure of a run, for the table a benchmark prints at its end.
struct Row {
    std::string figure;
    std::string regime;
    bool latency = false;
    Figures lib, raw;
    std::string extra;
    unsigned bytes = 0; // of each operation, where that counts
};

// The figures of the run, printed at its end.
inline std::vector<Row> g_rows;

// The figure's counters (the latency ones only where it has them), its label and its time.
inline void put_counters(benchmark::State& state, std::string const& regime, bool latency, Figures const& lib,
                         Figures const& raw) {
    auto& c = state.counters;
    if (latency) {
        c["lib_med_us"] = lib.median_us;
        c["lib_p99_us"] = lib.p99_us;
        c["lib_mean_us"] = lib.mean_us;
        c["raw_med_us"] = raw.median_us;
        c["raw_p99_us"] = raw.p99_us;
        c["raw_mean_us"] = raw.mean_us;
        c["x_med"] = ratio(lib.median_us, raw.median_us);
        c["x_p99"] = ratio(lib.p99_us, raw.p99_us);
        c["x_mean"] = ratio(lib.mean_us, raw.mean_us);
    }
    c["lib_per_s"] = lib.per_s;
    c["raw_per_s"] = raw.per_s;
    c["x_per_s"] = ratio(lib.per_s, raw.per_s);
    c["lib_cpu_us"] = lib.cpu_us;
    c["raw_cpu_us"] = raw.cpu_us;
    c["x_cpu"] = ratio(lib.cpu_us, raw.cpu_us);
    c["lib_switches"] = lib.switches;
    c["raw_switches"] = raw.switches;
    state.SetLabel(regime);
    state.SetIterationTime(lib.per_s > 0 ? 1 / lib.per_s : 0);
}

// The figure's counters and its row in the table.
inline void add_row(benchmark::State& state, Row row) {
    put_counters(state, row.regime, row.latency, row.lib, row.raw);
    g_rows.push_back(std::move(row));
}

using Block_run = std::function<bool(Block&, std::string*)>;

// `blocks` blocks of `library` and as many of `raw`, alternating, library first, each charged with
// the CPU and switches `usage` counts over it; the medians. False, with the benchmark failed,
// when a block fails or takes longer than `limit`.
inline bool alternate_blocks(benchmark::State& state, int blocks, Clock::duration limit,
                             std::function<Usage()> const& usage, Block_run const& library, Block_run const& raw,
                             Figures* lib_out, Figures* raw_out) {
    std::vector<Figures> lib_blocks, raw_blocks;
    for (int i = 0; i < 2 * blocks; ++i) {
        bool is_library = i % 2 == 0;
        Block b;
        std::string why;
        Usage u0 = usage();
        auto t0 = Clock::now();
        bool ok = (is_library ? library : raw)(b, &why);
        auto took = Clock::now() - t0;
        Usage used = usage() - u0;
        if (ok && took > limit) {
            ok = false;
            why = "a block took longer than its limit";
        }
        if (!ok) {
            state.SkipWithError((std::string(is_library ? "library: " : "raw: ") + why).c_str());
            return false;
        }
        (is_library ? lib_blocks : raw_blocks).push_back(figures_of(b, seconds_of(took), used));
    }
    *lib_out = median_figures(lib_blocks);
    *raw_out = median_figures(raw_blocks);
    return true;
}

// A stream figure's blocks: `pump(library, count, why)` sends `count` operations of one form and
// waits for them. A tenth of a block of each form first, to warm up, then alternate_blocks of `n`
// each.
using Stream_pump = std::function<bool(bool, int64_t, std::string*)>;
inline bool stream_blocks(benchmark::State& state, int64_t n, std::function<Usage()> const& usage,
                          Stream_pump const& pump, Figures* lib, Figures* raw) {
    std::string why;
    if (!pump(true, n / 10 + 1, &why) || !pump(false, n / 10 + 1, &why)) {
        state.SkipWithError(("warm-up: " + why).c_str());
        return false;
    }
    auto form = [&](bool library) -> Block_run {
        return [&, library](Block& b, std::string* w) {
            b.ops = n;
            return pump(library, n, w);
        };
    };
    return alternate_blocks(state, c_stream_blocks, c_stream_block_limit, usage, form(true), form(false), lib, raw);
}

// The table of a run whose rows may have latency: median, p99 and mean of each side and their
// ratios, then rates, CPU and switches per operation.
inline void print_latency_rows(std::string const& heading) {
    if (g_rows.empty()) return;
    std::printf("\n%s\n", heading.c_str());
    int width = 24;
    for (Row const& r : g_rows) width = std::max(width, static_cast<int>(r.figure.size()));
    std::printf("%-*s %-14s %21s %21s %17s %9s %9s %6s %9s %9s %6s %7s %7s  %s\n", width, "figure", "regime",
                "lib med/p99/mean us", "raw med/p99/mean us", "x med/p99/mean", "lib /s", "raw /s", "x /s",
                "lib cpu", "raw cpu", "x cpu", "lib sw", "raw sw", "");
    for (Row const& r : g_rows) {
        char lat_lib[64] = "-", lat_raw[64] = "-", lat_x[64] = "-";
        if (r.latency) {
            std::snprintf(lat_lib, sizeof lat_lib, "%.1f/%.1f/%.1f", r.lib.median_us, r.lib.p99_us, r.lib.mean_us);
            std::snprintf(lat_raw, sizeof lat_raw, "%.1f/%.1f/%.1f", r.raw.median_us, r.raw.p99_us, r.raw.mean_us);
            std::snprintf(lat_x, sizeof lat_x, "%.2f/%.2f/%.2f", ratio(r.lib.median_us, r.raw.median_us),
                          ratio(r.lib.p99_us, r.raw.p99_us), ratio(r.lib.mean_us, r.raw.mean_us));
        }
        std::printf("%-*s %-14s %21s %21s %17s %9.0f %9.0f %6.2f %9.2f %9.2f %6.2f %7.2f %7.2f  %s\n", width,
                    r.figure.c_str(), r.regime.c_str(), lat_lib, lat_raw, lat_x, r.lib.per_s, r.raw.per_s,
                    ratio(r.lib.per_s, r.raw.per_s), r.lib.cpu_us, r.raw.cpu_us, ratio(r.lib.cpu_us, r.raw.cpu_us),
                    r.lib.switches, r.raw.switches, r.extra.c_str());
    }
    std::fflush(stdout);
}

// The table of a run whose rows have no latency: `heading` above it, `unit` naming one operation
// in the rate columns; MB/s counts the row's `bytes` per operation.
inline void print_rate_rows(std::string const& heading, char const* unit) {
    if (g_rows.empty()) return;
    std::string lib = std::string("lib ") + unit + "/s", raw = std::string("raw ") + unit + "/s";
    std::printf("\n%s\n", heading.c_str());
    std::printf("%-24s %-11s %10s %10s %6s %9s %9s %8s %8s %6s %7s %7s  %s\n", "case", "regime", lib.c_str(),
                raw.c_str(), "x", "lib MB/s", "raw MB/s", "lib cpu", "raw cpu", "x cpu", "lib sw", "raw sw", "");
    for (Row const& r : g_rows)
        std::printf("%-24s %-11s %10.0f %10.0f %6.3f %9.1f %9.1f %8.2f %8.2f %6.2f %7.3f %7.3f  %s\n",
                    r.figure.c_str(), r.regime.c_str(), r.lib.per_s, r.raw.per_s, ratio(r.lib.per_s, r.raw.per_s),
                    r.lib.per_s * r.bytes / 1e6, r.raw.per_s * r.bytes / 1e6, r.lib.cpu_us, r.raw.cpu_us,
                    ratio(r.lib.cpu_us, r.raw.cpu_us), r.lib.switches, r.raw.switches, r.extra.c_str());
    std::fflush(stdout);
}

// Registers `b` once for every regime, awake (CPUs held out of deep idle states: 1 then 0) and
// far (the peer in a second process: 1 then 0), and in each for every one of `cases`, whose
// arguments `names` name; one iteration, timed by hand.
inline void in_regimes(benchmark::internal::Benchmark* b, std::vector<std::string> names = {},
                       std::vector<std::vector<int64_t>> const& cases = {{}}) {
    names.insert(names.begin(), {"awake", "far"});
    b->ArgNames(names);
    for (int64_t awake : {1, 0})
        for (int64_t far : {1, 0})
            for (auto const& c : cases) {
                std::vector<int64_t> args{awake, far};
                args.insert(args.end(), c.begin(), c.end());
                b->Args(args);
            }
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
}

// The benchmarks of a program whose main has modes of its own; `table` prints the run's table
// after them.
inline int run_benchmarks(int argc, char** argv, void (*table)()) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    table();
    return 0;
}

// The main of a benchmark program with a far helper: `--serve ...` is the helper's run,
// `serve(argc, argv)`; anything else runs the benchmarks, then `table`. No send raises SIGPIPE.
inline int bench_main(int argc, char** argv, int (*serve)(int, char**), void (*table)()) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0) return serve(argc, argv);
    return run_benchmarks(argc, argv, table);
}

} // namespace bench

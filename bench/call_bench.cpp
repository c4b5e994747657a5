// Calls through a proxy against a stub, each figure next to a raw TCP reference doing the same
// work in the same run:
//   awaited call, 64 B            vs a raw ping-pong of 64 B;
//   the awaited call's floor, 64 B: raw code with the call's thread hand-offs (the caller polls
//   then sleeps; the proxy's epoll receive thread wakes it and acks the reply; the stub's epoll
//   receive thread queues the request for a worker that sends the reply)
//                                 vs the same raw ping-pong, telling the hand-offs' cost from
//                                 the library's own;
//   pipelined calls, 64 B, 100 out (delegate_call ring and async_call ring)
//                                 vs a raw echo, one send per message, the same window;
//   1000 proxies on one stub, 8 client threads of awaited calls
//                                 vs a raw single-thread epoll echo server with 1000 connections;
//   awaited calls of 64 KiB and 1 MiB
//                                 vs a raw ping-pong of the same size;
//   5000 proxies connecting to one stub, the time until all are connected
//                                 vs 5000 raw sockets connected one after another.
// And one figure without a reference: the CPU a process with a started stub and a connected
// proxy uses while nothing is sent, as a share of one CPU.
//
// Library and raw run in alternating blocks (never interleaved per operation, so neither warms
// the other's caches or wakes the other's threads), at least three of each; every figure is the
// median over the blocks. CPU time and context switches per operation come from getrusage of both
// processes and are the figures to trust on a busy machine.
//
// Every figure runs with the stub (and the raw servers) in a second process, a helper mode of
// this binary ("far"), and in this process ("near") except the connections (far only) and the
// idle process (near only); and with the CPUs held awake through /dev/cpu_dma_latency ("awake")
// and not ("idle"). A table of the run is printed at the end.
//
// `call_bench --soak [CALLS]` is not a benchmark: it checks every reply of CALLS calls and signals
// (10^6 by default) from 8 threads in every form, and that message blocks and descriptors come
// back to where they were; it exits non-zero on any fault.
#include <benchmark/benchmark.h>

#include <Quon36/Quon>

#include "bench/bench_support.h"
#include "core/memory.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using namespace bench;

constexpr unsigned c_bytes = 64;
constexpr unsigned short c_call_id = 7;
constexpr unsigned short c_signal_id = 8;
constexpr unsigned c_max_reply = 4096;
// The large calls go to an endpoint of their own: the room a stub clears for a reply is its
// endpoint's largest, and the 64-byte figures should not pay for 1 MiB.
constexpr unsigned short c_large_call_id = 10;
constexpr unsigned c_largest = 1u << 20;
// Budget of every request; a reply this late is a fault, not slowness.
constexpr double c_budget = 5.0;
constexpr auto c_connect_wait = 30s;
// A block that takes longer than this fails its benchmark.
constexpr auto c_block_limit = 30s;
constexpr int c_blocks = 5; // of each kind, alternating
constexpr int c_warm_up = 300;
constexpr int64_t c_awaited_per_block = 2000;
int64_t awaited_per_block(unsigned bytes) {
    return bytes <= c_bytes ? c_awaited_per_block : bytes <= 65536 ? 1000 : 200;
}
constexpr int64_t c_pipelined_per_block = 20000;
constexpr std::size_t c_window = 100;
constexpr int c_many = 1000;
constexpr int c_many_threads = 8;
constexpr int64_t c_many_per_thread = 1000; // awaited calls of each thread in one block
// Proxies, and as many raw sockets, connected at once in each block of the connection figure.
constexpr int c_connecting = 5000;
constexpr int c_connect_blocks = 3;
constexpr auto c_connect_block_limit = 90s;
// How long the idle process is watched.
constexpr auto c_idle_watch = 3s;

// ---------------------------------------------------------------------------------------------
// Process figures
// ---------------------------------------------------------------------------------------------

int open_descriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n - 1; // less the directory's own
}

long resident_kib(pid_t pid) {
    std::string path = pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

long live_blocks() {
    return Quon36::gp_memory != nullptr ? static_cast<long>(Quon36::gp_memory->get_live_blocks()) : -1;
}

// What the far helper tells about itself.
struct Far_report {
    Usage usage;
    long blocks = 0;
    int descriptors = 0;
    long resident_kib = 0;
};

Far_report local_report() {
    Far_report r;
    r.usage = self_usage();
    r.blocks = live_blocks();
    r.descriptors = open_descriptors();
    r.resident_kib = resident_kib(0);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Payloads and plain sockets
// ---------------------------------------------------------------------------------------------

// 64 bytes whose first eight carry a serial number, so a stale or foreign reply shows.
struct Payload {
    std::array<unsigned char, c_bytes> bytes;
    explicit Payload(uint64_t serial) {
        for (unsigned i = 0; i < c_bytes; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
        std::memcpy(bytes.data(), &serial, sizeof serial);
    }
};

// The serial number of a reply that is a whole payload, or false.
bool serial_of(void const* data, unsigned len, uint64_t* serial) {
    if (data == nullptr || len != c_bytes) return false;
    std::memcpy(serial, data, sizeof *serial);
    Payload expected(*serial);
    return std::memcmp(data, expected.bytes.data(), c_bytes) == 0;
}


bool round_trip(int fd, uint64_t serial) {
    Payload out(serial);
    std::array<unsigned char, c_bytes> in{};
    return write_full(fd, out.bytes.data(), c_bytes) && read_full(fd, in.data(), c_bytes) && in == out.bytes;
}

// ---------------------------------------------------------------------------------------------
// The serving side: one stub and the raw servers, in the helper process or in this one
// ---------------------------------------------------------------------------------------------

// The signal's code is made from the request, so a code answering another request shows.
int expected_code(void const* data, unsigned len) {
    if (data == nullptr || len < 12) return 1;
    uint32_t thread = 0;
    uint64_t serial = 0;
    std::memcpy(&thread, data, sizeof thread);
    std::memcpy(&serial, static_cast<unsigned char const*>(data) + 4, sizeof serial);
    return static_cast<int>(1 + (thread * 131u + serial * 17u) % 30000u);
}

int code_filter(Quon36::Stub_signal*, Quon36::Address, void* data, unsigned len, double, double) {
    return expected_code(data, len);
}

// A call's reply: its request.
int echo(void const* in, unsigned in_len, void* out, unsigned* out_len) {
    if (in_len > *out_len) return Quon36::QUON_ERR_BOUNDOUT_BUFFER_;
    if (in_len != 0) std::memcpy(out, in, in_len);
    *out_len = in_len;
    return 0;
}

class Echo_endpoints : public Quon36::Stub_call, public Quon36::Stub_signal {
public:
    explicit Echo_endpoints(Quon36::Stub const& base)
        : Stub(base), Stub_call(c_call_id, c_max_reply, base), Stub_signal(c_signal_id, base, &code_filter) {}
    ~Echo_endpoints() override { stop(); }
    int on_call(Quon36::Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double,
                double) override {
        return echo(in, in_len, out, out_len);
    }
};

// Echoes each connection on a thread of its own, one send per message: the reference of the
// ping-pong and of the pipelined echo. A connection's first four bytes give the size of its
// messages.
class Raw_echo_server {
public:
    ~Raw_echo_server() { stop(); }
    bool start() {
        listener_ = listen_on(c_loopback, &port_, 16);
        if (listener_ < 0) return false;
        accepter_ = std::thread([this] { accept_loop(); });
        return true;
    }
    void stop() {
        stopping_ = true;
        if (accepter_.joinable()) accepter_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : echoes_) t.join();
        echoes_.clear();
        for (int fd : connections_) ::close(fd);
        connections_.clear();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }
    uint16_t port() const { return port_; }

private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard<std::mutex> lock(mutex_);
            connections_.push_back(fd);
            echoes_.emplace_back([fd] {
                uint32_t size = 0;
                if (!read_full(fd, &size, sizeof size) || size == 0 || size > c_largest) return;
                std::vector<unsigned char> buffer(size);
                while (read_full(fd, buffer.data(), size) && write_full(fd, buffer.data(), size)) {
                }
            });
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accepter_;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> echoes_;
};

// One thread, one epoll set, every connection on it; each whole message read is echoed at once
// by one send: the reference of many proxies on one stub. Listens on every address, as a stub.
class Raw_epoll_server : public Epoll_server {
public:
    ~Raw_epoll_server() override { stop(); }
    bool start() { return Epoll_server::start(INADDR_ANY, 1024); }

private:
    struct Partial {
        std::array<unsigned char, c_bytes> bytes{};
        unsigned have = 0;
    };

    void accepted(int fd) override { connections_[fd]; }
    void gone(int fd) override { connections_.erase(fd); }
    bool readable(int fd) override {
        Partial& p = connections_[fd];
        for (;;) {
            ssize_t r = ::recv(fd, p.bytes.data() + p.have, c_bytes - p.have, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            if (r == 0) return false;
            p.have += static_cast<unsigned>(r);
            if (p.have < c_bytes) continue;
            p.have = 0;
            // A client has one message out, so the send has room at once.
            if (::send(fd, p.bytes.data(), c_bytes, MSG_NOSIGNAL) != static_cast<ssize_t>(c_bytes)) return false;
        }
    }

    std::unordered_map<int, Partial> connections_;
};

// ---------------------------------------------------------------------------------------------
// The awaited call's floor: its thread hand-offs in raw code
// ---------------------------------------------------------------------------------------------

// Frames of 20-byte headers that carry their type, the call's serial at 8 and the body's length.
constexpr uint8_t c_floor_request = 1, c_floor_reply = 2, c_floor_ack = 3;

void put_floor_head(uint8_t* head, uint8_t type, uint64_t serial, uint32_t size) {
    put_head(head, type, 0, 0, 0, 0, size);
    std::memcpy(head + 8, &serial, sizeof serial);
}

uint64_t floor_serial(uint8_t const* head) {
    uint64_t serial = 0;
    std::memcpy(&serial, head + 8, sizeof serial);
    return serial;
}

// A frame in one sendmsg, whole or not at all: the socket takes it whole while its buffer has
// room, and a call has at most one request and one ack out, so two threads sending on one socket
// never interleave their frames.
bool send_frame(int fd, uint8_t const* head, void const* body, std::size_t len) {
    iovec parts[2] = {{const_cast<uint8_t*>(head), c_head_size}, {const_cast<void*>(body), len}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = len != 0 ? 2 : 1;
    ssize_t r = 0;
    do r = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    return r == static_cast<ssize_t>(c_head_size + len);
}

// The stub's threads: an epoll receive thread queues each request under a mutex and wakes a
// worker on a condition variable; the worker sends the reply. Acks are read and dropped.
class Raw_floor_server : public Frame_reader {
public:
    Raw_floor_server() : Frame_reader(c_bytes) {}
    ~Raw_floor_server() override { stop(); }
    bool start() {
        worker_ = std::thread([this] { work(); });
        return Epoll_server::start(c_loopback, 16);
    }
    void stop() {
        Epoll_server::stop(); // no request is queued after this
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

private:
    struct Request {
        int fd;
        uint64_t serial;
        std::array<unsigned char, c_bytes> body;
    };

    void frame(int fd, uint8_t const* head, uint8_t const* data, uint32_t size) override {
        if (head_type(head) == c_floor_ack && size == 0) return;
        if (head_type(head) != c_floor_request || size != c_bytes) {
            ::shutdown(fd, SHUT_RDWR); // malformed: the connection ends at its next read
            return;
        }
        Request r{fd, floor_serial(head), {}};
        std::memcpy(r.body.data(), data, c_bytes);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(r);
        }
        changed_.notify_one();
    }

    // The descriptor is closed after this: nothing queued or being answered may still use it.
    void gone(int fd) override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [fd](Request const& r) { return r.fd == fd; }),
                         queue_.end());
            if (!changed_.wait_for(lock, c_socket_wait, [&] { return answering_ != fd; }))
                std::fprintf(stderr, "call_bench: the floor's worker is stuck on a reply\n");
        }
        Frame_reader::gone(fd);
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait_for(lock, 1s, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            if (queue_.empty()) continue;
            Request r = queue_.front();
            queue_.pop_front();
            answering_ = r.fd;
            lock.unlock();
            uint8_t head[c_head_size];
            put_floor_head(head, c_floor_reply, r.serial, c_bytes);
            if (!send_frame(r.fd, head, r.body.data(), c_bytes)) ::shutdown(r.fd, SHUT_RDWR);
            lock.lock();
            answering_ = -1;
            changed_.notify_all(); // for gone(); nobody else waits now
        }
    }

    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Request> queue_;
    int answering_ = -1;
    bool stopping_ = false;
};

struct Ports {
    uint16_t stub = 0;
    uint16_t raw = 0;
    uint16_t raw_epoll = 0;
    uint16_t floor = 0;
    int err = 0; // non-zero: the side could not start
};

// Echoes calls of up to c_largest bytes.
class Large_echo : public Quon36::Stub_call {
public:
    explicit Large_echo(Quon36::Stub const& base) : Stub(base), Stub_call(c_large_call_id, c_largest, base) {}
    ~Large_echo() override { stop(); }
    int on_call(Quon36::Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double,
                double) override {
        return echo(in, in_len, out, out_len);
    }
};

class Serving_side {
public:
    Serving_side() : endpoints_(base_), large_(base_) {}
    ~Serving_side() { stop(); }
    Serving_side(Serving_side const&) = delete;
    Serving_side& operator=(Serving_side const&) = delete;

    Ports start() {
        Ports p;
        unsigned short port = 0;
        p.err = base_.start("", &port);
        p.stub = port;
        if (p.err == 0 && (!raw_.start() || !epoll_.start() || !floor_.start())) p.err = -1;
        p.raw = raw_.port();
        p.raw_epoll = epoll_.port();
        p.floor = floor_.port();
        return p;
    }
    void stop() {
        base_.stop();
        raw_.stop();
        epoll_.stop();
        floor_.stop();
    }

private:
    Quon36::Stub base_;
    Echo_endpoints endpoints_;
    Large_echo large_;
    Raw_echo_server raw_;
    Raw_epoll_server epoll_;
    Raw_floor_server floor_;
};

// How the library is started on either side of a figure.
enum class Start { standard, unlimited };

void start_library(Start how) {
    if (how == Start::standard) {
        Quon36::initialize();
    } else {
        // Default listener count, but no admission limits: a window of 100 requests would
        // otherwise be answered busy beyond the 16 that may wait by default (calls meet no
        // unreliable limit). A limit is a comparison on admission; it costs nothing unreached.
        Quon36::initialize(8, 0, 0);
    }
}

char const* start_name(Start how) { return how == Start::standard ? "standard" : "unlimited"; }

// The helper process: `--serve standard|unlimited`; serves until told to quit or until its parent
// goes.
int serve_far(int argc, char** argv) {
    Start how = argc >= 3 && std::strcmp(argv[2], "unlimited") == 0 ? Start::unlimited : Start::standard;
    start_library(how);
    int rc = 0;
    {
        Serving_side side;
        rc = serve_helper<Serving_side, Far_report>(side, local_report);
    }
    Quon36::finalize();
    return rc;
}

// The serving side, near (this process) or far (a helper process).
class Peer : public bench::Peer<Serving_side, Ports, Far_report> {
public:
    bool start(bool far, Start how, std::string* why) {
        char const* argv[] = {"call_bench", "--serve", start_name(how), nullptr};
        return bench::Peer<Serving_side, Ports, Far_report>::start(
            far, [] { return std::make_unique<Serving_side>(); }, argv, -1, why);
    }
    long far_resident_kib() {
        Far_report r;
        return far() && report(&r) ? r.resident_kib : 0;
    }
};

// ---------------------------------------------------------------------------------------------
// The proxies
// ---------------------------------------------------------------------------------------------

class Client : public Quon36::Proxy_call {
public:
    explicit Client(unsigned short id = c_call_id) : Proxy_call(id) {}
    ~Client() override { stop(); }
    void on_connect() override { connect_.connected(); }
    void on_disconnect() override { ++g_disconnects; }
    bool wait_connected(Clock::time_point deadline) { return connect_.wait(*this, deadline); }

    // Links lost by every client of the process, for the record.
    static inline std::atomic<int> g_disconnects{0};

    // Awaits a call and checks its echo: 0 only when the reply is the payload of `serial`.
    int finish(Quon36::Promise* promise, uint64_t serial) {
        std::array<unsigned char, c_max_reply> in{};
        unsigned len = c_max_reply;
        double elapsed = 0;
        int err = await_return(promise, in.data(), &len, &elapsed);
        if (err != 0) return err;
        uint64_t got = 0;
        return serial_of(in.data(), len, &got) && got == serial ? 0 : Quon36::QUON_ERR_DURTY_MEMORY_;
    }
    int call(uint64_t serial) {
        Payload out(serial);
        return finish(async_call(out.bytes.data(), c_bytes, c_budget), serial);
    }

    // The delegated ring: `count` calls with `window` in flight, each return sending the next.
    bool delegated_ring(int64_t count, std::size_t window, std::string* why) {
        first_ = serial_base_;
        end_ = serial_base_ + static_cast<uint64_t>(count);
        next_ = serial_base_;
        returned_ = 0;
        failures_ = 0;
        serial_base_ += static_cast<uint64_t>(count);
        for (std::size_t i = 0; i < window; ++i) send_next();
        std::unique_lock<std::mutex> lock(mutex_);
        bool done = changed_.wait_until(lock, Clock::now() + c_block_limit,
                                        [&] { return returned_.load() >= static_cast<uint64_t>(count); });
        if (!done) *why = "delegated calls did not all return in time";
        else if (failures_ != 0) *why = std::to_string(failures_.load()) + " delegated calls failed or differ";
        return done && failures_ == 0;
    }
    void on_return(unsigned short, int result, void const* data, unsigned len, double) override {
        uint64_t serial = 0;
        if (result != 0 || !serial_of(data, len, &serial) || serial < first_ || serial >= end_) ++failures_;
        settle();
        send_next();
    }

private:
    void send_next() {
        uint64_t serial = next_.fetch_add(1);
        if (serial >= end_) return;
        Payload out(serial);
        unsigned short n = 0;
        if (delegate_call(&n, out.bytes.data(), c_bytes, c_budget) != 0) {
            ++failures_;
            settle();
        }
    }
    void settle() {
        if (returned_.fetch_add(1) + 1 == end_ - first_) {
            std::lock_guard<std::mutex> lock(mutex_);
            changed_.notify_all();
        }
    }

    Connect_wait connect_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t serial_base_ = 1;
    std::atomic<uint64_t> first_{0}, end_{0}, next_{0}, returned_{0}, failures_{0};
};

char const* call_failure(int err) {
    return err == Quon36::QUON_ERR_DURTY_MEMORY_ ? "a reply differs from its request" : Quon36::get_err_str(err);
}

void print_rows() {
    print_latency_rows("call_bench: medians of " + std::to_string(c_blocks) +
                       " blocks each, library vs raw in the same run; cpu and switches per operation, both processes");
}

// The library, its peer and its regime for one benchmark; everything goes when it does.
class Stage {
public:
    Stage(benchmark::State& state, Start how) : awake_(state.range(0) != 0), far_(state.range(1) != 0) {
        regime_ = std::string(far_ ? "far" : "near") + "," + (awake_.held() ? "awake" : awake_.state());
        Client::g_disconnects = 0;
        start_library(how);
        std::string why;
        if (!peer_.start(far_, how, &why)) state.SkipWithError(why.c_str());
        ok_ = !state.error_occurred();
    }
    ~Stage() {
        peer_.stop();
        Quon36::finalize();
    }
    Stage(Stage const&) = delete;
    Stage& operator=(Stage const&) = delete;

    bool ok() const { return ok_; }
    Peer& peer() { return peer_; }
    std::string const& regime() const { return regime_; }
    std::string url(unsigned ip_host_order) const { return url_of(ip_host_order, peer_.ports().stub); }

    // Alternating blocks of `library` and `raw`, library first; false, with the benchmark
    // failed, when a block fails or takes too long.
    bool alternate(benchmark::State& state, Block_run const& library, Block_run const& raw, Figures* lib_out,
                   Figures* raw_out) {
        return alternate_blocks(
            state, c_blocks, c_block_limit, [this] { return peer_.usage(); }, library, raw, lib_out, raw_out);
    }

private:
    Awake_hold awake_;
    bool far_;
    bool ok_ = false;
    std::string regime_;
    Peer peer_;
};

void report(benchmark::State& state, Stage& stage, std::string const& figure, bool latency, Figures const& lib,
            Figures const& raw, std::string extra = {}) {
    int lost = Client::g_disconnects.exchange(0);
    state.counters["lib_links_lost"] = lost;
    if (lost != 0) extra += " links lost in blocks: " + std::to_string(lost);
    add_row(state, {figure, stage.regime(), latency, lib, raw, std::move(extra), c_bytes});
}

// ---------------------------------------------------------------------------------------------
// Figures
// ---------------------------------------------------------------------------------------------

bool connect_client(Stage& stage, Client& client, unsigned ip, std::string* why) {
    int err = client.start(stage.url(ip).c_str());
    if (err != 0) {
        *why = std::string("proxy start: ") + Quon36::get_err_str(err);
        return false;
    }
    if (!client.wait_connected(Clock::now() + c_connect_wait)) {
        *why = "the proxy did not connect in time";
        return false;
    }
    return true;
}

// A raw client connection to the peer's echo server, warmed up.
struct Raw_connection {
    int fd = -1;
    uint64_t serial = 0;
    ~Raw_connection() {
        if (fd >= 0) ::close(fd);
    }
    // Messages of `size` bytes; warmed up here when they are of 64.
    bool open(Peer& peer, std::string* why, uint32_t size = c_bytes) {
        fd = connect_to(c_loopback, peer.ports().raw);
        if (fd >= 0 && !write_full(fd, &size, sizeof size)) {
            *why = "raw hello failed";
            return false;
        }
        for (int i = 0; fd >= 0 && size == c_bytes && i < c_warm_up; ++i)
            if (!round_trip(fd, ++serial)) {
                *why = "raw warm-up failed";
                return false;
            }
        if (fd < 0) *why = std::string("raw connect: ") + std::strerror(errno);
        return fd >= 0;
    }
};

// The proxy's threads for the floor: the caller sends and waits for its record (a short poll of
// its flag, then a condition variable); an epoll receive thread reads the reply into the record,
// wakes the caller and acks the reply.
class Floor_client {
public:
    ~Floor_client() { stop(); }
    bool open(Peer& peer, std::string* why) {
        fd_ = connect_to(c_loopback, peer.ports().floor);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd_ < 0 || epoll_ < 0 || wake_ < 0) {
            *why = std::string("floor connect: ") + std::strerror(errno);
            return false;
        }
        for (int fd : {fd_, wake_}) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.fd = fd;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
        }
        receiver_ = std::thread([this] { receive(); });
        for (int i = 0; i < c_warm_up; ++i)
            if (!call(++serial)) {
                *why = "floor warm-up failed";
                return false;
            }
        return true;
    }
    void stop() {
        if (receiver_.joinable()) {
            uint64_t one = 1;
            if (::write(wake_, &one, sizeof one) != sizeof one) std::fprintf(stderr, "call_bench: eventfd\n");
            receiver_.join();
        }
        for (int* fd : {&fd_, &epoll_, &wake_})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }

    // True only when the reply carries serial `n` and its payload.
    bool call(uint64_t n) {
        ready_ = false;
        if (broken_) return false;
        Payload out(n);
        uint8_t head[c_head_size];
        put_floor_head(head, c_floor_request, n, c_bytes);
        if (!send_frame(fd_, head, out.bytes.data(), c_bytes)) return false;
        auto poll_end = Clock::now() + 2us;
        while (!ready_.load() && Clock::now() < poll_end) {
        }
        if (!ready_.load()) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!arrived_.wait_until(lock, Clock::now() + std::chrono::duration<double>(c_budget),
                                     [&] { return ready_.load(); }))
                return false;
        }
        uint64_t got = 0;
        return !broken_ && got_serial_ == n && serial_of(got_.data(), c_bytes, &got) && got == n;
    }

    uint64_t serial = 0; // of the last call

private:
    void receive() {
        std::array<epoll_event, 2> events{};
        for (;;) {
            int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
            if (n < 0 && errno == EINTR) continue;
            for (int i = 0; i < n; ++i)
                if (events[static_cast<std::size_t>(i)].data.fd == wake_) return;
            if (n < 0 || !reply()) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    broken_ = true;
                    ready_ = true;
                }
                arrived_.notify_one();
                return;
            }
        }
    }
    // Reads one reply into the record, wakes its caller and acks it; false on any fault.
    bool reply() {
        uint8_t head[c_head_size];
        if (!read_full(fd_, head, c_head_size) || head_type(head) != c_floor_reply || head_size(head) != c_bytes)
            return false;
        // A reply nobody waits for is a fault; reading it would race the caller reading the last.
        if (ready_.load()) return false;
        if (!read_full(fd_, got_.data(), c_bytes)) return false;
        uint64_t n = floor_serial(head);
        got_serial_ = n;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ready_ = true;
        }
        arrived_.notify_one();
        put_floor_head(head, c_floor_ack, n, 0);
        return send_frame(fd_, head, nullptr, 0);
    }

    int fd_ = -1, epoll_ = -1, wake_ = -1;
    std::thread receiver_;
    // The record of the one call out: written by the receiver while `ready_` is false.
    std::atomic<bool> ready_{false}, broken_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    uint64_t got_serial_ = 0;
    std::array<unsigned char, c_bytes> got_{};
};

// A block of `count` awaited operations, each timed; `op` gives null, or what failed.
template <class Op>
Block_run awaited_block(Op op, int64_t count = c_awaited_per_block) {
    return [op, count](Block& b, std::string* why) {
        b.latency_us.reserve(static_cast<std::size_t>(count));
        for (int64_t i = 0; i < count; ++i) {
            auto t0 = Clock::now();
            char const* failed = op();
            b.latency_us.push_back(micros(Clock::now() - t0));
            if (failed != nullptr) {
                *why = failed;
                return false;
            }
        }
        b.ops = count;
        return true;
    };
}

Block_run raw_ping_pongs(Raw_connection& raw) {
    return awaited_block([&raw]() -> char const* {
        return round_trip(raw.fd, ++raw.serial) ? nullptr : "round trip failed or timed out";
    });
}

// Both ends' library defaults (initialize()): one call outstanding never meets the admission limit.
void BM_awaited_call(benchmark::State& state) {
    for (auto _ : state) {
        Stage stage(state, Start::standard);
        if (!stage.ok()) break;
        Client client;
        Raw_connection raw;
        std::string why;
        if (!connect_client(stage, client, c_loopback, &why) || !raw.open(stage.peer(), &why)) {
            state.SkipWithError(why.c_str());
            break;
        }
        uint64_t serial = 0;
        for (int i = 0; i < c_warm_up; ++i) {
            int err = client.call(++serial);
            if (err != 0) {
                state.SkipWithError(call_failure(err));
                break;
            }
        }
        if (state.error_occurred()) break;
        auto library = awaited_block([&]() -> char const* {
            int err = client.call(++serial);
            return err == 0 ? nullptr : call_failure(err);
        });
        Figures lib, ref;
        if (!stage.alternate(state, library, raw_ping_pongs(raw), &lib, &ref)) break;
        report(state, stage, "awaited call 64 B", true, lib, ref);
    }
}

// The awaited call's hand-offs in raw code against the same raw ping-pong: what no code on these
// threads could go below. The library idles on both sides, as in the raw blocks of the call.
void BM_awaited_floor(benchmark::State& state) {
    for (auto _ : state) {
        Stage stage(state, Start::standard);
        if (!stage.ok()) break;
        Floor_client floor;
        Raw_connection raw;
        std::string why;
        if (!floor.open(stage.peer(), &why) || !raw.open(stage.peer(), &why)) {
            state.SkipWithError(why.c_str());
            break;
        }
        auto floor_calls = awaited_block([&]() -> char const* {
            return floor.call(++floor.serial) ? nullptr : "floor call failed, differs or timed out";
        });
        Figures lib, ref;
        if (!stage.alternate(state, floor_calls, raw_ping_pongs(raw), &lib, &ref)) break;
        report(state, stage, "awaited floor: same hand-offs, raw code", true, lib, ref);
    }
}

// `count` raw messages, one send each, with at most `window` in flight on one connection.
bool raw_pipelined(Raw_connection& raw, int64_t count, std::size_t window, std::string* why) {
    uint64_t sent = raw.serial, received = raw.serial;
    std::array<unsigned char, c_bytes> in{};
    auto receive = [&] {
        Payload expected(++received);
        return read_full(raw.fd, in.data(), c_bytes) && in == expected.bytes;
    };
    for (int64_t i = 0; i < count; ++i) {
        if (sent - received >= window && !receive()) break;
        Payload out(++sent);
        if (!write_full(raw.fd, out.bytes.data(), c_bytes)) break;
    }
    while (received < sent)
        if (!receive()) break;
    bool ok = received == raw.serial + static_cast<uint64_t>(count);
    raw.serial = sent;
    if (!ok) *why = "raw echo failed, differs or timed out";
    return ok;
}

// Both ends start with no admission limit (see start_library): 100 requests may wait at the stub.
template <bool delegated>
void BM_pipelined_calls(benchmark::State& state) {
    for (auto _ : state) {
        Stage stage(state, Start::unlimited);
        if (!stage.ok()) break;
        Client client;
        Raw_connection raw;
        std::string why;
        if (!connect_client(stage, client, c_loopback, &why) || !raw.open(stage.peer(), &why)) {
            state.SkipWithError(why.c_str());
            break;
        }
        uint64_t serial = 0;
        auto async_ring = [&](int64_t count, std::string* w) {
            std::deque<std::pair<Quon36::Promise*, uint64_t>> in_flight;
            int failed = 0;
            for (int64_t i = 0; i < count; ++i) {
                if (in_flight.size() >= c_window) {
                    int err = client.finish(in_flight.front().first, in_flight.front().second);
                    in_flight.pop_front();
                    if (err != 0 && failed == 0) failed = err;
                }
                Payload out(++serial);
                in_flight.emplace_back(client.async_call(out.bytes.data(), c_bytes, c_budget), serial);
            }
            // Every promise is consumed exactly once, also after a failure.
            for (auto& p : in_flight) {
                int err = client.finish(p.first, p.second);
                if (err != 0 && failed == 0) failed = err;
            }
            if (failed != 0) *w = call_failure(failed);
            return failed == 0;
        };
        auto run = [&](int64_t count, std::string* w) {
            return delegated ? client.delegated_ring(count, c_window, w) : async_ring(count, w);
        };
        if (!run(c_warm_up * 10, &why) || !raw_pipelined(raw, c_warm_up * 10, c_window, &why)) {
            state.SkipWithError(why.c_str());
            break;
        }
        auto library = [&](Block& b, std::string* w) {
            b.ops = c_pipelined_per_block;
            return run(c_pipelined_per_block, w);
        };
        auto reference = [&](Block& b, std::string* w) {
            b.ops = c_pipelined_per_block;
            return raw_pipelined(raw, c_pipelined_per_block, c_window, w);
        };
        Figures lib, ref;
        if (!stage.alternate(state, library, reference, &lib, &ref)) break;
        report(state, stage, delegated ? "pipelined delegate 100" : "pipelined async 100", false, lib, ref);
    }
}

// Runs `body(thread)` on c_many_threads threads started together; false if any returned false.
bool on_threads(std::function<bool(int)> const& body) {
    std::atomic<bool> all{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < c_many_threads; ++t)
        threads.emplace_back([&, t] {
            if (!body(t)) all = false;
        });
    for (std::thread& t : threads) t.join();
    return all;
}

// Both ends' library defaults (initialize()): at most 8 calls wait at the stub, below the
// default admission limit of 16.
void BM_many_proxies(benchmark::State& state) {
    for (auto _ : state) {
        Stage stage(state, Start::standard);
        if (!stage.ok()) break;
        Peer& peer = stage.peer();
        std::string why;

        // The library: one proxy per stub address, each connected and warmed by one call.
        long near0 = resident_kib(0), far0 = peer.far_resident_kib();
        std::vector<std::unique_ptr<Client>> clients;
        auto t_start = Clock::now();
        for (int i = 0; i < c_many && why.empty(); ++i) {
            clients.push_back(std::make_unique<Client>());
            int err = clients.back()->start(stage.url(many_ip(i)).c_str());
            if (err != 0) why = std::string("proxy start: ") + Quon36::get_err_str(err);
        }
        auto deadline = Clock::now() + c_connect_wait + 30s;
        for (auto& c : clients)
            if (why.empty() && !c->wait_connected(deadline)) why = "not every proxy connected in time";
        uint64_t serial = 0;
        auto connected = Clock::now();
        // A proxy whose link dropped after it connected is waited for once more (and counted):
        // the figure is of calls on standing links.
        int retried = 0;
        // The stub takes the proxies' arrival notices through the pipe its admission counts: a
        // first call may still find it past the limit and be answered busy.
        auto busy_until = Clock::now() + c_connect_wait;
        for (std::size_t i = 0; i < clients.size() && why.empty(); ++i) {
            int err = clients[i]->call(++serial);
            while (err == Quon36::QUON_ERR_BUSY_ && Clock::now() < busy_until) {
                std::this_thread::sleep_for(1ms);
                err = clients[i]->call(++serial);
            }
            if (err != 0 && clients[i]->wait_connected(Clock::now() + c_connect_wait)) {
                ++retried;
                std::fprintf(stderr, "call_bench: warm-up call of proxy %zu: %s; retried once connected again\n", i,
                             call_failure(err));
                err = clients[i]->call(++serial);
            }
            if (err != 0) why = "warm-up call of proxy " + std::to_string(i) + ": " + call_failure(err);
        }
        std::fprintf(stderr, "call_bench: %d proxies connected in %.1f s, warmed in %.1f s\n", c_many,
                     seconds_of(connected - t_start), seconds_of(Clock::now() - connected));
        state.counters["lib_warm_retries"] = retried;
        long near1 = resident_kib(0), far1 = peer.far_resident_kib();

        // The raw reference: as many connections to the epoll echo server, each warmed.
        std::vector<int> fds;
        for (int i = 0; i < c_many && why.empty(); ++i) {
            int fd = connect_to(many_ip(i), peer.ports().raw_epoll);
            if (fd < 0) why = std::string("raw connect: ") + std::strerror(errno);
            else fds.push_back(fd);
            if (fd >= 0 && !round_trip(fd, ++serial)) why = "raw warm-up failed";
        }
        long near2 = resident_kib(0), far2 = peer.far_resident_kib();
        if (!why.empty()) {
            for (int fd : fds) ::close(fd);
            state.SkipWithError(why.c_str());
            break;
        }

        auto blocks = [&](bool library, Block& b, std::string* w) {
            std::vector<std::vector<double>> times(c_many_threads);
            std::mutex failure_mutex;
            bool ok = on_threads([&](int t) {
                auto& mine = times[static_cast<std::size_t>(t)];
                mine.reserve(c_many_per_thread);
                uint64_t s = static_cast<uint64_t>(t) << 40 | serial;
                for (int64_t i = 0; i < c_many_per_thread; ++i) {
                    // Thread t takes every eighth connection in turn.
                    auto k = static_cast<std::size_t>(t + c_many_threads * (i % (c_many / c_many_threads)));
                    auto t0 = Clock::now();
                    int err = library ? clients[k]->call(++s) : (round_trip(fds[k], ++s) ? 0 : -1);
                    mine.push_back(micros(Clock::now() - t0));
                    if (err != 0) {
                        std::lock_guard<std::mutex> lock(failure_mutex);
                        *w = err == -1 ? "raw round trip failed or timed out" : call_failure(err);
                        return false;
                    }
                }
                return true;
            });
            serial += static_cast<uint64_t>(c_many_per_thread);
            for (auto& v : times) b.latency_us.insert(b.latency_us.end(), v.begin(), v.end());
            b.ops = static_cast<int64_t>(b.latency_us.size());
            return ok;
        };
        // Links the burst of connections lost before the blocks; any lost during the blocks
        // shows in lib_links_lost.
        int lost_in_set_up = Client::g_disconnects.exchange(0);
        state.counters["lib_links_lost_set_up"] = lost_in_set_up;
        Figures lib, ref;
        bool ok = stage.alternate(
            state, [&](Block& b, std::string* w) { return blocks(true, b, w); },
            [&](Block& b, std::string* w) { return blocks(false, b, w); }, &lib, &ref);
        for (int fd : fds) ::close(fd);
        if (!ok) break;
        // Resident memory of the processes only: socket buffers are the kernel's and count on
        // neither side. Near, both ends live in this process and the first figure holds them both.
        double per = static_cast<double>(c_many);
        double lib_near = static_cast<double>(near1 - near0) / per, lib_far = static_cast<double>(far1 - far0) / per;
        double raw_near = static_cast<double>(near2 - near1) / per, raw_far = static_cast<double>(far2 - far1) / per;
        state.counters["lib_kib_conn_proxy"] = lib_near;
        state.counters["lib_kib_conn_stub"] = lib_far;
        state.counters["raw_kib_conn_client"] = raw_near;
        state.counters["raw_kib_conn_server"] = raw_far;
        char extra[200];
        std::snprintf(extra, sizeof extra, "KiB/conn lib %.1f+%.1f raw %.1f+%.1f (%s); links lost in set-up %d",
                      lib_near, lib_far, raw_near, raw_far, peer.far() ? "proxy+stub side" : "both ends in one process",
                      lost_in_set_up);
        report(state, stage, "1000 proxies, 8 threads", true, lib, ref, extra);
    }
}


// A message of one size for the large calls: a fixed pattern whose first eight bytes carry the
// call's serial, stamped in place; the reply must be the same bytes. Library and raw build and
// check theirs alike.
struct Large_message {
    std::vector<unsigned char> out, in;
    explicit Large_message(unsigned size) : out(size), in(size) {
        for (unsigned i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    void stamp(uint64_t serial) { std::memcpy(out.data(), &serial, sizeof serial); }
    char const* echoed(unsigned len) const {
        return len == out.size() && std::memcmp(in.data(), out.data(), len) == 0 ? nullptr
                                                                                 : "a reply differs from its request";
    }
};

std::string size_name(unsigned bytes) {
    return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MiB"
                               : bytes >= 1024 ? std::to_string(bytes >> 10) + " KiB" : std::to_string(bytes) + " B";
}

// Awaited calls of 64 KiB and 1 MiB (argument bytes) against a raw ping-pong of the same size;
// both ends' library defaults.
void BM_awaited_large(benchmark::State& state) {
    auto bytes = static_cast<unsigned>(state.range(2));
    for (auto _ : state) {
        Stage stage(state, Start::standard);
        if (!stage.ok()) break;
        Client client(c_large_call_id);
        Raw_connection raw;
        std::string why;
        if (!connect_client(stage, client, c_loopback, &why) || !raw.open(stage.peer(), &why, bytes)) {
            state.SkipWithError(why.c_str());
            break;
        }
        Large_message lib_message(bytes), raw_message(bytes);
        uint64_t serial = 0;
        auto library_call = [&]() -> char const* {
            lib_message.stamp(++serial);
            unsigned len = bytes;
            double elapsed = 0;
            int err = client.await_return(client.async_call(lib_message.out.data(), bytes, c_budget),
                                          lib_message.in.data(), &len, &elapsed);
            return err != 0 ? Quon36::get_err_str(err) : lib_message.echoed(len);
        };
        auto raw_call = [&]() -> char const* {
            raw_message.stamp(++raw.serial);
            if (!write_full(raw.fd, raw_message.out.data(), bytes) || !read_full(raw.fd, raw_message.in.data(), bytes))
                return "round trip failed or timed out";
            return raw_message.echoed(bytes);
        };
        char const* failed = nullptr;
        for (int i = 0; i < c_warm_up / 10 && failed == nullptr; ++i) {
            failed = library_call();
            if (failed == nullptr) failed = raw_call();
        }
        if (failed != nullptr) {
            state.SkipWithError((std::string("warm-up: ") + failed).c_str());
            break;
        }
        int64_t n = awaited_per_block(bytes);
        Figures lib, ref;
        if (!stage.alternate(state, awaited_block(library_call, n), awaited_block(raw_call, n), &lib, &ref)) break;
        report(state, stage, "awaited call " + size_name(bytes), true, lib, ref);
    }
}

// The time for c_connecting proxies, each on its own address, to connect to one stub in a second
// process, against as many raw sockets connected one after another to a raw epoll server there.
// Each block connects them all, takes the time, and closes them.
void BM_connect_many(benchmark::State& state) {
    for (auto _ : state) {
        Stage stage(state, Start::standard);
        if (!stage.ok()) break;
        Peer& peer = stage.peer();
        // Links that dropped before every proxy was connected (each connects again by itself);
        // those ended by closing the proxies are not counted.
        int lost_connecting = 0;
        // How long the starts themselves took, of each block: the rest is the connecting.
        std::vector<double> start_s;
        auto library = [&](Block& b, std::string* why) {
            std::vector<std::unique_ptr<Client>> clients;
            clients.reserve(c_connecting);
            Client::g_disconnects = 0;
            auto t0 = Clock::now();
            for (int i = 0; i < c_connecting; ++i) {
                clients.push_back(std::make_unique<Client>());
                int err = clients.back()->start(stage.url(many_ip(i)).c_str());
                if (err != 0) {
                    *why = std::string("proxy start: ") + Quon36::get_err_str(err);
                    return false;
                }
            }
            start_s.push_back(seconds_of(Clock::now() - t0));
            auto deadline = t0 + c_connect_block_limit / 2;
            for (auto& c : clients)
                if (!c->wait_connected(deadline)) {
                    *why = "not every proxy connected in time";
                    return false;
                }
            b.latency_us.push_back(micros(Clock::now() - t0));
            b.ops = 1;
            lost_connecting += Client::g_disconnects.exchange(0);
            return true;
        };
        auto raw = [&](Block& b, std::string* why) {
            std::vector<int> fds;
            fds.reserve(c_connecting);
            auto t0 = Clock::now();
            for (int i = 0; i < c_connecting; ++i) {
                int fd = connect_to(many_ip(i), peer.ports().raw_epoll);
                if (fd < 0) {
                    *why = std::string("raw connect: ") + std::strerror(errno);
                    break;
                }
                fds.push_back(fd);
            }
            b.latency_us.push_back(micros(Clock::now() - t0));
            b.ops = 1;
            // Reset, not closed: each block's 5000 sockets would otherwise hold their local ports
            // in TIME_WAIT for a minute, and the later library blocks in this namespace would
            // find the port range all but used up.
            linger reset{1, 0};
            for (int fd : fds) {
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(fd);
            }
            return why->empty();
        };
        Figures lib, ref;
        bool ok = alternate_blocks(
            state, c_connect_blocks, c_connect_block_limit, [&] { return peer.usage(); }, library, raw, &lib, &ref);
        Client::g_disconnects = 0;
        if (!ok) break;
        state.counters["lib_connect_s"] = lib.median_us / 1e6;
        state.counters["raw_connect_s"] = ref.median_us / 1e6;
        state.counters["lib_links_lost_connecting"] = lost_connecting;
        std::sort(start_s.begin(), start_s.end());
        double starts = start_s.empty() ? 0 : start_s[start_s.size() / 2];
        state.counters["lib_start_s"] = starts;
        char extra[200];
        std::snprintf(extra, sizeof extra,
                      "all connected in: lib %.2f s (%.2f s of it in the starts), raw %.2f s (medians of %d blocks); "
                      "links lost while connecting %d",
                      lib.median_us / 1e6, starts, ref.median_us / 1e6, c_connect_blocks, lost_connecting);
        report(state, stage, std::to_string(c_connecting) + " proxies connect", true, lib, ref, extra);
    }
}

// A started stub and a proxy connected to it in this process, no traffic: the CPU the process
// uses while it idles, as a share of one CPU.
void BM_idle(benchmark::State& state) {
    for (auto _ : state) {
        Awake_hold awake(state.range(0) != 0);
        std::string regime = regime_of(false, awake);
        start_library(Start::standard);
        {
            Quon36::Stub base;
            Echo_endpoints endpoints(base);
            unsigned short port = 0;
            int err = base.start("", &port);
            Client client;
            if (err == 0) err = client.start(url_of(c_loopback, port).c_str());
            if (err == 0 && !client.wait_connected(Clock::now() + c_connect_wait))
                err = Quon36::QUON_ERR_DISCONNECTED_TCP_;
            if (err == 0) err = client.call(1); // the link has carried a call before it idles
            if (err != 0) {
                state.SkipWithError(call_failure(err));
            } else {
                Usage u0 = self_usage();
                auto t0 = Clock::now();
                std::this_thread::sleep_for(c_idle_watch);
                Usage used = self_usage() - u0;
                double seconds = seconds_of(Clock::now() - t0);
                double percent = 100 * used.cpu_us / (seconds * 1e6);
                state.counters["idle_cpu_pct"] = percent;
                state.counters["idle_switches_per_s"] = used.switches / seconds;
                state.SetLabel(regime);
                state.SetIterationTime(seconds);
                char extra[120];
                std::snprintf(extra, sizeof extra, "idle over %.1f s: %.3f%% of one CPU, %.1f switches/s", seconds,
                              percent, used.switches / seconds);
                g_rows.push_back({"idle: stub + connected proxy", regime, false, Figures{}, Figures{}, extra, 0});
            }
        }
        Quon36::finalize();
    }
}

// Every regime: awake (CPUs held out of deep idle states) and far (the stub in a second process).
void regimes(benchmark::internal::Benchmark* b) { in_regimes(b); }

BENCHMARK(BM_awaited_call)->Apply(regimes);
BENCHMARK(BM_awaited_floor)->Apply(regimes);
BENCHMARK_TEMPLATE(BM_pipelined_calls, true)->Name("BM_pipelined_delegate")->Apply(regimes);
BENCHMARK_TEMPLATE(BM_pipelined_calls, false)->Name("BM_pipelined_async")->Apply(regimes);
BENCHMARK(BM_many_proxies)->Apply(regimes);

// Every regime, and bytes of each call.
void large_regimes(benchmark::internal::Benchmark* b) { in_regimes(b, {"bytes"}, {{64 * 1024}, {c_largest}}); }
BENCHMARK(BM_awaited_large)->Apply(large_regimes);
// The stub in a second process only: near, both ends' descriptors would be in this one.
BENCHMARK(BM_connect_many)
    ->ArgNames({"awake", "far"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
// One process by its nature.
BENCHMARK(BM_idle)->ArgNames({"awake", "far"})->Args({1, 0})->Args({0, 0})->Iterations(1)->UseManualTime();

// ---------------------------------------------------------------------------------------------
// The soak: every reply of every form checked, nothing left behind
// ---------------------------------------------------------------------------------------------

namespace soak {

constexpr int c_threads = 8;
constexpr uint64_t c_default_calls = 1000000;
constexpr uint64_t c_chunk = 500; // serials of one form in a row on one thread
constexpr std::size_t c_soak_window = 8;
constexpr auto c_soak_limit = 600s;
constexpr auto c_settle = 20s;

enum Form : uint8_t { async_call_form, delegate_call_form, signal_form, async_signal_form, delegate_signal_form };
constexpr int c_forms = 5;
char const* const c_form_names[c_forms] = {"async_call+await", "delegate_call", "signal (waits)",
                                           "async_signal+await", "delegate_signal"};

enum class Outcome { ok, mismatched, failed };

struct Counts {
    std::atomic<uint64_t> issued{0}, ok{0}, duplicated{0}, mismatched{0}, failed{0};
};
Counts g_counts[c_forms];

// The request of (thread, serial); its size varies with it.
std::vector<unsigned char> request(uint32_t thread, uint64_t serial) {
    std::vector<unsigned char> r(12 + (serial * 7 + thread) % 200);
    for (std::size_t i = 12; i < r.size(); ++i) r[i] = static_cast<unsigned char>(thread * 31 + serial * 13 + i);
    std::memcpy(r.data(), &thread, sizeof thread);
    std::memcpy(r.data() + 4, &serial, sizeof serial);
    return r;
}

// One thread's bookkeeping: what it issued, what came back, what it has in flight delegated.
struct Lane {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint8_t> issued_form; // form + 1 once issued
    std::vector<uint8_t> seen;
    std::size_t outstanding = 0;
};
std::vector<std::unique_ptr<Lane>> g_lanes;

void settle(uint32_t thread, uint64_t serial, Form form, Outcome outcome, bool delegated) {
    Lane& lane = *g_lanes[thread];
    {
        std::lock_guard<std::mutex> lock(lane.mutex);
        if (lane.seen[serial] != 0) {
            ++g_counts[form].duplicated;
        } else {
            lane.seen[serial] = 1;
            ++(outcome == Outcome::ok ? g_counts[form].ok
                                      : outcome == Outcome::failed ? g_counts[form].failed : g_counts[form].mismatched);
        }
        if (delegated) --lane.outstanding;
    }
    if (delegated) lane.changed.notify_all();
}

Outcome call_outcome(int result, std::vector<unsigned char> const& req, void const* data, unsigned len) {
    if (result != 0) return Outcome::failed;
    bool same = len == req.size() && data != nullptr && std::memcmp(data, req.data(), len) == 0;
    return same ? Outcome::ok : Outcome::mismatched;
}

Outcome signal_outcome(int result, std::vector<unsigned char> const& req) {
    if (result == expected_code(req.data(), static_cast<unsigned>(req.size()))) return Outcome::ok;
    return result < 0 ? Outcome::failed : Outcome::mismatched; // the library's codes have the top bit
}

struct Ticket {
    uint32_t thread;
    uint64_t serial;
    Form form;
};
struct Arrival {
    int result;
    std::vector<unsigned char> data;
};

class Soak_client : public Quon36::Proxy_call, public Quon36::Proxy_signal {
public:
    Soak_client() : Proxy_call(c_call_id), Proxy_signal(c_signal_id) {}
    ~Soak_client() override { Proxy_call::stop(); }
    void on_connect() override { connect_.connected(); }
    bool wait_connected(Clock::time_point deadline) { return connect_.wait(*this, deadline); }

    void on_return(unsigned short n, int result, void const* data, unsigned len, double) override {
        auto const* bytes = static_cast<unsigned char const*>(data);
        arrived(key(delegate_call_form, n), Arrival{result, std::vector<unsigned char>(bytes, bytes + (data ? len : 0))});
    }
    void on_return(unsigned short n, int code, double) override { arrived(key(delegate_signal_form, n), Arrival{code, {}}); }

    // A delegated request went out under number n; its return may already be here.
    void issued(unsigned short n, Ticket t) {
        uint32_t k = key(t.form, n);
        std::unique_lock<std::mutex> lock(mutex_);
        auto early = early_.find(k);
        if (early != early_.end()) {
            Arrival a = std::move(early->second);
            early_.erase(early);
            lock.unlock();
            resolve(t, a);
        } else if (!pending_.emplace(k, t).second) {
            // A number still in flight given out again: the older one can no longer be matched.
            lock.unlock();
            ++unmatched_;
            settle(t.thread, t.serial, t.form, Outcome::mismatched, true);
        }
    }

    std::size_t left_pending() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_.size();
    }
    // Returns for no request, and numbers given out twice.
    std::size_t unmatched() {
        std::lock_guard<std::mutex> lock(mutex_);
        return early_.size() + unmatched_;
    }

private:
    static uint32_t key(Form f, unsigned short n) { return static_cast<uint32_t>(f) << 16 | n; }

    void arrived(uint32_t k, Arrival a) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto pending = pending_.find(k);
        if (pending != pending_.end()) {
            Ticket t = pending->second;
            pending_.erase(pending);
            lock.unlock();
            resolve(t, a);
        } else if (!early_.emplace(k, std::move(a)).second) {
            ++unmatched_; // a second return for one number
        }
    }
    static void resolve(Ticket t, Arrival const& a) {
        std::vector<unsigned char> req = request(t.thread, t.serial);
        Outcome o = t.form == delegate_call_form
                        ? call_outcome(a.result, req, a.data.data(), static_cast<unsigned>(a.data.size()))
                        : signal_outcome(a.result, req);
        settle(t.thread, t.serial, t.form, o, true);
    }

    Connect_wait connect_;
    std::mutex mutex_;
    std::map<uint32_t, Ticket> pending_;
    std::map<uint32_t, Arrival> early_;
    std::size_t unmatched_ = 0;
};

class Worker {
public:
    Worker(Soak_client& client, uint32_t thread, Clock::time_point deadline)
        : client_(client), thread_(thread), lane_(*g_lanes[thread]), deadline_(deadline) {}

    // False when something stalled or the time ran out.
    bool run(uint64_t per_thread) {
        for (uint64_t first = 0; first < per_thread; first += c_chunk) {
            if (Clock::now() > deadline_) return false;
            auto form = static_cast<Form>((first / c_chunk + thread_) % c_forms);
            uint64_t end = std::min(first + c_chunk, per_thread);
            bool ok = true;
            switch (form) {
            case async_call_form: ok = ring(form, first, end); break;
            case async_signal_form: ok = ring(form, first, end); break;
            case signal_form: waited_signals(first, end); break;
            case delegate_call_form:
            case delegate_signal_form: ok = delegated(form, first, end); break;
            }
            if (!ok) return false;
        }
        return true;
    }

private:
    std::vector<unsigned char> issue(Form form, uint64_t serial) {
        lane_.issued_form[serial] = static_cast<uint8_t>(form + 1);
        ++g_counts[form].issued;
        return request(thread_, serial);
    }

    bool ring(Form form, uint64_t first, uint64_t end) {
        std::deque<std::pair<Quon36::Promise*, uint64_t>> in_flight;
        std::vector<unsigned char> in(c_max_reply);
        auto await_oldest = [&] {
            auto [promise, serial] = in_flight.front();
            in_flight.pop_front();
            std::vector<unsigned char> req = request(thread_, serial);
            double elapsed = 0;
            Outcome o;
            if (form == async_call_form) {
                unsigned len = c_max_reply;
                int r = client_.Proxy_call::await_return(promise, in.data(), &len, &elapsed);
                o = call_outcome(r, req, in.data(), len);
            } else {
                o = signal_outcome(client_.Proxy_signal::await_return(promise, &elapsed), req);
            }
            settle(thread_, serial, form, o, false);
        };
        for (uint64_t s = first; s < end; ++s) {
            if (in_flight.size() >= c_soak_window) await_oldest();
            std::vector<unsigned char> req = issue(form, s);
            auto len = static_cast<unsigned>(req.size());
            in_flight.emplace_back(form == async_call_form ? client_.async_call(req.data(), len, c_budget)
                                                           : client_.async_signal(req.data(), len, c_budget),
                                   s);
        }
        while (!in_flight.empty()) await_oldest();
        return true;
    }

    void waited_signals(uint64_t first, uint64_t end) {
        for (uint64_t s = first; s < end; ++s) {
            std::vector<unsigned char> req = issue(signal_form, s);
            double elapsed = 0;
            int r = client_.signal(req.data(), static_cast<unsigned>(req.size()), c_budget, &elapsed);
            settle(thread_, s, signal_form, signal_outcome(r, req), false);
        }
    }

    bool delegated(Form form, uint64_t first, uint64_t end) {
        for (uint64_t s = first; s < end; ++s) {
            {
                std::unique_lock<std::mutex> lock(lane_.mutex);
                if (!lane_.changed.wait_until(lock, Clock::now() + c_settle,
                                              [&] { return lane_.outstanding < c_soak_window; }))
                    return false;
                ++lane_.outstanding;
            }
            std::vector<unsigned char> req = issue(form, s);
            auto len = static_cast<unsigned>(req.size());
            unsigned short n = 0;
            int r = form == delegate_call_form ? client_.delegate_call(&n, req.data(), len, c_budget)
                                               : client_.delegate_signal(&n, req.data(), len, c_budget);
            if (r != 0)
                settle(thread_, s, form, Outcome::failed, true);
            else
                client_.issued(n, Ticket{thread_, s, form});
        }
        std::unique_lock<std::mutex> lock(lane_.mutex);
        return lane_.changed.wait_until(lock, Clock::now() + c_settle, [&] { return lane_.outstanding == 0; });
    }

    Soak_client& client_;
    uint32_t thread_;
    Lane& lane_;
    Clock::time_point deadline_;
};

// Polls `now` until it equals `baseline` or the time is up.
bool back_to(long baseline, std::function<long()> const& now, long* last) {
    auto deadline = Clock::now() + c_settle;
    for (;;) {
        *last = now();
        if (*last == baseline || Clock::now() > deadline) return *last == baseline;
        std::this_thread::sleep_for(50ms);
    }
}

int run(uint64_t calls) {
    uint64_t per_thread = calls / c_threads;
    calls = per_thread * c_threads;
    for (int t = 0; t < c_threads; ++t) {
        g_lanes.push_back(std::make_unique<Lane>());
        g_lanes.back()->issued_form.assign(per_thread, 0);
        g_lanes.back()->seen.assign(per_thread, 0);
    }
    start_library(Start::standard);
    bool pass = true;
    {
        Peer peer;
        std::string why;
        // The stub's end has no admission limit: 8 threads with 8 requests out each would
        // otherwise be answered busy.
        if (!peer.start(true, Start::unlimited, &why)) {
            std::fprintf(stderr, "soak: %s\n", why.c_str());
            peer.stop();
            Quon36::finalize();
            return 1;
        }
        long near_blocks = live_blocks();
        long near_fds = open_descriptors();
        Far_report far0;
        peer.report(&far0);

        auto t0 = Clock::now();
        bool finished = true;
        std::size_t pending = 0, unmatched = 0;
        {
            Soak_client client;
            int err = client.start(url_of(c_loopback, peer.ports().stub).c_str());
            if (err != 0 || !client.wait_connected(Clock::now() + c_connect_wait)) {
                std::fprintf(stderr, "soak: the proxy did not connect (%s)\n", Quon36::get_err_str(err));
                finished = false;
            } else {
                std::atomic<bool> all{true};
                std::vector<std::thread> threads;
                auto deadline = Clock::now() + c_soak_limit;
                for (uint32_t t = 0; t < c_threads; ++t)
                    threads.emplace_back([&, t] {
                        Worker w(client, t, deadline);
                        if (!w.run(per_thread)) all = false;
                    });
                for (std::thread& th : threads) th.join();
                finished = all;
            }
            pending = client.left_pending();
            unmatched = client.unmatched();
        }
        double took = seconds_of(Clock::now() - t0);

        uint64_t lost[c_forms] = {}, not_run = 0;
        for (auto& lane : g_lanes)
            for (uint64_t s = 0; s < per_thread; ++s) {
                if (lane->issued_form[s] == 0) ++not_run;
                else if (lane->seen[s] == 0) ++lost[lane->issued_form[s] - 1];
            }

        std::printf("soak: %llu requests from %d threads, stub in a second process, %.1f s (%.0f/s)\n",
                    static_cast<unsigned long long>(calls), c_threads, took, static_cast<double>(calls) / took);
        std::printf("%-20s %9s %9s %6s %6s %10s %7s\n", "form", "issued", "ok", "lost", "dup", "mismatched",
                    "failed");
        uint64_t total_ok = 0;
        for (int f = 0; f < c_forms; ++f) {
            Counts& c = g_counts[f];
            std::printf("%-20s %9llu %9llu %6llu %6llu %10llu %7llu\n", c_form_names[f],
                        static_cast<unsigned long long>(c.issued.load()), static_cast<unsigned long long>(c.ok.load()),
                        static_cast<unsigned long long>(lost[f]), static_cast<unsigned long long>(c.duplicated.load()),
                        static_cast<unsigned long long>(c.mismatched.load()),
                        static_cast<unsigned long long>(c.failed.load()));
            total_ok += c.ok;
            if (c.duplicated != 0 || c.mismatched != 0 || c.failed != 0 || lost[f] != 0) pass = false;
        }
        std::printf("not run %llu, delegated left pending %zu, returns matching nothing %zu\n",
                    static_cast<unsigned long long>(not_run), pending, unmatched);
        if (!finished || not_run != 0 || pending != 0 || unmatched != 0 || total_ok != calls) pass = false;

        long blocks = 0, fds = 0, far_blocks = 0, far_fds = 0;
        bool near_ok = back_to(near_blocks, [] { return live_blocks(); }, &blocks) &&
                       back_to(near_fds, [] { return static_cast<long>(open_descriptors()); }, &fds);
        auto far_now = [&](bool want_blocks) {
            Far_report r;
            peer.report(&r);
            return want_blocks ? r.blocks : static_cast<long>(r.descriptors);
        };
        bool far_ok = back_to(far0.blocks, [&] { return far_now(true); }, &far_blocks) &&
                      back_to(far0.descriptors, [&] { return far_now(false); }, &far_fds);
        std::printf("proxy side: blocks %ld -> %ld, descriptors %ld -> %ld\n", near_blocks, blocks, near_fds, fds);
        std::printf("stub side:  blocks %ld -> %ld, descriptors %d -> %ld\n", far0.blocks, far_blocks,
                    far0.descriptors, far_fds);
        if (!near_ok || !far_ok) pass = false;
    }
    Quon36::finalize();
    std::printf("soak: %s\n", pass ? "PASS" : "FAIL");
    std::fflush(stdout);
    return pass ? 0 : 1;
}

} // namespace soak

} // namespace


int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--soak") == 0) {
        ::signal(SIGPIPE, SIG_IGN);
        uint64_t calls = argc >= 3 ? std::strtoull(argv[2], nullptr, 10) : soak::c_default_calls;
        return soak::run(calls == 0 ? soak::c_default_calls : calls);
    }
    return bench_main(argc, argv, serve_far, print_rows);
}

// A proxy against a stub in this process over 127.0.0.1, next to a plain TCP ping-pong of the
// same payload between two threads of this process: the awaited call (64 B and 4 KiB, one
// outstanding), the synchronous signal, and calls kept in flight (awaited in order).
//
// Load from elsewhere on the machine moves loopback latencies by several times, so each proxy
// benchmark runs its raw counterpart interleaved with itself (one raw round trip before every
// request; raw blocks between blocks of pipelined calls) and the ratio compares samples taken
// under the same conditions. Round trips report the median and 99th percentile of per-iteration
// times ("x_raw_*": the proxy's figure over the raw one); a table of the run is printed at exit.
//
// QUON_BENCH_DMA_LATENCY=1 holds /dev/cpu_dma_latency at 0 for the run (no deep idle states), so
// the cost of waking threads can be told apart from the cost of the library's own work.
#include <benchmark/benchmark.h>

#include <Quon36/Quon>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned short c_call_id = 7;
constexpr unsigned short c_signal_id = 8;
constexpr unsigned c_max_payload = 4096;
constexpr char const* c_stub_name = "bench-echo";
constexpr char const* c_proxy_url = "bench@bench-echo";
// Budget of every request; a reply this late is a fault, not slowness.
constexpr double c_budget = 5.0;
constexpr auto c_wait = 5s;
constexpr auto c_connect_wait = 10s;
// No benchmark here may run longer than this, whatever the machine.
constexpr auto c_run_limit = 60s;
constexpr int64_t c_round_trips = 20000;
constexpr int64_t c_pipelined_calls = 200000;
// Pipelined calls between two raw blocks.
constexpr int64_t c_block = 4096;
constexpr int c_warm_up = 500;

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// ---------------------------------------------------------------------------------------------
// The idle-state regime
// ---------------------------------------------------------------------------------------------

// Holds /dev/cpu_dma_latency at 0 while the process lives when QUON_BENCH_DMA_LATENCY asks for
// it; the kernel drops the request when the descriptor closes.
class Dma_latency_hold {
public:
    Dma_latency_hold() {
        char const* asked = std::getenv("QUON_BENCH_DMA_LATENCY");
        if (asked == nullptr || *asked == '\0' || std::strcmp(asked, "0") == 0) {
            state_ = "not held";
        } else {
            fd_ = ::open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
            int32_t zero = 0;
            if (fd_ < 0) {
                state_ = std::string("asked, but /dev/cpu_dma_latency cannot be opened: ") +
                         std::strerror(errno);
            } else if (::write(fd_, &zero, sizeof zero) != static_cast<ssize_t>(sizeof zero)) {
                state_ = std::string("asked, but writing /dev/cpu_dma_latency failed: ") +
                         std::strerror(errno);
                ::close(fd_);
                fd_ = -1;
            } else {
                state_ = "held at 0 us";
            }
        }
        std::printf("call_bench: cpu_dma_latency %s\n", state_.c_str());
        std::fflush(stdout);
        benchmark::AddCustomContext("cpu_dma_latency", state_);
    }
    ~Dma_latency_hold() {
        if (fd_ >= 0) ::close(fd_);
    }
    Dma_latency_hold(Dma_latency_hold const&) = delete;
    Dma_latency_hold& operator=(Dma_latency_hold const&) = delete;
    std::string const& state() const { return state_; }

private:
    int fd_ = -1;
    std::string state_;
};

Dma_latency_hold const g_dma_latency;

// ---------------------------------------------------------------------------------------------
// Samples and the table of the run
// ---------------------------------------------------------------------------------------------

struct Latency {
    double median_us = 0;
    double p99_us = 0;
};

// Per-iteration times of one kind of round trip.
class Sample {
public:
    void reserve(int64_t n) { times_.reserve(static_cast<std::size_t>(n)); }
    void add(Clock::duration d) {
        times_.push_back(d);
        total_ += d;
    }
    Clock::duration total() const { return total_; }
    // Median and 99th percentile; sorts the sample.
    Latency latency() {
        Latency l;
        if (times_.empty()) return l;
        std::sort(times_.begin(), times_.end());
        std::size_t n = times_.size();
        l.median_us = micros(times_[n / 2]);
        auto p99 = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)));
        l.p99_us = micros(times_[std::min(n, std::max<std::size_t>(p99, 1)) - 1]);
        return l;
    }

private:
    std::vector<Clock::duration> times_;
    Clock::duration total_{};
};

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

class Run_table {
public:
    ~Run_table() { print(); }
    void add_latency(std::string what, Latency proxy, Latency raw) {
        latencies_.push_back({std::move(what), proxy, raw});
    }
    void add_rate(std::string what, double proxy, double raw, std::string raw_what) {
        rates_.push_back({std::move(what), proxy, raw, std::move(raw_what)});
    }

private:
    struct Latency_row {
        std::string what;
        Latency proxy, raw;
    };
    struct Rate_row {
        std::string what;
        double proxy, raw;
        std::string raw_what;
    };

    void print() const {
        if (latencies_.empty() && rates_.empty()) return;
        std::printf("\ncall_bench (cpu_dma_latency %s)\n", g_dma_latency.state().c_str());
        if (!latencies_.empty())
            std::printf("%-28s %10s %10s %12s %12s %8s %8s\n", "round trip", "median_us", "p99_us",
                        "raw_med_us", "raw_p99_us", "x_med", "x_p99");
        for (Latency_row const& r : latencies_)
            std::printf("%-28s %10.2f %10.2f %12.2f %12.2f %8.2f %8.2f\n", r.what.c_str(), r.proxy.median_us,
                        r.proxy.p99_us, r.raw.median_us, r.raw.p99_us,
                        ratio(r.proxy.median_us, r.raw.median_us), ratio(r.proxy.p99_us, r.raw.p99_us));
        for (Rate_row const& r : rates_)
            std::printf("%-28s %10.0f /s   %s %.0f /s   x %.3f\n", r.what.c_str(), r.proxy,
                        r.raw_what.c_str(), r.raw, ratio(r.proxy, r.raw));
        std::fflush(stdout);
    }

    std::vector<Latency_row> latencies_;
    std::vector<Rate_row> rates_;
};

Run_table g_table;

void report(benchmark::State& state, Latency proxy, Latency raw) {
    state.counters["median_us"] = proxy.median_us;
    state.counters["p99_us"] = proxy.p99_us;
    state.counters["raw_med_us"] = raw.median_us;
    state.counters["raw_p99_us"] = raw.p99_us;
    state.counters["x_raw_med"] = ratio(proxy.median_us, raw.median_us);
    state.counters["x_raw_p99"] = ratio(proxy.p99_us, raw.p99_us);
}

// A payload whose first bytes carry a serial number, so a stale or foreign reply shows.
std::vector<unsigned char> pattern(unsigned bytes) {
    std::vector<unsigned char> p(std::max(bytes, 8u));
    for (unsigned i = 0; i < p.size(); ++i) p[i] = static_cast<unsigned char>(i * 7 + 1);
    p.resize(bytes);
    return p;
}

void stamp(std::vector<unsigned char>& payload, uint64_t n) {
    std::memcpy(payload.data(), &n, std::min(sizeof n, payload.size()));
}

// ---------------------------------------------------------------------------------------------
// Plain TCP on loopback
// ---------------------------------------------------------------------------------------------

bool write_full(int fd, void const* data, std::size_t n) {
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

bool read_full(int fd, void* data, std::size_t n) {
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

// A connected pair on 127.0.0.1 with TCP_NODELAY and a helper thread echoing `bytes` at a time;
// every blocking call gives up after c_wait, so nothing here can hang.
class Raw_echo {
public:
    explicit Raw_echo(unsigned bytes) : out_(pattern(bytes)), expected_(out_), in_(bytes) {}
    Raw_echo(Raw_echo const&) = delete;
    Raw_echo& operator=(Raw_echo const&) = delete;
    ~Raw_echo() {
        if (echo_.joinable()) {
            ::shutdown(near_, SHUT_WR); // the helper sees the end of the stream and returns
            echo_.join();
        }
        for (int fd : {near_, far_})
            if (fd >= 0) ::close(fd);
    }

    bool start(std::string* why) {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bool ok = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::listen(listener, 1) == 0 &&
                  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        if (ok) {
            near_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ok = near_ >= 0 && ::connect(near_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
        if (ok) {
            far_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ok = far_ >= 0;
        }
        int err = errno;
        if (listener >= 0) ::close(listener);
        if (!ok) {
            *why = std::string("loopback pair: ") + std::strerror(err);
            return false;
        }
        timeval limit{static_cast<time_t>(std::chrono::seconds(c_wait).count()), 0};
        int one = 1;
        for (int fd : {near_, far_}) {
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        }
        echo_ = std::thread([fd = far_, bytes = out_.size()] {
            std::vector<unsigned char> buffer(bytes);
            while (read_full(fd, buffer.data(), bytes) && write_full(fd, buffer.data(), bytes)) {
            }
        });
        return true;
    }

    // Sends message n; its echo is read by receive(n), in order.
    bool send(uint64_t n) {
        stamp(out_, n);
        return write_full(near_, out_.data(), out_.size());
    }
    bool receive(uint64_t n) {
        stamp(expected_, n);
        return read_full(near_, in_.data(), in_.size()) && in_ == expected_;
    }
    bool round_trip(uint64_t n) { return send(n) && receive(n); }

    // `count` messages with at most `outstanding` in flight; the time they took, or none on a
    // failure.
    bool pipelined(int64_t count, std::size_t outstanding, Clock::duration* took) {
        auto t0 = Clock::now();
        uint64_t sent = serial_, received = serial_;
        for (int64_t i = 0; i < count; ++i) {
            if (sent - received >= outstanding && !receive(++received)) return false;
            if (!send(++sent)) return false;
        }
        while (received < sent)
            if (!receive(++received)) return false;
        serial_ = sent;
        *took = Clock::now() - t0;
        return true;
    }

    // The next serial number for a round trip.
    uint64_t next() { return ++serial_; }

private:
    int near_ = -1; // the benchmark thread's end
    int far_ = -1;  // the helper's end
    std::thread echo_;
    std::vector<unsigned char> out_;
    std::vector<unsigned char> expected_;
    std::vector<unsigned char> in_;
    uint64_t serial_ = 0;
};

bool start_raw(benchmark::State& state, Raw_echo& raw) {
    std::string why;
    if (!raw.start(&why)) {
        state.SkipWithError(why.c_str());
        return false;
    }
    for (int i = 0; i < c_warm_up; ++i) {
        if (!raw.round_trip(raw.next())) {
            state.SkipWithError("raw round trip failed or timed out");
            return false;
        }
    }
    return true;
}

// One raw round trip into `sample` (and *took); false, with the benchmark failed, when it did
// not come back.
bool timed_raw(benchmark::State& state, Raw_echo& raw, Sample& sample, Clock::duration* took) {
    uint64_t n = raw.next();
    auto t0 = Clock::now();
    if (!raw.round_trip(n)) {
        state.SkipWithError("raw round trip failed or timed out");
        return false;
    }
    *took = Clock::now() - t0;
    sample.add(*took);
    return true;
}

void BM_raw_tcp_ping_pong(benchmark::State& state) {
    auto bytes = static_cast<unsigned>(state.range(0));
    Raw_echo raw(bytes);
    if (!start_raw(state, raw)) return;
    Sample sample;
    sample.reserve(state.max_iterations);
    for (auto _ : state) {
        Clock::duration took{};
        if (!timed_raw(state, raw, sample, &took)) break;
        state.SetIterationTime(seconds_of(took));
    }
    if (state.error_occurred()) return;
    Latency l = sample.latency();
    state.counters["median_us"] = l.median_us;
    state.counters["p99_us"] = l.p99_us;
    state.counters["round_trips_per_s"] =
        ratio(static_cast<double>(state.iterations()), seconds_of(sample.total()));
    state.SetItemsProcessed(state.iterations());
}

void BM_raw_tcp_pipelined(benchmark::State& state) {
    constexpr unsigned c_bytes = 64;
    auto const outstanding = static_cast<std::size_t>(state.range(0));
    Raw_echo raw(c_bytes);
    if (!start_raw(state, raw)) return;
    int64_t done = 0;
    for (auto _ : state) {
        // Whole blocks, each timed as one: an iteration is one message.
        if (done++ % c_block != 0) continue;
        int64_t count = std::min<int64_t>(c_block, state.max_iterations - done + 1);
        Clock::duration took{};
        if (!raw.pipelined(count, outstanding, &took)) {
            state.SkipWithError("raw echo failed or timed out");
            break;
        }
        state.SetIterationTime(seconds_of(took));
    }
    if (state.error_occurred()) return;
    state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------------------------------------
// The library: one stub answering calls and signals, one proxy to it, for the whole run
// ---------------------------------------------------------------------------------------------

class Echo_stub : public Quon36::Stub_call, public Quon36::Stub_signal {
public:
    Echo_stub() : Stub_call(c_call_id, c_max_payload), Stub_signal(c_signal_id) {}
    ~Echo_stub() override { stop(); }
    int on_call(Quon36::Address, void const* in, unsigned in_len, void* out, unsigned* out_len, double,
                double) override {
        if (in_len > *out_len) return Quon36::QUON_ERR_BOUNDOUT_BUFFER_;
        if (in_len != 0) std::memcpy(out, in, in_len);
        *out_len = in_len;
        return 0;
    }
};

class Client : public Quon36::Proxy_call, public Quon36::Proxy_signal {
public:
    Client() : Proxy_call(c_call_id), Proxy_signal(c_signal_id) {}
    ~Client() override { stop(); }
    void on_connect() override {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }
    bool wait_connected(Clock::duration limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return is_connected(); });
    }

    // One awaited call; 0 only when the echo came back whole. The reply lands in `in`.
    int call(std::vector<unsigned char> const& out, std::vector<unsigned char>& in) {
        Quon36::Promise* promise = async_call(out.data(), static_cast<unsigned>(out.size()), c_budget);
        return check_echo(await(promise, in), out, in);
    }
    int await(Quon36::Promise* promise, std::vector<unsigned char>& in) {
        in_len_ = static_cast<unsigned>(in.size());
        double elapsed = 0;
        return Proxy_call::await_return(promise, in.data(), &in_len_, &elapsed);
    }
    // The result of await unless the reply differs from `out`.
    int check_echo(int result, std::vector<unsigned char> const& out,
                   std::vector<unsigned char> const& in) const {
        if (result != 0) return result;
        bool same = in_len_ == out.size() && std::memcmp(in.data(), out.data(), in_len_) == 0;
        return same ? 0 : Quon36::QUON_ERR_DURTY_MEMORY_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned in_len_ = 0;
};

char const* call_failure(int err) {
    return err == Quon36::QUON_ERR_DURTY_MEMORY_ ? "an echo differs from its request"
                                                 : Quon36::get_err_str(err);
}

struct Environment {
    bool ok = false;
    std::string why;
    std::unique_ptr<Echo_stub> stub;
    std::unique_ptr<Client> client;
};

Environment g_environment;

// A UDP port nobody holds now, for the name announcements of this run.
unsigned short unused_udp_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    unsigned short port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

void stop_environment() {
    Environment& env = g_environment;
    env.client.reset();
    env.stub.reset();
    Quon36::finalize();
}

void start_environment() {
    Environment& env = g_environment;
    unsigned short udp_port = unused_udp_port();
    if (udp_port == 0) {
        env.why = "no free UDP port for the announcements";
        return;
    }
    // Four listeners and no admission limits: pipelined calls must never be refused as busy.
    Quon36::initialize(4, 0, 0, udp_port);
    env.stub = std::make_unique<Echo_stub>();
    unsigned short port = 0;
    int err = env.stub->start(c_stub_name, &port);
    if (err == 0) {
        env.client = std::make_unique<Client>();
        err = env.client->start(c_proxy_url);
    }
    if (err != 0) {
        env.why = std::string("start: ") + Quon36::get_err_str(err);
    } else if (!env.client->wait_connected(c_connect_wait)) {
        env.why = "the proxy did not connect within 10 s";
    } else {
        env.ok = true;
    }
    if (!env.ok) {
        stop_environment();
        return;
    }
    // Registered only now, so it runs before the library's own statics made during start-up go.
    std::atexit(stop_environment);
}

Client* client(benchmark::State& state) {
    static bool const started = (start_environment(), true);
    (void)started;
    if (!g_environment.ok) {
        state.SkipWithError(g_environment.why.c_str());
        return nullptr;
    }
    return g_environment.client.get();
}

bool warm_up_calls(benchmark::State& state, Client& client, unsigned bytes) {
    std::vector<unsigned char> out = pattern(bytes), in(c_max_payload);
    for (int i = 0; i < c_warm_up; ++i) {
        stamp(out, static_cast<uint64_t>(i));
        int err = client.call(out, in);
        if (err != 0) {
            state.SkipWithError(call_failure(err));
            return false;
        }
    }
    return true;
}

bool over_time(benchmark::State& state, Clock::time_point start) {
    if ((state.iterations() & 1023) != 0 || Clock::now() - start < c_run_limit) return false;
    state.SkipWithError("over the time limit of the run");
    return true;
}

// Each iteration: one raw round trip of the same size (not counted in the time), then `step`,
// timed. The proxy's and the raw sample go to the counters and the table as `what`.
template <class Step>
void interleaved_round_trips(benchmark::State& state, unsigned bytes, std::string const& what, Step step) {
    Raw_echo raw(bytes);
    if (!start_raw(state, raw)) return;
    Sample proxy_sample, raw_sample;
    proxy_sample.reserve(state.max_iterations);
    raw_sample.reserve(state.max_iterations);
    uint64_t n = 0;
    auto start = Clock::now();
    for (auto _ : state) {
        Clock::duration raw_took{};
        if (!timed_raw(state, raw, raw_sample, &raw_took)) break;
        auto t0 = Clock::now();
        int err = step(++n);
        auto took = Clock::now() - t0;
        if (err != 0) {
            state.SkipWithError(call_failure(err));
            break;
        }
        proxy_sample.add(took);
        state.SetIterationTime(seconds_of(took));
        if (over_time(state, start)) break;
    }
    if (state.error_occurred()) return;
    Latency proxy = proxy_sample.latency(), raw_latency = raw_sample.latency();
    g_table.add_latency(what, proxy, raw_latency);
    report(state, proxy, raw_latency);
    state.SetItemsProcessed(state.iterations());
}

void BM_call_round_trip(benchmark::State& state) {
    auto bytes = static_cast<unsigned>(state.range(0));
    Client* c = client(state);
    if (c == nullptr || !warm_up_calls(state, *c, bytes)) return;
    std::vector<unsigned char> out = pattern(bytes), in(c_max_payload);
    interleaved_round_trips(state, bytes, "call " + std::to_string(bytes) + " B", [&](uint64_t n) {
        stamp(out, n);
        return c->call(out, in);
    });
}

void BM_signal_round_trip(benchmark::State& state) {
    auto bytes = static_cast<unsigned>(state.range(0));
    Client* c = client(state);
    if (c == nullptr) return;
    std::vector<unsigned char> out = pattern(bytes);
    auto signal = [&](uint64_t n) {
        stamp(out, n);
        double elapsed = 0;
        return c->signal(out.data(), bytes, c_budget, &elapsed);
    };
    for (int i = 0; i < c_warm_up; ++i) {
        int err = signal(static_cast<uint64_t>(i));
        if (err != 0) {
            state.SkipWithError(Quon36::get_err_str(err));
            return;
        }
    }
    interleaved_round_trips(state, bytes, "signal " + std::to_string(bytes) + " B", signal);
}

// Every iteration issues one call; once `outstanding` are in flight, the oldest is awaited first.
// After every block of calls the pipeline is drained and a raw block of as many messages with as
// many in flight runs, outside the time.
void BM_call_pipelined(benchmark::State& state) {
    constexpr unsigned c_bytes = 64;
    auto const outstanding = static_cast<std::size_t>(state.range(0));
    Client* c = client(state);
    if (c == nullptr || !warm_up_calls(state, *c, c_bytes)) return;
    Raw_echo raw(c_bytes);
    if (!start_raw(state, raw)) return;
    std::vector<unsigned char> out = pattern(c_bytes), expected = out, in(c_max_payload);
    // The serial number of each call in flight, to check its echo when it is awaited.
    std::deque<std::pair<Quon36::Promise*, uint64_t>> in_flight;
    int failed = 0;
    auto await_oldest = [&] {
        auto [promise, n] = in_flight.front();
        in_flight.pop_front();
        stamp(expected, n);
        int err = c->check_echo(c->await(promise, in), expected, in);
        if (failed == 0) failed = err;
        return err == 0;
    };
    auto drain = [&] {
        bool all = true;
        while (!in_flight.empty()) all = await_oldest() && all;
        return all;
    };
    Clock::duration proxy_time{}, raw_time{};
    int64_t raw_messages = 0;
    uint64_t n = 0;
    auto start = Clock::now();
    auto block_start = start;
    for (auto _ : state) {
        if (in_flight.size() >= outstanding && !await_oldest()) break;
        stamp(out, ++n);
        in_flight.emplace_back(c->async_call(out.data(), c_bytes, c_budget), n);
        if (n % c_block != 0 && static_cast<int64_t>(n) != state.max_iterations) continue;
        if (!drain()) break;
        proxy_time += Clock::now() - block_start;
        state.PauseTiming();
        Clock::duration took{};
        bool raw_ok = raw.pipelined(c_block, outstanding, &took);
        state.ResumeTiming();
        if (!raw_ok) {
            state.SkipWithError("raw echo failed or timed out");
            break;
        }
        raw_time += took;
        raw_messages += c_block;
        block_start = Clock::now();
        if (over_time(state, start)) break;
    }
    // Every promise is consumed exactly once, also after a failure.
    drain();
    if (failed != 0 && !state.error_occurred()) state.SkipWithError(call_failure(failed));
    if (state.error_occurred()) return;
    double rate = ratio(static_cast<double>(state.iterations()), seconds_of(proxy_time));
    double raw_rate = ratio(static_cast<double>(raw_messages), seconds_of(raw_time));
    g_table.add_rate("pipelined calls, " + std::to_string(outstanding) + " out", rate, raw_rate,
                     "raw echo, as many out:");
    state.counters["calls_per_s"] = rate;
    state.counters["raw_per_s"] = raw_rate;
    state.counters["x_raw_rate"] = ratio(rate, raw_rate);
    state.SetItemsProcessed(state.iterations());
}

// The raw ones first, on their own; the others measure their raw counterpart alongside.
BENCHMARK(BM_raw_tcp_ping_pong)->ArgName("bytes")->Arg(64)->Arg(4096)->Iterations(c_round_trips)
    ->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_raw_tcp_pipelined)->ArgName("outstanding")->Arg(64)->Iterations(c_pipelined_calls)
    ->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_call_round_trip)->ArgName("bytes")->Arg(64)->Arg(4096)->Iterations(c_round_trips)
    ->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_signal_round_trip)->ArgName("bytes")->Arg(64)->Iterations(c_round_trips)
    ->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_call_pipelined)->ArgName("outstanding")->Arg(64)->Iterations(c_pipelined_calls)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

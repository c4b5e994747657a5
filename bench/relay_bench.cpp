// The relay next to the bare socket on loopback. Relay: a 64-byte call answered across an
// accepted and an outgoing connection of one relay, and a one-way stream of 64-byte messages.
// Raw: the same frames (20 + 64 bytes) as a ping-pong and as a stream on a plain TCP connection
// between two threads. "vs_raw" is the relay's rate as a fraction of the raw rate.
#include <benchmark/benchmark.h>

#include <Quon36/Quon>

#include "bench/bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "core/packet.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Quon36::Address;
using Quon36::EMsg;
using Quon36::Packet;
using Quon36::Token;

constexpr unsigned c_payload = 64;
constexpr std::size_t c_frame = 20 + c_payload;
// An answer or an arrival this late is a fault, not slowness.
constexpr auto c_wait = 5s;
// One-way messages in flight at most: the relay's queues have no limit of their own.
constexpr uint64_t c_window = 1024;

unsigned loopback() { return ::inet_addr("127.0.0.1"); }

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A count raised by other threads; a waiter sleeps until it reaches the waiter's target, and
// only reaching that target costs the raising thread a wake-up.
class Counter {
public:
    void add(uint64_t n = 1) {
        uint64_t now = count_.fetch_add(n) + n;
        if (now >= wake_at_.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            cv_.notify_all();
        }
    }
    uint64_t value() const { return count_.load(); }
    bool wait_at_least(uint64_t target, Clock::time_point deadline) {
        if (count_.load() >= target) return true;
        std::unique_lock<std::mutex> lock(mutex_);
        wake_at_.store(target);
        bool reached = cv_.wait_until(lock, deadline, [&] { return count_.load() >= target; });
        wake_at_.store(UINT64_MAX);
        return reached;
    }

private:
    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> wake_at_{UINT64_MAX};
    std::mutex mutex_;
    std::condition_variable cv_;
};

// ---------------------------------------------------------------------------------------------
// Plain TCP on loopback
// ---------------------------------------------------------------------------------------------

using bench::read_full;
using bench::write_full;

// A connected pair on 127.0.0.1 with TCP_NODELAY; every blocking call on it gives up after
// c_wait, so no loop here can hang.
class Tcp_pair {
public:
    Tcp_pair() = default;
    Tcp_pair(Tcp_pair const&) = delete;
    Tcp_pair& operator=(Tcp_pair const&) = delete;
    ~Tcp_pair() {
        for (int fd : {near_, far_})
            if (fd >= 0) ::close(fd);
    }

    bool open(std::string* why) {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = loopback();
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
        return true;
    }

    int near_fd() const { return near_; } // the benchmark thread's end
    int far_fd() const { return far_; }   // the helper thread's end
    // Ends the near side's sending: the helper sees the end of the stream and returns.
    void finish() { ::shutdown(near_, SHUT_WR); }

private:
    int near_ = -1;
    int far_ = -1;
};

// One 84-byte request at a time, echoed by the helper thread.
class Raw_ping_pong {
public:
    ~Raw_ping_pong() { stop(); }
    bool start(std::string* why) {
        if (!pair_.open(why)) return false;
        echo_ = std::thread([fd = pair_.far_fd()] {
            char buffer[c_frame];
            while (read_full(fd, buffer, sizeof buffer) && write_full(fd, buffer, sizeof buffer)) {
            }
        });
        std::memset(out_, 0x5A, sizeof out_);
        return true;
    }
    bool round_trip() {
        int fd = pair_.near_fd();
        return write_full(fd, out_, sizeof out_) && read_full(fd, in_, sizeof in_) &&
               std::memcmp(in_, out_, sizeof in_) == 0;
    }
    void stop() {
        if (!echo_.joinable()) return;
        pair_.finish();
        echo_.join();
    }

private:
    Tcp_pair pair_;
    std::thread echo_;
    char out_[c_frame];
    char in_[c_frame];
};

// 84-byte writes, one system call each, counted in bytes by the reading helper thread.
class Raw_stream {
public:
    ~Raw_stream() { stop(); }
    bool start(std::string* why) {
        if (!pair_.open(why)) return false;
        reader_ = std::thread([this, fd = pair_.far_fd()] {
            char buffer[64 * 1024];
            for (;;) {
                ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return;
                received_.add(static_cast<uint64_t>(r));
            }
        });
        std::memset(frame_, 0xA5, sizeof frame_);
        return true;
    }
    bool write_frame() {
        if (!write_full(pair_.near_fd(), frame_, sizeof frame_)) return false;
        ++written_;
        return true;
    }
    // Every frame written so far has reached the reader.
    bool drained() { return received_.wait_at_least(written_ * c_frame, Clock::now() + c_wait); }
    void stop() {
        if (!reader_.joinable()) return;
        pair_.finish();
        reader_.join();
    }

private:
    Tcp_pair pair_;
    std::thread reader_;
    Counter received_;
    uint64_t written_ = 0;
    char frame_[c_frame];
};

// The last rate each raw benchmark measured, per second; 0 until one has run.
std::atomic<double> g_raw_round_trips{0};
std::atomic<double> g_raw_frames{0};

// The raw rate for the ratio, measured here when its own benchmark was filtered out.
double raw_round_trip_rate() {
    if (g_raw_round_trips.load() > 0) return g_raw_round_trips.load();
    Raw_ping_pong raw;
    std::string why;
    if (!raw.start(&why)) return 0;
    constexpr int c_n = 5000;
    auto start = Clock::now();
    for (int i = 0; i < c_n; ++i)
        if (!raw.round_trip()) return 0;
    double rate = c_n / seconds_since(start);
    g_raw_round_trips.store(rate);
    return rate;
}

double raw_frame_rate() {
    if (g_raw_frames.load() > 0) return g_raw_frames.load();
    Raw_stream raw;
    std::string why;
    if (!raw.start(&why)) return 0;
    constexpr int c_n = 200000;
    auto start = Clock::now();
    for (int i = 0; i < c_n; ++i)
        if (!raw.write_frame()) return 0;
    if (!raw.drained()) return 0;
    double rate = c_n / seconds_since(start);
    g_raw_frames.store(rate);
    return rate;
}

void BM_raw_tcp_ping_pong_84(benchmark::State& state) {
    Raw_ping_pong raw;
    std::string why;
    if (!raw.start(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto start = Clock::now();
    for (auto _ : state) {
        if (!raw.round_trip()) {
            state.SkipWithError("raw round trip failed or timed out");
            break;
        }
    }
    double seconds = seconds_since(start);
    raw.stop();
    state.SetItemsProcessed(state.iterations());
    if (!state.error_occurred() && seconds > 0) g_raw_round_trips.store(state.iterations() / seconds);
}

void BM_raw_tcp_stream_84(benchmark::State& state) {
    Raw_stream raw;
    std::string why;
    if (!raw.start(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto start = Clock::now();
    int64_t n = 0;
    for (auto _ : state) {
        if (!raw.write_frame()) {
            state.SkipWithError("raw write failed or timed out");
            break;
        }
        // The last frame counts once it has been read, as the relay's one-way stream does.
        if (++n == state.max_iterations && !raw.drained()) {
            state.SkipWithError("the reader did not get every byte");
            break;
        }
    }
    double seconds = seconds_since(start);
    raw.stop();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c_frame));
    if (!state.error_occurred() && seconds > 0) g_raw_frames.store(state.iterations() / seconds);
}

// ---------------------------------------------------------------------------------------------
// The relay: one stub endpoint and one proxy link to it, in this process, for the whole run
// ---------------------------------------------------------------------------------------------

char const* const c_stub_id = "bench-stub";
char const* const c_proxy_id = "bench-proxy";

struct Relay_traffic {
    Counter returns;  // call returns at the proxy side
    Counter arrivals; // one-way messages at the stub side
    Counter links;    // 0x8005 and 0x8007
    std::atomic<uint16_t> last_return{0};
    // Anything unexpected: a wrong size, an answer the relay refused, a bounce, a lost link.
    std::atomic<uint64_t> faults{0};
};

int64_t nanoseconds_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}
Relay_traffic g_traffic;
std::size_t g_base_blocks = 0;

// Runs on the relay's threads: cheap, and every token not handed on goes back to the relay.
int relay_sdk(Token token, Packet* packet) {
    Quon36::Header const& h = packet->header;
    switch (h.type) {
    case EMsg::call:
        // The stub's answer, made in place and sent back on the connection it came by.
        if (h.data_size != c_payload || !packet->backward_return_switch() ||
            Quon36::send_tcp_server(packet->dst, token, packet) != 0) {
            g_traffic.faults.fetch_add(1);
            return 1;
        }
        return 0;
    case EMsg::call_return:
        if (h.data_size != c_payload) g_traffic.faults.fetch_add(1);
        g_traffic.last_return.store(h.msg_num);
        g_traffic.returns.add();
        return 1;
    case EMsg::event:
        if (h.data_size != c_payload) g_traffic.faults.fetch_add(1);
        g_traffic.arrivals.add();
        return 1;
    case EMsg::ctrl:
        if (h.code == Quon36::c_mccr_tcp_connected_from_client ||
            h.code == Quon36::c_mccr_tcp_connected_to_server)
            g_traffic.links.add();
        else
            g_traffic.faults.fetch_add(1);
        return 1;
    default:
        g_traffic.faults.fetch_add(1);
        return 1;
    }
}

void stop_relay() {
    Quon36::stop_inet();
    Quon36::finalize_inet();
    long records = Quon36::live_tcp_records();
    std::size_t blocks = Quon36::gp_memory->get_live_blocks();
    if (records != 0 || blocks != g_base_blocks)
        std::fprintf(stderr, "relay_bench: %ld records, %zu blocks (%zu at start) left at the end\n", records,
                     blocks, g_base_blocks);
    Quon36::finalize_memory();
}

struct Relay_link {
    bool ok = false;
    std::string why;
    Address stub;
};

Relay_link start_relay() {
    Relay_link link;
    Quon36::initialize_memory();
    g_base_blocks = Quon36::gp_memory->get_live_blocks();
    try {
        if (Quon36::initialize_inet(&relay_sdk) != 0) {
            link.why = "initialize_inet failed";
            Quon36::finalize_memory();
            return link;
        }
    } catch (std::exception const& e) {
        link.why = std::string("initialize_inet: ") + e.what();
        Quon36::finalize_memory();
        return link;
    }
    Quon36::start_inet();
    Address stub(0, 0, c_stub_id);
    int rc = Quon36::add_server(&stub);
    if (rc == 0) {
        link.stub = Address(loopback(), stub.port);
        rc = Quon36::add_client(link.stub, c_proxy_id);
    }
    if (rc != 0) {
        link.why = "add_server/add_client: " + std::to_string(rc);
    } else if (!g_traffic.links.wait_at_least(2, Clock::now() + c_wait)) {
        link.why = "the proxy link did not come up";
    } else {
        link.ok = true;
    }
    if (!link.ok) {
        stop_relay();
        return link;
    }
    // Registered only now, so it runs before the library's own statics made during start-up go.
    std::atexit(stop_relay);
    return link;
}

Relay_link const& relay() {
    static Relay_link const link = start_relay();
    return link;
}

Token make_message(EMsg type, uint16_t msg_num, Address stub) {
    static unsigned char const payload[c_payload] = {1, 2, 3, 4, 5, 6, 7, 8};
    Token t;
    if (t.alloc_header() != 0) return Token();
    Packet* p = t.get_header_packet();
    p->initialize_packet(loopback(), Quon36::steady_clock::now(), 10.0);
    p->initialize_header(c_payload, msg_num, type, 7, 0);
    p->src = Address(loopback(), 0, c_proxy_id);
    p->dst = stub;
    if (t.alloc_data(c_payload) != 0) {
        t.free();
        return Token();
    }
    std::memcpy(t.get_data(), payload, c_payload);
    return t;
}

// Queues a message on the proxy link; false (and nothing kept) when the relay refuses it.
bool send_to_stub(Token t, Address stub) {
    if (!t.has_header()) return false;
    if (Quon36::send_tcp_client(stub, t, t.get_header_packet()) == 0) return true;
    t.free();
    return false;
}

void set_ratio(benchmark::State& state, double seconds, double raw_rate) {
    if (state.error_occurred() || seconds <= 0 || raw_rate <= 0) return;
    state.counters["vs_raw"] = (state.iterations() / seconds) / raw_rate;
}

void BM_relay_round_trip_64(benchmark::State& state) {
    Relay_link const& link = relay();
    if (!link.ok) {
        state.SkipWithError(link.why.c_str());
        return;
    }
    double raw_rate = raw_round_trip_rate();
    uint64_t const faults = g_traffic.faults.load();
    uint64_t expected = g_traffic.returns.value();
    uint16_t msg_num = g_traffic.last_return.load();
    auto start = Clock::now();
    for (auto _ : state) {
        ++msg_num;
        if (!send_to_stub(make_message(EMsg::call, msg_num, link.stub), link.stub)) {
            state.SkipWithError("the relay refused the call");
            break;
        }
        if (!g_traffic.returns.wait_at_least(++expected, Clock::now() + c_wait)) {
            state.SkipWithError("no return within 5 s");
            break;
        }
        if (g_traffic.last_return.load() != msg_num) {
            state.SkipWithError("a return for another call");
            break;
        }
    }
    double seconds = seconds_since(start);
    if (!state.error_occurred() && g_traffic.faults.load() != faults)
        state.SkipWithError("the relay bounced, refused or changed messages");
    state.SetItemsProcessed(state.iterations());
    set_ratio(state, seconds, raw_rate);
}

void BM_relay_one_way_64(benchmark::State& state) {
    Relay_link const& link = relay();
    if (!link.ok) {
        state.SkipWithError(link.why.c_str());
        return;
    }
    double raw_rate = raw_frame_rate();
    uint64_t const faults = g_traffic.faults.load();
    uint64_t const base = g_traffic.arrivals.value();
    uint64_t sent = 0;
    auto start = Clock::now();
    for (auto _ : state) {
        if (!send_to_stub(make_message(EMsg::event, static_cast<uint16_t>(sent), link.stub), link.stub)) {
            state.SkipWithError("the relay refused a message");
            break;
        }
        ++sent;
        // At most c_window in flight (then wait for half of them); the last message counts once
        // it has arrived.
        uint64_t need = 0;
        if (static_cast<int64_t>(sent) == state.max_iterations)
            need = sent;
        else if (sent - (g_traffic.arrivals.value() - base) > c_window)
            need = sent - c_window / 2;
        if (need != 0 && !g_traffic.arrivals.wait_at_least(base + need, Clock::now() + c_wait)) {
            state.SkipWithError("messages did not arrive within 5 s");
            break;
        }
    }
    double seconds = seconds_since(start);
    if (!state.error_occurred() && g_traffic.faults.load() != faults)
        state.SkipWithError("the relay bounced, refused or changed messages");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c_frame));
    set_ratio(state, seconds, raw_rate);
}

// How long a send may wait for a connection table behind the once-a-second pass over 5,000 links:
// the longest the pass held a table's lock at a time (every send to a proxy or a stub takes one),
// as the relay counts it. The relay's link and 5,000 more, each from its own address (two records
// apiece: the outgoing link and the one the stub accepted); calls run on the first link while a
// thread runs the pass every 20 ms, in blocks of 0.5 s. Also how long a whole pass took, its
// heartbeats queued included.
constexpr int c_pass_links = 5000;

bool add_pass_links(Address stub, std::string* why) {
    static bool added = false;
    if (added) return true;
    uint64_t const links = g_traffic.links.value();
    for (int i = 0; i < c_pass_links; ++i) {
        int rc = Quon36::add_client(Address(htonl(bench::many_ip(i)), stub.port), c_proxy_id);
        if (rc != 0) {
            *why = "add_client " + std::to_string(i) + ": " + std::to_string(rc);
            return false;
        }
    }
    // Each link is reported on both sides.
    if (!g_traffic.links.wait_at_least(links + 2 * c_pass_links, Clock::now() + 60s)) {
        *why = "the links did not all come up within 60 s";
        return false;
    }
    added = true;
    return true;
}

struct Pass_figures {
    std::vector<double> holds_us; // the longest hold of each block
    int64_t longest_pass_ns = 0;
    int64_t calls = 0;
};

bool pass_block(Relay_link const& link, std::chrono::milliseconds length, Pass_figures* out, std::string* why) {
    std::atomic<bool> stop{false};
    int64_t longest_pass_ns = 0;
    Quon36::relay_take_longest_pass_hold();
    std::thread passer([&] {
        while (!stop.load()) {
            auto start = Clock::now();
            Quon36::inet_interval_event();
            longest_pass_ns = std::max(longest_pass_ns, nanoseconds_since(start));
            std::this_thread::sleep_for(20ms); // the pass's own period, shortened
        }
    });
    uint64_t expected = g_traffic.returns.value();
    uint16_t msg_num = g_traffic.last_return.load();
    bool ok = true;
    auto end = Clock::now() + length;
    while (ok && Clock::now() < end) {
        ++msg_num;
        if (!send_to_stub(make_message(EMsg::call, msg_num, link.stub), link.stub)) {
            *why = "the relay refused a call";
            ok = false;
        } else if (!g_traffic.returns.wait_at_least(++expected, Clock::now() + c_wait)) {
            *why = "no return within 5 s";
            ok = false;
        }
        ++out->calls;
    }
    stop.store(true);
    passer.join();
    out->holds_us.push_back(static_cast<double>(Quon36::relay_take_longest_pass_hold()) / 1e3);
    out->longest_pass_ns = std::max(out->longest_pass_ns, longest_pass_ns);
    return ok;
}

void BM_relay_heartbeat_pass_5000(benchmark::State& state) {
    Relay_link const& link = relay();
    std::string why;
    if (!link.ok || !add_pass_links(link.stub, &why)) {
        state.SkipWithError(link.ok ? why.c_str() : link.why.c_str());
        return;
    }
    uint64_t const faults = g_traffic.faults.load();
    constexpr int c_blocks = 5;
    Pass_figures figures;
    for (auto _ : state) {
        for (int b = 0; b < c_blocks; ++b)
            if (!pass_block(link, 500ms, &figures, &why)) break;
    }
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    if (g_traffic.faults.load() != faults) state.SkipWithError("the relay bounced, refused or changed messages");
    std::vector<double>& holds = figures.holds_us;
    std::sort(holds.begin(), holds.end());
    state.counters["table_hold_med_us"] = holds[holds.size() / 2];
    state.counters["table_hold_max_us"] = holds.back();
    state.counters["pass_ms"] = static_cast<double>(figures.longest_pass_ns) / 1e6;
    state.counters["calls"] = static_cast<double>(figures.calls);
    std::printf("relay_bench: heartbeat pass over %d links: longest table hold %.0f us (median of %zu blocks), "
                "%.0f us at most; a whole pass %.1f ms\n",
                c_pass_links, holds[holds.size() / 2], holds.size(), holds.back(),
                static_cast<double>(figures.longest_pass_ns) / 1e6);
}

// The raw benchmarks first: the relay's ratios use their rates.
BENCHMARK(BM_raw_tcp_ping_pong_84)->UseRealTime();
BENCHMARK(BM_relay_round_trip_64)->UseRealTime();
BENCHMARK(BM_raw_tcp_stream_84)->UseRealTime();
BENCHMARK(BM_relay_one_way_64)->UseRealTime();
// Last: it leaves its 5,000 links in the relay.
BENCHMARK(BM_relay_heartbeat_pass_5000)->Iterations(1)->UseRealTime();

} // namespace

// Notifications of a stub's event endpoint in this process over 127.0.0.1, next to a plain TCP
// stream of the same frames (a 20-byte header and the payload) written by one thread: events per
// second to one linked proxy (the library's own, counting in on_event) and to several raw
// receivers linked by raw bytes, with 64-byte and 64 KiB payloads.
//
// The sender keeps at most a window of events ahead of the slowest receiver, in both forms, so
// the queues stay small and the rate is what the receivers take. Each case runs the raw stream
// and the library in turns and reports both rates and their ratio; a table is printed at exit.
//
// QUON_BENCH_DMA_LATENCY=1 holds /dev/cpu_dma_latency at 0 for the run (no deep idle states).
#include <benchmark/benchmark.h>

#include <Quon36/Quon>

#include "bench/bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench;

constexpr unsigned short c_event_id = 5;
constexpr int c_receivers = 8;
// No case may run longer than this, whatever the machine.
constexpr auto c_run_limit = 20s;

bool dma_latency_asked() {
    char const* asked = std::getenv("QUON_BENCH_DMA_LATENCY");
    return asked != nullptr && *asked != '\0' && std::strcmp(asked, "0") != 0;
}

Awake_hold const g_dma_latency(dma_latency_asked());
int const g_dma_latency_context = (benchmark::AddCustomContext("cpu_dma_latency", g_dma_latency.state()), 0);


struct Row {
    std::string what;
    double library, raw;
};

class Run_table {
public:
    ~Run_table() {
        if (rows_.empty()) return;
        std::printf("\nevent_bench (cpu_dma_latency %s)\n%-24s %14s %14s %8s\n", g_dma_latency.state().c_str(), "case",
                    "library ev/s", "raw ev/s", "x");
        for (Row const& r : rows_)
            std::printf("%-24s %14.0f %14.0f %8.3f\n", r.what.c_str(), r.library, r.raw, ratio(r.library, r.raw));
        std::fflush(stdout);
    }
    void add(Row r) { rows_.push_back(std::move(r)); }

private:
    std::vector<Row> rows_;
};

Run_table g_table;

// ---------------------------------------------------------------------------------------------
// Plain sockets
// ---------------------------------------------------------------------------------------------

// Reads frames and counts notifications; answers nothing but keeps the link alive.
class Receiver {
public:
    std::atomic<int64_t> count{0};

    // Links to the stub's event endpoint by raw bytes.
    bool link_raw(uint16_t stub_port) {
        fd_ = connect_to(c_loopback, stub_port);
        if (fd_ < 0) return false;
        std::vector<uint8_t> block(1024, 0);
        std::memcpy(block.data(), "event bench", 12);
        std::memcpy(block.data() + 892, "raw", 4);
        uint16_t mine = local_port(fd_);
        wire_bytes::put16(&block[1020], mine);
        wire_bytes::put16(&block[1022], stub_port);
        if (!write_full(fd_, block.data(), block.size()) || !read_full(fd_, block.data(), block.size())) return false;
        uint8_t head[20];
        put_head(head, 64, mine, c_word_10s, c_event_id, 1, 0);
        gate_ = mine;
        if (!write_full(fd_, head, sizeof head)) return false;
        if (!read_full(fd_, head, sizeof head)) return false;
        return head[1] == 65;
    }
    // The accepted end of a raw stream.
    void adopt(int fd) { fd_ = fd; }

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    ~Receiver() { finish(); }

private:
    // Reads in large pieces and takes whole frames out of them, as a receiver that keeps up does.
    void run() {
        std::vector<uint8_t> buf(1 << 20);
        std::size_t have = 0;
        auto beat = Clock::now();
        while (!stop_) {
            if (gate_ != 0 && Clock::now() - beat > 1s) {
                uint8_t hb[20];
                put_head(hb, 0, gate_, 0, 0, 0, 0);
                write_full(fd_, hb, sizeof hb);
                beat = Clock::now();
            }
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            ssize_t r = ::recv(fd_, buf.data() + have, buf.size() - have, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
            have += static_cast<std::size_t>(r);
            std::size_t at = 0;
            int64_t events = 0;
            while (have - at >= 20) {
                uint32_t size = head_size(&buf[at]);
                if (size > buf.size() - 20) return;
                if (have - at < 20 + size) break;
                if (buf[at + 1] == 69) ++events;
                at += 20 + size;
            }
            std::memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
            if (events != 0) count.fetch_add(events, std::memory_order_release);
        }
    }

    int fd_ = -1;
    uint16_t gate_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The library's side
// ---------------------------------------------------------------------------------------------

class Counting_proxy : public Quon36::Proxy_event {
public:
    Counting_proxy() : Quon36::Proxy_event(c_event_id) {}
    ~Counting_proxy() override { stop(); }
    void on_event(void const*, unsigned, double) override { count.fetch_add(1, std::memory_order_release); }
    std::atomic<int64_t> count{0};
};

struct Library {
    Library() {
        Quon36::initialize();
        unsigned short p = 0;
        if (stub.start("bench-events", &p) != 0) return;
        port = p;
        if (proxy.start(("bench@127.0.0.1:" + std::to_string(p)).c_str()) != 0) return;
        auto deadline = Clock::now() + 10s;
        while (!proxy.is_connected() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (proxy.await_link_return(proxy.async_link(5.0), nullptr) != 0) return;
        ok = true;
    }
    ~Library() {
        proxy.stop();
        stub.stop();
        Quon36::finalize();
    }
    Quon36::Stub_event stub{c_event_id};
    Counting_proxy proxy;
    uint16_t port = 0;
    bool ok = false;
};

Library& library() {
    static Library lib; // stopped and finalized at exit, before the table is printed
    return lib;
}

// Sends `n` events, keeping at most `window` ahead of the slowest counter; the rate, or 0 when
// the receivers stalled or the run limit passed.
template <class Send, class Slowest>
double pump(int64_t n, int64_t window, Send send, Slowest slowest) {
    int64_t base = slowest();
    auto start = Clock::now();
    auto limit = start + c_run_limit;
    for (int64_t i = 0; i < n; ++i) {
        while (i - (slowest() - base) >= window) {
            if (Clock::now() > limit) return 0;
            std::this_thread::yield();
        }
        if (!send()) return 0;
    }
    while (slowest() - base < n) {
        if (Clock::now() > limit) return 0;
        std::this_thread::yield();
    }
    return static_cast<double>(n) / seconds_of(Clock::now() - start);
}

// The raw form: one writer thread writes every frame to each of `k` sockets.
double raw_stream(int k, unsigned payload, int64_t n, int64_t window) {
    uint16_t port = 0;
    int listener = listen_on(c_loopback, &port, 16);
    std::vector<int> writers;
    std::vector<std::unique_ptr<Receiver>> readers;
    for (int i = 0; i < k; ++i) {
        writers.push_back(connect_to(c_loopback, port));
        readers.push_back(std::make_unique<Receiver>());
        readers.back()->adopt(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        readers.back()->start();
    }
    ::close(listener);
    std::vector<uint8_t> frame(20 + payload, 0x5A);
    put_head(frame.data(), 69, 0, c_word_infinite, c_event_id, 0, payload);
    double rate = pump(
        n, window,
        [&] {
            for (int fd : writers)
                if (!write_full(fd, frame.data(), frame.size())) return false;
            return true;
        },
        [&] {
            int64_t least = INT64_MAX;
            for (auto& r : readers) least = std::min(least, r->count.load(std::memory_order_acquire));
            return least;
        });
    for (int fd : writers) ::close(fd);
    for (auto& r : readers) r->finish();
    return rate;
}

void run_case(benchmark::State& state, bool many, unsigned payload) {
    Library& lib = library();
    if (!lib.ok) {
        state.SkipWithError("the library's stub and proxy did not link");
        return;
    }
    int64_t const n = payload <= 64 ? 20000 : 2000;
    int64_t const window = payload <= 64 ? 256 : 16;
    std::vector<uint8_t> data(payload, 0x5A);
    std::vector<std::unique_ptr<Receiver>> receivers;
    if (many) {
        lib.proxy.unlink(); // only the raw receivers take part
        for (int i = 0; i < c_receivers; ++i) {
            receivers.push_back(std::make_unique<Receiver>());
            if (!receivers.back()->link_raw(lib.port)) {
                state.SkipWithError("a raw receiver did not link");
                return;
            }
            receivers.back()->start();
        }
    }
    auto slowest = [&] {
        if (!many) return lib.proxy.count.load(std::memory_order_acquire);
        int64_t least = INT64_MAX;
        for (auto& r : receivers) least = std::min(least, r->count.load(std::memory_order_acquire));
        return least;
    };
    auto send = [&] { return lib.stub.notify(data.data(), payload) == 0; };
    double library_rate = 0, raw_rate = 0;
    int rounds = 0;
    for (auto _ : state) {
        raw_rate += raw_stream(many ? c_receivers : 1, payload, n, window);
        library_rate += pump(n, window, send, slowest);
        ++rounds;
    }
    if (many) {
        lib.stub.unlink_all_proxy();
        for (auto& r : receivers) r->finish();
        lib.proxy.await_link_return(lib.proxy.async_link(5.0), nullptr);
    }
    library_rate /= rounds;
    raw_rate /= rounds;
    state.counters["lib_ev_s"] = library_rate;
    state.counters["raw_ev_s"] = raw_rate;
    state.counters["x_raw"] = ratio(library_rate, raw_rate);
    g_table.add(Row{std::string(many ? "8 receivers, " : "1 proxy, ") + (payload <= 64 ? "64 B" : "64 KiB"),
                    library_rate, raw_rate});
}

void BM_one_proxy_64B(benchmark::State& s) { run_case(s, false, 64); }
void BM_one_proxy_64KiB(benchmark::State& s) { run_case(s, false, 64 * 1024); }
void BM_many_64B(benchmark::State& s) { run_case(s, true, 64); }
void BM_many_64KiB(benchmark::State& s) { run_case(s, true, 64 * 1024); }

BENCHMARK(BM_one_proxy_64B)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_one_proxy_64KiB)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_many_64B)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_many_64KiB)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

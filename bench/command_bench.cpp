// Command values, reliable and sent on every post, from one linked proxy and from 8 and 64 linked
// proxies into one stub, with 64-byte and 64 KiB values, next to a raw TCP stream of the same
// frames (the 20-byte header of a reliable value, type 85 with an infinite time-out, and the
// value) written one send per value, in the same run.
//
// Each value carries its sender's lane and a serial number that rises by one per lane. The
// receiving side, the stub's on_sync or the raw reader, counts every value and checks that it
// follows its lane's last one: a value lost, repeated or out of order shows as a break in the
// numbering, and a block ends only when every value sent has been counted. A value is current
// state, but sent reliably on post each one must arrive.
//
// The sender keeps at most a window of values ahead of what the receiving side has counted, in
// both forms, and sleeps on a futex when the window is full, so the CPU figures hold no spinning.
// Library and raw run in alternating blocks, five of each, and every figure is the median over
// its blocks; CPU time and context switches per value come from getrusage of both processes.
//
// Every case runs with the stub and the raw reader in a second process (a helper mode of this
// binary, "far") and in this one ("near"), with the CPUs held awake through /dev/cpu_dma_latency
// ("awake") and not ("idle"). A table of the run is printed at the end.
#include <benchmark/benchmark.h>

#include <Quon36/Quon>

#include "bench/bench_support.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr unsigned short c_command_id = 9;
constexpr uint8_t c_command_sync = 85;
constexpr int c_some = 8;
constexpr int c_many = 64;
// Lane (4 bytes) and serial (8 bytes) at the front of every value.
constexpr unsigned c_stamp = 12;

int64_t values_per_block(unsigned bytes) { return bytes <= c_stream_small ? 50000 : 10000; }
int64_t window_of(unsigned bytes) { return bytes <= c_stream_small ? 256 : 16; }

// ---------------------------------------------------------------------------------------------
// The count of the receiving side, in memory both processes share
// ---------------------------------------------------------------------------------------------

struct Tally {
    Arrivals arrivals;
    std::atomic<int64_t> broken{0};    // values that did not follow their lane's last one
    std::atomic<int64_t> malformed{0}; // of another size, a foreign lane, or not sent on post
    std::atomic<uint32_t> size{0};     // of every value of the case
    std::atomic<int64_t> last[c_many];

    // One value arrived (run by the receiving side).
    void record(void const* data, unsigned len) {
        uint32_t lane = 0;
        int64_t serial = 0;
        if (data == nullptr || len < c_stamp || len != size.load()) {
            ++malformed;
        } else {
            std::memcpy(&lane, data, sizeof lane);
            std::memcpy(&serial, static_cast<uint8_t const*>(data) + sizeof lane, sizeof serial);
            if (lane >= c_many) ++malformed;
            else if (last[lane].exchange(serial) + 1 != serial) ++broken;
        }
        arrivals.arrived();
    }
};

// ---------------------------------------------------------------------------------------------
// The receiving side: one stub and the raw reader, in the helper process or in this one
// ---------------------------------------------------------------------------------------------

class Sink : public Quon36::Stub_command {
public:
    explicit Sink(Tally& tally) : Stub_command(c_command_id), tally_(tally) {}
    ~Sink() override { stop(); }
    void on_sync(Quon36::Address, Quon36::Sync_model model, double, double, void const* data,
                 unsigned len) override {
        if (model != quon_on_post) ++tally_.malformed;
        tally_.record(data, len);
    }

private:
    Tally& tally_;
};

// Each value frame counts.
class Raw_sink : public Frame_reader {
public:
    explicit Raw_sink(Tally& tally) : Frame_reader(c_stream_large), tally_(tally) {}
    ~Raw_sink() override { stop(); }

private:
    void frame(int, uint8_t const* head, uint8_t const* data, uint32_t size) override {
        if (head_type(head) == c_command_sync) tally_.record(data, size);
    }

    Tally& tally_;
};

struct Ports {
    uint16_t stub = 0;
    uint16_t raw = 0;
    int err = 0; // non-zero: the side could not start
};

// Not copyable: the stub is not.
class Receiving_side {
public:
    explicit Receiving_side(Tally& tally) : sink_(tally), raw_(tally) {}
    ~Receiving_side() {
        sink_.stop();
        raw_.stop();
    }

    Ports start() {
        Ports p;
        unsigned short port = 0;
        p.err = sink_.start("", &port);
        p.stub = port;
        if (p.err == 0 && !raw_.start(c_loopback, 128)) p.err = -1;
        p.raw = raw_.port();
        return p;
    }

private:
    Sink sink_;
    Raw_sink raw_;
};

// The helper process: `--serve`; serves until told to quit.
int serve_far(int, char**) {
    return serve_lent<Tally, Receiving_side>([](Tally& t) { return std::make_unique<Receiving_side>(t); });
}

using Peer = bench::Peer<Receiving_side, Ports, Usage_report>;

// ---------------------------------------------------------------------------------------------
// The sending side
// ---------------------------------------------------------------------------------------------

class Value_proxy : public Quon36::Proxy_command {
public:
    Value_proxy() : Proxy_command(c_command_id) {}
    ~Value_proxy() override { stop(); }
    void on_connect() override { connect_.connected(); }
    void on_unlink(int) override { ++g_unlinks; }

    bool wait_connected(Clock::time_point deadline) { return connect_.wait(*this, deadline); }
    // Linked and sending reliably on post: 0 or the code of the step that failed.
    int link_for_values(char const** step) {
        *step = "link";
        int err = await_link_return(async_link(c_stream_link_wait), nullptr);
        // A burst of connections may lose one to the stub's listen backlog; the proxy connects
        // again by itself, and the link is asked for once more (and counted).
        if (err == Quon36::QUON_ERR_DISCONNECTED_TCP_ && wait_connected(Clock::now() + c_stream_connect_wait)) {
            ++g_link_retries;
            err = await_link_return(async_link(c_stream_link_wait), nullptr);
        }
        // With many proxies in one process, their connection notices can fill the pipe past the
        // admission limit just as a link is asked for; it is refused at once and asked again.
        auto busy_until = Clock::now() + c_stream_connect_wait;
        while (err == Quon36::QUON_ERR_BUSY_ && Clock::now() < busy_until) {
            ++g_link_retries;
            std::this_thread::sleep_for(1ms);
            err = await_link_return(async_link(c_stream_link_wait), nullptr);
        }
        if (err != 0) return err;
        *step = "set_sync_model";
        return set_sync_model(true, quon_on_post, 0.0);
    }

    // Links ended under load, and links asked for again in the set-up, for the record.
    static inline std::atomic<int> g_unlinks{0};
    static inline std::atomic<int> g_link_retries{0};

private:
    Connect_wait connect_;
};

// The two senders of one case: `lanes` proxies and as many raw connections, one value buffer.
class Senders {
public:
    Senders(int lanes, unsigned bytes) : lanes_(lanes), next_(static_cast<std::size_t>(lanes), 1) {
        value_.assign(bytes, 0x5A);
        frame_.assign(c_head_size + bytes, 0x5A);
    }
    ~Senders() {
        proxies_.clear(); // before the library goes
        for (int fd : raw_)
            if (fd >= 0) ::close(fd);
    }
    Senders(Senders const&) = delete;
    Senders& operator=(Senders const&) = delete;

    // All proxies started together, then each waited for and linked; a raw connection per lane.
    bool open(Ports const& ports, std::string* why) {
        auto failed = [&](int lane, char const* step, std::string const& what) {
            *why = "lane " + std::to_string(lane) + ", " + step + ": " + what;
            return false;
        };
        for (int i = 0; i < lanes_; ++i) proxies_.push_back(std::make_unique<Value_proxy>());
        int lane = 0;
        char const* step = "";
        int err = start_linked(
            proxies_, ports.stub, [](Value_proxy& proxy, char const** s) { return proxy.link_for_values(s); }, &lane,
            &step);
        if (err != 0) return failed(lane, step, Quon36::get_err_str(err));
        for (int i = 0; i < lanes_; ++i) {
            int fd = connect_to(c_loopback, ports.raw);
            raw_.push_back(fd);
            if (fd < 0) return failed(i, "raw connect", std::strerror(errno));
        }
        return true;
    }
    int lanes() const { return lanes_; }

    // One value of `lane` through its proxy; 0 or the post's code.
    int library(int lane) {
        stamp(value_.data(), lane);
        return proxies_[static_cast<std::size_t>(lane)]->write(value_.data(), static_cast<unsigned>(value_.size()));
    }
    // The same value as the wire carries it, one send.
    bool raw(int lane) {
        int64_t serial = stamp(frame_.data() + c_head_size, lane);
        auto size = static_cast<uint32_t>(frame_.size() - c_head_size);
        int fd = raw_[static_cast<std::size_t>(lane)];
        put_head(frame_.data(), c_command_sync, local_port(fd), c_word_infinite, c_command_id,
                 static_cast<uint16_t>(serial), size);
        return write_full(fd, frame_.data(), frame_.size());
    }

private:
    int64_t stamp(uint8_t* at, int lane) {
        int64_t serial = next_[static_cast<std::size_t>(lane)]++;
        auto l = static_cast<uint32_t>(lane);
        std::memcpy(at, &l, sizeof l);
        std::memcpy(at + sizeof l, &serial, sizeof serial);
        return serial;
    }

    int lanes_;
    std::vector<int64_t> next_; // per lane, shared by both forms so the numbering runs on
    std::vector<uint8_t> value_, frame_;
    std::vector<std::unique_ptr<Value_proxy>> proxies_;
    std::vector<int> raw_;
};

// Sends `n` values round the lanes, never more than `window` ahead of what has arrived, and
// waits until every one has: false, with the reason, when a send fails or values stop arriving.
bool pump(Tally& tally, Senders& senders, bool library, int64_t n, int64_t window, std::string* why) {
    int64_t base = tally.arrivals.count.load();
    auto limit = Clock::now() + c_stream_block_limit;
    auto stalled = [&] {
        *why = "values stopped arriving: " + std::to_string(tally.arrivals.count.load() - base) + " of " +
               std::to_string(n) + " counted by the limit";
        return false;
    };
    for (int64_t i = 0; i < n; ++i) {
        if (i - (tally.arrivals.count.load() - base) >= window && !tally.arrivals.wait_for(base + i - window / 2, limit))
            return stalled();
        int lane = static_cast<int>(i % senders.lanes());
        if (library) {
            int err = senders.library(lane);
            if (err != 0) {
                *why = std::string("post: ") + Quon36::get_err_str(err);
                return false;
            }
        } else if (!senders.raw(lane)) {
            *why = std::string("raw send: ") + std::strerror(errno);
            return false;
        }
    }
    if (!tally.arrivals.wait_for(base + n, limit)) return stalled();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Figures
// ---------------------------------------------------------------------------------------------

void print_rows() {
    print_rate_rows("command_bench: reliable values on post, medians of " + std::to_string(c_stream_blocks) +
                        " blocks each, library vs raw in the same run; cpu us and switches per value, both processes",
                    "val");
}

// Arguments: awake (CPUs held out of deep idle states), far (the stub in a second process),
// lanes (linked proxies), bytes (of each value).
void BM_values(benchmark::State& state) {
    bool far = state.range(1) != 0;
    auto lanes = static_cast<int>(state.range(2));
    auto bytes = static_cast<unsigned>(state.range(3));
    for (auto _ : state) {
        Awake_hold awake(state.range(0) != 0);
        std::string regime = regime_of(far, awake);
        Shared_memory<Tally> shared;
        if (shared.get() == nullptr) {
            state.SkipWithError("no shared memory for the tally");
            break;
        }
        Tally& tally = *shared.get();
        tally.size = bytes;
        Value_proxy::g_unlinks = 0;
        Value_proxy::g_link_retries = 0;
        Quon36::initialize();
        {
            Peer peer;
            std::string why;
            char const* argv[] = {"command_bench", "--serve", nullptr};
            if (!peer.start(
                    far, [&] { return std::make_unique<Receiving_side>(tally); }, argv, shared.fd(), &why)) {
                state.SkipWithError(why.c_str());
            } else {
                Senders senders(lanes, bytes);
                int64_t n = values_per_block(bytes), window = window_of(bytes);
                auto t0 = Clock::now();
                bool ok = senders.open(peer.ports(), &why);
                std::fprintf(stderr, "command_bench: %d proxies connected and linked in %.1f s\n", lanes,
                             seconds_of(Clock::now() - t0));
                Figures lib, raw;
                if (!ok) {
                    state.SkipWithError(why.c_str());
                } else if (stream_blocks(
                               state, n, [&] { return peer.usage(); },
                               [&](bool library, int64_t count, std::string* w) {
                                   return pump(tally, senders, library, count, window, w);
                               },
                               &lib, &raw)) {
                    auto& c = state.counters;
                    int64_t broken = tally.broken.load(), malformed = tally.malformed.load();
                    int unlinks = Value_proxy::g_unlinks.load();
                    c["broken_numbering"] = static_cast<double>(broken);
                    c["malformed"] = static_cast<double>(malformed);
                    c["unlinks"] = unlinks;
                    c["link_retries"] = Value_proxy::g_link_retries.load();
                    std::string extra = "counted " + std::to_string(tally.arrivals.count.load());
                    if (Value_proxy::g_link_retries != 0)
                        extra += "; links asked again in set-up " + std::to_string(Value_proxy::g_link_retries.load());
                    if (broken != 0 || malformed != 0 || unlinks != 0)
                        extra += "; FAULT: numbering breaks " + std::to_string(broken) + ", malformed " +
                                 std::to_string(malformed) + ", links ended " + std::to_string(unlinks);
                    std::string figure = std::to_string(lanes) + (lanes == 1 ? " proxy, " : " proxies, ") +
                                         (bytes <= c_stream_small ? "64 B" : "64 KiB");
                    add_row(state, {figure, regime, false, lib, raw, extra, bytes});
                }
            }
        }
        Quon36::finalize();
    }
}

void cases(benchmark::internal::Benchmark* b) {
    std::vector<std::vector<int64_t>> c;
    for (int64_t lanes : {1, c_some, c_many})
        for (int64_t bytes : {c_stream_small, c_stream_large}) c.push_back({lanes, bytes});
    in_regimes(b, {"proxies", "bytes"}, c);
}

BENCHMARK(BM_values)->Apply(cases);

} // namespace

int main(int argc, char** argv) { return bench_main(argc, argv, serve_far, print_rows); }

// Notifications of a stub's event endpoint in this process to one and to 8 linked proxies, with
// 64-byte and 64 KiB payloads, next to a raw TCP stream of the same frames (the 20-byte header of
// a notification, type 69 with an infinite time-out, and the payload) written one send per
// receiver and event, in the same run.
//
// Every event carries a serial number that rises by one per event. Each receiver, a proxy's
// on_event or a raw reader, counts what it gets and checks that it follows its last one: an event
// lost, repeated or out of order shows as a break in the numbering, and a block ends only when
// every copy sent has been counted.
//
// The sender keeps at most a window of events ahead of what the receivers have counted, in both
// forms, and sleeps on a futex meanwhile. Library and raw run in alternating blocks, five of each;
// every figure is the median over its blocks, CPU time and context switches per event from
// getrusage of both processes. Every case runs with the receivers in a second process ("far") and
// in this one ("near"), with the CPUs held awake through /dev/cpu_dma_latency ("awake") and not
// ("idle"). A table of the run is printed at the end.
#include <benchmark/benchmark.h>

#include <Quon36/Quon>

#include "bench/bench_support.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr unsigned short c_event_id = 5;
constexpr uint8_t c_event_frame = 69;
constexpr int c_many = 8;

int64_t events_per_block(unsigned bytes) { return bytes <= c_stream_small ? 50000 : 4000; }
int64_t window_of(unsigned bytes) { return bytes <= c_stream_small ? 256 : 16; }

// ---------------------------------------------------------------------------------------------
// The count of the receivers, in memory both processes share
// ---------------------------------------------------------------------------------------------

struct Tally {
    Arrivals arrivals;                 // copies, over every receiver
    std::atomic<int64_t> broken{0};    // copies that did not follow their receiver's last one
    std::atomic<int64_t> malformed{0}; // of another size or a foreign receiver
    std::atomic<uint32_t> size{0};     // of every event of the case
    std::atomic<int64_t> last[c_many];

    // One copy arrived at receiver `lane` (run by the receiving side).
    void record(int lane, void const* data, unsigned len) {
        int64_t serial = 0;
        if (data == nullptr || len < sizeof serial || len != size.load() || lane < 0 || lane >= c_many) {
            ++malformed;
        } else {
            std::memcpy(&serial, data, sizeof serial);
            if (last[lane].exchange(serial) + 1 != serial) ++broken;
        }
        arrivals.arrived();
    }
};

// ---------------------------------------------------------------------------------------------
// The receiving side: the proxies and the raw reader, in the helper process or in this one
// ---------------------------------------------------------------------------------------------

class Counting_proxy : public Quon36::Proxy_event {
public:
    Counting_proxy(Tally& tally, int lane) : Proxy_event(c_event_id), tally_(tally), lane_(lane) {}
    ~Counting_proxy() override { stop(); }
    void on_connect() override { connect_.connected(); }
    void on_unlink(int) override { ++tally_.malformed; } // a link ended under load is a fault
    void on_event(void const* data, unsigned len, double) override { tally_.record(lane_, data, len); }
    bool wait_connected(Clock::time_point deadline) { return connect_.wait(*this, deadline); }

private:
    Tally& tally_;
    int lane_;
    Connect_wait connect_;
};

// Each event frame counts for the receiver its gate names.
class Raw_reader : public Frame_reader {
public:
    explicit Raw_reader(Tally& tally) : Frame_reader(c_stream_large), tally_(tally) {}
    ~Raw_reader() override { stop(); }

private:
    void frame(int, uint8_t const* head, uint8_t const* data, uint32_t size) override {
        if (head_type(head) == c_event_frame) tally_.record(wire_bytes::get16(head + 2), data, size);
    }

    Tally& tally_;
};

struct Ports {
    uint16_t raw = 0;
    int err = 0; // non-zero: the side could not start
};

// `lanes` proxies, each on its own address of lo, linked to the stub at `stub_port`.
class Receiving_side {
public:
    Receiving_side(Tally& tally, uint16_t stub_port, int lanes) : tally_(tally), port_(stub_port), raw_(tally) {
        for (int i = 0; i < lanes; ++i) proxies_.push_back(std::make_unique<Counting_proxy>(tally, i));
    }
    ~Receiving_side() {
        proxies_.clear();
        raw_.stop();
    }

    Ports start() {
        Ports p;
        auto link = [](Counting_proxy& proxy, char const** step) {
            *step = "link";
            // A link refused busy while the other proxies' connections are still being taken, or
            // lost with a connection that is made again, is asked for again until the deadline.
            auto deadline = Clock::now() + c_stream_connect_wait;
            int err = 0;
            do err = proxy.await_link_return(proxy.async_link(c_stream_link_wait), nullptr);
            while ((err == Quon36::QUON_ERR_BUSY_ || err == Quon36::QUON_ERR_DISCONNECTED_TCP_) &&
                   Clock::now() < deadline && proxy.wait_connected(deadline));
            return err;
        };
        int lane = 0;
        char const* step = "";
        p.err = start_linked(proxies_, port_, link, &lane, &step);
        if (p.err != 0)
            std::fprintf(stderr, "event_bench: proxy %d, %s: %s\n", lane, step, Quon36::get_err_str(p.err));
        if (p.err == 0 && !raw_.start(c_loopback, 128)) p.err = -1;
        p.raw = raw_.port();
        return p;
    }

private:
    Tally& tally_;
    uint16_t port_;
    std::vector<std::unique_ptr<Counting_proxy>> proxies_;
    Raw_reader raw_;
};

// The helper process: `--serve STUB_PORT LANES`; serves until told to quit.
int serve_far(int argc, char** argv) {
    if (argc < 4) return 3;
    auto p = static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 10));
    int k = static_cast<int>(std::strtol(argv[3], nullptr, 10));
    if (k < 1 || k > c_many) return 3;
    return serve_lent<Tally, Receiving_side>(
        [&](Tally& t) { return std::make_unique<Receiving_side>(t, p, k); });
}

using Peer = bench::Peer<Receiving_side, Ports, Usage_report>;

// ---------------------------------------------------------------------------------------------
// The sending side
// ---------------------------------------------------------------------------------------------

// The stub's notifications and the raw stream to `lanes` raw connections, one event buffer.
class Sender {
public:
    Sender(unsigned bytes) : event_(bytes, 0x5A), frame_(c_head_size + bytes, 0x5A) {}
    ~Sender() {
        for (int fd : raw_)
            if (fd >= 0) ::close(fd);
    }
    Sender(Sender const&) = delete;
    Sender& operator=(Sender const&) = delete;

    bool open(uint16_t raw_port, int lanes, std::string* why) {
        for (int i = 0; i < lanes; ++i) {
            int fd = connect_to(c_loopback, raw_port);
            if (fd < 0) {
                *why = std::string("raw connect: ") + std::strerror(errno);
                return false;
            }
            raw_.push_back(fd);
        }
        return true;
    }

    // One event to every linked proxy; 0 or the notify's code.
    int library(Quon36::Stub_event& stub) {
        int64_t serial = next_++;
        std::memcpy(event_.data(), &serial, sizeof serial);
        return stub.notify(event_.data(), static_cast<unsigned>(event_.size()));
    }
    // The same event as the wire carries it, one send per receiver.
    bool raw() {
        int64_t serial = next_++;
        std::memcpy(frame_.data() + c_head_size, &serial, sizeof serial);
        auto size = static_cast<uint32_t>(frame_.size() - c_head_size);
        for (std::size_t lane = 0; lane < raw_.size(); ++lane) {
            put_head(frame_.data(), c_event_frame, static_cast<uint16_t>(lane), c_word_infinite, c_event_id, 0, size);
            if (!write_full(raw_[lane], frame_.data(), frame_.size())) return false;
        }
        return true;
    }

private:
    int64_t next_ = 1; // shared by both forms so the numbering runs on
    std::vector<uint8_t> event_, frame_;
    std::vector<int> raw_;
};

// Sends `n` events, never more than `window` ahead of what every receiver has counted, and waits
// until every copy has arrived: false, with the reason, when a send fails or copies stop coming.
bool pump(Tally& tally, Sender& sender, Quon36::Stub_event& stub, int lanes, bool library, int64_t n,
          int64_t window, std::string* why) {
    int64_t base = tally.arrivals.count.load();
    auto limit = Clock::now() + c_stream_block_limit;
    auto stalled = [&] {
        *why = "events stopped arriving: " + std::to_string(tally.arrivals.count.load() - base) + " of " +
               std::to_string(n * lanes) + " copies counted by the limit";
        return false;
    };
    for (int64_t i = 0; i < n; ++i) {
        if (i - (tally.arrivals.count.load() - base) / lanes >= window &&
            !tally.arrivals.wait_for(base + (i - window / 2) * lanes, limit))
            return stalled();
        if (library) {
            int err = sender.library(stub);
            if (err != 0) {
                *why = std::string("notify: ") + Quon36::get_err_str(err);
                return false;
            }
        } else if (!sender.raw()) {
            *why = std::string("raw send: ") + std::strerror(errno);
            return false;
        }
    }
    if (!tally.arrivals.wait_for(base + n * lanes, limit)) return stalled();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Figures
// ---------------------------------------------------------------------------------------------

void print_rows() {
    print_rate_rows("event_bench: notifications, medians of " + std::to_string(c_stream_blocks) +
                        " blocks each, library vs raw in the same run; cpu us and switches per event, both processes",
                    "ev");
}

// Arguments: awake (CPUs held out of deep idle states), far (the proxies in a second process),
// proxies (linked), bytes (of each event).
void BM_events(benchmark::State& state) {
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
        Quon36::initialize();
        {
            Quon36::Stub_event stub(c_event_id);
            unsigned short port = 0;
            int err = stub.start("", &port);
            Peer peer;
            std::string why;
            std::string port_text = std::to_string(port), lanes_text = std::to_string(lanes);
            char const* argv[] = {"event_bench", "--serve", port_text.c_str(), lanes_text.c_str(), nullptr};
            auto t0 = Clock::now();
            if (err != 0) {
                state.SkipWithError((std::string("stub start: ") + Quon36::get_err_str(err)).c_str());
            } else if (!peer.start(
                           far, [&] { return std::make_unique<Receiving_side>(tally, port, lanes); }, argv,
                           shared.fd(), &why)) {
                state.SkipWithError(why.c_str());
            } else {
                std::fprintf(stderr, "event_bench: %d proxies connected and linked in %.1f s\n", lanes,
                             seconds_of(Clock::now() - t0));
                Sender sender(bytes);
                int64_t n = events_per_block(bytes), window = window_of(bytes);
                Figures lib, raw;
                if (!sender.open(peer.ports().raw, lanes, &why)) {
                    state.SkipWithError(why.c_str());
                } else if (stream_blocks(
                               state, n, [&] { return peer.usage(); },
                               [&](bool library, int64_t count, std::string* w) {
                                   return pump(tally, sender, stub, lanes, library, count, window, w);
                               },
                               &lib, &raw)) {
                    int64_t broken = tally.broken.load(), malformed = tally.malformed.load();
                    state.counters["broken_numbering"] = static_cast<double>(broken);
                    state.counters["malformed"] = static_cast<double>(malformed);
                    std::string extra = "counted " + std::to_string(tally.arrivals.count.load());
                    if (broken != 0 || malformed != 0)
                        extra += "; FAULT: numbering breaks " + std::to_string(broken) + ", malformed or unlinked " +
                                 std::to_string(malformed);
                    std::string figure = std::to_string(lanes) + (lanes == 1 ? " proxy, " : " proxies, ") +
                                         (bytes <= c_stream_small ? "64 B" : "64 KiB");
                    add_row(state, {figure, regime, false, lib, raw, extra, bytes});
                }
            }
            peer.stop();
            stub.stop();
        }
        Quon36::finalize();
    }
}

void cases(benchmark::internal::Benchmark* b) {
    std::vector<std::vector<int64_t>> c;
    for (int64_t lanes : {1, c_many})
        for (int64_t bytes : {c_stream_small, c_stream_large}) c.push_back({lanes, bytes});
    in_regimes(b, {"proxies", "bytes"}, c);
}

BENCHMARK(BM_events)->Apply(cases);

} // namespace

int main(int argc, char** argv) { return bench_main(argc, argv, serve_far, print_rows); }

// Information data published on every post by one stub, to one, 8 and 64 subscribers linked over
// TCP and to one and to 8 subscribers linked as multicast members, with 64-byte and 64 KiB data,
// next to raw references in the same run: a raw TCP stream of the same frames (the 20-byte header
// the stub writes, type 101 with an infinite time-out, and the datum), one send per subscriber and
// datum, and a raw multicast sender of the same datagrams as type 118 to a group of the same form,
// 232.(port & 255).(id >> 8).(id & 255), from the same source addresses. Above 60000 bytes a
// multicast subscriber gets the datum over TCP (type 118), and so does its raw reference.
//
// Each subscriber is on its own address of lo (127.10.0.x), which the stub takes for the
// subscriber's interface: a multicast datum goes out once per subscriber address, and the raw
// sender does the same.
//
// Every datum carries a serial number that rises by one per datum. Each subscriber, a proxy's
// on_sync or a raw reader, counts what it gets and checks that it follows its last one. Over TCP
// nothing may be lost: a gap is a fault, and a block ends only when every copy has been counted.
// Multicast may drop datagrams: a gap counts as lost, copies that do not come within a quiet spell
// are written off, and delivered/sent is reported.
//
// The publisher keeps at most a window of data ahead of what the subscribers have counted, in both
// forms, and sleeps on a futex meanwhile. Library and raw run in alternating blocks, five of each;
// every figure is the median over its blocks, CPU time and context switches per datum from
// getrusage of both processes. Every case runs with the subscribers in a second process ("far")
// and in this one ("near"), with the CPUs held awake through /dev/cpu_dma_latency ("awake") and
// not ("idle"). A table of the run is printed at the end.
#include <benchmark/benchmark.h>

#include <Quon36/Quon>

#include "bench/bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using namespace bench;

// Subscribers of the "many" cases.
constexpr int c_some_tcp = 8;
constexpr int c_many_tcp = 64;
constexpr int c_many_group = 8;
// The endpoint (its group is 232.(port & 255).1.2), its two datum types, and the largest datum
// that goes out as a datagram.
constexpr unsigned short c_info_id = 0x0102;
constexpr uint8_t c_tcp_datum = 101;
constexpr uint8_t c_group_datum = 118;
constexpr unsigned c_largest_datagram = 60000;
// Multicast copies still missing this long after the last arrival are taken for lost; short, as
// it stalls the publisher.
constexpr auto c_quiet = 2ms;

// Copies (data times subscribers) per block, and data ahead of the counted ones.
int64_t data_per_block(int lanes, unsigned bytes) {
    int64_t copies = bytes <= c_stream_small ? 50000 : 4000;
    return std::max<int64_t>(copies / lanes, 64);
}
int64_t window_of(bool reliable, int lanes, unsigned bytes) {
    if (bytes > c_stream_small) return lanes == 1 ? 16 : 2;
    if (reliable) return lanes == 1 ? 256 : 8;
    return lanes == 1 ? 64 : 16;
}

// ---------------------------------------------------------------------------------------------
// The count of the subscribers, in memory both processes share
// ---------------------------------------------------------------------------------------------

struct Tally {
    explicit Tally(unsigned bytes) : size(bytes) {}

    Arrivals arrivals;
    std::atomic<int64_t> out_of_order{0}; // a serial at or below the subscriber's last
    std::atomic<int64_t> gaps{0};         // data a subscriber's numbering passed over
    std::atomic<int64_t> malformed{0};    // of another size, a foreign subscriber, or not sent on post
    std::atomic<int64_t> unlinks{0};      // links the subscribers saw end
    std::atomic<uint32_t> size{0};        // of every datum of the case
    std::atomic<int64_t> last[c_many_tcp];
    std::atomic<int64_t> newest[c_many_tcp];

    // One datum reached subscriber `lane` (run by the receiving side).
    void record(int lane, void const* data, unsigned len) {
        int64_t serial = 0;
        if (data == nullptr || len < sizeof serial || len != size.load() || lane < 0 || lane >= c_many_tcp) {
            ++malformed;
        } else {
            std::memcpy(&serial, data, sizeof serial);
            int64_t before = last[lane].exchange(serial);
            if (serial <= before) ++out_of_order;
            else gaps += serial - before - 1;
            int64_t seen = newest[lane].load();
            while (serial > seen && !newest[lane].compare_exchange_weak(seen, serial)) {
            }
        }
        arrivals.arrived();
    }

    // The newest serial every one of the first `lanes` subscribers has seen.
    int64_t newest_of_all(int lanes) const {
        int64_t least = INT64_MAX;
        for (int i = 0; i < lanes; ++i) least = std::min(least, newest[i].load());
        return least;
    }
};

// The subscriber whose address is `ip` (host order), -1 for another.
int lane_of(unsigned ip) {
    for (int i = 0; i < c_many_tcp; ++i)
        if (many_ip(i) == ip) return i;
    return -1;
}

unsigned group_of(uint16_t port) {
    return (232u << 24) | (static_cast<unsigned>(port & 255) << 16) | c_info_id;
}

// ---------------------------------------------------------------------------------------------
// The subscribers: proxies and the raw readers, in the helper process or in this one
// ---------------------------------------------------------------------------------------------

class Subscriber : public Quon36::Proxy_information {
public:
    Subscriber(Tally& tally, int lane) : Proxy_information(c_info_id), tally_(tally), lane_(lane) {}
    ~Subscriber() override { stop(); }
    void on_connect() override { connect_.connected(); }
    void on_unlink(int) override { ++tally_.unlinks; }
    void on_sync(Quon36::Sync_model model, double, double, void const* data, unsigned len) override {
        if (model != quon_on_post) ++tally_.malformed;
        tally_.record(lane_, data, len);
    }

    bool wait_connected(Clock::time_point deadline) { return connect_.wait(*this, deadline); }
    // 0 or the link's code.
    int link(bool tcp) {
        int err = await_link_return(async_link(tcp, c_stream_link_wait), nullptr);
        // A burst of connections may lose one to the stub's listen backlog; the proxy connects
        // again by itself, and the link is asked for once more.
        if (err == Quon36::QUON_ERR_DISCONNECTED_TCP_ && wait_connected(Clock::now() + c_stream_connect_wait))
            err = await_link_return(async_link(tcp, c_stream_link_wait), nullptr);
        return err;
    }

private:
    Tally& tally_;
    int lane_;
    Connect_wait connect_;
};

// The raw TCP subscribers: one connection each, in the order the publisher opens them.
class Raw_stream_reader : public Frame_reader {
public:
    explicit Raw_stream_reader(Tally& tally) : Frame_reader(c_stream_large), tally_(tally) {}
    ~Raw_stream_reader() override { stop(); }

private:
    void accepted(int fd) override {
        Frame_reader::accepted(fd);
        lanes_[fd] = next_lane_++;
    }
    void frame(int fd, uint8_t const* head, uint8_t const* data, uint32_t size) override {
        if (head_type(head) == c_tcp_datum || head_type(head) == c_group_datum) tally_.record(lanes_[fd], data, size);
    }

    Tally& tally_;
    std::unordered_map<int, int> lanes_;
    int next_lane_ = 0;
};

// The raw multicast subscribers: one socket joined to the group once per subscriber address, as
// source and interface; the source of a datagram names its subscriber.
class Raw_group_reader {
public:
    explicit Raw_group_reader(Tally& tally) : tally_(tally) {}
    ~Raw_group_reader() { stop(); }
    Raw_group_reader(Raw_group_reader const&) = delete;
    Raw_group_reader& operator=(Raw_group_reader const&) = delete;

    bool start(int lanes) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        int zero = 0;
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero); // only its own group
        timeval slice{0, 50 * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
        sockaddr_in a = ipv4(0, 0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        port_ = local_port(fd_);
        for (int i = 0; i < lanes; ++i) {
            ip_mreq_source m{};
            m.imr_multiaddr.s_addr = htonl(group_of(port_));
            m.imr_interface.s_addr = htonl(many_ip(i));
            m.imr_sourceaddr.s_addr = htonl(many_ip(i));
            if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &m, sizeof m) != 0) return false;
        }
        thread_ = std::thread([this] { loop(); });
        return true;
    }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    uint16_t port() const { return port_; }

private:
    void loop() {
        std::vector<uint8_t> buffer(c_head_size + c_largest_datagram);
        while (!stopping_) {
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            ssize_t r = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (r < static_cast<ssize_t>(c_head_size)) continue; // the time slice, or a runt
            if (head_type(buffer.data()) != c_group_datum ||
                head_size(buffer.data()) != static_cast<std::size_t>(r) - c_head_size)
                ++tally_.malformed;
            else
                tally_.record(lane_of(ntohl(from.sin_addr.s_addr)), buffer.data() + c_head_size,
                              head_size(buffer.data()));
        }
    }

    Tally& tally_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

struct Ports {
    uint16_t raw_stream = 0;
    uint16_t raw_group = 0;
    int err = 0; // non-zero: the side could not start
};

struct Case_setup {
    uint16_t stub_port = 0;
    int lanes = 1;
    bool tcp = true;
    bool udp_unlimited = false; // no admission limit on unreliable messages
};

// The library with its defaults, or with them but no admission limit on unreliable messages (the
// multicast datum, type 118, is one of them, over TCP too): the default limit of 1 drops a datum
// whenever two messages wait for the listeners.
void start_library(bool udp_unlimited) {
    if (udp_unlimited) Quon36::initialize(8, 16, 0);
    else Quon36::initialize();
}

// Not copyable: the proxies are not.
class Receiving_side {
public:
    Receiving_side(Tally& tally, Case_setup setup) : tally_(tally), setup_(setup), stream_(tally), group_(tally) {}
    ~Receiving_side() {
        proxies_.clear();
        stream_.stop();
        group_.stop();
    }

    Ports start() {
        Ports p;
        if (!stream_.start(c_loopback, 128) || (!setup_.tcp && !group_.start(setup_.lanes))) {
            std::fprintf(stderr, "information_bench: raw subscribers: %s\n", std::strerror(errno));
            p.err = -1;
            return p;
        }
        p.raw_stream = stream_.port();
        p.raw_group = group_.port();
        for (int i = 0; i < setup_.lanes; ++i) proxies_.push_back(std::make_unique<Subscriber>(tally_, i));
        bool tcp = setup_.tcp;
        int lane = 0;
        char const* step = "";
        p.err = start_linked(
            proxies_, setup_.stub_port,
            [tcp](Subscriber& s, char const** st) {
                *st = tcp ? "link over TCP" : "multicast link";
                return s.link(tcp);
            },
            &lane, &step);
        return p.err != 0 ? failed(p, lane, step) : p;
    }

private:
    static Ports failed(Ports p, int lane, char const* step) {
        std::fprintf(stderr, "information_bench: subscriber %d, %s: %s\n", lane, step, Quon36::get_err_str(p.err));
        return p;
    }

    Tally& tally_;
    Case_setup setup_;
    Raw_stream_reader stream_;
    Raw_group_reader group_;
    std::vector<std::unique_ptr<Subscriber>> proxies_;
};

// The helper process: --serve <stub port> <subscribers> <tcp 1|0> <udp unlimited 1|0>; serves
// until told to quit.
int serve_far(int argc, char** argv) {
    if (argc < 6) return 3;
    Case_setup setup{static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]) != 0,
                     std::atoi(argv[5]) != 0};
    if (setup.lanes < 1 || setup.lanes > c_many_tcp) return 3;
    return serve_lent<Tally, Receiving_side>([&](Tally& t) { return std::make_unique<Receiving_side>(t, setup); },
                                             [&] { start_library(setup.udp_unlimited); });
}

using Peer = bench::Peer<Receiving_side, Ports, Usage_report>;

// ---------------------------------------------------------------------------------------------
// The publishing side
// ---------------------------------------------------------------------------------------------

class Publisher : public Quon36::Stub_information {
public:
    Publisher() : Stub_information(c_info_id) {}
    ~Publisher() override { stop(); }
    void on_unlink(Quon36::Address, int) override { ++unlinks; }
    std::atomic<int> unlinks{0};
};

// The two publishers of one case: the stub, and a raw connection (or a raw multicast socket) per
// subscriber; one datum buffer, one frame.
class Senders {
public:
    Senders(Publisher& stub, Case_setup setup, unsigned bytes)
        : stub_(stub), lanes_(setup.lanes), reliable_(setup.tcp), by_group_(!setup.tcp && bytes <= c_largest_datagram),
          type_(setup.tcp ? c_tcp_datum : c_group_datum) {
        datum_.assign(bytes, 0x5A);
        frame_.assign(c_head_size + bytes, 0x5A);
    }
    ~Senders() {
        for (int fd : raw_)
            if (fd >= 0) ::close(fd);
    }
    Senders(Senders const&) = delete;
    Senders& operator=(Senders const&) = delete;

    bool open(Ports const& ports, std::string* why) {
        group_ = ipv4(group_of(ports.raw_group), ports.raw_group);
        for (int i = 0; i < lanes_; ++i) {
            int fd = by_group_ ? group_socket(many_ip(i)) : connect_to(c_loopback, ports.raw_stream);
            raw_.push_back(fd);
            if (fd < 0) {
                *why = "raw subscriber " + std::to_string(i) + ": " + std::strerror(errno);
                return false;
            }
        }
        return true;
    }
    int lanes() const { return lanes_; }
    // Multicast data are unreliable over TCP too (see start_library).
    bool reliable() const { return reliable_; }
    int64_t last_serial() const { return next_ - 1; }

    // One datum through the stub; 0 or the write's code.
    int library() {
        stamp(datum_.data());
        return stub_.write(datum_.data(), static_cast<unsigned>(datum_.size()));
    }
    // The same datum as the wire carries it, one send per subscriber.
    bool raw() {
        int64_t serial = stamp(frame_.data() + c_head_size);
        auto size = static_cast<uint32_t>(frame_.size() - c_head_size);
        put_head(frame_.data(), type_, 0, c_word_infinite, c_info_id, static_cast<uint16_t>(serial), size);
        for (int fd : raw_) {
            bool sent = by_group_ ? ::sendto(fd, frame_.data(), frame_.size(), 0, reinterpret_cast<sockaddr*>(&group_),
                                             sizeof group_) == static_cast<ssize_t>(frame_.size())
                                  : write_full(fd, frame_.data(), frame_.size());
            if (!sent) return false;
        }
        return true;
    }

private:
    // A datagram socket sending to groups from `ip` (host order) as source and interface.
    static int group_socket(unsigned ip) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in a = ipv4(ip, 0);
        in_addr interface{htonl(ip)};
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    int64_t stamp(uint8_t* at) {
        int64_t serial = next_++;
        std::memcpy(at, &serial, sizeof serial);
        return serial;
    }

    Publisher& stub_;
    int lanes_;
    bool reliable_;
    bool by_group_;
    uint8_t type_;
    int64_t next_ = 1; // shared by both forms so the numbering runs on
    std::vector<uint8_t> datum_, frame_;
    std::vector<int> raw_;
    sockaddr_in group_{};
};

// Copies sent and counted, over the blocks of one form.
struct Delivery {
    int64_t sent = 0, counted = 0;
    int64_t stalls = 0; // the times no copy came for c_quiet with some missing
};

// Publishes `n` data and waits until every copy has come: false, with the reason, when a send
// fails or copies stop arriving. Over TCP at most `window` data are ahead of what has been counted.
// Multicast may lose and (through the listener threads) reorder copies: there the window slides on
// the newest serial each subscriber has seen, and what is missing when no copy has come for
// c_quiet is written off.
bool pump(Tally& tally, Senders& senders, bool library, int64_t n, int64_t window, Delivery* delivery,
          std::string* why) {
    int lanes = senders.lanes();
    int64_t base = tally.arrivals.count.load();
    auto limit = Clock::now() + c_stream_block_limit;
    auto counted = [&] { return tally.arrivals.count.load() - base; };
    auto stalled = [&] {
        *why = "copies stopped arriving: " + std::to_string(counted()) + " of " + std::to_string(n * lanes) +
               " counted by the limit (newest serial everywhere " + std::to_string(tally.newest_of_all(lanes)) +
               " of " + std::to_string(senders.last_serial()) + ", gaps " + std::to_string(tally.gaps.load()) + ")";
        return false;
    };
    int64_t written_off = 0; // serials taken for lost
    // Until every subscriber has seen a serial of at least `serial`, or none came for c_quiet.
    auto settle = [&](int64_t serial) {
        while (std::max(tally.newest_of_all(lanes), written_off) < serial) {
            int64_t before = tally.arrivals.count.load();
            auto quiet = std::min(limit, Clock::now() + c_quiet);
            if (!tally.arrivals.wait_for(before + std::max<int64_t>(1, lanes * window / 4), quiet) &&
                tally.arrivals.count.load() == before) {
                if (Clock::now() > limit) return false;
                written_off = senders.last_serial();
                ++delivery->stalls;
            }
        }
        return true;
    };
    for (int64_t i = 0; i < n; ++i) {
        if (senders.reliable()) {
            if (i * lanes - counted() >= window * lanes &&
                !tally.arrivals.wait_for(base + (i - window / 2) * lanes, limit))
                return stalled();
        } else if (!settle(senders.last_serial() - window + 1)) {
            return stalled();
        }
        if (library) {
            int err = senders.library();
            if (err != 0) {
                *why = std::string("write: ") + Quon36::get_err_str(err);
                return false;
            }
        } else if (!senders.raw()) {
            *why = std::string("raw send: ") + std::strerror(errno);
            return false;
        }
    }
    bool done = senders.reliable() ? tally.arrivals.wait_for(base + n * lanes, limit) : settle(senders.last_serial());
    if (!done) return stalled();
    delivery->sent += n * lanes;
    delivery->counted += counted();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Figures
// ---------------------------------------------------------------------------------------------

void print_rows() {
    print_rate_rows("information_bench: data published on post, medians of " + std::to_string(c_stream_blocks) +
                        " blocks each, library vs raw in the same run; MB/s to all subscribers; cpu us and "
                        "switches per datum, both processes\n(n tcp: n subscribers linked over TCP; n mc: n multicast "
                        "members, above 60000 bytes by TCP; nolim: no admission limit on unreliable messages)",
                    "dat");
}

std::string percent(Delivery d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%%", 100.0 * ratio(static_cast<double>(d.counted), static_cast<double>(d.sent)));
    return text;
}

// Arguments: awake (CPUs held out of deep idle states), far (the subscribers in a second process),
// tcp (linked over TCP, else multicast), udp_limit (1: the default admission limit of unreliable
// messages, 0: none), subscribers, bytes (of each datum).
void BM_information(benchmark::State& state) {
    bool far = state.range(1) != 0;
    bool tcp = state.range(2) != 0;
    bool udp_unlimited = state.range(3) == 0;
    auto lanes = static_cast<int>(state.range(4));
    auto bytes = static_cast<unsigned>(state.range(5));
    for (auto _ : state) {
        Shared_memory<Tally> shared(bytes);
        if (shared.get() == nullptr) {
            state.SkipWithError("no shared memory for the counts");
            break;
        }
        Tally& tally = *shared.get();
        Awake_hold awake(state.range(0) != 0);
        std::string regime = regime_of(far, awake);
        start_library(udp_unlimited);
        {
            Publisher stub;
            unsigned short port = 0;
            int err = stub.start("", &port);
            Case_setup setup{port, lanes, tcp, udp_unlimited};
            Peer peer;
            std::string why;
            std::string port_arg = std::to_string(port), lanes_arg = std::to_string(lanes);
            char const* argv[] = {"information_bench", "--serve", port_arg.c_str(), lanes_arg.c_str(),
                                  tcp ? "1" : "0", udp_unlimited ? "1" : "0", nullptr};
            auto t0 = Clock::now();
            if (err != 0) {
                state.SkipWithError((std::string("stub start: ") + Quon36::get_err_str(err)).c_str());
            } else if (!peer.start(
                           far, [&] { return std::make_unique<Receiving_side>(tally, setup); }, argv, shared.fd(),
                           &why)) {
                state.SkipWithError(why.c_str());
            } else {
                std::fprintf(stderr, "information_bench: %d subscribers connected and linked in %.1f s\n", lanes,
                             seconds_of(Clock::now() - t0));
                Senders senders(stub, setup, bytes);
                int64_t n = data_per_block(lanes, bytes), window = window_of(senders.reliable(), lanes, bytes);
                Delivery warm, lib_delivery, raw_delivery;
                Figures lib, raw;
                if (!senders.open(peer.ports(), &why)) {
                    state.SkipWithError(why.c_str());
                } else if (stream_blocks(
                               state, n, [&] { return peer.usage(); },
                               [&](bool library, int64_t count, std::string* w) {
                                   // The warm-up's copies stay out of the delivery figures.
                                   Delivery* d = count < n ? &warm : library ? &lib_delivery : &raw_delivery;
                                   return pump(tally, senders, library, count, window, d, w);
                               },
                               &lib, &raw)) {
                    auto& c = state.counters;
                    int64_t gaps = tally.gaps.load(), out_of_order = tally.out_of_order.load(),
                            malformed = tally.malformed.load(), unlinks = tally.unlinks.load() + stub.unlinks.load();
                    c["gaps"] = static_cast<double>(gaps);
                    c["out_of_order"] = static_cast<double>(out_of_order);
                    c["malformed"] = static_cast<double>(malformed);
                    c["unlinks"] = static_cast<double>(unlinks);
                    std::string extra = "counted " + std::to_string(tally.arrivals.count.load());
                    if (!senders.reliable()) {
                        c["lib_delivered"] = ratio(static_cast<double>(lib_delivery.counted),
                                                   static_cast<double>(lib_delivery.sent));
                        c["raw_delivered"] = ratio(static_cast<double>(raw_delivery.counted),
                                                   static_cast<double>(raw_delivery.sent));
                        extra += "; delivered lib " + percent(lib_delivery) + ", raw " + percent(raw_delivery) +
                                 "; stalls lib " + std::to_string(lib_delivery.stalls) + ", raw " +
                                 std::to_string(raw_delivery.stalls) + "; out of order " +
                                 std::to_string(out_of_order);
                    }
                    // Over TCP every copy comes, once and in order.
                    if ((senders.reliable() && (gaps != 0 || out_of_order != 0)) || malformed != 0 || unlinks != 0)
                        extra += "; FAULT: gaps " + std::to_string(gaps) + ", out of order " +
                                 std::to_string(out_of_order) + ", malformed " + std::to_string(malformed) +
                                 ", links ended " + std::to_string(unlinks);
                    std::string figure = std::to_string(lanes) + (tcp ? " tcp, " : udp_unlimited ? " mc nolim, " : " mc, ") +
                                         (bytes <= c_stream_small ? "64 B" : "64 KiB");
                    // A datum's bytes to all its subscribers.
                    add_row(state, {figure, regime, false, lib, raw, extra, bytes * static_cast<unsigned>(lanes)});
                }
            }
            peer.stop();
        }
        Quon36::finalize();
    }
}

void cases(benchmark::internal::Benchmark* b) {
    std::vector<std::vector<int64_t>> c;
    for (int64_t tcp : {1, 0})
        for (int64_t limit : {1, 0})
            for (int64_t lanes : tcp != 0 ? std::vector<int64_t>{1, c_some_tcp, c_many_tcp}
                                          : std::vector<int64_t>{1, c_many_group})
                for (int64_t bytes : {c_stream_small, c_stream_large})
                    if (limit == 1 || tcp == 0) c.push_back({tcp, limit, lanes, bytes});
    in_regimes(b, {"tcp", "udp_limit", "subs", "bytes"}, c);
}

BENCHMARK(BM_information)->Apply(cases);

} // namespace

int main(int argc, char** argv) { return bench_main(argc, argv, serve_far, print_rows); }

// Any bytes as one UDP datagram from a stub's address to the library's proxy of that stub, whose
// datagram endpoint (id 6) takes datagrams (type 6) and whose information endpoint (id 8) is
// linked, as a multicast subscriber (mode bit 0 set) or over TCP (clear), and so takes
// information data (type 118) in the first mode only. The stub is a plain listening socket on
// 127.0.0.2, which sends its datagrams from that address and the same port number.
//
// Input: [mode][datagram].
//
// Checked against a plain reading of the datagram (a frame of at least 20 bytes, version 2, data
// size within what arrived, gate port 0, so that it comes from the stub's address): a datagram
// of type 6 for id 6 reaches on_datagram once, from the stub's address and with its data; one of
// type 118 for id 8 reaches on_sync once, with its data, and becomes the newest datum read gives,
// when the endpoint is a multicast subscriber; either is delivered at most once when its time-out
// is under a minute (it may run out at the receiver); nothing else reaches either callback; and
// once the connection is gone the library comes back to rest with no connection record and no
// message block left live. A marker datagram after the input tells when the input was handled.
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/memory.h"
#include "fuzz/fuzz_proxy.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/INet_Relay/EPoll/relay_internal.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/Proxy/_Proxy.h"

namespace {

using namespace fuzz_support;

constexpr auto c_deadline = std::chrono::seconds(10);
constexpr unsigned short c_announce_port = 9875;
constexpr uint16_t c_datagram_id = 6;
constexpr uint16_t c_information_id = 8;
constexpr uint32_t c_magic = 0x4D524B32;
constexpr double c_must_deliver_budget = 60.0;
constexpr std::size_t c_largest = 65507;
char const c_target[] = "proxy_datagram";

[[noreturn]] void fail(char const* what) { fuzz_support::fail(c_target, what); }

unsigned stub_ip() { return ::inet_addr("127.0.0.2"); }

struct Got {
    unsigned ip;
    uint16_t port;
    std::vector<uint8_t> data;
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<Got> g_datagrams;                // under g_mutex: before the marker
std::vector<std::vector<uint8_t>> g_synced;  // under g_mutex
uint32_t g_awaited = 0;                      // under g_mutex
bool g_marker_seen = false;                  // under g_mutex
uint32_t const g_secret = std::random_device{}();

class Fuzz_proxy : public Quon36::Proxy_datagram, public Quon36::Proxy_information {
   public:
    Fuzz_proxy() : Proxy_datagram(c_datagram_id), Proxy_information(c_information_id) {}
    void on_datagram(Quon36::Address from, void const* data, unsigned len, double) override {
        auto const* p = static_cast<uint8_t const*>(data);
        std::vector<uint8_t> bytes(p, p + (p == nullptr ? 0 : len));
        uint32_t words[3] = {};
        if (len == sizeof words) std::memcpy(words, data, sizeof words);
        std::lock_guard<std::mutex> lock(g_mutex);
        if (words[0] == c_magic && words[1] == g_awaited && words[2] == g_secret) {
            g_marker_seen = true;
            g_changed.notify_all();
        } else if (!g_marker_seen) {
            g_datagrams.push_back(Got{from.ip, from.port, std::move(bytes)});
        }
    }
    void on_sync(Quon36::Sync_model, double, double, void const* data, unsigned len) override {
        auto const* p = static_cast<uint8_t const*>(data);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_synced.emplace_back(p, p + (p == nullptr ? 0 : len));
    }
};

Fuzz_proxy* g_proxy = nullptr;
int g_listener = -1;  // the raw stub's, on 127.0.0.2
uint16_t g_stub_port = 0;
int g_udp = -1;  // the raw stub's datagrams, from 127.0.0.2 and the same port

void stop_library() {
    g_proxy->stop();
    delete g_proxy;
    Quon36::finalize();
}

int bound_socket(int type, uint16_t port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = stub_ip();
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        fail("cannot bind to 127.0.0.2");
    return fd;
}

void start_library() {
    // One listener: datagrams are handled in the order they arrive.
    Quon36::initialize(1, 16, 0, c_announce_port);
    if (Quon36::gp_processor == nullptr) fail("the library did not start");
    g_proxy = new Fuzz_proxy();
    g_listener = bound_socket(SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::listen(g_listener, 16) != 0) fail("cannot listen");
    g_stub_port = local_port(g_listener);
    g_udp = bound_socket(SOCK_DGRAM, g_stub_port);
    std::atexit(stop_library);
}

void send_datagram(uint8_t const* p, std::size_t n) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(g_stub_port);
    to.sin_addr.s_addr = loopback();
    while (::sendto(g_udp, p, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        if (errno != EINTR) fail("sendto failed");
    }
}

void wait_for_rest(std::size_t live_before, Clock::time_point deadline) {
    if (!eventually([] { return Quon36::live_tcp_records() == 0; }, deadline))
        fail("connection records left live");
    auto at_rest = [&] {
        Quon36::prune_pins();
        return Quon36::gp_memory->get_live_blocks() == live_before;
    };
    if (!eventually(at_rest, deadline)) fail("message blocks left live after the input");
}

// The first whole frame of a type in `in`; null when none is complete yet.
uint8_t const* find_frame(std::vector<uint8_t> const& in, uint8_t type) {
    for (std::size_t at = 0; at + 20 <= in.size() && in.size() - at - 20 >= get32(&in[at + 16]);
         at += 20 + get32(&in[at + 16]))
        if (in[at + 1] == type) return &in[at];
    return nullptr;
}

// What the input must do: 0 nothing, 1 may reach a callback once, 2 must reach it once.
struct Expect {
    int datagram = 0;
    int sync = 0;
    std::vector<uint8_t> data;
};

Expect expect_of(uint8_t const* p, std::size_t n, bool multicast) {
    Expect e;
    if (n < 20 || (p[0] & 7) != 2 || get16(p + 2) != 0) return e;
    uint32_t const size = get32(p + 16);
    if (size > n - 20) return e;
    Quon36::Packet_time budget;
    budget.set_word(get16(p + 4));
    int const level = budget.get_time() >= c_must_deliver_budget ? 2 : 1;
    uint16_t const code = get16(p + 8);
    if (p[1] == 6 && code == c_datagram_id) e.datagram = level;
    if (p[1] == 118 && code == c_information_id && multicast) e.sync = level;
    e.data.assign(p + 20, p + 20 + size);
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    static bool const started = (start_library(), true);
    (void)started;
    if (size < 1) return 0;
    auto const deadline = Clock::now() + c_deadline;
    std::size_t const live_before = Quon36::gp_memory->get_live_blocks();
    bool const multicast = (data[0] & 1) != 0;
    uint8_t const* datagram = data + 1;
    std::size_t const datagram_len = std::min(size - 1, c_largest);

    // The proxy, connected to the raw stub and left alone by the timer.
    std::string url = "fuzz-user@127.0.0.2:" + std::to_string(g_stub_port);
    int fd = connect_proxy_now(c_target, g_proxy, url, Quon36::Address(stub_ip(), g_stub_port), g_listener, deadline);
    Inbound in;
    if (!in.read_until(fd, c_block, deadline)) fail("no set-up block from the proxy");
    uint16_t const proxy_port = get16(&in.bytes[1020]);
    in.bytes.erase(in.bytes.begin(), in.bytes.begin() + c_block);
    static uint8_t const id[] = "fuzz-stub";
    std::vector<uint8_t> block = make_block(id, sizeof id, g_stub_port, proxy_port);
    if (!send_all(fd, block.data(), block.size(), &in, deadline, c_target))
        fail("the proxy closed during set-up");
    if (!eventually([] { return g_proxy->is_connected(); }, deadline)) fail("the proxy did not come up");

    // The information endpoint linked in the mode the input asks for.
    Quon36::Promise* link = g_proxy->Proxy_information::async_link(!multicast, 30.0);
    uint8_t const request = multicast ? 112 : 96;
    uint8_t const* asked = nullptr;
    while ((asked = find_frame(in.bytes, request)) == nullptr)
        if (!in.read_until(fd, in.bytes.size() + 1, deadline)) fail("the link request did not arrive");
    std::array<uint8_t, 20> const ret =
        make_head(request + 1, 0, 0xFFFF, c_information_id, get16(asked + 10), 0, 0);
    if (!send_all(fd, ret.data(), ret.size(), &in, deadline, c_target))
        fail("the proxy closed while linking");
    if (g_proxy->Proxy_information::await_link_return(link, nullptr) != 0)
        fail("the information endpoint was not linked");
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_datagrams.clear();
        g_synced.clear();
        g_marker_seen = false;
        static uint32_t sequence = 0;
        g_awaited = ++sequence;
    }

    send_datagram(datagram, datagram_len);
    uint32_t const words[3] = {c_magic, g_awaited, g_secret};
    std::array<uint8_t, 20> const marker_head = make_head(6, 0, 0xFFFF, c_datagram_id, 0, 0, sizeof words);
    std::vector<uint8_t> marker(marker_head.begin(), marker_head.end());
    marker.insert(marker.end(), reinterpret_cast<uint8_t const*>(words),
                  reinterpret_cast<uint8_t const*>(words) + sizeof words);
    send_datagram(marker.data(), marker.size());
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        if (!g_changed.wait_until(lock, deadline, [] { return g_marker_seen; }))
            fail("the marker datagram did not arrive");
        Expect const e = expect_of(datagram, datagram_len, multicast);
        std::size_t const got = g_datagrams.size(), synced = g_synced.size();
        if (got > (e.datagram != 0 ? 1u : 0u) || (e.datagram == 2 && got != 1))
            fail("a datagram was not delivered as it must be");
        if (got == 1 && (g_datagrams[0].ip != stub_ip() || g_datagrams[0].port != g_stub_port ||
                         g_datagrams[0].data != e.data))
            fail("a datagram was delivered changed or from the wrong address");
        if (synced > (e.sync != 0 ? 1u : 0u) || (e.sync == 2 && synced != 1))
            fail("a datum was not delivered as it must be");
        if (synced == 1 && g_synced[0] != e.data) fail("a datum was delivered changed");
        if (synced == 1) {
            std::vector<uint8_t> newest(e.data.size() + 1);
            unsigned len = static_cast<unsigned>(newest.size());
            lock.unlock();
            if (g_proxy->Proxy_information::read(newest.data(), &len) != 0 || len != e.data.size() ||
                !std::equal(e.data.begin(), e.data.end(), newest.begin()))
                fail("the newest datum read back differs");
        }
    }

    // The stub ends the connection; the proxy is stopped.
    ::shutdown(fd, SHUT_WR);
    if (!in.read_to_end(fd, deadline)) fail("the proxy did not end its link after the stub did");
    ::close(fd);
    g_proxy->stop();
    if (!eventually([] { return !g_proxy->core->is_created(); }, deadline))
        fail("the stopped proxy was not torn down");
    wait_for_rest(live_before, deadline);
    return 0;
}

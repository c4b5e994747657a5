// Support for the TCP and UDP relay tests: a fixture that runs the relay with a fake processor
// behind send_sdk, and links to raw peers from the shared raw wire harness (tests/support/raw_wire.h),
// which speak the wire format byte by byte.
//
// Header-only, because the unit and the concurrency executables of this directory both use it.
#pragma once

#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "tests/support/raw_wire.h"

#include <gtest/gtest.h>

#include <Quon36/Quon>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/memory.h"
#include "core/packet.h"

namespace relay_test {

using namespace std::chrono_literals;
using Quon36::Address;
using Quon36::Token;

// The raw wire harness, under the names these tests use.
namespace type = raw_wire::type;
using raw_wire::Clock;
using raw_wire::c_deadline;
using raw_wire::c_stop_deadline;
using raw_wire::c_word_10s;
using raw_wire::c_word_1s;
using raw_wire::c_word_infinite;
using raw_wire::c_connected_from_client;
using raw_wire::c_disconnected_from_client;
using raw_wire::c_connected_to_server;
using raw_wire::c_disconnected_from_server;
using raw_wire::c_raw_stub_gate;
using raw_wire::loopback;
using raw_wire::put16;
using raw_wire::put32;
using raw_wire::get16;
using raw_wire::get32;
using raw_wire::Head;
using raw_wire::head_type;
using raw_wire::head_gate_port;
using raw_wire::head_timeout;
using raw_wire::head_elapsed;
using raw_wire::head_code;
using raw_wire::head_msg_num;
using raw_wire::head_error;
using raw_wire::head_data_size;
using raw_wire::Frame;
using raw_wire::make_head;
using raw_wire::make_frame;
using raw_wire::pattern;
using raw_wire::c_block_size;
using raw_wire::c_id_offset;
using raw_wire::c_id_size;
using raw_wire::make_block;
using raw_wire::Block_view;
using raw_wire::remaining_ms;
using raw_wire::local_port_of;
using raw_wire::remote_port_of;
using raw_wire::loopback_addr;
using raw_wire::pace;
using raw_wire::Raw_peer;
using raw_wire::Raw_listener;
using raw_wire::Datagram;
using raw_wire::Raw_udp;
using raw_wire::unused_udp_port;
using raw_wire::open_descriptors;
using raw_wire::eventually;
using raw_wire::within_deadline;

// Frames from the relay tests' peers spent a second on the way, so the elapsed word is seen to travel.
struct Frame_fields : raw_wire::Frame_fields {
    Frame_fields() { elapsed = c_word_1s; }
};

constexpr int64_t c_second = 1'000'000'000LL;
// A synthetic clock this far ahead of the last activity is past the 8 s limit.
constexpr int64_t c_past_limit = 9 * c_second;

// The cancel of a return and the error return of a request, as the relay bounces them.
inline uint8_t cancel_of(uint8_t ret) {
    switch (ret) {
    case 17: return 19;
    case 22: return 29;
    case 25: return 27;
    case 37: return 39;
    case 33: return 35;
    case 41: return 43;
    case 49: return 51;
    case 57: return 59;
    default: ADD_FAILURE() << "no cancel for type " << int(ret); return 0xFF;
    }
}
inline uint8_t error_return_of(uint8_t request) {
    switch (request) {
    case 16: return 18;
    case 48: return 50;
    default: ADD_FAILURE() << "no error return for type " << int(request); return 0xFF;
    }
}

// ---------------------------------------------------------------------------------------------
// The fake processor behind send_sdk
// ---------------------------------------------------------------------------------------------

// What the relay handed up, copied at the moment it arrived.
struct Received {
    Head head{};
    std::vector<uint8_t> data;
    Address src, dst;
    std::string src_id, dst_id;
    bool src_id_null = true, dst_id_null = true;
    unsigned mct_if = 0;
    uint32_t link = 0; // the handle of the connection it arrived on
    double timeout = 0, elapsed = 0;
    Quon36::steady_clock::time_point clock{}; // the arrival time the relay gave it
    Quon36::Packet const* packet = nullptr; // the handed-up Packet, valid while the token is kept
    Token token;                              // kept (and later released) when the inbox took it
    std::thread::id thread;

    uint8_t type() const { return head_type(head); }
    uint16_t code() const { return head_code(head); }
    uint16_t msg_num() const { return head_msg_num(head); }
    int32_t error() const { return head_error(head); }
    uint16_t gate_port() const { return head_gate_port(head); }
    uint32_t data_size() const { return head_data_size(head); }
    bool is_notice(uint16_t c) const { return type() == type::ctrl && code() == c; }
};

class Inbox {
public:
    using Hook = void (*)(Received const&);

    // The function given to initialize_inet.
    static int sdk(Token token, Quon36::Packet* packet);

    template <class Pred>
    bool wait_for(Pred pred, std::chrono::milliseconds within = c_deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, within, [&] { return pred(items_); });
    }

    // Waits until `n` items match.
    template <class Match>
    bool wait_count(Match match, std::size_t n, std::chrono::milliseconds within = c_deadline) {
        return wait_for([&](std::vector<Received> const& items) {
            return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), match)) >= n;
        }, within);
    }

    template <class Match>
    std::size_t count(Match match) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count_if(items_.begin(), items_.end(), match));
    }

    template <class Match>
    std::optional<Received> find(Match match) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto const& r : items_)
            if (match(r)) return r;
        return std::nullopt;
    }

    template <class Match>
    std::vector<Received> all(Match match) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Received> out;
        for (auto const& r : items_)
            if (match(r)) out.push_back(r);
        return out;
    }

    std::vector<Received> snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }

    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

    // Releases every kept token and forgets everything.
    void clear() {
        std::vector<Received> items;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items.swap(items_);
        }
        for (auto& r : items) r.token.free();
    }

    // When set, the inbox refuses every token (the relay must release it).
    void set_refuse(bool refuse) { refuse_.store(refuse); }
    // Called on the relay's thread for every item, before it is stored.
    void set_hook(Hook hook) { hook_.store(hook); }
    std::size_t calls() const { return calls_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> items_;
    std::atomic<bool> refuse_{false};
    std::atomic<Hook> hook_{nullptr};
    std::atomic<std::size_t> calls_{0};
};

inline Inbox g_inbox;

inline int Inbox::sdk(Token token, Quon36::Packet* packet) {
    Inbox& in = g_inbox;
    in.calls_.fetch_add(1);
    Received r;
    std::memcpy(r.head.data(), packet->get_header(), r.head.size());
    r.src = packet->src;
    r.dst = packet->dst;
    r.src_id_null = packet->src.id == nullptr;
    r.dst_id_null = packet->dst.id == nullptr;
    if (!r.src_id_null) r.src_id = packet->src.id;
    if (!r.dst_id_null) r.dst_id = packet->dst.id;
    r.mct_if = packet->mct_if;
    r.link = packet->link;
    r.timeout = packet->timeout;
    r.elapsed = packet->elapsed;
    r.clock = packet->clock;
    r.thread = std::this_thread::get_id();
    if (token.get_header_packet() != packet) ADD_FAILURE() << "send_sdk: packet is not the token's header";
    uint32_t n = head_data_size(r.head);
    if (n > 0) {
        if (!token.has_data()) {
            ADD_FAILURE() << "send_sdk: data_size " << n << " without a data block";
        } else {
            auto const* d = static_cast<uint8_t const*>(token.get_data());
            r.data.assign(d, d + n);
        }
    }
    if (Hook hook = in.hook_.load()) hook(r);
    bool refuse = in.refuse_.load();
    if (!refuse) {
        r.token = token;
        r.packet = packet;
    }
    {
        std::lock_guard<std::mutex> lock(in.mutex_);
        in.items_.push_back(std::move(r));
    }
    in.cv_.notify_all();
    return refuse ? 1 : 0;
}

// Matchers.
inline auto notice(uint16_t code) {
    return [code](Received const& r) { return r.is_notice(code); };
}
inline auto notice_from(uint16_t code, uint16_t src_port) {
    return [code, src_port](Received const& r) { return r.is_notice(code) && r.src.port == src_port; };
}
inline auto of_type(uint8_t t) {
    return [t](Received const& r) { return r.type() == t; };
}
inline auto message(uint8_t t, uint16_t msg_num) {
    return [t, msg_num](Received const& r) { return r.type() == t && r.msg_num() == msg_num; };
}

// ---------------------------------------------------------------------------------------------
// Messages handed to the relay
// ---------------------------------------------------------------------------------------------
struct Message_fields {
    uint8_t type = type::event;
    uint16_t code = 7;
    uint16_t msg_num = 1;
    int32_t error = 0;
    std::vector<uint8_t> data;
    Address src;
    Address dst;
    uint16_t gate_port = 0; // what the packet carries before the relay sets it
    double timeout = 10.0;
};

inline Token make_message(Message_fields const& s) {
    Token t;
    if (t.alloc_header() != 0) {
        ADD_FAILURE() << "no header block";
        return Token();
    }
    Quon36::Packet* p = t.get_header_packet();
    p->initialize_packet(loopback(), Quon36::steady_clock::now(), s.timeout);
    p->initialize_header(static_cast<unsigned>(s.data.size()), s.msg_num, static_cast<Quon36::EMsg>(s.type),
                         s.code, s.error);
    p->set_client_gate_port(s.gate_port);
    p->src = s.src;
    p->dst = s.dst;
    if (!s.data.empty()) {
        if (t.alloc_data(static_cast<unsigned>(s.data.size())) != 0) {
            ADD_FAILURE() << "no data block of " << s.data.size();
            t.free();
            return Token();
        }
        std::memcpy(t.get_data(), s.data.data(), s.data.size());
    }
    return t;
}

// The frame the relay must put on the wire for `s` (the time words are those of 10 s and 0).
inline Frame expected_frame(Message_fields const& s, uint16_t gate_port) {
    Frame_fields f;
    f.type = s.type;
    f.gate_port = gate_port;
    f.timeout = c_word_10s;
    f.elapsed = 0;
    f.code = s.code;
    f.msg_num = s.msg_num;
    f.error = s.error;
    f.data = s.data;
    return make_frame(f);
}

// ---------------------------------------------------------------------------------------------
// Process state
// ---------------------------------------------------------------------------------------------
inline bool sigpipe_is_default() {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) != 0) return false;
    return old.sa_handler == SIG_DFL;
}

// The three housekeeping steps with one synthetic time, in the order inet_interval_event runs them.
inline void housekeeping(Quon36::clock_ns now) {
    Quon36::timer_cancel_connect(now);
    Quon36::timer_shutdown_server(now);
    Quon36::timer_shutdown_client(now);
}

inline bool in_table(std::map<Address, Quon36::Epoll_overlapped_tcp*> const& table, Address a) {
    std::lock_guard<std::recursive_mutex> lock(Quon36::g_client_lock);
    return table.count(a) != 0;
}
inline bool is_parked(Address stub) { return in_table(Quon36::g_connect_fail_map, stub); }
inline bool is_connecting(Address stub) { return in_table(Quon36::g_connect_map, stub); }
inline bool is_established_client(Address stub) { return in_table(Quon36::g_establish_client_map, stub); }

// ---------------------------------------------------------------------------------------------
// Links: one established connection between the relay and a raw peer
// ---------------------------------------------------------------------------------------------
enum class Side { accepted, outgoing };

inline char const* side_name(Side s) { return s == Side::accepted ? "accepted" : "outgoing"; }
inline std::string side_param_name(::testing::TestParamInfo<Side> const& p) { return side_name(p.param); }

struct Link {
    Side side = Side::accepted;
    Raw_peer peer;         // the raw far end
    Raw_listener listener; // outgoing side: the raw stub's listener
    Address local;         // the relay's end: its stub (accepted) or its proxy (outgoing)
    Address far;           // the key the relay sends by: the proxy's or the stub's address
    uint16_t wire_gate = 0; // client_gate_port the relay writes into frames it sends

    uint16_t up_code() const { return side == Side::accepted ? c_connected_from_client : c_connected_to_server; }
    uint16_t lost_code() const {
        return side == Side::accepted ? c_disconnected_from_client : c_disconnected_from_server;
    }
    // The returns this side acknowledges, each with its acknowledgement, and the other four.
    static std::vector<std::pair<uint8_t, uint8_t>> acked_returns(Side s) {
        if (s == Side::accepted)
            return {{type::callback_return, type::callback_return_ack},
                    {type::signalback_return, type::signalback_return_ack},
                    {type::delegate_callback_return, type::delegate_callback_return_ack},
                    {type::delegate_signalback_return, type::delegate_signalback_return_ack}};
        return {{type::signal_return, type::signal_return_ack},
                {type::delegate_signal_return, type::delegate_signal_return_ack},
                {type::call_return, type::call_return_ack},
                {type::delegate_call_return, type::delegate_call_return_ack}};
    }
    static Side other(Side s) { return s == Side::accepted ? Side::outgoing : Side::accepted; }

    // Queues a message to the far end the way the processor would.
    int send(Token t) {
        Quon36::Packet* p = t.get_header_packet();
        return side == Side::accepted ? Quon36::send_tcp_server(far, t, p) : Quon36::send_tcp_client(far, t, p);
    }
    int send(Message_fields s) {
        s.src = local;
        s.dst = far;
        Token t = make_message(s);
        int rc = send(t);
        if (rc != 0) t.free();
        return rc;
    }
    Message_fields draft(uint8_t t, uint16_t msg_num, std::vector<uint8_t> data = {}) const {
        Message_fields s;
        s.type = t;
        s.msg_num = msg_num;
        s.data = std::move(data);
        s.src = local;
        s.dst = far;
        return s;
    }
    // A notice or message that belongs to this link.
    bool is_from(Received const& r) const { return r.src.port == far.port; }
};

inline char const* const c_proxy_id = "proxy-7";
inline char const* const c_stub_name = "stub-3";
inline char const* const c_raw_stub_name = "raw-stub-9";

// Runs the relay for one test: initialise, start, and on the way out stop, finalise and check
// that nothing leaked (records, blocks, descriptors) and that SIGPIPE kept its default action.
class Relay_test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sigpipe_is_default()) << "the test process must start with the default SIGPIPE action";
        base_fds_ = open_descriptors();
        Quon36::initialize_memory();
        base_blocks_ = Quon36::gp_memory->get_live_blocks();
        g_inbox.clear();
        g_inbox.set_refuse(false);
        g_inbox.set_hook(nullptr);
        ASSERT_EQ(Quon36::initialize_inet(&Inbox::sdk), 0);
        initialized_ = true;
        configure();
        Quon36::start_inet();
        running_ = true;
    }

    void TearDown() override {
        stop_relay();
        if (initialized_) {
            Quon36::finalize_inet();
            initialized_ = false;
        }
        EXPECT_EQ(Quon36::live_tcp_records(), 0) << "records left after finalize_inet";
        g_inbox.set_hook(nullptr);
        g_inbox.clear();
        if (Quon36::gp_memory != nullptr) {
            EXPECT_EQ(Quon36::gp_memory->get_live_blocks(), base_blocks_) << "blocks leaked or released twice";
        }
        Quon36::finalize_memory();
        Quon36::g_auto_disconnect = true;
        close_everything();
        EXPECT_EQ(open_descriptors(), base_fds_) << "descriptors left open";
        EXPECT_TRUE(sigpipe_is_default()) << "the library changed the SIGPIPE action";
    }

    // Between initialize_inet and start_inet: tests set configuration globals here.
    virtual void configure() {}
    // Closes the raw sockets a test keeps in the fixture, before descriptors are counted.
    virtual void close_everything() {}

    // Stops the relay threads (once); everything the relay hands up has arrived afterwards.
    void stop_relay() {
        if (!running_) return;
        running_ = false;
        within_deadline("stop_inet", [] { Quon36::stop_inet(); });
    }

    // Opens a stub endpoint on a port the system chooses.
    Address open_stub(char const* name = c_stub_name) {
        Address a(0, 0, name);
        int rc = Quon36::add_server(&a);
        EXPECT_EQ(rc, 0) << "add_server";
        EXPECT_NE(a.port, 0) << "add_server did not report the chosen port";
        return a;
    }

    // A raw proxy connects to the relay's stub and completes the set-up exchange. The block's
    // port_of_receiver is the stub's port unless given.
    bool connect_raw_proxy(Address stub, Link* link, char const* id = c_proxy_id, int rcvbuf = 0,
                           std::optional<uint16_t> receiver = std::nullopt) {
        link->side = Side::accepted;
        link->local = Address(loopback(), stub.port, stub.id);
        link->peer = Raw_peer::connect_to(stub.port, rcvbuf);
        if (!link->peer.ok()) {
            ADD_FAILURE() << "connect to stub port " << stub.port;
            return false;
        }
        uint16_t mine = link->peer.local_port();
        link->far = Address(loopback(), mine, id);
        link->wire_gate = 0;
        if (!link->peer.send_bytes(make_block(id, mine, receiver.value_or(stub.port)))) return false;
        auto answer = link->peer.read_block(Clock::now() + c_deadline);
        if (!answer) {
            ADD_FAILURE() << "no set-up block from the stub";
            return false;
        }
        if (!g_inbox.wait_count(notice_from(c_connected_from_client, mine), 1)) {
            ADD_FAILURE() << "no 0x8005 for proxy port " << mine;
            return false;
        }
        return true;
    }

    // The relay opens a proxy link to a raw stub, which completes the set-up exchange.
    bool connect_raw_stub(Link* link, char const* proxy_id = c_proxy_id, int rcvbuf = 0) {
        link->side = Side::outgoing;
        link->listener = Raw_listener::open(16, rcvbuf);
        if (!link->listener.ok()) {
            ADD_FAILURE() << "raw stub listener";
            return false;
        }
        link->far = Address(loopback(), link->listener.port());
        int rc = Quon36::add_client(link->far, proxy_id);
        if (rc != 0) {
            ADD_FAILURE() << "add_client: " << rc;
            return false;
        }
        link->peer = link->listener.accept();
        if (!link->peer.ok()) {
            ADD_FAILURE() << "the relay did not connect to the raw stub";
            return false;
        }
        auto block = link->peer.read_block(Clock::now() + c_deadline);
        if (!block) {
            ADD_FAILURE() << "no set-up block from the proxy";
            return false;
        }
        if (!link->peer.send_bytes(make_block(c_raw_stub_name, link->listener.port(), c_raw_stub_gate))) return false;
        if (!g_inbox.wait_count(notice_from(c_connected_to_server, link->listener.port()), 1)) {
            ADD_FAILURE() << "no 0x8007 for stub port " << link->listener.port();
            return false;
        }
        link->local = Address(loopback(), c_raw_stub_gate, proxy_id);
        link->wire_gate = c_raw_stub_gate;
        return true;
    }

    bool open_link(Side side, Link* link, int rcvbuf = 0) {
        if (side == Side::accepted) {
            if (stub_.port == 0) stub_ = open_stub();
            return connect_raw_proxy(stub_, link, c_proxy_id, rcvbuf);
        }
        return connect_raw_stub(link, c_proxy_id, rcvbuf);
    }

    // A frame from the raw peer that the relay hands up; once it is in the inbox, the relay's
    // receive thread has handled everything that arrived before it on any connection.
    bool receive_barrier(Link& link) {
        static std::atomic<uint16_t> next{50000};
        uint16_t n = next.fetch_add(1);
        Frame_fields f;
        f.type = type::event;
        f.code = 0xBA;
        f.msg_num = n;
        if (!link.peer.send_frame(make_frame(f))) return false;
        return g_inbox.wait_count([n](Received const& r) { return r.type() == type::event && r.code() == 0xBA && r.msg_num() == n; }, 1);
    }

    Address stub_;
    std::size_t base_blocks_ = 0;
    int base_fds_ = 0;
    bool initialized_ = false;
    bool running_ = false;
};

// A test that keeps its raw links in the fixture; their sockets are closed before descriptors are
// counted.
class Links_test : public Relay_test {
protected:
    void close_everything() override {
        for (Link& l : links_) {
            l.peer.close();
            l.listener.close();
        }
    }
    std::vector<Link> links_;
};

// The local port range of the test's own network namespace (each test runs in a namespace of its
// own), narrowed for a while and restored afterwards.
class Port_range {
public:
    bool narrow(uint16_t low, uint16_t high) {
        if (!changed_) {
            std::ifstream in(c_path);
            if (!(in >> low_ >> high_)) return false;
        }
        std::ofstream out(c_path);
        out << low << ' ' << high << '\n';
        out.close();
        if (!out) return false;
        changed_ = true;
        std::ifstream check(c_path);
        int lo = 0, hi = 0;
        return static_cast<bool>(check >> lo >> hi) && lo == low && hi == high;
    }
    bool narrow_to(uint16_t port) { return narrow(port, port); }
    void restore() {
        if (!changed_) return;
        std::ofstream out(c_path);
        out << low_ << ' ' << high_ << '\n';
        changed_ = false;
    }
    ~Port_range() { restore(); }

private:
    static constexpr char const* c_path = "/proc/sys/net/ipv4/ip_local_port_range";
    int low_ = 0, high_ = 0;
    bool changed_ = false;
};

// ---------------------------------------------------------------------------------------------
// UDP: datagrams queued through the relay
// ---------------------------------------------------------------------------------------------

inline unsigned ipv4(char const* text) { return ::inet_addr(text); }
inline std::string ip_text(unsigned ip) {
    in_addr a{};
    a.s_addr = ip;
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// True when a plain socket, without SO_REUSEADDR, can bind the port on every address: no socket
// of this process holds it.
inline bool udp_port_free(uint16_t port) { return Raw_udp::open(INADDR_ANY, port, false).ok(); }

inline bool tcp_port_free(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a = raw_wire::ipv4_addr(INADDR_ANY, port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The bytes of a datagram as a peer sends it: one frame, header and data.
inline std::vector<uint8_t> datagram_bytes(uint8_t t, uint16_t msg_num, std::vector<uint8_t> data = {},
                                           uint16_t gate_port = 0, uint16_t code = 7) {
    Frame_fields f;
    f.type = t;
    f.msg_num = msg_num;
    f.code = code;
    f.gate_port = gate_port;
    Head h = make_head(f, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> out(h.size() + data.size());
    std::copy(h.begin(), h.end(), out.begin());
    std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(h.size()));
    return out;
}

// A datagram the way the library queues one: from the relay's socket of `port` to ip:port.
inline Message_fields datagram_draft(unsigned ip, uint16_t port, uint8_t t, uint16_t msg_num,
                                     std::vector<uint8_t> data = {}) {
    Message_fields s;
    s.type = t;
    s.msg_num = msg_num;
    s.data = std::move(data);
    s.src = Address(loopback(), port);
    s.dst = Address(ip, port);
    return s;
}

// Queues it with send_udp; the relay owns the token whatever the result.
inline int send_datagram(Message_fields const& s, unsigned mct_if = loopback()) {
    Token t = make_message(s);
    if (t.header == 0) return -1;
    Quon36::Packet* p = t.get_header_packet();
    p->set_mct_if(mct_if);
    return Quon36::send_udp(t, p);
}

// A datagram handed up, by the port of the relay's socket that took it.
inline auto datagram_at(uint16_t port, uint16_t msg_num) {
    return [port, msg_num](Received const& r) { return r.dst.port == port && r.msg_num() == msg_num; };
}
inline auto any_at(uint16_t port) {
    return [port](Received const& r) { return r.dst.port == port; };
}

// UDP counters of this network namespace (/proc/net/snmp): the only UDP traffic in a test's
// private namespace is its own, so these account for datagrams the system dropped.
struct Udp_counters {
    long long in_datagrams = -1, rcvbuf_errors = -1, in_errors = -1;
    bool ok() const { return in_datagrams >= 0; }
};

inline Udp_counters read_udp_counters() {
    Udp_counters c;
    FILE* f = std::fopen("/proc/net/snmp", "r");
    if (f == nullptr) return c;
    char names[1024], values[1024];
    while (std::fgets(names, sizeof names, f) != nullptr && std::fgets(values, sizeof values, f) != nullptr) {
        if (std::strncmp(names, "Udp: ", 5) != 0) continue;
        std::vector<std::string> keys, nums;
        for (char* k = std::strtok(names + 5, " \n"); k != nullptr; k = std::strtok(nullptr, " \n")) keys.push_back(k);
        for (char* v = std::strtok(values + 5, " \n"); v != nullptr; v = std::strtok(nullptr, " \n")) nums.push_back(v);
        for (std::size_t i = 0; i < keys.size() && i < nums.size(); ++i) {
            long long n = std::atoll(nums[i].c_str());
            if (keys[i] == "InDatagrams") c.in_datagrams = n;
            if (keys[i] == "RcvbufErrors") c.rcvbuf_errors = n;
            if (keys[i] == "InErrors") c.in_errors = n;
        }
        break;
    }
    std::fclose(f);
    return c;
}

// Takes every descriptor the process may still open (under a limit lowered to at most 1024), until
// give_back() or the end of the scope.
class Descriptor_hog {
public:
    Descriptor_hog() {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit low = old_;
        low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 1024);
        lowered_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
        for (;;) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            held_.push_back(fd);
        }
    }
    ~Descriptor_hog() { give_back(); }
    Descriptor_hog(Descriptor_hog const&) = delete;
    Descriptor_hog& operator=(Descriptor_hog const&) = delete;

    bool lowered() const { return lowered_; }
    void give_back() {
        for (int fd : held_) ::close(fd);
        held_.clear();
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &old_);
        lowered_ = false;
    }

private:
    rlimit old_{};
    bool lowered_ = false;
    std::vector<int> held_;
};

} // namespace relay_test

// Support for the processor tests: the library started for real over the relay, with small fake
// stub and proxy cores behind g_core_hooks, and raw TCP peers from the shared raw wire harness
// (tests/support/raw_wire.h), which speak the wire format byte by byte.
//
// Header-only, because the unit and the concurrency executables of this directory both use it.
#pragma once

#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/Quon_processor/processor.h"
#include "tests/support/library_state.h"
#include "tests/support/raw_wire.h"

#include <gtest/gtest.h>

#include <Quon36/Quon>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/memory.h"
#include "core/packet.h"

namespace proc_test {

using namespace std::chrono_literals;
using Quon36::Address;
using Quon36::_Proxy;
using Quon36::_Stub;
using Quon36::Token;

// The raw wire harness, under the names these tests use.
using raw_wire::Clock;
using raw_wire::c_deadline;
using raw_wire::c_word_10s;
using raw_wire::c_word_tiny;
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
using raw_wire::Frame_fields;
using raw_wire::Frame;
using raw_wire::make_frame;
using raw_wire::pattern;
using raw_wire::c_block_size;
using raw_wire::make_block;
using raw_wire::is_ack_type;
using raw_wire::remaining_ms;
using raw_wire::local_port_of;
using raw_wire::loopback_addr;
using raw_wire::Raw_listener;
using raw_wire::Raw_udp;
using raw_wire::unused_udp_port;
using raw_wire::count_dir;
using raw_wire::open_descriptors;
using raw_wire::thread_count;
using raw_wire::eventually;
using raw_wire::within_deadline;

constexpr double c_deadline_s = 20.0;

constexpr int32_t c_err_object_is_not_exist = static_cast<int32_t>(0x80000002u);
constexpr int32_t c_err_remote_timeout = static_cast<int32_t>(0x80000005u);
constexpr int32_t c_err_busy = static_cast<int32_t>(0x80000006u);
constexpr int32_t c_err_shutdown = static_cast<int32_t>(0x80000007u);
constexpr int32_t c_err_local_timeout = static_cast<int32_t>(0xC0000000u);
constexpr int32_t c_err_disconnected_tcp = static_cast<int32_t>(0xC0000009u);

inline Frame make_frame(uint8_t type, uint16_t msg_num, uint16_t code = 7, std::vector<uint8_t> data = {},
                        uint16_t timeout = c_word_10s) {
    Frame_fields f;
    f.type = type;
    f.msg_num = msg_num;
    f.code = code;
    f.data = std::move(data);
    f.timeout = timeout;
    return make_frame(f);
}

// A raw peer that reads answers: heartbeats and the relay's acknowledgements of returns are never
// one, so read_frame passes over both.
class Raw_peer : public raw_wire::Raw_peer {
public:
    Raw_peer() = default;
    Raw_peer(raw_wire::Raw_peer&& p) noexcept : raw_wire::Raw_peer(std::move(p)) {}

    static Raw_peer connect_to(uint16_t port) { return raw_wire::Raw_peer::connect_to(port); }

    std::optional<Frame> read_frame(Clock::time_point deadline = Clock::now() + c_deadline) {
        return read_frame_skipping(
            [](Frame const& f) { return raw_wire::is_heartbeat(f) || is_ack_type(f.type()); }, deadline);
    }
};

// ---------------------------------------------------------------------------------------------
// Process state
// ---------------------------------------------------------------------------------------------
using raw_wire::baseline_threads;
using raw_wire::finalize_checked;

inline std::size_t pipe_depth() { return Quon36::gp_processor->size(); }
inline bool wait_pipe(std::size_t n) {
    return eventually([n] { return pipe_depth() >= n; });
}

// ---------------------------------------------------------------------------------------------
// Fake stub and proxy cores
// ---------------------------------------------------------------------------------------------

// One message as a fake dispatcher saw it, copied at the moment of the call.
struct Dispatched {
    void* target = nullptr;
    bool to_stub = false;
    uint8_t type = 0;
    uint16_t code = 0;
    uint16_t msg_num = 0;
    uint16_t gate = 0;
    int32_t error = 0;
    Address src, dst;
    std::vector<uint8_t> data;
    std::thread::id thread;
    bool as_listener = false;
};

inline auto ctrl_of(uint16_t code) {
    return [code](Dispatched const& d) { return d.type == 1 && d.code == code; };
}
inline auto of_type(uint8_t t) {
    return [t](Dispatched const& d) { return d.type == t; };
}

class Fake_cores {
public:
    using Hook = std::function<void(Dispatched const&)>;

    // Points the processor's hooks at the fakes.
    void install() {
        Quon36::Core_hooks h;
        h.adapter_stub = [](_Stub* s, Token t) { instance().dispatched(s, true, t); };
        h.adapter_proxy = [](_Proxy* p, Token t) { instance().dispatched(p, false, t); };
        h.destroy_stub = [](_Stub* s) { instance().destroyed(s); };
        h.destroy_proxy = [](_Proxy* p) { instance().destroyed(p); };
        h.proxy_name = [](_Proxy*) -> char const* { return "fake-proxy"; };
        Quon36::g_core_hooks = h;
    }

    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.clear();
        destroyed_.clear();
        hook_ = nullptr;
        destroy_hook_ = nullptr;
    }

    // Runs inside the dispatcher, on the dispatching thread, before the message is recorded.
    // Set while no message can be dispatched.
    void set_hook(Hook hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }
    // Runs inside destroy_force of a fake core (the library lock held exclusively).
    void set_destroy_hook(std::function<void(void*)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        destroy_hook_ = std::move(hook);
    }

    template <class Match>
    bool wait_count(Match match, std::size_t n, std::chrono::milliseconds within = c_deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, within, [&] {
            return static_cast<std::size_t>(std::count_if(items_.begin(), items_.end(), match)) >= n;
        });
    }
    bool wait_size(std::size_t n, std::chrono::milliseconds within = c_deadline) {
        return wait_count([](Dispatched const&) { return true; }, n, within);
    }
    template <class Match>
    std::vector<Dispatched> all(Match match) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Dispatched> out;
        for (auto const& d : items_)
            if (match(d)) out.push_back(d);
        return out;
    }
    std::vector<Dispatched> all() {
        return all([](Dispatched const&) { return true; });
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
    std::vector<void*> destroyed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return destroyed_;
    }

    static Fake_cores& instance() {
        static Fake_cores cores;
        return cores;
    }

private:
    void dispatched(void* target, bool to_stub, Token token) {
        Quon36::Packet const* p = token.get_header_packet();
        Dispatched d;
        d.target = target;
        d.to_stub = to_stub;
        if (p != nullptr) {
            d.type = static_cast<uint8_t>(p->header.type);
            d.code = p->header.code;
            d.msg_num = p->header.msg_num;
            d.gate = p->header.client_gate_port;
            d.error = p->header.error;
            d.src = p->src;
            d.dst = p->dst;
            if (p->header.data_size != 0 && token.has_data()) {
                auto const* b = static_cast<uint8_t const*>(token.get_data());
                d.data.assign(b, b + p->header.data_size);
            }
        } else {
            ADD_FAILURE() << "a dispatcher was handed a token without a header";
        }
        d.thread = std::this_thread::get_id();
        d.as_listener = Quon36::Quon_processor::is_listen_thread();
        Hook hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hook = hook_;
        }
        if (hook) hook(d);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(d));
        }
        cv_.notify_all();
    }

    void destroyed(void* core) {
        std::function<void(void*)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hook = destroy_hook_;
        }
        if (hook) hook(core);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            destroyed_.push_back(core);
        }
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Dispatched> items_;
    std::vector<void*> destroyed_;
    Hook hook_;
    std::function<void(void*)> destroy_hook_;
};

inline Fake_cores& cores() { return Fake_cores::instance(); }

// Distinct handles for the fakes: only their values matter to the processor.
inline _Stub* fake_stub(int i) {
    static char handles[16];
    return reinterpret_cast<_Stub*>(&handles[i]);
}
inline _Proxy* fake_proxy(int i) {
    static char handles[16];
    return reinterpret_cast<_Proxy*>(&handles[i]);
}

// Registry calls, under the library lock held exclusively as their callers hold it.
inline Address register_stub(_Stub* stub, char const* name = nullptr) {
    Address a(0, 0, name);
    std::unique_lock<std::shared_mutex> lock(Quon36::gp_processor->mutex);
    int rc = Quon36::gp_processor->create_stub(&a, stub);
    EXPECT_EQ(rc, 0) << "create_stub";
    EXPECT_NE(a.port, 0) << "create_stub did not report the chosen port";
    return a;
}
inline void unregister_stub(Address a) {
    std::unique_lock<std::shared_mutex> lock(Quon36::gp_processor->mutex);
    Quon36::gp_processor->destroy_stub(a);
}
inline int register_proxy(Address stub, _Proxy* proxy, char const* user = "raw-test-user") {
    std::unique_lock<std::shared_mutex> lock(Quon36::gp_processor->mutex);
    return Quon36::gp_processor->create_proxy(stub, proxy, user);
}
inline void unregister_proxy(Address stub) {
    std::unique_lock<std::shared_mutex> lock(Quon36::gp_processor->mutex);
    Quon36::gp_processor->destroy_proxy(stub);
}

// ---------------------------------------------------------------------------------------------
// Handshakes of raw peers
// ---------------------------------------------------------------------------------------------
inline char const* const c_raw_proxy_id = "raw-proxy";
inline char const* const c_raw_stub_id = "raw-stub";

// A raw proxy connects to the stub port and completes the set-up exchange as the connecting side.
inline Raw_peer connect_raw_proxy(uint16_t stub_port) {
    Raw_peer peer = Raw_peer::connect_to(stub_port);
    if (!peer.ok()) {
        ADD_FAILURE() << "connect to stub port " << stub_port;
        return peer;
    }
    if (!peer.send_bytes(make_block(c_raw_proxy_id, peer.local_port(), stub_port)) || !peer.read_block()) {
        ADD_FAILURE() << "set-up exchange with stub port " << stub_port;
        peer.close();
    }
    return peer;
}

// The relay has been asked to connect to `listener` (create_proxy or add_client): the raw stub
// accepts and completes the set-up exchange as the accepting side.
inline Raw_peer accept_raw_stub(Raw_listener& listener) {
    Raw_peer peer = listener.accept();
    if (!peer.ok()) {
        ADD_FAILURE() << "the relay did not connect to the raw stub on port " << listener.port();
        return peer;
    }
    if (!peer.read_block() || !peer.send_bytes(make_block(c_raw_stub_id, listener.port(), c_raw_stub_gate))) {
        ADD_FAILURE() << "set-up exchange with the relay's proxy link";
        peer.close();
    }
    return peer;
}

// The sides of a link seen from the library: a fake stub with an accepted connection from a raw
// proxy, or a fake proxy with an outgoing connection to a raw stub.
enum class Side { stub, proxy };
inline char const* side_name(Side s) { return s == Side::stub ? "stub" : "proxy"; }

// A return that nobody waits for, sent by the raw peer: reply matching answers it at once with
// its cancel on the same connection, without the pipe. Whatever the library sent on that
// connection before the cancel was sent before the return arrived.
constexpr uint16_t c_barrier_code = 0xBA;
inline uint8_t barrier_return(Side s) { return s == Side::stub ? 17 : 49; } // from a proxy / a stub
inline uint8_t barrier_cancel(Side s) { return s == Side::stub ? 19 : 51; }

// Sends a barrier and reads up to its cancel; returns the frames that came before it.
inline std::optional<std::vector<Frame>> frames_before_barrier(Raw_peer& peer, Side s, uint16_t msg_num) {
    if (!peer.send_frame(make_frame(barrier_return(s), msg_num, c_barrier_code))) {
        ADD_FAILURE() << "barrier not sent";
        return std::nullopt;
    }
    std::vector<Frame> before;
    for (;;) {
        auto f = peer.read_frame();
        if (!f) {
            ADD_FAILURE() << "no cancel for the barrier " << msg_num;
            return std::nullopt;
        }
        if (f->type() == barrier_cancel(s) && f->code() == c_barrier_code && f->msg_num() == msg_num) return before;
        before.push_back(*f);
    }
}

// ---------------------------------------------------------------------------------------------
// The library started for one test
// ---------------------------------------------------------------------------------------------
struct Link;

class Processor_test : public ::testing::Test {
protected:
    virtual unsigned threads() const { return 0; }
    virtual unsigned tcp_limit() const { return 16; }
    virtual unsigned udp_limit() const { return 1; }

    void SetUp() override {
        base_fds_ = open_descriptors();
        base_threads_ = baseline_threads();
        cores().reset();
        cores().install();
        udp_port_ = unused_udp_port();
        ASSERT_NE(udp_port_, 0);
        Quon36::initialize(threads(), tcp_limit(), udp_limit(), udp_port_);
        ASSERT_NE(Quon36::gp_processor, nullptr);
    }

    void TearDown() override {
        if (Quon36::gp_processor != nullptr) {
            for (Address a : stubs_) unregister_stub(a);
            for (Address a : proxies_) unregister_proxy(a);
            for (Address a : bare_servers_) Quon36::del_server(a);
            for (Address a : bare_clients_) Quon36::del_client(a);
            finalize_checked();
        }
        EXPECT_EQ(Quon36::gp_processor, nullptr);
        Quon36::g_core_hooks = {};
        cores().reset();
        EXPECT_TRUE(eventually([&] { return thread_count() == base_threads_; }))
            << thread_count() << " threads, " << base_threads_ << " before the start";
        EXPECT_EQ(open_descriptors(), base_fds_) << "descriptors left open";
    }

    // A fake stub on a port the system chooses, removed at the end of the test.
    Address add_stub(_Stub* stub) {
        Address a = register_stub(stub);
        stubs_.push_back(a);
        return a;
    }
    void remove_stub(Address a) {
        unregister_stub(a);
        stubs_.erase(std::remove_if(stubs_.begin(), stubs_.end(), [&](Address s) { return s.port == a.port; }),
                     stubs_.end());
    }
    // A stub port of the relay that no stub is registered for.
    Address add_bare_server() {
        Address a(0, 0, nullptr);
        EXPECT_EQ(Quon36::add_server(&a), 0);
        bare_servers_.push_back(a);
        return a;
    }

    // A fake proxy linked to a raw stub that listens on `listener`; the raw stub's end comes back.
    Raw_peer add_proxy(Raw_listener& listener, _Proxy* proxy) {
        Address a = listener.address();
        EXPECT_EQ(register_proxy(a, proxy), 0);
        proxies_.push_back(a);
        return accept_raw_stub(listener);
    }
    // A proxy link of the relay that no proxy is registered for.
    Raw_peer add_bare_client(Raw_listener& listener) {
        Address a = listener.address();
        EXPECT_EQ(Quon36::add_client(a, "bare-link"), 0);
        bare_clients_.push_back(a);
        return accept_raw_stub(listener);
    }

    // A link of either side, set up; its connection notice is still to be handled.
    Link open_link(Side side, int index = 0);

    // Threads 0: the next message, once it is in the pipe, handled by this thread. The blocking
    // form returns at once then; the timed form is left to the tests of it, because its
    // steady-clock lock of listen_mutex is invisible to ThreadSanitizer.
    void dispatch_one() {
        ASSERT_TRUE(wait_pipe(1)) << "nothing reached the pipe";
        ASSERT_TRUE(Quon36::dispatch_message());
    }
    void drain() {
        while (pipe_depth() > 0) ASSERT_TRUE(Quon36::dispatch_message());
    }

    int base_fds_ = 0;
    int base_threads_ = 0;
    uint16_t udp_port_ = 0;
    std::vector<Address> stubs_, proxies_, bare_servers_, bare_clients_;
};

// A link of either side, up and with its connection notice handled, for tests that run the
// same case on both sides.
struct Link {
    Side side = Side::stub;
    Raw_peer peer;         // the raw far end
    Raw_listener listener; // proxy side: the raw stub's listener
    Address local;         // the fake stub's port, or the raw stub's address the proxy links to
    uint16_t up_code() const { return side == Side::stub ? c_connected_from_client : c_connected_to_server; }
    // The address reply matching keys this link's requests by: the peer's.
    Address peer_address() const {
        return side == Side::stub ? Address(loopback(), peer_port) : Address(loopback(), local.port);
    }
    uint16_t peer_port = 0; // stub side: the raw proxy's port
};

inline Link Processor_test::open_link(Side side, int index) {
    Link l;
    l.side = side;
    if (side == Side::stub) {
        l.local = add_stub(fake_stub(index));
        l.peer = connect_raw_proxy(l.local.port);
        if (l.peer.ok()) l.peer_port = l.peer.local_port();
    } else {
        l.listener = Raw_listener::open();
        EXPECT_TRUE(l.listener.ok());
        l.local = l.listener.address();
        l.peer = add_proxy(l.listener, fake_proxy(index));
    }
    return l;
}

} // namespace proc_test

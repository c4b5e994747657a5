// What the relay must make of a frame stream it receives on a connection, and a receive entry that
// records what it actually hands up, for the fuzz targets that run the relay alone.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/memory.h"
#include "fuzz/fuzz_support.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"

namespace relay_oracle {

// Registered with atexit by the targets that start the relay.
inline void stop_relay() {
    Quon36::stop_inet();
    Quon36::finalize_inet();
    Quon36::finalize_memory();
}

using namespace fuzz_support;

// One message handed up, copied before the relay releases it.
struct Seen {
    uint8_t head[20];
    std::vector<uint8_t> data;
    unsigned src_ip = 0, dst_ip = 0;
    uint16_t src_port = 0, dst_port = 0;
    std::string src_id;
};

inline std::mutex g_mutex;
inline std::condition_variable g_changed;
inline std::vector<Seen> g_seen; // under g_mutex
inline char const* g_target = "relay";

inline void clear_seen() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seen.clear();
}

// The receive entry: records the message and lets the relay release it.
inline int record(Quon36::Token token, Quon36::Packet* packet) {
    Seen s;
    std::memcpy(s.head, packet->get_header(), sizeof s.head);
    uint32_t size = packet->header.data_size;
    if (size != 0) {
        if (!token.has_data() || Quon36::get_data_size(token.data) < size) fail(g_target, "a frame handed up without its data");
        auto const* p = static_cast<uint8_t const*>(token.get_data());
        s.data.assign(p, p + size);
    }
    s.src_ip = packet->src.ip;
    s.src_port = packet->src.port;
    s.dst_ip = packet->dst.ip;
    s.dst_port = packet->dst.port;
    if (packet->src.id != nullptr) s.src_id = packet->src.id;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seen.push_back(std::move(s));
    g_changed.notify_all();
    return 1;
}

// Waits until at least `n` messages were handed up; false at the deadline.
inline bool wait_seen(std::size_t n, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_until(lock, deadline, [n] { return g_seen.size() >= n; });
}

inline bool is_notice(Seen const& s, uint16_t code) { return s.head[1] == 1 && get16(s.head + 8) == code; }

inline bool is_ack_type(uint8_t t) {
    return t == 20 || t == 28 || t == 30 || t == 45 || t == 36 || t == 44 || t == 52 || t == 60;
}

// The acknowledgement a side sends for a received return (0 for none): the accepting side
// acknowledges the returns that reach a stub, the connecting side those that reach a proxy.
inline uint8_t ack_for(bool accepted, uint8_t type) {
    switch (type) {
    case 17: return accepted ? 20 : 0;
    case 22: return accepted ? 30 : 0;
    case 25: return accepted ? 28 : 0;
    case 37: return accepted ? 45 : 0;
    case 33: return accepted ? 0 : 36;
    case 41: return accepted ? 0 : 44;
    case 49: return accepted ? 0 : 52;
    case 57: return accepted ? 0 : 60;
    default: return 0;
    }
}

// The acknowledgements a side takes for itself: those of the returns it sends.
inline bool consumed_by(bool accepted, uint8_t t) {
    return accepted ? (t == 36 || t == 44 || t == 52 || t == 60) : (t == 20 || t == 28 || t == 30 || t == 45);
}

struct Expected {
    std::vector<Seen> handed_up; // frames, in order
    std::vector<uint8_t> acks;   // the acknowledgements written back, in order
    bool refused = false;        // a frame the relay must refuse ends the connection
};

// What a side makes of the stream `p`: `gate` is the client gate port it writes into what it hands
// up (the proxy's port on an accepted connection, 0 on an outgoing one).
inline Expected predict(uint8_t const* p, std::size_t n, bool accepted, uint16_t gate) {
    Expected e;
    std::size_t at = 0;
    while (at + 20 <= n) {
        uint8_t const* h = p + at;
        uint8_t type = h[1];
        uint32_t size = get32(h + 16);
        bool control = type == 0 || is_ack_type(type);
        if (size > Quon36::c_max_message_size || (control && size != 0)) {
            e.refused = true;
            return e;
        }
        if (uint8_t ack = ack_for(accepted, type)) {
            // Acknowledged as soon as the header is in, before its data.
            std::size_t from = e.acks.size();
            e.acks.insert(e.acks.end(), h, h + 20);
            e.acks[from + 1] = ack;
            put32(&e.acks[from + 16], 0);
        }
        if (n - at - 20 < size) return e; // the stream ends inside the frame
        // Heartbeats, control messages from the wire and the side's own acknowledgements stay.
        if (type != 0 && type != 1 && !consumed_by(accepted, type)) {
            Seen s{};
            std::memcpy(s.head, h, 20);
            put16(s.head + 2, gate);
            s.data.assign(h + 20, h + 20 + size);
            e.handed_up.push_back(std::move(s));
        }
        at += 20 + size;
    }
    return e;
}

// The frames handed up between the two notices are the expected ones, from `src` to `dst_port`.
inline void check_handed_up(Expected const& e, unsigned src_ip, uint16_t src_port, uint16_t dst_port) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_seen.size() != e.handed_up.size() + 2) fail(g_target, "more or less was handed up than the stream holds");
    for (std::size_t i = 0; i < e.handed_up.size(); ++i) {
        Seen const& got = g_seen[i + 1];
        Seen const& want = e.handed_up[i];
        if (std::memcmp(got.head, want.head, 20) != 0 || got.data != want.data) fail(g_target, "a frame was handed up changed");
        if (got.src_ip != src_ip || got.src_port != src_port || got.dst_port != dst_port)
            fail(g_target, "a frame was handed up with the wrong addresses");
    }
}

// The acknowledgements written back: all of them, or the first ones when the connection ended.
inline void check_acks(std::vector<uint8_t> const& got, Expected const& e, bool whole) {
    if (got.size() > e.acks.size() || (whole && got.size() != e.acks.size()) ||
        !std::equal(got.begin(), got.end(), e.acks.begin()))
        fail(g_target, "the acknowledgements differ from the returns sent");
}

} // namespace relay_oracle

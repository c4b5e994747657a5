/*
 * Implements the Packet's time accounting, addressing and answer switching, and builds the
 * connection set-up block. A Packet's `clock`, `timeout` and `elapsed` are set either locally by
 * initialize_packet or from a received header by determine_arrival_clock; each
 * update_packet_time_and_return_timeout then charges the time since `clock` and writes both times
 * back into the header that travels.
 */
#include "core/packet.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Quon36 {

namespace {

constexpr char c_banner[] =
    "Quon36 messaging connection. The 1024-byte block carries the sender's id and both ports; "
    "framed messages of a 20-byte header and their data follow.";
// The terminator counts in sizeof, so a banner of at most 892 bytes fits the banner field.
static_assert(sizeof(c_banner) <= 892, "the banner leaves its last byte zero");

double seconds_between(steady_clock::time_point from, steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

void Packet::initialize_packet(unsigned interface_ip, steady_clock::time_point const& now,
                               double budget) {
    mct_if = interface_ip;
    clock = now;
    timeout = budget;
    elapsed = 0.0;
    header.timeout.set_time(budget);
    header.elapsed.set_time(0.0);
    arrival_timeout = header.timeout.get_word();
    // A message made here starts unmarked.
    marker = 0;
}

void Packet::determine_arrival_clock(steady_clock::time_point const& now) {
    clock = now;
    timeout = header.timeout.get_time();
    elapsed = header.elapsed.get_time();
    // Taken before any local time is charged, so it keeps the sender's word.
    arrival_timeout = header.timeout.get_word();
    marker = 0;
}

bool Packet::update_packet_time_and_return_timeout() {
    steady_clock::time_point now = steady_clock::now();
    double spent = seconds_between(clock, now);
    timeout -= spent;
    elapsed += spent;
    // Resetting `clock` means the next call charges only the time since this one: a 2.0 s budget
    // with 0.5 s passed becomes 1.5 s, and `elapsed` grows by 0.5 s.
    clock = now;
    header.timeout.set_time(timeout);
    header.elapsed.set_time(elapsed);
    return timeout <= 0.0;
}

// Reads the clock without charging anything or touching the header.
bool Packet::is_timeout() const { return seconds_between(clock, steady_clock::now()) >= timeout; }

void Packet::set_to_stub(Address proxy, Address stub) {
    src = proxy;
    dst = stub;
    header.client_gate_port = proxy.port;
}

void Packet::set_to_proxy(Address proxy, Address stub) {
    dst = proxy;
    src = stub;
    header.client_gate_port = 0;
}

bool Packet::backward_return_switch() {
    std::swap(src, dst);
    return header.backward_return_switch();
}

bool Packet::backward_error_switch(int error) {
    std::swap(src, dst);
    if (!header.backward_error_switch(error)) return false;
    // The in-memory budget is reloaded from the header's time-out word as it stands after the
    // switch.
    timeout = header.timeout.get_time();
    return true;
}

Tcp_header::Tcp_header() : port_of_sender(0), port_of_receiver(0) {
    // Zeroing first keeps the bytes after the banner's text, and every id byte, zero.
    std::memset(banner, 0, sizeof banner);
    std::memset(id, 0, sizeof id);
    std::memcpy(banner, c_banner, sizeof c_banner);
}

void Tcp_header::set_id(char const* text) {
    std::memset(id, 0, sizeof id);
    if (text == nullptr) return;
    // At most 127 bytes are copied, so id[127] keeps the zero from the memset.
    std::size_t len = strnlen(text, c_max_id_len);
    std::memcpy(id, text, len);
}

} // namespace Quon36

// The in-memory message record and the connection header.
#pragma once

#include <Quon36/Quon>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/header.h"

namespace Quon36 {

using steady_clock = std::chrono::steady_clock;

// The record at the head of every header block (and in front of the data of every data block).
// Only `header`, its last 20 bytes, travels.
class Packet {
public:
    steady_clock::time_point clock{}; // the last time update
    double timeout = 0.0;             // remaining budget, seconds
    double elapsed = 0.0;             // transit time so far, seconds
    unsigned mct_if = 0;              // interface for multicast, network order
    // The relay's handle of the TCP connection the message arrived on (0: none). Copied into its
    // answer, it takes the answer back without a search of the connection tables.
    uint32_t link = 0;
    Address src;
    Address dst;

    // Keeps the header flush with the end of the record, so the header copied into a data
    // block's Packet area lies directly in front of the data.
    // The header's time-out word as built or received here, before any time charged on this host
    // rewrote it: a value's period as its sender set it.
    uint16_t arrival_timeout = 0;
    // Non-zero only on a message this host makes to mark a place in a serial queue; an arrival
    // never carries one.
    uint16_t marker = 0;
    Header header{};

    // Time accounting.
    void initialize_packet(unsigned mct_if, steady_clock::time_point const& now, double timeout);
    void initialize_header(unsigned data_size, unsigned short const& msg_num, EMsg const& type,
                           unsigned short code, int error) {
        header.init(data_size, msg_num, type, code, error);
    }
    void determine_arrival_clock(steady_clock::time_point const& now);
    // Charges the time since the last update to both times; true when the budget is spent.
    bool update_packet_time_and_return_timeout();
    bool is_timeout() const;

    // Addressing.
    void set_to_stub(Address proxy, Address stub);
    void set_to_proxy(Address proxy, Address stub);
    void set_swap_address(Packet const* other) {
        src = other->dst;
        dst = other->src;
    }

    // Answers in place: the backward forms swap src and dst first, even when the type is not
    // switched.
    bool backward_return_switch();
    bool backward_error_switch(int error);
    bool forward_error_switch(int error) { return header.forward_error_switch(error); }

    // Header accessors.
    Header* get_header() { return &header; }
    static constexpr unsigned get_header_size() { return sizeof(Header); }
    unsigned long long get_packet_size() const { return sizeof(Header) + 0ull + header.data_size; }
    unsigned long long get_total_size() const { return sizeof(Packet) + 0ull + header.data_size; }
    unsigned get_data_size() const { return header.data_size; }
    void set_data_size(unsigned size) { header.data_size = size; }
    unsigned short get_client_gate_port() const { return header.client_gate_port; }
    void set_client_gate_port(unsigned short const& port) { header.client_gate_port = port; }
    unsigned get_mct_if() const { return mct_if; }
    void set_mct_if(unsigned address) { mct_if = address; }
    void set_src_ip(unsigned ip) { src.ip = ip; }
    void set_dst_ip(unsigned ip) { dst.ip = ip; }
    unsigned get_dst_ip() const { return dst.ip; }
    void set_src_port(unsigned short const& port) { src.port = port; }
    void set_dst_port(unsigned short const& port) { dst.port = port; }
    unsigned short get_src_port() const { return src.port; }
    unsigned short get_dst_port() const { return dst.port; }
    bool dst_is_datagram() const { return dst.ip == 0xFFFFFFFFu; }

    // Type and code.
    unsigned get_version() const { return header.version & 7u; }
    bool is_right_version() const { return get_version() == Header::c_version; }
    EMsg get_msg_type() const { return header.type; }
    bool is_type(EMsg t) const { return header.type == t; }
    bool is_heartbeat() const { return is_type(EMsg::null); }
    bool is_information_udp() const { return is_type(EMsg::information_udp); }
    bool is_command_udp() const { return is_type(EMsg::command_udp); }

    bool is_callback_return() const { return is_type(EMsg::callback_return); }
    bool is_delegate_callback_return() const { return is_type(EMsg::delegate_callback_return); }
    bool is_signalback_return() const { return is_type(EMsg::signalback_return); }
    bool is_delegate_signalback_return() const { return is_type(EMsg::delegate_signalback_return); }
    bool is_signal_return() const { return is_type(EMsg::signal_return); }
    bool is_delegate_signal_return() const { return is_type(EMsg::delegate_signal_return); }
    bool is_call_return() const { return is_type(EMsg::call_return); }
    bool is_delegate_call_return() const { return is_type(EMsg::delegate_call_return); }

    bool is_callback_return_ack() const { return is_type(EMsg::callback_return_ack); }
    bool is_delegate_callback_return_ack() const { return is_type(EMsg::delegate_callback_return_ack); }
    bool is_signalback_return_ack() const { return is_type(EMsg::signalback_return_ack); }
    bool is_delegate_signalback_return_ack() const {
        return is_type(EMsg::delegate_signalback_return_ack);
    }
    bool is_signal_return_ack() const { return is_type(EMsg::signal_return_ack); }
    bool is_delegate_signal_return_ack() const { return is_type(EMsg::delegate_signal_return_ack); }
    bool is_call_return_ack() const { return is_type(EMsg::call_return_ack); }
    bool is_delegate_call_return_ack() const { return is_type(EMsg::delegate_call_return_ack); }

    void set_swap_acktype() { header.set_swap_acktype(); }
    void set_control_type() { header.type = EMsg::ctrl; }
    void set_heartbeat_type() { header.type = EMsg::null; }
    void set_tcp_connected_from_client() { header.code = c_mccr_tcp_connected_from_client; }
    void set_tcp_disconnected_from_client() { header.code = c_mccr_tcp_disconnected_from_client; }
    void set_tcp_connected_to_server() { header.code = c_mccr_tcp_connected_to_server; }
    void set_tcp_disconnected_from_server() { header.code = c_mccr_tcp_disconnected_from_server; }
};

static_assert(offsetof(Packet, header) + sizeof(Header) == sizeof(Packet),
              "nothing may follow the header in a Packet");
static_assert(std::is_trivially_copyable<Packet>::value, "Packets are copied as bytes");

// The block each side sends once when a TCP connection is set up, the connecting side first.
struct Tcp_header {
    char banner[892];
    char id[128];
    uint16_t port_of_sender;
    uint16_t port_of_receiver;

    static constexpr unsigned c_max_id_len = 127;

    Tcp_header();
    // Copies at most 127 characters; the id stays terminated.
    void set_id(char const* text);
    // A received block is the peer's bytes: terminate its id before anything reads it.
    void terminate_received() { id[c_max_id_len] = '\0'; }
    char const* get_id() const { return id; }

    void set_port_of_sender(unsigned short port) { port_of_sender = port; }
    void set_port_of_receiver(unsigned short port) { port_of_receiver = port; }
    unsigned short get_port_of_sender() const { return port_of_sender; }
    unsigned short get_port_of_receiver() const { return port_of_receiver; }
    static constexpr unsigned get_size() { return 1024; }
};

static_assert(sizeof(Tcp_header) == 1024, "the connection header is 1024 bytes");
static_assert(offsetof(Tcp_header, id) == 892 && offsetof(Tcp_header, port_of_sender) == 1020 &&
                  offsetof(Tcp_header, port_of_receiver) == 1022,
              "connection header layout");

} // namespace Quon36

// The 20-byte wire header, its 16-bit times, the message types and the control codes.
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "wire structures are laid out in little-endian order, as they lie in memory");

namespace Quon36 {

// Largest data size of one message, everywhere in the library: a peer announcing more is
// refused before anything is allocated.
constexpr uint32_t c_max_message_size = 256u << 20;

// 16-bit floating time: bits 0-5 exponent E, bits 6-15 mantissa M, value M/1024 * 2^(E-31) s.
// 0x0000 is zero, 0xFFFF is infinite (no time-out).
class Packet_time {
public:
    static constexpr uint16_t c_zero = 0x0000;
    static constexpr uint16_t c_infinite = 0xFFFF;

    Packet_time() : word_(c_zero) {}
    Packet_time(double seconds) { set_time(seconds); } // NOLINT: encodes implicitly by design

    // Truncates the mantissa; t <= 0, NaN and t < 2^-32 give zero, t >= 2^31 gives infinite.
    void set_time(double seconds);
    // Does not treat 0xFFFF specially: it decodes to 4290772992.0 s.
    double get_time() const;
    operator double() const { return get_time(); }

    bool is_zerotime() const { return word_ == c_zero; }
    bool is_infinite() const { return word_ == c_infinite; }

    uint16_t get_word() const { return word_; }
    void set_word(uint16_t word) { word_ = word; }

private:
    uint16_t word_;
};

enum class EMsg : uint8_t {
    null = 0,
    ctrl = 1,
    ctrl_datagram = 3,
    datagram = 6,

    callback = 16,
    callback_return = 17,
    callback_error_return = 18,
    callback_cancel = 19,
    callback_return_ack = 20,
    signalback = 21,
    signalback_return = 22,
    signalback_error_return = 23,
    delegate_callback = 24,
    delegate_callback_return = 25,
    delegate_callback_error_return = 26,
    delegate_callback_cancel = 27,
    delegate_callback_return_ack = 28,
    signalback_cancel = 29,
    signalback_return_ack = 30,
    delegate_signalback = 31,

    signal = 32,
    signal_return = 33,
    signal_error_return = 34,
    signal_cancel = 35,
    signal_return_ack = 36,
    delegate_signalback_return = 37,
    delegate_signalback_error_return = 38,
    delegate_signalback_cancel = 39,
    delegate_signal = 40,
    delegate_signal_return = 41,
    delegate_signal_error_return = 42,
    delegate_signal_cancel = 43,
    delegate_signal_return_ack = 44,
    delegate_signalback_return_ack = 45,

    call = 48,
    call_return = 49,
    call_error_return = 50,
    call_cancel = 51,
    call_return_ack = 52,
    delegate_call = 56,
    delegate_call_return = 57,
    delegate_call_error_return = 58,
    delegate_call_cancel = 59,
    delegate_call_return_ack = 60,

    event_connect = 64,
    event_connect_return = 65,
    event_connect_error_return = 66,
    event_shutdown = 67,
    event_disconnect = 68,
    event = 69,
    delegate_event_connect = 72,
    delegate_event_connect_return = 73,
    delegate_event_connect_error_return = 74,
    delegate_event_shutdown = 75,

    command_connect = 80,
    command_connect_return = 81,
    command_connect_error_return = 82,
    command_shutdown = 83,
    command_disconnect = 84,
    command_sync = 85,
    command_udp = 86,
    delegate_command_connect = 88,
    delegate_command_connect_return = 89,
    delegate_command_connect_error_return = 90,
    delegate_command_shutdown = 91,

    information_connect = 96,
    information_connect_return = 97,
    information_connect_error_return = 98,
    information_disconnect = 99,
    information_shutdown = 100,
    information_sync = 101,
    delegate_information_connect = 104,
    delegate_information_connect_return = 105,
    delegate_information_connect_error_return = 106,
    delegate_information_shutdown = 108,

    information_connect_udp = 112,
    information_connect_udp_return = 113,
    information_connect_udp_error_return = 114,
    information_disconnect_udp = 115,
    information_shutdown_udp = 116,
    information_udp = 118,
    delegate_information_connect_udp = 120,
    delegate_information_connect_udp_return = 121,
    delegate_information_connect_udp_error_return = 122,
    delegate_information_shutdown_udp = 124,
};

// Codes of ctrl messages: the relay reports TCP connections coming up and going down.
constexpr uint16_t c_mccr_tcp_connected_from_client = 0x8005;
constexpr uint16_t c_mccr_tcp_disconnected_from_client = 0x8006;
constexpr uint16_t c_mccr_tcp_connected_to_server = 0x8007;
constexpr uint16_t c_mccr_tcp_disconnected_from_server = 0x8008;

// Codes of ctrl_datagram messages on the announcement port.
constexpr uint16_t c_mccr_named_stubs = 1;
constexpr uint16_t c_mccr_request_named_stubs = 2;

// What a type is within its request family.
enum class Msg_role : uint8_t { none, request, return_, error_return, cancel, return_ack };

// Role of a type and, for family members, the family's other types.
struct Msg_family_info {
    Msg_role role;
    EMsg request, return_, error_return, cancel;
    EMsg return_ack;           // equal to return_ for the link families, which have none
    bool acknowledged;         // the return is acknowledged by the receiving relay
    bool return_has_no_data;   // signal and signalback returns carry the result code only
};

// Family information for any of the 256 type values; role none for types outside the families.
Msg_family_info const& msg_family(EMsg type);

// The wire header. Multi-byte fields are little-endian, exactly as laid out in memory.
struct Header {
    uint8_t version;          // bits 0-2: protocol version 2; bits 3-7 zero
    EMsg type;
    uint16_t client_gate_port;
    Packet_time timeout;
    Packet_time elapsed;
    uint16_t code;            // endpoint id, or a control code
    uint16_t msg_num;
    int32_t error;
    uint32_t data_size;

    static constexpr uint8_t c_version = 2;

    // Leaves client_gate_port and both times untouched.
    void init(unsigned data_size, unsigned short const& msg_num, EMsg const& type, unsigned short code,
              int error);

    // Request -> return (signal families also drop their data). False and no change otherwise.
    bool backward_return_switch();
    // Request -> error return; return -> cancel with an infinite time-out. Sets error, clears data.
    bool backward_error_switch(int error);
    // Request -> cancel; return -> error return. Sets error, clears data; time-out untouched.
    bool forward_error_switch(int error);
    // Acknowledged return -> its acknowledgement; any other type is left as it is.
    void set_swap_acktype();
};

static_assert(sizeof(Header) == 20, "the wire header is 20 bytes");
static_assert(offsetof(Header, type) == 1 && offsetof(Header, client_gate_port) == 2 &&
                  offsetof(Header, timeout) == 4 && offsetof(Header, elapsed) == 6 &&
                  offsetof(Header, code) == 8 && offsetof(Header, msg_num) == 10 &&
                  offsetof(Header, error) == 12 && offsetof(Header, data_size) == 16,
              "wire header layout");

} // namespace Quon36

// Any 20 bytes as a received wire header, followed by the bytes as its data: arrival, the three
// answer switches, the acknowledgement switch and the 16-bit times must keep their invariants,
// and every switch must give the type numbers of the protocol's family table, written out below
// as literals so that a wrong entry in the code's own table is caught.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "core/packet.h"

namespace {

using namespace Quon36;

constexpr double c_two_pow_31 = 2147483648.0;
constexpr double c_two_pow_minus_32 = 1.0 / 4294967296.0;

void require(bool invariant) {
    if (!invariant) std::abort();
}

bool store_ready() {
    static bool const ready = [] {
        initialize_memory();
        return gp_memory != nullptr;
    }();
    return ready;
}

uint16_t encode(double seconds) {
    Packet_time t;
    t.set_time(seconds);
    return t.get_word();
}

double decode(uint16_t word) {
    Packet_time t;
    t.set_word(word);
    return t.get_time();
}

// The sixteen request families: request, return, error return, cancel, acknowledgement of the
// return (0: none), and whether the return carries no data.
struct Family_row {
    uint8_t request, return_, error_return, cancel, ack;
    bool return_without_data;
};
constexpr Family_row c_families[] = {
    {16, 17, 18, 19, 20, false},    {24, 25, 26, 27, 28, false},    {21, 22, 23, 29, 30, true},
    {31, 37, 38, 39, 45, true},     {32, 33, 34, 35, 36, true},     {40, 41, 42, 43, 44, true},
    {48, 49, 50, 51, 52, false},    {56, 57, 58, 59, 60, false},    {64, 65, 66, 67, 0, false},
    {72, 73, 74, 75, 0, false},     {80, 81, 82, 83, 0, false},     {88, 89, 90, 91, 0, false},
    {96, 97, 98, 100, 0, false},    {104, 105, 106, 108, 0, false}, {112, 113, 114, 116, 0, false},
    {120, 121, 122, 124, 0, false},
};

Family_row const* as_request(uint8_t t) {
    for (Family_row const& r : c_families)
        if (r.request == t) return &r;
    return nullptr;
}
Family_row const* as_return(uint8_t t) {
    for (Family_row const& r : c_families)
        if (r.return_ == t) return &r;
    return nullptr;
}

// The switches against the literal table: which types each takes, and what it makes of them.
void check_literal_table(Header const& wire) {
    uint8_t const t = static_cast<uint8_t>(wire.type);
    Family_row const* req = as_request(t);
    Family_row const* ret = as_return(t);

    Header h = wire;
    require(h.backward_return_switch() == (req != nullptr));
    if (req != nullptr) {
        require(static_cast<uint8_t>(h.type) == req->return_);
        require(h.data_size == (req->return_without_data ? 0u : wire.data_size));
    }

    h = wire;
    require(h.backward_error_switch(-7) == (req != nullptr || ret != nullptr));
    if (req != nullptr) require(static_cast<uint8_t>(h.type) == req->error_return);
    if (ret != nullptr) require(static_cast<uint8_t>(h.type) == ret->cancel && h.timeout.get_word() == 0xFFFF);

    h = wire;
    require(h.forward_error_switch(-7) == (req != nullptr || ret != nullptr));
    if (req != nullptr) require(static_cast<uint8_t>(h.type) == req->cancel);
    if (ret != nullptr) require(static_cast<uint8_t>(h.type) == ret->error_return);

    h = wire;
    h.set_swap_acktype();
    require(static_cast<uint8_t>(h.type) == (ret != nullptr && ret->ack != 0 ? ret->ack : t));
}

// What encoding may produce: zero, infinite, or a normalised mantissa below the top exponent.
bool is_canonical(uint16_t w) { return w == 0x0000 || w == 0xFFFF || ((w >> 6) >= 512 && (w & 63) <= 62); }

// Encoding `t`: zero below 2^-32 (and for t <= 0 or NaN), infinite from 2^31, otherwise the
// value truncated to ten mantissa bits.
void check_encoding_of(double t) {
    uint16_t w = encode(t);
    require(is_canonical(w));
    require(encode(decode(w)) == w);
    if (!(t > 0.0) || t < c_two_pow_minus_32) {
        require(w == 0x0000);
    } else if (t >= c_two_pow_31) {
        require(w == 0xFFFF);
    } else {
        double v = decode(w);
        require(w != 0x0000 && w != 0xFFFF);
        require(v <= t && t - v < t / 512.0);
    }
}

void check_time_word(uint16_t w) {
    double v = decode(w);
    require(std::isfinite(v) && v >= 0.0);
    check_encoding_of(v);
    // A canonical word below infinite is exactly what its value encodes to.
    if (is_canonical(w) && w != 0xFFFF) require(encode(v) == w);
    if (w == 0xFFFF) require(v == 4290772992.0);
}

// The fields no switch may touch.
bool same_frame_fields(Header const& a, Header const& b) {
    return a.version == b.version && a.client_gate_port == b.client_gate_port && a.code == b.code &&
           a.msg_num == b.msg_num && a.elapsed.get_word() == b.elapsed.get_word();
}

bool same_bytes(Header const& a, Header const& b) { return std::memcmp(&a, &b, sizeof(Header)) == 0; }

void check_switches(Header const& wire) {
    Msg_family_info const& f = msg_family(wire.type);
    int32_t const error = ~wire.error;

    Header h = wire;
    bool switched = h.backward_return_switch();
    require(switched == (f.role == Msg_role::request));
    require(same_frame_fields(h, wire) && h.error == wire.error &&
            h.timeout.get_word() == wire.timeout.get_word());
    if (switched) {
        require(h.type == f.return_ && msg_family(h.type).role == Msg_role::return_);
        require(msg_family(h.type).request == wire.type);
        require(h.data_size == (f.return_has_no_data ? 0u : wire.data_size));
    } else {
        require(same_bytes(h, wire));
    }

    h = wire;
    switched = h.backward_error_switch(error);
    require(switched == (f.role == Msg_role::request || f.role == Msg_role::return_));
    require(same_frame_fields(h, wire));
    if (switched) {
        require(h.error == error && h.data_size == 0);
        if (f.role == Msg_role::request) {
            require(h.type == f.error_return && msg_family(h.type).role == Msg_role::error_return);
            require(h.timeout.get_word() == wire.timeout.get_word());
        } else {
            require(h.type == f.cancel && msg_family(h.type).role == Msg_role::cancel);
            require(h.timeout.is_infinite());
        }
    } else {
        require(same_bytes(h, wire));
    }

    h = wire;
    switched = h.forward_error_switch(error);
    require(switched == (f.role == Msg_role::request || f.role == Msg_role::return_));
    require(same_frame_fields(h, wire) && h.timeout.get_word() == wire.timeout.get_word());
    if (switched) {
        require(h.error == error && h.data_size == 0);
        require(h.type == (f.role == Msg_role::request ? f.cancel : f.error_return));
    } else {
        require(same_bytes(h, wire));
    }

    h = wire;
    h.set_swap_acktype();
    if (f.role == Msg_role::return_ && f.acknowledged) {
        require(h.type == f.return_ack && msg_family(h.type).role == Msg_role::return_ack);
        Header once = h;
        h.set_swap_acktype(); // an acknowledgement is not switched again
        require(same_bytes(h, once));
        h.type = wire.type;
    }
    require(same_bytes(h, wire));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    if (size < sizeof(Header) || !store_ready()) return 0;
    std::size_t const live_before = gp_memory->get_live_blocks();

    Token t;
    require(t.alloc_header() == 0);
    Packet* p = t.get_header_packet();
    std::memcpy(&p->header, data, sizeof(Header));
    Header const wire = p->header;
    p->src = Address(0x0100007Fu, 1111);
    p->dst = Address(0x0200007Fu, 2222);

    // Arrival: the packet's times are the header's, decoded; the header itself is untouched.
    auto const now = steady_clock::now();
    p->determine_arrival_clock(now);
    require(p->clock == now);
    require(p->timeout == wire.timeout.get_time() && p->elapsed == wire.elapsed.get_time());
    require(same_bytes(p->header, wire));
    require(p->get_packet_size() == sizeof(Header) + uint64_t{wire.data_size});

    check_time_word(wire.timeout.get_word());
    check_time_word(wire.elapsed.get_word());
    if (size >= sizeof(Header) + sizeof(double)) {
        double seconds;
        std::memcpy(&seconds, data + sizeof(Header), sizeof seconds);
        check_encoding_of(seconds);
    }
    check_switches(wire);
    check_literal_table(wire);
    // Every type number once, whatever the inputs hold, together with the worked time values.
    static bool const every_type = [&wire] {
        for (unsigned type = 0; type < 256; ++type) {
            Header h = wire;
            h.type = static_cast<EMsg>(type);
            check_literal_table(h);
        }
        struct {
            double seconds;
            uint16_t word;
        } const worked[] = {{0.0, 0x0000},     {-1.0, 0x0000},   {0.001, 0x8316},        {0.1, 0xCCDC},
                            {0.25, 0x801E},    {0.5, 0x801F},    {1.0, 0x8020},          {1.5, 0xC020},
                            {3.0, 0xC021},     {8.0, 0x8023},    {10.0, 0xA023},         {60.0, 0xF025},
                            {3600.0, 0xE12B},  {2147483647.0, 0xFFFE}, {2147483648.0, 0xFFFF},
                            {4294967295.0, 0xFFFF}};
        for (auto const& w : worked) require(encode(w.seconds) == w.word);
        require(decode(0xFFFF) == 4290772992.0 && decode(0xFFFE) == 2145386496.0 && decode(0xCCDC) == 0.0999755859375);
        return true;
    }();
    (void)every_type;

    // The packet-level backward switches swap the addresses whether or not the type changes.
    Packet q = *p;
    bool switched = q.backward_return_switch();
    require(switched == (msg_family(wire.type).role == Msg_role::request));
    require(q.src.port == 2222 && q.dst.port == 1111 && q.src.ip == 0x0200007Fu);
    q = *p;
    double const timeout_before = q.timeout;
    switched = q.backward_error_switch(1);
    require(q.src.port == 2222 && q.dst.port == 1111);
    require(q.timeout == (switched ? q.header.timeout.get_time() : timeout_before));

    // The rest of the input as the message data: in a data block the wire header copied into the
    // Packet area lies directly in front of the data, giving the datagram back unchanged.
    unsigned const len = static_cast<unsigned>(size - sizeof(Header) > 65536 ? 65536 : size - sizeof(Header));
    require(t.alloc_data(len) == 0);
    *t.get_data_packet() = *p;
    if (len != 0) std::memcpy(t.get_data(), data + sizeof(Header), len);
    auto const* datagram = reinterpret_cast<uint8_t const*>(&t.get_data_packet()->header);
    require(datagram + sizeof(Header) == t.get_data());
    require(std::memcmp(datagram, data, sizeof(Header) + len) == 0);
    require(get_data_size(t.data) == len);

    t.free();
    require(gp_memory->get_live_blocks() == live_before);
    return 0;
}

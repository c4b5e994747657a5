/*
 * Encodes and decodes the 16-bit packet times, and maps each message type to its request family so
 * a header's type can be rewritten when a message is answered, failed or acknowledged. set_time
 * builds the time word straight from the double's bits, and get_time multiplies the mantissa by a
 * power-of-two table built at compile time. A second compile-time table, built from the family
 * list, gives each of the 256 type values its role and its sibling types. Each switch method looks
 * up the current type and changes the header only when that role allows the move.
 */
#include "core/header.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Quon36 {

// Straight from the double's bits: frexp and ldexp are library calls, and every message pays a
// few of these.
void Packet_time::set_time(double t) {
    // NaN fails every comparison, so negating t > 0.0 sends it here along with zero and negatives.
    if (!(t > 0.0)) { // zero, negative and NaN
        word_ = c_zero;
        return;
    }
    uint64_t bits = 0;
    std::memcpy(&bits, &t, sizeof bits);
    // As frexp's: t = m * 2^e with m in [0.5, 1). Subnormals come out far below zero's bound.
    int e = static_cast<int>((bits >> 52) & 0x7FF) - 1022;
    int exponent = e + 31;
    // Exponent 63 is never produced, so no finite time can encode to 0xFFFF, whose low six bits
    // are 63.
    if (exponent >= 63) { // infinity too
        word_ = c_infinite;
    } else if (exponent < 0) {
        word_ = c_zero;
    } else {
        // m * 1024 truncated: the implicit one and the fraction's top nine bits, 512..1023.
        auto mantissa = static_cast<unsigned>(512 | ((bits >> 43) & 0x1FF));
        // Bit 9 of the mantissa is always set, so a finite nonzero time never encodes to 0x0000.
        word_ = static_cast<uint16_t>(static_cast<unsigned>(exponent) | (mantissa << 6));
    }
}

namespace {

// 2^(exponent - 41) for each exponent of a word: mantissa / 1024 * 2^(exponent - 31), exactly.
constexpr std::array<double, 64> time_scales() {
    std::array<double, 64> of{};
    double scale = 1.0;
    // Halving is exact in a double, so the table starts at exactly 2^-41.
    for (int i = 0; i < 41; ++i) scale /= 2.0;
    for (std::size_t e = 0; e < of.size(); ++e) {
        of[e] = scale;
        scale *= 2.0;
    }
    return of;
}
constexpr std::array<double, 64> c_time_scales = time_scales();

} // namespace

double Packet_time::get_time() const {
    int exponent = word_ & 63;
    unsigned mantissa = word_ >> 6;
    return static_cast<double>(mantissa) * c_time_scales[static_cast<std::size_t>(exponent)];
}

namespace {

struct Family {
    uint8_t request, return_, error_return, cancel, return_ack; // return_ack 0: not acknowledged
    bool return_has_no_data;
};

// A return_ack of 0 marks a family without an acknowledgement; type 0 is null and belongs to no
// family.
constexpr Family c_families[] = {
    {16, 17, 18, 19, 20, false},    {24, 25, 26, 27, 28, false},    {21, 22, 23, 29, 30, true},
    {31, 37, 38, 39, 45, true},     {32, 33, 34, 35, 36, true},     {40, 41, 42, 43, 44, true},
    {48, 49, 50, 51, 52, false},    {56, 57, 58, 59, 60, false},    {64, 65, 66, 67, 0, false},
    {72, 73, 74, 75, 0, false},     {80, 81, 82, 83, 0, false},     {88, 89, 90, 91, 0, false},
    {96, 97, 98, 100, 0, false},    {104, 105, 106, 108, 0, false}, {112, 113, 114, 116, 0, false},
    {120, 121, 122, 124, 0, false},
};

using Family_table = std::array<Msg_family_info, 256>;

constexpr Family_table make_family_table() {
    Family_table table{};
    for (unsigned v = 0; v < 256; ++v) {
        auto self = static_cast<EMsg>(v);
        // Types outside every family keep role none and name themselves as each sibling.
        table[v] = Msg_family_info{Msg_role::none, self, self, self, self, self, false, false};
    }
    for (Family const& f : c_families) {
        bool acknowledged = f.return_ack != 0;
        Msg_family_info info{Msg_role::none,
                             static_cast<EMsg>(f.request),
                             static_cast<EMsg>(f.return_),
                             static_cast<EMsg>(f.error_return),
                             static_cast<EMsg>(f.cancel),
                             static_cast<EMsg>(acknowledged ? f.return_ack : f.return_),
                             acknowledged,
                             f.return_has_no_data};
        uint8_t const members[] = {f.request, f.return_, f.error_return, f.cancel, f.return_ack};
        Msg_role const roles[] = {Msg_role::request, Msg_role::return_, Msg_role::error_return,
                                  Msg_role::cancel, Msg_role::return_ack};
        for (unsigned i = 0; i < 5; ++i) {
            // Without this break, unacknowledged families would overwrite the entry for type 0.
            if (i == 4 && !acknowledged) break;
            table[members[i]] = info;
            table[members[i]].role = roles[i];
        }
    }
    return table;
}

constexpr Family_table g_family_table = make_family_table();

} // namespace

Msg_family_info const& msg_family(EMsg type) { return g_family_table[static_cast<uint8_t>(type)]; }

void Header::init(unsigned size, unsigned short const& num, EMsg const& kind, unsigned short what,
                  int result) {
    version = c_version;
    type = kind;
    code = what;
    msg_num = num;
    error = result;
    data_size = size;
}

bool Header::backward_return_switch() {
    Msg_family_info const& f = msg_family(type);
    if (f.role != Msg_role::request) return false;
    type = f.return_;
    // Only families flagged return_has_no_data, the signal and signalback ones, drop the request's
    // data here.
    if (f.return_has_no_data) data_size = 0;
    return true;
}

bool Header::backward_error_switch(int result) {
    Msg_family_info const& f = msg_family(type);
    if (f.role == Msg_role::request) {
        type = f.error_return;
    } else if (f.role == Msg_role::return_) {
        // A failed return is answered by cancelling toward the side that sent it, not by an error
        // return.
        type = f.cancel;
        // The cancel goes back to the side that answered; it must never expire on the way.
        timeout.set_word(Packet_time::c_infinite);
    } else {
        return false;
    }
    error = result;
    data_size = 0;
    return true;
}

bool Header::forward_error_switch(int result) {
    Msg_family_info const& f = msg_family(type);
    if (f.role == Msg_role::request) {
        // Going forward, a failing request turns into its own cancel, while a failing return
        // becomes an error return.
        type = f.cancel;
    } else if (f.role == Msg_role::return_) {
        type = f.error_return;
    } else {
        return false;
    }
    error = result;
    data_size = 0;
    return true;
}

void Header::set_swap_acktype() {
    Msg_family_info const& f = msg_family(type);
    // Returns of unacknowledged families are left unchanged, since their return_ack equals
    // return_.
    if (f.role == Msg_role::return_ && f.acknowledged) type = f.return_ack;
}

} // namespace Quon36

// The wire header: layout, init, the three answer switches, the acknowledgement type, and the
// Packet members that act on the header's type and code.
#include <gtest/gtest.h>

#include <Quon36/Quon>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "core/header.h"
#include "core/packet.h"

namespace {

using Quon36::EMsg;
using Quon36::Header;
using Quon36::Packet;

// ---------------------------------------------------------------------------------------------
// Expected answers, one table per switch, written out pair by pair.
// ---------------------------------------------------------------------------------------------

struct Return_row {
    // Exhaustive checks of the 20-byte wire header and the Packet members that act on it. For each
    // of the 256 type values, each switch (backward return, backward error, forward error,
    // acknowledgement) must change type, data size, error and timeout exactly as its hand-written
    // table says, leave every other byte alone, and return true only for types in that table.
    // Expected headers come from applying an Outcome to a sample header with a distinct value in
    // each field, then comparing field by field and bytewise. Later tests pin the byte layout, the
    // Packet record layout, address swaps, timeout copying, type predicates and setters.
    uint8_t request;
    uint8_t answer;
    bool drops_data; // signal and signalback returns carry no data
};

// Sixteen rows, each a request type, its return type and whether the return drops its data.
const Return_row c_backward_return[] = {
    {16, 17, false}, {21, 22, true},   {24, 25, false},   {31, 37, true},
    {32, 33, true},  {40, 41, true},   {48, 49, false},   {56, 57, false},
    {64, 65, false}, {72, 73, false},  {80, 81, false},   {88, 89, false},
    {96, 97, false}, {104, 105, false}, {112, 113, false}, {120, 121, false},
};

struct Pair {
    uint8_t from;
    uint8_t to;
};

// Request -> error return.
const Pair c_backward_error_requests[] = {
    {16, 18}, {21, 23}, {24, 26}, {31, 38}, {32, 34},   {40, 42},   {48, 50},   {56, 58},
    {64, 66}, {72, 74}, {80, 82}, {88, 90}, {96, 98}, {104, 106}, {112, 114}, {120, 122},
};
// Return -> cancel, with an infinite time-out.
const Pair c_backward_error_returns[] = {
    {17, 19}, {22, 29}, {25, 27}, {37, 39}, {33, 35},    {41, 43},    {49, 51},    {57, 59},
    {65, 67}, {73, 75}, {81, 83}, {89, 91}, {97, 100}, {105, 108}, {113, 116}, {121, 124},
};

// Request -> cancel.
const Pair c_forward_error_requests[] = {
    {16, 19}, {21, 29}, {24, 27}, {31, 39}, {32, 35},    {40, 43},    {48, 51},    {56, 59},
    {64, 67}, {72, 75}, {80, 83}, {88, 91}, {96, 100}, {104, 108}, {112, 116}, {120, 124},
};
// Return -> error return.
const Pair c_forward_error_returns[] = {
    {17, 18}, {22, 23}, {25, 26}, {37, 38}, {33, 34}, {41, 42},   {49, 50},   {57, 58},
    {65, 66}, {73, 74}, {81, 82}, {89, 90}, {97, 98}, {105, 106}, {113, 114}, {121, 122},
};

// Acknowledged return -> its acknowledgement.
const Pair c_acks[] = {
    {17, 20}, {22, 30}, {25, 28}, {33, 36}, {37, 45}, {41, 44}, {49, 52}, {57, 60},
};

// What a switch is expected to do to one type.
struct Outcome {
    bool hit = false;
    uint8_t type = 0;
    // Switch sets data_size to 0.
    bool zero_data = false;
    // Switch writes the error code it is given.
    bool set_error = false;
    // Switch sets the header timeout word to 0xFFFF; only backward error on a return does this.
    bool infinite_timeout = false;
};

using Outcomes = std::map<unsigned, Outcome>;

// Types missing from the map are ones the switch must leave untouched.
Outcomes backward_return_outcomes() {
    Outcomes o;
    for (Return_row const& r : c_backward_return) o[r.request] = {true, r.answer, r.drops_data, false, false};
    return o;
}

Outcomes backward_error_outcomes() {
    Outcomes o;
    for (Pair const& p : c_backward_error_requests) o[p.from] = {true, p.to, true, true, false};
    // Returns become cancels with an infinite timeout, while requests become error returns that
    // keep their timeout.
    for (Pair const& p : c_backward_error_returns) o[p.from] = {true, p.to, true, true, true};
    return o;
}

Outcomes forward_error_outcomes() {
    Outcomes o;
    for (Pair const& p : c_forward_error_requests) o[p.from] = {true, p.to, true, true, false};
    // Unlike the backward switch, forward error never touches the timeout.
    for (Pair const& p : c_forward_error_returns) o[p.from] = {true, p.to, true, true, false};
    return o;
}

Outcomes ack_outcomes() {
    Outcomes o;
    // The ack swap changes only the type and keeps data size, error and timeout.
    for (Pair const& p : c_acks) o[p.from] = {true, p.to, false, false, false};
    return o;
}

// Old and new error values differ, so any write of the error shows up in the comparison.
constexpr int c_old_error = 0x0BADF00D;
constexpr int c_new_error = Quon36::QUON_ERR_REMOTE_TIMEOUT_;
constexpr uint32_t c_old_size = 777;

// A header with a distinct value in every field.
Header sample_header(unsigned type) {
    // Value-initialised so every byte starts at zero before the fields are set, which keeps the
    // bytewise compare meaningful.
    Header h{};
    h.version = Header::c_version;
    h.type = static_cast<EMsg>(type);
    h.client_gate_port = 0x1234;
    // A timeout other than 0xFFFF, so the backward-error change is visible; PacketSwitch shows
    // 0x8023 reads as 8.0 s.
    h.timeout.set_word(0x8023);
    h.elapsed.set_word(0x801F);
    h.code = 0xBEEF;
    h.msg_num = 0x4321;
    h.error = c_old_error;
    h.data_size = c_old_size;
    return h;
}

// A type not in outcomes yields the unchanged sample; a hit applies the new type and only the
// flagged changes. Example: backward error on 49 gives type 51, data_size 0, c_new_error and
// timeout 0xFFFF.
Header expected_after(unsigned type, Outcomes const& outcomes) {
    Header h = sample_header(type);
    auto it = outcomes.find(type);
    if (it == outcomes.end()) return h;
    Outcome const& o = it->second;
    h.type = static_cast<EMsg>(o.type);
    if (o.zero_data) h.data_size = 0;
    if (o.set_error) h.error = c_new_error;
    if (o.infinite_timeout) h.timeout.set_word(0xFFFF);
    return h;
}

void expect_same_header(Header const& actual, Header const& expected) {
    EXPECT_EQ(actual.version, expected.version);
    EXPECT_EQ(static_cast<unsigned>(actual.type), static_cast<unsigned>(expected.type));
    EXPECT_EQ(actual.client_gate_port, expected.client_gate_port);
    EXPECT_EQ(actual.timeout.get_word(), expected.timeout.get_word());
    EXPECT_EQ(actual.elapsed.get_word(), expected.elapsed.get_word());
    EXPECT_EQ(actual.code, expected.code);
    EXPECT_EQ(actual.msg_num, expected.msg_num);
    EXPECT_EQ(actual.error, expected.error);
    EXPECT_EQ(actual.data_size, expected.data_size);
    // The final memcmp catches a change to any byte the named fields do not cover.
    EXPECT_EQ(std::memcmp(&actual, &expected, sizeof(Header)), 0);
}

TEST(HeaderSwitch, BackwardReturnOverAllTypes) {
    Outcomes const outcomes = backward_return_outcomes();
    ASSERT_EQ(outcomes.size(), 16u);
    // Every value of the type byte, including ones no enum member names.
    for (unsigned t = 0; t < 256; ++t) {
        SCOPED_TRACE(testing::Message() << "type " << t);
        Header h = sample_header(t);
        // Must return true exactly for the types in the table.
        EXPECT_EQ(h.backward_return_switch(), outcomes.count(t) == 1);
        expect_same_header(h, expected_after(t, outcomes));
    }
}

TEST(HeaderSwitch, BackwardErrorOverAllTypes) {
    Outcomes const outcomes = backward_error_outcomes();
    ASSERT_EQ(outcomes.size(), 32u);
    for (unsigned t = 0; t < 256; ++t) {
        SCOPED_TRACE(testing::Message() << "type " << t);
        Header h = sample_header(t);
        EXPECT_EQ(h.backward_error_switch(c_new_error), outcomes.count(t) == 1);
        expect_same_header(h, expected_after(t, outcomes));
    }
}

TEST(HeaderSwitch, ForwardErrorOverAllTypes) {
    Outcomes const outcomes = forward_error_outcomes();
    ASSERT_EQ(outcomes.size(), 32u);
    for (unsigned t = 0; t < 256; ++t) {
        SCOPED_TRACE(testing::Message() << "type " << t);
        Header h = sample_header(t);
        EXPECT_EQ(h.forward_error_switch(c_new_error), outcomes.count(t) == 1);
        expect_same_header(h, expected_after(t, outcomes));
    }
}

// The switch returns nothing, so only the header is compared; Packet::set_swap_acktype must treat
// its embedded header the same way.
TEST(HeaderSwitch, SwapAcktypeOverAllTypes) {
    Outcomes const outcomes = ack_outcomes();
    ASSERT_EQ(outcomes.size(), 8u);
    for (unsigned t = 0; t < 256; ++t) {
        SCOPED_TRACE(testing::Message() << "type " << t);
        Header h = sample_header(t);
        h.set_swap_acktype();
        expect_same_header(h, expected_after(t, outcomes));

        Packet p;
        p.header = sample_header(t);
        p.set_swap_acktype();
        expect_same_header(p.header, expected_after(t, outcomes));
    }
}

// A request answered twice stays answered once: the second switch finds a return or error type.
TEST(HeaderSwitch, SwitchedTypesAreNotRequestsAgain) {
    // Type 32 becomes 33, a return, so the second call finds nothing to switch.
    Header h = sample_header(32);
    ASSERT_TRUE(h.backward_return_switch());
    Header before = h;
    EXPECT_FALSE(h.backward_return_switch());
    expect_same_header(h, before);

    h = sample_header(48);
    // A timeout different from the sample's, so the check below shows the error return keeps
    // whatever budget it had.
    h.timeout.set_word(0x8020);
    ASSERT_TRUE(h.backward_error_switch(c_new_error));
    EXPECT_EQ(static_cast<unsigned>(h.type), 50u);
    EXPECT_EQ(h.timeout.get_word(), 0x8020); // an error return keeps its budget
    before = h;
    // Type 50 matches neither error switch, so the error stays c_new_error rather than 1.
    EXPECT_FALSE(h.backward_error_switch(1));
    EXPECT_FALSE(h.forward_error_switch(1));
    expect_same_header(h, before);
}

// The family helper agrees with the switch tables about what each type is.
TEST(HeaderSwitch, FamilyRolesMatchTables) {
    using Quon36::Msg_role;
    // Roles built from the tables: 16 requests, 16 returns, 16 error returns, 16 cancels and 8
    // acks make 72 distinct types, and every other value must report Msg_role::none.
    std::map<unsigned, Msg_role> roles;
    for (Return_row const& r : c_backward_return) {
        roles[r.request] = Msg_role::request;
        roles[r.answer] = Msg_role::return_;
    }
    for (Pair const& p : c_backward_error_requests) roles[p.to] = Msg_role::error_return;
    for (Pair const& p : c_forward_error_requests) roles[p.to] = Msg_role::cancel;
    for (Pair const& p : c_acks) roles[p.to] = Msg_role::return_ack;
    ASSERT_EQ(roles.size(), 72u);
    for (unsigned t = 0; t < 256; ++t) {
        auto it = roles.find(t);
        Msg_role expected = it == roles.end() ? Msg_role::none : it->second;
        EXPECT_EQ(static_cast<int>(Quon36::msg_family(static_cast<EMsg>(t)).role),
                  static_cast<int>(expected))
            << "type " << t;
    }
}

// ---------------------------------------------------------------------------------------------
// init and layout
// ---------------------------------------------------------------------------------------------

TEST(HeaderInit, SetsItsFieldsAndLeavesGatePortAndTimes) {
    Header h;
    // Every byte starts as 0xFF, so init must actively clear what it owns, such as the upper bits
    // of the version byte.
    std::memset(static_cast<void*>(&h), 0xFF, sizeof h);
    h.client_gate_port = 0xAAAA;
    h.timeout.set_word(0x1234);
    h.elapsed.set_word(0x5678);

    unsigned short const msg_num = 0x0102;
    EMsg const type = EMsg::delegate_signal;
    // As the checks below show, the arguments are data size, message number, type, code and error;
    // gate port, timeout and elapsed keep their earlier values.
    h.init(99, msg_num, type, 0x0304, Quon36::QUON_ERR_BUSY_);

    auto const* bytes = reinterpret_cast<unsigned char const*>(&h);
    EXPECT_EQ(bytes[0], 0x02); // version 2, bits 3-7 cleared
    EXPECT_EQ(static_cast<unsigned>(h.type), 40u);
    EXPECT_EQ(h.code, 0x0304);
    EXPECT_EQ(h.msg_num, 0x0102);
    EXPECT_EQ(h.error, Quon36::QUON_ERR_BUSY_);
    EXPECT_EQ(h.data_size, 99u);
    EXPECT_EQ(h.client_gate_port, 0xAAAA);
    EXPECT_EQ(h.timeout.get_word(), 0x1234);
    EXPECT_EQ(h.elapsed.get_word(), 0x5678);

    Packet p;
    p.header.version = 0xFA;
    p.header.client_gate_port = 40000;
    // initialize_header also resets the version byte from 0xFA to 2 and keeps the gate port.
    p.initialize_header(0, msg_num, EMsg::null, 0, 0);
    EXPECT_EQ(p.header.version, 0x02);
    EXPECT_EQ(p.get_client_gate_port(), 40000);
}

TEST(HeaderLayout, GoldenBytes) {
    Header h{};
    h.client_gate_port = 0x1234;
    h.timeout.set_time(1.0);  // 0x8020
    h.elapsed.set_time(0.1);  // 0xCCDC
    unsigned short const msg_num = 0xA0B0;
    EMsg const type = EMsg::call;
    h.init(0x00010203, msg_num, type, 0x0102, Quon36::QUON_ERR_DISCONNECTED_TCP_);

    // Multi-byte fields are stored low byte first.
    unsigned char const expected[20] = {
        0x02,                   // version
        0x30,                   // type 48
        0x34, 0x12,             // client_gate_port
        0x20, 0x80,             // timeout 1.0 s
        0xDC, 0xCC,             // elapsed 0.1 s
        0x02, 0x01,             // code
        0xB0, 0xA0,             // msg_num
        0x09, 0x00, 0x00, 0xC0, // error 0xC0000009
        0x03, 0x02, 0x01, 0x00, // data_size
    };
    ASSERT_EQ(sizeof(Header), sizeof expected);
    EXPECT_EQ(std::memcmp(&h, expected, sizeof expected), 0);

    // What the relay sends is the record's last 20 bytes.
    Packet p;
    p.header = h;
    auto const* record = reinterpret_cast<unsigned char const*>(&p);
    // get_header points at the record's last 20 bytes, where the header field sits.
    EXPECT_EQ(reinterpret_cast<unsigned char const*>(p.get_header()), record + sizeof(Packet) - 20);
    EXPECT_EQ(std::memcmp(record + sizeof(Packet) - 20, expected, sizeof expected), 0);
}

TEST(HeaderLayout, PacketSizesAndOffsets) {
    EXPECT_EQ(sizeof(Header), 20u);
    // The header sits at the very end of Packet, with nothing after it.
    EXPECT_EQ(offsetof(Packet, header) + 20, sizeof(Packet));
    EXPECT_EQ(Packet::get_header_size(), 20u);
    // Record fields must keep this order ahead of the header.
    EXPECT_LT(offsetof(Packet, clock), offsetof(Packet, timeout));
    EXPECT_LT(offsetof(Packet, timeout), offsetof(Packet, elapsed));
    EXPECT_LT(offsetof(Packet, elapsed), offsetof(Packet, mct_if));
    EXPECT_LT(offsetof(Packet, mct_if), offsetof(Packet, src));
    EXPECT_LT(offsetof(Packet, src), offsetof(Packet, dst));
    EXPECT_LT(offsetof(Packet, dst), offsetof(Packet, header));

    Packet p;
    p.set_data_size(1000);
    EXPECT_EQ(p.get_data_size(), 1000u);
    // Packet size is header plus data: 20 + 1000.
    EXPECT_EQ(p.get_packet_size(), 1020u);
    EXPECT_EQ(p.get_total_size(), sizeof(Packet) + 1000);
    p.set_data_size(0xFFFFFFFFu); // sizes do not wrap in 32 bits
    // In 32 bits 20 + 0xFFFFFFFF would wrap to 19; the 64-bit expectation shows the sum does not
    // wrap.
    EXPECT_EQ(p.get_packet_size(), 20ull + 0xFFFFFFFFull);
    EXPECT_EQ(p.get_total_size(), sizeof(Packet) + 0xFFFFFFFFull);
}

// ---------------------------------------------------------------------------------------------
// Packet members that act on the header
// ---------------------------------------------------------------------------------------------

Packet addressed_packet(unsigned type) {
    Packet p;
    p.header = sample_header(type);
    // src and dst differ in ip, port and id, so any swap can be detected.
    p.src = Quon36::Address(0x0100007F, 40000, "proxy");
    p.dst = Quon36::Address(0x0200000A, 5000, "stub");
    // The record's 5.0 s differs from the header's 8.0 s, so tests can see whether the header
    // value was copied.
    p.timeout = 5.0;
    return p;
}

void expect_addresses(Packet const& p, unsigned src_ip, unsigned short src_port, unsigned dst_ip,
                      unsigned short dst_port) {
    EXPECT_EQ(p.src.ip, src_ip);
    EXPECT_EQ(p.src.port, src_port);
    EXPECT_EQ(p.dst.ip, dst_ip);
    EXPECT_EQ(p.dst.port, dst_port);
}

// Both backward switches swap src and dst every time, even on heartbeats, returns and acks where
// the header switch returns false.
TEST(PacketSwitch, BackwardSwitchesSwapAddressesEvenWhenTheyReturnFalse) {
    struct Case {
        char const* what;
        unsigned type;
        bool backward_error; // else backward_return
        bool result;
    };
    Case const cases[] = {
        {"return on heartbeat", 0, false, false},  {"error on heartbeat", 0, true, false},
        {"return on a return", 49, false, false},  {"error on an ack", 52, true, false},
        {"return on a request", 48, false, true},  {"error on a request", 48, true, true},
        {"error on a return", 49, true, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Packet p = addressed_packet(c.type);
        bool result = c.backward_error ? p.backward_error_switch(c_new_error) : p.backward_return_switch();
        EXPECT_EQ(result, c.result);
        expect_addresses(p, 0x0200000A, 5000, 0x0100007F, 40000);
        EXPECT_STREQ(p.src.id, "stub");
        EXPECT_STREQ(p.dst.id, "proxy");
    }
}

TEST(PacketSwitch, BackwardErrorTakesTheHeaderTimeoutOnlyOnAHit) {
    // A return becomes a cancel that never expires.
    Packet p = addressed_packet(49);
    ASSERT_TRUE(p.backward_error_switch(c_new_error));
    EXPECT_EQ(static_cast<unsigned>(p.header.type), 51u);
    EXPECT_EQ(p.header.timeout.get_word(), 0xFFFF);
    // The 0xFFFF header word shows up in the record as 4290772992.0 s.
    EXPECT_EQ(p.timeout, 4290772992.0);
    EXPECT_EQ(p.header.error, c_new_error);
    EXPECT_EQ(p.header.data_size, 0u);

    // A request keeps its header budget; the record's budget follows it.
    p = addressed_packet(48);
    ASSERT_TRUE(p.backward_error_switch(c_new_error));
    EXPECT_EQ(static_cast<unsigned>(p.header.type), 50u);
    EXPECT_EQ(p.header.timeout.get_word(), 0x8023);
    // The header's 0x8023 is copied into the record as 8.0 s.
    EXPECT_EQ(p.timeout, 8.0);

    // No hit: the record's budget stays.
    p = addressed_packet(0);
    ASSERT_FALSE(p.backward_error_switch(c_new_error));
    EXPECT_EQ(p.timeout, 5.0);
    expect_same_header(p.header, sample_header(0));
}

TEST(PacketSwitch, ForwardErrorKeepsAddressesAndBudget) {
    for (unsigned t : {48u, 49u, 0u}) {
        SCOPED_TRACE(testing::Message() << "type " << t);
        Packet p = addressed_packet(t);
        // Type 0 is in neither forward table, so only 48 and 49 return true.
        EXPECT_EQ(p.forward_error_switch(c_new_error), t != 0);
        expect_addresses(p, 0x0100007F, 40000, 0x0200000A, 5000);
        EXPECT_EQ(p.timeout, 5.0);
        expect_same_header(p.header, expected_after(t, forward_error_outcomes()));
    }
}

// Each predicate must be true for exactly one type in 0..255, and get_msg_type must return the raw
// type byte.
TEST(PacketType, PredicatesOverAllTypes) {
    struct Predicate {
        char const* name;
        bool (Packet::*test)() const;
        unsigned type;
    };
    Predicate const predicates[] = {
        {"is_heartbeat", &Packet::is_heartbeat, 0},
        {"is_information_udp", &Packet::is_information_udp, 118},
        {"is_command_udp", &Packet::is_command_udp, 86},
        {"is_callback_return", &Packet::is_callback_return, 17},
        {"is_delegate_callback_return", &Packet::is_delegate_callback_return, 25},
        {"is_signalback_return", &Packet::is_signalback_return, 22},
        {"is_delegate_signalback_return", &Packet::is_delegate_signalback_return, 37},
        {"is_signal_return", &Packet::is_signal_return, 33},
        {"is_delegate_signal_return", &Packet::is_delegate_signal_return, 41},
        {"is_call_return", &Packet::is_call_return, 49},
        {"is_delegate_call_return", &Packet::is_delegate_call_return, 57},
        {"is_callback_return_ack", &Packet::is_callback_return_ack, 20},
        {"is_delegate_callback_return_ack", &Packet::is_delegate_callback_return_ack, 28},
        {"is_signalback_return_ack", &Packet::is_signalback_return_ack, 30},
        {"is_delegate_signalback_return_ack", &Packet::is_delegate_signalback_return_ack, 45},
        {"is_signal_return_ack", &Packet::is_signal_return_ack, 36},
        {"is_delegate_signal_return_ack", &Packet::is_delegate_signal_return_ack, 44},
        {"is_call_return_ack", &Packet::is_call_return_ack, 52},
        {"is_delegate_call_return_ack", &Packet::is_delegate_call_return_ack, 60},
    };
    for (Predicate const& pr : predicates) {
        for (unsigned t = 0; t < 256; ++t) {
            Packet p;
            p.header = sample_header(t);
            EXPECT_EQ((p.*pr.test)(), t == pr.type) << pr.name << " on type " << t;
            EXPECT_EQ(static_cast<unsigned>(p.get_msg_type()), t);
        }
    }
}

TEST(PacketType, VersionIsTheLowThreeBits) {
    struct Case {
        uint8_t byte;
        unsigned version;
    };
    // Only the low three bits count: 0xFA still gives 2 and 0xF8 gives 0; is_right_version accepts
    // only version 2.
    Case const cases[] = {{0x02, 2}, {0xFA, 2}, {0x0A, 2}, {0x03, 3}, {0x00, 0}, {0x07, 7}, {0xF8, 0}};
    for (Case const& c : cases) {
        Packet p;
        p.header.version = c.byte;
        EXPECT_EQ(p.get_version(), c.version) << std::hex << unsigned{c.byte};
        EXPECT_EQ(p.is_right_version(), c.version == 2) << std::hex << unsigned{c.byte};
    }
}

TEST(PacketType, TypeAndCodeSetters) {
    struct Setter {
        char const* name;
        void (Packet::*set)();
        int type;  // -1: type untouched
        int code;  // -1: code untouched
    };
    Setter const setters[] = {
        {"set_control_type", &Packet::set_control_type, 1, -1},
        {"set_heartbeat_type", &Packet::set_heartbeat_type, 0, -1},
        {"set_tcp_connected_from_client", &Packet::set_tcp_connected_from_client, -1, 0x8005},
        {"set_tcp_disconnected_from_client", &Packet::set_tcp_disconnected_from_client, -1, 0x8006},
        {"set_tcp_connected_to_server", &Packet::set_tcp_connected_to_server, -1, 0x8007},
        {"set_tcp_disconnected_from_server", &Packet::set_tcp_disconnected_from_server, -1, 0x8008},
    };
    for (Setter const& s : setters) {
        SCOPED_TRACE(s.name);
        Packet p = addressed_packet(48);
        (p.*s.set)();
        Header expected = sample_header(48);
        if (s.type >= 0) expected.type = static_cast<EMsg>(s.type);
        if (s.code >= 0) expected.code = static_cast<uint16_t>(s.code);
        // Each setter changes only its own field and leaves the addresses alone.
        expect_same_header(p.header, expected);
        expect_addresses(p, 0x0100007F, 40000, 0x0200000A, 5000);
    }
    // The two constants are pinned to these values.
    EXPECT_EQ(Quon36::c_mccr_named_stubs, 1);
    EXPECT_EQ(Quon36::c_mccr_request_named_stubs, 2);
}

} // namespace

// A command proxy that records its callbacks, linked to a raw stub that answers its link
// requests, for the command tests of this directory.
#pragma once

#include "tests/SDK/Proxy/event_proxy.h"
#include "tests/support/raw_stub.h"

#include <cmath>
#include <string>

namespace proxy_command_support {

using namespace stub_test;
using proxy_event_support::Link_reply;

constexpr uint16_t c_command_id = 0x0432;
constexpr uint8_t t_command_connect = 80, t_command_connect_return = 81, t_command_connect_error_return = 82,
                  t_command_shutdown = 83, t_command_disconnect = 84, t_command_sync = 85, t_command_udp = 86,
                  t_delegate_command_connect = 88, t_delegate_command_connect_return = 89,
                  t_delegate_command_connect_error_return = 90, t_delegate_command_shutdown = 91;
constexpr unsigned char c_on_post = 0, c_on_timer = 1;

namespace code {
constexpr int dont_get = static_cast<int>(0xD0000000u);
constexpr int empty_memory = static_cast<int>(0xD0000001u);
constexpr int no_sync_data = static_cast<int>(0xD0000003u);
constexpr int empty_history = static_cast<int>(0xD0000004u);
constexpr int too_big = static_cast<int>(0xC0000004u);
constexpr int boundout = static_cast<int>(0xC0000002u);
} // namespace code

inline std::vector<uint8_t> bytes(std::string const& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A time word in seconds: ten bits of mantissa (a fraction) over six bits of exponent biased by 31.
inline double seconds_of_word(uint16_t w) {
    if (w == c_word_infinite) return HUGE_VAL;
    return std::ldexp((w >> 6) / 1024.0, (w & 63) - 31);
}

class Command_proxy : public Quon36::Proxy_command {
public:
    Command_proxy() : Quon36::Proxy_command(c_command_id) {}
    ~Command_proxy() override { stop(); }
    void on_connect() override { connects.add(1); }
    void on_disconnect() override { disconnects.add(1); }
    void on_unlink(int error) override { unlinks.add(error); }
    void on_link(unsigned short msg_num, int result, double) override { replies.add(Link_reply{msg_num, result}); }

    int write_text(std::string const& s) { return write(s.data(), static_cast<unsigned>(s.size())); }

    Recorder<int> connects, disconnects, unlinks;
    Recorder<Link_reply> replies;
};

// The values of a history, newest first.
inline std::vector<std::string> values_of(Quon36::Letter_case* snapshot) {
    EXPECT_NE(snapshot, nullptr);
    Quon36::History h(snapshot);
    std::vector<std::string> out;
    for (unsigned i = 0; i < h.size(); ++i) {
        auto const* p = static_cast<char const*>(h[i].data);
        out.emplace_back(p == nullptr ? "" : std::string(p, h[i].size));
    }
    return out;
}

class Command_test : public Library_test {
protected:
    // Connects the proxy (a Proxy_command with a `connects` recorder) to a raw stub of its own.
    template <class P>
    Raw_stub connect(raw_wire::Raw_site& site, P& proxy) {
        Raw_stub stub = raw_wire::link_raw_stub(site, proxy, "cmdp", udp_port_);
        EXPECT_TRUE(proxy.connects.wait_for(1));
        return stub;
    }
    // Connects and links through an awaited link the raw stub accepts.
    template <class P>
    Raw_stub connect_linked(raw_wire::Raw_site& site, P& proxy) {
        Raw_stub stub = connect(site, proxy);
        Quon36::Promise* promise = proxy.async_link(10.0);
        auto asked = stub.next();
        EXPECT_TRUE(asked);
        if (!asked) return stub;
        EXPECT_EQ(asked->type(), t_command_connect);
        EXPECT_TRUE(stub.send(answer_to(*asked, t_command_connect_return, 0)));
        EXPECT_EQ(proxy.await_link_return(promise, nullptr), 0);
        EXPECT_TRUE(proxy.is_linked());
        return stub;
    }
    static Frame_fields answer_to(Frame const& request, uint8_t type, int32_t error) {
        Frame_fields a;
        a.type = type;
        a.timeout = request.timeout_word();
        a.code = request.code();
        a.msg_num = request.msg_num();
        a.error = error;
        return a;
    }
    static Frame_fields from_stub(uint8_t type, uint16_t msg_num) {
        Frame_fields f;
        f.type = type;
        f.timeout = c_word_infinite;
        f.code = c_command_id;
        f.msg_num = msg_num;
        return f;
    }
    // The next frame, which must be a value message.
    static std::optional<Frame> next_value(Raw_stub& stub) {
        auto f = stub.next();
        if (!f) {
            ADD_FAILURE() << "no value message";
            return std::nullopt;
        }
        EXPECT_EQ(f->head[0], 2) << "version";
        EXPECT_TRUE(f->type() == t_command_sync || f->type() == t_command_udp) << int(f->type());
        EXPECT_EQ(f->gate_port(), c_raw_stub_gate);
        EXPECT_EQ(f->code(), c_command_id);
        EXPECT_EQ(f->error(), 0);
        EXPECT_EQ(f->data_size(), f->data.size());
        return f;
    }
};

} // namespace proxy_command_support

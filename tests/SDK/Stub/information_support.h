// A stub with one information endpoint that records every callback, the raw proxy's side of
// linking to it in either mode, and a raw UDP socket joined to its multicast group, for the
// information tests of this directory.
#pragma once

#include "tests/SDK/Stub/stub_support.h"

#include <string>
#include <vector>

#include "src/Quon/SDK/Stub/Information/_Stub_information.h"

namespace stub_test {

constexpr uint16_t c_info_id = 0x0102;
// Types the shared harness has no name for.
constexpr uint8_t t_info_connect = 96, t_info_connect_return = 97, t_info_connect_error_return = 98,
                  t_info_disconnect = 99, t_info_shutdown = 100, t_info_sync = 101, t_delegate_info_connect = 104,
                  t_delegate_info_connect_return = 105, t_delegate_info_connect_error_return = 106,
                  t_delegate_info_shutdown = 108, t_info_connect_udp = 112, t_info_connect_udp_return = 113,
                  t_info_connect_udp_error_return = 114, t_info_disconnect_udp = 115, t_info_shutdown_udp = 116,
                  t_info_udp = 118, t_delegate_info_connect_udp = 120, t_delegate_info_connect_udp_return = 121,
                  t_delegate_info_connect_udp_error_return = 122, t_delegate_info_shutdown_udp = 124;
// 0.501 s: 513/1024 at exponent 0.
constexpr uint16_t c_word_half_second_and_1000_bytes = 0x805F;
constexpr unsigned char c_model_on_post = 0, c_model_on_timer = 1;

namespace code {
constexpr int32_t boundout = static_cast<int32_t>(0xC0000002u);
constexpr int32_t too_big = static_cast<int32_t>(0xC0000004u);
constexpr int32_t durty_memory = static_cast<int32_t>(0xC000000Au);
constexpr int32_t already_connected = static_cast<int32_t>(0xC0000007u);
constexpr int32_t dont_get = static_cast<int32_t>(0xD0000000u);
constexpr int32_t empty_memory = static_cast<int32_t>(0xD0000001u);
constexpr int32_t empty_history = static_cast<int32_t>(0xD0000004u);
} // namespace code

inline bool is_tcp_link_type(uint8_t t) { return t == t_info_connect || t == t_delegate_info_connect; }

struct Info_link_seen {
    Seen from;
    bool tcp = false;
};

struct Info_unlink_seen {
    Seen from;
    int last_error = 0;
};

class Info_stub : public Quon36::Stub_information {
public:
    explicit Info_stub(uint16_t id = c_info_id) : Quon36::Stub_information(id) {}
    ~Info_stub() override { stop(); }

    std::atomic<int> decision{0};

    int on_link(Address from, bool tcp, double, double) override {
        links.add(Info_link_seen{seen(from), tcp});
        return decision;
    }
    void on_unlink(Address from, int error) override {
        int last_error = Quon36::get_last_error();
        unlinks.add(Info_unlink_seen{seen(from, error), last_error});
    }
    void on_connect(Address proxy) override { connects.add(seen(proxy)); }

    Quon36::_Stub_information::Table_sizes tables() { return impl->table_sizes(); }
    bool tables_empty() {
        auto t = tables();
        return t.links == 0 && t.modes == 0 && t.tcp_nodes == 0 && t.udp_nodes == 0 && t.mcast_ifs == 0;
    }
    int write_text(std::string const& s) { return write(s.data(), static_cast<unsigned>(s.size())); }
    std::vector<std::string> history(unsigned n = 100) {
        Quon36::History h(see_history(n));
        std::vector<std::string> out;
        for (unsigned i = 0; i < h.size(); ++i)
            out.emplace_back(static_cast<char const*>(h[i].data), h[i].size);
        return out;
    }

    Recorder<Info_link_seen> links;
    Recorder<Info_unlink_seen> unlinks;
    Recorder<Seen> connects;
};

inline Frame_fields info_fields(uint8_t type, uint16_t msg_num, uint16_t code = c_info_id) {
    Frame_fields f;
    f.type = type;
    f.code = code;
    f.msg_num = msg_num;
    bool unlink = type == t_info_shutdown || type == t_delegate_info_shutdown || type == t_info_shutdown_udp ||
                  type == t_delegate_info_shutdown_udp;
    f.timeout = unlink ? c_word_infinite : c_word_10s;
    return f;
}

// Sends a link request and returns the reply (or nothing by the deadline).
inline std::optional<Frame> info_link(Raw_client& c, uint8_t type, uint16_t msg_num = 1, uint16_t code = c_info_id) {
    if (!c.send(info_fields(type, msg_num, code))) return std::nullopt;
    return c.next();
}

// A raw proxy linked in TCP mode (96) or as multicast subscriber (112), after the stub heard of
// its connection.
inline Raw_client linked_info_client(Info_stub& stub, uint16_t port, bool tcp, uint16_t code = c_info_id,
                                     unsigned stub_ip = loopback()) {
    std::size_t before = stub.connects.size();
    Raw_client c = Raw_client::connect(port, "raw-proxy", stub_ip);
    EXPECT_TRUE(stub.connects.wait_for(before + 1));
    auto reply = info_link(c, tcp ? t_info_connect : t_info_connect_udp, 1, code);
    EXPECT_TRUE(reply.has_value());
    if (reply) {
        EXPECT_EQ(reply->type(), tcp ? t_info_connect_return : t_info_connect_udp_return);
    }
    return c;
}

inline Address at(Raw_client const& c) { return Address(loopback(), c.local_port()); }

inline unsigned group_of(uint16_t port, uint16_t id) {
    return ::inet_addr(("232." + std::to_string(port & 255) + "." + std::to_string(id >> 8) + "." +
                        std::to_string(id & 255))
                           .c_str());
}

// A raw socket on the group of (port, id) with the stub at 127.0.0.1 as source, joined on lo.
inline Raw_udp group_member(uint16_t port, uint16_t id = c_info_id) {
    unsigned group = group_of(port, id);
    Raw_udp u = Raw_udp::open(group, port);
    EXPECT_TRUE(u.ok()) << "cannot bind the group's port " << port;
    if (u.ok()) {
        EXPECT_EQ(u.join(group, loopback(), loopback()), 0) << "cannot join the group";
    }
    return u;
}

// The next datum (101 or 118) on a raw proxy's connection.
inline std::optional<Frame> next_datum(Raw_client& c, Clock::time_point deadline = Clock::now() + c_deadline) {
    return c.next_matching([](Frame const& f) { return f.type() == t_info_sync || f.type() == t_info_udp; },
                           deadline);
}

inline std::string text_of(std::vector<uint8_t> const& b, std::size_t from = 0) {
    return from >= b.size() ? std::string() : std::string(b.begin() + static_cast<std::ptrdiff_t>(from), b.end());
}

// No datagram within the window.
inline bool group_quiet(Raw_udp& u, std::chrono::milliseconds window) {
    return !u.receive(Clock::now() + window).has_value();
}

} // namespace stub_test

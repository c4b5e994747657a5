// An information proxy that records its callbacks, linked to a raw stub that answers its link
// requests, and a raw sender of the stub's multicast datagrams, for the information tests of this
// directory.
#pragma once

#include "tests/SDK/Proxy/event_proxy.h"
#include "tests/support/library_state.h"
#include "tests/support/raw_stub.h"

#include <cmath>
#include <string>

#include "src/Quon/INet_Relay/EPoll/relay.h"

namespace proxy_information_support {

using namespace stub_test;
using proxy_event_support::Link_reply;

// Port & 255 of the stub, then the id: 232.(port & 255).1.2.
constexpr uint16_t c_info_id = 0x0102;
constexpr uint8_t t_connect = 96, t_connect_return = 97, t_connect_error_return = 98, t_disconnect = 99,
                  t_shutdown = 100, t_sync = 101, t_delegate_connect = 104, t_delegate_connect_return = 105,
                  t_delegate_connect_error_return = 106, t_delegate_shutdown = 108, t_connect_udp = 112,
                  t_connect_udp_return = 113, t_connect_udp_error_return = 114, t_disconnect_udp = 115,
                  t_shutdown_udp = 116, t_udp = 118, t_delegate_connect_udp = 120,
                  t_delegate_connect_udp_return = 121, t_delegate_connect_udp_error_return = 122,
                  t_delegate_shutdown_udp = 124;
constexpr double c_infinite_period = 4290772992.0;

namespace code {
constexpr int empty_history = static_cast<int>(0xD0000004u);
constexpr int boundout = static_cast<int>(0xC0000002u);
constexpr int busy = static_cast<int>(0x80000006u);
constexpr int already_connected = static_cast<int>(0xC0000007u);
constexpr int not_support_code = static_cast<int>(0x80000003u);
} // namespace code

inline std::vector<uint8_t> bytes(std::string const& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct Sync_seen {
    unsigned char model = 0;
    double period = 0.0;
    bool null = false;
    std::vector<uint8_t> data;
};

class Info_proxy : public Quon36::Proxy_information {
public:
    explicit Info_proxy(uint16_t id = c_info_id) : Quon36::Proxy_information(id) {}
    ~Info_proxy() override { stop(); }
    void on_connect() override { connects.add(1); }
    void on_disconnect() override { disconnects.add(1); }
    void on_unlink(int error) override { unlinks.add(error); }
    void on_link(unsigned short msg_num, int result, double) override { replies.add(Link_reply{msg_num, result}); }
    void on_sync(Quon36::Sync_model model, double, double period, void const* data, unsigned len) override {
        auto const* b = static_cast<uint8_t const*>(data);
        syncs.add(Sync_seen{model, period, data == nullptr,
                            b == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(b, b + len)});
    }

    Recorder<int> connects, disconnects, unlinks;
    Recorder<Link_reply> replies;
    Recorder<Sync_seen> syncs;
};

// The data of a history, newest first; "null" for a null snapshot.
inline std::vector<std::string> values_of(Quon36::Letter_case* snapshot) {
    if (snapshot == nullptr) return {"null"};
    Quon36::History h(snapshot);
    std::vector<std::string> out;
    for (unsigned i = 0; i < h.size(); ++i) {
        auto const* p = static_cast<char const*>(h[i].data);
        out.emplace_back(p == nullptr ? "" : std::string(p, h[i].size));
    }
    return out;
}

inline unsigned stub_ip() { return raw_wire::ip_of(raw_wire::c_stub_host); }

// The stub's group for an endpoint id.
inline unsigned group_of(uint16_t port, uint16_t id) {
    return ::inet_addr((std::to_string(232) + "." + std::to_string(port & 255) + "." + std::to_string(id >> 8) + "." +
                        std::to_string(id & 255))
                           .c_str());
}

// The kernel's count of sockets joined to the stub's group with the stub as source.
inline unsigned members(uint16_t port, uint16_t id = c_info_id) {
    return raw_wire::source_memberships(group_of(port, id), stub_ip());
}

class Information_test : public Library_test {
protected:
    void TearDown() override {
        EXPECT_EQ(raw_wire::source_memberships(), 0u) << "a membership outlived its proxy";
        Library_test::TearDown();
    }

    Raw_stub connect(raw_wire::Raw_site& site, Info_proxy& proxy, char const* user = "infop") {
        Raw_stub stub = raw_wire::link_raw_stub(site, proxy, user, udp_port_);
        EXPECT_TRUE(proxy.connects.wait_for(1));
        return stub;
    }
    // An awaited link in the transport the stub accepts; the request it answered, or nothing.
    static std::optional<Frame> link(Raw_stub& stub, Info_proxy& proxy, bool tcp) {
        Quon36::Promise* promise = proxy.async_link(tcp, 10.0);
        auto asked = stub.next();
        if (!asked) {
            ADD_FAILURE() << "no link request";
            proxy.await_link_return(promise, nullptr);
            return std::nullopt;
        }
        EXPECT_EQ(asked->type(), tcp ? t_connect : t_connect_udp);
        EXPECT_TRUE(stub.answer_information_link(*asked));
        EXPECT_EQ(proxy.await_link_return(promise, nullptr), 0);
        EXPECT_TRUE(proxy.is_linked());
        return asked;
    }
    Raw_stub connect_linked(raw_wire::Raw_site& site, Info_proxy& proxy, bool tcp) {
        Raw_stub stub = connect(site, proxy);
        link(stub, proxy, tcp);
        return stub;
    }
    // A datum as the stub builds it.
    static Frame_fields datum(uint8_t type, uint16_t msg_num, std::vector<uint8_t> data,
                              uint16_t timeout = c_word_infinite, uint16_t id = c_info_id) {
        Frame_fields f;
        f.type = type;
        f.timeout = timeout;
        f.code = id;
        f.msg_num = msg_num;
        f.data = std::move(data);
        return f;
    }
    static Frame_fields from_stub(uint8_t type, uint16_t msg_num) {
        Frame_fields f;
        f.type = type;
        f.timeout = c_word_infinite;
        f.code = c_info_id;
        f.msg_num = msg_num;
        return f;
    }
};

// The stub's multicast side: a socket at the stub's address and port, sending to its groups.
class Stub_sender {
public:
    explicit Stub_sender(uint16_t port) : port_(port), udp_(Raw_udp::open(stub_ip(), port)) {
        if (udp_.ok()) {
            EXPECT_EQ(udp_.set_multicast_if(stub_ip()), 0);
        }
    }
    bool ok() const { return udp_.ok(); }
    bool send(Frame_fields const& f, uint16_t id = c_info_id) {
        return udp_.send_to(group_of(port_, id), port_, raw_wire::make_frame(f));
    }

private:
    uint16_t port_;
    Raw_udp udp_;
};

} // namespace proxy_information_support

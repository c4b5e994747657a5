// The library's command proxy (tests/SDK/Proxy/command_proxy.h) and the library's command stub
// (tests/SDK/Stub/command_support.h) of one id, linked in one process, for the end-to-end command
// tests of this directory.
#pragma once

#include "tests/SDK/Proxy/command_proxy.h"
#include "tests/SDK/Stub/command_support.h"

#include <string>
#include <vector>

#include "core/packet.h"

namespace command_end_to_end {

using proxy_command_support::c_on_post;
using proxy_command_support::c_on_timer;
using proxy_command_support::Command_proxy;
using proxy_command_support::values_of;
using stub_test::c_infinite_seconds;
using stub_test::Command_stub;
using stub_test::Command_unlink_seen;
using stub_test::Library_test;
using stub_test::Sync_seen;
using Quon36::Address;
namespace code = proxy_command_support::code;
namespace err = stub_test::err;

// Both sides use the proxy's id.
constexpr uint16_t c_id = proxy_command_support::c_command_id;
constexpr uint8_t t_sync = proxy_command_support::t_command_sync;
constexpr uint8_t t_udp = proxy_command_support::t_command_udp;
constexpr double c_budget = 5.0;

inline std::vector<uint8_t> bytes(std::string const& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline std::vector<std::string> texts_of(std::vector<std::vector<uint8_t>> const& values) {
    std::vector<std::string> out;
    for (auto const& v : values) out.emplace_back(v.begin(), v.end());
    return out;
}

// A proxy as the stub's snapshots and reads name it: by its announced name alone.
inline Address by_name(char const* name) { return Address(0, 0, name); }

// One value the stub keeps, with its message's type and number.
struct Kept {
    uint8_t type = 0;
    uint16_t number = 0;
    std::string value;
};

inline std::vector<Kept> kept_by(Quon36::Stub_command& stub, Address from, unsigned n) {
    Quon36::Letter_case* snapshot = stub.see_history(from, n);
    std::vector<Kept> out;
    if (snapshot == nullptr) return out;
    Quon36::History adopted(snapshot);
    for (unsigned i = 0; i < adopted.size(); ++i) {
        Quon36::History_item item = adopted[i];
        Quon36::Packet const* p = snapshot->items[i].get_header_packet();
        auto const* text = static_cast<char const*>(item.data);
        std::string value = text == nullptr ? "" : std::string(text, item.size);
        out.push_back(Kept{static_cast<uint8_t>(p->header.type), p->header.msg_num, value});
    }
    return out;
}

class End_to_end_test : public Library_test {
protected:
    // Starts the stub once, on a port of the system's choice, and connects and links the proxy
    // to it under `user` through `host`. One process holds one proxy per stub address: a second
    // proxy of the same stub takes another loopback address.
    ::testing::AssertionResult link(Command_stub& stub, Command_proxy& proxy, std::string const& user,
                                    std::string const& host = "127.0.0.1") {
        if (!stub.is_started()) port_ = start(stub);
        if (port_ == 0) return ::testing::AssertionFailure() << "the stub did not start";
        std::size_t connects = proxy.connects.size();
        int err = proxy.start((user + "@" + host + ":" + std::to_string(port_)).c_str());
        if (err != 0) return ::testing::AssertionFailure() << "start: " << Quon36::get_err_str(err);
        if (!proxy.connects.wait_for(connects + 1)) return ::testing::AssertionFailure() << "never connected";
        err = proxy.await_link_return(proxy.async_link(c_budget), nullptr);
        if (err != 0) return ::testing::AssertionFailure() << "link: " << Quon36::get_err_str(err);
        return ::testing::AssertionSuccess();
    }

    uint16_t port_ = 0;
};

} // namespace command_end_to_end

// The library's command proxy (tests/SDK/Proxy/command_proxy.h) and the library's command stub
// (tests/SDK/Stub/command_support.h) of one id, linked in one process, for the end-to-end command
// tests of this directory.
#pragma once

#include "tests/SDK/Proxy/command_proxy.h"
#include "tests/SDK/Proxy/end_to_end.h"
#include "tests/SDK/Stub/command_support.h"

#include <string>
#include <vector>

namespace command_end_to_end {

using proxy_command_support::c_on_post;
using proxy_command_support::c_on_timer;
using proxy_command_support::Command_proxy;
using proxy_command_support::values_of;
using end_to_end::Kept;
using end_to_end::kept_of;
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
using end_to_end::c_budget;

inline std::vector<uint8_t> bytes(std::string const& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline std::vector<std::string> texts_of(std::vector<std::vector<uint8_t>> const& values) {
    std::vector<std::string> out;
    for (auto const& v : values) out.emplace_back(v.begin(), v.end());
    return out;
}

// A proxy as the stub's snapshots and reads name it: by its announced name alone.
inline Address by_name(char const* name) { return Address(0, 0, name); }

inline std::vector<Kept> kept_by(Quon36::Stub_command& stub, Address from, unsigned n) {
    return kept_of(stub.see_history(from, n));
}

class End_to_end_test : public end_to_end::End_to_end_test {
protected:
    // Connects as the common fixture does, then links.
    ::testing::AssertionResult link(Command_stub& stub, Command_proxy& proxy, std::string const& user,
                                    std::string const& host = "127.0.0.1") {
        ::testing::AssertionResult connected = connect(stub, proxy, user, host);
        if (!connected) return connected;
        int err = proxy.await_link_return(proxy.async_link(c_budget), nullptr);
        if (err != 0) return ::testing::AssertionFailure() << "link: " << Quon36::get_err_str(err);
        return ::testing::AssertionSuccess();
    }
};

} // namespace command_end_to_end

// A library stub and a library proxy of one endpoint kind, started and connected in one process,
// for the end-to-end tests of this directory.
#pragma once

#include "tests/SDK/Stub/stub_support.h"

#include <string>
#include <vector>

#include "core/packet.h"

namespace end_to_end {

constexpr double c_budget = 5.0;

// One datum or value a history keeps, with its message's type and number.
struct Kept {
    uint8_t type = 0;
    uint16_t number = 0;
    std::string value;
};

// A snapshot's entries, newest first (it is adopted and released); none for a null snapshot.
inline std::vector<Kept> kept_of(Quon36::Letter_case* snapshot) {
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

class End_to_end_test : public stub_test::Library_test {
protected:
    // Starts the stub once, on a port of the system's choice, and connects the proxy to it under
    // `user` through `host`. One process holds one proxy per stub address: a second proxy of the
    // same stub takes another local address.
    template <class Stub, class Proxy>
    ::testing::AssertionResult connect(Stub& stub, Proxy& proxy, std::string const& user,
                                       std::string const& host = "127.0.0.1") {
        if (!stub.is_started()) port_ = start(stub);
        if (port_ == 0) return ::testing::AssertionFailure() << "the stub did not start";
        std::size_t connects = proxy.connects.size();
        int err = proxy.start((user + "@" + host + ":" + std::to_string(port_)).c_str());
        if (err != 0) return ::testing::AssertionFailure() << "start: " << Quon36::get_err_str(err);
        if (!proxy.connects.wait_for(connects + 1)) return ::testing::AssertionFailure() << "never connected";
        return ::testing::AssertionSuccess();
    }

    uint16_t port_ = 0;
};

} // namespace end_to_end

// Named-stub datagrams built by hand, as another process would send them: the 20-byte header of
// type 3 (code 1 a table, code 2 a request) and the payload laid out byte by byte.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/raw_wire.h"

namespace raw_wire {

constexpr uint16_t c_code_named_table = 1;
constexpr uint16_t c_code_name_request = 2;

struct Named {
    std::string name;
    uint16_t port;
};

// count, stride, 4 reserved bytes, then entries of 8 zero bytes, the port and the name copied up
// to the end of its entry (so a name that fills the room has no zero byte); `count` may claim
// another number of entries than there are.
inline std::vector<uint8_t> named_table(std::vector<Named> const& entries, std::size_t stride, int count = -1) {
    std::vector<uint8_t> p(8 + entries.size() * stride, 0);
    put16(&p[0], static_cast<uint16_t>(count < 0 ? entries.size() : static_cast<std::size_t>(count)));
    put16(&p[2], static_cast<uint16_t>(stride));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        uint8_t* at = &p[8 + i * stride];
        put16(at + 8, entries[i].port);
        std::memcpy(at + 10, entries[i].name.data(), std::min(entries[i].name.size(), stride - 10));
    }
    return p;
}

inline std::vector<uint8_t> name_request(std::string const& name) {
    std::vector<uint8_t> p(name.begin(), name.end());
    p.push_back(0);
    return p;
}

inline Frame named_frame(uint16_t code, std::vector<uint8_t> payload) {
    Frame_fields f;
    f.type = type::ctrl_datagram;
    f.gate_port = 0;
    f.timeout = c_word_infinite;
    f.code = code;
    f.msg_num = 0;
    f.data = std::move(payload);
    return make_frame(f);
}

// One table announcing `entries`, with the smallest stride that holds every name and its zero.
inline Frame announcement(std::vector<Named> const& entries) {
    std::size_t longest = 0;
    for (Named const& e : entries) longest = std::max(longest, e.name.size());
    return named_frame(c_code_named_table, named_table(entries, longest + 11));
}

inline std::string dotted(unsigned ip) {
    in_addr a{};
    a.s_addr = ip;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

} // namespace raw_wire

// Payloads of named-stub datagrams (type 3): a table of stub names with their ports (code 1) and a
// request for one name (code 2). Pure functions, so the parsers can be fuzzed alone.
//
// Table: count (2 bytes), stride (2), 4 reserved bytes, then `count` entries of `stride` bytes:
// 8 zero bytes, the port (2), the name zero-terminated and zero-padded to the end of the entry.
// Numbers are little-endian. Request: the name and its zero byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/header.h"

namespace Quon36 {

// The largest payload one datagram carries (a UDP datagram less the 20-byte header).
constexpr std::size_t c_max_named_payload = 65507 - sizeof(Header);
constexpr std::size_t c_named_table_head = 8;
constexpr std::size_t c_named_entry_head = 10;
// The longest stub name that fits one entry of one datagram.
constexpr std::size_t c_max_stub_name = c_max_named_payload - c_named_table_head - c_named_entry_head - 1;
// A received table naming more entries than this is refused whole.
constexpr std::size_t c_max_named_entries = 4096;

// The directory of learnt names holds at most this many addresses, and at most this many bytes
// of names and entries (each name charged its length and c_directory_name_cost, each address
// c_directory_address_cost): room for every one of those addresses under a name of its own of up
// to 350 bytes, while datagrams of 64 KB names cannot pin more than this.
constexpr std::size_t c_max_directory_addresses = 1u << 16;
constexpr std::size_t c_max_directory_bytes = 32u << 20;
constexpr std::size_t c_directory_name_cost = 96;
constexpr std::size_t c_directory_address_cost = 64;

struct Named_entry {
    std::string name;
    uint16_t port;
};

// The payloads announcing `stubs` (in the order given), every entry `max_name_len` + 11 bytes
// long, as many entries per payload as one datagram holds. Names longer than max_name_len are cut.
std::vector<std::vector<uint8_t>> build_named_tables(std::vector<Named_entry> const& stubs, std::size_t max_name_len);

// The answer to a request whose payload was `request_size` bytes: one entry, stride
// request_size + 10.
std::vector<uint8_t> build_named_answer(std::string const& name, uint16_t port, std::size_t request_size);

std::vector<uint8_t> build_name_request(std::string const& name);

// False, with `out` empty, for anything malformed: a table shorter than its head, a stride below
// 11, entries beyond the payload or beyond c_max_named_entries, a name without its zero byte.
bool parse_named_table(uint8_t const* payload, std::size_t size, std::vector<Named_entry>* out);
// False for an empty payload or a name without its zero byte.
bool parse_name_request(uint8_t const* payload, std::size_t size, std::string* name);

} // namespace Quon36

/*
 * Encodes and decodes named-stub payloads byte by byte, little-endian, so the result does not
 * depend on host order. build_named_tables splits the stubs into tables of equal-stride entries,
 * build_named_answer makes a one-entry table sized from the request, and both parsers check every
 * count and length against the payload before reading any entry.
 */
#include <algorithm>
#include <cstring>

#include "src/Quon/Quon_processor/named_stubs.h"

namespace Quon36 {

namespace {

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t get16(uint8_t const* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Writes one entry at `at` (already zeroed): the port and the name cut to the entry.
void put_entry(uint8_t* at, std::size_t stride, Named_entry const& entry) {
    put16(at + 8, entry.port);
    // Room leaves the entry's last byte zero, so a cut name stays terminated: with stride 15,
    // "pumping" is written as "pump".
    std::size_t room = stride - c_named_entry_head - 1;
    std::memcpy(at + c_named_entry_head, entry.name.data(), std::min(entry.name.size(), room));
}

} // namespace

std::vector<std::vector<uint8_t>> build_named_tables(std::vector<Named_entry> const& stubs, std::size_t max_name_len) {
    std::vector<std::vector<uint8_t>> tables;
    if (stubs.empty()) return tables;
    // A max_name_len of 5 gives a stride of 16.
    std::size_t stride = std::min(max_name_len, c_max_stub_name) + c_named_entry_head + 1;
    // As many whole entries as fit after the head, and never more than the parsers accept.
    std::size_t per_table = std::min((c_max_named_payload - c_named_table_head) / stride, c_max_named_entries);
    for (std::size_t first = 0; first < stubs.size(); first += per_table) {
        std::size_t count = std::min(per_table, stubs.size() - first);
        // Every byte is written: the reserved word and the padding are zeros.
        std::vector<uint8_t> table(c_named_table_head + count * stride, 0);
        put16(&table[0], static_cast<uint16_t>(count));
        put16(&table[2], static_cast<uint16_t>(stride));
        for (std::size_t i = 0; i < count; ++i)
            put_entry(&table[c_named_table_head + i * stride], stride, stubs[first + i]);
        tables.push_back(std::move(table));
    }
    return tables;
}

std::vector<uint8_t> build_named_answer(std::string const& name, uint16_t port, std::size_t request_size) {
    // The request holds the name and at least its zero byte, so the name always fits uncut.
    std::size_t stride = request_size + c_named_entry_head;
    std::vector<uint8_t> table(c_named_table_head + stride, 0);
    put16(&table[0], 1);
    put16(&table[2], static_cast<uint16_t>(stride));
    put_entry(&table[c_named_table_head], stride, Named_entry{name, port});
    return table;
}

std::vector<uint8_t> build_name_request(std::string const& name) {
    std::vector<uint8_t> request(name.begin(), name.end());
    request.push_back(0);
    return request;
}

bool parse_named_table(uint8_t const* payload, std::size_t size, std::vector<Named_entry>* out) {
    out->clear();
    if (payload == nullptr || size < c_named_table_head) return false;
    std::size_t count = get16(payload);
    std::size_t stride = get16(payload + 2);
    if (stride < c_named_entry_head + 1 || count > c_max_named_entries) return false;
    // The count is at most 4096 and the stride below 65536, so the product cannot overflow, and
    // size is at least 8, so the subtraction cannot wrap.
    if (count * stride > size - c_named_table_head) return false;
    out->reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        uint8_t const* entry = payload + c_named_table_head + i * stride;
        char const* text = reinterpret_cast<char const*>(entry + c_named_entry_head);
        std::size_t room = stride - c_named_entry_head;
        std::size_t length = strnlen(text, room);
        // A name with no zero byte inside its entry refuses the whole table.
        if (length == room) {
            out->clear();
            return false;
        }
        out->push_back(Named_entry{std::string(text, length), get16(entry + 8)});
    }
    return true;
}

bool parse_name_request(uint8_t const* payload, std::size_t size, std::string* name) {
    if (payload == nullptr || size == 0) return false;
    char const* text = reinterpret_cast<char const*>(payload);
    std::size_t length = strnlen(text, size);
    // No zero byte in the whole payload: refused, and name is not touched.
    if (length == size) return false;
    name->assign(text, length);
    return true;
}

} // namespace Quon36

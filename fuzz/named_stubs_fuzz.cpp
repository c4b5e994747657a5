// Any bytes as the payload of a named-stub table and of a name request: the parsers stay within
// the bytes given, accept exactly the well-formed payloads with exactly the entries a plain
// reading of the layout gives, and what they accept survives a round trip through the builders.
//
// Table: count (2), stride (2), 4 reserved bytes, then count entries of stride bytes: 8 bytes
// not looked at, the port (2), the name zero-terminated within the entry. Well formed: a stride
// of at least 11, at most 4096 entries, every entry within the payload, every name terminated.
// Request: the name and its zero byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/Quon/Quon_processor/named_stubs.h"

namespace {

using namespace Quon36;

void require(bool invariant) {
    if (!invariant) std::abort();
}

unsigned le16(uint8_t const* p) { return p[0] | p[1] << 8; }

// The entries of a well-formed table, read straight off the layout; false when it is malformed.
bool model_table(uint8_t const* p, std::size_t n, std::vector<Named_entry>* out) {
    if (n < 8) return false;
    std::size_t const count = le16(p), stride = le16(p + 2);
    if (stride < 11 || count > 4096 || count * stride > n - 8) return false;
    for (std::size_t i = 0; i < count; ++i) {
        uint8_t const* e = p + 8 + i * stride;
        std::size_t len = 0;
        while (len < stride - 10 && e[10 + len] != 0) ++len;
        if (len == stride - 10) return false;
        out->push_back(Named_entry{std::string(reinterpret_cast<char const*>(e + 10), len),
                                   static_cast<uint16_t>(le16(e + 8))});
    }
    return true;
}

void check_table(uint8_t const* data, std::size_t size) {
    // An exact-size copy, so reading past the payload is caught by AddressSanitizer.
    std::vector<uint8_t> payload(data, data + size);
    std::vector<Named_entry> entries, want;
    bool const accepted = parse_named_table(payload.data(), payload.size(), &entries);
    bool const well_formed = model_table(data, size, &want);
    require(accepted == well_formed);
    if (!accepted) {
        require(entries.empty());
        return;
    }
    require(entries.size() == want.size());
    for (std::size_t i = 0; i < want.size(); ++i) require(entries[i].name == want[i].name && entries[i].port == want[i].port);
    std::size_t longest = 0;
    for (Named_entry const& e : entries) longest = std::max(longest, e.name.size());
    if (entries.empty() || longest > c_max_stub_name) return;
    // What was accepted is announced again unchanged, in the layout read above.
    std::vector<std::vector<uint8_t>> tables = build_named_tables(entries, longest);
    std::vector<Named_entry> again;
    for (auto const& table : tables) {
        require(table.size() <= c_max_named_payload);
        require(table.size() >= 8 && le16(table.data() + 2) == longest + 11 &&
                table.size() == 8 + le16(table.data()) * (longest + 11));
        std::vector<Named_entry> part;
        require(model_table(table.data(), table.size(), &part));
        require(parse_named_table(table.data(), table.size(), &part));
        again.insert(again.end(), part.begin(), part.end());
    }
    require(again.size() == entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        require(again[i].name == entries[i].name && again[i].port == entries[i].port);
}

void check_request(uint8_t const* data, std::size_t size) {
    std::vector<uint8_t> payload(data, data + size);
    std::string name;
    void const* zero = size == 0 ? nullptr : std::memchr(data, 0, size);
    bool const accepted = parse_name_request(payload.data(), payload.size(), &name);
    require(accepted == (zero != nullptr));
    if (!accepted) return;
    require(name == std::string(reinterpret_cast<char const*>(data), static_cast<uint8_t const*>(zero) - data));
    if (size + 18 > c_max_named_payload) return;
    // The answer: count 1, stride the request's size + 10, the port, the name.
    std::vector<uint8_t> answer = build_named_answer(name, 9000, size);
    require(answer.size() == size + 18 && le16(answer.data()) == 1 && le16(answer.data() + 2) == size + 10);
    require(le16(answer.data() + 16) == 9000 && std::memcmp(answer.data() + 18, name.data(), name.size()) == 0);
    std::vector<Named_entry> entries;
    require(parse_named_table(answer.data(), answer.size(), &entries));
    require(entries.size() == 1 && entries[0].name == name && entries[0].port == 9000);
    // A request built for the name is read back as the same name.
    std::vector<uint8_t> request = build_name_request(name);
    require(request.size() == name.size() + 1 && request.back() == 0);
    std::string back;
    require(parse_name_request(request.data(), request.size(), &back) && back == name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    check_table(data, size);
    check_request(data, size);
    return 0;
}

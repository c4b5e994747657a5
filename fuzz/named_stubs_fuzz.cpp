// Any bytes as the payload of a named-stub table and of a name request: the parsers stay within
// the bytes given, and what they accept survives a round trip through the builders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "src/Quon/Quon_processor/named_stubs.h"

namespace {

using namespace Quon36;

void require(bool invariant) {
    if (!invariant) std::abort();
}

void check_table(uint8_t const* data, std::size_t size) {
    // An exact-size copy, so reading past the payload is caught by AddressSanitizer.
    std::vector<uint8_t> payload(data, data + size);
    std::vector<Named_entry> entries;
    if (!parse_named_table(payload.data(), payload.size(), &entries)) {
        require(entries.empty());
        return;
    }
    require(entries.size() <= c_max_named_entries);
    std::size_t longest = 0;
    for (Named_entry const& e : entries) longest = std::max(longest, e.name.size());
    if (entries.empty() || longest > c_max_stub_name) return;
    // What was accepted is announced again unchanged.
    std::vector<std::vector<uint8_t>> tables = build_named_tables(entries, longest);
    std::vector<Named_entry> again;
    for (auto const& table : tables) {
        require(table.size() <= c_max_named_payload);
        std::vector<Named_entry> part;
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
    if (!parse_name_request(payload.data(), payload.size(), &name)) return;
    require(name.size() < size && std::memchr(name.data(), 0, name.size()) == nullptr);
    std::vector<uint8_t> answer = build_named_answer(name, 9000, size);
    std::vector<Named_entry> entries;
    require(parse_named_table(answer.data(), answer.size(), &entries));
    require(entries.size() == 1 && entries[0].name == name && entries[0].port == 9000);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    check_table(data, size);
    check_request(data, size);
    return 0;
}

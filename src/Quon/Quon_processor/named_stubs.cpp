// The named-stub directory: announcing local stub names, learning and aging what others announce,
// answering and sending name requests, and the public snapshot.
#include "src/Quon/Quon_processor/named_stubs.h"

#include <cfloat>
#include <cstring>
#include <stdexcept>

#include "core/memory.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

namespace {

// Learnt addresses start with this many countdowns; each countdown_remote_stubes_info call takes
// one away, so an address not heard again within eight calls is dropped, and hearing it again
// resets it to 8.
constexpr int c_named_lifetime = 8;

// One named-stub datagram from the announcement port to `ip`; false when there was no memory
// for it (it is then dropped silently).
bool send_named_datagram(unsigned short udp_port, uint16_t code, std::vector<uint8_t> const& payload, unsigned ip) {
    Token token;
    // The header comes first; if the data block then fails, the header is freed before returning
    // false. An empty payload goes out as a header alone.
    if (token.alloc_header() != 0) return false;
    if (!payload.empty() && token.alloc_data(static_cast<unsigned>(payload.size())) != 0) {
        token.free();
        return false;
    }
    if (!payload.empty()) std::memcpy(token.get_data(), payload.data(), payload.size());
    Packet* packet = token.get_header_packet();
    packet->initialize_packet(::inet_addr(127, 0, 0, 1), steady_clock::now(), DBL_MAX);
    packet->initialize_header(static_cast<unsigned>(payload.size()), 0, EMsg::ctrl_datagram, code, 0);
    packet->src = Address(::inet_addr(127, 0, 0, 1), udp_port);
    // Source and destination use the same udp_port, so answers to a request go back to the port
    // the requester sends from.
    packet->dst = Address(ip, udp_port);
    packet->header.client_gate_port = 0;
    send_udp(token, packet); // the relay releases what it cannot send
    return true;
}

std::vector<uint8_t> payload_of(Token token, Packet const* packet) {
    if (!token.has_data() || packet->header.data_size == 0) return {};
    auto const* bytes = static_cast<uint8_t const*>(token.get_data());
    // Bounded by both the header's declared size and the data block actually held, so a header
    // claiming more bytes than arrived cannot read past the block.
    unsigned size = std::min(packet->header.data_size, get_data_size(token.data));
    return std::vector<uint8_t>(bytes, bytes + size);
}

} // namespace

void Quon_processor::broadcast_local_stubes_info() {
    std::vector<Named_entry> stubs;
    for (auto const& entry : local_stub_names) stubs.push_back(Named_entry{entry.first, entry.second});
    // With no named local stub, nothing is sent at all.
    if (stubs.empty()) return;
    // Every entry is padded to max_name_len + 11 bytes, the longest name ever created setting the
    // stride; more stubs than one datagram holds come back as several tables.
    std::vector<std::vector<uint8_t>> tables = build_named_tables(stubs, max_name_len);
    std::vector<IP4_if_config> interfaces;
    get_ip4_if_table(&interfaces);
    std::vector<unsigned> destinations;
    for (IP4_if_config const& i : interfaces) destinations.push_back(i.broadcast);
    // Every table goes to each interface's broadcast address and then to the loopback broadcast:
    // two interfaces and two tables make six datagrams.
    destinations.push_back(::inet_addr(127, 255, 255, 255)); // this host hears itself
    for (unsigned destination : destinations) {
        for (auto const& table : tables) send_named_datagram(udp_port, c_mccr_named_stubs, table, destination);
    }
}

void Quon_processor::countdown_remote_stubes_info() {
    for (auto name = remote_stub_names.begin(); name != remote_stub_names.end();) {
        for (auto address = name->second.begin(); address != name->second.end();) {
            // Decremented before the test, so an address at 1 goes on this call; its address cost
            // is given back, as learn_named_stubs charged it.
            if (--address->second <= 0) {
                address = name->second.erase(address);
                --directory_size_;
                directory_bytes_ -= c_directory_address_cost;
            } else {
                ++address;
            }
        }
        if (name->second.empty()) {
            // A name whose last address went gives back its length plus the name cost, matching
            // its charge when first learnt.
            directory_bytes_ -= name->first.size() + c_directory_name_cost;
            name = remote_stub_names.erase(name);
        } else {
            ++name;
        }
    }
}

void Quon_processor::learn_named_stubs(unsigned sender, std::vector<Named_entry> const& entries) {
    for (Named_entry const& entry : entries) {
        Address address(sender, entry.port);
        auto name = remote_stub_names.find(entry.name);
        bool named = name != remote_stub_names.end();
        if (named) {
            auto known = name->second.find(address);
            // A repeated announcement only refreshes the lifetime and costs nothing more.
            if (known != name->second.end()) {
                known->second = c_named_lifetime;
                continue;
            }
        }
        // However many names others announce, and however long, the directory stays bounded.
        std::size_t cost = c_directory_address_cost + (named ? 0 : entry.name.size() + c_directory_name_cost);
        // Written as a subtraction so the sum cannot overflow; an entry that does not fit is
        // skipped, and later, cheaper ones may still be taken.
        if (directory_size_ >= c_max_directory_addresses || cost > c_max_directory_bytes - directory_bytes_) continue;
        if (!named) name = remote_stub_names.emplace(entry.name, std::map<Address, int>()).first;
        name->second.emplace(address, c_named_lifetime);
        ++directory_size_;
        directory_bytes_ += cost;
    }
}

void Quon_processor::on_recv_datagram_named_stubs(Token token, Packet* packet) {
    std::vector<uint8_t> payload = payload_of(token, packet);
    std::vector<Named_entry> entries;
    // A malformed table is dropped whole, and parsing happens before the lock is taken.
    if (!parse_named_table(payload.data(), payload.size(), &entries)) return;
    Library_exclusive lock(this);
    // Addresses pair the datagram's source IP with each entry's port.
    learn_named_stubs(packet->src.ip, entries);
}

// Returns 0 once an answer is sent, and 2 for a malformed request, an oversized answer, an unknown
// name or no memory.
int Quon_processor::on_recv_datagram_request_named_stubs(Token token, Packet* packet) {
    std::vector<uint8_t> payload = payload_of(token, packet);
    std::string name;
    if (!parse_name_request(payload.data(), payload.size(), &name)) return 2;
    // The answer's entry repeats the whole request: one that cannot fit a datagram is not made.
    if (c_named_table_head + c_named_entry_head + payload.size() > c_max_named_payload) return 2;
    unsigned short port = 0;
    {
        Library_exclusive lock(this);
        auto found = local_stub_names.find(name);
        if (found == local_stub_names.end()) return 2;
        port = found->second;
    }
    bool sent = send_named_datagram(udp_port, c_mccr_named_stubs, build_named_answer(name, port, payload.size()),
                                    packet->src.ip);
    return sent ? 0 : 2;
}

void Quon_processor::request_address_to_remote(char const* name, unsigned ip) {
    if (name == nullptr) return;
    send_named_datagram(udp_port, c_mccr_request_named_stubs, build_name_request(name), ip);
}

void Quon_processor::capture_named_addresses(Named_addresses* out) {
    // A null snapshot, or one without its list, is left untouched.
    if (out == nullptr || out->items == nullptr) return;
    Library_exclusive lock(this);
    // Replaced whole under the exclusive lock: one item per learnt name and address, with its
    // remaining countdowns.
    out->items->clear();
    for (auto const& name : remote_stub_names) {
        for (auto const& address : name.second) out->items->push_back(Named_address{name.first, address.second, address.first});
    }
}

// ---------------------------------------------------------------------------------------------
// The public snapshot
// ---------------------------------------------------------------------------------------------

void capture_named_addresses(Named_addresses* out) {
    Quon_processor* processor = gp_processor;
    if (processor == nullptr) {
        // With no processor, the snapshot is emptied rather than left stale.
        if (out != nullptr && out->items != nullptr) out->items->clear();
        return;
    }
    processor->capture_named_addresses(out);
}

// The list is owned by the snapshot and deleted with it.
Named_addresses::Named_addresses() : items(new std::vector<Named_address>()) {}

Named_addresses::~Named_addresses() { delete items; }

unsigned Named_addresses::size() const { return static_cast<unsigned>(items->size()); }

// at() throws std::out_of_range for i at or past size().
char const* Named_addresses::name(unsigned i) const { return items->at(i).name.c_str(); }

Address Named_addresses::addr(unsigned i) const { return items->at(i).addr; }

int Named_addresses::ttl(unsigned i) const { return items->at(i).ttl; }

// Goes through the free function, so it also works when no processor exists.
void Named_addresses::capture() { Quon36::capture_named_addresses(this); }

} // namespace Quon36

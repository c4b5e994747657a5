// The names that records and messages point at: peers' ids and local stub and proxy names. Each
// is counted and goes with its last holder, so a peer inventing names holds only what its own
// connections and messages hold.
//
// A message handed up carries bare pointers to the names of its connection, and may be read long
// after the connection has gone. So the relay pins the names of every message it hands up, together
// with a reference to the message's header block; once that reference is the only one left, the
// processor is done with the message and the pin goes. An arrival's names are its record's own,
// so its pin is kept on the record, under the record's pin_lock; when the record goes, the pins
// still held keep a copy of its names (a grave) until they are done. Messages the relay makes
// itself (cancels, notices) are pinned in one process-wide list.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/Quon/INet_Relay/EPoll/relay_internal.h"

namespace Quon36 {

struct Id_text {
    std::string text;
    long refs = 0;
};

namespace {

struct Pin {
    unsigned header;
    Id_text* names[2];
};

std::mutex g_ids_mutex; // a leaf: only the memory store is used inside it
std::unordered_map<std::string_view, Id_text*> g_by_text; // views into the texts themselves
std::unordered_map<char const*, Id_text*> g_by_address;
std::vector<Pin> g_pins;
std::size_t g_pin_cursor = 0;

// The names of a gone record, kept while messages that arrived on it are held.
struct Grave {
    Id_ref local, remote;
    std::vector<unsigned> headers;
};
std::vector<std::unique_ptr<Grave>> g_graves; // under g_ids_mutex

Id_text* take(char const* text) {
    std::string_view key(text, strnlen(text, Tcp_header::c_max_id_len));
    auto found = g_by_text.find(key);
    Id_text* id = nullptr;
    if (found != g_by_text.end()) {
        id = found->second;
    } else {
        id = new Id_text{std::string(key), 0};
        g_by_text.emplace(std::string_view(id->text), id);
        g_by_address.emplace(id->text.c_str(), id);
    }
    ++id->refs;
    return id;
}

void drop(Id_text* id) {
    if (id == nullptr || --id->refs > 0) return;
    g_by_text.erase(std::string_view(id->text));
    g_by_address.erase(id->text.c_str());
    delete id;
}

Id_text* ours(char const* text) {
    if (text == nullptr) return nullptr;
    auto found = g_by_address.find(text);
    return found == g_by_address.end() ? nullptr : found->second;
}

// A pin of the process-wide list holds its names; one kept on a record or in a grave only its
// header.
unsigned& header_of(Pin& pin) { return pin.header; }
unsigned& header_of(unsigned& header) { return header; }

void unpin(Pin& pin) {
    safe_free_mm(&pin.header);
    drop(pin.names[0]);
    drop(pin.names[1]);
}
void unpin(unsigned& header) { safe_free_mm(&header); }

// Looks at up to `n` of `pins`, round the list from `*cursor`, and lets go of those whose message
// is released.
template <class P>
void prune(std::vector<P>& pins, std::size_t* cursor, std::size_t n) {
    for (std::size_t i = 0; i < n && !pins.empty(); ++i) {
        if (*cursor >= pins.size()) *cursor = 0;
        P& pin = pins[*cursor];
        if (gp_memory == nullptr || gp_memory->get_ref(header_of(pin)) > 1) {
            ++*cursor;
            continue;
        }
        unpin(pin);
        pin = pins.back();
        pins.pop_back();
    }
}

// Lets go of the pin of a message the processor did not take. Most likely the last pin: only
// hand-ups running at the same time come after it.
template <class P>
void unpin_header(std::vector<P>& pins, unsigned header) {
    for (std::size_t i = pins.size(); i-- > 0;) {
        if (header_of(pins[i]) != header) continue;
        unpin(pins[i]);
        pins[i] = pins.back();
        pins.pop_back();
        return;
    }
}

// Under the record's pin_lock.
void prune_arrivals(Epoll_overlapped_tcp* record, std::size_t n) {
    prune(record->pinned, &record->pin_cursor, n);
}

} // namespace

Id_ref::Id_ref(char const* text) {
    if (text == nullptr) return;
    std::lock_guard<std::mutex> lock(g_ids_mutex);
    text_ = take(text);
}

Id_ref::Id_ref(Id_ref const& other) : text_(other.text_) {
    if (text_ == nullptr) return;
    std::lock_guard<std::mutex> lock(g_ids_mutex);
    ++text_->refs;
}

Id_ref& Id_ref::operator=(Id_ref const& other) {
    if (this == &other) return *this;
    Id_ref keep(other);
    std::swap(text_, keep.text_);
    return *this;
}

Id_ref::~Id_ref() {
    if (text_ == nullptr) return;
    std::lock_guard<std::mutex> lock(g_ids_mutex);
    drop(text_);
}

char const* Id_ref::c_str() const { return text_ == nullptr ? nullptr : text_->text.c_str(); }

void pin_names(Token const& token) {
    Packet* packet = token.get_header_packet();
    if (packet == nullptr) return;
    std::lock_guard<std::mutex> lock(g_ids_mutex);
    // Two looks per message keep the list near the number of messages still held.
    prune(g_pins, &g_pin_cursor, 2);
    Pin pin{token.header, {ours(packet->src.id), ours(packet->dst.id)}};
    if (pin.names[0] == nullptr && pin.names[1] == nullptr) return;
    if (safe_add_ref_mm(token.header) == 0) return;
    for (Id_text* id : pin.names)
        if (id != nullptr) ++id->refs;
    g_pins.push_back(pin);
}

void unpin_names(Token const& token) {
    if (!token.has_header()) return;
    std::lock_guard<std::mutex> lock(g_ids_mutex);
    unpin_header(g_pins, token.header);
}

namespace {

void prune_live(Epoll_overlapped_tcp* record) {
    std::lock_guard<std::mutex> lock(record->pin_lock);
    prune_arrivals(record, record->pinned.size());
}

} // namespace

void pin_arrival(Epoll_overlapped_tcp* record, Token const& token) {
    if (!token.has_header() || safe_add_ref_mm(token.header) == 0) return;
    std::lock_guard<std::mutex> lock(record->pin_lock);
    // Two looks per message keep the list near the number of messages still held.
    prune_arrivals(record, 2);
    record->pinned.push_back(token.header);
}

void unpin_arrival(Epoll_overlapped_tcp* record, Token const& token) {
    std::lock_guard<std::mutex> lock(record->pin_lock);
    unpin_header(record->pinned, token.header);
}

void bury_pins(Epoll_overlapped_tcp* record) {
    std::vector<unsigned> held;
    {
        std::lock_guard<std::mutex> lock(record->pin_lock);
        prune_arrivals(record, record->pinned.size());
        held.swap(record->pinned);
    }
    if (held.empty()) return;
    auto grave = std::make_unique<Grave>();
    grave->local = record->local_name;
    grave->remote = record->remote_name;
    grave->headers = std::move(held);
    std::lock_guard<std::mutex> lock(g_ids_mutex);
    g_graves.push_back(std::move(grave));
}

void prune_pins() {
    for_each_record(prune_live);
    std::vector<std::unique_ptr<Grave>> done;
    {
        std::lock_guard<std::mutex> lock(g_ids_mutex);
        prune(g_pins, &g_pin_cursor, g_pins.size());
        for (std::size_t i = 0; i < g_graves.size();) {
            std::size_t cursor = 0;
            prune(g_graves[i]->headers, &cursor, g_graves[i]->headers.size());
            if (!g_graves[i]->headers.empty()) {
                ++i;
                continue;
            }
            done.push_back(std::move(g_graves[i]));
            g_graves[i] = std::move(g_graves.back());
            g_graves.pop_back();
        }
    }
    // Its names go outside the lock: dropping them takes it.
}

void release_pins() {
    std::vector<std::unique_ptr<Grave>> graves;
    {
        std::lock_guard<std::mutex> lock(g_ids_mutex);
        for (Pin& pin : g_pins) unpin(pin);
        g_pins.clear();
        g_pin_cursor = 0;
        graves.swap(g_graves);
    }
    for (auto& grave : graves)
        for (unsigned& header : grave->headers) unpin(header);
}

long live_ids() {
    std::lock_guard<std::mutex> lock(g_ids_mutex);
    return static_cast<long>(g_by_text.size());
}

} // namespace Quon36

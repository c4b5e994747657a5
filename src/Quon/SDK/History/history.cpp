/*
 * Records the block-store serial each library envelope took its references in, so that copying or
 * releasing an envelope only touches references when that store is still the current one. Stamps
 * live in sixteen mutex-guarded shards chosen by envelope address. History copies through
 * copy_envelope and releases through release_envelope, while Read_snapshot frees its unstamped
 * envelope itself. history_item and read_item read a value in place and copy it out, cut to the
 * caller's buffer.
 */
#include "src/Quon/SDK/History/history.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/memory.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/History/history_item.h"

namespace Quon36 {

namespace {

// The store each envelope of the library took its references in, in shards by address, so
// snapshots on different threads seldom wait for one another.
struct alignas(64) Stamps {
    std::mutex mutex;
    std::unordered_map<Letter_case const*, uint64_t> serials;
};
constexpr std::size_t c_stamp_shards = 16;
Stamps g_stamps[c_stamp_shards];

// Dividing by alignof(max_align_t) drops low address bits that aligned allocations share. Example:
// with an alignment of 16, address 4144 gives 259, and 259 % 16 puts it in shard 3.
Stamps& stamps_of(Letter_case const* envelope) {
    auto at = reinterpret_cast<std::uintptr_t>(envelope);
    return g_stamps[(at / alignof(std::max_align_t)) % c_stamp_shards];
}

void stamp(Letter_case const* envelope, uint64_t serial) {
    Stamps& shard = stamps_of(envelope);
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.serials[envelope] = serial;
}

// The envelope's stamp, forgotten; 0 for an envelope the library did not make.
uint64_t unstamp(Letter_case const* envelope) {
    Stamps& shard = stamps_of(envelope);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto found = shard.serials.find(envelope);
    // Not found returns 0, the same value that marks an unstamped envelope.
    if (found == shard.serials.end()) return 0;
    uint64_t serial = found->second;
    shard.serials.erase(found);
    return serial;
}

uint64_t stamp_of(Letter_case const* envelope) {
    Stamps& shard = stamps_of(envelope);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto found = shard.serials.find(envelope);
    return found == shard.serials.end() ? 0 : found->second;
}

// Unstamped: references are added unconditionally. Stamped: they are added only while a processor
// exists and its serial still matches; either way the copy gets the same stamp, so releasing it
// applies the same test.
Letter_case* copy_envelope(Letter_case const* from) {
    if (from == nullptr) return nullptr;
    uint64_t serial = stamp_of(from);
    if (serial == 0) {
        auto* copy = new Letter_case(*from);
        for (Token const& t : copy->items) safe_add_ref_token(t);
        return copy;
    }
    // The store stays while the references are taken; a copy of a gone store's tokens only
    // carries them, stamped alike, to be forgotten.
    Library_use use;
    auto* copy = new Letter_case(*from);
    if (use.processor() != nullptr && memory_serial() == serial)
        for (Token const& t : copy->items) safe_add_ref_token(t);
    stamp(copy, serial);
    return copy;
}

} // namespace

Letter_case* new_envelope(bool stamped) {
    auto* envelope = new Letter_case;
    if (stamped) stamp(envelope, memory_serial());
    return envelope;
}

Letter_case* new_envelope(std::deque<Token> const& values, unsigned n, bool stamped) {
    Letter_case* envelope = new_envelope(stamped);
    for (Token const& t : values) {
        // Stops at n items or at the end of values; n of 0 gives an empty envelope.
        if (envelope->items.size() >= n) break;
        safe_add_ref_token(t);
        envelope->items.push_back(t);
    }
    return envelope;
}

History::History(History const& other) : envelope_(copy_envelope(other.envelope_)) {}

History& History::operator=(Letter_case* envelope) {
    // Without this check the envelope would be released and then kept as a dangling pointer;
    // otherwise ownership of the argument passes here.
    if (envelope == envelope_) return *this;
    clear();
    envelope_ = envelope;
    return *this;
}

History& History::operator=(History const& other) {
    if (&other == this || other.envelope_ == envelope_) return *this;
    // The copy is taken before clear so a failing copy leaves this History unchanged.
    Letter_case* copy = copy_envelope(other.envelope_);
    clear();
    envelope_ = copy;
    return *this;
}

History::~History() { clear(); }

void History::clear() {
    release_envelope(envelope_);
    envelope_ = nullptr;
}

unsigned History::size() const {
    return envelope_ == nullptr ? 0 : static_cast<unsigned>(envelope_->items.size());
}

History_item History::operator[](unsigned i) const { return history_item(envelope_, i); }

void release_envelope(Letter_case* envelope) {
    if (envelope == nullptr) return;
    // Unstamping first means a later envelope at the same address cannot inherit this stamp.
    uint64_t serial = unstamp(envelope);
    if (serial == 0) {
        for (Token& t : envelope->items) safe_free_token(&t);
    } else {
        // A shut-down under way waits for this use before its store goes.
        Library_use use;
        if (use.processor() != nullptr && memory_serial() == serial)
            for (Token& t : envelope->items) safe_free_token(&t);
    }
    delete envelope;
}

Read_snapshot::~Read_snapshot() {
    if (envelope_ == nullptr) return;
    // No serial check: the reader still holds the Library_use the references were taken under.
    for (Token& t : envelope_->items) safe_free_token(&t);
    delete envelope_;
}

int Read_snapshot::read_newest(void* buf, unsigned* len) const {
    if (empty()) return QUON_ERR_EMPTY_HISTORY_;
    return read_item(history_item(envelope_, 0), buf, len);
}

int read_item(History_item const& item, void* buf, unsigned* len) {
    // Example: a 10-byte item with *len 4 copies 4 bytes, sets *len to 10 and returns
    // QUON_ERR_BOUNDOUT_BUFFER_. With fits 0, buf is never touched.
    unsigned fits = item.size <= *len ? item.size : *len;
    if (fits > 0) std::memcpy(buf, item.data, fits);
    bool whole = item.size <= *len;
    *len = item.size; // the caller learns the size it needs
    return whole ? 0 : QUON_ERR_BOUNDOUT_BUFFER_;
}

History_item history_item(Letter_case const* envelope, unsigned i) {
    History_item item{nullptr, 0, 0.0, 0};
    if (envelope == nullptr || i >= envelope->items.size()) return item;
    Token const& t = envelope->items[i];
    Packet const* packet = get_header(t.header);
    // With no header packet the data pointer is still set but size, timeout and clock stay 0.
    item.data = get_data(t.data);
    if (packet != nullptr) {
        // Never report more than the data block really holds.
        item.size = item.data == nullptr ? 0 : std::min(packet->header.data_size, get_data_size(t.data));
        item.timeout = packet->header.timeout.get_time();
        item.clock = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         packet->clock.time_since_epoch())
                         .count();
    }
    return item;
}

} // namespace Quon36

#include <Quon36/Quon>

#include <algorithm>
#include <chrono>

#include "core/memory.h"
#include "src/Quon/SDK/History/history_item.h"

namespace Quon36 {

namespace {

Letter_case* copy_envelope(Letter_case const* from) {
    if (from == nullptr) return nullptr;
    auto* copy = new Letter_case(*from);
    for (Token const& t : copy->items) safe_add_ref_token(t);
    return copy;
}

} // namespace

History::History(History const& other) : envelope_(copy_envelope(other.envelope_)) {}

History& History::operator=(Letter_case* envelope) {
    if (envelope == envelope_) return *this;
    clear();
    envelope_ = envelope;
    return *this;
}

History& History::operator=(History const& other) {
    if (&other == this || other.envelope_ == envelope_) return *this;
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
    for (Token& t : envelope->items) safe_free_token(&t);
    delete envelope;
}

History_item history_item(Letter_case const* envelope, unsigned i) {
    History_item item{nullptr, 0, 0.0, 0};
    if (envelope == nullptr || i >= envelope->items.size()) return item;
    Token const& t = envelope->items[i];
    Packet const* packet = get_header(t.header);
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

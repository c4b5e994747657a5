// Envelopes the library hands out for snapshots.
#pragma once

#include <Quon36/Quon>

#include <deque>

namespace Quon36 {

// An empty envelope stamped with the block store its references are taken in; the caller holds
// a Library_use while it fills it. Released once that store is gone, its tokens are forgotten
// rather than freed into a later store; released during a shut-down, they wait for it.
// Unstamped, it is for a read that releases it itself (Read_snapshot) under the same use.
Letter_case* new_envelope(bool stamped = true);
// Such an envelope holding references to the first n of `values` (newest first); the caller holds
// a Library_use and whatever guards `values`.
Letter_case* new_envelope(std::deque<Token> const& values, unsigned n, bool stamped = true);

// Owns an unstamped envelope that a read took under the Library_use it still holds, so the store
// is the one the references were taken in.
class Read_snapshot {
public:
    explicit Read_snapshot(Letter_case* envelope) : envelope_(envelope) {}
    ~Read_snapshot();
    Read_snapshot(Read_snapshot const&) = delete;
    Read_snapshot& operator=(Read_snapshot const&) = delete;
    explicit operator bool() const { return envelope_ != nullptr; }
    bool empty() const { return envelope_ == nullptr || envelope_->items.empty(); }
    Letter_case const* envelope() const { return envelope_; }
    // Copies the newest value as a read does: QUON_ERR_EMPTY_HISTORY_ when there is none.
    int read_newest(void* buf, unsigned* len) const;

private:
    Letter_case* envelope_;
};

} // namespace Quon36

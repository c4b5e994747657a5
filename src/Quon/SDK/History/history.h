// Envelopes the library hands out for snapshots.
#pragma once

#include <Quon36/Quon>

#include <deque>

namespace Quon36 {

// An empty envelope stamped with the block store its references are taken in; the caller holds
// a Library_use while it fills it. Released once that store is gone, its tokens are forgotten
// rather than freed into a later store; released during a shut-down, they wait for it.
Letter_case* new_envelope();
// Such an envelope holding references to the first n of `values` (newest first); the caller holds
// a Library_use and whatever guards `values`.
Letter_case* new_envelope(std::deque<Token> const& values, unsigned n);

} // namespace Quon36

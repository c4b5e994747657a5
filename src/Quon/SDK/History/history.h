// Envelopes the library hands out for snapshots.
#pragma once

#include <Quon36/Quon>

namespace Quon36 {

// An empty envelope stamped with the block store its references are taken in; the caller holds
// a Library_use while it fills it. Released once that store is gone, its tokens are forgotten
// rather than freed into a later store; released during a shut-down, they wait for it.
Letter_case* new_envelope();

} // namespace Quon36

// Reading an envelope's values in place, for History and for the flat interface's snapshots.
#pragma once

#include <Quon36/Quon>

namespace Quon36 {

// Item i of the envelope (0 the newest); all zero for a null envelope or an index out of range.
History_item history_item(Letter_case const* envelope, unsigned i);
// Releases the envelope's tokens and the envelope; nothing for null.
void release_envelope(Letter_case* envelope);
// Copies the item into buf, cut to *len, and sets *len to the item's size: 0, or
// QUON_ERR_BOUNDOUT_BUFFER_ when it was cut.
int read_item(History_item const& item, void* buf, unsigned* len);

} // namespace Quon36

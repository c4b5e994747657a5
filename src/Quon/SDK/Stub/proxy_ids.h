// The id texts a stub hands to the application with a connected proxy's address. A text stays
// where it is while its connection is recorded; afterwards its storage is never freed and is
// reused only after many others, so an address kept past the disconnection still points at memory
// of ours, and a lookup recognises such an id by its pointer without reading it.
#pragma once

#include <string>

namespace Quon36 {
namespace proxy_ids {

// A copy of `text` (its first 127 characters) in storage of its own, for the connection from
// `ip`:`port`.
char const* acquire(std::string const& text, unsigned ip, unsigned short port);
// Its connection is no longer recorded: the storage may be reused, but not soon.
void retire(char const* id);
enum Kind { foreign, in_use, retired };
// Whether `p` is an id of this pool and in use, with its text copied to `*text` then, or retired
// (its text is not read), or some other pointer. An id whose storage serves another connection
// than `ip`:`port` counts as retired, unless both are 0.
Kind look_up(char const* p, unsigned ip, unsigned short port, std::string* text);

} // namespace proxy_ids
} // namespace Quon36

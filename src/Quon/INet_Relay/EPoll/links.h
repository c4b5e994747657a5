// Link handles: what a sender keeps to reach an established connection again without the
// connection table's lock or a search of it. See links.cpp for who touches what.
#pragma once

#include <cstdint>

#include "src/Quon/INet_Relay/EPoll/relay.h"

namespace Quon36 {

// Gives the record a handle (kept in record->link) once it is listed in an established table, and
// marks it listed; under that table's lock. A record keeps its handle until it is released.
void list_link(Epoll_overlapped_tcp* record);
// The record is out of its established table; under that table's lock.
void unlist_link(Epoll_overlapped_tcp* record);
// The record's memory is about to go (its release, with no hold left and none to come): its handle
// no longer finds it, and is free for another connection.
void retire_link(Epoll_overlapped_tcp* record);

// The same ip and port (the tables' keys leave the id out).
inline bool same_endpoint(Address a, Address b) { return a.ip == b.ip && a.port == b.port; }

// The record `link` names, held (drop_hold when done), or nullptr: an unknown handle, or a record
// whose release is due. Whether it is still the connection the sender meant is the caller's check,
// under the record's send_lock.
Epoll_overlapped_tcp* hold_link(uint32_t link);

} // namespace Quon36

/*
 * Keeps the links of a stub's event endpoint and sends each notification to every linked proxy.
 * notify copies the caller's bytes once into a data block. send_copies gives each link its own
 * header sharing that block, and notify then drops its own reference. Link requests and unlinks go
 * to the owning Stub_event. The destructor clears the links under link_lock without telling the
 * proxies.
 */
#include "src/Quon/SDK/Stub/Event/_Stub_event.h"

#include <cfloat>
#include <cstring>

#include "core/check.h"
#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

_Stub_event::_Stub_event(_Stub* core_, Stub_event* owner_, unsigned short id_, enum_interface_kind kind_)
    : Stub_link_method(core_, id_, kind_, EMsg::event_disconnect), owner(owner_) {
    // The event is registered only when there is a core; otherwise no link requests reach it.
    if (core != nullptr) core->add_event(id, this);
}

_Stub_event::~_Stub_event() {
    try {
        std::lock_guard<std::recursive_mutex> lock(link_lock);
        links.clear(); // the proxies are not told
    } catch (...) {
        assertion_report("src/Quon/SDK/Stub/Event/_Stub_event", 31, "Quon36::_Stub_event::~_Stub_event()");
    }
}

int _Stub_event::decide(Address from, Packet const* request) {
    return owner->on_link(from, request->elapsed, request->timeout);
}

void _Stub_event::unlinked(Address from, int error) { owner->on_unlink(from, error); }

int _Stub_event::notify(void const* data, unsigned len) {
    // A zero length goes to the notification without data, so data may be null in that case.
    if (len == 0) return notify();
    // A length without bytes behind it would be read from nowhere.
    if (data == nullptr) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    Shared_entry library;
    if (core == nullptr || !library) return QUON_ERR_IS_NOT_CREATED_;
    steady_clock::time_point now = steady_clock::now();
    if (!core->is_created()) return QUON_ERR_IS_NOT_CREATED_;
    Token block;
    if (block.alloc_data(len) != 0) return QUON_ERR_EMPTY_QUON_MEMORY_;
    std::memcpy(block.get_data(), data, len);
    // Each copy holds its own reference on the block, so freeing the local reference afterwards
    // leaves the copies already sent intact.
    send_copies(block, len, now);
    block.free_data();
    return 0;
}

int _Stub_event::notify() {
    Shared_entry library;
    if (core == nullptr || !library) return QUON_ERR_IS_NOT_CREATED_;
    steady_clock::time_point now = steady_clock::now();
    if (!core->is_created()) return QUON_ERR_IS_NOT_CREATED_;
    // An empty token makes send_copies skip set_data, so every copy goes out as a header alone.
    send_copies(Token(), 0, now);
    return 0;
}

void _Stub_event::send_copies(Token block, unsigned len, steady_clock::time_point now) {
    Address self;
    // Without a stub address nothing is sent, yet the notify calls still return 0.
    if (core->get_address(&self) != 0) return;
    // The lock is held for the whole loop, so the links cannot change while copies go out.
    std::lock_guard<std::recursive_mutex> lock(link_lock);
    for (auto const& [to, link] : links) {
        Token copy;
        if (copy.alloc_header() != 0) {
            // A missing header is counted and only that proxy is skipped; the others still get
            // their copies.
            dropped_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (block.has_data()) copy.set_data(block);
        Packet* packet = copy.get_header_packet();
        packet->initialize_packet(::inet_addr(127, 0, 0, 1), now, DBL_MAX);
        packet->initialize_header(len, core->get_msg_num(), EMsg::event, id, 0);
        packet->set_to_proxy(to, self);
        packet->link = link;
        // A refused copy is still held here and is freed at once; an accepted one now belongs to
        // the send.
        if (core->send(copy) != 0) copy.free();
    }
}

} // namespace Quon36

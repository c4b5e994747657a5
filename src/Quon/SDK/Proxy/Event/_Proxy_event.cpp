#include "src/Quon/SDK/Proxy/Event/_Proxy_event.h"

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

_Proxy_event::_Proxy_event(_Proxy* core_, Proxy_event* owner_, unsigned short id_, enum_interface_kind kind_)
    : Proxy_link_method(core_, id_, kind_, EMsg::event_shutdown), owner(owner_) {
    if (core != nullptr) core->add_event(id, this);
}

void _Proxy_event::adapter_event(Token t) {
    if (!is_linked()) return;
    // Its times were brought up to date as it was taken from its queue, a moment ago.
    Packet const* packet = t.get_header_packet();
    void const* data = t.has_data() ? t.get_data() : nullptr;
    unsigned len = data != nullptr ? packet->header.data_size : 0;
    Library_unlocked unlocked(gp_processor);
    if (!busy.retired()) owner->on_event(data, len, packet->elapsed);
}

void _Proxy_event::linked_reply(unsigned short msg_num, int result, double elapsed) {
    owner->on_link(msg_num, result, elapsed);
}

void _Proxy_event::unlinked(int error) { owner->on_unlink(error); }

} // namespace Quon36

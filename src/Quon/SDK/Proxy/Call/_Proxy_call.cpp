/*
 * Passes delegated call replies from the listener thread to the application's Proxy_call. When a
 * core exists it registers itself with that core under its id.
 */
#include "src/Quon/SDK/Proxy/Call/_Proxy_call.h"

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

_Proxy_call::_Proxy_call(_Proxy* core_, Proxy_call* owner_, unsigned short id_, enum_interface_kind kind_)
    : _Proxy_method(core_, id_, kind_), owner(owner_) {
    if (core != nullptr) core->add_call(id, this);
}

void _Proxy_call::adapter_delegate_call_return(Token reply) {
    Packet* packet = reply.get_header_packet();
    // Delivered whatever its budget says: the application is waiting for it.
    packet->update_packet_time_and_return_timeout();
    // Only a delegate_call_return that has a data block hands data on; any other reply type
    // reaches on_return with null data and length 0.
    bool carries = packet->header.type == EMsg::delegate_call_return && reply.has_data();
    void const* data = carries ? reply.get_data() : nullptr;
    unsigned len = carries ? packet->header.data_size : 0;
    Library_unlocked unlocked(gp_processor);
    if (!busy.retired()) owner->on_return(packet->header.msg_num, packet->header.error, data, len, packet->elapsed);
}

} // namespace Quon36

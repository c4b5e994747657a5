/*
 * Delivers the answers of delegated callbacks to the owning Stub_callback's on_return. Each answer
 * carries its message number, the sender, the error code and any returned data.
 */
#include "src/Quon/SDK/Stub/Callback/_Stub_callback.h"

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

_Stub_callback::_Stub_callback(_Stub* core_, Stub_callback* owner_, unsigned short id_, enum_interface_kind kind_)
    : _Stub_method(core_, id_, kind_), owner(owner_) {
    // The callback is registered only when there is a core; otherwise no answers reach it.
    if (core != nullptr) core->add_callback(id, this);
}

void _Stub_callback::adapter_delegate_callback_return(Token reply) {
    Packet* packet = reply.get_header_packet();
    // Delivered whatever its budget says: the application is waiting for it.
    packet->update_packet_time_and_return_timeout();
    std::string announced;
    Address from = stub_peer_address(packet, &announced);
    // Data is passed only for a delegate_callback_return with a data block. Any other answer
    // arrives as null data of length 0, and its error code tells what happened.
    bool carries = packet->header.type == EMsg::delegate_callback_return && reply.has_data();
    void const* data = carries ? reply.get_data() : nullptr;
    unsigned len = carries ? packet->header.data_size : 0;
    // The library lock is released here, so on_return runs without holding it.
    Library_unlocked unlocked(gp_processor);
    if (!busy.retired())
        owner->on_return(packet->header.msg_num, from, packet->header.error, data, len, packet->elapsed);
}

} // namespace Quon36

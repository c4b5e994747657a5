/*
 * Delivers the answers of delegated signalbacks: the reply's time is updated and the sender read,
 * then on_return runs with the library lock released unless the endpoint has retired.
 */
#include "src/Quon/SDK/Stub/Signalback/_Stub_signalback.h"

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

_Stub_signalback::_Stub_signalback(_Stub* core_, Stub_signalback* owner_, unsigned short id_,
                                   enum_interface_kind kind_)
    : _Stub_method(core_, id_, kind_), owner(owner_) {
    if (core != nullptr) core->add_signalback(id, this);
}

void _Stub_signalback::adapter_delegate_signalback_return(Token reply) {
    Packet* packet = reply.get_header_packet();
    // Done before packet->elapsed is passed to on_return below.
    packet->update_packet_time_and_return_timeout();
    std::string announced;
    Address from = stub_peer_address(packet, &announced);
    Library_unlocked unlocked(gp_processor);
    if (!busy.retired()) owner->on_return(packet->header.msg_num, from, packet->header.error, packet->elapsed);
}

} // namespace Quon36

/*
 * The constructor registers the signal endpoint with its core, when there is one. A delegated
 * signal's return is turned into an on_return call carrying the reply's message number, error code
 * and elapsed time.
 */
#include "src/Quon/SDK/Proxy/Signal/_Proxy_signal.h"

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

_Proxy_signal::_Proxy_signal(_Proxy* core_, Proxy_signal* owner_, unsigned short id_, enum_interface_kind kind_)
    : _Proxy_method(core_, id_, kind_), owner(owner_) {
    if (core != nullptr) core->add_signal(id, this);
}

void _Proxy_signal::adapter_delegate_signal_return(Token reply) {
    Packet* packet = reply.get_header_packet();
    // The time stamps are brought up to date first, so the elapsed value read below is current.
    packet->update_packet_time_and_return_timeout();
    Library_unlocked unlocked(gp_processor);
    if (!busy.retired()) owner->on_return(packet->header.msg_num, packet->header.error, packet->elapsed);
}

} // namespace Quon36

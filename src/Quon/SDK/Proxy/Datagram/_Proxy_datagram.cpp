#include "src/Quon/SDK/Proxy/Datagram/_Proxy_datagram.h"

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

_Proxy_datagram::_Proxy_datagram(_Proxy* core_, Proxy_datagram* owner_, unsigned short id_,
                                 enum_interface_kind kind_)
    : _Proxy_method(core_, id_, kind_), owner(owner_) {
    if (core != nullptr) core->add_datagram(id, this);
}

void _Proxy_datagram::adapter_datagram(Token datagram) {
    Packet* packet = datagram.get_header_packet();
    // The relay sized the data block by the header; without one the datagram has no data.
    void const* data = datagram.has_data() ? datagram.get_data() : nullptr;
    unsigned len = data != nullptr ? packet->header.data_size : 0;
    Address from(packet->src.ip, packet->src.port); // no name comes with a datagram
    double elapsed = packet->elapsed;
    Library_unlocked unlocked(gp_processor);
    if (!busy.retired()) owner->on_datagram(from, data, len, elapsed);
}

} // namespace Quon36

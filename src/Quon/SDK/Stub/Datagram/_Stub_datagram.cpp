/*
 * Builds one datagram message from the caller's bytes and hands it to the relay's UDP sending. The
 * message is addressed to the given IPv4 at the stub's own port.
 */
#include "src/Quon/SDK/Stub/Datagram/_Stub_datagram.h"

#include <cfloat>
#include <cstring>

#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

_Stub_datagram::_Stub_datagram(_Stub* core_, Stub_datagram* owner_, unsigned short id_, enum_interface_kind kind_)
    : _Stub_method(core_, id_, kind_), owner(owner_) {
    if (core != nullptr) core->add_datagram(id, this);
}

int _Stub_datagram::cast(unsigned ip, void const* data, unsigned len) {
    // The clock is read before the library entry, so the message's time starts at the call.
    steady_clock::time_point now = steady_clock::now();
    Shared_entry library;
    if (!library || core == nullptr) return QUON_ERR_IS_NOT_CREATED_;
    Address self;
    // The stub's own address gives the destination port and the source, so the stub must have one.
    if (!core->is_created() || core->get_address(&self) != 0) return QUON_ERR_IS_NOT_CREATED_;
    // The length is checked before any allocation: 65000 bytes pass, while 65001 give
    // QUON_ERR_TOO_BIG_SIZE_.
    if (len > c_max_datagram_data) return QUON_ERR_TOO_BIG_SIZE_;
    if (data == nullptr && len != 0) return QUON_ERR_OBJECT_IS_NOT_EXIST_; // nothing to read
    Token message;
    if (message.alloc_header() != 0) return QUON_ERR_EMPTY_QUON_MEMORY_;
    // If no data block can be had, the header is freed again, so the failure leaves nothing held.
    if (len != 0 && message.alloc_data(len) != 0) {
        message.free();
        return QUON_ERR_EMPTY_QUON_MEMORY_;
    }
    if (len != 0) std::memcpy(message.get_data(), data, len);
    Packet* packet = message.get_header_packet();
    packet->initialize_packet(::inet_addr(127, 0, 0, 1), now, DBL_MAX);
    packet->initialize_header(len, core->get_msg_num(), EMsg::datagram, id, 0);
    packet->set_to_proxy(Address(ip, self.port), Address(self.ip, self.port));
    send_udp(message, packet); // what the relay cannot take it releases; datagrams are not reported
    // 0 means the message was handed to the relay, not that it was delivered.
    return 0;
}

} // namespace Quon36

/*
 * Receives the signals for one id. Each request is acknowledged first, with a refusal code from a
 * retired endpoint or from the filter, and on_signal is then called with the library lock
 * released.
 */
#include "src/Quon/SDK/Stub/Signal/_Stub_signal.h"

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

_Stub_signal::_Stub_signal(_Stub* core_, Stub_signal* owner_, unsigned short id_, Signal_filter filter_,
                           enum_interface_kind kind_)
    : _Stub_method(core_, id_, kind_), owner(owner_), filter(filter_) {
    if (core != nullptr) core->add_signal(id, this);
}

void _Stub_signal::adapter_signal(Token request) {
    Packet* asked = request.get_header_packet();
    std::string announced;
    Address from = stub_peer_address(asked, &announced);
    void* data = request.has_data() ? request.get_data() : nullptr;
    // Without data the length is 0, whatever the header's data_size says.
    unsigned len = data != nullptr ? asked->header.data_size : 0;
    // An endpoint handed over by its destruction is no longer there to accept it.
    int code = busy.retired() ? QUON_ERR_NOT_SUPPORT_CODE_ : 0;
    if (code == 0 && filter != nullptr) code = filter(owner, from, data, len, asked->elapsed, asked->timeout);
    // When the acknowledgement could not be sent, the application is not told of the signal.
    if (signal_return(request, code) != 0) return;
    Library_unlocked unlocked(gp_processor);
    // Checked again after the lock is released, since the endpoint may have retired meanwhile.
    if (!busy.retired()) owner->on_signal(from, data, len, asked->elapsed);
}

int _Stub_signal::signal_return(Token request, int code) {
    return answer_with_code(request, code, [this] { return !core->is_created(); },
                            [this](Token ack) { return core->send(ack); });
}

// A cancel is not acknowledged; it only reaches on_signal_cancel with the header's error code.
void _Stub_signal::adapter_signal_cancel(Token cancel) {
    Packet* packet = cancel.get_header_packet();
    std::string announced;
    Address from = stub_peer_address(packet, &announced);
    Library_unlocked unlocked(gp_processor);
    if (!busy.retired()) owner->on_signal_cancel(from, packet->header.error);
}

} // namespace Quon36

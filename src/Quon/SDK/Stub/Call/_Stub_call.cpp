/*
 * Dispatches a stub's incoming calls and call cancels to the owning Stub_call. adapter_call takes
 * the sender from the header and lets answer_with_data run on_call with the library lock released,
 * then sends the reply through the core. adapter_call_cancel passes the header's error on as the
 * cancel reason. Both skip the application once the endpoint is retired.
 */
#include "src/Quon/SDK/Stub/Call/_Stub_call.h"

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

_Stub_call::_Stub_call(_Stub* core_, Stub_call* owner_, unsigned short id_, unsigned max_return_size_,
                       enum_interface_kind kind_)
    : _Stub_method(core_, id_, kind_), max_return_size(max_return_size_), owner(owner_) {
    // The call is registered only when there is a core; without one it is never dispatched.
    if (core != nullptr) core->add_call(id, this);
}

void _Stub_call::adapter_call(Token request) {
    Packet const* asked = request.get_header_packet();
    std::string announced;
    Address from = stub_peer_address(asked, &announced);
    answer_with_data(
        request, max_return_size, [this] { return !core->is_created(); },
        [&](void const* in, unsigned in_len, void* out, unsigned* out_len) {
            // The library lock is released here, so the application's on_call runs without holding
            // it.
            Library_unlocked unlocked(gp_processor);
            // An endpoint handed over by its destruction is no longer there to answer.
            if (busy.retired()) return QUON_ERR_NOT_SUPPORT_CODE_;
            return owner->on_call(from, in, in_len, out, out_len, asked->elapsed, asked->timeout);
        },
        [this](Token reply) { return core->send(reply); });
}

void _Stub_call::adapter_call_cancel(Token cancel) {
    Packet* packet = cancel.get_header_packet();
    std::string announced;
    Address from = stub_peer_address(packet, &announced);
    Library_unlocked unlocked(gp_processor);
    // The header's error field carries the proxy's cancel reason.
    if (!busy.retired()) owner->on_call_cancel(from, packet->header.error);
}

} // namespace Quon36

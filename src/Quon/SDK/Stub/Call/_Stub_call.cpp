#include "src/Quon/SDK/Stub/Call/_Stub_call.h"

#include <algorithm>

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

_Stub_call::_Stub_call(_Stub* core_, Stub_call* owner_, unsigned short id_, unsigned max_return_size_,
                       enum_interface_kind kind_)
    : _Stub_method(core_, id_, kind_), max_return_size(max_return_size_), owner(owner_) {
    if (core != nullptr) core->add_call(id, this);
}

void _Stub_call::adapter_call(Token request) {
    Packet* asked = request.get_header_packet();
    Token reply;
    auto stopped = [this] { return !core->is_created(); };
    if (!alloc_answer(asked, [&] { return reply.alloc_header(); }, stopped)) return; // budget gone first
    if (max_return_size != 0 && !alloc_answer(asked, [&] { return reply.alloc_data(max_return_size); }, stopped)) {
        reply.free();
        return;
    }
    Packet* answer = reply.get_header_packet();
    *answer = *asked;

    std::string announced;
    Address from = stub_peer_address(asked, &announced);
    void const* in = request.has_data() ? request.get_data() : nullptr;
    unsigned in_len = in != nullptr ? asked->header.data_size : 0;
    void* out = reply.has_data() ? reply.get_data() : nullptr;
    unsigned out_len = max_return_size;
    // An endpoint handed over by its destruction is no longer there to answer.
    int result = QUON_ERR_NOT_SUPPORT_CODE_;
    {
        Library_unlocked unlocked(gp_processor);
        if (!busy.retired()) result = owner->on_call(from, in, in_len, out, &out_len, asked->elapsed, asked->timeout);
    }
    if (result == 0) {
        answer->backward_return_switch();
        // The block holds max_return_size bytes; a larger length would send what is not ours.
        answer->header.data_size = std::min(out_len, max_return_size);
    } else {
        reply.free_data();
        answer->backward_error_switch(result);
    }
    if (answer->header.data_size == 0) reply.free_data();
    if (core->send(reply) != 0) reply.free();
}

void _Stub_call::adapter_call_cancel(Token cancel) {
    Packet* packet = cancel.get_header_packet();
    std::string announced;
    Address from = stub_peer_address(packet, &announced);
    Library_unlocked unlocked(gp_processor);
    if (!busy.retired()) owner->on_call_cancel(from, packet->header.error);
}

} // namespace Quon36

#include "src/Quon/SDK/Proxy/Callback/_Proxy_callback.h"

#include <algorithm>

#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/answers.h"

namespace Quon36 {

_Proxy_callback::_Proxy_callback(_Proxy* core_, Proxy_callback* owner_, unsigned short id_, unsigned max_return_size_,
                                 enum_interface_kind kind_)
    : _Proxy_method(core_, id_, kind_), max_return_size(max_return_size_), owner(owner_) {
    if (core != nullptr) core->add_callback(id, this);
}

void _Proxy_callback::adapter_callback(Token request) {
    Packet* asked = request.get_header_packet();
    Token reply;
    auto stopped = [this] { return !core->is_created() || core->teardown_pending(); };
    if (!alloc_answer(asked, [&] { return reply.alloc_header(); }, stopped)) return; // budget gone first
    if (max_return_size != 0 && !alloc_answer(asked, [&] { return reply.alloc_data(max_return_size); }, stopped)) {
        reply.free();
        return;
    }
    Packet* answer = reply.get_header_packet();
    *answer = *asked;

    void const* in = request.has_data() ? request.get_data() : nullptr;
    unsigned in_len = in != nullptr ? asked->header.data_size : 0;
    void* out = reply.has_data() ? reply.get_data() : nullptr;
    unsigned out_len = max_return_size;
    // An endpoint handed over by its destruction is no longer there to answer.
    int result = QUON_ERR_NOT_SUPPORT_CODE_;
    {
        Library_unlocked unlocked(gp_processor);
        if (!busy.retired()) result = owner->on_callback(in, in_len, out, &out_len, asked->elapsed, asked->timeout);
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

void _Proxy_callback::adapter_callback_cancel(Token cancel) {
    int error = cancel.get_header_packet()->header.error;
    Library_unlocked unlocked(gp_processor);
    if (!busy.retired()) owner->on_callback_cancel(error);
}

} // namespace Quon36

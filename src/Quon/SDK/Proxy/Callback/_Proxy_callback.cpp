/*
 * Answers the stub's callback requests with the application's reply and hands cancellations on to
 * it. answer_with_data gets the request, the reply limit max_return_size, a test for abandoning
 * the answer, the application call, and the sender of the reply.
 */
#include "src/Quon/SDK/Proxy/Callback/_Proxy_callback.h"

#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/answers.h"

namespace Quon36 {

_Proxy_callback::_Proxy_callback(_Proxy* core_, Proxy_callback* owner_, unsigned short id_, unsigned max_return_size_,
                                 enum_interface_kind kind_)
    : _Proxy_method(core_, id_, kind_), max_return_size(max_return_size_), owner(owner_) {
    if (core != nullptr) core->add_callback(id, this);
}

void _Proxy_callback::adapter_callback(Token request) {
    Packet const* asked = request.get_header_packet();
    // The answer is abandoned once the core is no longer created or a teardown is pending.
    answer_with_data(
        request, max_return_size, [this] { return !core->is_created() || core->teardown_pending(); },
        [&](void const* in, unsigned in_len, void* out, unsigned* out_len) {
            Library_unlocked unlocked(gp_processor);
            // An endpoint handed over by its destruction is no longer there to answer.
            if (busy.retired()) return QUON_ERR_NOT_SUPPORT_CODE_;
            return owner->on_callback(in, in_len, out, out_len, asked->elapsed, asked->timeout);
        },
        [this](Token reply) { return core->send(reply); });
}

void _Proxy_callback::adapter_callback_cancel(Token cancel) {
    int error = cancel.get_header_packet()->header.error;
    Library_unlocked unlocked(gp_processor);
    // A retired endpoint gets no cancel notice, just as it gets no callback.
    if (!busy.retired()) owner->on_callback_cancel(error);
}

} // namespace Quon36

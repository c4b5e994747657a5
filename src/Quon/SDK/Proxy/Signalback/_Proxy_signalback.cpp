/*
 * A received signalback is answered first and handed to the application only after that. The code
 * is an error for a retired endpoint, otherwise the result function's code, or 0 when there is no
 * function. answer_with_code is given a test for a core without a connection or with a teardown
 * pending, and the core's send as the way out. on_signalback runs without the library lock, and
 * only if the answer went out.
 */
#include "src/Quon/SDK/Proxy/Signalback/_Proxy_signalback.h"

#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/answers.h"

namespace Quon36 {

_Proxy_signalback::_Proxy_signalback(_Proxy* core_, Proxy_signalback* owner_, unsigned short id_,
                                     Signalback_result result_, enum_interface_kind kind_)
    : _Proxy_method(core_, id_, kind_), owner(owner_), result_function(result_) {
    if (core != nullptr) core->add_signalback(id, this);
}

void _Proxy_signalback::adapter_signalback(Token request) {
    Packet* asked = request.get_header_packet();
    // len is taken from the header only when a data part exists, so a header-only request reports
    // null and 0.
    void* data = request.has_data() ? request.get_data() : nullptr;
    unsigned len = data != nullptr ? asked->header.data_size : 0;
    // An endpoint handed over by its destruction is no longer there to accept it.
    int code = busy.retired() ? QUON_ERR_NOT_SUPPORT_CODE_ : 0;
    if (code == 0 && result_function != nullptr)
        code = result_function(owner, data, len, asked->elapsed, asked->timeout);
    // A failed answer skips the callback, so the application never sees a signalback that the stub
    // got no answer for.
    if (signalback_return(request, code) != 0) return;
    Library_unlocked unlocked(gp_processor);
    if (!busy.retired()) owner->on_signalback(data, len, asked->elapsed);
}

int _Proxy_signalback::signalback_return(Token request, int code) {
    return answer_with_code(request, code, [this] { return !core->is_created() || core->teardown_pending(); },
                            [this](Token ack) { return core->send(ack); });
}

void _Proxy_signalback::adapter_signalback_cancel(Token cancel) {
    int error = cancel.get_header_packet()->header.error;
    Library_unlocked unlocked(gp_processor);
    if (!busy.retired()) owner->on_signalback_cancel(error);
}

} // namespace Quon36

/*
 * Proxy_call forwards calls, delegated calls, awaits and cancels to its _Proxy_call through the
 * shared request helpers, and copies a plain call return's data into the caller's buffer.
 */
#include <Quon36/Quon>

#include <cstring>

#include "core/check.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/Proxy/Call/_Proxy_call.h"
#include "src/Quon/SDK/Proxy/requests.h"

namespace Quon36 {

// The single-argument form gives the implementation interface_own; the form taking a Proxy copies
// it and uses interface_attached.
Proxy_call::Proxy_call(unsigned short id) : impl(new _Proxy_call(core, this, id, interface_own)) {}

Proxy_call::Proxy_call(unsigned short id, Proxy const& proxy)
    : Proxy(proxy), impl(new _Proxy_call(core, this, id, interface_attached)) {}

Proxy_call::~Proxy_call() {
    try {
        // Exceptions are caught and reported, since none may leave a destructor.
        end_endpoint(this, impl, [](_Proxy_call* going) { going->core->del_call(going->id, going); });
    } catch (...) {
        assertion_report("src/Quon/SDK/Proxy/Call/Proxy_call", __LINE__, "virtual Quon36::Proxy_call::~Proxy_call()");
    }
}

int Proxy_call::delegate_call(unsigned short* msg_num, void const* data, unsigned len, double timeout) {
    return delegate_request(impl, EMsg::delegate_call, msg_num, data, len, timeout);
}

Promise* Proxy_call::async_call(void const* data, unsigned len, double timeout) {
    return async_request(impl, EMsg::call, data, len, timeout);
}

// The result of await_reply stands unless the reply's data cannot be delivered.
int Proxy_call::await_return(Promise* promise, void* buf, unsigned* len, double* elapsed) {
    Library_use use; // shut-down waits until the reply is read and released
    Token reply;
    int result = await_reply(impl, promise, &reply, elapsed);
    Packet* packet = reply.has_header() ? reply.get_header_packet() : nullptr;
    // Only a plain return carries data; error returns and wakes leave the buffer alone.
    if (packet != nullptr && packet->header.type == EMsg::call_return) {
        unsigned size = reply.has_data() ? packet->header.data_size : 0;
        if (size == 0) {
            if (len != nullptr) *len = 0;
        } else if (len == nullptr || buf == nullptr) {
            result = QUON_ERR_BOUNDOUT_BUFFER_;
        } else if (*len < size) {
            *len = size;
            result = QUON_ERR_BOUNDOUT_BUFFER_;
        } else {
            std::memcpy(buf, reply.get_data(), size);
            *len = size;
        }
    }
    // The reply is freed on every path, while the Library_use still holds.
    reply.free();
    return result;
}

void Proxy_call::cancel(int reason) { send_cancel(impl, EMsg::call_cancel, reason); }

// Does nothing by default.
void Proxy_call::on_return(unsigned short, int, void const*, unsigned, double) {}

} // namespace Quon36

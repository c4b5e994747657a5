/*
 * Application handle for a stub's callback endpoint. It sends callbacks to a proxy either
 * delegated, whose answers come back later through on_return, or awaited through a Promise; it
 * also sends cancels. await_return waits through stub_await_reply and copies a plain callback
 * return into the caller's buffer. When that buffer is too small it reports the size needed.
 */
#include <Quon36/Quon>

#include <cstring>

#include "core/check.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/Stub/Callback/_Stub_callback.h"
#include "src/Quon/SDK/Stub/requests.h"

namespace Quon36 {

Stub_callback::Stub_callback(unsigned short id) : impl(new _Stub_callback(core, this, id, interface_own)) {}

Stub_callback::Stub_callback(unsigned short id, Stub const& stub)
    : Stub(stub), impl(new _Stub_callback(core, this, id, interface_attached)) {}

Stub_callback::~Stub_callback() {
    try {
        end_endpoint(this, impl, [](_Stub_callback* going) { going->core->del_callback(going->id, going); });
    } catch (...) {
        assertion_report("src/Quon/SDK/Stub/Callback/Stub_callback", 45,
                         "virtual Quon36::Stub_callback::~Stub_callback()");
    }
}

int Stub_callback::delegate_callback(unsigned short* msg_num, Address to, void const* data, unsigned len,
                                     double timeout) {
    // On success *msg_num holds the message's number, the same number on_return later receives for
    // the answer.
    return stub_delegate_request(impl, EMsg::delegate_callback, msg_num, to, data, len, timeout);
}

Promise* Stub_callback::async_callback(Address to, void const* data, unsigned len, double timeout) {
    return stub_async_request(impl, EMsg::callback, to, data, len, timeout);
}

int Stub_callback::await_return(Promise* promise, void* out, unsigned* out_len, double* elapsed) {
    Library_use use; // shut-down waits until the reply is read and released
    Token reply;
    // result keeps stub_await_reply's code unless copying the data into the buffer fails.
    int result = stub_await_reply(impl, promise, &reply, elapsed);
    Packet* packet = reply.has_header() ? reply.get_header_packet() : nullptr;
    // Only a plain return carries data; error returns and wakes leave the buffer alone.
    if (packet != nullptr && packet->header.type == EMsg::callback_return) {
        // A header that claims data while the token holds no block counts as zero bytes.
        unsigned size = reply.has_data() ? packet->header.data_size : 0;
        if (size == 0) {
            if (out_len != nullptr) *out_len = 0;
        } else if (out_len == nullptr || out == nullptr) {
            // Data with no buffer to go to is an error, and *out_len is left as it was.
            result = QUON_ERR_BOUNDOUT_BUFFER_;
        } else if (*out_len < size) {
            *out_len = size;
            // Example: a 100-byte return into a 64-byte buffer sets *out_len to 100 and gives
            // QUON_ERR_BOUNDOUT_BUFFER_, copying nothing.
            result = QUON_ERR_BOUNDOUT_BUFFER_;
        } else {
            std::memcpy(out, reply.get_data(), size);
            *out_len = size;
        }
    }
    // The reply is freed on every path, whether or not its data was copied.
    reply.free();
    return result;
}

void Stub_callback::cancel(Address to, int code) { stub_send_cancel(impl, EMsg::callback_cancel, to, code); }

// By default an answer is ignored.
void Stub_callback::on_return(unsigned short, Address, int, void const*, unsigned, double) {}

} // namespace Quon36

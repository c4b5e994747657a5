/*
 * The public signalback endpoint sends a signalback and awaits its code, or delegates it so that
 * its answer arrives later through on_return. Cancel sends a signalback_cancel to the peer.
 */
#include <Quon36/Quon>

#include "core/check.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/Stub/Signalback/_Stub_signalback.h"
#include "src/Quon/SDK/Stub/requests.h"

namespace Quon36 {

Stub_signalback::Stub_signalback(unsigned short id) : impl(new _Stub_signalback(core, this, id, interface_own)) {}

Stub_signalback::Stub_signalback(unsigned short id, Stub const& stub)
    : Stub(stub), impl(new _Stub_signalback(core, this, id, interface_attached)) {}

Stub_signalback::~Stub_signalback() {
    try {
        end_endpoint(this, impl, [](_Stub_signalback* going) { going->core->del_signalback(going->id, going); });
    } catch (...) {
        assertion_report("src/Quon/SDK/Stub/Signalback/Stub_signalback", 41,
                         "virtual Quon36::Stub_signalback::~Stub_signalback()");
    }
}

int Stub_signalback::delegate_signalback(unsigned short* msg_num, Address to, void const* data, unsigned len,
                                         double timeout) {
    // The answer of a delegated request is not returned here; it comes back through on_return.
    return stub_delegate_request(impl, EMsg::delegate_signalback, msg_num, to, data, len, timeout);
}

Promise* Stub_signalback::async_signalback(Address to, void const* data, unsigned len, double timeout) {
    return stub_async_request(impl, EMsg::signalback, to, data, len, timeout);
}

int Stub_signalback::await_return(Promise* promise, double* elapsed) {
    Library_use use; // shut-down waits until the reply is released
    Token reply;
    int result = stub_await_reply(impl, promise, &reply, elapsed);
    reply.free(); // a signalback's answer is its code only
    return result;
}

int Stub_signalback::signalback(Address to, void const* data, unsigned len, double timeout, double* elapsed) {
    // The blocking form is built on the asynchronous one: its promise is awaited at once, and the
    // elapsed time is written through elapsed.
    return await_return(async_signalback(to, data, len, timeout), elapsed);
}

// Returns nothing, so whether the cancel went out is not reported.
void Stub_signalback::cancel(Address to, int code) { stub_send_cancel(impl, EMsg::signalback_cancel, to, code); }

// By default, the answers of delegated signalbacks are ignored.
void Stub_signalback::on_return(unsigned short, Address, int, double) {}

} // namespace Quon36

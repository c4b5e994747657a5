/*
 * Proxy_signal sends signals to the stub over a Proxy connection and gives back only their result
 * codes. Each handle wraps a _Proxy_signal, which is registered on the core under its id: on its
 * own proxy, or attached to a copied Proxy. Sending is split in two. async_signal issues the
 * request and returns a Promise, and await_return waits for the reply. signal chains the two, and
 * the delegated sends and cancels use the shared request helpers.
 */
#include <Quon36/Quon>

#include "core/check.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/Proxy/Signal/_Proxy_signal.h"
#include "src/Quon/SDK/Proxy/requests.h"

namespace Quon36 {

Proxy_signal::Proxy_signal(unsigned short id) : impl(new _Proxy_signal(core, this, id, interface_own)) {}

Proxy_signal::Proxy_signal(unsigned short id, Proxy const& proxy)
    : Proxy(proxy), impl(new _Proxy_signal(core, this, id, interface_attached)) {}

Proxy_signal::~Proxy_signal() {
    try {
        // The lambda takes the implementation out of its core's signal table when end_endpoint
        // lets it go.
        end_endpoint(this, impl, [](_Proxy_signal* going) { going->core->del_signal(going->id, going); });
    } catch (...) {
        assertion_report("src/Quon/SDK/Proxy/Signal/Proxy_signal", __LINE__,
                         "virtual Quon36::Proxy_signal::~Proxy_signal()");
    }
}

int Proxy_signal::delegate_signal(unsigned short* msg_num, void const* data, unsigned len, double timeout) {
    return delegate_request(impl, EMsg::delegate_signal, msg_num, data, len, timeout);
}

Promise* Proxy_signal::async_signal(void const* data, unsigned len, double timeout) {
    return async_request(impl, EMsg::signal, data, len, timeout);
}

int Proxy_signal::await_return(Promise* promise, double* elapsed) {
    Library_use use; // shut-down waits until the reply is released
    Token reply;
    int result = await_reply(impl, promise, &reply, elapsed);
    reply.free(); // a signal's answer is its code only
    return result;
}

// This is the blocking form. elapsed receives whatever await_reply measured for the reply.
int Proxy_signal::signal(void const* data, unsigned len, double timeout, double* elapsed) {
    return await_return(async_signal(data, len, timeout), elapsed);
}

void Proxy_signal::cancel(int reason) { send_cancel(impl, EMsg::signal_cancel, reason); }

void Proxy_signal::on_return(unsigned short, int, double) {}

} // namespace Quon36

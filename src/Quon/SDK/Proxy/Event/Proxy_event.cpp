/*
 * Public Proxy_event: the link calls go to _Proxy_event with the event message types,
 * delegate_event_connect for delegate_link and event_connect with its return type for async_link.
 * When impl is null, calls give QUON_ERR_IS_NOT_CREATED_, a promise holding it, false or nothing.
 * The default handlers ignore links, unlinks and events.
 */
#include <Quon36/Quon>

#include "core/check.h"
#include "src/Quon/SDK/Proxy/Event/_Proxy_event.h"

namespace Quon36 {

Proxy_event::Proxy_event(unsigned short id) : impl(new _Proxy_event(core, this, id, interface_own)) {}

Proxy_event::Proxy_event(unsigned short id, Proxy const& proxy)
    : Proxy(proxy), impl(new _Proxy_event(core, this, id, interface_attached)) {}

Proxy_event::~Proxy_event() {
    try {
        end_endpoint(this, impl, [](_Proxy_event* going) { going->core->del_event(going->id, going); });
    } catch (...) {
        assertion_report("src/Quon/SDK/Proxy/Event/Proxy_event", __LINE__, "virtual Quon36::Proxy_event::~Proxy_event()");
    }
}

bool Proxy_event::is_linked() { return impl != nullptr && impl->is_linked(); }

int Proxy_event::delegate_link(unsigned short* msg_num, double timeout) {
    if (impl == nullptr) return QUON_ERR_IS_NOT_CREATED_;
    return impl->delegate_link(EMsg::delegate_event_connect, msg_num, timeout);
}

Promise* Proxy_event::async_link(double timeout) {
    if (impl == nullptr) return new Promise(QUON_ERR_IS_NOT_CREATED_);
    return impl->async_link(EMsg::event_connect, EMsg::event_connect_return, timeout);
}

// With no implementation, a null promise yields QUON_ERR_NULL_RETURN_OBJECT_ ahead of the
// not-created error.
int Proxy_event::await_link_return(Promise* promise, double* elapsed) {
    if (impl == nullptr) {
        if (promise == nullptr) return QUON_ERR_NULL_RETURN_OBJECT_;
        return QUON_ERR_IS_NOT_CREATED_;
    }
    return impl->await_link_return(promise, elapsed);
}

void Proxy_event::unlink() {
    if (impl != nullptr) impl->unlink();
}

void Proxy_event::on_unlink(int) {}
void Proxy_event::on_event(void const*, unsigned, double) {}
void Proxy_event::on_link(unsigned short, int, double) {}

} // namespace Quon36

/*
 * Public Proxy_information: like the event endpoint, its link calls go to _Proxy_information, but
 * the caller chooses TCP or UDP, each with its own connect and return message types. see_history
 * and read reach the values received while linked, and set_sync passes its flag on to decide
 * whether on_sync notices are given.
 */
#include <Quon36/Quon>

#include "core/check.h"
#include "src/Quon/SDK/Proxy/Information/_Proxy_information.h"

namespace Quon36 {

Proxy_information::Proxy_information(unsigned short id)
    : impl(new _Proxy_information(core, this, id, interface_own)) {}

Proxy_information::Proxy_information(unsigned short id, Proxy const& proxy)
    : Proxy(proxy), impl(new _Proxy_information(core, this, id, interface_attached)) {}

Proxy_information::~Proxy_information() {
    try {
        end_endpoint(this, impl, [](_Proxy_information* going) { going->core->del_information(going->id, going); });
    } catch (...) {
        assertion_report("src/Quon/SDK/Proxy/Information/Proxy_information", __LINE__,
                         "virtual Quon36::Proxy_information::~Proxy_information()");
    }
}

bool Proxy_information::is_linked() { return impl != nullptr && impl->is_linked(); }

int Proxy_information::delegate_link(unsigned short* msg_num, bool tcp, double timeout) {
    if (impl == nullptr) return QUON_ERR_IS_NOT_CREATED_;
    // tcp picks delegate_information_connect, otherwise its _udp variant; the type that is
    // accepted later decides the shut-down message and which data type is kept.
    return impl->delegate_link(tcp ? EMsg::delegate_information_connect : EMsg::delegate_information_connect_udp,
                               msg_num, timeout);
}

Promise* Proxy_information::async_link(bool tcp, double timeout) {
    if (impl == nullptr) return new Promise(QUON_ERR_IS_NOT_CREATED_);
    // The connect type and its awaited return type go in pairs, so a TCP request is matched only
    // with the TCP return.
    if (tcp) return impl->async_link(EMsg::information_connect, EMsg::information_connect_return, timeout);
    return impl->async_link(EMsg::information_connect_udp, EMsg::information_connect_udp_return, timeout);
}

int Proxy_information::await_link_return(Promise* promise, double* elapsed) {
    if (impl == nullptr) {
        if (promise == nullptr) return QUON_ERR_NULL_RETURN_OBJECT_;
        return QUON_ERR_IS_NOT_CREATED_;
    }
    return impl->await_link_return(promise, elapsed);
}

void Proxy_information::unlink() {
    if (impl != nullptr) impl->unlink();
}

void Proxy_information::set_sync(bool enable) {
    if (impl != nullptr) impl->set_sync(enable);
}

// Unlike Proxy_command, a missing impl gives null here, not an empty Letter_case, so callers must
// check the result.
Letter_case* Proxy_information::see_history(unsigned n) { return impl == nullptr ? nullptr : impl->see_history(n); }

void Proxy_information::set_history_size(unsigned n) {
    if (impl != nullptr) impl->set_history_size(n);
}

int Proxy_information::read(void* buf, unsigned* len) {
    return impl == nullptr ? QUON_ERR_IS_NOT_CREATED_ : impl->read(buf, len);
}

void Proxy_information::on_unlink(int) {}
void Proxy_information::on_link(unsigned short, int, double) {}
void Proxy_information::on_sync(Sync_model, double, double, void const*, unsigned) {}

} // namespace Quon36

/*
 * Public face of a command endpoint: every call goes to its _Proxy_command, and when impl is null
 * each returns an error, null, false, an empty Letter_case or nothing instead. The destructor
 * first closes lending, so a block lent to another thread is posted or cancelled before
 * end_endpoint unregisters the command id.
 */
#include <Quon36/Quon>

#include "core/check.h"
#include "src/Quon/SDK/Proxy/Command/_Proxy_command.h"

namespace Quon36 {

Proxy_command::Proxy_command(unsigned short id) : impl(new _Proxy_command(core, this, id, interface_own)) {}

Proxy_command::Proxy_command(unsigned short id, Proxy const& proxy)
    : Proxy(proxy), impl(new _Proxy_command(core, this, id, interface_attached)) {}

Proxy_command::~Proxy_command() {
    try {
        // While this object still reaches its implementation: the lender posts or cancels.
        if (impl != nullptr) impl->close_lending();
        end_endpoint(this, impl, [](_Proxy_command* going) { going->core->del_command(going->id, going); });
    } catch (...) {
        assertion_report("src/Quon/SDK/Proxy/Command/Proxy_command", __LINE__,
                         "virtual Quon36::Proxy_command::~Proxy_command()");
    }
}

bool Proxy_command::is_linked() { return impl != nullptr && impl->is_linked(); }

int Proxy_command::delegate_link(unsigned short* msg_num, double timeout) {
    if (impl == nullptr) return QUON_ERR_IS_NOT_CREATED_;
    return impl->delegate_link(EMsg::delegate_command_connect, msg_num, timeout);
}

// With no implementation the returned promise already holds the error, so the caller still gets a
// promise to await.
Promise* Proxy_command::async_link(double timeout) {
    if (impl == nullptr) return new Promise(QUON_ERR_IS_NOT_CREATED_);
    return impl->async_link(EMsg::command_connect, EMsg::command_connect_return, timeout);
}

// A null promise is reported as such only when impl is null; otherwise the implementation judges
// it.
int Proxy_command::await_link_return(Promise* promise, double* elapsed) {
    if (impl == nullptr) {
        if (promise == nullptr) return QUON_ERR_NULL_RETURN_OBJECT_;
        return QUON_ERR_IS_NOT_CREATED_;
    }
    return impl->await_link_return(promise, elapsed);
}

void Proxy_command::unlink() {
    if (impl != nullptr) impl->unlink();
}

int Proxy_command::set_sync_model(bool reliable, Sync_model model, double period) {
    if (impl == nullptr) return QUON_ERR_IS_NOT_CREATED_;
    return impl->set_sync_model(reliable, model, period);
}

// get and post go as a pair: get lends a block of len bytes, post sends it as the current value,
// and cancel gives it back instead.
void* Proxy_command::get(unsigned len) { return impl == nullptr ? nullptr : impl->get(len); }

int Proxy_command::post(unsigned len) { return impl == nullptr ? QUON_ERR_IS_NOT_CREATED_ : impl->post(len); }

void Proxy_command::cancel() {
    if (impl != nullptr) impl->cancel();
}

int Proxy_command::write(void const* data, unsigned len) {
    return impl == nullptr ? QUON_ERR_IS_NOT_CREATED_ : impl->write(data, len);
}

// The empty Letter_case stands for a history with no values, where Proxy_information answers null.
Letter_case* Proxy_command::see_history(unsigned n) {
    return impl == nullptr ? new Letter_case : impl->see_history(n);
}

void Proxy_command::set_history_size(unsigned n) {
    if (impl != nullptr) impl->set_history_size(n);
}

int Proxy_command::read(void* buf, unsigned* len) {
    return impl == nullptr ? QUON_ERR_IS_NOT_CREATED_ : impl->read(buf, len);
}

void Proxy_command::on_unlink(int) {}
void Proxy_command::on_link(unsigned short, int, double) {}

} // namespace Quon36

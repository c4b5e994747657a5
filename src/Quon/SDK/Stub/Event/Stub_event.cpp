/*
 * Application handle for a stub's event endpoint. Notifications go to the implementation. The
 * unlink calls run under a library entry and do nothing without an implementation, a core or a
 * started library. Link requests get 0 by default, and unlinks are ignored.
 */
#include <Quon36/Quon>

#include "core/check.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/Stub/Event/_Stub_event.h"

namespace Quon36 {

Stub_event::Stub_event(unsigned short id) : impl(new _Stub_event(core, this, id, interface_own)) {}

Stub_event::Stub_event(unsigned short id, Stub const& stub)
    : Stub(stub), impl(new _Stub_event(core, this, id, interface_attached)) {}

Stub_event::~Stub_event() {
    try {
        end_endpoint(this, impl, [](_Stub_event* going) { going->core->del_event(going->id, going); });
    } catch (...) {
        assertion_report("src/Quon/SDK/Stub/Event/Stub_event", 40, "virtual Quon36::Stub_event::~Stub_event()");
    }
}

int Stub_event::notify(void const* data, unsigned len) {
    return impl == nullptr ? QUON_ERR_IS_NOT_CREATED_ : impl->notify(data, len);
}

int Stub_event::notify() { return impl == nullptr ? QUON_ERR_IS_NOT_CREATED_ : impl->notify(); }

void Stub_event::unlink(Address to) {
    Shared_entry library;
    if (impl == nullptr || impl->core == nullptr || !library) return;
    // The address is passed as given, not resolved by announced name as Stub_command::unlink does.
    impl->disconnect_one_client_object(to);
}

void Stub_event::unlink_all_proxy() {
    Shared_entry library;
    if (impl == nullptr || impl->core == nullptr || !library) return;
    impl->disconnect_all_client_object(true);
}

// By default every link request is answered with 0.
int Stub_event::on_link(Address, double, double) { return 0; }
void Stub_event::on_unlink(Address, int) {}

} // namespace Quon36

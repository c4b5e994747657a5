#include <Quon36/Quon>

#include "core/check.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/Stub/Command/_Stub_command.h"

namespace Quon36 {

Stub_command::Stub_command(unsigned short id) : impl(new _Stub_command(core, this, id, interface_own)) {}

Stub_command::Stub_command(unsigned short id, Stub const& stub)
    : Stub(stub), impl(new _Stub_command(core, this, id, interface_attached)) {}

void Stub_command::on_sync(Address, Sync_model, double, double, void const*, unsigned) {}
int Stub_command::on_link(Address, double, double) { return 0; }
void Stub_command::on_unlink(Address, int) {}

// The stub's unlinks and the snapshots name a proxy by its announced name or its address.
void Stub_command::unlink(Address to) {
    Shared_entry library;
    if (impl == nullptr || impl->core == nullptr || !library) return;
    impl->disconnect_one_client_object(impl->resolve(to));
}

// The records leave with the implementation: a callback still running on another listener keeps
// it until that callback ends.
Stub_command::~Stub_command() {
    try {
        end_endpoint(this, impl, [](_Stub_command* going) { going->core->del_command(going->id, going); });
    } catch (...) {
        // Unregistration takes the library lock; nothing else here throws.
        assertion_report("src/Quon/SDK/Stub/Command/Stub_command", 35,
                         "virtual Quon36::Stub_command::~Stub_command()");
    }
}

void Stub_command::unlink_all_proxy() {
    Shared_entry library;
    if (impl == nullptr || impl->core == nullptr || !library) return;
    impl->disconnect_all_client_object(true);
}

void Stub_command::set_sync(bool on) {
    if (impl != nullptr) impl->sync_enabled = on;
}

void Stub_command::set_history_size(unsigned n) {
    if (impl != nullptr) impl->history_size = n;
}

Letter_case* Stub_command::see_history(Address from, unsigned n) {
    return impl == nullptr ? nullptr : impl->see_history(from, n);
}

int Stub_command::read(Address from, void* buf, unsigned* len) {
    return impl == nullptr ? QUON_ERR_IS_NOT_CREATED_ : impl->read(from, buf, len);
}

} // namespace Quon36

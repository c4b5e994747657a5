/*
 * Application handle for a stub's information endpoint. Every operation goes to the
 * implementation, and a null implementation gives QUON_ERR_IS_NOT_CREATED_, nullptr or no action.
 * get hands out a block to compose a value in, followed by post or cancel, while write passes a
 * whole value. see_history and read look back at the values kept. The destructor closes lending
 * before the endpoint ends.
 */
#include <Quon36/Quon>

#include "core/check.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/Stub/Information/_Stub_information.h"

namespace Quon36 {

Stub_information::Stub_information(unsigned short id)
    : impl(new _Stub_information(core, this, id, interface_own)) {}

Stub_information::Stub_information(unsigned short id, Stub const& stub)
    : Stub(stub), impl(new _Stub_information(core, this, id, interface_attached)) {}

// By default every link request is answered with 0, and unlinks are ignored.
int Stub_information::on_link(Address, bool, double, double) { return 0; }
void Stub_information::on_unlink(Address, int) {}

void Stub_information::unlink(Address to) {
    Shared_entry library;
    if (impl == nullptr || impl->core == nullptr || !library) return;
    impl->disconnect_one_client_object(to);
}

void Stub_information::unlink_all_proxy() {
    Shared_entry library;
    if (impl == nullptr || impl->core == nullptr || !library) return;
    impl->disconnect_all_client_object(true);
}

// The data leave with the implementation: a callback still running on another listener keeps it
// until that callback ends; a block another thread composes in is waited for first.
Stub_information::~Stub_information() {
    try {
        // Lending is closed first, so a block handed out by get is waited for before the
        // implementation can go.
        if (impl != nullptr) impl->close_lending();
        end_endpoint(this, impl, [](_Stub_information* going) { going->core->del_information(going->id, going); });
    } catch (...) {
        assertion_report("src/Quon/SDK/Stub/Information/Stub_information", 38,
                         "virtual Quon36::Stub_information::~Stub_information()");
    }
}

int Stub_information::set_sync_model(Sync_model model, double period) {
    return impl == nullptr ? QUON_ERR_IS_NOT_CREATED_ : impl->set_sync_model(model, period);
}

// A null implementation gives no block, so the caller must check for nullptr before writing into
// it.
void* Stub_information::get(unsigned len) { return impl == nullptr ? nullptr : impl->get(len); }

int Stub_information::post(unsigned len) { return impl == nullptr ? QUON_ERR_IS_NOT_CREATED_ : impl->post(len); }

void Stub_information::cancel() {
    if (impl != nullptr) impl->cancel();
}

int Stub_information::write(void const* data, unsigned len) {
    return impl == nullptr ? QUON_ERR_IS_NOT_CREATED_ : impl->write(data, len);
}

// Gives nullptr without an implementation; otherwise the snapshot comes from the implementation.
Letter_case* Stub_information::see_history(unsigned n) { return impl == nullptr ? nullptr : impl->see_history(n); }

void Stub_information::set_history_size(unsigned n) {
    if (impl != nullptr) impl->set_history_size(n);
}

int Stub_information::read(void* buf, unsigned* len) {
    return impl == nullptr ? QUON_ERR_IS_NOT_CREATED_ : impl->read(buf, len);
}

} // namespace Quon36

/*
 * Application handle for a stub's call endpoint. Each constructor creates a _Stub_call that either
 * owns a new interface or is attached to the given Stub. The destructor ends the endpoint, and the
 * core drops the call's registration.
 */
#include <Quon36/Quon>

#include "core/check.h"

#include "src/Quon/SDK/Stub/Call/_Stub_call.h"

namespace Quon36 {

Stub_call::Stub_call(unsigned short id, unsigned int max_return_size)
    : impl(new _Stub_call(core, this, id, max_return_size, interface_own)) {}

Stub_call::Stub_call(unsigned short id, unsigned int max_return_size, Stub const& stub)
    : Stub(stub), impl(new _Stub_call(core, this, id, max_return_size, interface_attached)) {}

Stub_call::~Stub_call() {
    // A destructor must not throw, so any exception is caught and only reported.
    try {
        end_endpoint(this, impl, [](_Stub_call* going) { going->core->del_call(going->id, going); });
    } catch (...) {
        assertion_report("src/Quon/SDK/Stub/Call/Stub_call", 35, "virtual Quon36::Stub_call::~Stub_call()");
    }
}

// By default a call succeeds and nothing is written to out or out_len.
int Stub_call::on_call(Address, void const*, unsigned, void*, unsigned*, double, double) { return 0; }
void Stub_call::on_call_cancel(Address, int) {}

} // namespace Quon36

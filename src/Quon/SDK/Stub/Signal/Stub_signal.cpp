/*
 * Constructs the public signal endpoint's implementation, registered with the stub's core, and
 * ends it through end_endpoint with del_signal. The default callbacks ignore signals and cancels.
 */
#include <Quon36/Quon>

#include "core/check.h"

#include "src/Quon/SDK/Stub/Signal/_Stub_signal.h"

namespace Quon36 {

Stub_signal::Stub_signal(unsigned short id) : impl(new _Stub_signal(core, this, id, nullptr, interface_own)) {}

Stub_signal::Stub_signal(unsigned short id, Stub const& stub, Signal_filter filter)
    : Stub(stub), impl(new _Stub_signal(core, this, id, filter, interface_attached)) {}

Stub_signal::~Stub_signal() {
    try {
        end_endpoint(this, impl, [](_Stub_signal* going) { going->core->del_signal(going->id, going); });
    } catch (...) {
        assertion_report("src/Quon/SDK/Stub/Signal/Stub_signal", 37, "virtual Quon36::Stub_signal::~Stub_signal()");
    }
}

void Stub_signal::on_signal(Address, void const*, unsigned, double) {}
void Stub_signal::on_signal_cancel(Address, int) {}

} // namespace Quon36

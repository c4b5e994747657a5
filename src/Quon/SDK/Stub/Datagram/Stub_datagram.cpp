/*
 * Application handle for a stub's datagram endpoint. Casts go to the implementation, and a null
 * implementation gives QUON_ERR_IS_NOT_CREATED_.
 */
#include <Quon36/Quon>

#include "core/check.h"

#include "src/Quon/SDK/Stub/Datagram/_Stub_datagram.h"

namespace Quon36 {

Stub_datagram::Stub_datagram(unsigned short id) : impl(new _Stub_datagram(core, this, id, interface_own)) {}

Stub_datagram::Stub_datagram(unsigned short id, Stub const& stub)
    : Stub(stub), impl(new _Stub_datagram(core, this, id, interface_attached)) {}

Stub_datagram::~Stub_datagram() {
    try {
        end_endpoint(this, impl, [](_Stub_datagram* going) { going->core->del_datagram(going->id, going); });
    } catch (...) {
        assertion_report("src/Quon/SDK/Stub/Datagram/Stub_datagram", 40,
                         "virtual Quon36::Stub_datagram::~Stub_datagram()");
    }
}

int Stub_datagram::cast(unsigned ip, void const* data, unsigned len) {
    return impl == nullptr ? QUON_ERR_IS_NOT_CREATED_ : impl->cast(ip, data, len);
}

// A broadcast is a cast to the all-ones IPv4 address, still at the stub's own port.
int Stub_datagram::broadcast(void const* data, unsigned len) { return cast(0xFFFFFFFFu, data, len); }

} // namespace Quon36

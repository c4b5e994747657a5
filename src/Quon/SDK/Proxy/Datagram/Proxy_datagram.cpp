/*
 * Public Proxy_datagram: the constructors build its _Proxy_datagram, own or attached to a copied
 * Proxy, and the destructor ends it through end_endpoint and unregisters the datagram id. By
 * default, on_datagram ignores whatever arrives.
 */
#include <Quon36/Quon>

#include "core/check.h"
#include "src/Quon/SDK/Proxy/Datagram/_Proxy_datagram.h"

namespace Quon36 {

Proxy_datagram::Proxy_datagram(unsigned short id) : impl(new _Proxy_datagram(core, this, id, interface_own)) {}

Proxy_datagram::Proxy_datagram(unsigned short id, Proxy const& proxy)
    : Proxy(proxy), impl(new _Proxy_datagram(core, this, id, interface_attached)) {}

Proxy_datagram::~Proxy_datagram() {
    try {
        end_endpoint(this, impl, [](_Proxy_datagram* going) { going->core->del_datagram(going->id, going); });
    } catch (...) {
        assertion_report("src/Quon/SDK/Proxy/Datagram/Proxy_datagram", __LINE__,
                         "virtual Quon36::Proxy_datagram::~Proxy_datagram()");
    }
}

void Proxy_datagram::on_datagram(Address, void const*, unsigned, double) {}

} // namespace Quon36

/*
 * Public Proxy_callback: each constructor creates its _Proxy_callback, either own or attached to a
 * copied Proxy, and the destructor ends the endpoint through end_endpoint, which unregisters the
 * callback id from the core.
 */
#include <Quon36/Quon>

#include "core/check.h"
#include "src/Quon/SDK/Proxy/Callback/_Proxy_callback.h"

namespace Quon36 {

Proxy_callback::Proxy_callback(unsigned short id, unsigned max_return_size)
    : impl(new _Proxy_callback(core, this, id, max_return_size, interface_own)) {}

Proxy_callback::Proxy_callback(unsigned short id, unsigned max_return_size, Proxy const& proxy)
    : Proxy(proxy), impl(new _Proxy_callback(core, this, id, max_return_size, interface_attached)) {}

Proxy_callback::~Proxy_callback() {
    // No exception leaves the destructor; any that is thrown is reported as an assertion instead.
    try {
        end_endpoint(this, impl, [](_Proxy_callback* going) { going->core->del_callback(going->id, going); });
    } catch (...) {
        assertion_report("src/Quon/SDK/Proxy/Callback/Proxy_callback", __LINE__,
                         "virtual Quon36::Proxy_callback::~Proxy_callback()");
    }
}

// The default answers 0 and leaves the output buffer and its length untouched.
int Proxy_callback::on_callback(void const*, unsigned, void*, unsigned*, double, double) { return 0; }
void Proxy_callback::on_callback_cancel(int) {}

} // namespace Quon36

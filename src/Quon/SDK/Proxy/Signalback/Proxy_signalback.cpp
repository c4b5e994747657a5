/*
 * This is the handle for answering the stub's signalbacks. Its _Proxy_signalback registers under
 * the id and can carry a result function that picks each answer's code; an own proxy passes none.
 * Destruction removes it from the core's signalback table, and both callback defaults do nothing.
 */
#include <Quon36/Quon>

#include "core/check.h"
#include "src/Quon/SDK/Proxy/Signalback/_Proxy_signalback.h"

namespace Quon36 {

Proxy_signalback::Proxy_signalback(unsigned short id)
    : impl(new _Proxy_signalback(core, this, id, nullptr, interface_own)) {}

Proxy_signalback::Proxy_signalback(unsigned short id, Proxy const& proxy, Signalback_result result)
    : Proxy(proxy), impl(new _Proxy_signalback(core, this, id, result, interface_attached)) {}

Proxy_signalback::~Proxy_signalback() {
    try {
        end_endpoint(this, impl, [](_Proxy_signalback* going) { going->core->del_signalback(going->id, going); });
    } catch (...) {
        assertion_report("src/Quon/SDK/Proxy/Signalback/Proxy_signalback", __LINE__,
                         "virtual Quon36::Proxy_signalback::~Proxy_signalback()");
    }
}

void Proxy_signalback::on_signalback(void const*, unsigned, double) {}
void Proxy_signalback::on_signalback_cancel(int) {}

} // namespace Quon36

/*
 * Handle methods of Proxy pass their work to a _Proxy core. A new handle builds its own core, a
 * copy shares the other's through share_core, and end_handle ends the handle's part on
 * destruction. start checks the core and URL, takes the library exclusively and hands the text to
 * create_url.
 */
#include <Quon36/Quon>

#include "core/check.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/endpoint_life.h"
#include "src/Quon/SDK/Proxy/_Proxy.h"

namespace Quon36 {

Proxy::Proxy() : core(new _Proxy(this)) {}

Proxy::Proxy(Proxy const& other) : core(share_core(other.core)) {}

Proxy::~Proxy() {
    try {
        end_handle(this);
    } catch (...) {
        assertion_report("src/Quon/SDK/Proxy/Proxy", __LINE__, "virtual Quon36::Proxy::~Proxy()");
    }
}

int Proxy::start(char const* url) {
    if (core == nullptr) return QUON_ERR_IS_NOT_CREATED_;
    if (url == nullptr) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    Exclusive_entry library;
    // A false entry means there is no library to lock, which is reported as not initialized.
    if (!library) return QUON_ERR_NOT_INITIALIZE_;
    return core->create_url(url);
}

int Proxy::stop() { return stop_core(core, &_Proxy::destroy_url); }

bool Proxy::is_connected() { return core_state(core, &_Proxy::is_live); }

bool Proxy::is_started() { return core_state(core, &_Proxy::is_started); }

int Proxy::get_address(Address* local, Address* stub) {
    return core == nullptr ? QUON_ERR_OBJECT_IS_NOT_EXIST_ : core->get_address(local, stub);
}

// These defaults do nothing. The core's call_owner invokes them through a member pointer, with the
// library lock released.
void Proxy::on_connect() {}
void Proxy::on_disconnect() {}

} // namespace Quon36

// The destruction rules every endpoint follows, on either side. `Handle` is Stub or Proxy; its
// core has `owner` (the handle that built it), stop(), orphan(), retain() and release().
#pragma once

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

// How an endpoint was built: on a core of its own, or attached to a given handle's core.
enum enum_interface_kind : int { interface_own = 0, interface_attached = 1 };

// When `base` built its core: stops it and, off the listeners, waits for its callbacks on other
// threads (on a listener it hands the core over to them, see Busy). Endpoint
// destructors call it before the handle part of the object starts to go, so no callback ever
// meets a half-destroyed object; the handle's destructor calls it too (then it finds nothing).
template <class Handle>
void stop_as_owner(Handle* base) {
    if (base->core == nullptr || base->core->owner.load() != base) return;
    base->stop();
    base->core->orphan();
}

// A copy of a handle shares its core and holds it.
template <class Core>
Core* share_core(Core* core) {
    if (core != nullptr) core->retain();
    return core;
}

// The destruction of a Stub or Proxy handle: a core it built is stopped first (see above); then
// its hold on the core ends.
template <class Handle>
void end_handle(Handle* handle) {
    if (handle->core == nullptr) return;
    stop_as_owner(handle);
    handle->core->release();
    handle->core = nullptr;
}

// Step one of destroying an attached endpoint: stops the shared core and lets go of one this
// handle did not build (a core it built stays for its own destructor).
template <class Handle>
void detach_attached(Handle* base) {
    base->stop();
    if (base->core != nullptr && base->core->owner.load() != base) {
        base->core->release();
        base->core = nullptr;
    }
}

// The destruction of an endpoint `base` whose implementation is `impl`: an attached endpoint
// stops its shared core; the implementation leaves its table (through `unregister`) and is freed
// once no step runs it (see Busy); a core this endpoint built is stopped before its handle part
// goes.
template <class Handle, class Impl, class Unregister>
void end_endpoint(Handle* base, Impl*& impl, Unregister unregister) {
    Impl* going = impl;
    impl = nullptr;
    if (going == nullptr) return;
    if (going->kind == interface_attached) detach_attached(base);
    if (going->core != nullptr) unregister(going);
    if (going->busy.retire()) delete going;
    stop_as_owner(base);
}

// The end of a stop of a Stub or Proxy core, with no lock held. A listener defers its teardown and
// waits for nobody; anyone else waits for the callbacks of other threads (also when the core was
// stopped already: a callback that stopped it may still be running) and then runs a teardown such
// a callback deferred, if no listener has run it yet, so nothing of it outlives the stop.
template <class Core>
void settle_stop(Core* core) {
    if (Quon_processor::is_listen_thread()) return;
    core->wait_for_dispatches();
    Exclusive_entry library;
    if (library) core->finish_stop();
}

// Stub::stop and Proxy::stop: the core's stop `destroy` under the exclusive lock, then the stop
// settles. QUON_ERR_IS_NOT_CREATED_ without a core or a started library.
template <class Core>
int stop_core(Core* core, int (Core::*destroy)()) {
    if (core == nullptr) return QUON_ERR_IS_NOT_CREATED_;
    int result = 0;
    {
        Exclusive_entry library;
        if (!library) return QUON_ERR_IS_NOT_CREATED_;
        result = (core->*destroy)();
    }
    settle_stop(core);
    return result;
}

// A state of the core read under the shared lock; false without a core or a started library.
template <class Core>
bool core_state(Core* core, bool (Core::*state)() const) {
    if (core == nullptr) return false;
    Shared_entry library;
    return library && (core->*state)();
}

} // namespace Quon36

// Proxy endpoints of the flat interface.
#include <Quon36/Quon>

#include "src/Quon/Extern_Quon/extern_adapters.h"

using namespace Quon36;

namespace {

// Casts the opaque handle to the Extern_proxy from quon_proxy_alloc and returns its Proxy part.
// Each alloc below tests the handle for null before calling this, since a null one would be
// dereferenced.
Proxy const& parent_of(void* proxy) { return *static_cast<Extern_proxy*>(proxy); }

// Typed fallbacks for with_handle: an int code for status calls and a null promise for the async
// ones.
constexpr int not_created = QUON_ERR_IS_NOT_CREATED_;
Promise* const no_promise = nullptr;

} // namespace

extern "C" {

// ---- call ----

void* quon_proxy_call_alloc(unsigned short id, void* proxy, Quon_proxy_call_return_fn on_return) {
    // A null parent yields a null call handle instead of reaching parent_of.
    if (proxy == nullptr) return nullptr;
    // on_return goes with the id and parent Proxy to the Extern_proxy_call constructor.
    return alloc_handle<Extern_proxy_call>("quon_proxy_call_alloc", id, parent_of(proxy), on_return);
}

// Freed through free_adapter, like every other handle in this file.
void quon_proxy_call_free(void* call) { free_adapter<Extern_proxy_call>(call, "quon_proxy_call_free"); }

// The message number comes back through msg_num, and the payload is given as data plus len. The
// lambda captures by reference so it can reach all five arguments.
int quon_proxy_call_delegate_call(void* call, unsigned short* msg_num, void const* data, unsigned len,
                                  double timeout) {
    return with_handle<Extern_proxy_call>(call, "quon_proxy_call_delegate_call", not_created, [&](Proxy_call& e) {
        return e.delegate_call(msg_num, data, len, timeout);
    });
}

// Returns the promise that quon_proxy_call_await_return takes, or no_promise as the fallback.
Quon_promise* quon_proxy_call_async_call(void* call, void const* data, unsigned len, double timeout) {
    return with_handle<Extern_proxy_call>(call, "quon_proxy_call_async_call", no_promise,
                                          [&](Proxy_call& e) { return e.async_call(data, len, timeout); });
}

// Unlike the signal and link awaits, this one also takes buf and len, for the returned payload.
int quon_proxy_call_await_return(void* call, Quon_promise* promise, void* buf, unsigned* len, double* elapsed) {
    return await_with_handle<Extern_proxy_call>(call, promise, "quon_proxy_call_await_return", [&](Proxy_call& e) {
        return e.await_return(promise, buf, len, elapsed);
    });
}

// reason is passed to cancel unchanged. The void wrapper is used because cancel reports nothing.
void quon_proxy_call_cancel(void* call, int reason) {
    with_handle_void<Extern_proxy_call>(call, "quon_proxy_call_cancel", [&](Proxy_call& e) { e.cancel(reason); });
}

// ---- signal ----

void* quon_proxy_signal_alloc(unsigned short id, void* proxy, Quon_proxy_signal_return_fn on_return) {
    // Null parent guard, as for calls.
    if (proxy == nullptr) return nullptr;
    // The signal handle takes a single on_return callback, like the call handle.
    return alloc_handle<Extern_proxy_signal>("quon_proxy_signal_alloc", id, parent_of(proxy), on_return);
}

void quon_proxy_signal_free(void* signal) { free_adapter<Extern_proxy_signal>(signal, "quon_proxy_signal_free"); }

int quon_proxy_signal_delegate_signal(void* signal, unsigned short* msg_num, void const* data, unsigned len,
                                      double timeout) {
    // Same shape as delegate_call: msg_num is an output, and data and len carry the payload.
    return with_handle<Extern_proxy_signal>(signal, "quon_proxy_signal_delegate_signal", not_created,
                                            [&](Proxy_signal& e) { return e.delegate_signal(msg_num, data, len, timeout); });
}

// The promise returned here is the one quon_proxy_signal_await_return expects; a null promise is
// the fallback.
Quon_promise* quon_proxy_signal_async_signal(void* signal, void const* data, unsigned len, double timeout) {
    return with_handle<Extern_proxy_signal>(signal, "quon_proxy_signal_async_signal", no_promise,
                                            [&](Proxy_signal& e) { return e.async_signal(data, len, timeout); });
}

// The signal await has no return buffer, only the elapsed time, unlike the call await.
int quon_proxy_signal_await_return(void* signal, Quon_promise* promise, double* elapsed) {
    return await_with_handle<Extern_proxy_signal>(signal, promise, "quon_proxy_signal_await_return",
                                                  [&](Proxy_signal& e) { return e.await_return(promise, elapsed); });
}

// This blocking form takes no promise and reports the elapsed time directly. It falls back to
// not_created.
int quon_proxy_signal_signal(void* signal, void const* data, unsigned len, double timeout, double* elapsed) {
    return with_handle<Extern_proxy_signal>(signal, "quon_proxy_signal_signal", not_created,
                                            [&](Proxy_signal& e) { return e.signal(data, len, timeout, elapsed); });
}

// Same cancel pattern as for calls, with the reason forwarded as given.
void quon_proxy_signal_cancel(void* signal, int reason) {
    with_handle_void<Extern_proxy_signal>(signal, "quon_proxy_signal_cancel",
                                          [&](Proxy_signal& e) { e.cancel(reason); });
}

// ---- callback and signalback ----

void* quon_proxy_callback_alloc(unsigned short id, unsigned max_return_size, void* proxy,
                                Quon_proxy_callback_fn on_callback, Quon_proxy_cancel_fn on_callback_cancel) {
    // Null parent guard. Unlike the other allocs here, the callback also takes max_return_size,
    // which goes to the constructor before the parent.
    if (proxy == nullptr) return nullptr;
    return alloc_handle<Extern_proxy_callback>("quon_proxy_callback_alloc", id, max_return_size, parent_of(proxy),
                                               on_callback, on_callback_cancel);
}

void quon_proxy_callback_free(void* callback) {
    free_adapter<Extern_proxy_callback>(callback, "quon_proxy_callback_free");
}

// A signalback handle takes its callback and a cancel callback; both use the Quon_proxy_cancel_fn
// type shared with callbacks.
void* quon_proxy_signalback_alloc(unsigned short id, void* proxy, Quon_proxy_signalback_fn on_signalback,
                                  Quon_proxy_cancel_fn on_signalback_cancel) {
    if (proxy == nullptr) return nullptr;
    return alloc_handle<Extern_proxy_signalback>("quon_proxy_signalback_alloc", id, parent_of(proxy), on_signalback,
                                                 on_signalback_cancel);
}

void quon_proxy_signalback_free(void* signalback) {
    free_adapter<Extern_proxy_signalback>(signalback, "quon_proxy_signalback_free");
}

// ---- event ----

void* quon_proxy_event_alloc(unsigned short id, void* proxy, Quon_proxy_link_fn on_link, Quon_proxy_unlink_fn on_unlink,
                             Quon_proxy_event_fn on_event) {
    // An event handle has link and unlink callbacks like the information handle, plus on_event for
    // delivery.
    if (proxy == nullptr) return nullptr;
    return alloc_handle<Extern_proxy_event>("quon_proxy_event_alloc", id, parent_of(proxy), on_link, on_unlink,
                                            on_event);
}

void quon_proxy_event_free(void* event) { free_adapter<Extern_proxy_event>(event, "quon_proxy_event_free"); }

// Maps the bool to 1 or 0, with 0 also used as the fallback.
int quon_proxy_event_is_linked(void* event) {
    return with_handle<Extern_proxy_event>(event, "quon_proxy_event_is_linked", 0,
                                           [](Proxy_event& e) { return e.is_linked() ? 1 : 0; });
}

// Unlike the information delegate link, the event form has no transport flag to pass.
int quon_proxy_event_delegate_link(void* event, unsigned short* msg_num, double timeout) {
    return with_handle<Extern_proxy_event>(event, "quon_proxy_event_delegate_link", not_created,
                                           [&](Proxy_event& e) { return e.delegate_link(msg_num, timeout); });
}

// A null promise is the fallback when with_handle does not return one from async_link.
Quon_promise* quon_proxy_event_async_link(void* event, double timeout) {
    return with_handle<Extern_proxy_event>(event, "quon_proxy_event_async_link", no_promise,
                                           [&](Proxy_event& e) { return e.async_link(timeout); });
}

// The promise is given both to await_with_handle and to the lambda, as in the other link awaits.
int quon_proxy_event_await_link_return(void* event, Quon_promise* promise, double* elapsed) {
    return await_with_handle<Extern_proxy_event>(event, promise, "quon_proxy_event_await_link_return",
                                                 [&](Proxy_event& e) { return e.await_link_return(promise, elapsed); });
}

// Void wrapper, since unlink returns nothing.
void quon_proxy_event_unlink(void* event) {
    with_handle_void<Extern_proxy_event>(event, "quon_proxy_event_unlink", [](Proxy_event& e) { e.unlink(); });
}

// ---- datagram ----

void* quon_proxy_datagram_alloc(unsigned short id, void* proxy, Quon_proxy_datagram_fn on_datagram) {
    // A datagram handle exposes only alloc and free here; anything it receives arrives through
    // on_datagram.
    if (proxy == nullptr) return nullptr;
    return alloc_handle<Extern_proxy_datagram>("quon_proxy_datagram_alloc", id, parent_of(proxy), on_datagram);
}

void quon_proxy_datagram_free(void* datagram) {
    free_adapter<Extern_proxy_datagram>(datagram, "quon_proxy_datagram_free");
}

// ---- command ----

void* quon_proxy_command_alloc(unsigned short id, void* proxy, Quon_proxy_link_fn on_link,
                               Quon_proxy_unlink_fn on_unlink) {
    // A command handle takes only link and unlink callbacks.
    if (proxy == nullptr) return nullptr;
    return alloc_handle<Extern_proxy_command>("quon_proxy_command_alloc", id, parent_of(proxy), on_link, on_unlink);
}

void quon_proxy_command_free(void* command) { free_adapter<Extern_proxy_command>(command, "quon_proxy_command_free"); }

// Same 1/0 mapping as the other is_linked calls.
int quon_proxy_command_is_linked(void* command) {
    return with_handle<Extern_proxy_command>(command, "quon_proxy_command_is_linked", 0,
                                             [](Proxy_command& e) { return e.is_linked() ? 1 : 0; });
}

// As for events, delegate_link takes no transport flag.
int quon_proxy_command_delegate_link(void* command, unsigned short* msg_num, double timeout) {
    return with_handle<Extern_proxy_command>(command, "quon_proxy_command_delegate_link", not_created,
                                             [&](Proxy_command& e) { return e.delegate_link(msg_num, timeout); });
}

// Returns the promise consumed by quon_proxy_command_await_link_return.
Quon_promise* quon_proxy_command_async_link(void* command, double timeout) {
    return with_handle<Extern_proxy_command>(command, "quon_proxy_command_async_link", no_promise,
                                             [&](Proxy_command& e) { return e.async_link(timeout); });
}

// The promise goes both to the wrapper and to the lambda.
int quon_proxy_command_await_link_return(void* command, Quon_promise* promise, double* elapsed) {
    return await_with_handle<Extern_proxy_command>(
        command, promise, "quon_proxy_command_await_link_return",
        [&](Proxy_command& e) { return e.await_link_return(promise, elapsed); });
}

// Void wrapper, since unlink returns nothing.
void quon_proxy_command_unlink(void* command) {
    with_handle_void<Extern_proxy_command>(command, "quon_proxy_command_unlink", [](Proxy_command& e) { e.unlink(); });
}

// reliable is tested on bit 0 only: 1 and 3 mean reliable, 2 does not.
int quon_proxy_command_set_sync_model(void* command, unsigned char reliable, Quon_sync_model model, double period) {
    return with_handle<Extern_proxy_command>(command, "quon_proxy_command_set_sync_model", not_created,
                                             [&](Proxy_command& e) {
                                                 // The bool comes first, then the model and period,
                                                 // in the order set_sync_model takes them.
                                                 return e.set_sync_model((reliable & 1u) != 0, model, period);
                                             });
}

// The null fallback is cast to void* so that it has the same type as the pointer returned by get.
void* quon_proxy_command_get(void* command, unsigned len) {
    return with_handle<Extern_proxy_command>(command, "quon_proxy_command_get", static_cast<void*>(nullptr),
                                             [&](Proxy_command& e) { return e.get(len); });
}

// cancel here takes no reason, unlike the call and signal cancels.
void quon_proxy_command_cancel(void* command) {
    with_handle_void<Extern_proxy_command>(command, "quon_proxy_command_cancel", [](Proxy_command& e) { e.cancel(); });
}

// post carries only a length; write below passes its own data pointer.
int quon_proxy_command_post(void* command, unsigned len) {
    return with_handle<Extern_proxy_command>(command, "quon_proxy_command_post", not_created,
                                             [&](Proxy_command& e) { return e.post(len); });
}

// data and len are forwarded unchanged.
int quon_proxy_command_write(void* command, void const* data, unsigned len) {
    return with_handle<Extern_proxy_command>(command, "quon_proxy_command_write", not_created,
                                             [&](Proxy_command& e) { return e.write(data, len); });
}

// The fallback is spelled as a null Letter_case*, the same type the information file names
// no_history.
Quon_history* quon_proxy_command_see_history(void* command, unsigned n) {
    return with_handle<Extern_proxy_command>(command, "quon_proxy_command_see_history",
                                             static_cast<Letter_case*>(nullptr),
                                             [&](Proxy_command& e) { return e.see_history(n); });
}

// n is forwarded unchanged.
void quon_proxy_command_set_history_size(void* command, unsigned n) {
    with_handle_void<Extern_proxy_command>(command, "quon_proxy_command_set_history_size",
                                           [&](Proxy_command& e) { e.set_history_size(n); });
}

// The raw buffer and length pointers are forwarded as given.
int quon_proxy_command_read(void* command, void* buf, unsigned* len) {
    return with_handle<Extern_proxy_command>(command, "quon_proxy_command_read", not_created,
                                             [&](Proxy_command& e) { return e.read(buf, len); });
}

} // extern "C"

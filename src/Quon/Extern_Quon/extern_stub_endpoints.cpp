// Stub endpoints of the flat interface.
#include <Quon36/Quon>

#include "src/Quon/Extern_Quon/extern_adapters.h"

using namespace Quon36;

namespace {

// Reinterprets an opaque stub handle as the Extern_stub it must point at and hands it on as its
// Stub base. It dereferences the pointer, so every caller rejects a null handle before calling it.
Stub const& parent_of(void* stub) { return *static_cast<Extern_stub*>(stub); }

// Int value handed to with_handle, next to the lambda, by each int-returning endpoint below. The
// lambda's own result comes from the Stub_* member it calls.
constexpr int not_created = QUON_ERR_IS_NOT_CREATED_;
// Typed null handed to with_handle by the two async endpoints, so that argument is a Promise*
// rather than a bare nullptr. The history endpoint likewise casts its null to Letter_case*.
Promise* const no_promise = nullptr;

} // namespace

extern "C" {

// ---- call and signal ----

void* quon_stub_call_alloc(unsigned short id, unsigned max_return_size, void* stub, Quon_stub_call_fn on_call,
                           Quon_stub_cancel_fn on_call_cancel) {
    // A null parent yields a null handle without reaching parent_of or alloc_handle. The same
    // guard opens every _alloc endpoint below that takes a stub.
    if (stub == nullptr) return nullptr;
    // The endpoint's own name goes first to alloc_handle. The constructor arguments follow in the
    // order the C caller gave them: message id, return-size bound, parent stub, then both
    // callbacks.
    return alloc_handle<Extern_stub_call>("quon_stub_call_alloc", id, max_return_size, parent_of(stub), on_call,
                                          on_call_cancel);
}

// Each _free endpoint pairs with the _alloc of the same kind. The template argument names the
// adapter type the handle is freed as, so a handle goes back through the function of its own kind.
void quon_stub_call_free(void* call) { free_adapter<Extern_stub_call>(call, "quon_stub_call_free"); }

// Same shape as the call allocation, minus the return-size bound.
void* quon_stub_signal_alloc(unsigned short id, void* stub, Quon_stub_signal_fn on_signal,
                             Quon_stub_cancel_fn on_signal_cancel) {
    if (stub == nullptr) return nullptr;
    return alloc_handle<Extern_stub_signal>("quon_stub_signal_alloc", id, parent_of(stub), on_signal,
                                            on_signal_cancel);
}

void quon_stub_signal_free(void* signal) { free_adapter<Extern_stub_signal>(signal, "quon_stub_signal_free"); }

// ---- callback ----

void* quon_stub_callback_alloc(unsigned short id, void* stub, Quon_stub_callback_return_fn on_return) {
    if (stub == nullptr) return nullptr;
    return alloc_handle<Extern_stub_callback>("quon_stub_callback_alloc", id, parent_of(stub), on_return);
}

void quon_stub_callback_free(void* callback) {
    free_adapter<Extern_stub_callback>(callback, "quon_stub_callback_free");
}

// msg_num is an out-parameter passed straight through to delegate_callback. The C address is
// turned by to_address into the address type the stub member takes.
int quon_stub_callback_delegate_callback(void* callback, unsigned short* msg_num, Quon_addr to, void const* data,
                                         unsigned len, double timeout) {
    return with_handle<Extern_stub_callback>(callback, "quon_stub_callback_delegate_callback", not_created,
                                             [&](Stub_callback& e) {
                                                 return e.delegate_callback(msg_num, to_address(to), data, len,
                                                                            timeout);
                                             });
}

Quon_promise* quon_stub_callback_async_callback(void* callback, Quon_addr to, void const* data, unsigned len,
                                                double timeout) {
    // The promise goes back to the C caller, who later hands it, with this same handle, to
    // quon_stub_callback_await_return.
    return with_handle<Extern_stub_callback>(callback, "quon_stub_callback_async_callback", no_promise,
                                             [&](Stub_callback& e) {
                                                 return e.async_callback(to_address(to), data, len, timeout);
                                             });
}

int quon_stub_callback_await_return(void* callback, Quon_promise* promise, void* buf, unsigned* len,
                                    double* elapsed) {
    // Unlike with_handle, await_with_handle also receives the promise. The lambda forwards it to
    // await_return together with the caller's buffer, length pointer and elapsed-time
    // out-parameter.
    return await_with_handle<Extern_stub_callback>(
        callback, promise, "quon_stub_callback_await_return",
        [&](Stub_callback& e) { return e.await_return(promise, buf, len, elapsed); });
}

void quon_stub_callback_cancel(void* callback, Quon_addr to, int reason) {
    // Void endpoints go through with_handle_void and take no fallback value. The reason code
    // passes through untouched.
    with_handle_void<Extern_stub_callback>(callback, "quon_stub_callback_cancel",
                                           [&](Stub_callback& e) { e.cancel(to_address(to), reason); });
}

// ---- signalback ----

void* quon_stub_signalback_alloc(unsigned short id, void* stub, Quon_stub_signalback_return_fn on_return) {
    if (stub == nullptr) return nullptr;
    return alloc_handle<Extern_stub_signalback>("quon_stub_signalback_alloc", id, parent_of(stub), on_return);
}

void quon_stub_signalback_free(void* signalback) {
    free_adapter<Extern_stub_signalback>(signalback, "quon_stub_signalback_free");
}

int quon_stub_signalback_delegate_signalback(void* signalback, unsigned short* msg_num, Quon_addr to,
                                             void const* data, unsigned len, double timeout) {
    // Mirrors the callback delegate: msg_num is filled in by delegate_signalback, and the address
    // goes through to_address.
    return with_handle<Extern_stub_signalback>(signalback, "quon_stub_signalback_delegate_signalback", not_created,
                                               [&](Stub_signalback& e) {
                                                   return e.delegate_signalback(msg_num, to_address(to), data, len,
                                                                                timeout);
                                               });
}

Quon_promise* quon_stub_signalback_async_signalback(void* signalback, Quon_addr to, void const* data, unsigned len,
                                                    double timeout) {
    return with_handle<Extern_stub_signalback>(signalback, "quon_stub_signalback_async_signalback", no_promise,
                                               [&](Stub_signalback& e) {
                                                   return e.async_signalback(to_address(to), data, len, timeout);
                                               });
}

// The signalback await takes no buffer or length, only the promise and the elapsed-time
// out-parameter.
int quon_stub_signalback_await_return(void* signalback, Quon_promise* promise, double* elapsed) {
    return await_with_handle<Extern_stub_signalback>(
        signalback, promise, "quon_stub_signalback_await_return",
        [&](Stub_signalback& e) { return e.await_return(promise, elapsed); });
}

// Blocking form: one call takes the timeout and reports the elapsed time, and leaves the caller no
// promise to keep.
int quon_stub_signalback_signalback(void* signalback, Quon_addr to, void const* data, unsigned len, double timeout,
                                    double* elapsed) {
    return with_handle<Extern_stub_signalback>(signalback, "quon_stub_signalback_signalback", not_created,
                                               [&](Stub_signalback& e) {
                                                   return e.signalback(to_address(to), data, len, timeout, elapsed);
                                               });
}

void quon_stub_signalback_cancel(void* signalback, Quon_addr to, int reason) {
    with_handle_void<Extern_stub_signalback>(signalback, "quon_stub_signalback_cancel",
                                             [&](Stub_signalback& e) { e.cancel(to_address(to), reason); });
}

// ---- event ----

void* quon_stub_event_alloc(unsigned short id, void* stub, Quon_stub_link_fn on_link, Quon_stub_unlink_fn on_unlink) {
    if (stub == nullptr) return nullptr;
    // An event handle takes link and unlink callbacks but no per-message handler.
    return alloc_handle<Extern_stub_event>("quon_stub_event_alloc", id, parent_of(stub), on_link, on_unlink);
}

void quon_stub_event_free(void* event) { free_adapter<Extern_stub_event>(event, "quon_stub_event_free"); }

void quon_stub_event_unlink(void* event, Quon_addr proxy) {
    with_handle_void<Extern_stub_event>(event, "quon_stub_event_unlink",
                                        [&](Stub_event& e) { e.unlink(to_address(proxy)); });
}

void quon_stub_event_unlink_all_proxy(void* event) {
    // Captureless lambda: the call needs nothing from the C arguments except the handle.
    with_handle_void<Extern_stub_event>(event, "quon_stub_event_unlink_all_proxy",
                                        [](Stub_event& e) { e.unlink_all_proxy(); });
}

int quon_stub_event_notify(void* event, void const* data, unsigned len) {
    // notify receives the caller's bytes and length as given; the _nodata endpoint below calls the
    // overload with no arguments instead.
    return with_handle<Extern_stub_event>(event, "quon_stub_event_notify", not_created,
                                          [&](Stub_event& e) { return e.notify(data, len); });
}

int quon_stub_event_notify_nodata(void* event) {
    return with_handle<Extern_stub_event>(event, "quon_stub_event_notify_nodata", not_created,
                                          [](Stub_event& e) { return e.notify(); });
}

// ---- datagram ----

void* quon_stub_datagram_alloc(unsigned short id, void* stub) {
    if (stub == nullptr) return nullptr;
    // A datagram handle takes only the id and the parent stub, with no callbacks.
    return alloc_handle<Extern_stub_datagram>("quon_stub_datagram_alloc", id, parent_of(stub));
}

void quon_stub_datagram_free(void* datagram) {
    free_adapter<Extern_stub_datagram>(datagram, "quon_stub_datagram_free");
}

int quon_stub_datagram_broadcast(void* datagram, void const* data, unsigned len) {
    return with_handle<Extern_stub_datagram>(datagram, "quon_stub_datagram_broadcast", not_created,
                                             [&](Stub_datagram& e) { return e.broadcast(data, len); });
}

// The target ip is passed as the raw unsigned the caller gave, without to_address, unlike the
// endpoints that take a Quon_addr.
int quon_stub_datagram_cast(void* datagram, unsigned ip, void const* data, unsigned len) {
    return with_handle<Extern_stub_datagram>(datagram, "quon_stub_datagram_cast", not_created,
                                             [&](Stub_datagram& e) { return e.cast(ip, data, len); });
}

// ---- command ----

void* quon_stub_command_alloc(unsigned short id, void* stub, Quon_stub_sync_fn on_sync, Quon_stub_link_fn on_link,
                              Quon_stub_unlink_fn on_unlink) {
    if (stub == nullptr) return nullptr;
    // A command joins the event's link and unlink callbacks with a sync callback, in that argument
    // order after the parent stub.
    return alloc_handle<Extern_stub_command>("quon_stub_command_alloc", id, parent_of(stub), on_sync, on_link,
                                             on_unlink);
}

void quon_stub_command_free(void* command) { free_adapter<Extern_stub_command>(command, "quon_stub_command_free"); }

void quon_stub_command_unlink(void* command, Quon_addr proxy) {
    with_handle_void<Extern_stub_command>(command, "quon_stub_command_unlink",
                                          [&](Stub_command& e) { e.unlink(to_address(proxy)); });
}

void quon_stub_command_unlink_all_proxy(void* command) {
    with_handle_void<Extern_stub_command>(command, "quon_stub_command_unlink_all_proxy",
                                          [](Stub_command& e) { e.unlink_all_proxy(); });
}

void quon_stub_command_set_sync(void* command, unsigned char on) {
    // Only the lowest bit of on counts. For example, on = 1 or 3 turns sync on, while on = 2 gives
    // 2 & 1 = 0 and turns it off.
    with_handle_void<Extern_stub_command>(command, "quon_stub_command_set_sync",
                                          [&](Stub_command& e) { e.set_sync((on & 1u) != 0); });
}

Quon_history* quon_stub_command_see_history(void* command, Quon_addr proxy, unsigned n) {
    // The proxy address goes through to_address and n passes unchanged to see_history. The
    // fallback is a null Letter_case*.
    return with_handle<Extern_stub_command>(command, "quon_stub_command_see_history",
                                            static_cast<Letter_case*>(nullptr),
                                            [&](Stub_command& e) { return e.see_history(to_address(proxy), n); });
}

void quon_stub_command_set_history_size(void* command, unsigned n) {
    // n goes to set_history_size as given; zero is not treated specially here.
    with_handle_void<Extern_stub_command>(command, "quon_stub_command_set_history_size",
                                          [&](Stub_command& e) { e.set_history_size(n); });
}

// buf and len go to read unchanged. len is a pointer, so read can report a length back through it.
int quon_stub_command_read(void* command, Quon_addr proxy, void* buf, unsigned* len) {
    return with_handle<Extern_stub_command>(command, "quon_stub_command_read", not_created,
                                            [&](Stub_command& e) { return e.read(to_address(proxy), buf, len); });
}

} // extern "C"

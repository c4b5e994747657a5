// Information endpoints of the flat interface, both sides.
#include <Quon36/Quon>

#include "src/Quon/Extern_Quon/extern_adapters.h"

using namespace Quon36;

namespace {

// Casts the opaque handle to the Extern_proxy made by quon_proxy_alloc and returns its Proxy part.
// A handle of any other kind gives undefined behaviour, and a null one would be dereferenced,
// which is why each alloc below tests for null first.
Proxy const& proxy_parent(void* proxy) { return *static_cast<Extern_proxy*>(proxy); }
Stub const& stub_parent(void* stub) { return *static_cast<Extern_stub*>(stub); }

// These three are the fallbacks given to with_handle, named so that each fallback has the int or
// pointer type its lambda returns.
constexpr int not_created = QUON_ERR_IS_NOT_CREATED_;
Promise* const no_promise = nullptr;
Letter_case* const no_history = nullptr;

} // namespace

extern "C" {

// ---- proxy side ----

void* quon_proxy_information_alloc(unsigned short id, void* proxy, Quon_proxy_link_fn on_link,
                                   Quon_proxy_unlink_fn on_unlink, Quon_proxy_sync_fn on_sync) {
    // Returns null before proxy_parent can dereference a null parent handle.
    if (proxy == nullptr) return nullptr;
    // The id, the parent Proxy and the three callbacks all go to the Extern_proxy_information
    // constructor; the label names this function.
    return alloc_handle<Extern_proxy_information>("quon_proxy_information_alloc", id, proxy_parent(proxy),
                                                  on_link, on_unlink, on_sync);
}

void quon_proxy_information_free(void* information) {
    free_adapter<Extern_proxy_information>(information, "quon_proxy_information_free");
}

// The lambda takes the Proxy_information view of the adapter, so only that interface is used here.
int quon_proxy_information_is_linked(void* information) {
    return with_handle<Extern_proxy_information>(information, "quon_proxy_information_is_linked", 0,
                                                 [](Proxy_information& e) { return e.is_linked() ? 1 : 0; });
}

// A delegated link always asks for the TCP transport.
int quon_proxy_information_delegate_link(void* information, unsigned short* msg_num, double timeout) {
    // The message number is reported back through msg_num; timeout is forwarded unchanged.
    return with_handle<Extern_proxy_information>(
        information, "quon_proxy_information_delegate_link", not_created,
        [&](Proxy_information& e) { return e.delegate_link(msg_num, true, timeout); });
}

// Only the low bit of tcp counts: 1 and 3 ask for TCP, 0 and 2 do not. A null promise is the
// fallback.
Quon_promise* quon_proxy_information_async_link(void* information, unsigned char tcp, double timeout) {
    return with_handle<Extern_proxy_information>(
        information, "quon_proxy_information_async_link", no_promise,
        [&](Proxy_information& e) { return e.async_link((tcp & 1u) != 0, timeout); });
}

// The promise goes to await_with_handle itself as well as into the lambda, so the wrapper has it
// in hand whether or not it calls the lambda.
int quon_proxy_information_await_link_return(void* information, Quon_promise* promise, double* elapsed) {
    return await_with_handle<Extern_proxy_information>(
        information, promise, "quon_proxy_information_await_link_return",
        [&](Proxy_information& e) { return e.await_link_return(promise, elapsed); });
}

// unlink returns nothing, so the void wrapper is used and there is no fallback value.
void quon_proxy_information_unlink(void* information) {
    with_handle_void<Extern_proxy_information>(information, "quon_proxy_information_unlink",
                                               [](Proxy_information& e) { e.unlink(); });
}

// As with tcp, only bit 0 of on is tested: on = 2 turns sync off.
void quon_proxy_information_set_sync(void* information, unsigned char on) {
    with_handle_void<Extern_proxy_information>(information, "quon_proxy_information_set_sync",
                                               [&](Proxy_information& e) { e.set_sync((on & 1u) != 0); });
}

// n is forwarded unchanged. The result is a history snapshot, and no_history is its null fallback.
Quon_history* quon_proxy_information_see_history(void* information, unsigned n) {
    return with_handle<Extern_proxy_information>(information, "quon_proxy_information_see_history", no_history,
                                                 [&](Proxy_information& e) { return e.see_history(n); });
}

void quon_proxy_information_set_history_size(void* information, unsigned n) {
    with_handle_void<Extern_proxy_information>(information, "quon_proxy_information_set_history_size",
                                               [&](Proxy_information& e) { e.set_history_size(n); });
}

// buf and len are forwarded untouched; no null check is made on them at this layer.
int quon_proxy_information_read(void* information, void* buf, unsigned* len) {
    return with_handle<Extern_proxy_information>(information, "quon_proxy_information_read", not_created,
                                                 [&](Proxy_information& e) { return e.read(buf, len); });
}

// ---- stub side ----

void* quon_stub_information_alloc(unsigned short id, void* stub, Quon_stub_information_link_fn on_link,
                                  Quon_stub_unlink_fn on_unlink) {
    // Same guard as the proxy side: a null parent gives a null handle without touching
    // stub_parent.
    if (stub == nullptr) return nullptr;
    return alloc_handle<Extern_stub_information>("quon_stub_information_alloc", id, stub_parent(stub), on_link,
                                                 on_unlink);
}

void quon_stub_information_free(void* information) {
    free_adapter<Extern_stub_information>(information, "quon_stub_information_free");
}

// The flat Quon_addr is converted with to_address, the reverse of the to_quon_addr used by
// quon_proxy_get_address.
void quon_stub_information_unlink(void* information, Quon_addr proxy) {
    with_handle_void<Extern_stub_information>(information, "quon_stub_information_unlink",
                                              [&](Stub_information& e) { e.unlink(to_address(proxy)); });
}

void quon_stub_information_unlink_all_proxy(void* information) {
    with_handle_void<Extern_stub_information>(information, "quon_stub_information_unlink_all_proxy",
                                              [](Stub_information& e) { e.unlink_all_proxy(); });
}

// The null fallback is cast to void* so that it has the same type as the pointer returned by get.
void* quon_stub_information_get(void* information, unsigned len) {
    return with_handle<Extern_stub_information>(information, "quon_stub_information_get",
                                                static_cast<void*>(nullptr),
                                                [&](Stub_information& e) { return e.get(len); });
}

void quon_stub_information_cancel(void* information) {
    with_handle_void<Extern_stub_information>(information, "quon_stub_information_cancel",
                                              [](Stub_information& e) { e.cancel(); });
}

// post takes only a length, while write below also carries its own data pointer. Both fall back to
// not_created.
int quon_stub_information_post(void* information, unsigned len) {
    return with_handle<Extern_stub_information>(information, "quon_stub_information_post", not_created,
                                                [&](Stub_information& e) { return e.post(len); });
}

// data and len are passed on as given.
int quon_stub_information_write(void* information, void const* data, unsigned len) {
    return with_handle<Extern_stub_information>(information, "quon_stub_information_write", not_created,
                                                [&](Stub_information& e) { return e.write(data, len); });
}

// This mirrors the proxy-side history calls: n is forwarded and no_history is the fallback.
Quon_history* quon_stub_information_see_history(void* information, unsigned n) {
    return with_handle<Extern_stub_information>(information, "quon_stub_information_see_history", no_history,
                                                [&](Stub_information& e) { return e.see_history(n); });
}

void quon_stub_information_set_history_size(void* information, unsigned n) {
    with_handle_void<Extern_stub_information>(information, "quon_stub_information_set_history_size",
                                              [&](Stub_information& e) { e.set_history_size(n); });
}

// Like the proxy-side read, the raw buffer and length pointers are forwarded unchanged.
int quon_stub_information_read(void* information, void* buf, unsigned* len) {
    return with_handle<Extern_stub_information>(information, "quon_stub_information_read", not_created,
                                                [&](Stub_information& e) { return e.read(buf, len); });
}

// model is a Quon_sync_model, such as quon_on_post (0) or quon_on_timer (1) defined in
// extern_quon.cpp. period is forwarded as given.
int quon_stub_information_set_sync_model(void* information, Quon_sync_model model, double period) {
    return with_handle<Extern_stub_information>(
        information, "quon_stub_information_set_sync_model", not_created,
        [&](Stub_information& e) { return e.set_sync_model(model, period); });
}

} // extern "C"

// Proxy and stub handles of the flat interface.
#include <Quon36/Quon>

#include "src/Quon/Extern_Quon/extern_adapters.h"

using namespace Quon36;

extern "C" {

// Builds an Extern_proxy from the two callbacks through alloc_handle. The returned void* is the
// handle that the other quon_proxy_* calls in this file cast back to Extern_proxy, and that the
// endpoint alloc functions take as their parent.
void* quon_proxy_alloc(Quon_proxy_connect_fn on_connect, Quon_proxy_connect_fn on_disconnect) {
    return alloc_handle<Extern_proxy>("quon_proxy_alloc", on_connect, on_disconnect);
}

// Releases the handle through free_adapter rather than a plain delete, passing the function name
// along as its label.
void quon_proxy_free(void* proxy) { free_adapter<Extern_proxy>(proxy, "quon_proxy_free"); }

// QUON_ERR_IS_NOT_CREATED_ is the fallback result given to with_handle. The lambda captures by
// reference so it can reach url.
int quon_proxy_start(void* proxy, char const* url) {
    return with_handle<Extern_proxy>(proxy, "quon_proxy_start", QUON_ERR_IS_NOT_CREATED_,
                                     [&](Extern_proxy& p) { return p.start(url); });
}

int quon_proxy_stop(void* proxy) {
    return with_handle<Extern_proxy>(proxy, "quon_proxy_stop", QUON_ERR_IS_NOT_CREATED_,
                                     [](Extern_proxy& p) { return p.stop(); });
}

// Maps the bool to 1 or 0. The fallback is also 0, so a caller cannot tell a fallback apart from a
// real "not connected".
int quon_proxy_is_connected(void* proxy) {
    return with_handle<Extern_proxy>(proxy, "quon_proxy_is_connected", 0,
                                     [](Extern_proxy& p) { return p.is_connected() ? 1 : 0; });
}

int quon_proxy_is_started(void* proxy) {
    return with_handle<Extern_proxy>(proxy, "quon_proxy_is_started", 0,
                                     [](Extern_proxy& p) { return p.is_started() ? 1 : 0; });
}

int quon_proxy_get_address(void* proxy, Quon_addr* local, Quon_addr* stub) {
    return with_handle<Extern_proxy>(proxy, "quon_proxy_get_address", QUON_ERR_IS_NOT_CREATED_, [&](Extern_proxy& p) {
        Address local_address, stub_address;
        // A null output pointer is forwarded as null, so the library is asked only for the
        // addresses the caller wants filled in.
        int result = p.get_address(local == nullptr ? nullptr : &local_address,
                                   stub == nullptr ? nullptr : &stub_address);
        // Written only where the library wrote.
        if (result == 0 && local != nullptr) *local = to_quon_addr(local_address);
        if (result == 0 && stub != nullptr) *stub = to_quon_addr(stub_address);
        return result;
    });
}

void* quon_stub_alloc(Quon_stub_connect_fn on_connect, Quon_stub_connect_fn on_disconnect) {
    return alloc_handle<Extern_stub>("quon_stub_alloc", on_connect, on_disconnect);
}

void quon_stub_free(void* stub) { free_adapter<Extern_stub>(stub, "quon_stub_free"); }

// The port pointer is passed straight through; whether it is read, written or both is decided by
// Extern_stub::start.
int quon_stub_start(void* stub, char const* name, unsigned short* port) {
    return with_handle<Extern_stub>(stub, "quon_stub_start", QUON_ERR_IS_NOT_CREATED_,
                                    [&](Extern_stub& s) { return s.start(name, port); });
}

int quon_stub_stop(void* stub) {
    return with_handle<Extern_stub>(stub, "quon_stub_stop", QUON_ERR_IS_NOT_CREATED_,
                                    [](Extern_stub& s) { return s.stop(); });
}

// Same 1/0 mapping as the proxy queries, with 0 doubling as the fallback.
int quon_stub_is_started(void* stub) {
    return with_handle<Extern_stub>(stub, "quon_stub_is_started", 0,
                                    [](Extern_stub& s) { return s.is_started() ? 1 : 0; });
}

} // extern "C"

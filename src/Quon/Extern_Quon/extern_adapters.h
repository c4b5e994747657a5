// The classes behind the handles of the flat interface: each derives from an SDK class, keeps the
// caller's callback pointers and forwards the SDK's virtual callbacks to them. A null pointer
// leaves the SDK's own behaviour in place.
//
// Every adapter stops its stub or proxy first thing in its destructor (an endpoint's destruction
// stops it anyway): off the listeners that waits for the callbacks running elsewhere, so none
// meets an adapter whose SDK base is already being taken apart and answers with that base's
// empty default. On a listener nothing waits, so the free of a handle ends it first and leaves
// its delete to its last dispatch step or callback still running elsewhere (free_adapter below).
#pragma once

#include <Quon36/Quon>

#include <atomic>
#include <cstdio>
#include <exception>
#include <new>

#include "src/Quon/SDK/Proxy/Call/_Proxy_call.h"
#include "src/Quon/SDK/Proxy/Callback/_Proxy_callback.h"
#include "src/Quon/SDK/Proxy/Command/_Proxy_command.h"
#include "src/Quon/SDK/Proxy/Datagram/_Proxy_datagram.h"
#include "src/Quon/SDK/Proxy/Event/_Proxy_event.h"
#include "src/Quon/SDK/Proxy/Information/_Proxy_information.h"
#include "src/Quon/SDK/Proxy/Signal/_Proxy_signal.h"
#include "src/Quon/SDK/Proxy/Signalback/_Proxy_signalback.h"
#include "src/Quon/SDK/Proxy/_Proxy.h"
#include "src/Quon/SDK/Stub/Call/_Stub_call.h"
#include "src/Quon/SDK/Stub/Callback/_Stub_callback.h"
#include "src/Quon/SDK/Stub/Command/_Stub_command.h"
#include "src/Quon/SDK/Stub/Datagram/_Stub_datagram.h"
#include "src/Quon/SDK/Stub/Event/_Stub_event.h"
#include "src/Quon/SDK/Stub/Information/_Stub_information.h"
#include "src/Quon/SDK/Stub/Signal/_Stub_signal.h"
#include "src/Quon/SDK/Stub/Signalback/_Stub_signalback.h"
#include "src/Quon/SDK/Stub/_Stub.h"

namespace Quon36 {

inline Quon_addr to_quon_addr(Address a) { return Quon_addr{a.ip, a.port, a.id}; }
inline Address to_address(Quon_addr a) { return Address(a.ip, a.port, a.id); }
inline Msg_addr to_msg_addr(Quon_msg_addr m) { return Msg_addr(m.port, m.code, m.kind); }

// The handle a callback receives: the adapter itself, as its _alloc handed it out.
template <typename T>
int* handle_of(T* adapter) {
    return reinterpret_cast<int*>(static_cast<void*>(adapter));
}

// Nothing may leave a C function as an exception: what an operation throws is reported on
// standard error and the caller gets `fallback`.
void report_exception(char const* where) noexcept;

template <typename R, typename F>
R shielded(char const* where, R fallback, F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        report_exception(where);
    }
    return fallback;
}

template <typename F>
void shielded_void(char const* where, F&& f) noexcept {
    try {
        f();
    } catch (...) {
        report_exception(where);
    }
}

// The await of a null handle: the promise is still consumed, and the result is
// QUON_ERR_IS_NOT_CREATED_.
int discard_promise(Promise* promise) noexcept;

// Forwards to the object behind a handle; a null handle gives `none`.
template <typename T, typename R, typename F>
R with_handle(void* handle, char const* where, R none, F&& f) noexcept {
    if (handle == nullptr) return none;
    return shielded(where, none, [&] { return f(*static_cast<T*>(handle)); });
}

template <typename T, typename F>
void with_handle_void(void* handle, char const* where, F&& f) noexcept {
    if (handle == nullptr) return;
    shielded_void(where, [&] { f(*static_cast<T*>(handle)); });
}

// A new adapter, or null when the parent is null or the construction fails.
template <typename T, typename... Args>
void* alloc_handle(char const* where, Args&&... args) noexcept {
    return shielded(where, static_cast<void*>(nullptr),
                    [&] { return static_cast<void*>(new T(static_cast<Args&&>(args)...)); });
}

// Deletes through the object's own type, which runs its SDK destructor rules.
template <typename T>
void free_handle(void* handle, char const* where) noexcept {
    if (handle == nullptr) return;
    shielded_void(where, [&] { delete static_cast<T*>(handle); });
}

// ---- Handles freed while their callbacks run elsewhere -------------------------------------
//
// A free on a listener cannot wait for the handle's callbacks on other listeners (two callbacks
// freeing each other's handles would wait for each other), yet deleting the adapter under them
// would free what they run in. So every adapter counts its forwardings under way. The free stops
// the handle, marks it closing (a forwarding that starts later answers as the SDK's default would,
// without calling the caller) and deletes it at once only when no forwarding of it runs on
// another thread; otherwise the last forwarding to leave deletes it, after its C function has
// returned. The SDK reads nothing of the adapter once its virtual callback has returned and keeps
// its own parts alive for the dispatch, so that delete is the one it already takes from a
// callback freeing its own object.
class Handle_life {
public:
    // From now on forwardings that start do not call the caller.
    void close() noexcept { state_.fetch_or(c_closing, std::memory_order_acq_rel); }
    // After the stop and close(): true when the caller deletes the adapter now; otherwise the
    // last forwarding to leave runs `erase(object)`. A forwarding of this handle further up the
    // calling thread's stack does not hold the delete back: it touches nothing of the adapter
    // after that.
    bool settle(void (*erase)(void*), void* object) noexcept;

private:
    friend class Callback_guard;
    static constexpr unsigned c_closing = 1u << 31;
    static constexpr unsigned c_handed = 1u << 30; // the delete waits for the last forwarding
    static constexpr unsigned c_count = c_handed - 1;

    std::atomic<unsigned> state_{0};
    // Written by settle() before it hands the delete over, read by the forwarding that runs it.
    void (*erase_)(void*) = nullptr;
    void* object_ = nullptr;
};

// One forwarding of a virtual callback to the caller's C function, for its whole length.
class Callback_guard {
public:
    explicit Callback_guard(Handle_life& life) noexcept;
    ~Callback_guard();
    Callback_guard(Callback_guard const&) = delete;
    Callback_guard& operator=(Callback_guard const&) = delete;

    // False once the handle is being freed: the forwarding must not call the caller.
    explicit operator bool() const noexcept { return open_; }

private:
    friend class Handle_life;

    Handle_life* life_;
    Callback_guard* outer_; // the forwarding this one runs inside, on this thread
    bool open_;
    bool gone_ = false; // the handle was deleted inside this forwarding: leave it alone

    static thread_local Callback_guard* t_innermost;
};

template <typename T>
void erase_adapter(void* adapter) noexcept {
    shielded_void("quon handle free", [&] { delete static_cast<T*>(adapter); });
}

// Deletes a closed adapter now, or leaves its delete to its last forwarding still running on
// another thread.
template <typename T>
void settle_adapter(void* adapter) noexcept {
    T* closed = static_cast<T*>(adapter);
    if (closed->life.settle(&erase_adapter<T>, closed)) erase_adapter<T>(closed);
}

// The dispatch steps that call an adapter: an endpoint's implementation, or for a stub or proxy
// the core's steps calling its owner. A step counts from its lookup, before it decides to call
// the adapter, so it holds the delete back from there, where a forwarding would not yet.
template <typename T>
Busy* steps_of(T& endpoint) {
    return endpoint.impl == nullptr ? nullptr : &endpoint.impl->busy;
}
template <typename Handle>
Busy* owner_steps_of(Handle& handle) {
    return handle.core == nullptr ? nullptr : &handle.core->owner_steps();
}

// The free of an adapter: stopped (off the listeners that waits for its callbacks elsewhere;
// until the stop has taken, what is dispatched still reaches the caller), closed, then deleted
// now, or by the last of its steps still running elsewhere once that has left.
template <typename T>
void free_adapter(void* handle, char const* where) noexcept {
    if (handle == nullptr) return;
    T* adapter = static_cast<T*>(handle);
    shielded_void(where, [&] { adapter->stop(); });
    adapter->life.close();
    Busy* steps = steps_of(*adapter);
    if (steps == nullptr || steps->part(&settle_adapter<T>, adapter)) settle_adapter<T>(adapter);
}

// An await forwarded to the endpoint behind a handle; a null handle still consumes the promise.
template <typename T, typename F>
int await_with_handle(void* handle, Promise* promise, char const* where, F&& f) noexcept {
    if (handle == nullptr) return discard_promise(promise);
    return shielded(where, QUON_ERR_IS_NOT_CREATED_, [&] { return f(*static_cast<T*>(handle)); });
}

// ---- Stub and proxy --------------------------------------------------------------------------

class Extern_proxy : public Proxy {
public:
    Extern_proxy(Quon_proxy_connect_fn connect, Quon_proxy_connect_fn disconnect)
        : connect_fn(connect), disconnect_fn(disconnect) {}
    ~Extern_proxy() override { stop(); }

    void on_connect() override {
        Callback_guard guard(life);
        if (guard && connect_fn != nullptr) connect_fn(handle_of(this));
    }
    void on_disconnect() override {
        Callback_guard guard(life);
        if (guard && disconnect_fn != nullptr) disconnect_fn(handle_of(this));
    }

    Quon_proxy_connect_fn connect_fn;
    Quon_proxy_connect_fn disconnect_fn;
    Handle_life life;
};

class Extern_stub : public Stub {
public:
    Extern_stub(Quon_stub_connect_fn connect, Quon_stub_connect_fn disconnect)
        : connect_fn(connect), disconnect_fn(disconnect) {}
    ~Extern_stub() override { stop(); }

    void on_connect(Address proxy) override {
        Callback_guard guard(life);
        if (guard && connect_fn != nullptr) connect_fn(handle_of(this), to_quon_addr(proxy));
    }
    void on_disconnect(Address proxy) override {
        Callback_guard guard(life);
        if (guard && disconnect_fn != nullptr) disconnect_fn(handle_of(this), to_quon_addr(proxy));
    }

    Quon_stub_connect_fn connect_fn;
    Quon_stub_connect_fn disconnect_fn;
    Handle_life life;
};

inline Busy* steps_of(Extern_proxy& proxy) { return owner_steps_of(proxy); }
inline Busy* steps_of(Extern_stub& stub) { return owner_steps_of(stub); }

// ---- Proxy endpoints: the Proxy virtual base is a copy of the parent, sharing its core --------

class Extern_proxy_call : public Proxy_call {
public:
    Extern_proxy_call(unsigned short id, Proxy const& parent, Quon_proxy_call_return_fn ret)
        : Proxy(parent), Proxy_call(id, parent), return_fn(ret) {}
    ~Extern_proxy_call() override { stop(); }

    void on_return(unsigned short msg_num, int result, void const* data, unsigned len, double elapsed) override {
        Callback_guard guard(life);
        if (!guard || return_fn == nullptr) return Proxy_call::on_return(msg_num, result, data, len, elapsed);
        return_fn(handle_of(this), msg_num, result, data, len, elapsed);
    }

    Quon_proxy_call_return_fn return_fn;
    Handle_life life;
};

class Extern_proxy_signal : public Proxy_signal {
public:
    Extern_proxy_signal(unsigned short id, Proxy const& parent, Quon_proxy_signal_return_fn ret)
        : Proxy(parent), Proxy_signal(id, parent), return_fn(ret) {}
    ~Extern_proxy_signal() override { stop(); }

    void on_return(unsigned short msg_num, int code, double elapsed) override {
        Callback_guard guard(life);
        if (!guard || return_fn == nullptr) return Proxy_signal::on_return(msg_num, code, elapsed);
        return_fn(handle_of(this), msg_num, code, elapsed);
    }

    Quon_proxy_signal_return_fn return_fn;
    Handle_life life;
};

class Extern_proxy_callback : public Proxy_callback {
public:
    Extern_proxy_callback(unsigned short id, unsigned max_return_size, Proxy const& parent,
                          Quon_proxy_callback_fn callback, Quon_proxy_cancel_fn cancel)
        : Proxy(parent), Proxy_callback(id, max_return_size, parent), callback_fn(callback), cancel_fn(cancel) {}
    ~Extern_proxy_callback() override { stop(); }

    int on_callback(void const* data, unsigned len, void* reply, unsigned* reply_len, double elapsed,
                    double remaining) override {
        Callback_guard guard(life);
        if (!guard || callback_fn == nullptr)
            return Proxy_callback::on_callback(data, len, reply, reply_len, elapsed, remaining);
        return callback_fn(handle_of(this), data, len, reply, reply_len, elapsed, remaining);
    }
    void on_callback_cancel(int error) override {
        Callback_guard guard(life);
        if (!guard || cancel_fn == nullptr) return Proxy_callback::on_callback_cancel(error);
        cancel_fn(handle_of(this), error);
    }

    Quon_proxy_callback_fn callback_fn;
    Quon_proxy_cancel_fn cancel_fn;
    Handle_life life;
};

// Built without a result function: every signalback is answered with 0.
class Extern_proxy_signalback : public Proxy_signalback {
public:
    Extern_proxy_signalback(unsigned short id, Proxy const& parent, Quon_proxy_signalback_fn signalback,
                            Quon_proxy_cancel_fn cancel)
        : Proxy(parent), Proxy_signalback(id, parent, nullptr), signalback_fn(signalback), cancel_fn(cancel) {}
    ~Extern_proxy_signalback() override { stop(); }

    void on_signalback(void const* data, unsigned len, double elapsed) override {
        Callback_guard guard(life);
        if (!guard || signalback_fn == nullptr) return Proxy_signalback::on_signalback(data, len, elapsed);
        signalback_fn(handle_of(this), data, len, elapsed);
    }
    void on_signalback_cancel(int error) override {
        Callback_guard guard(life);
        if (!guard || cancel_fn == nullptr) return Proxy_signalback::on_signalback_cancel(error);
        cancel_fn(handle_of(this), error);
    }

    Quon_proxy_signalback_fn signalback_fn;
    Quon_proxy_cancel_fn cancel_fn;
    Handle_life life;
};

class Extern_proxy_event : public Proxy_event {
public:
    Extern_proxy_event(unsigned short id, Proxy const& parent, Quon_proxy_link_fn link, Quon_proxy_unlink_fn unlink,
                       Quon_proxy_event_fn event)
        : Proxy(parent), Proxy_event(id, parent), link_fn(link), unlink_fn(unlink), event_fn(event) {}
    ~Extern_proxy_event() override { stop(); }

    void on_unlink(int error) override {
        Callback_guard guard(life);
        if (!guard || unlink_fn == nullptr) return Proxy_event::on_unlink(error);
        unlink_fn(handle_of(this), error);
    }
    void on_event(void const* data, unsigned len, double elapsed) override {
        Callback_guard guard(life);
        if (!guard || event_fn == nullptr) return Proxy_event::on_event(data, len, elapsed);
        event_fn(handle_of(this), data, len, elapsed);
    }
    void on_link(unsigned short msg_num, int result, double elapsed) override {
        Callback_guard guard(life);
        if (!guard || link_fn == nullptr) return Proxy_event::on_link(msg_num, result, elapsed);
        link_fn(handle_of(this), msg_num, result, elapsed);
    }

    Quon_proxy_link_fn link_fn;
    Quon_proxy_unlink_fn unlink_fn;
    Quon_proxy_event_fn event_fn;
    Handle_life life;
};

class Extern_proxy_datagram : public Proxy_datagram {
public:
    Extern_proxy_datagram(unsigned short id, Proxy const& parent, Quon_proxy_datagram_fn datagram)
        : Proxy(parent), Proxy_datagram(id, parent), datagram_fn(datagram) {}
    ~Extern_proxy_datagram() override { stop(); }

    void on_datagram(Address from, void const* data, unsigned len, double elapsed) override {
        Callback_guard guard(life);
        if (!guard || datagram_fn == nullptr) return Proxy_datagram::on_datagram(from, data, len, elapsed);
        datagram_fn(handle_of(this), to_quon_addr(from), data, len, elapsed);
    }

    Quon_proxy_datagram_fn datagram_fn;
    Handle_life life;
};

class Extern_proxy_command : public Proxy_command {
public:
    Extern_proxy_command(unsigned short id, Proxy const& parent, Quon_proxy_link_fn link, Quon_proxy_unlink_fn unlink)
        : Proxy(parent), Proxy_command(id, parent), link_fn(link), unlink_fn(unlink) {}
    ~Extern_proxy_command() override { stop(); }

    void on_unlink(int error) override {
        Callback_guard guard(life);
        if (!guard || unlink_fn == nullptr) return Proxy_command::on_unlink(error);
        unlink_fn(handle_of(this), error);
    }
    void on_link(unsigned short msg_num, int result, double elapsed) override {
        Callback_guard guard(life);
        if (!guard || link_fn == nullptr) return Proxy_command::on_link(msg_num, result, elapsed);
        link_fn(handle_of(this), msg_num, result, elapsed);
    }

    Quon_proxy_link_fn link_fn;
    Quon_proxy_unlink_fn unlink_fn;
    Handle_life life;
};

class Extern_proxy_information : public Proxy_information {
public:
    Extern_proxy_information(unsigned short id, Proxy const& parent, Quon_proxy_link_fn link,
                             Quon_proxy_unlink_fn unlink, Quon_proxy_sync_fn sync)
        : Proxy(parent), Proxy_information(id, parent), link_fn(link), unlink_fn(unlink), sync_fn(sync) {}
    ~Extern_proxy_information() override { stop(); }

    void on_unlink(int error) override {
        Callback_guard guard(life);
        if (!guard || unlink_fn == nullptr) return Proxy_information::on_unlink(error);
        unlink_fn(handle_of(this), error);
    }
    void on_link(unsigned short msg_num, int result, double elapsed) override {
        Callback_guard guard(life);
        if (!guard || link_fn == nullptr) return Proxy_information::on_link(msg_num, result, elapsed);
        link_fn(handle_of(this), msg_num, result, elapsed);
    }
    void on_sync(Sync_model model, double elapsed, double period, void const* data, unsigned len) override {
        Callback_guard guard(life);
        if (!guard || sync_fn == nullptr) return Proxy_information::on_sync(model, elapsed, period, data, len);
        sync_fn(handle_of(this), model, elapsed, period, data, len);
    }

    Quon_proxy_link_fn link_fn;
    Quon_proxy_unlink_fn unlink_fn;
    Quon_proxy_sync_fn sync_fn;
    Handle_life life;
};

// ---- Stub endpoints: the Stub virtual base is a copy of the parent, sharing its core ----------

class Extern_stub_call : public Stub_call {
public:
    Extern_stub_call(unsigned short id, unsigned max_return_size, Stub const& parent, Quon_stub_call_fn call,
                     Quon_stub_cancel_fn cancel)
        : Stub(parent), Stub_call(id, max_return_size, parent), call_fn(call), cancel_fn(cancel) {}
    ~Extern_stub_call() override { stop(); }

    int on_call(Address from, void const* in, unsigned in_len, void* out, unsigned* out_len, double elapsed,
                double remaining) override {
        Callback_guard guard(life);
        if (!guard || call_fn == nullptr) return Stub_call::on_call(from, in, in_len, out, out_len, elapsed, remaining);
        return call_fn(handle_of(this), to_quon_addr(from), in, in_len, out, out_len, elapsed, remaining);
    }
    void on_call_cancel(Address from, int code) override {
        Callback_guard guard(life);
        if (!guard || cancel_fn == nullptr) return Stub_call::on_call_cancel(from, code);
        cancel_fn(handle_of(this), to_quon_addr(from), code);
    }

    Quon_stub_call_fn call_fn;
    Quon_stub_cancel_fn cancel_fn;
    Handle_life life;
};

// Built without a filter: every signal is acknowledged with 0.
class Extern_stub_signal : public Stub_signal {
public:
    Extern_stub_signal(unsigned short id, Stub const& parent, Quon_stub_signal_fn signal, Quon_stub_cancel_fn cancel)
        : Stub(parent), Stub_signal(id, parent, nullptr), signal_fn(signal), cancel_fn(cancel) {}
    ~Extern_stub_signal() override { stop(); }

    void on_signal(Address from, void const* data, unsigned len, double elapsed) override {
        Callback_guard guard(life);
        if (!guard || signal_fn == nullptr) return Stub_signal::on_signal(from, data, len, elapsed);
        signal_fn(handle_of(this), to_quon_addr(from), data, len, elapsed);
    }
    void on_signal_cancel(Address from, int code) override {
        Callback_guard guard(life);
        if (!guard || cancel_fn == nullptr) return Stub_signal::on_signal_cancel(from, code);
        cancel_fn(handle_of(this), to_quon_addr(from), code);
    }

    Quon_stub_signal_fn signal_fn;
    Quon_stub_cancel_fn cancel_fn;
    Handle_life life;
};

class Extern_stub_callback : public Stub_callback {
public:
    Extern_stub_callback(unsigned short id, Stub const& parent, Quon_stub_callback_return_fn ret)
        : Stub(parent), Stub_callback(id, parent), return_fn(ret) {}
    ~Extern_stub_callback() override { stop(); }

    void on_return(unsigned short msg_num, Address from, int code, void const* data, unsigned len,
                   double elapsed) override {
        Callback_guard guard(life);
        if (!guard || return_fn == nullptr) return Stub_callback::on_return(msg_num, from, code, data, len, elapsed);
        return_fn(handle_of(this), msg_num, to_quon_addr(from), code, data, len, elapsed);
    }

    Quon_stub_callback_return_fn return_fn;
    Handle_life life;
};

class Extern_stub_signalback : public Stub_signalback {
public:
    Extern_stub_signalback(unsigned short id, Stub const& parent, Quon_stub_signalback_return_fn ret)
        : Stub(parent), Stub_signalback(id, parent), return_fn(ret) {}
    ~Extern_stub_signalback() override { stop(); }

    void on_return(unsigned short msg_num, Address from, int code, double elapsed) override {
        Callback_guard guard(life);
        if (!guard || return_fn == nullptr) return Stub_signalback::on_return(msg_num, from, code, elapsed);
        return_fn(handle_of(this), msg_num, to_quon_addr(from), code, elapsed);
    }

    Quon_stub_signalback_return_fn return_fn;
    Handle_life life;
};

class Extern_stub_event : public Stub_event {
public:
    Extern_stub_event(unsigned short id, Stub const& parent, Quon_stub_link_fn link, Quon_stub_unlink_fn unlink)
        : Stub(parent), Stub_event(id, parent), link_fn(link), unlink_fn(unlink) {}
    ~Extern_stub_event() override { stop(); }

    int on_link(Address from, double elapsed, double remaining) override {
        Callback_guard guard(life);
        if (!guard || link_fn == nullptr) return Stub_event::on_link(from, elapsed, remaining);
        return link_fn(handle_of(this), to_quon_addr(from), elapsed, remaining);
    }
    void on_unlink(Address from, int error) override {
        Callback_guard guard(life);
        if (!guard || unlink_fn == nullptr) return Stub_event::on_unlink(from, error);
        unlink_fn(handle_of(this), to_quon_addr(from), error);
    }

    Quon_stub_link_fn link_fn;
    Quon_stub_unlink_fn unlink_fn;
    Handle_life life;
};

class Extern_stub_datagram : public Stub_datagram {
public:
    Extern_stub_datagram(unsigned short id, Stub const& parent) : Stub(parent), Stub_datagram(id, parent) {}
    ~Extern_stub_datagram() override { stop(); }

    Handle_life life;
};

class Extern_stub_command : public Stub_command {
public:
    Extern_stub_command(unsigned short id, Stub const& parent, Quon_stub_sync_fn sync, Quon_stub_link_fn link,
                        Quon_stub_unlink_fn unlink)
        : Stub(parent), Stub_command(id, parent), sync_fn(sync), link_fn(link), unlink_fn(unlink) {}
    ~Extern_stub_command() override { stop(); }

    void on_sync(Address from, Sync_model model, double elapsed, double period, void const* data,
                 unsigned len) override {
        Callback_guard guard(life);
        if (!guard || sync_fn == nullptr) return Stub_command::on_sync(from, model, elapsed, period, data, len);
        sync_fn(handle_of(this), to_quon_addr(from), model, elapsed, period, data, len);
    }
    int on_link(Address from, double elapsed, double remaining) override {
        Callback_guard guard(life);
        if (!guard || link_fn == nullptr) return Stub_command::on_link(from, elapsed, remaining);
        return link_fn(handle_of(this), to_quon_addr(from), elapsed, remaining);
    }
    void on_unlink(Address from, int error) override {
        Callback_guard guard(life);
        if (!guard || unlink_fn == nullptr) return Stub_command::on_unlink(from, error);
        unlink_fn(handle_of(this), to_quon_addr(from), error);
    }

    Quon_stub_sync_fn sync_fn;
    Quon_stub_link_fn link_fn;
    Quon_stub_unlink_fn unlink_fn;
    Handle_life life;
};

class Extern_stub_information : public Stub_information {
public:
    Extern_stub_information(unsigned short id, Stub const& parent, Quon_stub_information_link_fn link,
                            Quon_stub_unlink_fn unlink)
        : Stub(parent), Stub_information(id, parent), link_fn(link), unlink_fn(unlink) {}
    ~Extern_stub_information() override { stop(); }

    int on_link(Address from, bool tcp, double elapsed, double remaining) override {
        Callback_guard guard(life);
        if (!guard || link_fn == nullptr) return Stub_information::on_link(from, tcp, elapsed, remaining);
        return link_fn(handle_of(this), to_quon_addr(from), tcp ? 1 : 0, elapsed, remaining);
    }
    void on_unlink(Address from, int error) override {
        Callback_guard guard(life);
        if (!guard || unlink_fn == nullptr) return Stub_information::on_unlink(from, error);
        unlink_fn(handle_of(this), to_quon_addr(from), error);
    }

    Quon_stub_information_link_fn link_fn;
    Quon_stub_unlink_fn unlink_fn;
    Handle_life life;
};

} // namespace Quon36

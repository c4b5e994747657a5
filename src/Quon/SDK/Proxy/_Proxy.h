// The core behind a Proxy handle: its URL, the connection the timer creates for it, the
// connection notices, its endpoint tables with the dispatcher, and the proxy side's send path.
//
// Lifetime as for stubs: a core is held by the handle that built it, by every copy, by every
// endpoint implementation registered on it, by its registration in the processor (until the last
// dispatch for it has ended) and by a deferred teardown; the last hold deletes it.
#pragma once

#include <Quon36/Quon>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/packet.h"
#include "src/Quon/SDK/busy.h"
#include "src/Quon/SDK/core_base.h"
#include "src/Quon/SDK/endpoint_life.h"
#include "src/Quon/SDK/endpoint_table.h"

namespace Quon36 {

class _Proxy_call;
class _Proxy_signal;
class _Proxy_callback;
class _Proxy_signalback;
class _Proxy_event;
class _Proxy_information;
class _Proxy_command;
class _Proxy_datagram;

// The first part of every endpoint implementation of this side.
class _Proxy_method : public Endpoint_method<_Proxy> {
public:
    using Endpoint_method::Endpoint_method;
};

// Holds, message numbers, endpoint tables and their registration: Core_base.
class _Proxy : public Core_base<_Proxy, _Proxy_call, _Proxy_callback, _Proxy_signal, _Proxy_signalback, _Proxy_event,
                                _Proxy_information, _Proxy_command, _Proxy_datagram> {
public:
    static constexpr char const* side = "proxy";

    explicit _Proxy(Proxy* owner_);
    ~_Proxy();

    // Bodies of Proxy::start and Proxy::stop; the caller holds the library lock exclusively.
    int create_url(char const* text);
    int destroy_url();
    // The timer's creation of the connection to a resolved address (exclusive lock held).
    int create(Address resolved);
    // Ends the connection: deferred on a listener thread, at once elsewhere.
    int destroy();
    void destroy_force();
    // Shut-down of the library with this proxy started, created or its teardown deferred: it ends
    // like a stop (exclusive lock held, nothing dispatches any more).
    void end_with_library();
    // The owning handle is going: a teardown still deferred runs now unless this thread is inside
    // a dispatch for this proxy; no callback reaches the handle any more, and off the listeners
    // its callbacks on other threads have returned (a listener waits for none).
    void orphan();
    // The steps that call the owning handle: a handle that cannot wait for them hands them its
    // delete (Busy::part).
    Busy& owner_steps() { return owner_steps_; }
    // After a teardown on a thread that is no listener: waits for this proxy's dispatches still
    // running on other threads.
    void wait_for_dispatches() { dispatch_steps_.wait_for_others(); }
    // Then (exclusive lock held, off the listeners): a teardown a callback deferred, not yet run
    // by a listener, runs now.
    void finish_stop() { finish_deferred(); }

    bool is_created();
    bool teardown_pending() const { return teardown_pending_.load(); }
    bool is_live() const { return live.load(); }
    bool is_started() const { return !url.scheme.empty(); }
    int get_address(Address* local_out, Address* stub_out);
    Address stub_address();
    // The resolution key of its URL: the name alone, or host ':' name.
    std::string key() const;
    // 0: the relay owns the token; otherwise the caller still does.
    int send(Token t, uint32_t* link_used = nullptr);

    // Dispatcher: a listener thread holding the library lock shared; the processor keeps the token.
    void adapter_proxy(Token t);

    std::atomic<bool> live{false};
    URL url;
    // The handle that built the core; null once it is gone (written under the exclusive lock).
    std::atomic<Proxy*> owner;

private:
    // Runs the endpoint of the message's id; a message for no endpoint is ignored.
    template <class Impl, class Step>
    void run_step(std::map<unsigned short, Impl*>& table, Token t, Step step);
    // A request of the stub: run, or answered as not supported when the table lacks its id.
    template <class Impl, class Step>
    void run_request(std::map<unsigned short, Impl*>& table, Token t, Step step);

    void dispatch(Token t);
    void adapter_ctrl(Token t);
    void adapter_object_create(Token t);
    void adapter_object_destroy(Token t);
    void call_owner(void (Proxy::*callback)());
    // The loss of the connection ends the links of every link endpoint, before on_disconnect.
    void end_links(Token notice);
    void regist();
    void unregist();
    void teardown(Address stub_at);
    // A teardown deferred by a destroy on a listener thread, run by the processor.
    void deferred_teardown();
    bool finish_deferred();
    static void install_hooks();

    // local and stub: written by the timer and the notices, read by endpoint operations.
    std::mutex address_mutex_;
    Address local_;
    Address stub_;
    // The relay's handle of the link to the stub, as the last send found it: the next send tries
    // that link before the relay's table.
    std::atomic<uint32_t> link_{0};
    Busy owner_steps_;
    Busy dispatch_steps_;
    std::atomic<bool> teardown_pending_{false};
    Address pending_stub_;
};

} // namespace Quon36

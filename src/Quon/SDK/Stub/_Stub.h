// The core behind a Stub handle: its start and stop, its endpoint tables and the dispatcher of
// the messages the processor hands it, the connected-proxy tables and the stub side's send path.
//
// Lifetime: a core is held by the handle that built it, by every copy of that handle, by every
// endpoint implementation registered on it, by its registration in the processor (until the last
// dispatch for it has ended) and by a deferred teardown; the last hold deletes it. Only the
// building handle stops it when it goes; after that `owner` is null and the core serves nobody.
#pragma once

#include <Quon36/Quon>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/packet.h"
#include "src/Quon/SDK/answers.h"
#include "src/Quon/SDK/busy.h"
#include "src/Quon/SDK/core_base.h"
#include "src/Quon/SDK/endpoint_life.h"
#include "src/Quon/SDK/endpoint_table.h"

namespace Quon36 {

class _Stub_call;
class _Stub_signal;
class _Stub_callback;
class _Stub_signalback;
class _Stub_event;
class _Stub_information;
class _Stub_command;
class _Stub_datagram;

// The first part of every endpoint implementation of this side.
class _Stub_method : public Endpoint_method<_Stub> {
public:
    using Endpoint_method::Endpoint_method;
};

// Holds, message numbers, endpoint tables and their registration: Core_base.
class _Stub : public Core_base<_Stub, _Stub_call, _Stub_callback, _Stub_signal, _Stub_signalback, _Stub_event,
                               _Stub_information, _Stub_command, _Stub_datagram> {
public:
    static constexpr char const* side = "stub";

    explicit _Stub(Stub* owner_);
    virtual ~_Stub();

    // Bodies of Stub::start and Stub::stop; the caller holds the library lock exclusively.
    int create(char const* text, unsigned short* port);
    int destroy();
    // The teardown, on the port and name the core holds now.
    void destroy_force();
    // Shut-down of the library with this stub started, or its teardown deferred: it ends like a
    // stop (exclusive lock held, nothing dispatches any more).
    void end_with_library();
    // After a teardown on a thread that is no listener: waits (without the library lock) for the
    // dispatches of this stub still running on other threads, so that an application may stop
    // its stub and then destroy what its callbacks use.
    void wait_for_dispatches() { dispatch_steps_.wait_for_others(); }
    // Then (exclusive lock held, off the listeners): a stop a callback deferred, not yet run by a
    // listener, runs now.
    void finish_stop() { finish_deferred(); }
    // The owning handle is going: no callback reaches it any more. Off the listeners, waits
    // (without the library lock) for its callbacks running on other threads; on a listener it
    // waits for none.
    void orphan();
    // The steps that call the owning handle: a handle that cannot wait for them hands them its
    // delete (Busy::part).
    Busy& owner_steps() { return owner_steps_; }

    bool is_created() const { return created.load(); }
    int get_address(Address* out);
    // 0: the relay owns the token. Otherwise the caller still does (no connection from that proxy).
    int send(Token t);
    // An address whose id names a proxy becomes the address of the earliest connection still
    // recorded under that name (id null then); QUON_ERR_OBJECT_IS_NOT_EXIST_ when there is none.
    // An address without id is left as it is. An id that a stub handed out with a connection's
    // address (on_connect) stands for its name while that connection is recorded and for nothing
    // after; it is recognised by its pointer and then no longer read.
    int find_proxy(Address* address, uint32_t* link = nullptr);

    // Dispatcher: a listener thread holding the library lock shared; the processor keeps the token.
    void adapter_stub(Token t);

    std::string name;
    Address address;
    // Connected proxies; both under proxies_mutex. The addresses carry the connection's id text
    // (proxy_ids), the one on_connect and on_disconnect hand out.
    // By name, each with the relay's handle of its connection, which this stub's requests to it
    // carry.
    struct Connected {
        Address at;
        uint32_t link;
    };
    std::multimap<std::string, Connected> proxies_by_name;
    std::map<Address, std::string> proxies_by_address;
    // Listed by note_arrival, their arrival's step still to run (under proxies_mutex).
    std::set<Address> arrived_;
    // The handle that built the core; null once it is gone (written under the exclusive lock).
    std::atomic<Stub*> owner;
    std::atomic<bool> created{false};

private:
    // Runs one endpoint step, or answers (or ignores) a message for an id the table lacks.
    template <class Impl, class Step>
    void run_step(std::map<unsigned short, Impl*>& table, Token t, bool answer_unknown, Step step);

    void dispatch(Token t);
    void adapter_ctrl(Token t);
    void adapter_err_return(Token t);
    void call_owner(void (Stub::*callback)(Address), Address proxy);
    // The loss step of every link endpoint for a lost connection, before on_disconnect.
    void end_links(Address proxy, Token notice);
    void forget_proxy(Address key, std::string const& proxy_name);
    // A connection's arrival as it is admitted, before any of its messages can run: it is listed
    // at once, and its own step later only calls on_connect.
    void note_arrival(Packet const* notice);
    // Under proxies_mutex, for an id in use: false when this stub recorded it for a connection
    // other than the one `a` names (a slot given again after many others).
    bool names_its_connection(Address a) const;

    void regist();
    void unregist();
    void teardown(unsigned short port, std::string const& text);
    // A teardown deferred by a stop on a listener thread, run by the processor.
    void deferred_teardown();
    // Runs a teardown still deferred now, so a new start finds the core stopped for good.
    void finish_deferred();
    static void install_hooks();

    std::mutex address_mutex_; // name and address against readers without the library lock
    std::mutex proxies_mutex_;
    Busy owner_steps_;
    Busy dispatch_steps_; // every dispatch for this stub
    bool teardown_pending_ = false;
    unsigned short pending_port_ = 0;
    std::string pending_name_;
};

// The proxy's address as the relay reports it, with the announced name copied into `id_text`.
Address stub_peer_address(Packet const* packet, std::string* id_text);

} // namespace Quon36

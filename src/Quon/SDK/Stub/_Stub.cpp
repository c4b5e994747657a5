#include "src/Quon/SDK/Stub/_Stub.h"

#include <cstdio>

#include "core/check.h"
#include "core/memory.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/Stub/Call/_Stub_call.h"
#include "src/Quon/SDK/Stub/Callback/_Stub_callback.h"
#include "src/Quon/SDK/Stub/Command/_Stub_command.h"
#include "src/Quon/SDK/Stub/Event/_Stub_event.h"
#include "src/Quon/SDK/Stub/Information/_Stub_information.h"
#include "src/Quon/SDK/Stub/Signal/_Stub_signal.h"
#include "src/Quon/SDK/Stub/Signalback/_Stub_signalback.h"
#include "src/Quon/SDK/Stub/proxy_ids.h"

namespace Quon36 {

Address stub_peer_address(Packet const* packet, std::string* id_text) {
    // The relay's ids outlive no one in particular: callbacks get a copy of their own.
    id_text->assign(packet->src.id == nullptr ? "" : packet->src.id);
    return Address(packet->src.ip, packet->src.port, id_text->c_str());
}

_Stub::_Stub(Stub* owner_) : owner(owner_) {}

_Stub::~_Stub() {
    for (auto const& entry : proxies_by_address) proxy_ids::retire(entry.first.id);
}

void _Stub::install_hooks() {
    g_core_hooks.adapter_stub = [](_Stub* core, Token t) { core->adapter_stub(t); };
    g_core_hooks.destroy_stub = [](_Stub* core) { core->deferred_teardown(); };
    g_core_hooks.release_stub = [](_Stub* core) { core->release(); };
    g_core_hooks.end_stub = [](_Stub* core) { core->end_with_library(); };
    g_core_hooks.stub_arrival = [](_Stub* core, Packet const* notice) { core->note_arrival(notice); };
}

// ---------------------------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------------------------

int _Stub::create(char const* text, unsigned short* port) {
    if (created) return QUON_ERR_ALREADY_CREATED_;
    Quon_processor* processor = gp_processor;
    if (processor == nullptr) return QUON_ERR_NOT_INITIALIZE_;
    if (owner.load() == nullptr) return QUON_ERR_IS_NOT_CREATED_; // its handle is gone
    finish_deferred();
    install_hooks();
    {
        std::lock_guard<std::mutex> lock(address_mutex_);
        name = text;
    }
    Address wanted(0, *port, name.c_str());
    int err = processor->create_stub(&wanted, this);
    if (err != 0) return err;
    retain(); // the registration's hold, ended by the release hook
    {
        std::lock_guard<std::mutex> lock(address_mutex_);
        address = Address(::inet_addr(127, 0, 0, 1), wanted.port, name.c_str());
    }
    *port = wanted.port;
    regist();
    created = true;
    return 0;
}

int _Stub::destroy() {
    if (!created) return QUON_ERR_IS_NOT_CREATED_;
    if (!Quon_processor::is_listen_thread()) {
        destroy_force();
        return 0;
    }
    // A listener may be dispatching for this very stub: the teardown waits for the processor.
    created = false;
    teardown_pending_ = true;
    pending_port_ = address.port;
    pending_name_ = name;
    retain(); // the deferred entry's hold
    gp_processor->defer_destroy(this);
    return 0;
}

void _Stub::destroy_force() { teardown(address.port, name); }

void _Stub::end_with_library() {
    retain(); // the teardown may end the registration's hold
    finish_deferred();
    if (created) destroy_force();
    release();
}

void _Stub::deferred_teardown() {
    if (teardown_pending_) {
        teardown_pending_ = false;
        teardown(pending_port_, pending_name_);
    }
    release();
}

void _Stub::finish_deferred() {
    if (!teardown_pending_ || !gp_processor->withdraw_deferred(this)) return;
    teardown_pending_ = false;
    teardown(pending_port_, pending_name_);
    release(); // never the last: the caller's handle holds the core
}

void _Stub::teardown(unsigned short port, std::string const& text) {
    // Before the port's sockets close: a periodic distribution finds nothing to send after this.
    for (auto const& entry : informations) entry.second->end_with_stub();
    gp_processor->destroy_stub(Address(0, port, text.c_str()));
    // Requests of this stub still waiting end now rather than at their budget.
    gp_processor->replies.wake_owner(this, QUON_ERR_DISCONNECTED_TCP_);
    unregist();
    // Links do not survive a stop; the proxies are not told.
    for (auto const& entry : events) entry.second->disconnect_all_client_object(false);
    for (auto const& entry : commands) entry.second->disconnect_all_client_object(false);
    {
        std::lock_guard<std::mutex> lock(address_mutex_);
        address.port = 0;
    }
    created = false;
    // The connections are gone with the port; their loss notices no longer reach this core.
    std::lock_guard<std::mutex> lock(proxies_mutex_);
    for (auto const& entry : proxies_by_address) proxy_ids::retire(entry.first.id);
    proxies_by_name.clear();
    proxies_by_address.clear();
    arrived_.clear();
}

void _Stub::orphan() {
    {
        Exclusive_entry library; // without a library nothing dispatches
        owner = nullptr;
    }
    owner_steps_.retire();
}

int _Stub::get_address(Address* out) {
    std::lock_guard<std::mutex> lock(address_mutex_);
    if (!created || out == nullptr) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    *out = address;
    return 0;
}

int _Stub::send(Token t) {
    Packet* packet = t.get_header_packet();
    if (packet == nullptr) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    return send_tcp_server(packet->dst, t, packet);
}

bool _Stub::names_its_connection(Address a) const {
    auto found = proxies_by_address.find(a);
    if (found != proxies_by_address.end() && found->first.id == a.id) return true;
    for (auto const& entry : proxies_by_address) {
        if (entry.first.id == a.id) return a.ip == 0 && a.port == 0;
    }
    return true; // another stub's connection: its name counts here too
}

int _Stub::find_proxy(Address* proxy, uint32_t* link) {
    if (proxy->id == nullptr) return 0;
    std::lock_guard<std::mutex> lock(proxies_mutex_);
    std::string wanted;
    switch (proxy_ids::look_up(proxy->id, proxy->ip, proxy->port, &wanted)) {
    case proxy_ids::retired: return QUON_ERR_OBJECT_IS_NOT_EXIST_; // kept past its disconnection
    case proxy_ids::in_use:
        if (!names_its_connection(*proxy)) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
        break;
    case proxy_ids::foreign: wanted = proxy->id; break;
    }
    auto first = proxies_by_name.lower_bound(wanted);
    if (first == proxies_by_name.end() || first->first != wanted) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    *proxy = Address(first->second.at.ip, first->second.at.port);
    if (link != nullptr) *link = first->second.link;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Ordering
// ---------------------------------------------------------------------------------------------

void _Stub::regist() {
    // One proxy's link and unlink requests take effect in the order they came; a command
    // endpoint's values come after the link that admits them.
    hold_serials(address.port, c_mccr_tcp_connected_from_client, c_mccr_tcp_disconnected_from_client,
                 {tr_call, tr_signal, tr_event, tr_command, tr_information});
}

void _Stub::unregist() { release_serials(); }

// ---------------------------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------------------------

template <class Impl, class Step>
void _Stub::run_step(std::map<unsigned short, Impl*>& table, Token t, bool answer_unknown, Step step) {
    if (!run_endpoint(table, t.get_header_packet()->header.code, step) && answer_unknown) adapter_err_return(t);
}

void _Stub::adapter_stub(Token t) {
    dispatch_steps_.enter();
    dispatch(t);
    dispatch_steps_.leave();
}

void _Stub::dispatch(Token t) {
    Packet* packet = t.get_header_packet();
    switch (static_cast<uint8_t>(packet->header.type)) {
    case 1: adapter_ctrl(t); break;
    case 25:
    case 26:
        run_step(callbacks, t, true, [t](_Stub_callback* c) { c->adapter_delegate_callback_return(t); });
        break;
    case 32:
    case 40: run_step(signals, t, true, [t](_Stub_signal* s) { s->adapter_signal(t); }); break;
    case 35:
    case 43: run_step(signals, t, false, [t](_Stub_signal* s) { s->adapter_signal_cancel(t); }); break;
    case 37:
    case 38:
        run_step(signalbacks, t, true, [t](_Stub_signalback* s) { s->adapter_delegate_signalback_return(t); });
        break;
    case 48:
    case 56: run_step(calls, t, true, [t](_Stub_call* c) { c->adapter_call(t); }); break;
    case 51:
    case 59: run_step(calls, t, false, [t](_Stub_call* c) { c->adapter_call_cancel(t); }); break;
    case 64:
    case 72: run_step(events, t, true, [t](_Stub_event* e) { e->adapter_connect(t); }); break;
    case 67:
    case 75: run_step(events, t, false, [t](_Stub_event* e) { e->adapter_shutdown(t); }); break;
    case 80:
    case 88: run_step(commands, t, true, [t](_Stub_command* c) { c->adapter_connect(t); }); break;
    case 83:
    case 91: run_step(commands, t, false, [t](_Stub_command* c) { c->adapter_shutdown(t); }); break;
    case 85:
    case 86: run_step(commands, t, false, [t](_Stub_command* c) { c->adapter_sync(t); }); break;
    case 96:
    case 104:
    case 112:
    case 120: run_step(informations, t, true, [t](_Stub_information* i) { i->adapter_connect(t); }); break;
    case 100:
    case 108:
    case 116:
    case 124: run_step(informations, t, false, [t](_Stub_information* i) { i->adapter_shutdown(t); }); break;
    default:
        // Dropped; the listener goes on with the next message.
        check_failed("pkt_->header.type == EMsg::ctrl", "src/Quon/SDK/Stub/_Stub", 429);
        break;
    }
}

void _Stub::adapter_err_return(Token t) {
    // Types without an error form (error returns themselves) get no answer.
    Token answer = make_backward_error(*t.get_header_packet(), QUON_ERR_NOT_SUPPORT_CODE_);
    if (answer.has_header() && send(answer) != 0) answer.free();
}

// ---------------------------------------------------------------------------------------------
// Connection control
// ---------------------------------------------------------------------------------------------

void _Stub::call_owner(void (Stub::*callback)(Address), Address proxy) {
    Stub* target = owner.load();
    if (target == nullptr) return;
    owner_steps_.enter();
    {
        Library_unlocked unlocked(gp_processor);
        // A handle destroyed meanwhile on another listener has handed the core over.
        if (!owner_steps_.retired()) (target->*callback)(proxy);
    }
    Busy::Parting parting;
    owner_steps_.leave(&parting);
    parting.run(); // the handle was parted on another listener while this step ran
}

void _Stub::forget_proxy(Address key, std::string const& proxy_name) {
    auto range = proxies_by_name.equal_range(proxy_name);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.at.ip == key.ip && it->second.at.port == key.port) {
            proxies_by_name.erase(it);
            break;
        }
    }
}

void _Stub::note_arrival(Packet const* notice) {
    std::string announced;
    Address proxy = stub_peer_address(notice, &announced);
    Address key(proxy.ip, proxy.port);
    std::lock_guard<std::mutex> lock(proxies_mutex_);
    // An older connection of this address is still listed: its loss runs first, then the
    // arrival's own step records this one.
    if (!created || proxies_by_address.count(key) != 0) return;
    Address kept(proxy.ip, proxy.port, proxy_ids::acquire(announced, proxy.ip, proxy.port));
    proxies_by_name.emplace(announced, Connected{kept, notice->link});
    proxies_by_address.emplace(kept, announced);
    arrived_.insert(key);
}

void _Stub::end_links(Address proxy, Token notice) {
    auto end = [&](auto* impl) { impl->adapter_shutdown(proxy, notice); };
    each_endpoint(events, end);
    each_endpoint(commands, end);
    each_endpoint(informations, end);
}

void _Stub::adapter_ctrl(Token t) {
    Packet* packet = t.get_header_packet();
    std::string announced;
    Address proxy = stub_peer_address(packet, &announced);
    Address key(proxy.ip, proxy.port);
    if (packet->header.code == c_mccr_tcp_connected_from_client) {
        Address kept;
        {
            std::lock_guard<std::mutex> lock(proxies_mutex_);
            auto noted = proxies_by_address.find(key);
            if (arrived_.erase(key) != 0 && noted != proxies_by_address.end()) kept = noted->first;
        }
        if (kept.id != nullptr) {
            call_owner(&Stub::on_connect, kept);
            return;
        }
        // The application may keep the address for as long as the proxy stays connected.
        kept = Address(proxy.ip, proxy.port, proxy_ids::acquire(announced, proxy.ip, proxy.port));
        {
            std::lock_guard<std::mutex> lock(proxies_mutex_);
            // A reused address replaces its old connection in both tables.
            auto old = proxies_by_address.find(key);
            if (old != proxies_by_address.end()) {
                forget_proxy(key, old->second);
                proxy_ids::retire(old->first.id);
                proxies_by_address.erase(old);
            }
            proxies_by_name.emplace(announced, Connected{kept, packet->link});
            proxies_by_address.emplace(kept, announced);
        }
        call_owner(&Stub::on_connect, kept);
        return;
    }
    if (packet->header.code != c_mccr_tcp_disconnected_from_client) {
        check_failed("pkt_->header.code == c_mccr_tcp_disconnected_from_client", "src/Quon/SDK/Stub/_Stub", 651);
        return; // dropped
    }
    std::string known;
    char const* id = known.c_str();
    bool listed = false;
    {
        std::lock_guard<std::mutex> lock(proxies_mutex_);
        auto found = proxies_by_address.find(key);
        listed = found != proxies_by_address.end();
        if (listed) {
            known = found->second;
            id = found->first.id; // retired only below, after on_disconnect
        }
    }
    end_links(Address(key.ip, key.port, id), t);
    if (!listed) return;
    call_owner(&Stub::on_disconnect, Address(key.ip, key.port, id));
    std::lock_guard<std::mutex> lock(proxies_mutex_);
    auto found = proxies_by_address.find(key);
    if (found == proxies_by_address.end() || found->first.id != id) return; // replaced meanwhile
    forget_proxy(key, known);
    proxy_ids::retire(id);
    proxies_by_address.erase(found);
}

} // namespace Quon36

/*
 * This is the proxy core. It parses the start URL, builds and ends the connection to the resolved
 * stub, and routes the listener's messages into the endpoint tables. create_url records the URL
 * and registers the proxy with the processor. The timer later calls create with a resolved
 * address, and the connect and disconnect notices turn live on and off. Teardown runs at once off
 * the listener threads; on a listener it is deferred to the processor under a retain. Callbacks
 * into the handle are counted in owner_steps_, and dispatches in dispatch_steps_.
 */
#include "src/Quon/SDK/Proxy/_Proxy.h"

#include <cstdio>

#include "core/check.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/Quon_processor/processor.h"
#include "core/memory.h"
#include "src/Quon/SDK/Proxy/Call/_Proxy_call.h"
#include "src/Quon/SDK/Proxy/Datagram/_Proxy_datagram.h"
#include "src/Quon/SDK/Proxy/Callback/_Proxy_callback.h"
#include "src/Quon/SDK/Proxy/Command/_Proxy_command.h"
#include "src/Quon/SDK/Proxy/Event/_Proxy_event.h"
#include "src/Quon/SDK/Proxy/Information/_Proxy_information.h"
#include "src/Quon/SDK/Proxy/Signal/_Proxy_signal.h"
#include "src/Quon/SDK/Proxy/Signalback/_Proxy_signalback.h"

namespace Quon36 {

URL get_URL_from_url(char const* text) {
    URL url;
    if (text == nullptr) return url;
    std::string s = text;
    auto take = [&s](char const* separator, std::string* part) {
        std::size_t at = s.find(separator);
        if (at == std::string::npos) return;
        *part = s.substr(0, at);
        s.erase(0, at + std::char_traits<char>::length(separator));
    };
    take("://", &url.scheme);
    take("@", &url.user);
    take(":", &url.host);
    // Everything from the first '/' on is dropped. With no '/', find returns npos and substr keeps
    // the whole rest.
    url.name = s.substr(0, s.find('/'));
    return url;
}

_Proxy::_Proxy(Proxy* owner_) : owner(owner_) {}

_Proxy::~_Proxy() = default;

// The hooks take the core as their argument, so one set serves every proxy, and installing again
// on each start assigns the same functions.
void _Proxy::install_hooks() {
    g_core_hooks.adapter_proxy = [](_Proxy* core, Token t) { core->adapter_proxy(t); };
    g_core_hooks.destroy_proxy = [](_Proxy* core) { core->deferred_teardown(); };
    g_core_hooks.release_proxy = [](_Proxy* core) { core->release(); };
    g_core_hooks.end_proxy = [](_Proxy* core) { core->end_with_library(); };
    g_core_hooks.proxy_name = [](_Proxy* core) { return core->url.name.c_str(); };
}

// ---------------------------------------------------------------------------------------------
// URL, start and stop
// ---------------------------------------------------------------------------------------------

int _Proxy::create_url(char const* text) {
    if (is_created()) return QUON_ERR_ALREADY_CREATED_;
    if (gp_processor == nullptr) return QUON_ERR_NOT_INITIALIZE_;
    if (owner.load() == nullptr) return QUON_ERR_IS_NOT_CREATED_; // its handle is gone
    URL parsed = get_URL_from_url(text);
    // An explicit scheme other than quon36 is refused. An absent scheme is accepted and filled in
    // below.
    if (!parsed.scheme.empty() && parsed.scheme != "quon36") return QUON_ERR_UNKNOWN_;
    install_hooks();
    parsed.scheme = "quon36";
    {
        // The URL and both address ids are set together under address_mutex_, so readers of the
        // addresses see them consistent.
        std::lock_guard<std::mutex> lock(address_mutex_);
        url = parsed;
        local_.id = url.user.c_str();
        stub_.id = url.name.c_str();
    }
    // From here the proxy counts as started. The timer's later create makes the connection.
    gp_processor->add_url_proxy(this);
    return 0;
}

// Clearing the scheme makes is_started false before the processor drops the proxy. A created
// connection is then ended through destroy; one never created returns 0.
int _Proxy::destroy_url() {
    if (!is_started()) return QUON_ERR_IS_NOT_CREATED_;
    url.scheme.clear();
    gp_processor->del_url_proxy(this);
    return is_created() ? destroy() : 0;
}

// For example, host h and name svc give "h:svc", and no host gives "svc".
std::string _Proxy::key() const { return url.host.empty() ? url.name : url.host + ":" + url.name; }

// ---------------------------------------------------------------------------------------------
// The connection
// ---------------------------------------------------------------------------------------------

bool _Proxy::is_created() {
    // A nonzero stub IP marks the connection as created. create sets it, and both a failed create
    // and a teardown reset it.
    std::lock_guard<std::mutex> lock(address_mutex_);
    return stub_.ip != 0;
}

Address _Proxy::stub_address() {
    std::lock_guard<std::mutex> lock(address_mutex_);
    return stub_;
}

int _Proxy::create(Address resolved) {
    Quon_processor* processor = gp_processor;
    if (processor == nullptr) return QUON_ERR_NOT_INITIALIZE_;
    if (is_created()) return QUON_ERR_ALREADY_CREATED_;
    if (resolved.ip == 0) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    Address at;
    {
        std::lock_guard<std::mutex> lock(address_mutex_);
        // stub_ is filled before the processor is asked, so is_created is already true while
        // create_proxy runs and a second create is refused.
        stub_.ip = resolved.ip;
        stub_.port = resolved.port;
        stub_.id = url.name.c_str(); // every connection carries the name again
        at = stub_;
    }
    int err = processor->create_proxy(at, this, url.user.c_str());
    if (err != 0) {
        // On failure ip and port go back to 0, so create can be tried again.
        std::lock_guard<std::mutex> lock(address_mutex_);
        stub_.ip = 0;
        stub_.port = 0;
        return err;
    }
    retain(); // the registration's hold, ended by the release hook
    regist();
    return 0;
}

int _Proxy::destroy() {
    // live is cleared first, even when no connection exists.
    live = false;
    if (!is_created()) return QUON_ERR_IS_NOT_CREATED_;
    if (teardown_pending_) return 0; // one teardown is enough
    if (!Quon_processor::is_listen_thread()) {
        destroy_force();
        return 0;
    }
    // A listener may be dispatching for this very proxy: the teardown waits for the processor.
    teardown_pending_ = true;
    // The saved address is what the later teardown ends. The retain keeps the core alive until
    // deferred_teardown or finish_deferred releases it.
    pending_stub_ = stub_address();
    retain(); // the deferred entry's hold
    gp_processor->defer_destroy(this);
    std::printf("destroy_proxy_vect 추가\n");
    return 0;
}

void _Proxy::destroy_force() { teardown(stub_address()); }

void _Proxy::end_with_library() {
    retain(); // the teardown may end the registration's hold
    // A teardown still deferred is withdrawn and run here, since nothing dispatches after
    // shut-down.
    finish_deferred();
    if (is_started()) {
        url.scheme.clear();
        gp_processor->del_url_proxy(this);
    }
    if (is_created()) destroy_force();
    live = false;
    release();
}

void _Proxy::deferred_teardown() {
    // The release runs in every case. It ends the hold destroy took when it deferred the teardown.
    if (teardown_pending_) {
        teardown_pending_ = false;
        teardown(pending_stub_);
    }
    release();
}

bool _Proxy::finish_deferred() {
    // The teardown runs here only if the processor can still withdraw it. Otherwise it stays with
    // the processor, so it never runs twice.
    if (!teardown_pending_ || !gp_processor->withdraw_deferred(this)) return false;
    teardown_pending_ = false;
    teardown(pending_stub_);
    release(); // never the last: the caller's handle holds the core
    return true;
}

void _Proxy::teardown(Address stub_at) {
    // The order matters. Information groups are left while the socket stands, then the relay
    // connection is destroyed and waiting requests are woken with a TCP-disconnect error. After
    // that the event and command links end and the serials are released. Clearing the addresses
    // last makes is_created false.
    live = false;
    // Their groups are left while the stub port's socket is still held for this proxy.
    for (auto const& entry : informations) entry.second->end_with_connection();
    gp_processor->destroy_proxy(stub_at);
    // Requests of this proxy still waiting end now rather than at their budget.
    gp_processor->replies.wake_owner(this, QUON_ERR_DISCONNECTED_TCP_);
    // Links end silently with the connection they were made on.
    for (auto const& entry : events) entry.second->disconnect(false);
    for (auto const& entry : commands) entry.second->end_with_connection();
    unregist();
    std::lock_guard<std::mutex> lock(address_mutex_);
    local_.port = 0;
    stub_ = Address();
}

void _Proxy::orphan() {
    {
        Exclusive_entry library; // without a library nothing dispatches
        // Inside its own dispatch the deferred teardown stays with the processor, which holds the
        // core for it.
        if (library && !dispatch_steps_.running_here()) finish_deferred();
        // From here call_owner finds no target.
        owner = nullptr;
    }
    // This runs after the library entry has been released.
    owner_steps_.retire();
}

int _Proxy::get_address(Address* local_out, Address* stub_out) {
    // Nothing is reported while the connection is not live. Either out pointer may be null.
    if (!live.load()) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    std::lock_guard<std::mutex> lock(address_mutex_);
    if (local_out != nullptr) *local_out = local_;
    if (stub_out != nullptr) *stub_out = stub_;
    return 0;
}

int _Proxy::send(Token t, uint32_t* link_used) {
    Packet* packet = t.get_header_packet();
    if (packet == nullptr) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    Address to = stub_address();
    packet->set_to_stub(Address(::inet_addr(127, 0, 0, 1), 0), to);
    // An answer carries the link its request came on; anything else tries the one used last.
    uint32_t const kept = link_.load(std::memory_order_relaxed);
    // For example, if the last send used link 7, a packet carrying 0 is tried on 7. If the relay
    // then used 9, link_ becomes 9.
    if (packet->link == 0) packet->link = kept;
    uint32_t used = 0;
    int err = send_tcp_client(to, t, packet, &used);
    // Written only when it changed: senders of one proxy on several threads share the word.
    if (used != 0 && used != kept) link_.store(used, std::memory_order_relaxed);
    if (link_used != nullptr) *link_used = used;
    return err;
}

// ---------------------------------------------------------------------------------------------
// Ordering
// ---------------------------------------------------------------------------------------------

void _Proxy::regist() {
    // Passes the stub port, the two notice codes and six traffic kinds to hold_serials. unregist
    // releases them again.
    hold_serials(stub_address().port, c_mccr_tcp_connected_to_server, c_mccr_tcp_disconnected_from_server,
                 {tr_callback, tr_signalback, tr_event, tr_information, tr_command, tr_datagram});
}

void _Proxy::unregist() { release_serials(); }

// ---------------------------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------------------------

template <class Impl, class Step>
void _Proxy::run_step(std::map<unsigned short, Impl*>& table, Token t, Step step) {
    // The header's code is the table key. When no endpoint matches, the message is dropped.
    run_endpoint(table, t.get_header_packet()->header.code, step);
}

template <class Impl, class Step>
void _Proxy::run_request(std::map<unsigned short, Impl*>& table, Token t, Step step) {
    if (run_endpoint(table, t.get_header_packet()->header.code, step)) return;
    // Unanswered, a stub awaiting it without a budget would wait for ever.
    Token answer = make_backward_error(*t.get_header_packet(), QUON_ERR_NOT_SUPPORT_CODE_);
    // On a failed send the token is still the caller's, so it is freed here. On success the relay
    // owns it.
    if (answer.has_header() && send(answer) != 0) answer.free();
}

void _Proxy::adapter_proxy(Token t) {
    // Brackets every dispatch, so that orphan can tell it is inside one and wait_for_dispatches
    // can wait for those on other threads.
    dispatch_steps_.enter();
    dispatch(t);
    dispatch_steps_.leave();
}

void _Proxy::dispatch(Token t) {
    // Routes by header type: 1 for connection notices, then one or two types per endpoint action.
    // Stub requests (16/24, 21/31) go through run_request so that an unknown id is still answered;
    // everything else goes through run_step.
    switch (static_cast<uint8_t>(t.get_header_packet()->header.type)) {
    case 1: adapter_ctrl(t); break;
    case 41:
    case 42: run_step(signals, t, [t](_Proxy_signal* s) { s->adapter_delegate_signal_return(t); }); break;
    case 57:
    case 58: run_step(calls, t, [t](_Proxy_call* c) { c->adapter_delegate_call_return(t); }); break;
    case 6: run_step(datagrams, t, [t](_Proxy_datagram* d) { d->adapter_datagram(t); }); break;
    case 16:
    case 24: run_request(callbacks, t, [t](_Proxy_callback* c) { c->adapter_callback(t); }); break;
    case 19:
    case 27: run_step(callbacks, t, [t](_Proxy_callback* c) { c->adapter_callback_cancel(t); }); break;
    case 21:
    case 31: run_request(signalbacks, t, [t](_Proxy_signalback* s) { s->adapter_signalback(t); }); break;
    case 29:
    case 39: run_step(signalbacks, t, [t](_Proxy_signalback* s) { s->adapter_signalback_cancel(t); }); break;
    case 68: run_step(events, t, [t](_Proxy_event* e) { e->adapter_disconnect(t); }); break;
    case 69: run_step(events, t, [t](_Proxy_event* e) { e->adapter_event(t); }); break;
    case 73:
    case 74: run_step(events, t, [t](_Proxy_event* e) { e->adapter_delegate_on_link(t); }); break;
    case 84: run_step(commands, t, [t](_Proxy_command* c) { c->adapter_disconnect(t); }); break;
    case 89:
    case 90: run_step(commands, t, [t](_Proxy_command* c) { c->adapter_delegate_on_link(t); }); break;
    case 99:
    case 115: run_step(informations, t, [t](_Proxy_information* i) { i->adapter_disconnect(t); }); break;
    case 101:
    case 118: run_step(informations, t, [t](_Proxy_information* i) { i->adapter_sync(t); }); break;
    case 105:
    case 106:
    case 121:
    case 122: run_step(informations, t, [t](_Proxy_information* i) { i->adapter_delegate_on_link(t); }); break;
    default:
        // Dropped; the listener goes on with the next message.
        check_failed("pkt_->header.type == EMsg::ctrl", "src/Quon/SDK/Proxy/_Proxy", 484);
        break;
    }
}

void _Proxy::call_owner(void (Proxy::*callback)()) {
    // The owner is loaded once. Entering owner_steps_ before the lock is dropped lets a handle
    // being destroyed elsewhere see this step running.
    Proxy* target = owner.load();
    if (target == nullptr) return;
    owner_steps_.enter();
    {
        Library_unlocked unlocked(gp_processor);
        // A handle destroyed meanwhile on another listener has handed the core over.
        if (!owner_steps_.retired()) (target->*callback)();
    }
    Busy::Parting parting;
    owner_steps_.leave(&parting);
    parting.run(); // the handle was parted on another listener while this step ran
}

void _Proxy::adapter_ctrl(Token t) {
    uint16_t code = t.get_header_packet()->header.code;
    if (code == c_mccr_tcp_connected_to_server) {
        adapter_object_create(t);
    } else if (code == c_mccr_tcp_disconnected_from_server) {
        adapter_object_destroy(t);
    } else {
        check_failed("pkt_->header.code == c_mccr_tcp_disconnected_from_server", "src/Quon/SDK/Proxy/_Proxy", 497);
    }
}

void _Proxy::adapter_object_create(Token t) {
    // A repeated connect notice, or one arriving after a teardown was deferred, is ignored.
    if (live.load() || teardown_pending_) return;
    Packet* packet = t.get_header_packet();
    {
        std::lock_guard<std::mutex> lock(address_mutex_);
        // The notice's destination gives the local port and its source gives the stub address.
        // live is set before on_connect, so the callback already sees a live proxy.
        local_.port = packet->dst.port;
        stub_.ip = packet->src.ip;
        stub_.port = packet->src.port;
    }
    live = true;
    call_owner(&Proxy::on_connect);
}

void _Proxy::adapter_object_destroy(Token t) {
    // Only the first notice that clears live goes on, so a second disconnect does nothing.
    if (!live.exchange(false)) return;
    // The teardown is recorded before the application hears of the loss, so whatever it does in
    // on_disconnect finds the proxy going and nothing runs twice.
    destroy();
    end_links(t);
    call_owner(&Proxy::on_disconnect);
}

void _Proxy::end_links(Token notice) {
    // Every event, command and information endpoint gets the same disconnect notice, in that
    // order.
    auto end = [&](auto* impl) { impl->adapter_disconnect(notice); };
    each_endpoint(events, end);
    each_endpoint(commands, end);
    each_endpoint(informations, end);
}


} // namespace Quon36

#include "src/Quon/Quon_processor/processor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/check.h"
#include "core/memory.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"

namespace Quon36 {

Core_hooks g_core_hooks;
Quon_processor* gp_processor = nullptr;
thread_local Library_hold t_library_hold = Library_hold::none;

namespace {

thread_local bool t_listener = false;

// The relay reports a socket it could not open by its errno; callers get a result code. A port
// or address that cannot be had, by another socket of this process or another one, is one
// answer; anything else (descriptors, buffers or memory run out) is the process's lack.
int socket_result(int err) {
    switch (err) {
    case 0: return 0;
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    case EACCES:
    case EPERM: return QUON_ERR_ALREADY_USED_ADDR_;
    default: return QUON_ERR_EMPTY_PROCESS_MEMORY_;
    }
}

// Marks how this thread holds the library lock for the life of a scope.
class Hold_mark {
public:
    explicit Hold_mark(Library_hold hold) : before_(t_library_hold) { t_library_hold = hold; }
    ~Hold_mark() { t_library_hold = before_; }
    Hold_mark(Hold_mark const&) = delete;
    Hold_mark& operator=(Hold_mark const&) = delete;

private:
    Library_hold before_;
};

enum class Admission { unreliable, request_to_proxy, request_to_stub, always };

Admission admission_class(EMsg type) {
    switch (static_cast<uint8_t>(type)) {
    case 3:
    case 86:
    case 118: return Admission::unreliable;
    case 16:
    case 21:
    case 24:
    case 31: return Admission::request_to_proxy;
    case 32:
    case 40:
    case 48:
    case 56:
    case 64:
    case 72:
    case 80:
    case 88:
    case 96:
    case 104:
    case 112:
    case 120: return Admission::request_to_stub;
    default: return Admission::always;
    }
}

bool is_ack(EMsg type) { return msg_family(type).role == Msg_role::return_ack; }

// Answers to delegated requests: their requester waits for them whatever their budget says.
bool answers_delegated(EMsg type) {
    switch (static_cast<uint8_t>(type)) {
    case 25: case 26: case 37: case 38: case 41: case 42: case 57: case 58:
    case 73: case 74: case 89: case 90: case 105: case 106: case 121: case 122: return true;
    default: return false;
    }
}

// Charges the time a message waited; true when it is to be dropped for a spent budget.
bool expired_in_waiting(Packet* packet) {
    bool spent = packet->update_packet_time_and_return_timeout();
    return spent && !answers_delegated(packet->header.type);
}

// How long a listener that found the pipe empty polls it before it sleeps, while messages come in
// bursts: long enough to take the next one without a wake-up.
constexpr std::chrono::nanoseconds c_listen_spin = std::chrono::microseconds(20);

} // namespace

// ---------------------------------------------------------------------------------------------
// Receive entry and admission
// ---------------------------------------------------------------------------------------------

int apply_process(Token token) { return gp_processor == nullptr ? QUON_ERR_SHUTDOWN_ : gp_processor->send(token); }

int awake_process(Token token) {
    if (gp_processor == nullptr) return QUON_ERR_SHUTDOWN_;
    return gp_processor->replies.return_processor(token);
}

int send_sdk(Token token, Packet* packet) {
    Quon_processor* processor = gp_processor;
    if (processor == nullptr || packet == nullptr) return QUON_ERR_SHUTDOWN_;
    EMsg type = packet->header.type;
    // Heartbeats and acknowledgements belong to the relay; anything like them here is refused.
    if (type == EMsg::null || is_ack(type)) return QUON_ERR_NOT_SUPPORT_CODE_;
    // What came before a return or a loss is in the pipe before either takes effect, as if this
    // thread had handed on nothing in a batch.
    if (type == EMsg::ctrl || is_matched_return(type)) processor->push_held();
    if (type == EMsg::ctrl && (packet->header.code == c_mccr_tcp_disconnected_from_server ||
                               packet->header.code == c_mccr_tcp_disconnected_from_client)) {
        // Pending requests towards that peer end before its side hears of the loss.
        Token wake = token;
        safe_add_ref_token(wake);
        processor->replies.wake_address(packet->src.ip, packet->src.port, wake);
        return processor->send(token);
    }
    if (is_matched_return(type)) return processor->replies.return_processor(token);
    return processor->send(token);
}

void Quon_processor::answer(Packet const* packet, int error, bool arrived_at_proxy) {
    Token reply = make_backward_error(*packet, error);
    if (reply.has_header() && !send_by_relay(reply, reply.get_header_packet(), !arrived_at_proxy)) reply.free();
}

// Admitted messages this thread holds back until the batch it has open (the frames of one read)
// is flushed; they count as waiting in the pipe.
thread_local std::vector<Token> t_held;
constexpr std::size_t c_held_max = 64;

void Quon_processor::deliver_held(void* processor) { static_cast<Quon_processor*>(processor)->push_held(); }

void Quon_processor::push_held() {
    if (t_held.empty()) return;
    Sleeper* wake = nullptr;
    bool shut = false;
    {
        std::lock_guard<std::mutex> lock(event.mutex);
        if (!running) {
            shut = true;
        } else {
            for (Token const& t : t_held) queue.push(t);
            waiting_.store(queue.size(), std::memory_order_release);
            wake = wake_locked();
        }
    }
    // Shut down meanwhile: they go as messages left in the pipe go.
    if (shut)
        for (Token& t : t_held) {
            waiting_bytes_.fetch_sub(t.get_header_packet()->get_data_size(), std::memory_order_acq_rel);
            t.free();
        }
    t_held.clear();
    if (wake != nullptr) wake->wake.notify_one();
}

int Quon_processor::send(Token token) {
    Packet* packet = token.get_header_packet();
    Admission cls = admission_class(packet->header.type);
    unsigned limit = cls == Admission::unreliable                                              ? udp_queue_limit
                     : cls == Admission::request_to_proxy || cls == Admission::request_to_stub ? tcp_queue_limit
                                                                                               : 0;
    // The relay's own control messages and this host's queue markers always pass: losing one
    // would leave a link state wrong.
    bool from_network = packet->header.type != EMsg::ctrl && packet->marker == 0;
    uint32_t const bytes = packet->get_data_size();
    // Memory is the process's: the bytes serial queues hold count here with the pipe's. Their
    // messages are bounded queue by queue, where they are entered.
    auto refused = [&](std::size_t waiting) {
        if (limit != 0 && waiting > limit) return true;
        if (!from_network) return false;
        std::uint64_t held = waiting_bytes_.load(std::memory_order_acquire) + qbuffers.waiting_bytes();
        return waiting >= c_pipe_ceiling || (held != 0 && held + bytes > c_waiting_bytes_ceiling);
    };
    int pushed = Sorvelin::c_pipe_ok;
    Sleeper* wake = nullptr;
    Sorvelin::Hand_on_batch* batch = Sorvelin::Hand_on_batch::current();
    if (batch != nullptr && !closing_.load()) {
        // Held back with the rest of its batch: the limits count what this thread holds too.
        if (refused(waiting_.load(std::memory_order_acquire) + t_held.size())) {
            pushed = Sorvelin::c_pipe_full;
        } else if (batch->defer(this, &Quon_processor::deliver_held)) {
            waiting_bytes_.fetch_add(bytes, std::memory_order_acq_rel);
            t_held.push_back(token);
            if (t_held.size() >= c_held_max) push_held();
            return 0;
        }
    }
    if (pushed == Sorvelin::c_pipe_ok) {
        std::lock_guard<std::mutex> lock(event.mutex);
        if (!running) {
            pushed = Sorvelin::c_pipe_shutdown;
        } else if (refused(queue.size())) {
            pushed = Sorvelin::c_pipe_full;
        } else {
            queue.push(token);
            waiting_.store(queue.size(), std::memory_order_release);
            waiting_bytes_.fetch_add(bytes, std::memory_order_acq_rel);
        }
        if (pushed != Sorvelin::c_pipe_shutdown) wake = wake_locked();
    }
    if (pushed == Sorvelin::c_pipe_shutdown) return QUON_ERR_SHUTDOWN_;
    if (wake != nullptr) wake->wake.notify_one();
    if (pushed == Sorvelin::c_pipe_ok) return 0;
    if (cls == Admission::request_to_proxy) answer(packet, QUON_ERR_BUSY_, true);
    if (cls == Admission::request_to_stub) answer(packet, QUON_ERR_BUSY_, false);
    return QUON_ERR_BUSY_;
}

// ---------------------------------------------------------------------------------------------
// Listeners
// ---------------------------------------------------------------------------------------------

void Listen_gate::lock() { try_lock_until(steady_clock::time_point::max()); }

bool Listen_gate::try_lock_until(steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::thread::id me = std::this_thread::get_id();
    if (depth_ != 0 && owner_ == me) {
        ++depth_;
        return true;
    }
    auto is_free = [this] { return depth_ == 0; };
    if (deadline == steady_clock::time_point::max()) {
        free_.wait(lock, is_free);
    } else if (!free_.wait_until(lock, deadline, is_free)) {
        return false;
    }
    owner_ = me;
    depth_ = 1;
    return true;
}

void Listen_gate::unlock() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--depth_ != 0) return;
        owner_ = std::thread::id();
    }
    free_.notify_one();
}

Quon_processor::Quon_processor(unsigned threads, unsigned tcp_limit, unsigned udp_limit, unsigned short port)
    : Sorvelin::Nonshared_pipe<Token>(0), udp_port(port), tcp_queue_limit(tcp_limit), udp_queue_limit(udp_limit) {
    gp_processor = this;
    try {
        // The slot first: a thread once made is always listed for the join.
        for (unsigned i = 0; i < threads; ++i) {
            listen_threads.push_back(nullptr);
            listen_threads.back() = new std::thread([this, i] {
                vq_name_thread("quon-listen-", static_cast<int>(i));
                thread_listener();
            });
        }
    } catch (...) {
        // No listener may outlive a processor that was never built.
        close();
        join_listeners();
        gp_processor = nullptr;
        throw;
    }
}

Quon_processor::~Quon_processor() {
    close();
    join_listeners();
    // Nothing dispatches any more; queue entries that still name a flight are only released. A
    // core still registered (stopped too late) gets its registration's hold back all the same.
    for (auto& entry : flights_) release(entry.second);
    for (Flight* flight : landed_) release(flight);
}

void Quon_processor::close() {
    closing_.store(true);
    proc_shutdown();
    {
        // Idle listeners sleep on slots of their own: each is told of the shut-down.
        std::lock_guard<std::mutex> lock(event.mutex);
        for (Sleeper* s : idle_) {
            s->woken = true;
            s->wake.notify_one();
        }
        idle_.clear();
    }
    // No await may outlive the library: whatever still waits ends now.
    replies.close(QUON_ERR_SHUTDOWN_);
}

void Quon_processor::join_listeners() {
    for (std::thread*& t : listen_threads) vq_delete_join_thread(t);
}

void Quon_processor::end_cores() {
    destroy_object_waited();
    // Sets: a core may be listed in more than one place.
    std::set<_Stub*> stubs(destroy_stub_vect.begin(), destroy_stub_vect.end());
    for (auto& entry : local_stubes) stubs.insert(entry.second);
    std::set<_Proxy*> proxies(url_proxies.begin(), url_proxies.end());
    proxies.insert(destroy_proxy_vect.begin(), destroy_proxy_vect.end());
    for (auto& entry : remote_stubes) proxies.insert(entry.second);
    for (_Stub* stub : stubs) {
        if (g_core_hooks.end_stub != nullptr) g_core_hooks.end_stub(stub);
    }
    for (_Proxy* proxy : proxies) {
        if (g_core_hooks.end_proxy != nullptr) g_core_hooks.end_proxy(proxy);
    }
}

bool Quon_processor::is_listen_thread() { return t_listener; }

Quon_processor::Listener_scope::Listener_scope() : previous_(t_listener) { t_listener = true; }
Quon_processor::Listener_scope::~Listener_scope() { t_listener = previous_; }

void Quon_processor::thread_listener() {
    t_listener = true;
    while (listener() != Sorvelin::c_pipe_shutdown) {
    }
}

int Quon_processor::listener() { return listen(steady_clock::time_point::max()); }

int Quon_processor::listener(double seconds) { return listen(vq_clock() + vq_duration(seconds)); }

Quon_processor::Sleeper* Quon_processor::wake_locked() {
    if (queue.empty() || idle_.empty() || wake_pending_ || seekers_.load() != 0) return nullptr;
    Sleeper* s = idle_.back();
    idle_.pop_back();
    s->woken = true;
    wake_pending_ = true;
    return s;
}

bool Quon_processor::seek(steady_clock::time_point deadline) {
    // Polling pays only while messages come in bursts; one request at a time (a round trip) comes
    // later than any poll would last, and then the listener sleeps at once.
    if (!bursting_.load(std::memory_order_relaxed)) return false;
    auto budget = std::chrono::nanoseconds(c_listen_spin);
    if (deadline != steady_clock::time_point::max()) {
        auto left = deadline - steady_clock::now();
        if (left < budget) budget = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    }
    seekers_.fetch_add(1);
    bool seen = vq_spin_for(budget, [this] { return waiting_.load(std::memory_order_acquire) != 0 || closing_.load(); });
    // A push from now on sees no seeker and wakes a sleeper; one before it is found below, where
    // the pipe is looked at under its mutex before this listener sleeps.
    seekers_.fetch_sub(1);
    if (!seen) bursting_.store(false, std::memory_order_relaxed);
    return seen;
}

// A listener takes what waits without sleeping in between, then polls a moment, then sleeps on a
// slot of its own. Taking a message and entering it in its serial queue happen under
// listen_mutex, which keeps pipe order; nobody waits for a message while holding that gate.
int Quon_processor::listen(steady_clock::time_point deadline) {
    bool forever = deadline == steady_clock::time_point::max();
    for (;;) {
        {
            std::unique_lock<Listen_gate> gate(listen_mutex, std::defer_lock);
            if (!gate.try_lock_until(deadline)) return Sorvelin::c_pipe_timeout;
            Token token;
            int status = Sorvelin::c_pipe_timeout;
            Sleeper* wake = nullptr;
            {
                std::lock_guard<std::mutex> lock(event.mutex);
                if (!running) {
                    status = Sorvelin::c_pipe_shutdown;
                } else if (!queue.empty()) {
                    token = queue.front();
                    queue.pop();
                    waiting_.store(queue.size(), std::memory_order_release);
                    waiting_bytes_.fetch_sub(token.get_header_packet()->get_data_size(), std::memory_order_acq_rel);
                    if (!queue.empty() && !bursting_.load(std::memory_order_relaxed))
                        bursting_.store(true, std::memory_order_relaxed);
                    status = Sorvelin::c_pipe_ok;
                    // More waits while this one is dispatched: another listener takes it unless
                    // one is awake already.
                    wake = wake_locked();
                }
            }
            if (wake != nullptr) wake->wake.notify_one();
            if (status == Sorvelin::c_pipe_ok) return listener_processor(token, gate);
            if (status == Sorvelin::c_pipe_shutdown) return status;
        }
        if (seek(deadline)) continue;
        std::unique_lock<std::mutex> lock(event.mutex);
        if (!running || !queue.empty()) continue;
        if (free_sleepers_.empty()) {
            sleeper_slots_.emplace_back();
            free_sleepers_.push_back(&sleeper_slots_.back());
        }
        Sleeper* me = free_sleepers_.back();
        free_sleepers_.pop_back();
        me->woken = false;
        idle_.push_back(me);
        auto woken = [me] { return me->woken; };
        if (forever) {
            me->wake.wait(lock, woken);
        } else {
            me->wake.wait_until(lock, deadline, woken);
        }
        if (me->woken) {
            // Shut-down wakes without a pending wake of its own; clearing it then is harmless.
            wake_pending_ = false;
        } else {
            idle_.erase(std::find(idle_.begin(), idle_.end(), me));
        }
        bool timed_out = !me->woken;
        free_sleepers_.push_back(me);
        if (timed_out) return Sorvelin::c_pipe_timeout;
    }
}

// `entry.target` is the target's Flight, which holds a reference for this dispatch.
void Quon_processor::dispatch(Qtoken const& entry) {
    auto* flight = static_cast<Flight*>(entry.target);
    Packet* packet = entry.token.get_header_packet();
    // A message that waited in its queue past its budget is dropped like one from the pipe, and
    // so is every message once shut-down has begun.
    if (!expired_in_waiting(packet) && !closing_.load()) {
        if (flight->is_stub) {
            if (g_core_hooks.adapter_stub != nullptr) g_core_hooks.adapter_stub(static_cast<_Stub*>(flight->target), entry.token);
        } else if (g_core_hooks.adapter_proxy != nullptr) {
            g_core_hooks.adapter_proxy(static_cast<_Proxy*>(flight->target), entry.token);
        }
    }
    drop(flight);
}

void Quon_processor::enroll(void* target, bool is_stub) { flights_[target] = new Flight(target, is_stub); }

void Quon_processor::close(void* target) {
    auto found = flights_.find(target);
    if (found == flights_.end() || found->second->closed.exchange(true)) return;
    Flight* flight = found->second;
    // What waits for it is answered now, while its connections are still there to carry that.
    std::vector<Token> waiting = qbuffers.take_target(flight);
    flight->refs.fetch_sub(static_cast<int>(waiting.size()));
    for (Token& t : waiting) {
        Packet* packet = t.get_header_packet();
        if (!expired_in_waiting(packet))
            answer(packet, QUON_ERR_OBJECT_IS_NOT_EXIST_, packet->header.client_gate_port == 0);
        t.free();
    }
}

void* Quon_processor::open_target(void* target) {
    if (target == nullptr) return nullptr;
    auto found = flights_.find(target);
    return found != flights_.end() && found->second->closed.load() ? nullptr : target;
}

void Quon_processor::unenroll(void* target) {
    auto found = flights_.find(target);
    if (found == flights_.end()) return;
    Flight* flight = found->second;
    flights_.erase(found);
    // Messages still waiting for it are not dispatched any more.
    std::size_t released = qbuffers.release_target(flight);
    flight->refs.fetch_sub(static_cast<int>(released));
    if (flight->refs.fetch_sub(1) != 1) return; // the last dispatch hands it over
    release(flight);
}

void Quon_processor::release(Flight* flight) {
    if (flight->is_stub && g_core_hooks.release_stub != nullptr)
        g_core_hooks.release_stub(static_cast<_Stub*>(flight->target));
    if (!flight->is_stub && g_core_hooks.release_proxy != nullptr)
        g_core_hooks.release_proxy(static_cast<_Proxy*>(flight->target));
    delete flight;
}

void Quon_processor::drop(Flight* flight) {
    if (flight->refs.fetch_sub(1) != 1) return;
    // The last dispatch of an unregistered target: its core goes under the exclusive lock.
    std::lock_guard<std::recursive_mutex> lock(destroy_mutex);
    landed_.push_back(flight);
    destroy_pending_.store(true);
}

int Quon_processor::dispatches_in_flight(void const* target) {
    auto found = flights_.find(target);
    return found == flights_.end() ? 0 : found->second->refs.load() - 1;
}

int Quon_processor::listener_processor(Token token, std::unique_lock<Listen_gate>& listen_lock) {
    Packet* packet = token.get_header_packet();
    {
        std::shared_lock<std::shared_mutex> library(mutex);
        Hold_mark shared(Library_hold::shared);
        if (expired_in_waiting(packet)) {
            listen_lock.unlock();
            token.free();
            return Sorvelin::c_pipe_ok;
        }
        uint16_t gate = packet->header.client_gate_port;
        EMsg type = packet->header.type;
        Transaction kind = 0;
        bool keyed = trans_listen_type_to_transaction(type, &kind);
        void* target = nullptr;
        if (gate != 0) {
            auto found = local_stubes.find(packet->dst.port);
            if (found != local_stubes.end()) target = found->second;
        } else {
            auto found = remote_stubes.find(Address(packet->src.ip, packet->src.port));
            if (found != remote_stubes.end()) target = found->second;
        }
        // A target stopped while dispatching waits only for the dispatches already under way.
        target = open_target(target);
        if (target == nullptr && type == EMsg::datagram && gate == 0) {
            // A stub's datagram from another address of its host: the first proxy of its port
            // that this stub is known to serve; never one of another stub sharing the number.
            for (auto& entry : remote_stubes) {
                if (entry.first.port == packet->src.port && open_target(entry.second) != nullptr &&
                    sent_by_stub_of(entry.first, entry.second, packet->src)) {
                    target = entry.second;
                    break;
                }
            }
        }
        if (target == nullptr && type != EMsg::ctrl_datagram) answer(packet, QUON_ERR_OBJECT_IS_NOT_EXIST_, gate == 0);
        bool dispatchable = target != nullptr && keyed && !(type == EMsg::datagram && gate != 0);
        Flight* flight = nullptr;
        if (dispatchable) {
            flight = flights_.at(target);
            flight->refs.fetch_add(1); // released by the dispatch, or when the entry is dropped
        }
        Msg_addr key(gate != 0 ? packet->dst.port : packet->src.port, packet->header.code, kind);
        Admission const cls = admission_class(type);
        bool const request = cls == Admission::request_to_proxy || cls == Admission::request_to_stub;
        // As in the pipe, requests wait up to the limit and one more.
        Serial_queues::Room const room{request && tcp_queue_limit != 0 ? std::size_t(tcp_queue_limit) + 1 : c_serial_queue_messages,
                                       c_serial_queue_bytes};
        bool const from_network = type != EMsg::ctrl && packet->marker == 0;
        bool full = false;
        Thread_qbuffer* q = dispatchable ? qbuffers.qbuffering(key, token, flight, from_network ? &room : nullptr, &full) : nullptr;
        listen_lock.unlock();
        if (full) {
            if (request) answer(packet, QUON_ERR_BUSY_, cls == Admission::request_to_proxy);
            drop(flight);
        } else if (q != nullptr) {
            Serial_queues::drain(q, [this](Qtoken const& entry) { dispatch(entry); });
        } else if (dispatchable) {
            dispatch(Qtoken{flight, token});
        }
    }
    if (destroy_pending()) {
        std::unique_lock<std::shared_mutex> exclusive(mutex);
        Hold_mark mark(Library_hold::exclusive);
        destroy_object_waited();
    }
    if (packet->header.type == EMsg::ctrl_datagram) {
        if (packet->header.code == c_mccr_named_stubs) {
            if (g_core_hooks.named_stubs != nullptr)
                g_core_hooks.named_stubs(token, packet);
            else
                on_recv_datagram_named_stubs(token, packet);
        } else if (packet->header.code == c_mccr_request_named_stubs) {
            if (g_core_hooks.request_named_stubs != nullptr)
                g_core_hooks.request_named_stubs(token, packet);
            else
                on_recv_datagram_request_named_stubs(token, packet);
        }
    }
    token.free();
    return Sorvelin::c_pipe_ok;
}

bool Quon_processor::sent_by_stub_of(Address stub, _Proxy* proxy, Address sender) {
    char const* name = g_core_hooks.proxy_name != nullptr ? g_core_hooks.proxy_name(proxy) : nullptr;
    if (name != nullptr && *name != '\0') {
        auto listed = remote_stub_names.find(name);
        if (listed != remote_stub_names.end() && listed->second.count(Address(sender.ip, sender.port)) != 0)
            return true;
    }
    return on_this_host(stub.ip) && on_this_host(sender.ip);
}

bool Quon_processor::on_this_host(unsigned ip) {
    if (ip == ::inet_addr(127, 0, 0, 1)) return true;
    steady_clock::time_point now = steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(host_ips_mutex_);
        if (host_ips_read_ != steady_clock::time_point() && now - host_ips_read_ < std::chrono::seconds(1))
            return std::find(host_ips_.begin(), host_ips_.end(), ip) != host_ips_.end();
    }
    // Read outside the mutex: other listeners meanwhile use the table as it was.
    std::vector<IP4_if_config> interfaces;
    get_ip4_if_table(&interfaces);
    std::vector<unsigned> ips;
    for (IP4_if_config const& i : interfaces) ips.push_back(i.ip);
    bool found = std::find(ips.begin(), ips.end(), ip) != ips.end();
    std::lock_guard<std::mutex> lock(host_ips_mutex_);
    host_ips_.swap(ips);
    host_ips_read_ = now;
    return found;
}

// ---------------------------------------------------------------------------------------------
// Registry and deferred destruction
// ---------------------------------------------------------------------------------------------

int Quon_processor::create_stub(Address* address, _Stub* stub) {
    std::string name = address->id == nullptr ? std::string() : std::string(address->id);
    if (!name.empty() && local_stub_names.count(name) != 0) return QUON_ERR_ALREADY_USED_NAME_;
    if (address->port != 0 && local_stubes.count(address->port) != 0) return QUON_ERR_ALREADY_USED_ADDR_;
    // Every name is announced in one entry of one datagram.
    if (name.size() > c_max_stub_name) return QUON_ERR_TOO_BIG_SIZE_;
    int err = socket_result(add_server(address));
    if (err != 0) return err;
    local_stubes[address->port] = stub;
    enroll(stub, true);
    if (!name.empty()) {
        if (name.size() > max_name_len) max_name_len = static_cast<unsigned>(name.size());
        local_stub_names[name] = address->port;
    }
    return 0;
}

int Quon_processor::create_proxy(Address stub, _Proxy* proxy, char const* user) {
    Address key(stub.ip, stub.port);
    if (remote_stubes.count(key) != 0) return QUON_ERR_ALREADY_USED_ADDR_;
    int err = socket_result(add_client(stub, user));
    if (err != 0) return err;
    std::printf("remote_stubes.insert %p(%u:%d)\n", static_cast<void const*>(key.id), key.ip, key.port);
    remote_stubes[key] = proxy;
    enroll(proxy, false);
    return 0;
}

void Quon_processor::destroy_stub(Address address) {
    del_server(address);
    auto found = local_stubes.find(address.port);
    if (found != local_stubes.end()) {
        unenroll(found->second);
        local_stubes.erase(found);
    }
    for (auto it = local_stub_names.begin(); it != local_stub_names.end(); ++it) {
        if (it->second == address.port) {
            local_stub_names.erase(it);
            break;
        }
    }
}

void Quon_processor::destroy_proxy(Address stub) {
    std::printf("destroy_proxy\n");
    del_client(stub);
    Address key(stub.ip, stub.port);
    auto found = remote_stubes.find(key);
    if (found != remote_stubes.end()) {
        unenroll(found->second);
        remote_stubes.erase(found);
        std::printf("destroy_proxy remote_stub 삭제\n");
    } else {
        std::printf("destroy_proxy remote stub 없는데???? %p(%u:%d)\n", static_cast<void const*>(key.id), key.ip, key.port);
        std::printf("destroy_proxy remote stub 없는데???? %p(%u:%d)\n", static_cast<void const*>(stub.id), stub.ip,
                    stub.port);
    }
}

bool Quon_processor::destroy_pending() { return destroy_pending_.load(); }

void Quon_processor::defer_destroy(_Stub* stub) {
    close(stub);
    std::lock_guard<std::recursive_mutex> lock(destroy_mutex);
    destroy_stub_vect.push_back(stub);
    destroy_pending_.store(true);
}

bool Quon_processor::withdraw_deferred(_Stub* stub) {
    std::lock_guard<std::recursive_mutex> lock(destroy_mutex);
    auto found = std::find(destroy_stub_vect.begin(), destroy_stub_vect.end(), stub);
    if (found == destroy_stub_vect.end()) return false;
    destroy_stub_vect.erase(found);
    destroy_pending_.store(!destroy_stub_vect.empty() || !destroy_proxy_vect.empty() || !landed_.empty());
    return true;
}

bool Quon_processor::withdraw_deferred(_Proxy* proxy) {
    std::lock_guard<std::recursive_mutex> lock(destroy_mutex);
    auto found = std::find(destroy_proxy_vect.begin(), destroy_proxy_vect.end(), proxy);
    if (found == destroy_proxy_vect.end()) return false;
    destroy_proxy_vect.erase(found);
    destroy_pending_.store(!destroy_stub_vect.empty() || !destroy_proxy_vect.empty() || !landed_.empty());
    return true;
}

void Quon_processor::hold_serial(Msg_addr key) {
    Serial_hold& hold = serial_holds_[key];
    if (hold.holders++ == 0 && qbuffers.find(key) == nullptr) {
        hold.made = true;
        qbuffers.msg_processing_by_serial_alone(key);
    }
}

void Quon_processor::hold_serial_group(Msg_addr a, Msg_addr b) {
    Serial_hold& first = serial_holds_[a];
    Serial_hold& second = serial_holds_[b];
    bool fresh = first.holders == 0 && second.holders == 0;
    ++first.holders;
    ++second.holders;
    if (fresh && qbuffers.find(a) == nullptr && qbuffers.find(b) == nullptr) {
        first.made = second.made = true;
        qbuffers.msg_processing_by_serial_group(a, b);
    }
}

void Quon_processor::release_serial(Msg_addr key) {
    auto found = serial_holds_.find(key);
    if (found == serial_holds_.end()) return;
    if (--found->second.holders > 0) return;
    if (found->second.made) qbuffers.msg_processing_by_parallel(key);
    serial_holds_.erase(found);
}

void Quon_processor::defer_destroy(_Proxy* proxy) {
    close(proxy);
    std::lock_guard<std::recursive_mutex> lock(destroy_mutex);
    destroy_proxy_vect.push_back(proxy);
    destroy_pending_.store(true);
}

void Quon_processor::destroy_object_waited() {
    std::vector<_Stub*> stubs;
    std::vector<_Proxy*> proxies;
    std::vector<Flight*> landed;
    {
        std::lock_guard<std::recursive_mutex> lock(destroy_mutex);
        // A target with a dispatch still under way on another thread waits for a later pass.
        for (_Stub* stub : destroy_stub_vect) {
            if (dispatches_in_flight(stub) == 0) stubs.push_back(stub);
        }
        for (_Proxy* proxy : destroy_proxy_vect) {
            if (dispatches_in_flight(proxy) == 0) proxies.push_back(proxy);
        }
        auto keep = [](auto& list, auto const& going) {
            for (auto const* g : going) list.erase(std::find(list.begin(), list.end(), g));
        };
        keep(destroy_stub_vect, stubs);
        keep(destroy_proxy_vect, proxies);
        landed.swap(landed_);
        destroy_pending_.store(!destroy_stub_vect.empty() || !destroy_proxy_vect.empty());
    }
    for (Flight* flight : landed) release(flight);
    for (_Stub* stub : stubs) {
        if (g_core_hooks.destroy_stub != nullptr) g_core_hooks.destroy_stub(stub);
    }
    if (proxies.empty()) return;
    std::printf("if(destroy_proxy_vect.size() > 0U) { \n");
    for (_Proxy* proxy : proxies) {
        char const* name = g_core_hooks.proxy_name != nullptr ? g_core_hooks.proxy_name(proxy) : "";
        std::printf("proxy object %s destroy from listen\n", name != nullptr ? name : "");
        if (g_core_hooks.destroy_proxy != nullptr) g_core_hooks.destroy_proxy(proxy);
    }
}

} // namespace Quon36

namespace Quon36 {

Library_exclusive::Library_exclusive(Quon_processor* processor) : processor_(processor), before_(t_library_hold) {
    if (before_ == Library_hold::exclusive) return;
    if (before_ == Library_hold::shared) processor_->mutex.unlock_shared();
    processor_->mutex.lock();
    t_library_hold = Library_hold::exclusive;
}

Library_exclusive::~Library_exclusive() {
    if (before_ == Library_hold::exclusive) return;
    processor_->mutex.unlock();
    if (before_ == Library_hold::shared) processor_->mutex.lock_shared();
    t_library_hold = before_;
}

Library_shared::Library_shared(Quon_processor* processor)
    : processor_(processor), taken_(t_library_hold == Library_hold::none) {
    if (!taken_) return;
    processor_->mutex.lock_shared();
    t_library_hold = Library_hold::shared;
}

Library_shared::~Library_shared() {
    if (!taken_) return;
    processor_->mutex.unlock_shared();
    t_library_hold = Library_hold::none;
}

Library_unlocked::Library_unlocked(Quon_processor* processor)
    : processor_(processor), released_(t_library_hold == Library_hold::shared) {
    if (!released_) return;
    processor_->mutex.unlock_shared();
    t_library_hold = Library_hold::none;
}

Library_unlocked::~Library_unlocked() {
    if (!released_) return;
    processor_->mutex.lock_shared();
    t_library_hold = Library_hold::shared;
}

} // namespace Quon36

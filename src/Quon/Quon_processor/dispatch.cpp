// Dispatch: a message taken from the pipe (or a value from a listener's own read) is routed to its
// stub or proxy, entered in its serial queue and run; the flights that keep a target alive while
// its dispatches run.
#include <algorithm>

#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/Quon_processor/processor_internal.h"

namespace Quon36 {

namespace {

// Answers to delegated requests: their requester waits for them whatever their budget says.
bool answers_delegated(EMsg type) {
    switch (static_cast<uint8_t>(type)) {
    case 25: case 26: case 37: case 38: case 41: case 42: case 57: case 58:
    case 73: case 74: case 89: case 90: case 105: case 106: case 121: case 122: return true;
    default: return false;
    }
}

} // namespace

bool expired_in_waiting(Packet* packet) {
    bool spent = packet->update_packet_time_and_return_timeout();
    return spent && !answers_delegated(packet->header.type);
}

// `entry.target` is the target's Flight, which holds a reference for this dispatch.
void Quon_processor::dispatch(Qtoken const& entry) {
    auto* flight = static_cast<Flight*>(entry.target);
    Packet* packet = entry.token.get_header_packet();
    // A message that waited in its queue past its budget is dropped like one from the pipe, and
    // so is every message once shut-down has begun.
    if (!expired_in_waiting(packet) && !closing_.load()) {
        // During a run, the requests a return's handler makes (a delegated call chaining the next)
        // wait with the run's other writes; any other handler's go at once, since it may wait for
        // their answers by means of its own.
        Msg_role const role = msg_family(packet->header.type).role;
        Run_requests requests(role == Msg_role::return_ || role == Msg_role::error_return);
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

void Quon_processor::wake_for_rest() {
    // A run takes what waits itself, and wakes others once its time is up.
    if (running_alone() || waiting_.load(std::memory_order_acquire) == 0) return;
    Sleeper* wake = nullptr;
    {
        std::lock_guard<std::mutex> lock(event.mutex);
        if (running) wake = wake_locked();
    }
    rouse(wake);
}

bool Quon_processor::same_route(Packet const* a, Packet const* b) {
    // A datagram may go to another proxy than its address says, and control messages are the
    // relay's: only what the address alone routes runs on.
    EMsg type = a->header.type;
    if (type == EMsg::datagram || type == EMsg::ctrl_datagram || type == EMsg::ctrl) return false;
    if (b->header.type != type || b->header.code != a->header.code || b->marker != a->marker ||
        b->header.client_gate_port != a->header.client_gate_port)
        return false;
    return a->header.client_gate_port != 0 ? b->dst.port == a->dst.port
                                           : b->src.ip == a->src.ip && b->src.port == a->src.port;
}

void Quon_processor::enter_run(Packet const* first, Msg_addr key, Flight* flight, Serial_queues::Room const* room,
                               bool request, bool to_proxy) {
    for (std::size_t n = 1; n < c_run_max; ++n) {
        Token token;
        {
            std::lock_guard<std::mutex> lock(event.mutex);
            if (!running || queue.empty() || !same_route(first, queue.front().get_header_packet())) return;
            token = queue.front();
            queue.pop();
            waiting_.store(queue.size(), std::memory_order_release);
            waiting_bytes_.fetch_sub(token.get_header_packet()->get_data_size(), std::memory_order_acq_rel);
        }
        Packet* packet = token.get_header_packet();
        if (expired_in_waiting(packet)) {
            token.free();
            continue;
        }
        flight->refs.fetch_add(1);
        bool full = false;
        Thread_qbuffer* q = qbuffers.qbuffering(key, token, flight, room, &full);
        if (q == nullptr || full) {
            // Refused as it would have been taken alone.
            if (full && request) answer(packet, QUON_ERR_BUSY_, to_proxy);
            drop(flight);
            token.free();
            return;
        }
        token.free(); // the queue holds references of its own
    }
}

void* Quon_processor::find_target(Packet const* packet) {
    void* target = nullptr;
    if (packet->header.client_gate_port != 0) {
        auto found = local_stubes.find(packet->dst.port);
        if (found != local_stubes.end()) target = found->second;
    } else {
        auto found = remote_stubes.find(Address(packet->src.ip, packet->src.port));
        if (found != remote_stubes.end()) target = found->second;
    }
    // A target stopped while dispatching waits only for the dispatches already under way.
    return open_target(target);
}

thread_local Thread_qbuffer* t_entered = nullptr;

bool Quon_processor::is_value(EMsg type) {
    // Requests keep the pipe's admission, and answers, notices and datagrams their own routing.
    return type != EMsg::ctrl && type != EMsg::datagram && type != EMsg::ctrl_datagram &&
           admission_class(type) == Admission::always && msg_family(type).role == Msg_role::none;
}

Thread_qbuffer* Quon_processor::direct_queue(Packet const* packet, void** target, Msg_addr* key) {
    if (packet->marker != 0 || !is_value(packet->header.type)) return nullptr;
    Transaction kind = 0;
    if (!trans_listen_type_to_transaction(packet->header.type, &kind)) return nullptr;
    *target = find_target(packet);
    if (*target == nullptr) return nullptr; // a listener answers it
    uint16_t const gate = packet->header.client_gate_port;
    *key = Msg_addr(gate != 0 ? packet->dst.port : packet->src.port, packet->header.code, kind);
    Thread_qbuffer* q = qbuffers.find(*key);
    // Without a queue it runs at once, on a listener. This thread runs one queue after its turn:
    // a second would wait behind the first one's handlers.
    return q == nullptr || (t_entered != nullptr && q != t_entered) ? nullptr : q;
}

int Quon_processor::enter_direct(Token token, Direct_route* route) {
    Packet* packet = token.get_header_packet();
    // A run of one route is looked up once: its first packet stays held until the flush ends.
    if (route->first == nullptr || !same_route(route->first, packet)) {
        void* target = nullptr;
        route->first = nullptr;
        if (direct_queue(packet, &target, &route->key) == nullptr) return 0;
        route->first = packet;
        route->flight = flights_.at(target);
    }
    if (expired_in_waiting(packet)) return 1;
    Flight* flight = route->flight;
    flight->refs.fetch_add(1); // released by the dispatch, or when the entry is dropped
    Serial_queues::Room const room{c_serial_queue_messages, c_serial_queue_bytes};
    bool full = false;
    Thread_qbuffer* q = qbuffers.qbuffering(route->key, token, flight, &room, &full);
    if (q == nullptr) drop(flight); // refused for a full queue: a value is dropped
    else if (t_entered == nullptr && Serial_queues::claim(q)) t_entered = q;
    return 1;
}

void Quon_processor::run_queue(Thread_qbuffer* q, bool claimed) {
    auto run = [this](Qtoken const& entry) {
        check_pressure();
        dispatch(entry);
    };
    if (claimed)
        Serial_queues::drain_claimed(q, run);
    else
        Serial_queues::drain(q, run);
}

void Quon_processor::land_destroyed() {
    if (!destroy_pending()) return;
    Library_exclusive exclusive(this);
    destroy_object_waited();
}

bool Quon_processor::drain_entered() {
    Thread_qbuffer* q = std::exchange(t_entered, nullptr);
    if (q == nullptr) return false;
    // What the turn left in the pipe is not this thread's to take now: its handlers may be slow.
    wake_for_rest();
    {
        std::shared_lock<std::shared_mutex> library(mutex);
        Hold_mark shared(Library_hold::shared);
        run_queue(q, true);
    }
    land_destroyed();
    return true;
}

int Quon_processor::listener_processor(Token token, std::unique_lock<Listen_gate>& listen_lock) {
    Packet* packet = token.get_header_packet();
    {
        std::shared_lock<std::shared_mutex> library(mutex);
        Hold_mark shared(Library_hold::shared);
        if (expired_in_waiting(packet)) {
            wake_for_rest();
            listen_lock.unlock();
            token.free();
            check_pressure();
            return Sorvelin::c_pipe_ok;
        }
        uint16_t gate = packet->header.client_gate_port;
        EMsg type = packet->header.type;
        Transaction kind = 0;
        bool keyed = trans_listen_type_to_transaction(type, &kind);
        void* target = find_target(packet);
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
        if (target != nullptr && gate != 0 && type == EMsg::ctrl && packet->header.code == c_mccr_tcp_connected_from_client &&
            g_core_hooks.stub_arrival != nullptr)
            g_core_hooks.stub_arrival(static_cast<_Stub*>(target), packet);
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
        // The rest of a run for the same queue goes in with it, under the same gate, so a stream
        // costs one take and one drain per read rather than a listener and a wake per message.
        if (q != nullptr && !full && takes_runs())
            enter_run(packet, key, flight, from_network ? &room : nullptr, request, cls == Admission::request_to_proxy);
        wake_for_rest();
        listen_lock.unlock();
        // The pipe is one shorter: parked connections may be read again.
        check_pressure();
        if (full) {
            if (request) answer(packet, QUON_ERR_BUSY_, cls == Admission::request_to_proxy);
            drop(flight);
        } else if (q != nullptr) {
            run_queue(q, false);
        } else if (dispatchable) {
            dispatch(Qtoken{flight, token});
        }
    }
    land_destroyed();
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

} // namespace Quon36

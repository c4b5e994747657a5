// The relay as the rest of the library sees it: lifecycle, stub endpoints, sending to proxies
// and the accepting side's housekeeping.
#include <sys/socket.h>

#include <Sorvelin/_network>

#include <cfloat>
#include <vector>

#include "core/check.h"
#include "src/Quon/INet_Relay/EPoll/links.h"
#include "src/Quon/INet_Relay/EPoll/relay_internal.h"

namespace Quon36 {

Send_sdk send_sdk_ = nullptr;
Token heartbeat_token;
Packet* heartbeat_pkt = nullptr;

bool g_auto_disconnect = true;
bool g_server_socket_reuse = true;
int g_listen_backlog = SOMAXCONN;
bool g_server_linger_use = false;
int g_server_linger_time = 1024;
bool g_server_nagle_off_use = true;
bool g_client_linger_use = false;
int g_client_linger_time = 1024;
bool g_client_nagle_off_use = true;

int initialize_inet(Send_sdk send_sdk) {
    send_sdk_ = send_sdk;
    proc_alloc_header_force(&heartbeat_token);
    heartbeat_pkt = heartbeat_token.get_header_packet();
    heartbeat_pkt->initialize_packet(::inet_addr(127, 0, 0, 1), steady_clock::time_point(), DBL_MAX);
    heartbeat_pkt->src = Address();
    heartbeat_pkt->dst = Address();
    heartbeat_pkt->initialize_header(0, 0, EMsg::null, 0, 0);
    read_configuration();
    // A hold left by an earlier start-up is not this one's.
    std::vector<Epoll_overlapped_tcp*> left = release_reads();
    rearm_reads(left);
    int err = create_epoll_sets();
    return err != 0 ? err : writer_open();
}

void start_inet() { start_relay_threads(); }

void stop_inet() { stop_relay_threads(); }

void finalize_inet() {
    writer_close();
    close_epoll_sets();
    close_all_listeners();
    {
        std::lock_guard<std::recursive_mutex> lock(g_establish_server_map_lock);
        for (auto& entry : g_establish_server_map) clear_overlapped(entry.second);
        g_establish_server_map.clear();
        for (auto* set : {&g_accept_set, &g_draining_set}) {
            for (Epoll_overlapped_tcp* record : *set) clear_overlapped(record);
            set->clear();
        }
    }
    clear_client_tables();
    {
        // The counts go with the sockets, so a later start-up opens them again.
        std::lock_guard<std::recursive_mutex> lock(g_udp_refs_mutex);
        udp_finalize();
        g_udp_refs.clear();
    }
    reclaim_records(true);
    clear_unlisted_records();
    release_pins();
    heartbeat_token.free();
    heartbeat_pkt = nullptr;
    send_sdk_ = nullptr;
}

int add_server(Address* address) {
    if (address == nullptr) return EINVAL;
    // The UDP socket comes first, so a failure leaves no listener behind. A system-chosen UDP
    // port may be taken for TCP: then try another.
    constexpr int c_attempts = 16;
    int err = 0;
    for (int attempt = 0; attempt < c_attempts; ++attempt) {
        Address copy = *address;
        err = copy.port == 0 ? add_udp_any(&copy.port) : add_udp(copy);
        if (err != 0) return err;
        err = request_listen(&copy);
        if (err == 0) {
            *address = copy;
            return 0;
        }
        del_udp(copy);
        if (address->port != 0 || err != EADDRINUSE) break;
    }
    return err;
}

void del_server(Address address) {
    del_udp(address);
    close_listener(address.port);
    std::lock_guard<std::recursive_mutex> lock(g_establish_server_map_lock);
    // Established connections finish what is queued, then half-close.
    for (auto& entry : g_establish_server_map) {
        if (entry.second->local.port == address.port) queue_close_marker(entry.second);
    }
    // Connections of the port still setting up end now.
    for (Epoll_overlapped_tcp* record : g_accept_set) {
        std::lock_guard<std::recursive_mutex> send_lock(record->send_lock);
        if (record->local.port == address.port && !record->torn_down.load()) shutdown(record->socket, SHUT_RDWR);
    }
}

namespace {

// Under g_establish_server_map_lock. The connection from `proxy` to the stub on `stub_port`;
// without one (a stub sending to a proxy connected to another stub, or a sender that names no
// stub), the proxy's connection to the stub of the lowest port.
Epoll_overlapped_tcp* find_accepted(Address proxy, unsigned short stub_port) {
    auto& table = g_establish_server_map;
    auto found = table.find(Accepted_key{proxy, stub_port});
    if (found != table.end()) return found->second;
    found = table.lower_bound(Accepted_key{proxy, 0});
    return found != table.end() && same_endpoint(found->first.peer, proxy) ? found->second : nullptr;
}

} // namespace

int send_tcp_server(Address proxy, Token token, Packet* packet, uint32_t* learned) {
    unsigned short stub_port = packet == nullptr ? 0 : packet->src.port;
    auto find = [&] { return find_accepted(proxy, stub_port); };
    // Only the exact key: without it the table's choice depends on the other links listed.
    auto is_it = [&](Epoll_overlapped_tcp* record) {
        return stub_port != 0 && record->type.load() == c_socket_server && record->local.port == stub_port &&
               same_endpoint(record->remote, proxy);
    };
    // Routing to a proxy follows the connection: no gate port.
    auto gate_of = [](Epoll_overlapped_tcp*) { return uint16_t(0); };
    return queue_on_found(g_establish_server_map_lock, find, is_it, token, packet, gate_of, learned);
}

void timer_shutdown_server(clock_ns now) {
    std::vector<Token> cancels;
    std::vector<Token> notices;
    std::vector<Epoll_overlapped_tcp*> dropped;
    Pass_list later;
    {
        // Stalled set-ups and drains that the peer never lets finish; first, so that a link this
        // pass drops, and whose drain its receive side may begin meanwhile, is not among them.
        std::lock_guard<std::recursive_mutex> lock(g_establish_server_map_lock);
        Pass_hold_clock held;
        auto stale = [&](Epoll_overlapped_tcp* record, clock_ns since) {
            if (now <= since + SESSION_LIMIT_) return;
            std::lock_guard<std::recursive_mutex> send_lock(record->send_lock);
            if (!record->torn_down.load()) shutdown(record->socket, SHUT_RDWR);
        };
        for (Epoll_overlapped_tcp* record : g_accept_set) stale(record, record->setup_since);
        for (Epoll_overlapped_tcp* record : g_draining_set) stale(record, record->drain_since);
    }
    auto visit = [&](auto it) {
        if (pass_keeps(it->second, now, later)) return std::next(it);
        dropped.push_back(it->second);
        unlist_link(it->second);
        return g_establish_server_map.erase(it);
    };
    auto share_done = [&] {
        for (Epoll_overlapped_tcp* record : dropped) {
            // The peer is taken for gone: its receive side ends now and the queue drains within
            // the drain limit. Returns it may still acknowledge are cancelled here, those that go
            // out later when the record goes, and those never sent bounce then.
            std::lock_guard<std::recursive_mutex> send_lock(record->send_lock);
            if (!record->torn_down.load()) shutdown(record->socket, SHUT_RD);
            std::size_t const made = cancels.size();
            cancel_acks(record, cancels);
            // Pinned now: once the table lock goes, the receive thread may end the record and
            // release the names these messages point at before a listener reads them.
            for (std::size_t i = made; i < cancels.size(); ++i) pin_names(cancels[i]);
            {
                std::lock_guard<std::recursive_mutex> ack_lock(record->ack_lock);
                record->acks_ended = true;
            }
            // The stub side learns of the drop after the cancels of its unacknowledged returns;
            // the notice is made here, while the table lock keeps the record alive.
            notices.push_back(make_notice(record, c_mccr_tcp_disconnected_from_client, QUON_ERR_DISCONNECTED_TCP_));
            pin_names(notices.back());
        }
        dropped.clear();
        // Handed up before the lock goes, as an arrival is: a peer that connects again from the
        // same address is listed, and reported, only after its old connection's loss.
        hand_up_pinned(cancels);
        hand_up_pinned(notices);
    };
    pass_in_shares(g_establish_server_map_lock, g_establish_server_map, visit, share_done);
    start_listed(later);
    rearm_listeners();
}

namespace {
std::atomic<clock_ns> g_longest_pass_hold{0};
} // namespace

Pass_hold_clock::Pass_hold_clock() : since_(now_ns()) {}

Pass_hold_clock::~Pass_hold_clock() {
    clock_ns held = now_ns() - since_;
    clock_ns seen = g_longest_pass_hold.load(std::memory_order_relaxed);
    while (held > seen && !g_longest_pass_hold.compare_exchange_weak(seen, held, std::memory_order_relaxed)) {
    }
}

clock_ns relay_take_longest_pass_hold() { return g_longest_pass_hold.exchange(0); }

bool pass_keeps(Epoll_overlapped_tcp* record, clock_ns now, Pass_list& later) {
    Limit_state state = past_limits(record, now);
    if (state == Limit_state::idle) return false;
    if (state != Limit_state::stalled) record->last_send_clock.store(now);
    hold_record(record);
    later.emplace_back(record, state == Limit_state::stalled);
    return true;
}

void start_listed(Pass_list const& later) {
    for (auto [record, stalled] : later) {
        if (stalled)
            end_overrun(record);
        else
            request_send_hearbeat(record);
        drop_hold(record);
    }
}

void inet_interval_event() {
    clock_ns now = now_ns();
    advance_parked_clocks(now);
    timer_cancel_connect(now);
    timer_shutdown_server(now);
    timer_shutdown_client(now);
    prune_pins();
}

void print_server() {
    std::lock_guard<std::recursive_mutex> lock(g_establish_server_map_lock);
    for (auto& entry : g_establish_server_map) vq_ignore(entry);
}

void print_inet() {
    print_client();
    print_server();
}

} // namespace Quon36

// Outgoing connections: the non-blocking connect, the connecting side's set-up exchange, the
// connecting, established, parked and closing tables and the loss path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Sorvelin/_network>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/check.h"
#include "src/Quon/INet_Relay/EPoll/links.h"
#include "src/Quon/INet_Relay/EPoll/relay_internal.h"

namespace Quon36 {

std::map<Address, Epoll_overlapped_tcp*> g_connect_map;
std::map<Address, Epoll_overlapped_tcp*> g_establish_client_map;
std::map<Address, Epoll_overlapped_tcp*> g_connect_fail_map;
std::recursive_mutex g_client_lock;
std::set<Epoll_overlapped_tcp*> g_closing_set;

namespace {

// Erases the entry of the record's address only when it is this record.
void erase_if_this(std::map<Address, Epoll_overlapped_tcp*>& table, Epoll_overlapped_tcp* record) {
    auto found = table.find(record->remote);
    if (found != table.end() && found->second == record) table.erase(found);
}

bool newer_link_exists(Address stub) {
    return g_connect_map.count(stub) != 0 || g_establish_client_map.count(stub) != 0 ||
           g_connect_fail_map.count(stub) != 0;
}

// A placeholder that keeps the failed link's place until del_client.
void park(Epoll_overlapped_tcp* record) {
    Epoll_overlapped_tcp* parked =
        new_overlapped_tcp(-1, c_socket_connect, Address(0, 0, record->local.id), record->remote);
    parked->local_name = record->local_name;
    parked->remote_name = record->remote_name;
    parked->torn_down.store(true);
    if (!g_connect_fail_map.emplace(record->remote, parked).second) delete_overlapped_tcp(parked);
}

} // namespace

namespace {

// The system's range of local ports, for links that must share one.
void local_port_range(unsigned* low, unsigned* high) {
    *low = 32768;
    *high = 60999;
    FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re");
    if (f == nullptr) return;
    unsigned lo = 0, hi = 0;
    if (std::fscanf(f, "%u %u", &lo, &hi) == 2 && lo > 0 && lo <= hi && hi <= 65535) {
        *low = lo;
        *high = hi;
    }
    std::fclose(f);
}

int reusable_socket() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return -errno;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return s;
}

// Ports tried for a shared one before the link waits parked.
constexpr unsigned c_shared_port_tries = 64;
unsigned g_next_shared_port = 0; // under g_client_lock: where the next search for a shared port starts

// The local ports of this process's live links to `stub_port` at any address: a stub reached
// through several addresses knows its peers by address alone, so a port one of them holds is
// not to be shared with another link to that port.
std::vector<bool> ports_linked_to(uint16_t stub_port) {
    std::vector<bool> linked(65536, false);
    std::lock_guard<std::recursive_mutex> lock(g_client_lock);
    auto mark = [&](Epoll_overlapped_tcp const* record) {
        if (record->remote.port == stub_port && record->bound_port != 0) linked[record->bound_port] = true;
    };
    for (auto const& entry : g_connect_map) mark(entry.second);
    for (auto const& entry : g_establish_client_map) mark(entry.second);
    for (Epoll_overlapped_tcp const* record : g_closing_set) mark(record);
    return linked;
}

// A socket bound for an outgoing link to `stub`, or -errno. A stub knows its peers by address:
// two links of this process from one local port to two addresses of one stub would be one peer
// there, and the later one dropped. So a link takes a port of its own while one is free; only
// when every port is bound does it share one with other links (never with another process's
// socket that does not allow it, nor with a live link to the same stub port): `shared` tells the
// connect to try the next one when that one cannot reach its stub.
int bound_socket(Address stub, bool* shared, unsigned* next_shared) {
    *shared = false;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return -errno;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
        // Shareable only from now on: allowed at the bind, the search also takes ports whose last
        // link to the same stub is in TIME_WAIT, and a burst of links from those came up and
        // dropped.
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        return s;
    }
    int err = errno;
    closesocket(s);
    if (err != EADDRINUSE) return -err;
    unsigned low = 0, high = 0;
    local_port_range(&low, &high);
    unsigned span = high - low + 1;
    std::vector<bool> linked = ports_linked_to(stub.port);
    // Ports linked to the stub are passed over without a bind; only binds count as tries.
    for (unsigned i = 0, tries = 0; i < span && tries < c_shared_port_tries; ++i) {
        auto port = static_cast<uint16_t>(low + (*next_shared)++ % span);
        if (linked[port]) continue;
        ++tries;
        s = reusable_socket();
        if (s < 0) return s;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
            *shared = true;
            return s;
        }
        err = errno;
        closesocket(s);
        if (err != EADDRINUSE) return -err;
    }
    return -EADDRINUSE;
}

} // namespace

int request_connect(Epoll_overlapped_tcp* record) {
    record->last_send_clock.store(now_ns());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = record->remote.ip;
    to.sin_port = htons(record->remote.port);
    int s = -1;
    for (unsigned tries = 0;; ++tries) {
        bool shared = false;
        s = bound_socket(record->remote, &shared, &g_next_shared_port);
        if (s < 0) return -s;
        if (tries == 0) {
            std::printf("(update)\n");
            std::fflush(stdout);
        }
        if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS) break;
        int err = errno;
        closesocket(s);
        // A shared port already linked to this very stub: the next one may not be.
        if (!shared || err != EADDRNOTAVAIL || tries + 1 >= c_shared_port_tries) return err;
    }
    sockaddr_in self{};
    socklen_t self_len = sizeof self;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&self), &self_len) == 0) record->bound_port = ntohs(self.sin_port);
    record->socket = s;
    std::lock_guard<std::recursive_mutex> lock(g_client_lock);
    if (!g_connect_map.emplace(record->remote, record).second) {
        // A link to this stub already stands; this one would be unreachable.
        record->socket = -1;
        closesocket(s);
        return EALREADY;
    }
    arm(record, epoll_tcp_init, EPOLLOUT | EPOLLONESHOT | EPOLLET);
    return 0;
}

void completed_connect(Epoll_overlapped_tcp* record) {
    if (record->connect_resolved.exchange(true)) return;
    int error = 0;
    socklen_t len = sizeof error;
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    if (getsockopt(record->socket, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0 ||
        getpeername(record->socket, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
        return failed_connect_init(record);
    }
    set_nodelay(record->socket, g_client_nagle_off_use);
    sockaddr_in self{};
    len = sizeof self;
    getsockname(record->socket, reinterpret_cast<sockaddr*>(&self), &len);
    if (self.sin_addr.s_addr == peer.sin_addr.s_addr && self.sin_port == peer.sin_port) {
        // Connected to itself (a stub port inside the local range with nothing listening): no
        // stub is there. Reset at once, leaving no waiting state behind that would keep the port
        // from its stub.
        {
            std::lock_guard<std::recursive_mutex> lock(record->send_lock);
            withdraw(record, epoll_tcp_init);
            linger reset{1, 0};
            setsockopt(record->socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            closesocket(record->socket);
            record->socket = -1;
        }
        return failed_connect_init(record);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(record->send_lock);
        record->local.ip = self.sin_addr.s_addr;
        record->local.port = ntohs(self.sin_port);
        record->gate_port = record->local.port;
        withdraw(record, epoll_tcp_init);
        build_block(record, &record->client_init_block);
    }
    arm_send(record);
}

void failed_connect(Epoll_overlapped_tcp* record) {
    if (record->connect_resolved.exchange(true)) return;
    failed_connect_init(record);
}

void send_client_init(Epoll_overlapped_tcp* record) {
    int step = send_block(record, &record->client_init_block);
    if (step < 0) return failed_connect_init(record);
    if (step == 0) return;
    record->recv_left = Tcp_header::get_size();
    arm_recv(record);
}

void recv_client_init(Epoll_overlapped_tcp* record) {
    int step = recv_block(record, &record->server_init_block);
    if (step < 0) return failed_connect_init(record);
    if (step == 0) return;
    record->gate_port = record->server_init_block.get_port_of_receiver();
    record->remote_name = Id_ref(record->server_init_block.get_id());
    record->remote.id = record->remote_name.c_str();
    if (!request_recv_header(record)) return failed_connect_init(record);
    record->type.store(c_socket_client);
    bool notice = false;
    {
        std::lock_guard<std::recursive_mutex> lock(g_client_lock);
        auto found = g_connect_map.find(record->remote);
        if (found != g_connect_map.end() && found->second == record) {
            g_connect_map.erase(found);
            if (g_establish_client_map.emplace(record->remote, record).second) list_link(record);
            record->reported_up = notice = true;
        }
    }
    if (notice) {
        notify(record, c_mccr_tcp_connected_to_server, 0);
    } else {
        // Ended by del_client while setting up: nobody waits for it, so close it properly.
        queue_close_marker(record);
    }
    arm_recv(record);
}

void failed_connect_init(Epoll_overlapped_tcp* record) {
    if (!begin_teardown(record)) return;
    {
        std::lock_guard<std::recursive_mutex> lock(g_client_lock);
        bool closing = g_closing_set.erase(record) != 0 || record->closing;
        erase_if_this(g_connect_map, record);
        if (!closing) park(record);
    }
    delete_overlapped(record);
}

void lose_client(Epoll_overlapped_tcp* record) {
    if (!begin_teardown(record)) return;
    bool report = false;
    {
        std::lock_guard<std::recursive_mutex> lock(g_client_lock);
        bool closing = g_closing_set.erase(record) != 0 || record->closing;
        erase_if_this(g_establish_client_map, record);
        unlist_link(record);
        erase_if_this(g_connect_map, record);
        // Only a link whose start was reported has an end to report, and a link ended by
        // del_client must not be mistaken for a newer link to the same stub.
        report = record->reported_up && (!closing || !newer_link_exists(record->remote));
        if (!closing) park(record);
    }
    if (report) notify(record, c_mccr_tcp_disconnected_from_server, QUON_ERR_DISCONNECTED_TCP_);
    delete_overlapped(record);
}

int add_client(Address stub, char const* id) {
    // No receive sets (the relay is not running): nothing to connect with.
    if (epoll_tcp_init < 0) return ENETDOWN;
    int err = add_udp(stub);
    if (err != 0) return err;
    Epoll_overlapped_tcp* record = new_overlapped_tcp(-1, c_socket_connect, Address(0, 0), stub);
    name_local(record, id == nullptr ? "" : id);
    std::lock_guard<std::recursive_mutex> lock(g_client_lock);
    if (request_connect(record) != 0) {
        // Never registered anywhere: no thread can hold it.
        record->torn_down.store(true);
        if (!g_connect_fail_map.emplace(stub, record).second) delete_overlapped_tcp(record);
    }
    return 0;
}

void del_client(Address stub) {
    del_udp(stub);
    std::lock_guard<std::recursive_mutex> lock(g_client_lock);
    auto established = g_establish_client_map.find(stub);
    if (established != g_establish_client_map.end()) {
        Epoll_overlapped_tcp* record = established->second;
        g_establish_client_map.erase(established);
        unlist_link(record);
        g_closing_set.insert(record);
        record->last_send_clock.store(now_ns());
        {
            std::lock_guard<std::recursive_mutex> send_lock(record->send_lock);
            record->closing = true;
        }
        queue_close_marker(record);
        return;
    }
    auto connecting = g_connect_map.find(stub);
    if (connecting != g_connect_map.end()) {
        Epoll_overlapped_tcp* record = connecting->second;
        g_connect_map.erase(connecting);
        g_closing_set.insert(record);
        record->last_send_clock.store(now_ns());
        std::lock_guard<std::recursive_mutex> send_lock(record->send_lock);
        record->closing = true;
        return;
    }
    auto parked = g_connect_fail_map.find(stub);
    if (parked != g_connect_fail_map.end()) {
        delete_overlapped_tcp(parked->second);
        g_connect_fail_map.erase(parked);
    }
}

unsigned short get_gate_port_of_local(Address stub) {
    std::lock_guard<std::recursive_mutex> lock(g_client_lock);
    auto found = g_establish_client_map.find(stub);
    return found == g_establish_client_map.end() ? 0 : found->second->gate_port;
}

int send_tcp_client(Address stub, Token token, Packet* packet, uint32_t* learned) {
    auto find = [&]() -> Epoll_overlapped_tcp* {
        auto found = g_establish_client_map.find(stub);
        return found == g_establish_client_map.end() ? nullptr : found->second;
    };
    auto is_it = [&](Epoll_overlapped_tcp* record) {
        return record->type.load() == c_socket_client && same_endpoint(record->remote, stub);
    };
    auto gate_of = [](Epoll_overlapped_tcp* record) { return record->gate_port; };
    return queue_on_found(g_client_lock, find, is_it, token, packet, gate_of, learned);
}

void timer_cancel_connect(clock_ns now) {
    std::vector<Epoll_overlapped_tcp*> expired;
    std::lock_guard<std::recursive_mutex> lock(g_client_lock);
    auto check = [&](Epoll_overlapped_tcp* record) {
        if (record->type.load() != c_socket_connect) return;
        if (now > record->last_send_clock.load() + SESSION_LIMIT_) expired.push_back(record);
    };
    for (auto& entry : g_connect_map) check(entry.second);
    for (Epoll_overlapped_tcp* record : g_closing_set) check(record);
    for (Epoll_overlapped_tcp* record : expired) {
        if (!record->connect_resolved.exchange(true)) {
            failed_connect_init(record); // still connecting: nothing else will end it
        } else {
            std::lock_guard<std::recursive_mutex> send_lock(record->send_lock);
            if (!record->torn_down.load()) shutdown(record->socket, SHUT_RDWR); // set-up stalled
        }
    }
}

void timer_shutdown_client(clock_ns now) {
    Pass_list later;
    // An idle link's receive side ends now: its loss path reports it.
    auto end_idle = [](Epoll_overlapped_tcp* record) {
        std::lock_guard<std::recursive_mutex> send_lock(record->send_lock);
        if (!record->torn_down.load()) shutdown(record->socket, SHUT_RD);
    };
    {
        // Links ended by their proxy that still drain; first, as the table's own links may end
        // while its shares go.
        std::lock_guard<std::recursive_mutex> lock(g_client_lock);
        Pass_hold_clock held;
        for (Epoll_overlapped_tcp* record : g_closing_set) {
            if (record->type.load() == c_socket_client && !pass_keeps(record, now, later)) end_idle(record);
        }
    }
    auto visit = [&](auto it) {
        if (pass_keeps(it->second, now, later)) return std::next(it);
        unlist_link(it->second);
        end_idle(it->second);
        return g_establish_client_map.erase(it);
    };
    pass_in_shares(g_client_lock, g_establish_client_map, visit, [] {});
    start_listed(later);
}

void clear_client_tables() {
    std::lock_guard<std::recursive_mutex> lock(g_client_lock);
    for (auto* table : {&g_establish_client_map, &g_connect_map, &g_connect_fail_map}) {
        for (auto& entry : *table) clear_overlapped(entry.second);
        table->clear();
    }
    for (Epoll_overlapped_tcp* record : g_closing_set) clear_overlapped(record);
    g_closing_set.clear();
}

void print_client() {
    std::lock_guard<std::recursive_mutex> lock(g_client_lock);
    for (auto* table : {&g_connect_map, &g_establish_client_map, &g_connect_fail_map})
        for (auto& entry : *table) vq_ignore(entry);
}

} // namespace Quon36

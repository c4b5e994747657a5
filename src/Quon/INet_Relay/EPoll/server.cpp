// Accepted connections: the listening socket of a stub, the accept step, the accepting side's
// set-up exchange and its loss paths.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Sorvelin/_network>

#include <cerrno>
#include <cstdio>

#include "core/check.h"
#include "src/Quon/INet_Relay/EPoll/links.h"
#include "src/Quon/INet_Relay/EPoll/relay_internal.h"

namespace Quon36 {

std::map<unsigned short, int> g_listen_map;
std::recursive_mutex g_listen_map_lock;
std::map<Accepted_key, Epoll_overlapped_tcp*> g_establish_server_map;
std::recursive_mutex g_establish_server_map_lock;
std::set<Epoll_overlapped_tcp*> g_accept_set;
std::set<Epoll_overlapped_tcp*> g_draining_set;

namespace {

std::map<unsigned short, Listener*> g_listeners; // under g_listen_map_lock

} // namespace

void set_nodelay(int socket, bool on) {
    int flag = on ? 1 : 0;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof flag);
}

void build_block(Epoll_overlapped_tcp* record, Tcp_header* block) {
    block->set_port_of_sender(record->local.port);
    block->set_port_of_receiver(record->remote.port);
    block->set_id(record->local.id);
    record->send_left = Tcp_header::get_size();
}

int send_block(Epoll_overlapped_tcp* record, Tcp_header* block) {
    std::lock_guard<std::recursive_mutex> lock(record->send_lock);
    if (record->torn_down.load()) return 0;
    char* end = reinterpret_cast<char*>(block) + Tcp_header::get_size();
    for (;;) {
        ssize_t sent = send(record->socket, end - record->send_left, record->send_left,
                            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            arm_send(record);
            return 0;
        }
        if (sent <= 0) return -1;
        record->last_send_clock.store(now_ns());
        record->send_left -= static_cast<uint32_t>(sent);
        if (record->send_left == 0) return 1;
    }
}

int recv_block(Epoll_overlapped_tcp* record, Tcp_header* block) {
    char* end = reinterpret_cast<char*>(block) + Tcp_header::get_size();
    for (;;) {
        if (record->torn_down.load()) return 0;
        ssize_t got = recv(record->socket, end - record->recv_left, record->recv_left, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            arm_recv(record);
            return 0;
        }
        if (got <= 0) return -1;
        record->last_recv_clock.store(now_ns());
        record->recv_left -= static_cast<uint32_t>(got);
        if (record->recv_left == 0) {
            block->terminate_received();
            return 1;
        }
    }
}

int request_listen(Address* address) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return errno;
    set_nodelay(s, true);
    if (g_server_socket_reuse) {
        // A stub restarted on its port must not wait for the old connections to time out.
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = INADDR_ANY;
    sa.sin_port = htons(address->port);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int err = errno;
        closesocket(s);
        return err;
    }
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    if (listen(s, g_listen_backlog) != 0) {
        int err = errno;
        closesocket(s);
        return err;
    }
    unsigned short port = ntohs(sa.sin_port);
    auto* listener = new Listener(s, Address(0, port));
    name_local(listener, address->id);
    std::lock_guard<std::recursive_mutex> lock(g_listen_map_lock);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<Epoll_overlapped*>(listener);
    listener->published.fetch_add(1, std::memory_order_release);
    if (!QUON_CHECK(epoll_ctl(epoll_tcp_init, EPOLL_CTL_ADD, s, &ev) == 0)) {
        closesocket(s);
        delete listener;
        return EINVAL;
    }
    address->port = port;
    g_listen_map[port] = s;
    g_listeners[port] = listener;
    return 0;
}

// Closes a stub's listener now (the port is free when this returns); its record goes later.
void close_listener(unsigned short port) {
    std::lock_guard<std::recursive_mutex> lock(g_listen_map_lock);
    auto found = g_listeners.find(port);
    if (found == g_listeners.end()) return;
    Listener* listener = found->second;
    epoll_event ev{};
    epoll_ctl(epoll_tcp_init, EPOLL_CTL_DEL, listener->socket, &ev);
    closesocket(listener->socket);
    listener->socket = -1;
    g_listeners.erase(found);
    g_listen_map.erase(port);
    retire_listener(listener);
}

void close_all_listeners() {
    std::lock_guard<std::recursive_mutex> lock(g_listen_map_lock);
    while (!g_listeners.empty()) close_listener(g_listeners.begin()->first);
}

void rearm_listeners() {
    std::lock_guard<std::recursive_mutex> lock(g_listen_map_lock);
    for (auto& entry : g_listeners) {
        Listener* listener = entry.second;
        if (listener->armed) continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = static_cast<Epoll_overlapped*>(listener);
        if (epoll_ctl(epoll_tcp_init, EPOLL_CTL_MOD, listener->socket, &ev) == 0) listener->armed = true;
    }
}

void accept_on(Listener* listener) {
    Epoll_overlapped_tcp* record = nullptr;
    {
        // Under the lock: a listener closed meanwhile is seen as closed, never reused, and a
        // connection accepted here is in g_accept_set before del_server can sweep its port.
        std::lock_guard<std::recursive_mutex> lock(g_listen_map_lock);
        if (listener->socket < 0) return;
        if (store_half_taken()) {
            // Left in the listen backlog until housekeeping finds memory again.
            epoll_event ev{};
            ev.data.ptr = static_cast<Epoll_overlapped*>(listener);
            epoll_ctl(epoll_tcp_init, EPOLL_CTL_MOD, listener->socket, &ev);
            listener->armed = false;
            return;
        }
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int s = accept4(listener->socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: stop the level-triggered wake-ups until housekeeping.
                epoll_event ev{};
                ev.data.ptr = static_cast<Epoll_overlapped*>(listener);
                epoll_ctl(epoll_tcp_init, EPOLL_CTL_MOD, listener->socket, &ev);
                listener->armed = false;
            }
            return;
        }
        Address remote(peer.sin_addr.s_addr, ntohs(peer.sin_port));
        record = new_overlapped_tcp(s, c_socket_accept, listener->local, remote);
        record->local_name = listener->local_name;
        set_nodelay(s, g_server_nagle_off_use);
        sockaddr_in self{};
        len = sizeof self;
        getsockname(s, reinterpret_cast<sockaddr*>(&self), &len);
        record->local.ip = self.sin_addr.s_addr;
        record->local.port = ntohs(self.sin_port);
        record->gate_port = record->local.port;
        clock_ns now = now_ns();
        record->last_recv_clock.store(now);
        record->last_send_clock.store(now);
        record->setup_since = now;
        record->recv_left = Tcp_header::get_size();
        std::lock_guard<std::recursive_mutex> sets(g_establish_server_map_lock);
        g_accept_set.insert(record);
    }
    arm_recv(record);
}

namespace {

// A connection that never finished its set-up: nobody was told of it.
void failed_server_init(Epoll_overlapped_tcp* record) {
    if (!begin_teardown(record)) return;
    {
        std::lock_guard<std::recursive_mutex> lock(g_establish_server_map_lock);
        g_accept_set.erase(record);
    }
    delete_overlapped(record);
}

// Takes the connection out of the table; whoever does so reports the loss, once.
void unestablish_accept(Epoll_overlapped_tcp* record) {
    std::lock_guard<std::recursive_mutex> lock(g_establish_server_map_lock);
    auto found = g_establish_server_map.find(accepted_key(record));
    if (found == g_establish_server_map.end() || found->second != record) return;
    g_establish_server_map.erase(found);
    unlist_link(record);
    Token notice = record->loss_notice;
    record->loss_notice.reset();
    notify_with(record, notice, c_mccr_tcp_disconnected_from_client, QUON_ERR_DISCONNECTED_TCP_);
}

void establish_accept(Epoll_overlapped_tcp* record, Token up) {
    std::lock_guard<std::recursive_mutex> lock(g_establish_server_map_lock);
    g_accept_set.erase(record);
    if (!g_establish_server_map.emplace(accepted_key(record), record).second) {
        // The same peer address twice at one stub (through another local address of this host):
        // keep the first, drop this one unreported.
        up.free();
        if (begin_teardown(record)) delete_overlapped(record);
        return;
    }
    record->type.store(c_socket_server);
    list_link(record);
    // Reported under the table lock, so its loss can never be reported first.
    notify_with(record, up, c_mccr_tcp_connected_from_client, 0);
}

} // namespace

void recv_server_init(Epoll_overlapped_tcp* record) {
    int step = recv_block(record, &record->client_init_block);
    if (step < 0) return failed_server_init(record);
    if (step == 0) return;
    record->gate_port = record->client_init_block.get_port_of_receiver();
    record->remote_name = Id_ref(record->client_init_block.get_id());
    record->remote.id = record->remote_name.c_str();
    build_block(record, &record->server_init_block);
    arm_send(record);
}

void send_server_init(Epoll_overlapped_tcp* record) {
    int step = send_block(record, &record->server_init_block);
    if (step < 0) return failed_server_init(record);
    if (step == 0) return;
    // Ready to receive before it is reported, as an outgoing link is: whoever learns of the
    // connection finds the blocks it holds for itself already taken.
    if (!request_recv_header(record)) return failed_server_init(record);
    // Both notices' blocks are taken first, with no lock held and without waiting: a connection
    // that cannot have them is not set up.
    Token up = reserve_notice();
    record->loss_notice = reserve_notice();
    if (!up.has_header() || !record->loss_notice.has_header()) {
        up.free();
        return failed_server_init(record);
    }
    establish_accept(record, up);
    if (record->torn_down.load()) return;
    arm_recv(record);
}

void lose_server(Epoll_overlapped_tcp* record) {
    unestablish_accept(record);
    {
        // A record the send side has already ended must not come back into a table.
        std::lock_guard<std::recursive_mutex> lock(g_establish_server_map_lock);
        if (record->torn_down.load()) return;
        record->drain_since = now_ns();
        g_draining_set.insert(record);
    }
    // What was queued still goes out, then the half-close; the send step then ends the record.
    queue_close_marker(record);
}

void end_accepted(Epoll_overlapped_tcp* record) {
    unestablish_accept(record);
    if (!begin_teardown(record)) return;
    {
        std::lock_guard<std::recursive_mutex> lock(g_establish_server_map_lock);
        g_draining_set.erase(record);
        g_accept_set.erase(record);
    }
    delete_overlapped(record);
}


} // namespace Quon36

// UDP sockets: one per port number, reference counted, with a send queue and a receive step
// that trusts nothing a datagram announces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Sorvelin/_network>

#include <cerrno>
#include <cfloat>
#include <cstring>
#include <tuple>

#include "core/check.h"
#include "src/Quon/INet_Relay/EPoll/relay_internal.h"

#ifndef IP_MULTICAST_ALL
#define IP_MULTICAST_ALL 49
#endif

namespace Quon36 {

// Maps each bound port number to its one socket record. Every lookup and change happens under
// g_udp_refs_mutex, and udp_finalize removes a port from it before its socket is closed.
std::map<unsigned short, Udp_record*> g_udp_map;
// Counts the users of each port taken through add_udp and add_udp_any. del_udp closes the socket
// only when the count falls to zero, and a count can stay in the map at zero.
std::map<unsigned short, unsigned> g_udp_refs;
// Recursive, so a function that holds it can call find_udp, udp_initialize or udp_finalize, which
// each take it again.
std::recursive_mutex g_udp_refs_mutex;

namespace {

// Edge-triggered readability: recv_udp_step must read until EAGAIN or re-register the socket,
// because datagrams already waiting raise no new event.
constexpr uint32_t c_udp_recv_mask = EPOLLIN | EPOLLET;
// The idle send registration asks for no EPOLLOUT, so a writable socket with an empty queue wakes
// nobody. Epoll reports errors whatever the mask.
constexpr uint32_t c_udp_idle_send_mask = EPOLLERR | EPOLLET;
// One-shot writability while something is queued. After one report the registration stays disabled
// until send_udp or send_udp_step modifies it again.
constexpr uint32_t c_udp_send_mask = EPOLLOUT | EPOLLONESHOT | EPOLLET;

// Adds or re-registers the record under the given mask. The event carries the record through its
// Epoll_overlapped base pointer, which the epoll threads get back with the event.
void udp_ctl(int set, int op, Udp_record* record, uint32_t mask) {
    epoll_event ev{};
    ev.events = mask;
    ev.data.ptr = static_cast<Epoll_overlapped*>(record);
    // Counted before every registration change, with release ordering, so the new count is visible
    // before the event it concerns can arrive.
    record->published.fetch_add(1, std::memory_order_release);
    epoll_ctl(set, op, record->socket, &ev); // fails only for a socket already withdrawn
}

// Only these message types are accepted from a datagram. Anything else received on a UDP socket is
// discarded by recv_udp_step.
bool carried_by_udp(EMsg type) {
    return type == EMsg::ctrl_datagram || type == EMsg::datagram || type == EMsg::information_udp;
}

// Null for a port with no open socket, including one whose udp_finalize has already run.
Udp_record* find_udp(unsigned short port) {
    std::lock_guard<std::recursive_mutex> lock(g_udp_refs_mutex);
    auto found = g_udp_map.find(port);
    return found == g_udp_map.end() ? nullptr : found->second;
}

template <class Option>
int set_option(int s, int level, int name, Option const& value) {
    return setsockopt(s, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

// One socket may hold a source-specific membership only once, while several endpoints of the
// process may want the same one: each holder counts, and the socket leaves with the last.
struct Membership {
    // The port compares first, so all memberships of one port are adjacent in g_memberships;
    // forget_memberships relies on this.
    unsigned short port;
    unsigned group, source, interface;
    bool operator<(Membership const& o) const {
        return std::tie(port, group, source, interface) < std::tie(o.port, o.group, o.source, o.interface);
    }
};

// Holders per membership. An entry exists only while its socket holds that membership.
std::map<Membership, unsigned> g_memberships; // under g_udp_refs_mutex

// Applies an add or drop option to the port's socket, or returns ENOENT when the port has no
// socket. All three addresses are used as passed in, already in network byte order.
int membership(int option, Membership const& m) {
    Udp_record* record = find_udp(m.port);
    if (record == nullptr) return ENOENT;
    ip_mreq_source request{};
    request.imr_multiaddr.s_addr = m.group;
    request.imr_interface.s_addr = m.interface;
    request.imr_sourceaddr.s_addr = m.source;
    return set_option(record->socket, IPPROTO_IP, option, request);
}

// The socket of the port is closed: its memberships went with it.
void forget_memberships(unsigned short port) {
    // The lowest possible key for the port, since every field is unsigned and the port compares
    // first. For example, port 5000 starts at {5000, 0, 0, 0}.
    auto first = g_memberships.lower_bound(Membership{port, 0, 0, 0});
    auto last = first;
    while (last != g_memberships.end() && last->first.port == port) ++last;
    g_memberships.erase(first, last);
}

} // namespace

namespace {

// Opens and registers the socket of *port; port 0 lets the system choose and writes it back.
int udp_open(unsigned short* port) {
    // Non-blocking because every read and write is driven by edge-triggered epoll and stops at
    // EAGAIN.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return errno;
    int one = 1;
    unsigned char ttl = 128, loop = 1;
    int zero = 0;
    // Set before bind so the reuse applies to this bind. A failure here does not stop the open.
    set_option(s, SOL_SOCKET, SO_REUSEADDR, one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = INADDR_ANY;
    // Port 0 asks the system for an unused number, and getsockname then reads back the number
    // actually bound.
    sa.sin_port = htons(*port);
    socklen_t len = sizeof sa;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        int err = errno;
        closesocket(s);
        return err;
    }
    *port = ntohs(sa.sin_port);
    // Every caller holds g_udp_refs_mutex here, so the check and the insert below cannot race.
    if (g_udp_map.count(*port) != 0) {
        // A system-chosen number this process already has a socket for (SO_REUSEADDR lets the
        // system hand it out again): one socket per number, so share the existing one.
        closesocket(s);
        // Reports success with *port set to the shared number; the caller goes on with the
        // existing record.
        return 0;
    }
    // These options are checked, unlike the reuse and multicast-all options, which may fail
    // without stopping the open.
    QUON_CHECK(set_option(s, SOL_SOCKET, SO_BROADCAST, one) == 0);
    QUON_CHECK(set_option(s, IPPROTO_IP, IP_MULTICAST_TTL, ttl) == 0);
    QUON_CHECK(set_option(s, IPPROTO_IP, IP_MULTICAST_LOOP, loop) == 0);
    // Only the groups this socket joined, not every group some socket of the host joined.
    set_option(s, IPPROTO_IP, IP_MULTICAST_ALL, zero);
    // The record enters the map before its epoll registrations, so a thread that receives its
    // first event can already find it by port.
    auto* record = new Udp_record(s, *port);
    g_udp_map[*port] = record;
    // Registered in both sets: the receive set for readable edges, and the send set idle until
    // something is queued.
    udp_ctl(epoll_udp_recv, EPOLL_CTL_ADD, record, c_udp_recv_mask);
    udp_ctl(epoll_udp_send, EPOLL_CTL_ADD, record, c_udp_idle_send_mask);
    return 0;
}

} // namespace

// Opens the port's socket unless it already has one. It takes no reference; add_udp pairs it with
// the count.
int udp_initialize(unsigned short port) {
    std::lock_guard<std::recursive_mutex> lock(g_udp_refs_mutex);
    if (g_udp_map.count(port) != 0) return 0;
    return udp_open(&port);
}

// Opens a socket on a system-chosen port and takes one reference on it. The number is written to
// *port only on success.
int add_udp_any(unsigned short* port) {
    std::lock_guard<std::recursive_mutex> lock(g_udp_refs_mutex);
    unsigned short chosen = 0;
    int err = udp_open(&chosen);
    if (err != 0) return err;
    ++g_udp_refs[chosen];
    *port = chosen;
    return 0;
}

// Withdraws the port from the map first, so no new send or membership can find it. It then closes
// the socket under send_lock, which both step functions take before they use record->socket.
void udp_finalize(unsigned short port) {
    Udp_record* record = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(g_udp_refs_mutex);
        auto found = g_udp_map.find(port);
        if (found == g_udp_map.end()) return;
        record = found->second;
        g_udp_map.erase(found);
        forget_memberships(port);
    }
    {
        // The steps of both UDP threads run under send_lock and see the closed socket.
        std::lock_guard<std::recursive_mutex> lock(record->send_lock);
        epoll_event ev{};
        epoll_ctl(epoll_udp_recv, EPOLL_CTL_DEL, record->socket, &ev);
        epoll_ctl(epoll_udp_send, EPOLL_CTL_DEL, record->socket, &ev);
        closesocket(record->socket);
        // The step functions test for -1 and stop touching a closed socket.
        record->socket = -1;
        // Tokens still queued are freed here, not sent.
        for (Token& t : record->send_queue) t.free();
        record->send_queue.clear();
    }
    // The record outlives its map entry: it is handed to retire_udp rather than deleted here.
    retire_udp(record);
}

// Closes every open socket. Each call erases the first entry, so the loop ends once the map is
// empty; reference counts are left as they are.
void udp_finalize() {
    std::lock_guard<std::recursive_mutex> lock(g_udp_refs_mutex);
    while (!g_udp_map.empty()) udp_finalize(g_udp_map.begin()->first);
}

int add_udp(Address address) {
    std::lock_guard<std::recursive_mutex> lock(g_udp_refs_mutex);
    // Creates a zero count on first use. If opening fails, that zero entry stays, and a later
    // add_udp tries to open again.
    unsigned& count = g_udp_refs[address.port];
    if (count == 0) {
        int err = udp_initialize(address.port);
        if (err != 0) return err;
    }
    ++count;
    return 0;
}

void del_udp(Address address) {
    std::lock_guard<std::recursive_mutex> lock(g_udp_refs_mutex);
    auto found = g_udp_refs.find(address.port);
    // A port never added, or already back at zero, is ignored, so an extra del_udp cannot close a
    // socket others still use.
    if (found == g_udp_refs.end() || found->second == 0) return;
    if (--found->second == 0) udp_finalize(address.port);
}

int send_udp(Token token, Packet* packet) {
    // The packet is stamped before the lookup, so a packet dropped below is stamped too.
    packet->update_packet_time_and_return_timeout();
    std::lock_guard<std::recursive_mutex> lock(g_udp_refs_mutex);
    // The record is chosen by the packet's destination port, and the datagram leaves from that
    // same port's socket.
    Udp_record* record = find_udp(packet->get_dst_port());
    if (record == nullptr) {
        // send_udp owns the token from entry and frees it when nothing can send it.
        token.free();
        return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    }
    std::lock_guard<std::recursive_mutex> send_lock(record->send_lock);
    record->send_queue.push_back(token);
    // Only the append that makes the queue non-empty arms EPOLLOUT. Later appends find it already
    // armed, or a send pass under way that empties the queue to its end.
    if (record->send_queue.size() == 1) udp_ctl(epoll_udp_send, EPOLL_CTL_MOD, record, c_udp_send_mask);
    return 0;
}

// Sets the outgoing multicast interface of the port's socket. send_udp_step overrides it per
// packet for information_udp packets.
int set_multicast_if(unsigned interface, unsigned short port) {
    std::lock_guard<std::recursive_mutex> lock(g_udp_refs_mutex);
    Udp_record* record = find_udp(port);
    if (record == nullptr) return ENOENT;
    in_addr address{};
    address.s_addr = interface;
    return set_option(record->socket, IPPROTO_IP, IP_MULTICAST_IF, address);
}

// The first holder adds the membership on the socket; later holders only raise the count. A failed
// add leaves no entry, so the next call tries again.
int add_membership(unsigned group, unsigned interface, unsigned source, unsigned short port) {
    std::lock_guard<std::recursive_mutex> lock(g_udp_refs_mutex);
    Membership m{port, group, source, interface};
    auto found = g_memberships.find(m);
    if (found != g_memberships.end()) {
        ++found->second;
        return 0;
    }
    int err = membership(IP_ADD_SOURCE_MEMBERSHIP, m);
    if (err == 0) g_memberships[m] = 1;
    return err;
}

int drop_membership(unsigned group, unsigned interface, unsigned source, unsigned short port) {
    std::lock_guard<std::recursive_mutex> lock(g_udp_refs_mutex);
    Membership m{port, group, source, interface};
    auto found = g_memberships.find(m);
    // Returns ENOENT when the port has no socket, and EADDRNOTAVAIL when it has one but this
    // membership was never added.
    if (found == g_memberships.end()) return find_udp(port) == nullptr ? ENOENT : EADDRNOTAVAIL;
    // Other holders remain, so the socket keeps the membership.
    if (--found->second > 0) return 0;
    g_memberships.erase(found);
    // The entry is erased before the drop is attempted, so a failed drop still leaves no count
    // behind.
    return membership(IP_DROP_SOURCE_MEMBERSHIP, m);
}

// The number of holders of a membership, or 0 when it is not held.
unsigned membership_holders(unsigned group, unsigned interface, unsigned source, unsigned short port) {
    std::lock_guard<std::recursive_mutex> lock(g_udp_refs_mutex);
    auto found = g_memberships.find(Membership{port, group, source, interface});
    return found == g_memberships.end() ? 0 : found->second;
}

// Sends what is queued, one datagram per call of the system, until the socket is full.
void send_udp_step(Udp_record* record) {
    // Held for the whole pass, so udp_finalize cannot close the socket between the check and the
    // sendmsg.
    std::lock_guard<std::recursive_mutex> lock(record->send_lock);
    while (record->socket >= 0 && !record->send_queue.empty()) {
        Token token = record->send_queue.front();
        Packet* packet = token.get_header_packet();
        packet->update_packet_time_and_return_timeout();
        if (packet->is_information_udp()) {
            in_addr address{};
            address.s_addr = packet->get_mct_if();
            set_option(record->socket, IPPROTO_IP, IP_MULTICAST_IF, address);
        }
        // Header and data from their own blocks: a data block shared by several datagrams is
        // never written to.
        uint32_t data = token.has_data() ? std::min(packet->header.data_size, get_data_size(token.data)) : 0;
        // The data length was capped at the block's real size, so a header announcing more than
        // its block holds sends only the block. Without data, only the header piece is passed.
        iovec iov[2] = {{packet->get_header(), sizeof(Header)}, {token.get_data(), data}};
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = packet->get_dst_ip();
        // Datagrams go to the destination address at the same port number as the local socket.
        to.sin_port = htons(record->local.port);
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof to;
        msg.msg_iov = iov;
        msg.msg_iovlen = data != 0 ? 2 : 1;
        ssize_t sent = sendmsg(record->socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        // Buffer full: the token stays at the front and the one-shot EPOLLOUT is re-armed, so the
        // next writable edge resumes from it.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
            udp_ctl(epoll_udp_send, EPOLL_CTL_MOD, record, c_udp_send_mask);
            return;
        }
        // Interrupted before sending, so the same token is tried again.
        if (sent < 0 && errno == EINTR) continue;
        record->send_queue.pop_front();
        token.free(); // sent or failed: datagrams are not retried
    }
}

// Reads up to c_max_datagrams datagrams per pass. Each is first peeked at header size and checked;
// it is then either discarded, or read whole into the header block and a freshly allocated data
// block and handed to send_sdk_ with the lock let go.
void recv_udp_step(Udp_record* record) {
    // The budget keeps one busy socket from holding the receive thread. For example, with 100
    // datagrams waiting, 64 are read and the socket is registered again for the other 36.
    constexpr int c_max_datagrams = 64;
    bool drained = false;
    steady_clock::time_point arrived{}; // read once per pass, at its first datagram
    for (int i = 0; i < c_max_datagrams && !drained; ++i) {
        Token message;
        {
            std::lock_guard<std::recursive_mutex> lock(record->send_lock);
            if (record->socket < 0) return;
            // The receive token keeps its header block between passes; a new one is allocated only
            // after the last was handed on.
            if (!record->recv_token.has_header()) proc_alloc_header_force(&record->recv_token);
            Packet* packet = record->recv_token.get_header_packet();
            packet->initialize_packet(0, steady_clock::time_point(), DBL_MAX);
            packet->src = Address();
            // Delivered as addressed to the local loopback at this socket's port.
            packet->dst = Address(::inet_addr(127, 0, 0, 1), record->local.port);
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            // The peek fills only the header block and leaves the datagram in the socket for the
            // real read below.
            char* slot = reinterpret_cast<char*>(packet->get_header());
            // MSG_TRUNC gives the datagram's real length, whatever the buffer.
            ssize_t length = recvfrom(record->socket, slot, sizeof(Header), MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &from_len);
            if (length < 0) {
                // An interrupted peek is tried again and counts against the budget.
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    drained = true;
                    break;
                }
                // A pending error (e.g. from an earlier send) is consumed by this call; go on.
                continue;
            }
            Header const& h = packet->header;
            // Checks the length, version and type, and that the announced data size fits both the
            // datagram limit and the bytes actually received. For example, a datagram of
            // sizeof(Header)+10 bytes announcing 20 data bytes is refused.
            bool acceptable = length >= static_cast<ssize_t>(sizeof(Header)) && packet->is_right_version() &&
                              carried_by_udp(h.type) && h.data_size <= c_max_datagram - sizeof(Header) &&
                              sizeof(Header) + h.data_size <= static_cast<std::size_t>(length);
            Token data;
            // A failed allocation of the data block drops the datagram like a malformed one.
            if (acceptable && h.data_size != 0 && eproc_alloc_data(&data, h.data_size) != 0) acceptable = false;
            if (!acceptable) {
                char sink;
                // A one-byte read removes the whole datagram, since a UDP read never leaves part
                // of one behind.
                recv(record->socket, &sink, sizeof sink, MSG_DONTWAIT | MSG_TRUNC); // take it and drop it
                continue;
            }
            // One clock read serves every datagram of the pass.
            if (arrived == steady_clock::time_point{}) arrived = steady_clock::now();
            packet->determine_arrival_clock(arrived);
            packet->src = Address(from.sin_addr.s_addr, ntohs(from.sin_port));
            packet->set_mct_if(::inet_addr(127, 0, 0, 1));
            uint32_t data_size = h.data_size;
            iovec iov[2] = {{slot, sizeof(Header)}, {data.get_data(), data_size}};
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = data_size != 0 ? 2 : 1;
            // The real read puts the header into the header block and the data straight into its
            // own block.
            ssize_t got = recvmsg(record->socket, &msg, MSG_DONTWAIT);
            // Anything other than the announced size is dropped with its data block; the header
            // block is reused for the next datagram.
            if (got != static_cast<ssize_t>(sizeof(Header) + data_size)) {
                data.free();
                continue;
            }
            // The data block carries its own copy of the header.
            if (data.has_data()) *data.get_data_packet() = *packet;
            // A non-zero gate port in the header replaces the sender's port as the source.
            if (packet->header.client_gate_port != 0) packet->src.port = packet->header.client_gate_port;
            message = record->recv_token;
            message.data = data.data;
            // The header block now belongs to message, so the next datagram gets a new one.
            record->recv_token.reset();
        }
        // Handed on outside send_lock. When no receiver is set, or the receiver refuses the
        // message, it is freed here.
        if (send_sdk_ == nullptr || send_sdk_(message, message.get_header_packet()) != 0) message.free();
    }
    // The registration lasts and the next datagram makes a new edge; only datagrams left behind
    // by the budget need the socket reported again.
    if (drained) return;
    // Modifying the registration, even with the same mask, lets epoll report a socket that is
    // still readable, which an edge-triggered set would otherwise not do.
    std::lock_guard<std::recursive_mutex> lock(record->send_lock);
    if (record->socket >= 0) udp_ctl(epoll_udp_recv, EPOLL_CTL_MOD, record, c_udp_recv_mask);
}

// Frees the receive token and anything still queued, then deletes the record. For a finalized
// port, udp_finalize has already emptied the queue.
void release_udp_record(Udp_record* record) {
    record->recv_token.free();
    for (Token& t : record->send_queue) t.free();
    delete record;
}

} // namespace Quon36

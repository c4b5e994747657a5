// Connection records: queueing, the send and receive steps of established connections,
// acknowledgements of returns, bouncing of queued messages and deferred release.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Sorvelin/_network>

#include <cerrno>
#include <cfloat>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/check.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/INet_Relay/EPoll/relay_internal.h"

namespace Quon36 {

std::recursive_mutex ooo;
long ooo_count = 0;

namespace {

// Every live record, under ooo: a shut-down also finds those that no table holds any more (an
// idle pass has taken them out and no thread has come to their end yet).
std::set<Epoll_overlapped_tcp*> g_records;

} // namespace

clock_ns now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch())
        .count();
}

Epoll_overlapped_tcp* new_overlapped_tcp(int socket, enum_socket_type type, Address local, Address remote) {
    auto* record = new Epoll_overlapped_tcp(socket, type, local, remote);
    std::lock_guard<std::recursive_mutex> lock(ooo);
    ++ooo_count;
    g_records.insert(record);
    return record;
}

void delete_overlapped_tcp(Epoll_overlapped_tcp* record) {
    if (record == nullptr) return;
    {
        std::lock_guard<std::recursive_mutex> lock(ooo);
        g_records.erase(record);
        --ooo_count;
    }
    delete record;
}

void clear_unlisted_records() {
    std::set<Epoll_overlapped_tcp*> left;
    {
        std::lock_guard<std::recursive_mutex> lock(ooo);
        left = g_records;
    }
    for (Epoll_overlapped_tcp* record : left) clear_overlapped(record);
}

long live_tcp_records() {
    std::lock_guard<std::recursive_mutex> lock(ooo);
    return ooo_count;
}

void name_local(Epoll_overlapped* record, char const* text) {
    record->local_name = Id_ref(text);
    record->local.id = record->local_name.c_str();
}

// ---------------------------------------------------------------------------------------------
// Registrations
// ---------------------------------------------------------------------------------------------

namespace {

// Whether the record's socket stands in `set`; changed under send_lock.
bool& membership(Epoll_overlapped_tcp* record, int set) {
    return set == epoll_tcp_recv ? record->in_recv_set : set == epoll_tcp_send ? record->in_send_set : record->in_init_set;
}

} // namespace

void arm(Epoll_overlapped_tcp* record, int set, uint32_t mask) {
    std::lock_guard<std::recursive_mutex> lock(record->send_lock);
    if (record->torn_down.load(std::memory_order_relaxed) || record->socket < 0) return;
    bool& added = membership(record, set);
    epoll_event ev{};
    ev.events = mask;
    ev.data.ptr = static_cast<Epoll_overlapped*>(record);
    record->published.fetch_add(1, std::memory_order_release);
    int err = epoll_ctl(set, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, record->socket, &ev);
    if (err == 0) added = true;
    QUON_CHECK(err == 0);
}

void arm_recv(Epoll_overlapped_tcp* record) {
    // Armed for one event: whichever thread takes it owns the socket's receive side until its
    // pass arms it again, so two turns at the set never read one connection at once.
    int type = record->type.load();
    bool established = type == c_socket_server || type == c_socket_client;
    arm(record, epoll_tcp_recv, established ? EPOLLIN | EPOLLRDHUP | EPOLLONESHOT : EPOLLIN | EPOLLONESHOT);
}
void arm_send(Epoll_overlapped_tcp* record) { arm(record, epoll_tcp_send, EPOLLOUT | EPOLLONESHOT | EPOLLET); }

void withdraw(Epoll_overlapped_tcp* record, int set) {
    bool& added = membership(record, set);
    if (!added) return;
    added = false;
    epoll_event ev{};
    epoll_ctl(set, EPOLL_CTL_DEL, record->socket, &ev); // ENOENT/EBADF: already gone
}

// ---------------------------------------------------------------------------------------------
// Queueing and sending
// ---------------------------------------------------------------------------------------------

std::atomic<uint64_t> g_dropped_messages{0};

namespace {

// What all connections hold beyond c_backlog_bytes each; touched only by a connection with a
// backlog, so the message path of the others meets no shared counter.
std::atomic<std::size_t> g_backlog_total{0};
// Data of frames in assembly over every connection.
std::atomic<std::size_t> g_assembling_total{0};

std::size_t excess(std::size_t bytes) { return bytes > c_backlog_bytes ? bytes - c_backlog_bytes : 0; }

// Under send_lock.
void set_queued_bytes(Epoll_overlapped_tcp* record, std::size_t bytes) {
    std::size_t before = excess(record->queued_bytes), after = excess(bytes);
    record->queued_bytes = bytes;
    if (after > before) g_backlog_total.fetch_add(after - before, std::memory_order_relaxed);
    if (after < before) g_backlog_total.fetch_sub(before - after, std::memory_order_relaxed);
}

bool store_half_taken() {
    constexpr std::size_t c_store_blocks = std::size_t(1) << Ref_memory::c_index_bits;
    return gp_memory != nullptr && gp_memory->get_live_blocks_about() >= c_store_blocks / 2;
}

bool has_backlog(Epoll_overlapped_tcp const* record) {
    return record->send_queue.size() >= c_backlog_messages || record->queued_bytes >= c_backlog_bytes;
}

// Under send_lock: the queue is at the bound of data messages.
bool at_data_bound(Epoll_overlapped_tcp const* record) {
    if (record->send_queue.size() >= c_max_queued_messages || record->queued_bytes >= c_max_queued_bytes) return true;
    return has_backlog(record) &&
           (g_backlog_total.load(std::memory_order_relaxed) >= c_max_backlog_total || store_half_taken());
}

// Under send_lock: not even link control or an acknowledgement may be queued any more.
bool past_control_bound(Epoll_overlapped_tcp const* record) {
    return record->send_queue.size() >= c_max_queued_messages + c_control_headroom_messages ||
           record->queued_bytes >= c_max_queued_bytes + c_control_headroom_bytes;
}

// Under send_lock: the peer's frames wait until the queue has drained.
void pause_recv(Epoll_overlapped_tcp* record) {
    if (record->recv_paused.load(std::memory_order_relaxed)) return;
    record->paused_since.store(now_ns(), std::memory_order_relaxed);
    record->recv_paused.store(true, std::memory_order_relaxed);
}

// Under send_lock: a connection whose read pass ended paused goes back into the receive set.
void unpark_recv(Epoll_overlapped_tcp* record) {
    if (std::exchange(record->recv_parked, false)) arm_recv(record);
}

void resume_recv(Epoll_overlapped_tcp* record) {
    if (!record->recv_paused.load(std::memory_order_relaxed) || has_backlog(record)) return;
    record->recv_paused.store(false, std::memory_order_relaxed);
    // A frame left part-read while paused gets its time afresh from the next read.
    record->frame_deadline.store(0, std::memory_order_relaxed);
    unpark_recv(record);
}

bool is_marker(Token const& t) { return t.header == 0; }

// Sets the cursors for the token that has just become the front of the queue.
void start_front(Epoll_overlapped_tcp* record) {
    record->header_phase = true;
    if (record->send_queue.empty() || is_marker(record->send_queue.front())) {
        record->send_cursor = nullptr;
        record->send_left = 0;
        return;
    }
    Packet* packet = get_header(record->send_queue.front().header);
    record->send_cursor = reinterpret_cast<char*>(packet->get_header());
    record->send_left = static_cast<uint32_t>(sizeof(Header));
}

// What a queued token is charged against the connection's bound: its blocks, as allocated.
std::size_t queued_cost(Token const& t) {
    return get_ptr_size(t.header) + get_ptr_size(t.data); // 0 for the close marker
}

// Data bytes of a queued message, never more than its block holds.
uint32_t data_bytes(Token const& t) {
    if (t.data == 0) return 0;
    Packet const* packet = get_header(t.header);
    return std::min(packet->header.data_size, get_data_size(t.data));
}

void forget_front(Epoll_overlapped_tcp* record) {
    record->front_header_out = false;
    record->front_acked = false;
    record->front_cancelled = false;
}

void pop_front(Epoll_overlapped_tcp* record) {
    Token done = record->send_queue.front();
    record->send_queue.pop_front();
    set_queued_bytes(record, record->queued_bytes - std::min(record->queued_bytes, queued_cost(done)));
    forget_front(record);
    done.free();
    start_front(record);
    resume_recv(record);
}

// The front header has gone out whole: from now on the peer may acknowledge it. Still under the
// send_lock of the write, which the receive side takes before it consumes an acknowledgement.
void header_out(Epoll_overlapped_tcp* record) {
    Token t = record->send_queue.front();
    record->front_header_out = true;
    record->front_acked = wait_ack(record, t, get_header(t.header));
}

// Moves the cursors past `sent` bytes, releasing the messages that went out whole.
void advance(Epoll_overlapped_tcp* record, std::size_t sent) {
    clock_ns now = now_ns();
    record->last_send_clock.store(now, std::memory_order_relaxed);
    record->last_written.store(now, std::memory_order_relaxed);
    std::size_t left = sent;
    while (left > 0 && !record->send_queue.empty() && !is_marker(record->send_queue.front())) {
        std::size_t take = std::min<std::size_t>(left, record->send_left);
        record->send_cursor += take;
        record->send_left -= static_cast<uint32_t>(take);
        left -= take;
        if (record->send_left != 0) break;
        Token const& front = record->send_queue.front();
        if (record->header_phase && !record->front_header_out) header_out(record);
        uint32_t data = data_bytes(front);
        if (record->header_phase && data != 0) {
            record->header_phase = false;
            record->send_cursor = static_cast<char*>(get_data(front.data));
            record->send_left = data;
        } else {
            pop_front(record);
        }
    }
}

constexpr std::size_t c_max_iov = 64;

bool is_ack_token(Token const& t) {
    return !is_marker(t) && msg_family(get_header(t.header)->header.type).role == Msg_role::return_ack;
}

// What the queue holds from the current cursor on, up to the close marker or `max_iov` pieces
// (and with `acks_only`, up to the first message that is not an acknowledgement), as one gathered
// write; the number of pieces.
std::size_t gather(Epoll_overlapped_tcp* record, iovec* iov, std::size_t max_iov, bool acks_only = false) {
    std::size_t n_iov = 0;
    bool first = true;
    for (Token const& t : record->send_queue) {
        if (is_marker(t) || n_iov + 2 > max_iov || (acks_only && !is_ack_token(t))) break;
        uint32_t data = data_bytes(t);
        if (first) {
            iov[n_iov++] = {record->send_cursor, record->send_left};
            if (record->header_phase && data != 0) iov[n_iov++] = {get_data(t.data), data};
            first = false;
        } else {
            iov[n_iov++] = {get_header(t.header)->get_header(), sizeof(Header)};
            if (data != 0) iov[n_iov++] = {get_data(t.data), data};
        }
    }
    return n_iov;
}

// One write, on the caller's thread, of what an idle established connection holds: a request, a
// reply or an acknowledgement then needs no hand-off to the send thread. True when everything
// went out; what is left (a partial write, a full socket, an error, the close marker) is the send
// thread's.
bool write_now(Epoll_overlapped_tcp* record, bool acks_only = false) {
    int type = record->type.load();
    if (type != c_socket_server && type != c_socket_client) return false;
    if (record->send_queue.empty() || is_marker(record->send_queue.front())) return false;
    iovec iov[c_max_iov];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = gather(record, iov, c_max_iov, acks_only);
    if (msg.msg_iovlen == 0) return false;
    ssize_t sent = sendmsg(record->socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0) return false;
    advance(record, static_cast<std::size_t>(sent));
    return record->send_queue.empty();
}

// Under send_lock: writes the acknowledgements at the front of the queue while the socket takes
// them, for a connection about to be torn down with its queue. Messages behind them stay, to be
// bounced to their senders.
void write_acks_out(Epoll_overlapped_tcp* record) {
    while (!record->send_queue.empty() && is_ack_token(record->send_queue.front())) {
        std::size_t before = record->send_queue.size();
        write_now(record, true);
        if (record->send_queue.size() == before) break;
    }
}

// Under send_lock: an idle connection with something queued starts sending, by one write here
// when `here`, and by the send thread for whatever that leaves.
void start_sending(Epoll_overlapped_tcp* record, bool here) {
    if (record->sending || record->send_queue.empty()) return;
    if (here && write_now(record)) return;
    record->sending = true;
    arm_send(record);
}

} // namespace

bool wait_ack(Epoll_overlapped_tcp* record, Token token, Packet* packet) {
    Msg_family_info const& f = msg_family(packet->header.type);
    if (f.role != Msg_role::return_ || !f.acknowledged) return false;
    Token entry;
    entry.set_header(token);
    std::lock_guard<std::recursive_mutex> lock(record->ack_lock);
    record->ack_queue.push_back(entry);
    return true;
}

void end_overrun(Epoll_overlapped_tcp* record) {
    std::lock_guard<std::recursive_mutex> lock(record->send_lock);
    if (record->torn_down.load(std::memory_order_relaxed) || record->overrun.exchange(true)) return;
    // The receive thread sees the shut-down socket and takes the loss path, which bounces the queue.
    shutdown(record->socket, SHUT_RDWR);
    unpark_recv(record);
}

Limit_state past_limits(Epoll_overlapped_tcp* record, clock_ns now) {
    if (record->recv_paused.load(std::memory_order_relaxed)) {
        // Not read while its queue drains: judged by the drain, whatever AUTO_DISCONNECT says.
        clock_ns progress = std::max(record->last_written.load(std::memory_order_relaxed),
                                     record->paused_since.load(std::memory_order_relaxed));
        return now > progress + SESSION_LIMIT_ ? Limit_state::stalled : Limit_state::within;
    }
    if (g_auto_disconnect && now > record->last_recv_clock.load(std::memory_order_relaxed) + SESSION_LIMIT_)
        return Limit_state::idle;
    clock_ns deadline = record->frame_deadline.load(std::memory_order_relaxed);
    return deadline != 0 && now > deadline ? Limit_state::stalled : Limit_state::within;
}

bool queue_token(Epoll_overlapped_tcp* record, Token token, Send_start how) {
    std::lock_guard<std::recursive_mutex> lock(record->send_lock);
    if (record->torn_down.load(std::memory_order_relaxed)) return false;
    // The close marker costs nothing and always goes in; anything else past every bound ends the
    // connection: its peer has stopped reading.
    if (!is_marker(token) && past_control_bound(record)) {
        end_overrun(record);
        return false;
    }
    record->send_queue.push_back(token);
    set_queued_bytes(record, record->queued_bytes + queued_cost(token));
    if (at_data_bound(record)) pause_recv(record);
    // A token that becomes the front starts from its header, whatever the send side is doing.
    if (record->send_queue.size() == 1) start_front(record);
    if (how != Send_start::held) start_sending(record, how == Send_start::here);
    return true;
}

void flush_held(Epoll_overlapped_tcp* record) {
    // Whoever holds the lock now took it after the acknowledgements were queued: a caller's
    // write or the send thread takes them along, and the heartbeat pass starts anything else.
    std::unique_lock<std::recursive_mutex> lock(record->send_lock, std::try_to_lock);
    if (!lock.owns_lock() || record->torn_down.load(std::memory_order_relaxed)) return;
    start_sending(record, true);
}

namespace {

// Messages that end a link: its peer must hear of them, so only the bound of control messages
// applies to them.
bool is_link_control(EMsg type) {
    switch (type) {
    case EMsg::event_shutdown:
    case EMsg::event_disconnect:
    case EMsg::delegate_event_shutdown:
    case EMsg::command_shutdown:
    case EMsg::command_disconnect:
    case EMsg::delegate_command_shutdown:
    case EMsg::information_disconnect:
    case EMsg::information_shutdown:
    case EMsg::delegate_information_shutdown:
    case EMsg::information_disconnect_udp:
    case EMsg::information_shutdown_udp:
    case EMsg::delegate_information_shutdown_udp: return true;
    default: return false;
    }
}

} // namespace

uint64_t relay_dropped_messages() { return g_dropped_messages.load(); }
std::size_t relay_assembling_bytes() { return g_assembling_total.load(); }
std::size_t relay_backlog_bytes() { return g_backlog_total.load(); }

int queue_message(Epoll_overlapped_tcp* record, Token token, Packet* packet, uint16_t gate) {
    uint32_t size = packet->header.data_size;
    if (size > c_max_message_size || (size != 0 && get_data_size(token.data) < size)) return QUON_ERR_TOO_BIG_SIZE_;
    std::lock_guard<std::recursive_mutex> lock(record->send_lock);
    // A peer that stops reading must not make this process hold without bound what it cannot
    // take: once its queue is at the bound, each further message for it is refused and counted
    // (the caller keeps and releases it, a request's sender sees QUON_ERR_BUSY_LOCALHOST_), while
    // its frames wait unread until the queue drains. One message is always taken into an empty
    // queue, however large. An unlink is not refused here: if it cannot be queued, the
    // connection ends, so both sides see the link go.
    if (!is_link_control(packet->header.type) && at_data_bound(record)) {
        pause_recv(record);
        record->dropped.fetch_add(1, std::memory_order_relaxed);
        g_dropped_messages.fetch_add(1, std::memory_order_relaxed);
        return QUON_ERR_BUSY_LOCALHOST_;
    }
    record->last_send_clock.store(now_ns());
    packet->set_client_gate_port(gate);
    return queue_token(record, token, Send_start::here) ? 0 : QUON_ERR_OBJECT_IS_NOT_EXIST_;
}

void queue_close_marker(Epoll_overlapped_tcp* record) { queue_token(record, Token()); }

void request_send_hearbeat(Epoll_overlapped_tcp* record) {
    std::lock_guard<std::recursive_mutex> lock(record->send_lock);
    // A queue that holds anything already keeps the peer's receive clock moving once it drains;
    // it is started if nobody has yet.
    if (!record->send_queue.empty()) return start_sending(record, false);
    if (record->closing) return;
    Token beat;
    beat.set_header(heartbeat_token);
    if (!queue_token(record, beat)) beat.free();
}

void send_established(Epoll_overlapped_tcp* record) {
    constexpr int c_max_rounds = 16;
    bool delete_after = false;
    {
        std::lock_guard<std::recursive_mutex> lock(record->send_lock);
        if (record->torn_down.load(std::memory_order_relaxed)) return;
        for (int round = 0; round < c_max_rounds; ++round) {
            if (record->send_queue.empty()) {
                record->sending = false;
                return;
            }
            if (is_marker(record->send_queue.front())) {
                record->send_queue.pop_front();
                forget_front(record);
                record->sending = false;
                shutdown(record->socket, SHUT_WR);
                // The accepting side is done once its half-close is out; the connecting side
                // waits for the stub to close its end.
                delete_after = record->type.load() == c_socket_server;
                break;
            }
            iovec iov[c_max_iov];
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = gather(record, iov, c_max_iov);
            ssize_t sent = sendmsg(record->socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                arm_send(record);
                return;
            }
            if (sent <= 0) {
                // Stop sending; shutting both ways makes the receive side of an outgoing link find
                // the end and bounce the queue. An accepted connection ends here and now.
                record->sending = false;
                shutdown(record->socket, SHUT_RDWR);
                delete_after = record->type.load() == c_socket_server;
                break;
            }
            advance(record, static_cast<std::size_t>(sent));
            if (record->send_queue.empty()) {
                record->sending = false;
                return;
            }
        }
        if (!delete_after) {
            // Rounds used up with more to send, or a failed outgoing link: let other connections
            // have the thread.
            if (record->sending) arm_send(record);
            return;
        }
    }
    end_accepted(record);
}

// ---------------------------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------------------------

namespace {

bool side_acknowledges(bool accepted, EMsg type) {
    switch (type) {
    case EMsg::callback_return:
    case EMsg::signalback_return:
    case EMsg::delegate_callback_return:
    case EMsg::delegate_signalback_return: return accepted;
    case EMsg::signal_return:
    case EMsg::delegate_signal_return:
    case EMsg::call_return:
    case EMsg::delegate_call_return: return !accepted;
    default: return false;
    }
}

bool side_consumes(bool accepted, EMsg type) {
    switch (type) {
    case EMsg::signal_return_ack:
    case EMsg::delegate_signal_return_ack:
    case EMsg::call_return_ack:
    case EMsg::delegate_call_return_ack: return accepted;
    case EMsg::callback_return_ack:
    case EMsg::delegate_callback_return_ack:
    case EMsg::signalback_return_ack:
    case EMsg::delegate_signalback_return_ack: return !accepted;
    default: return false;
    }
}

bool is_ack_type(EMsg type) { return msg_family(type).role == Msg_role::return_ack; }

// False when no header block can be had for it: the connection ends rather than wait for one.
bool send_ack(Epoll_overlapped_tcp* record, Packet const* received) {
    Token ack;
    if (eproc_alloc_header_reserved(&ack) != 0) return false;
    Packet* packet = ack.get_header_packet();
    *packet = *received;
    packet->set_swap_address(received);
    packet->set_swap_acktype();
    packet->header.data_size = 0;
    // Written when the read that brought it has been handed on, together with the other
    // acknowledgements of that read and whatever a caller queues meanwhile.
    // Charged to the connection's bound like any frame: a peer that sends returns and reads
    // nothing has its frames left unread at the bound, and its connection ended past it.
    if (queue_token(record, ack, Send_start::held))
        record->acks_held = true;
    else
        ack.free();
    return true;
}

// The current frame's share of the budget for frames in assembly goes back.
void end_assembly(Epoll_overlapped_tcp* record) {
    if (record->assembling == 0) return;
    g_assembling_total.fetch_sub(record->assembling, std::memory_order_relaxed);
    record->assembling = 0;
}

void consume_ack(Epoll_overlapped_tcp* record) {
    // A return is entered just after its header is written, under send_lock: waiting for it here
    // means an acknowledgement never arrives before its entry.
    std::lock_guard<std::recursive_mutex> send_lock(record->send_lock);
    std::lock_guard<std::recursive_mutex> lock(record->ack_lock);
    if (record->ack_queue.empty()) return; // a peer acknowledging more than it got
    record->ack_queue.front().free();
    record->ack_queue.pop_front();
}

void hand_up(Epoll_overlapped_tcp* record, bool accepted) {
    end_assembly(record);
    Token message = record->recv_token;
    record->recv_token.reset();
    Packet* packet = message.get_header_packet();
    // Routing follows the connection, never what the peer wrote.
    packet->header.client_gate_port = accepted ? record->remote.port : 0;
    if (record->drop_frame) {
        message.free();
    } else {
        pin_names(message);
        if (send_sdk_(message, packet) != 0) {
            unpin_names(message);
            message.free();
        }
    }
    record->drop_frame = false;
}

// What to do with a complete header: false when it is a protocol error.
bool completed_header(Epoll_overlapped_tcp* record, bool accepted) {
    Packet* packet = record->recv_token.get_header_packet();
    packet->determine_arrival_clock(steady_clock::now());
    Header const& h = packet->header;
    bool control = h.type == EMsg::null || is_ack_type(h.type);
    if (h.data_size > c_max_message_size || (control && h.data_size != 0)) return false;
    record->drop_frame = h.type == EMsg::ctrl; // only the relay makes control messages
    if (side_acknowledges(accepted, h.type) && !send_ack(record, packet)) return false;
    if (h.data_size != 0) {
        // Large frames still arriving share one budget: a connection whose frame does not fit
        // ends. A small one costs no more than the connection's receive buffer and passes.
        if (h.data_size > c_unbudgeted_frame) {
            if (g_assembling_total.fetch_add(h.data_size, std::memory_order_relaxed) + h.data_size >
                c_max_assembling_total) {
                g_assembling_total.fetch_sub(h.data_size, std::memory_order_relaxed);
                return false;
            }
            record->assembling = h.data_size;
        }
        if (eproc_alloc_data(&record->recv_token, h.data_size) != 0) return false;
        // A frame begun in an earlier read keeps its start; its data adds to its deadline.
        clock_ns deadline = record->frame_deadline.load(std::memory_order_relaxed);
        if (deadline != 0)
            record->frame_deadline.store(deadline + clock_ns{h.data_size} * c_frame_ns_per_byte,
                                         std::memory_order_relaxed);
        record->recv_cursor = static_cast<char*>(record->recv_token.get_data());
        record->recv_left = h.data_size;
        return true;
    }
    if (h.type == EMsg::null) {
        // dropped: the receive clock has been updated
    } else if (side_consumes(accepted, h.type)) {
        consume_ack(record);
    } else {
        hand_up(record, accepted);
    }
    return request_recv_header(record);
}

} // namespace

bool request_recv_header(Epoll_overlapped_tcp* record) {
    if (record->frame_deadline.load(std::memory_order_relaxed) != 0)
        record->frame_deadline.store(0, std::memory_order_relaxed);
    record->recv_token.free_data();
    if (!record->recv_token.has_header() && eproc_alloc_header_reserved(&record->recv_token) != 0) return false;
    Packet* packet = record->recv_token.get_header_packet();
    packet->initialize_packet(record->local.ip, steady_clock::time_point(), DBL_MAX);
    unsigned loopback = ::inet_addr(127, 0, 0, 1);
    int type = record->type.load();
    if (type == c_socket_server || type == c_socket_accept) {
        packet->set_to_stub(record->remote, Address(loopback, record->local.port, record->local.id));
    } else {
        packet->set_to_proxy(Address(loopback, record->gate_port, record->local.id), record->remote);
    }
    record->recv_cursor = reinterpret_cast<char*>(packet->get_header());
    record->recv_left = static_cast<uint32_t>(sizeof(Header));
    record->drop_frame = false;
    return true;
}

// Takes the bytes of the current frame part from the receive buffer; a part at least as large as
// the buffer is read straight into its block instead.
namespace {

// One read: into the buffer, or straight into a large frame part. The result of recv; `whole` is
// false after a short read (the socket is then most likely drained).
ssize_t read_some(Epoll_overlapped_tcp* record, bool* whole) {
    using R = Epoll_overlapped_tcp;
    if (record->recv_left >= R::c_recv_buffer) {
        ssize_t got = recv(record->socket, record->recv_cursor, record->recv_left, MSG_DONTWAIT);
        if (got > 0) {
            *whole = static_cast<std::size_t>(got) == record->recv_left;
            record->recv_cursor += got;
            record->recv_left -= static_cast<uint32_t>(got);
        }
        return got;
    }
    if (!record->recv_buffer) record->recv_buffer.reset(new char[R::c_recv_buffer]);
    ssize_t got = recv(record->socket, record->recv_buffer.get(), R::c_recv_buffer, MSG_DONTWAIT);
    if (got > 0) {
        *whole = static_cast<std::size_t>(got) == R::c_recv_buffer;
        record->recv_buffered_at = 0;
        record->recv_buffered_end = static_cast<std::size_t>(got);
    }
    return got;
}

void take_buffered(Epoll_overlapped_tcp* record) {
    std::size_t take = std::min<std::size_t>(record->recv_buffered_end - record->recv_buffered_at, record->recv_left);
    std::memcpy(record->recv_cursor, record->recv_buffer.get() + record->recv_buffered_at, take);
    record->recv_buffered_at += take;
    record->recv_cursor += take;
    record->recv_left -= static_cast<uint32_t>(take);
}

} // namespace

void recv_established(Epoll_overlapped_tcp* record, uint32_t events) {
    constexpr int c_max_reads = 16;
    // The registration stays after the end of the stream: later events find nothing to do.
    if (record->recv_ended) return;
    bool accepted = record->type.load() == c_socket_server;
    // An end or error already reported with the event makes no later edge: read up to it.
    bool to_the_end = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    bool drained = false;
    auto lose = [&] {
        record->recv_ended = true;
        record->acks_held = false;
        {
            // Returns handed on are acknowledged before an outgoing link is torn down at once with
            // its queue, whether this pass held the acknowledgements or the send thread has them.
            std::lock_guard<std::recursive_mutex> lock(record->send_lock);
            if (!record->torn_down.load(std::memory_order_relaxed)) write_acks_out(record);
        }
        accepted ? lose_server(record) : lose_client(record);
    };
    if (record->overrun.load(std::memory_order_relaxed)) return lose();
    // The frames of one read reach the processor together: one lock and one wake at most.
    Sorvelin::Hand_on_batch batch;
    clock_ns read_clock = 0;
    for (int reads = 0;;) {
        if (record->torn_down.load(std::memory_order_relaxed)) return;
        if (record->recv_buffered_at == record->recv_buffered_end) {
            batch.flush();
            // Every buffered byte is taken before waiting again: epoll knows nothing of them.
            // A short read or EAGAIN leaves the socket empty; a pass cut short by its read budget
            // is reported again when its socket is armed at the end.
            if (drained) break;
            if (record->overrun.load(std::memory_order_relaxed)) return lose();
            // The queue to this peer is at its bound: nothing more is read until it drains, and
            // the drain re-arms the registration. Nothing is left buffered meanwhile.
            if (record->recv_paused.load(std::memory_order_relaxed)) break;
            if (reads == c_max_reads) break;
            bool whole = false;
            ssize_t got = read_some(record, &whole);
            ++reads;
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (got <= 0) return lose();
            drained = !whole && !to_the_end;
            read_clock = now_ns();
            record->last_recv_clock.store(read_clock, std::memory_order_relaxed);
        } else {
            take_buffered(record);
        }
        if (record->recv_left != 0) continue;
        if (record->recv_token.has_data()) {
            hand_up(record, accepted);
            if (!request_recv_header(record)) return lose();
        } else if (!completed_header(record, accepted)) {
            return lose();
        }
    }
    // A frame left part-read must be complete in time, however slowly its bytes come.
    bool in_frame = record->recv_token.has_data() || record->recv_left != sizeof(Header);
    if (in_frame && read_clock != 0 && record->frame_deadline.load(std::memory_order_relaxed) == 0) {
        clock_ns allowance = 0;
        if (record->recv_token.has_data())
            allowance = clock_ns{record->recv_token.get_header_packet()->header.data_size} * c_frame_ns_per_byte;
        record->frame_deadline.store(read_clock + SESSION_LIMIT_ + allowance, std::memory_order_relaxed);
    }
    if (std::exchange(record->acks_held, false)) flush_held(record);
    // The last touch of the receive side in this pass: once armed, another thread may read on.
    // Paused, the socket stays out until the queue drains (resume_recv arms it).
    std::lock_guard<std::recursive_mutex> lock(record->send_lock);
    if (record->recv_paused.load(std::memory_order_relaxed))
        record->recv_parked = true;
    else
        arm_recv(record);
}

// ---------------------------------------------------------------------------------------------
// Teardown
// ---------------------------------------------------------------------------------------------

bool begin_teardown(Epoll_overlapped_tcp* record) {
    std::lock_guard<std::recursive_mutex> lock(record->send_lock);
    return !record->torn_down.exchange(true);
}

std::vector<Token> clear_send_q(Epoll_overlapped_tcp* record) {
    std::vector<Token> bounced;
    bool accepted = record->type.load() == c_socket_server || record->type.load() == c_socket_accept;
    bool answered = record->front_cancelled; // the front went out in part and was cancelled
    for (Token& t : record->send_queue) {
        if (is_marker(t)) continue;
        if (std::exchange(answered, false)) {
            t.free();
            continue;
        }
        t.free_data();
        Token bounce = make_backward_error(*t.get_header_packet(), QUON_ERR_NOT_CONNECTED_TCP_);
        if (bounce.has_header()) {
            // Back to whoever sent it: a stub (non-zero gate port) or a proxy (0).
            bounce.get_header_packet()->header.client_gate_port = accepted ? record->remote.port : 0;
            bounced.push_back(bounce);
        }
        t.free_header();
    }
    record->send_queue.clear();
    set_queued_bytes(record, 0);
    forget_front(record);
    record->sending = false;
    return bounced;
}

void cancel_acks(Epoll_overlapped_tcp* record, std::vector<Token>& cancels) {
    std::lock_guard<std::recursive_mutex> ack_lock(record->ack_lock);
    if (record->front_acked) record->front_cancelled = true;
    for (Token& entry : record->ack_queue) {
        // A copy: the send queue may still hold the same header block.
        Token cancel = make_backward_error(*entry.get_header_packet(), QUON_ERR_DISCONNECTED_TCP_);
        if (cancel.has_header()) {
            cancel.get_header_packet()->header.client_gate_port = record->remote.port;
            cancels.push_back(cancel);
        }
        entry.free();
    }
    record->ack_queue.clear();
}

void delete_overlapped(Epoll_overlapped_tcp* record) {
    std::vector<Token> bounced;
    {
        std::lock_guard<std::recursive_mutex> lock(record->send_lock);
        record->torn_down.store(true);
        bool acks_ended = false;
        {
            std::lock_guard<std::recursive_mutex> ack_lock(record->ack_lock);
            acks_ended = record->acks_ended;
        }
        if (acks_ended) cancel_acks(record, bounced);
        std::vector<Token> queued = clear_send_q(record);
        bounced.insert(bounced.end(), queued.begin(), queued.end());
        if (record->socket >= 0) {
            withdraw(record, epoll_tcp_init);
            withdraw(record, epoll_tcp_recv);
            withdraw(record, epoll_tcp_send);
            shutdown(record->socket, SHUT_RDWR);
        }
    }
    hand_up_all(bounced);
    retire_record(record);
}

void hand_up_all(std::vector<Token>& tokens) {
    for (Token& t : tokens) {
        if (send_sdk_ == nullptr) {
            t.free();
            continue;
        }
        pin_names(t);
        if (send_sdk_(t, t.get_header_packet()) != 0) {
            unpin_names(t);
            t.free();
        }
    }
    tokens.clear();
}

void release_record(Epoll_overlapped_tcp* record) {
    if (record->socket >= 0) closesocket(record->socket);
    record->socket = -1;
    record->recv_token.free();
    end_assembly(record);
    for (Token& t : record->send_queue) t.free();
    record->send_queue.clear();
    set_queued_bytes(record, 0);
    {
        std::lock_guard<std::recursive_mutex> lock(record->ack_lock);
        for (Token& t : record->ack_queue) t.free();
        record->ack_queue.clear();
    }
    delete_overlapped_tcp(record);
}

void clear_overlapped(Epoll_overlapped_tcp* record) {
    {
        std::lock_guard<std::recursive_mutex> lock(record->send_lock);
        record->torn_down.store(true);
    }
    release_record(record);
}

// ---------------------------------------------------------------------------------------------
// Notices
// ---------------------------------------------------------------------------------------------

Token make_notice(Epoll_overlapped_tcp* record, uint16_t code, int error) {
    Token token;
    proc_alloc_header_force(&token);
    Packet* packet = token.get_header_packet();
    packet->initialize_packet(record->local.ip, steady_clock::now(), DBL_MAX);
    unsigned loopback = ::inet_addr(127, 0, 0, 1);
    bool to_stub = code == c_mccr_tcp_connected_from_client || code == c_mccr_tcp_disconnected_from_client;
    if (to_stub) {
        packet->set_to_stub(record->remote, Address(loopback, record->local.port, record->local.id));
    } else {
        packet->set_to_proxy(Address(loopback, record->gate_port, record->local.id), record->remote);
    }
    packet->initialize_header(0, 0, EMsg::ctrl, code, error);
    return token;
}

void notify(Epoll_overlapped_tcp* record, uint16_t code, int error) {
    std::vector<Token> notice{make_notice(record, code, error)};
    hand_up_all(notice);
}

} // namespace Quon36

// Connection records: queueing, the send and receive steps of established connections,
// acknowledgements of returns, bouncing of queued messages and deferred release.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Sorvelin/_network>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/check.h"
#include "src/Quon/INet_Relay/EPoll/links.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/INet_Relay/EPoll/relay_internal.h"
#include "src/Quon/INet_Relay/EPoll/writer.h"

namespace Quon36 {

std::recursive_mutex ooo;
long ooo_count = 0;

namespace {

// Every live record, under ooo: a shut-down also finds those that no table holds any more (an
// idle pass has taken them out and no thread has come to their end yet).
std::set<Epoll_overlapped_tcp*> g_records;

} // namespace

clock_ns now_ns() {
    return ns_of(steady_clock::now());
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

void for_each_record(void (*visit)(Epoll_overlapped_tcp*)) {
    std::lock_guard<std::recursive_mutex> lock(ooo);
    for (Epoll_overlapped_tcp* record : g_records) visit(record);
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

void arm(Epoll_overlapped_tcp* record, int set, uint32_t mask, bool watch) {
    std::lock_guard<std::recursive_mutex> lock(record->send_lock);
    if (record->torn_down.load(std::memory_order_relaxed) || record->socket < 0) return;
    bool& added = membership(record, set);
    epoll_event ev{};
    ev.events = mask;
    ev.data.u64 = reinterpret_cast<std::uintptr_t>(static_cast<Epoll_overlapped*>(record)) | (watch ? c_watch_tag : 0);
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
    std::lock_guard<std::recursive_mutex> lock(record->send_lock);
    if (established) {
        // The thread that claimed the receive side arms it when it is done.
        if (record->recv_claim.load() == Epoll_overlapped_tcp::c_recv_claimed) return;
        record->recv_claim.store(Epoll_overlapped_tcp::c_recv_free);
    }
    // Frames already read wait in the buffer, which epoll knows nothing of: a writable socket
    // reports at once, and new bytes or the peer's end do otherwise.
    uint32_t pending = record->recv_pending ? uint32_t(EPOLLOUT) : 0u;
    uint32_t mask = established ? uint32_t(EPOLLIN | EPOLLRDHUP | EPOLLONESHOT) | pending : uint32_t(EPOLLIN | EPOLLONESHOT);
    arm(record, epoll_tcp_recv, mask);
}
void arm_send(Epoll_overlapped_tcp* record) { arm(record, epoll_tcp_send, EPOLLOUT | EPOLLONESHOT | EPOLLET); }

// Under send_lock. A parked connection is not read, but its peer's end or an error (a reset, a
// failed write shutting the socket) still has to be seen: the registration waits for those alone,
// tagged so that a pass can tell its event from one of the ordinary arming.
namespace {

void watch_end(Epoll_overlapped_tcp* record) { arm(record, epoll_tcp_recv, EPOLLRDHUP | EPOLLONESHOT, true); }

void park_recv(Epoll_overlapped_tcp* record) {
    record->recv_parked = true;
    watch_end(record);
}

} // namespace

void withdraw(Epoll_overlapped_tcp* record, int set) {
    bool& added = membership(record, set);
    if (!added) return;
    added = false;
    epoll_event ev{};
    epoll_ctl(set, EPOLL_CTL_DEL, record->socket, &ev); // ENOENT/EBADF: already gone
}

// ---------------------------------------------------------------------------------------------
// Bounds shared with the writer
// ---------------------------------------------------------------------------------------------

namespace {

// Data of frames in assembly over every connection.
std::atomic<std::size_t> g_assembling_total{0};

} // namespace

std::atomic<std::size_t> g_unacknowledged_total{0};

std::size_t relay_assembling_bytes() { return g_assembling_total.load(); }
std::size_t relay_unacknowledged() { return g_unacknowledged_total.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// Reads held back for the processor's pipe
// ---------------------------------------------------------------------------------------------

namespace {

// The hold and the connections parked under it, in the order they were parked. A record is
// taken off the list before its release (release_record), so every record listed is alive.
std::mutex g_gate_lock;
bool g_gate_held = false; // under g_gate_lock
std::atomic<bool> g_gate_flag{false};
std::vector<Epoll_overlapped_tcp*> g_gate_parked;

// Under g_gate_lock.
void advance_clocks(Epoll_overlapped_tcp* record, clock_ns now) {
    clock_ns deadline = record->frame_deadline.load(std::memory_order_relaxed);
    if (deadline != 0 && now > record->gate_parked_at)
        record->frame_deadline.store(deadline + (now - record->gate_parked_at), std::memory_order_relaxed);
    if (record->last_recv_clock.load(std::memory_order_relaxed) < now)
        record->last_recv_clock.store(now, std::memory_order_relaxed);
    record->gate_parked_at = now;
}

// Under send_lock, at the end of a read pass stopped by the hold: false when the hold has ended
// meanwhile (the caller arms the socket).
bool park_for_gate(Epoll_overlapped_tcp* record) {
    {
        std::lock_guard<std::mutex> lock(g_gate_lock);
        if (!g_gate_held) return false;
        record->gate_parked = true;
        record->gate_parked_at = now_ns();
        // Its frames wait in the socket from now on.
        if (record->last_recv_clock.load(std::memory_order_relaxed) < record->gate_parked_at)
            record->last_recv_clock.store(record->gate_parked_at, std::memory_order_relaxed);
        g_gate_parked.push_back(record);
    }
    watch_end(record);
    return true;
}

// Whether it was listed.
bool unlist_parked(Epoll_overlapped_tcp* record) {
    std::lock_guard<std::mutex> lock(g_gate_lock);
    if (!record->gate_parked) return false;
    record->gate_parked = false;
    g_gate_parked.erase(std::find(g_gate_parked.begin(), g_gate_parked.end(), record));
    return true;
}

} // namespace

void hold_reads() {
    std::lock_guard<std::mutex> lock(g_gate_lock);
    g_gate_held = true;
    g_gate_flag.store(true);
}

std::vector<Epoll_overlapped_tcp*> release_reads() {
    std::vector<Epoll_overlapped_tcp*> parked;
    std::lock_guard<std::mutex> lock(g_gate_lock);
    g_gate_held = false;
    g_gate_flag.store(false);
    parked.swap(g_gate_parked);
    clock_ns now = now_ns();
    for (Epoll_overlapped_tcp* record : parked) {
        hold_record(record);
        advance_clocks(record, now);
        record->gate_parked = false;
    }
    return parked;
}

void rearm_reads(std::vector<Epoll_overlapped_tcp*>& records) {
    for (Epoll_overlapped_tcp* record : records) {
        arm_recv(record);
        drop_hold(record);
    }
    records.clear();
}

bool reads_held() { return g_gate_flag.load(std::memory_order_relaxed); }

std::size_t relay_reads_parked() {
    std::lock_guard<std::mutex> lock(g_gate_lock);
    return g_gate_parked.size();
}

void recv_watched(Epoll_overlapped_tcp* record, uint32_t events) {
    {
        std::lock_guard<std::recursive_mutex> lock(record->send_lock);
        // Unparked meanwhile (the drain, or the hold's end): the ordinary arming reads on.
        bool parked = std::exchange(record->recv_parked, false);
        if (!unlist_parked(record) && !parked) return;
    }
    recv_established(record, events | EPOLLRDHUP);
}

void advance_parked_clocks(clock_ns now) {
    std::lock_guard<std::mutex> lock(g_gate_lock);
    for (Epoll_overlapped_tcp* record : g_gate_parked) advance_clocks(record, now);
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
    // A return is entered once the write that carried its header is back; one whose
    // acknowledgement comes first is counted by the writer instead.
    std::lock_guard<std::recursive_mutex> send_lock(record->send_lock);
    std::lock_guard<std::recursive_mutex> lock(record->ack_lock);
    if (record->ack_queue.empty()) {
        take_ack(record); // otherwise a peer acknowledging more than it got
        return;
    }
    record->ack_queue.front().free();
    record->ack_queue.pop_front();
    g_unacknowledged_total.fetch_sub(1, std::memory_order_relaxed);
}

void hand_up(Epoll_overlapped_tcp* record, bool accepted) {
    end_assembly(record);
    Token message = record->recv_token;
    record->recv_token.reset();
    Packet* packet = message.get_header_packet();
    // Routing follows the connection, never what the peer wrote.
    packet->header.client_gate_port = accepted ? record->remote.port : 0;
    packet->link = record->link.load(std::memory_order_relaxed);
    if (record->drop_frame) {
        message.free();
    } else {
        pin_arrival(record, message);
        if (send_sdk_(message, packet) != 0) {
            unpin_arrival(record, message);
            message.free();
        }
    }
    record->drop_frame = false;
}

// What to do with a complete header: false when it is a protocol error.
bool completed_header(Epoll_overlapped_tcp* record, bool accepted, steady_clock::time_point arrived) {
    Packet* packet = record->recv_token.get_header_packet();
    packet->determine_arrival_clock(arrived);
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

namespace {

// While reads are held, a pass whose last read was short (its peer had no more waiting) still
// hands this many values up: a peer that sends a few at a time keeps its service.
constexpr int c_held_pass_frames = 8;

// Whether the hold on reads stops at a frame of this type, in a pass whose last read was short
// (`drained`: its peer had no more waiting) after `frames` frames. Returns, acknowledgements and
// heartbeats never enter the pipe and always pass. A request of a peer that sends more than one
// short read brings waits; one that still comes goes on to the admission limit (answered busy
// past it). A value waits also past a few frames of a short read, as nothing else bounds values.
bool held_back(EMsg type, bool drained, int frames) {
    if (type == EMsg::null) return false;
    Msg_role role = msg_family(type).role;
    if (role == Msg_role::request) return !drained;
    if (role == Msg_role::none || role == Msg_role::cancel) return !(drained && frames < c_held_pass_frames);
    return false;
}

// What one pass takes before its connection goes back to the end of the ready list, so that a
// peer sending tiny frames flat out does not keep the others waiting for a whole read budget.
constexpr int c_pass_frames = 64;
constexpr std::size_t c_pass_bytes = 64u << 10;

} // namespace

bool recv_established(Epoll_overlapped_tcp* record, uint32_t events, bool keep) {
    constexpr int c_max_reads = 16;
    // The registration stays after the end of the stream: later events find nothing to do.
    if (record->recv_ended) return false;
    bool accepted = record->type.load() == c_socket_server;
    // An end or error already reported with the event makes no later edge: read up to it.
    bool to_the_end = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    bool drained = false;
    auto lose = [&] {
        record->recv_ended = true;
        record->acks_held = false;
        // Returns handed on are acknowledged before an outgoing link is torn down at once with
        // its queue, whether this pass held the acknowledgements or they wait for their flush.
        write_acks_before_loss(record);
        accepted ? lose_server(record) : lose_client(record);
        return false;
    };
    if (record->overrun.load(std::memory_order_relaxed)) return lose();
    // The frames of one read reach the processor together: one lock and one wake at most.
    Sorvelin::Hand_on_batch batch;
    // The clock is read once per pass: every frame of it arrived by then.
    clock_ns read_clock = 0;
    steady_clock::time_point read_at{};
    // Stopped by the hold on reads with frames left: the connection is parked.
    bool gated = false;
    int frames = 0;
    std::size_t taken = 0;
    for (int reads = 0;;) {
        if (record->torn_down.load(std::memory_order_relaxed)) return false;
        if (record->recv_left == 0 && !record->recv_token.has_data()) {
            // A whole header, not taken yet: a value waits in the buffer while reads are held,
            // unless this pass's short read emptied the socket. A peer that has ended is read to
            // its end: what is left is in its socket already.
            Header const& h = record->recv_token.get_header_packet()->header;
            if (reads_held() && !to_the_end && held_back(h.type, drained, frames)) {
                batch.flush();
                gated = true;
                break;
            }
            // The pass's share is taken: the rest waits for the connection's next turn.
            if (frames >= c_pass_frames || taken >= c_pass_bytes) {
                batch.flush();
                break;
            }
            ++frames;
            taken += sizeof(Header) + h.data_size;
            if (!completed_header(record, accepted, read_clock != 0 ? read_at : steady_clock::now())) return lose();
            continue;
        }
        if (record->recv_buffered_at == record->recv_buffered_end) {
            batch.flush();
            // Every buffered byte is taken before waiting again: epoll knows nothing of them.
            // A short read or EAGAIN leaves the socket empty; a pass cut short by its read budget
            // is reported again when its socket is armed at the end.
            if (drained) break;
            if (record->overrun.load(std::memory_order_relaxed)) return lose();
            // The queue to this peer is at its bound: nothing more is read until it drains, and
            // the drain re-arms the registration. Nothing is left buffered meanwhile. A peer that
            // has ended is read to its end all the same: what is left is in its socket already.
            if (record->recv_paused.load(std::memory_order_relaxed) && !to_the_end) break;
            if (reads == c_max_reads) break;
            bool whole = false;
            ssize_t got = read_some(record, &whole);
            ++reads;
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (got <= 0) return lose();
            drained = !whole && !to_the_end;
            if (read_clock == 0) {
                read_at = steady_clock::now();
                read_clock = ns_of(read_at);
                record->last_recv_clock.store(read_clock, std::memory_order_relaxed);
            }
        } else {
            take_buffered(record);
        }
        if (record->recv_left != 0) continue;
        if (record->recv_token.has_data()) {
            hand_up(record, accepted);
            if (!request_recv_header(record)) return lose();
        }
        // A completed header is taken at the top of the loop.
    }
    // A frame left part-read must be complete in time, however slowly its bytes come.
    bool in_frame = record->recv_token.has_data() || record->recv_left != sizeof(Header);
    if (in_frame && read_clock != 0 && record->frame_deadline.load(std::memory_order_relaxed) == 0) {
        clock_ns allowance = 0;
        if (record->recv_token.has_data())
            allowance = clock_ns{record->recv_token.get_header_packet()->header.data_size} * c_frame_ns_per_byte;
        record->frame_deadline.store(read_clock + SESSION_LIMIT_ + allowance, std::memory_order_relaxed);
    }
    if (std::exchange(record->acks_held, false)) ack_pass_end(record);
    recv_low_water(record, record->recv_token.has_data() ? record->recv_left : 0);
    // The last touch of the receive side in this pass: once armed, another thread may read on.
    // Paused or held, it waits for its peer's end alone until the queue drains (resume_recv) or the
    // hold ends (rearm_reads), unless an overrun came meanwhile: its shut-down must still be read
    // to take the loss path. Held back, frames may be left in the buffer: the next arming asks
    // for an event at once.
    std::lock_guard<std::recursive_mutex> lock(record->send_lock);
    record->recv_pending = record->recv_buffered_at != record->recv_buffered_end ||
                           (record->recv_left == 0 && !record->recv_token.has_data());
    bool overrun = record->overrun.load(std::memory_order_relaxed);
    bool paused = record->recv_paused.load(std::memory_order_relaxed);
    if (keep && !paused && !gated && !overrun && !record->torn_down.load(std::memory_order_relaxed))
        return true;
    record->recv_claim.store(Epoll_overlapped_tcp::c_recv_taken);
    if (paused && !overrun)
        park_recv(record);
    else if (!(gated && !overrun && park_for_gate(record)))
        arm_recv(record);
    return false;
}

// ---------------------------------------------------------------------------------------------
// Teardown
// ---------------------------------------------------------------------------------------------

bool begin_teardown(Epoll_overlapped_tcp* record) {
    std::lock_guard<std::recursive_mutex> lock(record->send_lock);
    return !record->torn_down.exchange(true);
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
    g_unacknowledged_total.fetch_sub(record->ack_queue.size(), std::memory_order_relaxed);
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
    for (Token& t : tokens) pin_names(t);
    hand_up_pinned(tokens);
}

void hand_up_pinned(std::vector<Token>& tokens) {
    for (Token& t : tokens) {
        if (send_sdk_ == nullptr || send_sdk_(t, t.get_header_packet()) != 0) {
            unpin_names(t);
            t.free();
        }
    }
    tokens.clear();
}

void release_record(Epoll_overlapped_tcp* record) {
    unlist_parked(record);
    // A thread still holding the record (a writer, a listing, the heartbeat pass) releases it
    // when it lets go of the last hold.
    if (record->holds.fetch_or(Epoll_overlapped_tcp::c_release_wanted) != 0) return;
    release_now(record);
}

void release_now(Epoll_overlapped_tcp* record) {
    retire_link(record);
    bury_pins(record);
    if (record->socket >= 0) closesocket(record->socket);
    record->socket = -1;
    record->recv_token.free();
    record->loss_notice.free();
    end_assembly(record);
    release_queue(record);
    {
        std::lock_guard<std::recursive_mutex> lock(record->ack_lock);
        for (Token& t : record->ack_queue) t.free();
        g_unacknowledged_total.fetch_sub(record->ack_queue.size(), std::memory_order_relaxed);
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

namespace {

void fill_notice(Epoll_overlapped_tcp* record, Token token, uint16_t code, int error) {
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
    packet->link = record->link.load(std::memory_order_relaxed);
}

} // namespace

Token make_notice(Epoll_overlapped_tcp* record, uint16_t code, int error) {
    Token token;
    proc_alloc_header_force(&token);
    fill_notice(record, token, code, error);
    return token;
}

void notify(Epoll_overlapped_tcp* record, uint16_t code, int error) {
    std::vector<Token> notice{make_notice(record, code, error)};
    hand_up_all(notice);
}

Token reserve_notice() {
    Token token;
    if (eproc_alloc_header_reserved(&token) != 0) return Token();
    return token;
}

void notify_with(Epoll_overlapped_tcp* record, Token notice, uint16_t code, int error) {
    if (!notice.has_header()) return notify(record, code, error);
    fill_notice(record, notice, code, error);
    std::vector<Token> tokens{notice};
    hand_up_all(tokens);
}

} // namespace Quon36

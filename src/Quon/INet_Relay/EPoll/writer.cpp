// The per-connection writer: a connection's send queue, who writes it, and when.
//
// What it owns, per connection (all under the record's send_lock, which is never held across a
// write to the socket): send_queue with its cursors and charges, the bounds on it, `writing` and
// `sending` (who writes), the listings for timed flushes, and the early acknowledgements of the
// write under way. Process-wide: the list of timed flushes and its timer (g_timed_mutex, a leaf).
//
// Who may touch what:
//  - Any thread appends a frame under send_lock and, if the connection is idle, becomes its
//    writer (`writing`); everyone else only appends. The writer gathers the whole queue into one
//    sendmsg under the lock, writes with the lock let go, and takes back what went out under it;
//    only the writer moves the cursors or pops the queue. It loops while more was appended, and
//    hands over to the send thread (`sending`, armed for EPOLLOUT) when the socket is full, when
//    the close marker is at the front, or after c_app_rounds, so no application thread writes
//    others' frames for long.
//  - A thread in a read pass (a Sorvelin::Hand_on_batch open on it) only appends: the
//    connections it wrote to are written once, when the batch is flushed. So does a listener in a
//    run (writer_run_open), but for requests outside Run_requests, until the run ends or the send
//    thread rescues a run stalled in a handler (c_run_rescue).
//  - Under a stream (frames queued less than c_stream_gap apart on an idle connection, or less
//    than c_one_way_gap apart with nothing read from the peer in between) frames are corked:
//    written when c_cork_frames or c_cork_bytes are queued, or by the send thread within
//    c_cork_ns. The first frame after a pause is written at once.
//  - Acknowledgements of returns queued by the receive thread ride the next write to the peer,
//    or are written by the send thread within c_ack_delay, in bursts: every acknowledgement
//    listed in the last half of the delay goes out with the one whose time has come. They count
//    against the bounds like any frame.
//  - Teardown may take the queue while a write is under way: the blocks are kept (orphans) until
//    the writer is back, and the record itself is released only when no thread holds it (a
//    writer, a listing, the heartbeat pass).
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <Sorvelin/_network>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/check.h"
#include "src/Quon/INet_Relay/EPoll/relay_internal.h"
#include "src/Quon/INet_Relay/EPoll/writer.h"

namespace Quon36 {

std::atomic<uint64_t> g_dropped_messages{0};

bool store_half_taken() {
    constexpr std::size_t c_store_blocks = std::size_t(1) << Ref_memory::c_index_bits;
    return gp_memory != nullptr && gp_memory->get_live_blocks_about() >= c_store_blocks / 2;
}

namespace {

// What all connections hold beyond c_backlog_bytes each; touched only by a connection with a
// backlog, so the message path of the others meets no shared counter.
std::atomic<std::size_t> g_backlog_total{0};

std::size_t excess(std::size_t bytes) { return bytes > c_backlog_bytes ? bytes - c_backlog_bytes : 0; }

// Under send_lock.
void set_queued_bytes(Epoll_overlapped_tcp* record, std::size_t bytes) {
    std::size_t before = excess(record->queued_bytes), after = excess(bytes);
    record->queued_bytes = bytes;
    if (after > before) g_backlog_total.fetch_add(after - before, std::memory_order_relaxed);
    if (after < before) g_backlog_total.fetch_sub(before - after, std::memory_order_relaxed);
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

// The front header has gone out whole: from now on the peer may acknowledge it (and may have,
// while the write was under way: take_ack counted that). Under send_lock.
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

// One write gathers at most the system's limit of pieces.
#ifdef IOV_MAX
constexpr std::size_t c_max_iov = IOV_MAX;
#else
constexpr std::size_t c_max_iov = 1024;
#endif
// Rounds a writer makes before it hands over to the send thread: an application thread, and the
// send thread itself before it lets other connections have it.
constexpr int c_app_rounds = 4;
constexpr int c_send_rounds = 16;
// Frames queued this close together on an idle connection make a stream, whose frames are corked;
// so do frames up to c_one_way_gap apart when nothing was read from the peer in between (nobody
// waits for an answer to the last one). The longer gap keeps a thread that writes to many
// connections in turn, paying a write for each, in its streams.
constexpr clock_ns c_stream_gap = 10'000;
constexpr clock_ns c_one_way_gap = 100'000;
// A cork is full at this many frames or bytes queued, and written at once then.
constexpr std::size_t c_cork_frames = c_backlog_messages / 2;
constexpr std::size_t c_cork_bytes = c_backlog_bytes / 2;

bool is_ack_token(Token const& t) {
    return !is_marker(t) && msg_family(get_header(t.header)->header.type).role == Msg_role::return_ack;
}

bool is_acked_return(Token const& t) {
    Msg_family_info const& f = msg_family(get_header(t.header)->header.type);
    return f.role == Msg_role::return_ && f.acknowledged;
}

// What the queue holds from the current cursor on, up to the close marker or `max_iov` pieces
// (and with `acks_only`, up to the first message that is not an acknowledgement), as one gathered
// write; the number of pieces. `returns`: the acknowledged returns among them whose headers are
// not out yet.
std::size_t gather(Epoll_overlapped_tcp* record, iovec* iov, std::size_t max_iov, bool acks_only,
                   uint32_t* returns) {
    std::size_t n_iov = 0;
    bool first = true;
    *returns = 0;
    for (Token const& t : record->send_queue) {
        if (is_marker(t) || n_iov + 2 > max_iov || (acks_only && !is_ack_token(t))) break;
        uint32_t data = data_bytes(t);
        if (first) {
            iov[n_iov++] = {record->send_cursor, record->send_left};
            if (record->header_phase && data != 0) iov[n_iov++] = {get_data(t.data), data};
            if (!record->front_header_out && is_acked_return(t)) ++*returns;
            first = false;
        } else {
            iov[n_iov++] = {get_header(t.header)->get_header(), sizeof(Header)};
            if (data != 0) iov[n_iov++] = {get_data(t.data), data};
            if (is_acked_return(t)) ++*returns;
        }
    }
    return n_iov;
}

bool established(Epoll_overlapped_tcp const* record) {
    int type = record->type.load();
    return type == c_socket_server || type == c_socket_client;
}

// Under send_lock: the send thread takes over the queue. With the relay's threads stopped, the
// next caller writes instead.
void hand_over(Epoll_overlapped_tcp* record) {
    if (record->sending || record->torn_down.load(std::memory_order_relaxed) || !g_threads_running.load()) return;
    record->sending = true;
    arm_send(record);
}

// Under send_lock: an idle connection with something queued gets a writer. True when the caller
// is now that writer (and holds the record); a connection still setting up is the send thread's.
bool claim(Epoll_overlapped_tcp* record) {
    if (record->torn_down.load(std::memory_order_relaxed) || record->writing || record->sending ||
        record->send_queue.empty())
        return false;
    if (!established(record)) {
        hand_over(record);
        return false;
    }
    record->writing = true;
    record->corked = false;
    hold_record(record);
    return true;
}

bool cork_full(Epoll_overlapped_tcp const* record) {
    return record->send_queue.size() >= c_cork_frames || record->queued_bytes >= c_cork_bytes;
}

enum class Writer { application, send_thread, acks_only };

// Writes the queue as its writer (claimed under send_lock, with a hold); the caller holds no lock.
void write_loop(Epoll_overlapped_tcp* record, Writer who) {
    int rounds = who == Writer::send_thread ? c_send_rounds : c_app_rounds;
    bool half_close = false, failed = false;
    std::unique_lock<std::recursive_mutex> lock(record->send_lock);
    for (int round = 0; round < rounds; ++round) {
        if (record->torn_down.load(std::memory_order_relaxed) || record->send_queue.empty()) break;
        if (is_marker(record->send_queue.front())) {
            if (who != Writer::send_thread) break; // handed over below
            record->send_queue.pop_front();
            forget_front(record);
            half_close = true;
            break;
        }
        iovec iov[c_max_iov];
        msghdr msg{};
        msg.msg_iov = iov;
        uint32_t returns = 0;
        msg.msg_iovlen = gather(record, iov, c_max_iov, who == Writer::acks_only, &returns);
        if (msg.msg_iovlen == 0) break;
        record->returns_in_flight = returns;
        int fd = record->socket;
        lock.unlock();
        ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        int err = errno;
        lock.lock();
        if (record->torn_down.load(std::memory_order_relaxed)) break;
        if (sent > 0) advance(record, static_cast<std::size_t>(sent));
        // An acknowledgement counted early that no return of this write took was never ours.
        record->returns_in_flight = 0;
        record->early_acks = 0;
        if (sent > 0) continue;
        if (sent < 0 && err == EINTR) continue;
        if (sent < 0 && (err == EAGAIN || err == EWOULDBLOCK)) break;
        // A failed write is the send thread's to end: another thread hands it over.
        if (who == Writer::send_thread) failed = true;
        break;
    }
    record->writing = false;
    bool torn_down = record->torn_down.load(std::memory_order_relaxed);
    if (torn_down) {
        for (Token& t : record->orphans) t.free();
        record->orphans.clear();
    } else if (!half_close && !failed && !record->send_queue.empty()) {
        // The socket is full, the rounds are used up, or the close marker is next.
        hand_over(record);
    }
    lock.unlock();
    bool end_after = false;
    if (!torn_down && (half_close || failed)) {
        // Shutting both ways after a failure makes the receive side of an outgoing link find the
        // end and bounce the queue; the accepting side is done once its half-close is out (the
        // connecting side waits for the stub to close its end) or its write failed.
        shutdown(record->socket, half_close ? SHUT_WR : SHUT_RDWR);
        end_after = record->type.load() == c_socket_server;
    }
    if (end_after) end_accepted(record);
    drop_hold(record);
}

// ---------------------------------------------------------------------------------------------
// Timed flushes: the send thread writes corks and acknowledgements whose time has come
// ---------------------------------------------------------------------------------------------

struct Timed {
    Epoll_overlapped_tcp* record;
    clock_ns due;
};
// Each list has one delay, so each is oldest first; under g_timed_mutex, as are the timer's
// setting (g_armed, 0 when not set) and its descriptor's life.
std::mutex g_timed_mutex;
std::deque<Timed> g_corks, g_acks;
clock_ns g_armed = 0;
int g_timer_fd = -1;
Epoll_overlapped g_timer_tag(-1, c_socket_udp, Address());

// Under g_timed_mutex. A one-shot timer set a little while ahead, not a write.
void set_timer(clock_ns due) {
    g_armed = due;
    if (g_timer_fd < 0) return;
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(due / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(due % 1'000'000'000);
    QUON_CHECK(timerfd_settime(g_timer_fd, TFD_TIMER_ABSTIME, &spec, nullptr) == 0);
}

// The record is held for the listing; the caller holds no lock.
void list_timed(Epoll_overlapped_tcp* record, bool ack, clock_ns due) {
    std::lock_guard<std::mutex> lock(g_timed_mutex);
    (ack ? g_acks : g_corks).push_back({record, due});
    if (g_armed == 0 || due < g_armed) set_timer(due);
}

enum class Listing { pass, cork, ack };

// The listing's time has come: the connection gets a writer unless it has one, on this thread.
void flush_listed(Epoll_overlapped_tcp* record, Listing which, Writer who) {
    bool write = false;
    {
        std::lock_guard<std::recursive_mutex> lock(record->send_lock);
        bool& listed = which == Listing::pass ? record->pass_listed
                       : which == Listing::cork ? record->cork_listed
                                                : record->ack_listed;
        listed = false;
        // Whoever writes next takes everything queued.
        record->corked = false;
        write = claim(record);
    }
    if (write) write_loop(record, who);
    drop_hold(record);
}

// The connections this thread wrote to in its read pass, written when its batch is flushed.
thread_local std::vector<Epoll_overlapped_tcp*> t_pass;

void flush_pass(void*) {
    std::vector<Epoll_overlapped_tcp*> listed;
    listed.swap(t_pass);
    for (Epoll_overlapped_tcp* record : listed) flush_listed(record, Listing::pass, Writer::application);
}

// ---------------------------------------------------------------------------------------------
// Runs: a listener running what its read turn brought holds its writes until the run ends
// ---------------------------------------------------------------------------------------------

// A thread's run. `held` and `open` under `mutex`, which the run's thread takes per write it
// holds and the send thread when it rescues the run; `since` (when it last took a message) is
// written by the run's own thread only.
struct Run {
    std::mutex mutex;
    std::vector<Epoll_overlapped_tcp*> held;
    bool open = false;
    std::atomic<bool> rescued{false};
    std::atomic<clock_ns> since{0};
};

// Every thread's run, for the send thread's rescue; a run is listed from its first opening to its
// thread's end. g_runs_mutex is taken before a run's mutex.
std::mutex g_runs_mutex;
std::vector<Run*> g_runs;
// The send thread's timer looks at the runs while this is set (see watch_runs).
std::atomic<bool> g_runs_watched{false};
clock_ns g_run_due = 0; // under g_timed_mutex

struct Run_owner {
    Run* run = nullptr;
    ~Run_owner() {
        if (run == nullptr) return;
        std::lock_guard<std::mutex> lock(g_runs_mutex);
        g_runs.erase(std::find(g_runs.begin(), g_runs.end(), run));
        delete run;
    }
};
thread_local Run_owner t_run;
// This thread's run is open, as far as it knows (the rescue may have closed it since): the
// appends of a thread with no run open take no lock for it.
thread_local bool t_run_open = false;
// The run holds this thread's requests too (Run_requests).
thread_local bool t_run_requests = false;

void (*g_run_rescued)() = nullptr;

// Under send_lock: this thread's run holds the record's frames.
bool run_lists(Epoll_overlapped_tcp* record) {
    if (!t_run_open || !record->pass_listed) return false;
    Run* run = t_run.run;
    std::lock_guard<std::mutex> lock(run->mutex);
    return run->open && std::find(run->held.begin(), run->held.end(), record) != run->held.end();
}

// Under send_lock: the frame waits for the end of this thread's run, which lists the record.
bool run_holds(Epoll_overlapped_tcp* record) {
    if (!t_run_open) return false;
    Run* run = t_run.run;
    std::lock_guard<std::mutex> lock(run->mutex);
    if (!run->open) return false;
    run->held.push_back(record);
    record->pass_listed = true;
    hold_record(record);
    return true;
}

void write_all(std::vector<Epoll_overlapped_tcp*> const& held, Writer who) {
    for (Epoll_overlapped_tcp* record : held) flush_listed(record, Listing::pass, who);
}

void write_held(Run* run, bool end) {
    std::vector<Epoll_overlapped_tcp*> held;
    {
        std::lock_guard<std::mutex> lock(run->mutex);
        held.swap(run->held);
        if (end) run->open = false;
    }
    write_all(held, Writer::application);
}

// The send thread's timer looks at the runs at `due`.
void watch_runs(clock_ns due) {
    std::lock_guard<std::mutex> lock(g_timed_mutex);
    if (g_run_due == 0 || due < g_run_due) g_run_due = due;
    if (g_armed == 0 || due < g_armed) set_timer(due);
}

// On the send thread: runs that took no message for c_run_rescue lose their hold on their writes,
// which go now, and the processor hears of it. The earliest time another run is due for it, or 0.
clock_ns rescue_runs(clock_ns now) {
    // The records taken from the runs are held by their listing: written after the lock.
    std::vector<Epoll_overlapped_tcp*> held;
    bool any = false;
    clock_ns next = 0;
    void (*hook)() = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_runs_mutex);
        hook = g_run_rescued;
        for (Run* run : g_runs) {
            std::lock_guard<std::mutex> run_lock(run->mutex);
            if (!run->open) continue;
            clock_ns const due = run->since.load(std::memory_order_relaxed) + c_run_rescue;
            if (due > now) {
                if (next == 0 || due < next) next = due;
                continue;
            }
            run->open = false;
            run->rescued.store(true, std::memory_order_relaxed);
            held.insert(held.end(), run->held.begin(), run->held.end());
            run->held.clear();
            any = true;
        }
    }
    write_all(held, Writer::send_thread);
    if (any && hook != nullptr) hook();
    return next;
}

// Under send_lock, after a message was appended: how it starts.
Start start_after_append(Epoll_overlapped_tcp* record, clock_ns now, Msg_role role) {
    Start start;
    bool const return_ = role == Msg_role::return_;
    bool const request = role == Msg_role::request && !t_run_requests;
    // A handler's request may be waited for by its handler (an await flushes; a wait of the
    // application's own does not): it goes now, with whatever this thread's run holds for the peer.
    if (request && run_lists(record)) {
        start.kind = Start::run_flush;
        return start;
    }
    clock_ns gap = now - record->last_append;
    // A return is not held for the longer gap: written later by the send thread, it could be
    // entered as sent only after an idle drop that has already reported the connection lost.
    bool one_way = !return_ && record->last_recv_clock.load(std::memory_order_relaxed) < record->last_append;
    bool stream = gap < c_stream_gap || (one_way && gap < c_one_way_gap);
    record->last_append = now;
    bool threads = g_threads_running.load();
    // Handed over while the relay's threads were stopping: nobody is left to take it.
    if (!threads) record->sending = false;
    if (record->writing || record->sending || record->pass_listed || record->torn_down.load(std::memory_order_relaxed))
        return start;
    if (Sorvelin::Hand_on_batch* batch = Sorvelin::Hand_on_batch::current()) {
        // In a read pass: written once, when the pass hands on what it read.
        if (batch->defer(&t_pass, flush_pass)) {
            t_pass.push_back(record);
            record->pass_listed = true;
            hold_record(record);
            // The batch's contract (flushed before its thread waits for anything) bounds the wait.
            return start;
        }
    } else if (!request && run_holds(record)) {
        // Written when the run ends, or by the send thread's rescue of a run that lasts.
        return start;
    } else if (record->corked ? !cork_full(record) : stream && threads && !cork_full(record) && established(record)) {
        record->corked = true;
        if (!record->cork_listed) {
            record->cork_listed = true;
            hold_record(record);
            start.kind = Start::cork;
            start.due = now + c_cork_ns;
        }
        return start;
    }
    if (claim(record)) start.kind = Start::write;
    return start;
}

} // namespace

void hold_record(Epoll_overlapped_tcp* record) { record->holds.fetch_add(1); }

void drop_hold(Epoll_overlapped_tcp* record) {
    if (record->holds.fetch_sub(1) == (Epoll_overlapped_tcp::c_release_wanted | 1)) release_now(record);
}

void release_queue(Epoll_overlapped_tcp* record) {
    for (Token& t : record->send_queue) t.free();
    record->send_queue.clear();
    for (Token& t : record->orphans) t.free();
    record->orphans.clear();
    set_queued_bytes(record, 0);
}

bool take_ack(Epoll_overlapped_tcp* record) {
    if (record->early_acks >= record->returns_in_flight) return false;
    ++record->early_acks;
    return true;
}

bool wait_ack(Epoll_overlapped_tcp* record, Token token, Packet* packet) {
    Msg_family_info const& f = msg_family(packet->header.type);
    if (f.role != Msg_role::return_ || !f.acknowledged) return false;
    bool past_bound = false;
    {
        std::lock_guard<std::recursive_mutex> lock(record->ack_lock);
        if (record->early_acks > 0) {
            // Its acknowledgement came while the write that carried it was under way.
            --record->early_acks;
            --record->returns_in_flight;
            return true;
        }
        Token entry;
        entry.set_header(token);
        record->ack_queue.push_back(entry);
        std::size_t const total = g_unacknowledged_total.fetch_add(1, std::memory_order_relaxed) + 1;
        std::size_t const mine = record->ack_queue.size();
        past_bound = mine > c_max_unacknowledged ||
                     (mine > c_unacknowledged_share && (total > c_max_unacknowledged_total || store_half_taken()));
    }
    if (past_bound) end_overrun(record);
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
    if (how == Send_start::send_thread && !record->writing) hand_over(record);
    return true;
}

void ack_pass_end(Epoll_overlapped_tcp* record) {
    clock_ns due = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(record->send_lock);
        // A write under way, armed or listed takes them along.
        if (record->torn_down.load(std::memory_order_relaxed) || record->writing || record->sending ||
            record->pass_listed || record->cork_listed || record->ack_listed || record->send_queue.empty())
            return;
        record->ack_listed = true;
        hold_record(record);
        due = now_ns() + c_ack_delay;
    }
    list_timed(record, true, due);
}

void write_acks_before_loss(Epoll_overlapped_tcp* record) {
    // A write under way carries only what it gathered: the acknowledgements queued since then
    // wait for it to come back (it makes no blocking call), then go from here.
    clock_ns const give_up = now_ns() + c_writer_wait;
    for (int tries = 0;; ++tries) {
        {
            std::lock_guard<std::recursive_mutex> lock(record->send_lock);
            if (record->torn_down.load(std::memory_order_relaxed) || record->send_queue.empty() ||
                !is_ack_token(record->send_queue.front()))
                return;
            if (!record->writing) {
                record->writing = true;
                hold_record(record);
                break;
            }
        }
        if (now_ns() > give_up) return;
        if (tries < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    write_loop(record, Writer::acks_only);
}

void finish_start(Epoll_overlapped_tcp* record, Start start) {
    if (start.kind == Start::write) write_loop(record, Writer::application);
    if (start.kind == Start::run_flush) writer_run_flush();
    if (start.kind == Start::cork) list_timed(record, false, start.due);
}

int writer_open() {
    std::lock_guard<std::mutex> lock(g_timed_mutex);
    g_timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (g_timer_fd < 0) return errno;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.ptr = &g_timer_tag;
    if (epoll_ctl(epoll_tcp_send, EPOLL_CTL_ADD, g_timer_fd, &ev) != 0) {
        int err = errno;
        close(g_timer_fd);
        g_timer_fd = -1;
        return err;
    }
    g_armed = 0;
    g_run_due = 0;
    g_runs_watched.store(false);
    return 0;
}

void writer_close() {
    std::vector<Timed> left;
    {
        std::lock_guard<std::mutex> lock(g_timed_mutex);
        for (auto* list : {&g_corks, &g_acks}) {
            left.insert(left.end(), list->begin(), list->end());
            list->clear();
        }
        if (g_timer_fd >= 0) close(g_timer_fd);
        g_timer_fd = -1;
        g_armed = 0;
    }
    for (Timed const& t : left) {
        {
            std::lock_guard<std::recursive_mutex> lock(t.record->send_lock);
            t.record->cork_listed = t.record->ack_listed = false;
        }
        drop_hold(t.record);
    }
}

bool is_writer_timer(void const* tag) { return tag == &g_timer_tag; }

void flush_timed() {
    std::vector<std::pair<Timed, Listing>> due;
    bool check_runs = false;
    {
        std::lock_guard<std::mutex> lock(g_timed_mutex);
        if (g_timer_fd >= 0) {
            uint64_t expired = 0;
            ssize_t got = read(g_timer_fd, &expired, sizeof expired);
            vq_ignore(got);
        }
        clock_ns now = now_ns();
        for (auto* list : {&g_corks, &g_acks}) {
            // Acknowledgements listed in the last half of the delay go along: under many quiet
            // connections each would otherwise take a timer and a write of its own, and wake its
            // peer's reader once per acknowledgement instead of once per burst.
            clock_ns const horizon = list == &g_acks ? now + c_ack_delay / 2 : now;
            while (!list->empty() && list->front().due <= horizon) {
                due.emplace_back(list->front(), list == &g_corks ? Listing::cork : Listing::ack);
                list->pop_front();
            }
        }
        check_runs = g_run_due != 0 && g_run_due <= now;
        if (check_runs) g_run_due = 0;
        clock_ns next = g_run_due;
        for (auto* list : {&g_corks, &g_acks})
            if (!list->empty() && (next == 0 || list->front().due < next)) next = list->front().due;
        g_armed = 0;
        if (next != 0) set_timer(next);
    }
    for (auto const& [t, which] : due) flush_listed(t.record, which, Writer::send_thread);
    if (!check_runs) return;
    // Cleared before the look: a run opened after it finds the flag clear and sets the timer.
    g_runs_watched.store(false);
    clock_ns const next = rescue_runs(now_ns());
    if (next != 0 && !g_runs_watched.exchange(true)) watch_runs(next);
}

void writer_run_open() {
    Run_owner& owner = t_run;
    if (owner.run == nullptr) {
        owner.run = new Run;
        std::lock_guard<std::mutex> lock(g_runs_mutex);
        g_runs.push_back(owner.run);
    }
    Run* run = owner.run;
    clock_ns const now = now_ns();
    {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->open = true;
        run->rescued.store(false, std::memory_order_relaxed);
        run->since.store(now, std::memory_order_relaxed);
    }
    t_run_open = true;
    if (!g_runs_watched.exchange(true)) watch_runs(now + c_run_rescue);
}

Run_requests::Run_requests(bool hold) : previous_(std::exchange(t_run_requests, hold)) {}
Run_requests::~Run_requests() { t_run_requests = previous_; }

void writer_run_progress(steady_clock::time_point now) {
    if (Run* run = t_run.run) run->since.store(ns_of(now), std::memory_order_relaxed);
}

bool writer_run_rescued() {
    Run* run = t_run.run;
    return run != nullptr && run->rescued.load(std::memory_order_relaxed);
}

void writer_run_flush() {
    // Every await calls this: a thread with no run open takes no lock.
    if (t_run_open) write_held(t_run.run, false);
}

void writer_run_close() {
    t_run_open = false;
    if (Run* run = t_run.run) write_held(run, true);
}

void set_run_rescued(void (*rescued)()) {
    std::lock_guard<std::mutex> lock(g_runs_mutex);
    g_run_rescued = rescued;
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
std::size_t relay_backlog_bytes() { return g_backlog_total.load(); }

int queue_message(Epoll_overlapped_tcp* record, Token token, Packet* packet, uint16_t gate, Start* start) {
    std::lock_guard<std::recursive_mutex> lock(record->send_lock);
    return queue_message_locked(record, token, packet, gate, start);
}

int queue_message_locked(Epoll_overlapped_tcp* record, Token token, Packet* packet, uint16_t gate,
                         Start* start) {
    *start = Start();
    uint32_t size = packet->header.data_size;
    if (size > c_max_message_size || (size != 0 && get_data_size(token.data) < size)) return QUON_ERR_TOO_BIG_SIZE_;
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
    clock_ns now = now_ns();
    record->last_send_clock.store(now);
    packet->set_client_gate_port(gate);
    if (!queue_token(record, token, Send_start::here)) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    *start = start_after_append(record, now, msg_family(packet->header.type).role);
    return 0;
}

void queue_close_marker(Epoll_overlapped_tcp* record) { queue_token(record, Token()); }

void request_send_hearbeat(Epoll_overlapped_tcp* record) {
    std::lock_guard<std::recursive_mutex> lock(record->send_lock);
    // A queue that holds anything already keeps the peer's receive clock moving once it drains;
    // it is started if nobody has yet. What a writer has under way may already be out, so a
    // heartbeat then goes behind it.
    if (!record->send_queue.empty() && !record->writing) return hand_over(record);
    if (record->closing) return;
    Token beat;
    beat.set_header(heartbeat_token);
    if (!queue_token(record, beat)) beat.free();
}

void send_established(Epoll_overlapped_tcp* record) {
    {
        std::lock_guard<std::recursive_mutex> lock(record->send_lock);
        if (record->torn_down.load(std::memory_order_relaxed)) return;
        record->sending = false;
        // A writer at work hands over again if it leaves anything.
        if (!claim(record)) return;
    }
    write_loop(record, Writer::send_thread);
}

std::vector<Token> clear_send_q(Epoll_overlapped_tcp* record) {
    std::vector<Token> bounced;
    bool accepted = record->type.load() == c_socket_server || record->type.load() == c_socket_accept;
    // The front went out in part and was cancelled, or acknowledged.
    bool answered = record->front_cancelled;
    if (record->front_header_out && record->front_acked) {
        // Its entry was the newest: once the entries are all taken, the peer has acknowledged it,
        // whatever of its data is still queued.
        std::lock_guard<std::recursive_mutex> ack_lock(record->ack_lock);
        answered = answered || record->ack_queue.empty();
    }
    // Returns of a write still under way (or cut short by the teardown) whose acknowledgements
    // have come, in order, went out and were taken: they are not bounced.
    uint32_t taken = record->early_acks;
    bool front = true;
    // A write under way may still read the blocks: they go when it is back.
    auto discard = [record](Token& t) {
        if (record->writing)
            record->orphans.push_back(t);
        else
            t.free();
    };
    for (Token& t : record->send_queue) {
        if (is_marker(t)) continue;
        bool const header_was_out = std::exchange(front, false) && record->front_header_out;
        if (std::exchange(answered, false)) {
            discard(t);
            continue;
        }
        if (taken > 0 && !header_was_out && is_acked_return(t)) {
            --taken;
            discard(t);
            continue;
        }
        if (!record->writing) t.free_data();
        Token bounce = make_backward_error(*t.get_header_packet(), QUON_ERR_NOT_CONNECTED_TCP_);
        if (bounce.has_header()) {
            // Back to whoever sent it: a stub (non-zero gate port) or a proxy (0).
            bounce.get_header_packet()->header.client_gate_port = accepted ? record->remote.port : 0;
            bounced.push_back(bounce);
        }
        discard(t);
    }
    record->send_queue.clear();
    set_queued_bytes(record, 0);
    forget_front(record);
    record->sending = false;
    return bounced;
}

} // namespace Quon36

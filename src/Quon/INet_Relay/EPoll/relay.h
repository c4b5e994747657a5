// The network relay: epoll-driven TCP transport between processes.
//
// Lock order, outer to inner: g_listen_map_lock (held around an accept), then a table lock
// (g_establish_server_map_lock or g_client_lock, never both), a record's send_lock, its ack_lock,
// then ooo, then a record's pin_lock; the mutex of the names (ids.cpp), a link handle's slot lock
// and the list of free handles (links.cpp) are leaves. Messages the relay hands up through
// send_sdk_ leave with no send_lock held.
//
// Record lifetime: a record is torn down once (whichever thread sees the end first), taken out of
// every table, shut down and removed from every epoll set; its memory and descriptor are released
// only after every relay thread has gone round its loop since (and every thread that took a turn
// at the receive set then has ended that turn), so an event already taken for it never touches
// freed memory or a reused descriptor.
#pragma once

#include <Quon36/Quon>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "core/packet.h"

namespace Quon36 {

enum enum_socket_type : int {
    c_socket_udp = 0,
    c_socket_listen = 1,
    c_socket_accept = 2,
    c_socket_connect = 3,
    c_socket_server = 4,
    c_socket_client = 5,
};

using clock_ns = int64_t; // steady clock, nanoseconds since its epoch
clock_ns now_ns();
inline clock_ns ns_of(steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A counted name (a peer's id, a stub's or a proxy's own name) that addresses point at; the text
// stays while any Id_ref holds it. Empty for a null text.
struct Id_text;
class Id_ref {
public:
    Id_ref() = default;
    explicit Id_ref(char const* text);
    Id_ref(Id_ref const& other);
    Id_ref& operator=(Id_ref const& other);
    ~Id_ref();
    char const* c_str() const;

private:
    Id_text* text_ = nullptr;
};

struct Epoll_overlapped {
    int socket;
    std::atomic<int> type;
    Address local;
    Id_ref local_name; // what local.id points at
    // Bumped before every arming and read when an event is taken: epoll hands the record from
    // one thread to another, and this makes that hand-over visible to the memory model.
    std::atomic<uint64_t> published{0};
    Epoll_overlapped(int s, enum_socket_type t, Address l) : socket(s), type(t), local(l) {}
};

struct Epoll_overlapped_ex : Epoll_overlapped {
    Token recv_token;
    std::deque<Token> send_queue; // an empty token is the close marker
    std::recursive_mutex send_lock;
    bool sending = false;
    std::atomic<clock_ns> last_recv_clock{0};
    char* recv_cursor = nullptr;
    uint32_t recv_left = 0;
    std::atomic<clock_ns> last_send_clock{0};
    char* send_cursor = nullptr;
    uint32_t send_left = 0;
    Epoll_overlapped_ex(int s, enum_socket_type t, Address l) : Epoll_overlapped(s, t, l) {}
};

struct Epoll_overlapped_tcp : Epoll_overlapped_ex {
    // Received bytes not yet taken by a frame: one read brings in as many frames as are waiting.
    static constexpr std::size_t c_recv_buffer = 16384;
    std::unique_ptr<char[]> recv_buffer; // made on first use
    std::size_t recv_buffered_at = 0;
    std::size_t recv_buffered_end = 0;
    int recv_low_water = 1; // the socket's SO_RCVLOWAT; the receive side's
    Address remote;
    Id_ref remote_name; // what remote.id points at, once the peer's block has come
    uint16_t gate_port = 0;
    Tcp_header server_init_block;
    Tcp_header client_init_block;
    bool header_phase = false;
    bool closing = false;
    std::deque<Token> ack_queue;
    std::recursive_mutex ack_lock;

    // What send_queue holds, charged as each message's header and data blocks; under send_lock.
    std::size_t queued_bytes = 0;
    // The queue is at its bound: the peer's frames are not read until it drains (set and cleared
    // under send_lock, read by the receive thread), and since when.
    std::atomic<bool> recv_paused{false};
    std::atomic<clock_ns> paused_since{0};
    // A read pass ended paused and armed the socket for the peer's end or an error alone: the
    // drain (or one of those) arms it again for reading. Under send_lock.
    bool recv_parked = false;
    // The last read pass left frames unread in the buffer (or a header not taken yet): the next
    // arming asks for an event at once rather than waiting for new bytes. Under send_lock.
    bool recv_pending = false;
    // Left unread while the processor's pipe is past its high-water mark (see hold_reads), and
    // since when its receive clocks were last moved on; under the gate's own lock.
    bool gate_parked = false;
    clock_ns gate_parked_at = 0;
    // The last write that took bytes off the queue.
    std::atomic<clock_ns> last_written{0};
    // The connection is to be ended: a control message found its queue past every bound. Set
    // under send_lock before the socket is shut down; the receive thread then takes the loss path.
    std::atomic<bool> overrun{false};
    // When the frame being received must be complete (0 between frames), and what it has taken
    // of the process's budget for frames in assembly; the receive thread's.
    std::atomic<clock_ns> frame_deadline{0};
    uint32_t assembling = 0;
    // Messages refused because the queue was at its bound (see queue_message).
    std::atomic<uint64_t> dropped{0};
    // Set once by whichever thread ends the connection; guarded by send_lock for arming.
    std::atomic<bool> torn_down{false};
    // The front message's header has gone out whole and, if it is an acknowledged return, it is
    // in ack_queue (the peer may acknowledge it from then on); the idle drop has answered it.
    bool front_header_out = false;
    bool front_acked = false;
    bool front_cancelled = false;
    // The idle drop has ended the receive side: no acknowledgement can come any more, so returns
    // that go out while the queue drains are cancelled when the record goes; under ack_lock.
    bool acks_ended = false;
    // Which epoll sets hold the socket; changed under send_lock.
    bool in_init_set = false, in_recv_set = false, in_send_set = false;
    // The frame being received is read but not handed up (a control message from the wire).
    bool drop_frame = false;
    // The receive side has met the end of its stream or an error; the receive thread's alone.
    bool recv_ended = false;
    // Acknowledgements queued held by the receive thread, to start when its read is handed on.
    bool acks_held = false;
    // The writer's (writer.cpp), under send_lock: a thread writes the queue with the lock let go;
    // the acknowledged returns of that write whose headers were not yet out, and acknowledgements
    // that came for them before the write was taken back; the flushes the record is listed for;
    // when a frame was last queued; blocks taken off the queue by a teardown during a write.
    bool writing = false;
    uint32_t returns_in_flight = 0;
    uint32_t early_acks = 0;
    bool pass_listed = false;
    bool corked = false; // frames of a stream are held for the cork's flush
    bool cork_listed = false;
    bool ack_listed = false;
    clock_ns last_append = 0;
    std::vector<Token> orphans;
    // Threads that use the record outside every table and lock, and c_release_wanted once its
    // release is due: the release waits for the last of them.
    static constexpr unsigned c_release_wanted = 1u << 30;
    std::atomic<unsigned> holds{0};
    // Header blocks of messages this connection handed up that the processor may still read, each
    // with a reference of ours: they point at this record's names, which outlive the record while
    // any of them is held (ids.cpp). Under pin_lock: the receive side pins, housekeeping prunes.
    std::mutex pin_lock;
    std::vector<unsigned> pinned;
    std::size_t pin_cursor = 0;
    // The handle senders keep to reach this connection (links.cpp), and whether it is listed in
    // its established table now.
    std::atomic<uint32_t> link{0};
    std::atomic<bool> listed{false};
    // Who reads the receive side of an established connection: nobody yet (armed for reading,
    // no event taken), a turn at the set (or a parking: whoever arms it next), or a thread that
    // awaits its reply on this connection and arms it again when done (receive.cpp). Made
    // `claimed` and left again under send_lock; a turn's event for a claimed record is dropped.
    static constexpr uint8_t c_recv_free = 0, c_recv_taken = 1, c_recv_claimed = 2;
    std::atomic<uint8_t> recv_claim{c_recv_taken};
    // A connect is resolved once, by the init thread or by the connect time-out.
    std::atomic<bool> connect_resolved{false};
    // When an accepted connection arrived (its whole set-up must fit the limit, however slowly
    // the peer trickles bytes), and when its receive side ended while its queue still drains.
    clock_ns setup_since = 0;
    clock_ns drain_since = 0;
    // The link's 0x8007 went up, so its end is reported too; under g_client_lock.
    bool reported_up = false;
    // An outgoing link's local port, set once before the record is in any table.
    uint16_t bound_port = 0;
    // An accepted connection's loss notice, taken when it was established: reporting the loss
    // under the table lock never waits for memory.
    Token loss_notice;
    Epoll_overlapped_tcp(int s, enum_socket_type t, Address l, Address r)
        : Epoll_overlapped_ex(s, t, l), remote(r) {}
};

// ---------------------------------------------------------------------------------------------
// Globals
// ---------------------------------------------------------------------------------------------
using Send_sdk = int (*)(Token, Packet*);
extern Send_sdk send_sdk_;
extern Token heartbeat_token;
extern Packet* heartbeat_pkt;

extern int epoll_tcp_init, epoll_tcp_recv, epoll_tcp_send, epoll_udp_recv, epoll_udp_send;

extern std::map<unsigned short, int> g_listen_map;
extern std::recursive_mutex g_listen_map_lock;
// Established accepted connections, by the peer's address and the port of the stub it reached:
// one peer may reach several stubs of this process from one local port.
struct Accepted_key {
    Address peer;
    unsigned short stub_port;
};
inline bool operator<(Accepted_key a, Accepted_key b) {
    return a.peer < b.peer || (!(b.peer < a.peer) && a.stub_port < b.stub_port);
}
inline Accepted_key accepted_key(Epoll_overlapped_tcp const* record) { return {record->remote, record->local.port}; }
extern std::map<Accepted_key, Epoll_overlapped_tcp*> g_establish_server_map;
extern std::recursive_mutex g_establish_server_map_lock;
extern std::map<Address, Epoll_overlapped_tcp*> g_connect_map;
extern std::map<Address, Epoll_overlapped_tcp*> g_establish_client_map;
extern std::map<Address, Epoll_overlapped_tcp*> g_connect_fail_map;
extern std::recursive_mutex g_client_lock;

extern std::recursive_mutex ooo;
extern long ooo_count;

// Configuration (read from the ini file at start-up).
extern bool g_auto_disconnect;
extern bool g_server_socket_reuse;
extern int g_listen_backlog;
extern bool g_server_linger_use;
extern int g_server_linger_time;
extern bool g_server_nagle_off_use;
extern bool g_client_linger_use;
extern int g_client_linger_time;
extern bool g_client_nagle_off_use;

constexpr clock_ns SESSION_LIMIT_ = 8'000'000'000LL;
// Links the once-a-second pass over a connection table looks at under one hold of its lock: a
// send waits behind one share at most, never behind the whole table of thousands of links.
constexpr std::size_t c_pass_share = 256;

// ---------------------------------------------------------------------------------------------
// Interface
// ---------------------------------------------------------------------------------------------
int initialize_inet(Send_sdk send_sdk);
void start_inet();
void stop_inet();
void finalize_inet();

int add_server(Address* address);
void del_server(Address address);
int add_client(Address stub, char const* id);
void del_client(Address stub);
unsigned short get_gate_port_of_local(Address stub);

// 0: the relay took the token. QUON_ERR_OBJECT_IS_NOT_EXIST_: no established connection (or a
// closing one); QUON_ERR_TOO_BIG_SIZE_: the header announces more data than the token holds. The
// caller keeps the token unless 0.
// packet->link, when set, names the connection to try first (an answer carries the one its
// request came on); it only saves the search. `learned`, when given, receives the handle of the
// connection found (0 for none), for the caller to set on its next message.
int send_tcp_client(Address stub, Token token, Packet* packet, uint32_t* learned = nullptr);
// The stub that sends is packet->src.port: its own connection to `proxy` carries the message. A
// stub without one (the proxy is connected to another stub of the process), or a source port of 0,
// takes the proxy's connection to the stub of the lowest port.
int send_tcp_server(Address proxy, Token token, Packet* packet, uint32_t* learned = nullptr);

// Housekeeping, once a second from the processor's timer.
void inet_interval_event();
void timer_cancel_connect(clock_ns now);
void timer_shutdown_server(clock_ns now);
void timer_shutdown_client(clock_ns now);

void print_client();
void print_server();
void print_inet();

// Live TCP records (including those waiting to be released), for tests and leak checks.
long live_tcp_records();
// Ids (peers' and local names) held by records or by messages handed up, for the same checks.
long live_ids();

// ---------------------------------------------------------------------------------------------
// Internals shared by the relay's files
// ---------------------------------------------------------------------------------------------
Epoll_overlapped_tcp* new_overlapped_tcp(int socket, enum_socket_type type, Address local, Address remote);
void delete_overlapped_tcp(Epoll_overlapped_tcp* record);
// The record's own name: `local.id` then points at a counted copy of `text`.
void name_local(Epoll_overlapped* record, char const* text);

// True when the message is an acknowledged return and has been entered in ack_queue.
bool wait_ack(Epoll_overlapped_tcp* record, Token token, Packet* packet);
void request_send_hearbeat(Epoll_overlapped_tcp* record);
// How a queued token starts on an idle connection: by the send thread; by the caller once it
// holds no lock (a message of the interface, see writer.h); or held, for an acknowledgement that
// rides the next write or leaves within its delay (ack_pass_end).
enum class Send_start { send_thread, here, held };
// Queues a token (a message, heartbeat, acknowledgement or the close marker); false when the
// record is already torn down (the caller keeps the token). Under send_lock or not.
bool queue_token(Epoll_overlapped_tcp* record, Token token, Send_start how = Send_start::send_thread);
void queue_close_marker(Epoll_overlapped_tcp* record);
// What one connection may hold queued to send, whoever queues it (frames and bytes, each message
// charged its header and data blocks). Messages of the interface are refused past the first bound
// (the caller keeps them; a request's sender sees QUON_ERR_BUSY_LOCALHOST_), and from then until
// the queue has no backlog left the peer's frames are not read. Link control and acknowledgements
// go on to the second; one that finds the queue past it ends the connection, as does a queue at
// its bound that makes no progress for SESSION_LIMIT_.
constexpr std::size_t c_max_queued_messages = 16384;
constexpr std::size_t c_max_queued_bytes = 32u << 20;
constexpr std::size_t c_control_headroom_messages = 2048;
constexpr std::size_t c_control_headroom_bytes = 1u << 20;
// A queue of this many messages or bytes is a backlog. A connection with one is refused as well
// once half the block store is live, or once the backlogs of all connections together (what each
// holds beyond these bytes) reach c_max_backlog_total: the process's total stays bounded however
// many peers stop reading, while a connection without a backlog is never refused for others.
constexpr std::size_t c_backlog_messages = 64;
constexpr std::size_t c_backlog_bytes = 64u << 10;
constexpr std::size_t c_max_backlog_total = 64u << 20;
// Data of frames still arriving, over every connection: a frame that would take more is refused
// and its connection ended. Frames up to c_unbudgeted_frame are not counted (one at a time per
// connection, they cost about what its receive buffer does).
constexpr std::size_t c_max_assembling_total = 512u << 20;
// Returns the peer has been sent and not yet acknowledged, each holding its header block: a peer
// that reads them and never acknowledges past this many loses its connection (the returns still
// waiting are then reported unacknowledged).
constexpr std::size_t c_max_unacknowledged = 16384;
// The same over every connection: past this many, or with half the block store live, a
// connection holding more than c_unacknowledged_share loses it too, so that many peers each
// under the bound above cannot take the store together. A peer that acknowledges as it reads
// holds a few at most.
constexpr std::size_t c_max_unacknowledged_total = 131072;
constexpr std::size_t c_unacknowledged_share = 1024;
std::size_t relay_unacknowledged();
constexpr uint32_t c_unbudgeted_frame = 64u << 10;
// A frame that has begun must be complete within SESSION_LIMIT_ plus this much per data byte
// (a rate of 1 MB/s), or its connection is ended.
constexpr clock_ns c_frame_ns_per_byte = 1000;
// Bytes of frames in assembly and of backlogs, over every connection.
std::size_t relay_assembling_bytes();
std::size_t relay_backlog_bytes();
// Messages refused at that bound, over every connection since the relay was initialised.
uint64_t relay_dropped_messages();
// The longest the once-a-second pass held a connection table's lock at a time since the last
// call, which starts the next count: a send waits at most that long behind the pass.
clock_ns relay_take_longest_pass_hold();

// The processor's pipe is past its high-water mark: a read pass that finds more values waiting
// than a short read brought stops before the next one and leaves its connection out of the
// receive set, so the kernel's buffers push back on that peer. A peer that sends a value or a few
// at a time still passes, and so do requests (the admission limit answers them), returns,
// acknowledgements and heartbeats.
void hold_reads();
// The pipe has drained below its low-water mark: the connections left unread meanwhile, each held
// (hold_record), in the order they were parked. rearm_reads arms them again and lets go of them;
// it is called with no lock held.
std::vector<Epoll_overlapped_tcp*> release_reads();
void rearm_reads(std::vector<Epoll_overlapped_tcp*>& records);
bool reads_held();
// Connections left unread under the hold now.
std::size_t relay_reads_parked();
// A parked peer's frames wait in its socket: it is not idle and its frame's time does not run
// while it is not read. Housekeeping moves the clocks of every parked connection on.
void advance_parked_clocks(clock_ns now);

// Arms a registration under send_lock unless the record is torn down: added to the set the
// first time, changed after that.
// `watch` tags the registration's events (c_watch_tag in the event's data) as those of a parked
// connection's watch.
void arm(Epoll_overlapped_tcp* record, int set, uint32_t mask, bool watch = false);
constexpr std::uintptr_t c_watch_tag = 1;
// The event of a parked connection's watch: its peer ended or its socket failed.
void recv_watched(Epoll_overlapped_tcp* record, uint32_t events);
// The receive side (edge-triggered and lasting once established, one event per arming during
// the set-up exchange) and the send side (one event, edge-triggered).
void arm_recv(Epoll_overlapped_tcp* record);
void arm_send(Epoll_overlapped_tcp* record);

// The send and receive steps of an established connection.
void send_established(Epoll_overlapped_tcp* record);
// `events`: what the receive set reported for the socket. With `keep` (a thread that claimed the
// receive side), the socket is left unarmed and true returned while that thread may read on;
// otherwise, and whenever the pass ends the claim, false.
bool recv_established(Epoll_overlapped_tcp* record, uint32_t events, bool keep = false);
// Readies the next header; false when no header block could be had (the connection must end).
bool request_recv_header(Epoll_overlapped_tcp* record);

// Ends a connection: exactly one caller wins and runs the side's loss handling.
bool begin_teardown(Epoll_overlapped_tcp* record);
// Bounces the send queue, withdraws the registrations and retires the record.
void delete_overlapped(Epoll_overlapped_tcp* record);
void clear_overlapped(Epoll_overlapped_tcp* record);

// Side-specific steps.
int request_listen(Address* address);
void recv_server_init(Epoll_overlapped_tcp* record);
void send_server_init(Epoll_overlapped_tcp* record);
void lose_server(Epoll_overlapped_tcp* record);
int request_connect(Epoll_overlapped_tcp* record);
void completed_connect(Epoll_overlapped_tcp* record);
void failed_connect(Epoll_overlapped_tcp* record);
void send_client_init(Epoll_overlapped_tcp* record);
void recv_client_init(Epoll_overlapped_tcp* record);
void failed_connect_init(Epoll_overlapped_tcp* record);
void lose_client(Epoll_overlapped_tcp* record);

// Quiescence of the relay threads, for deferred release.
void retire_record(Epoll_overlapped_tcp* record);
void reclaim_records(bool everything);

// Turns at the receive set (receive.cpp). One thread at a time waits on it, the leader: a listener
// thread of the processor, or the relay's receive thread when no listener is free.
enum class Recv_turn { read, poked, stopped };
// The processor's side: wakes an idle listener to take the lead; false when none is idle. Called
// with no lock of the relay held.
void set_recv_hand_on(bool (*hand_on)());
// Makes the calling thread one that may lead: false when the readers' slots are all taken (it
// then only follows).
bool recv_join_turns();
// A listener that joined takes the lead if nobody holds it and the relay runs.
bool recv_try_lead();
// A listener has come free (it is listed idle): if the relay's thread leads, its turn ends and it
// hands the lead on.
void recv_ask_relay();
// The leader's turn: one wait for ready sockets, each read and armed again before it returns.
// `read`: something was read; `poked`: recv_poke; `stopped`: the relay stops (the lead is gone).
Recv_turn recv_turn();
// The leader lets go of the lead and hands it to an idle listener, or else to the relay's thread.
void recv_hand_on();
// Ends the wait of the leader's turn.
void recv_poke();
// A listener's run: what its read turn brought, run on the thread that read it. Until the run
// closes, the frames the thread queues (requests only under Run_requests, as a handler may wait
// for their answers) wait and go out in one write per connection; a run that took no message for
// long (a handler that blocks) loses that hold to the send thread, which writes them and calls the
// hook set with set_run_rescued (on the send thread, no lock held). writer_run_progress: the run
// takes its next message (`now` on now_ns's clock). writer_run_flush writes what waits and keeps
// the run open (before a wait for a reply).
void writer_run_open();
void writer_run_progress(steady_clock::time_point now);
// Whether this thread's run holds its requests too (off unless set: see start_after_append);
// the previous setting is back when it goes.
class Run_requests {
public:
    explicit Run_requests(bool hold);
    ~Run_requests();
    Run_requests(Run_requests const&) = delete;
    Run_requests& operator=(Run_requests const&) = delete;

private:
    bool previous_;
};
bool writer_run_rescued();
void writer_run_flush();
void writer_run_close();
void set_run_rescued(void (*rescued)());
// The end of a read pass, before the socket is armed again: a large frame with `left` bytes still
// to come is reported once much of that has arrived, not at each segment; anything else as soon
// as a byte comes.
void recv_low_water(Epoll_overlapped_tcp* record, uint32_t left);
// A wake owed to a thread waiting for what a connection's read brought: during a read pass it is
// made once the pass has let go of the connection (its send lock, its re-arming), so the woken
// thread does not run into them; false outside a pass or with no room left (the caller wakes at
// once then).
bool recv_defer_wake(void (*wake)(void* what), void* what);
// Reads the established outgoing link `link` names (to `peer`) on the calling thread, as a turn
// at the set would, until `done(what)` or `until`: an awaiter takes its reply itself, with no
// hand-over between threads. Until `poll_until` it looks at the socket without sleeping. Requests
// it reads go to the processor's pipe; it runs none. False when the link could not be claimed (a
// turn reads it, it is parked or gone, reads are held, or the caller is inside a read pass): the
// caller waits as before.
bool recv_on_link(uint32_t link, Address peer, bool (*done)(void const* what), void const* what,
                  steady_clock::time_point until, steady_clock::time_point poll_until);

} // namespace Quon36

namespace Quon36 {

// ---------------------------------------------------------------------------------------------
// UDP: one socket per port number, shared by reference count.
// ---------------------------------------------------------------------------------------------
struct Udp_record : Epoll_overlapped_ex {
    explicit Udp_record(int s, unsigned short port) : Epoll_overlapped_ex(s, c_socket_udp, Address(0, port)) {}
};

extern std::map<unsigned short, Udp_record*> g_udp_map;
extern std::map<unsigned short, unsigned> g_udp_refs;
extern std::recursive_mutex g_udp_refs_mutex;

// Largest datagram the relay takes: a full IPv4 UDP payload.
constexpr uint32_t c_max_datagram = 65507;

int add_udp(Address address);
void del_udp(Address address);
// Queues a datagram to the packet's destination address at the same port number, from the
// socket of that port. 0: the relay owns the token. QUON_ERR_OBJECT_IS_NOT_EXIST_: no socket for
// the port; the message is dropped (released) and nothing is sent.
int send_udp(Token token, Packet* packet);
// Source-specific memberships of the port's socket, counted per {port, group, source, interface}:
// a repeated join adds a holder, and the socket leaves the group when its last holder drops it.
// 0, or the errno of the refused option (the membership limit, an interface without multicast);
// ENOENT without a socket for the port, EADDRNOTAVAIL for a drop that nothing holds.
int add_membership(unsigned group, unsigned interface, unsigned source, unsigned short port);
int drop_membership(unsigned group, unsigned interface, unsigned source, unsigned short port);
// How many holders a membership has (0: the socket is not joined).
unsigned membership_holders(unsigned group, unsigned interface, unsigned source, unsigned short port);
int set_multicast_if(unsigned interface, unsigned short port);
int udp_initialize(unsigned short port);
void udp_finalize(unsigned short port);
void udp_finalize();

} // namespace Quon36

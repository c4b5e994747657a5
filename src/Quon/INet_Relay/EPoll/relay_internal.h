// Helpers shared by the relay's own files only.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/INet_Relay/EPoll/writer.h"

namespace Quon36 {

// Accepted connections still in their set-up exchange, and accepted connections whose receive
// side has ended while their queue drains; both under g_establish_server_map_lock.
extern std::set<Epoll_overlapped_tcp*> g_accept_set;
extern std::set<Epoll_overlapped_tcp*> g_draining_set;
// Outgoing links ended by del_client, out of the keyed tables; under g_client_lock.
extern std::set<Epoll_overlapped_tcp*> g_closing_set;
// Returns waiting in every connection's ack_queue.
extern std::atomic<std::size_t> g_unacknowledged_total;

// Names carried by a message about to be handed up stay until the processor has released it.
void pin_names(Token const& token);
// Lets go of the pin of a message the processor did not take: nobody reads it any more.
void unpin_names(Token const& token);
// As pin_names and unpin_names for a message that arrived on `record`, whose names are the
// record's own: kept on the record, with no process-wide lock.
void pin_arrival(Epoll_overlapped_tcp* record, Token const& token);
void unpin_arrival(Epoll_overlapped_tcp* record, Token const& token);
// The record goes: the pins its arrivals still need keep its names.
void bury_pins(Epoll_overlapped_tcp* record);
// Lets go of the pins of released messages (housekeeping: every live record's and those of gone
// records), or of every pin (shut-down).
void prune_pins();
void release_pins();
// Runs `visit` on every live record (under ooo).
void for_each_record(void (*visit)(Epoll_overlapped_tcp*));

// ---- The once-a-second pass over a connection table (inet.cpp, client.cpp) ----

// Under a table's lock from its construction: adds the time it was held to the count that
// relay_take_longest_pass_hold reads.
class Pass_hold_clock {
public:
    Pass_hold_clock();
    ~Pass_hold_clock();
    Pass_hold_clock(Pass_hold_clock const&) = delete;
    Pass_hold_clock& operator=(Pass_hold_clock const&) = delete;

private:
    clock_ns since_;
};

// Links the pass holds for what it starts once the table's lock is let go (every send needs
// it): true for a stalled one, whose loss path then reports it and bounces its queue.
using Pass_list = std::vector<std::pair<Epoll_overlapped_tcp*, bool>>;
// Under the table's lock: false for an idle link, left to the caller to drop; any other is held
// and listed (its send clock moved on unless it is stalled).
bool pass_keeps(Epoll_overlapped_tcp* record, clock_ns now, Pass_list& later);
// With no table lock held: the heartbeats and overruns of what the pass listed, then its holds.
void start_listed(Pass_list const& later);

// Goes through `table` c_pass_share links at a time, each share under `lock` on its own, so a send
// waits behind one share at most however many links there are. Each share resumes after the last
// key seen (keys compare by address and port alone), so a link that comes or goes in between is met
// or not, as it would be a moment earlier or later. `visit(it)` returns the iterator after `it`;
// `share_done()` runs under the lock at the end of each share.
template <class Table, class Visit, class Done>
void pass_in_shares(std::recursive_mutex& lock, Table& table, Visit visit, Done share_done) {
    bool started = false;
    typename Table::key_type after{};
    for (bool more = true; more;) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        Pass_hold_clock held;
        auto it = started ? table.upper_bound(after) : table.begin();
        started = true;
        for (std::size_t n = 0; n < c_pass_share && it != table.end(); ++n) {
            after = it->first;
            it = visit(it);
        }
        more = it != table.end();
        share_done();
    }
}

void withdraw(Epoll_overlapped_tcp* record, int set);
std::vector<Token> clear_send_q(Epoll_overlapped_tcp* record);
// Answers every return in ack_queue with a disconnect cancel into `cancels`; under send_lock.
void cancel_acks(Epoll_overlapped_tcp* record, std::vector<Token>& cancels);
void hand_up_all(std::vector<Token>& tokens);
// The same for messages pinned when they were made: made while their connection held its names,
// handed up after it may have gone.
void hand_up_pinned(std::vector<Token>& tokens);
void release_record(Epoll_overlapped_tcp* record);
Token make_notice(Epoll_overlapped_tcp* record, uint16_t code, int error);
void notify(Epoll_overlapped_tcp* record, uint16_t code, int error);
// The same into a block taken before (one attempt from the reserve, which may fail: the token
// stays empty); the report then allocates nothing.
Token reserve_notice();
void notify_with(Epoll_overlapped_tcp* record, Token notice, uint16_t code, int error);

// Ends a connection whose peer is past a bound: the receive thread takes the loss path at once,
// without reading what is still waiting.
void end_overrun(Epoll_overlapped_tcp* record);
// What the housekeeping makes of an established connection at `now`: nothing received within the
// idle limit while AUTO_DISCONNECT is on (idle); a queue at its bound that has not moved within
// the limit, or a frame not complete by its deadline (stalled).
enum class Limit_state { within, idle, stalled };
Limit_state past_limits(Epoll_overlapped_tcp* record, clock_ns now);

// Ends an accepted connection for good: reported lost once, bounced, retired.
void end_accepted(Epoll_overlapped_tcp* record);

// The listener record, closed under g_listen_map_lock so accept never runs on a reused number.
struct Listener : Epoll_overlapped {
    bool armed = true;
    Listener(int s, Address l) : Epoll_overlapped(s, c_socket_listen, l) {}
};
void retire_listener(Listener* listener);
void accept_on(Listener* listener);
void rearm_listeners();
// Half the block store is live: connections with a backlog are refused, and no connection is
// accepted (each costs notices and blocks that a storm of them would pile up).
bool store_half_taken();

// Wakes every TCP thread once, so retired records are released without waiting for traffic.
void nudge_threads();
extern std::atomic<bool> g_threads_running;
extern std::atomic<bool> g_have_retired;
extern Epoll_overlapped g_nudge_marker;

// Turns at the receive set (receive.cpp). Each thread that takes turns holds a slot whose count
// is odd inside a turn; a record retired is released once every slot odd then has moved on.
constexpr int c_max_readers = 64;
extern std::atomic<uint64_t> g_reader_turns[c_max_readers];
extern std::atomic<int> g_readers_high; // slots ever taken: [0, high)
int open_recv_turns();
void close_recv_turns();
void start_recv_turns();
// Ends the lead and refuses new turns; the relay's thread leaves its wait.
void stop_recv_turns();
// Waits for every turn under way to end (the set's stop marker makes each wait return).
void wait_recv_turns_ended();
// The relay's receive thread: leads when no listener is free.
void relay_recv_thread();

} // namespace Quon36

namespace Quon36 {

// One step of a set-up block transfer: 1 complete, 0 waiting for the socket (re-armed),
// -1 failed.
int send_block(Epoll_overlapped_tcp* record, Tcp_header* block);
int recv_block(Epoll_overlapped_tcp* record, Tcp_header* block);
void build_block(Epoll_overlapped_tcp* record, Tcp_header* block);
void set_nodelay(int socket, bool on);

} // namespace Quon36

namespace Quon36 {

int create_epoll_sets();
void close_epoll_sets();
void start_relay_threads();
void stop_relay_threads();
void close_listener(unsigned short port);
void close_all_listeners();
void clear_client_tables();
// At shut-down, after the tables and the retired records: whatever record is still alive.
void clear_unlisted_records();

} // namespace Quon36

namespace Quon36 {

void retire_udp(Udp_record* record);
void release_udp_record(Udp_record* record);
void send_udp_step(Udp_record* record);
void recv_udp_step(Udp_record* record);
// Reads section QUON of ../Config/quon.ini into the configuration globals. Never throws: a file
// that cannot be read or parsed, or a missing key, gives the key its default; a value that is not a
// whole number where one is wanted gives the default and a line on standard error.
void read_configuration();

// One key of the configuration file: a switch (on unless its text is "no" in any case) sets
// `flag`, an integer sets `number`.
struct Config_key {
    char const* name;
    char const* fallback; // the default, as the file would write it
    bool* flag;
    int* number;
    char const* meaning;
};
struct Config_keys {
    Config_key const* first;
    std::size_t count;
    Config_key const* begin() const { return first; }
    Config_key const* end() const { return first + count; }
};
// Every key read, in reading order.
Config_keys config_keys();
// A UDP socket on a port the system chooses, with one reference; the port is written back.
int add_udp_any(unsigned short* port);

} // namespace Quon36

// The per-connection writer; see writer.cpp for what it owns and which thread touches what.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "src/Quon/INet_Relay/EPoll/links.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"

namespace Quon36 {

// What a caller that queued a message does once it holds no lock any more: nothing (a writer is
// at work, the send thread is armed, or the frame waits for the end of this thread's read pass or
// run, or for the cork's flush), write (it has become the connection's writer), list the connection
// for the cork's timed flush at `due`, or write what its run holds (a request queued behind it).
// Write and cork hold the record until finish_start.
struct Start {
    enum Kind { nothing, write, cork, run_flush } kind = nothing;
    clock_ns due = 0;
};

// Queues a caller's message with the connection's gate port: 0, QUON_ERR_TOO_BIG_SIZE_ for a
// header announcing more data than its block holds (it would break the framing of every later
// frame), QUON_ERR_BUSY_LOCALHOST_ at the queue's bound, or QUON_ERR_OBJECT_IS_NOT_EXIST_ for a
// connection already ended. The caller keeps the token unless 0, and passes `start` to
// finish_start once it has let go of every lock (the table's included).
int queue_message(Epoll_overlapped_tcp* record, Token token, Packet* packet, uint16_t gate, Start* start);
// As queue_message, under the record's send_lock.
int queue_message_locked(Epoll_overlapped_tcp* record, Token token, Packet* packet, uint16_t gate,
                         Start* start);
void finish_start(Epoll_overlapped_tcp* record, Start start);

// A record held here is released (release_record) only once every hold is dropped; a hold is
// taken only on a record not yet torn down, under the lock of a table that lists it, or by
// hold_link, which refuses a record whose release is due.
void hold_record(Epoll_overlapped_tcp* record);
void drop_hold(Epoll_overlapped_tcp* record);
// Queues a message on the connection `find` gives under `table_lock` (nullptr: none), with the
// gate port `gate_of` gives for it, holding `table_lock` only for that, and writes it, if at all,
// with no lock held: the start holds the record. The connection packet->link names is tried first,
// with no table lock: taken when `is_it` finds, under its send_lock, that it is listed under the
// key `find` searches with. `learned`, when given, receives the handle of the connection used.
template <class Find, class Is_it, class Gate_of>
int queue_on_found(std::recursive_mutex& table_lock, Find find, Is_it is_it, Token token, Packet* packet,
                   Gate_of gate_of, uint32_t* learned) {
    Start start;
    int result = 0;
    if (learned != nullptr) *learned = 0;
    uint32_t const link = packet == nullptr ? 0 : packet->link;
    if (Epoll_overlapped_tcp* held = hold_link(link)) {
        bool taken = false;
        {
            std::lock_guard<std::recursive_mutex> lock(held->send_lock);
            if (held->listed.load() && is_it(held)) {
                taken = true;
                result = queue_message_locked(held, token, packet, gate_of(held), &start);
            }
        }
        if (taken) finish_start(held, start);
        drop_hold(held);
        if (taken) {
            if (learned != nullptr) *learned = link;
            return result;
        }
    }
    Epoll_overlapped_tcp* record = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(table_lock);
        record = find();
        if (record == nullptr) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
        if (learned != nullptr) *learned = record->link.load(std::memory_order_relaxed);
        result = queue_message(record, token, packet, gate_of(record), &start);
    }
    finish_start(record, start);
    return result;
}

// The receive thread's read pass queued acknowledgements: they ride the next write to the peer,
// or leave within c_ack_delay.
void ack_pass_end(Epoll_overlapped_tcp* record);
// Before an outgoing link is torn down with its queue: the acknowledgements at the queue's front
// go out while the socket takes them, after the write under way if there is one (waited for up
// to c_writer_wait).
void write_acks_before_loss(Epoll_overlapped_tcp* record);

// Releases the record now (its last hold is gone), and what its queue still holds.
void release_now(Epoll_overlapped_tcp* record);
void release_queue(Epoll_overlapped_tcp* record);

// The timer of the timed flushes, in the send thread's set; writer_close drops whatever is still
// listed (at shut-down, after the relay threads have stopped).
int writer_open();
void writer_close();
// True for the tag of the timer's events; the send thread then runs flush_timed.
bool is_writer_timer(void const* tag);
void flush_timed();

// An acknowledgement of a return this side sent (under send_lock): false when it matches nothing,
// neither an entry nor a return of the write under way.
bool take_ack(Epoll_overlapped_tcp* record);

// How long frames may wait, for tests: a stream's cork, and an acknowledgement.
constexpr clock_ns c_cork_ns = 50'000;
constexpr clock_ns c_ack_delay = 1'000'000;
// How long one message of a listener's run may hold the run's writes before the send thread
// writes them and the processor wakes others for what the run left waiting.
constexpr clock_ns c_run_rescue = 200'000;
// How long a link's loss waits for a write under way before it writes its acknowledgements.
constexpr clock_ns c_writer_wait = 1'000'000'000;

} // namespace Quon36

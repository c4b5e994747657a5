// Serial message queues: messages whose address has a queue run one at a time, in the order they
// left the admission pipe; several addresses may share one queue.
#pragma once

#include <Quon36/Quon>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/header.h"
#include "core/packet.h"

namespace Quon36 {

// Transaction kinds (the third part of a serial-queue address).
enum : Transaction {
    tr_ctrl = 0,
    tr_call = 1,
    tr_signal = 2,
    tr_event = 3,
    tr_command = 4,
    tr_information = 5,
    tr_datagram = 6,
    tr_callback = 7,
    tr_signalback = 8,
};

// The kind of a type that reaches a listener; false for a type that has none (awaited returns,
// acknowledgements, values outside the protocol).
bool trans_listen_type_to_transaction(EMsg type, Transaction* kind);

// One waiting message: its target (a stub or proxy core), the token, with references of its own,
// and the address it was entered under.
struct Qtoken {
    void* target;
    Token token;
    Msg_addr key{};
};

// What waits in every serial queue of one table; its bytes count with the pipe's against the
// process's ceiling.
struct Serial_tally {
    std::atomic<std::size_t> messages{0};
    std::atomic<std::uint64_t> bytes{0};
    void add(Token const& t);
    void remove(Token const& t);
};

struct Thread_qbuffer {
    explicit Thread_qbuffer(Serial_tally* t) : tally(t) {}
    Serial_tally* tally;
    std::deque<Qtoken> queue;
    std::uint64_t bytes = 0; // data bytes of `queue`
    std::recursive_mutex mutex; // guards every field
    bool busy = false;          // a listener is draining
    int refs = 1;               // addresses that name this queue
    bool detached = false;      // named by no address any more: its drainer deletes it
    // An address moved here from a queue that was draining (a merge or a split mid-drain) must not
    // run its next message beside the one in progress there: this queue then waits for `holds`
    // older queues, each of which lists it in `waiters` and lifts the hold once its message in
    // progress has ended (and it waits for nobody itself).
    int holds = 0;
    std::vector<Thread_qbuffer*> waiters;
};

// The table of serial queues. The processing-mode operations run under the exclusive library
// lock; qbuffering runs under the shared one, so the table never changes under it. A listener
// drains with the shared lock but releases it around callbacks, so a queue may be dropped or
// merged while it drains: it is then detached and its drainer deletes it.
class Serial_queues {
public:
    Serial_queues() = default;
    Serial_queues(Serial_queues const&) = delete;
    Serial_queues& operator=(Serial_queues const&) = delete;
    // Only when no listener runs: releases every waiting message.
    ~Serial_queues();

    // Enters the message (adding a reference to each block) and returns its queue, or null when
    // the address has no queue. With a `room`, a queue that already holds `room->messages` or
    // would hold more than `room->bytes` of data (unless it is empty) refuses it: null, and
    // `*refused` set.
    struct Room {
        std::size_t messages;
        std::uint64_t bytes;
    };
    Thread_qbuffer* qbuffering(Msg_addr key, Token token, void* target, Room const* room = nullptr,
                               bool* refused = nullptr);

    // Runs the queue's messages one by one on this thread unless another thread already drains
    // it. `dispatch(Qtoken const&)` is called with no queue lock held.
    template <class Dispatch>
    static void drain(Thread_qbuffer* q, Dispatch dispatch);
    // Marks the queue as drained by this thread; false when another thread drains it or it is
    // held. A queue claimed stays (detached at worst) until its claimer drains it.
    static bool claim(Thread_qbuffer* q);
    // drain, for a queue this thread has claimed already.
    template <class Dispatch>
    static void drain_claimed(Thread_qbuffer* q, Dispatch dispatch);

    void msg_processing_by_serial_group(Msg_addr a, Msg_addr b);
    void msg_processing_by_serial_alone(Msg_addr m);
    void msg_processing_by_parallel(Msg_addr m);

    // Releases the waiting messages of a target that is going away; returns how many.
    std::size_t release_target(void* target);
    // Takes the waiting messages of a target out of every queue and hands them, with their
    // references, to the caller.
    std::vector<Token> take_target(void* target);

    // Messages waiting in the queues (not those being run) and their data bytes.
    std::size_t waiting_messages() const { return tally_.messages.load(std::memory_order_acquire); }
    std::uint64_t waiting_bytes() const { return tally_.bytes.load(std::memory_order_acquire); }

    // For tests and diagnostics.
    Thread_qbuffer* find(Msg_addr m) const;
    std::size_t size() const { return qbuffers_.size(); }

private:
    // Drops one name of the queue; a queue that nobody names any more goes (now when idle,
    // by its drainer or by whoever lifts its last hold otherwise).
    static void unname(Thread_qbuffer* q);
    // One older queue is done with; true when the queue waits for no other and this thread has
    // claimed it.
    static bool lift(Thread_qbuffer* q);
    // Every queue once, however many addresses name it.
    std::set<Thread_qbuffer*> distinct_queues() const;
    std::map<Msg_addr, Thread_qbuffer*> qbuffers_;
    Serial_tally tally_;
};

template <class Dispatch>
void Serial_queues::drain(Thread_qbuffer* first, Dispatch dispatch) {
    if (claim(first)) drain_claimed(first, dispatch);
}

template <class Dispatch>
void Serial_queues::drain_claimed(Thread_qbuffer* first, Dispatch dispatch) {
    // The queues this thread drains: the one it entered a message into, and those whose hold it
    // lifts on the way, taken in turn one message at a time (no queue waits for another's backlog,
    // and no chain of holds makes the stack grow).
    std::vector<Thread_qbuffer*> mine{first};
    std::size_t next = 0;
    while (!mine.empty()) {
        if (next >= mine.size()) next = 0;
        Thread_qbuffer* q = mine[next];
        std::unique_lock<std::recursive_mutex> lock(q->mutex);
        if (q->holds == 0 && !q->waiters.empty()) {
            // Nothing of this queue is in progress: the queues waiting for that may go.
            std::vector<Thread_qbuffer*> released;
            released.swap(q->waiters);
            lock.unlock();
            for (Thread_qbuffer* w : released)
                if (lift(w)) mine.push_back(w);
            continue;
        }
        if (q->queue.empty() || q->holds > 0) {
            // Done, or held again: whoever lifts the hold runs the rest.
            q->busy = false;
            bool orphan = q->detached && q->holds == 0;
            lock.unlock();
            if (orphan) delete q;
            mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(next));
            continue;
        }
        Qtoken entry = q->queue.front();
        q->queue.pop_front();
        q->bytes -= entry.token.get_header_packet()->get_data_size();
        q->tally->remove(entry.token);
        lock.unlock();
        dispatch(static_cast<Qtoken const&>(entry));
        entry.token.free();
        ++next;
    }
}

} // namespace Quon36

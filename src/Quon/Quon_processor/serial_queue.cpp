/*
 * Keeps the table that maps message addresses to serial queues, and moves waiting messages between
 * queues as addresses are grouped, split off or made parallel. qbuffering enters a message into an
 * existing queue, claim and lift decide which thread drains it, and unname drops one name,
 * deleting an idle queue or leaving a busy or held one detached for its drainer. A queue split or
 * merged off one that is mid-drain gets a hold and joins that queue's waiters, so its next message
 * waits until the older drainer lifts the hold. Each queue counts its own bytes and also reports
 * every message to the table's shared Serial_tally.
 */
#include "src/Quon/Quon_processor/serial_queue.h"

#include <set>

#include "core/memory.h"

namespace Quon36 {

// Scans the groups in order, and each group's list one by one; the first match sets *kind and
// returns true, and on no match *kind is left untouched. Only the value cast to uint8_t is
// compared.
bool trans_listen_type_to_transaction(EMsg type, Transaction* kind) {
    struct Range {
        uint8_t const* types;
        std::size_t count;
        Transaction kind;
    };
    static constexpr uint8_t c_ctrl[] = {0, 1, 3};
    static constexpr uint8_t c_call[] = {48, 51, 56, 57, 58, 59};
    static constexpr uint8_t c_signal[] = {32, 35, 40, 41, 42, 43};
    static constexpr uint8_t c_event[] = {64, 67, 68, 69, 72, 73, 74, 75, 76};
    static constexpr uint8_t c_command[] = {80, 83, 84, 85, 86, 88, 89, 90, 91, 92};
    static constexpr uint8_t c_information[] = {96,  99,  100, 101, 104, 105, 106, 107, 108,
                                                112, 115, 116, 118, 120, 121, 122, 123, 124};
    static constexpr uint8_t c_datagram[] = {6};
    static constexpr uint8_t c_callback[] = {16, 19, 24, 25, 26, 27};
    static constexpr uint8_t c_signalback[] = {21, 29, 31, 37, 38, 39};
    // sizeof gives the element count here only because every element is a one-byte uint8_t.
    static constexpr Range c_ranges[] = {
        {c_ctrl, sizeof c_ctrl, tr_ctrl},
        {c_call, sizeof c_call, tr_call},
        {c_signal, sizeof c_signal, tr_signal},
        {c_event, sizeof c_event, tr_event},
        {c_command, sizeof c_command, tr_command},
        {c_information, sizeof c_information, tr_information},
        {c_datagram, sizeof c_datagram, tr_datagram},
        {c_callback, sizeof c_callback, tr_callback},
        {c_signalback, sizeof c_signalback, tr_signalback},
    };
    auto value = static_cast<uint8_t>(type);
    for (Range const& r : c_ranges) {
        for (std::size_t i = 0; i < r.count; ++i) {
            if (r.types[i] == value) {
                *kind = r.kind;
                return true;
            }
        }
    }
    return false;
}

// Both counters move together so waiting_messages and waiting_bytes stay in step; remove must see
// the same data size that add saw, or the byte total drifts.
void Serial_tally::add(Token const& t) {
    messages.fetch_add(1, std::memory_order_acq_rel);
    bytes.fetch_add(t.get_header_packet()->get_data_size(), std::memory_order_acq_rel);
}

void Serial_tally::remove(Token const& t) {
    messages.fetch_sub(1, std::memory_order_acq_rel);
    bytes.fetch_sub(t.get_header_packet()->get_data_size(), std::memory_order_acq_rel);
}

// Several addresses can name one queue, so the set yields each queue once and no queue is freed or
// scanned twice.
std::set<Thread_qbuffer*> Serial_queues::distinct_queues() const {
    std::set<Thread_qbuffer*> queues;
    for (auto const& entry : qbuffers_) queues.insert(entry.second);
    return queues;
}

// Tokens are freed without updating the tally, which goes away with this object.
Serial_queues::~Serial_queues() {
    for (Thread_qbuffer* q : distinct_queues()) {
        for (Qtoken& e : q->queue) e.token.free();
        delete q;
    }
}

Thread_qbuffer* Serial_queues::find(Msg_addr m) const {
    auto found = qbuffers_.find(m);
    return found == qbuffers_.end() ? nullptr : found->second;
}

Thread_qbuffer* Serial_queues::qbuffering(Msg_addr key, Token token, void* target, Room const* room, bool* refused) {
    Thread_qbuffer* q = find(key);
    if (q == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(q->mutex);
    std::uint32_t const bytes = token.get_header_packet()->get_data_size();
    // The limit applies only to a non-empty queue, so an empty queue takes even an oversized
    // message. Example: room {4, 1000}, queue of 2 messages holding 900 bytes, new 200-byte
    // message: 2 >= 4 is false but 900 + 200 > 1000, so it is refused.
    if (room != nullptr && !q->queue.empty() && (q->queue.size() >= room->messages || q->bytes + bytes > room->bytes)) {
        if (refused != nullptr) *refused = true;
        return nullptr;
    }
    // The reference is added only after admission, so a refused token is left as it came.
    safe_add_ref_token(token);
    q->queue.push_back(Qtoken{target, token, key});
    q->bytes += bytes;
    q->tally->add(token);
    return q;
}

void Serial_queues::unname(Thread_qbuffer* q) {
    std::unique_lock<std::recursive_mutex> lock(q->mutex);
    // refs counts the addresses naming the queue; while any remains, nothing more happens.
    if (--q->refs > 0) return;
    if (q->busy || q->holds > 0) {
        q->detached = true; // its drainer finishes what it holds, then deletes it
        return;
    }
    // Idle: nothing can be waiting in it except what no drainer will ever take.
    for (Qtoken& e : q->queue) {
        q->tally->remove(e.token);
        e.token.free();
    }
    q->queue.clear();
    q->bytes = 0;
    // The mutex is a member of q, so it must be released before q is deleted.
    lock.unlock();
    delete q;
}

bool Serial_queues::claim(Thread_qbuffer* q) {
    std::lock_guard<std::recursive_mutex> lock(q->mutex);
    if (q->busy || q->holds > 0) return false; // its drainer, or whoever lifts the hold, runs it
    q->busy = true;
    return true;
}

// The recursive mutex lets claim lock again; claim succeeds only when this was the last hold and
// no thread drains.
bool Serial_queues::lift(Thread_qbuffer* q) {
    std::lock_guard<std::recursive_mutex> lock(q->mutex);
    --q->holds;
    return claim(q);
}

// Both named: qb merges into qa. One named: the other address joins its queue. Neither: a new
// queue named by both, or by one address when a equals b.
void Serial_queues::msg_processing_by_serial_group(Msg_addr a, Msg_addr b) {
    Thread_qbuffer* qa = find(a);
    Thread_qbuffer* qb = find(b);
    if (qa != nullptr && qb != nullptr) {
        if (qa == qb) return;
        // Merge: every name of qb now names qa, and qb's waiting messages follow them. If qb is
        // in the middle of a message (or waits for an older queue), qa waits for it first.
        int moved = 0;
        // Every address naming qb is repointed; moved carries that many refs over to qa.
        for (auto& entry : qbuffers_) {
            if (entry.second == qb) {
                entry.second = qa;
                ++moved;
            }
        }
        {
            std::lock_guard<std::recursive_mutex> lb(qb->mutex);
            std::lock_guard<std::recursive_mutex> la(qa->mutex);
            qa->refs += moved;
            // qb's messages go after qa's, so qa's older ones run first; the tally is untouched
            // because messages only move.
            for (Qtoken const& e : qb->queue) qa->queue.push_back(e);
            qa->bytes += qb->bytes;
            qb->queue.clear();
            qb->bytes = 0;
            if (qb->busy || qb->holds > 0) {
                ++qa->holds;
                qb->waiters.push_back(qa);
            }
            // Forcing refs to 1 makes the unname below drop qb's last name: deleted at once if
            // idle, otherwise detached for its drainer. Its queue is already empty, so nothing is
            // freed.
            qb->refs = 1;
        }
        unname(qb);
        return;
    }
    if (qa != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(qa->mutex);
        qbuffers_[b] = qa;
        ++qa->refs;
        return;
    }
    if (qb != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(qb->mutex);
        qbuffers_[a] = qb;
        ++qb->refs;
        return;
    }
    auto* q = new Thread_qbuffer(&tally_);
    qbuffers_[a] = q;
    // With a equal to b the queue has one name and refs stays 1.
    if (!(a == b)) {
        qbuffers_[b] = q;
        q->refs = 2;
    }
}

// A queue that m alone names is already separate, so the new one is discarded; an address with no
// queue gets a fresh one.
void Serial_queues::msg_processing_by_serial_alone(Msg_addr m) {
    Thread_qbuffer* q = find(m);
    auto* own = new Thread_qbuffer(&tally_);
    if (q != nullptr) {
        std::unique_lock<std::recursive_mutex> lock(q->mutex);
        if (q->refs == 1) {
            delete own;
            return;
        }
        --q->refs;
        // m's waiting messages go with it, in order. While the shared queue is running a message
        // (perhaps one of m's) or waits for an older queue, m's own queue waits for that first;
        // the drainer that lifts the hold then runs the messages that came along.
        for (auto it = q->queue.begin(); it != q->queue.end();) {
            if (it->key == m) {
                std::uint32_t bytes = it->token.get_header_packet()->get_data_size();
                own->bytes += bytes;
                q->bytes -= bytes;
                own->queue.push_back(*it);
                it = q->queue.erase(it);
            } else {
                ++it;
            }
        }
        if (q->busy || q->holds > 0) {
            own->holds = 1;
            q->waiters.push_back(own);
        }
    }
    // Creates m's entry or repoints it from the shared queue.
    qbuffers_[m] = own;
}

// Messages already entered under m stay in its old queue; only the name goes.
void Serial_queues::msg_processing_by_parallel(Msg_addr m) {
    auto found = qbuffers_.find(m);
    if (found == qbuffers_.end()) return;
    Thread_qbuffer* q = found->second;
    qbuffers_.erase(found);
    unname(q);
}

// Returned tokens keep their references, now owned by the caller; bytes and tally drop as if
// drained.
std::vector<Token> Serial_queues::take_target(void* target) {
    std::vector<Token> taken;
    for (Thread_qbuffer* q : distinct_queues()) {
        std::lock_guard<std::recursive_mutex> lock(q->mutex);
        for (auto it = q->queue.begin(); it != q->queue.end();) {
            if (it->target == target) {
                q->bytes -= it->token.get_header_packet()->get_data_size();
                q->tally->remove(it->token);
                taken.push_back(it->token);
                it = q->queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    return taken;
}

std::size_t Serial_queues::release_target(void* target) {
    std::size_t released = 0;
    for (Thread_qbuffer* q : distinct_queues()) {
        std::lock_guard<std::recursive_mutex> lock(q->mutex);
        for (auto it = q->queue.begin(); it != q->queue.end();) {
            if (it->target == target) {
                q->bytes -= it->token.get_header_packet()->get_data_size();
                q->tally->remove(it->token);
                // Unlike take_target, the reference is freed here instead of handed out.
                it->token.free();
                it = q->queue.erase(it);
                ++released;
            } else {
                ++it;
            }
        }
    }
    return released;
}

} // namespace Quon36

#include "src/Quon/Quon_processor/reply.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"

namespace Quon36 {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// How long an await polls its record before it sleeps, at least: this catches a reply that is
// already arriving (a pipelined caller's).
constexpr nanoseconds c_await_poll = microseconds(2);
// The longest an await spins instead: while a thread's replies come within this, a spin saves
// the sleep and the wake-up, which cost more than the spin; beyond it, the spin only burns a CPU.
constexpr nanoseconds c_await_spin = microseconds(50);
// A thread spins only after this many replies in a row (net of misses) came within the spin,
// the last of them no longer ago than c_spin_recent; a thread that calls now and then sleeps.
constexpr int c_spin_trust = 4;
constexpr int c_spin_score_max = 16;
constexpr nanoseconds c_spin_recent = milliseconds(1);
// How often the machine's run queue is looked at: a spin takes a CPU that others may need.
constexpr nanoseconds c_load_period = milliseconds(10);

// An await whose request went on a known connection reads it itself (recv_on_link) for about
// four times as long as this thread's replies took, within these bounds; past the window the
// connection goes back to the receive turns and the await sleeps. A thread whose replies take
// longer than the longest window does not read at all: it would only wake for nothing. While its
// replies come within the spin (spin_budget), it looks at the socket for that long before it
// sleeps in the wait for it.
constexpr nanoseconds c_read_least = microseconds(200);
constexpr nanoseconds c_read_most = milliseconds(2);

// What one thread has seen of its replies, to decide whether its next await spins.
struct Reply_history {
    int score = 0;                    // replies within the spin, less misses
    steady_clock::time_point last{};  // when the last reply within the spin arrived
    nanoseconds typical{0};           // how late such replies come, smoothed
    nanoseconds any_typical{0};       // how late every reply comes, smoothed
    bool any_seen = false;
};
thread_local Reply_history t_replies;

// True when the machine had a CPU with nothing to run at the last look (at most c_load_period
// ago); false when that cannot be told.
std::atomic<int64_t> g_load_seen_ns{0};
std::atomic<bool> g_cpu_free{false};

bool read_cpu_free() {
    static long const cpus = sysconf(_SC_NPROCESSORS_ONLN);
    int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[128];
    ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    // "0.50 0.40 0.30 3/412 1234": the load over the last minute, then the tasks running or
    // runnable now, this one among them. Both must leave a CPU over: a moment's lull on a busy
    // machine is no reason to spin.
    char* end = nullptr;
    double minute = std::strtod(text, &end);
    if (end == text || minute > static_cast<double>(cpus - 1)) return false;
    char const* field = text;
    for (int spaces = 0; spaces < 3 && field != nullptr; ++spaces) {
        field = std::strchr(field, ' ');
        if (field != nullptr) ++field;
    }
    if (field == nullptr) return false;
    long running = std::strtol(field, &end, 10);
    if (end == field || *end != '/') return false;
    return running < cpus;
}

bool cpu_free(steady_clock::time_point now) {
    int64_t at = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
    int64_t seen = g_load_seen_ns.load(std::memory_order_relaxed);
    if (at - seen >= c_load_period.count() &&
        g_load_seen_ns.compare_exchange_strong(seen, at, std::memory_order_relaxed))
        g_cpu_free.store(read_cpu_free(), std::memory_order_relaxed);
    return g_cpu_free.load(std::memory_order_relaxed);
}

// The spin of an await starting at `now`: the short poll, unless this thread's recent replies
// came within the spin and a CPU is free; then about twice as long as they took, at most
// c_await_spin.
nanoseconds spin_budget(steady_clock::time_point now) {
    Reply_history const& h = t_replies;
    if (h.score < c_spin_trust || now - h.last > c_spin_recent || !cpu_free(now)) return c_await_poll;
    return std::max(c_await_poll, std::min(c_await_spin, 2 * h.typical + c_await_poll));
}

// An await that began at `began` ended: with a reply that arrived at `replied`, or without
// (time out: it did not come within the spin).
void count_reply(steady_clock::time_point began, steady_clock::time_point const* replied) {
    Reply_history& h = t_replies;
    if (replied != nullptr) {
        nanoseconds late =
            std::max(nanoseconds(0), std::chrono::duration_cast<nanoseconds>(*replied - began));
        h.any_typical = h.any_seen ? (3 * h.any_typical + late) / 4 : late;
        h.any_seen = true;
    } else {
        // A time-out says nothing of how late a reply comes, but it must not keep the window open.
        h.any_typical = std::max(h.any_typical, 2 * c_read_most);
        h.any_seen = true;
    }
    if (replied == nullptr || *replied - began > c_await_spin) {
        h.score = h.score / 2;
        return;
    }
    nanoseconds late = std::max(nanoseconds(0), std::chrono::duration_cast<nanoseconds>(*replied - began));
    h.typical = h.score == 0 ? late : (3 * h.typical + late) / 4;
    h.score = std::min(h.score + 1, c_spin_score_max);
    h.last = *replied;
}

// How long an await reads its own connection; zero: not at all.
nanoseconds read_window() {
    Reply_history const& h = t_replies;
    if (h.any_typical > c_read_most) return nanoseconds(0);
    return std::max(c_read_least, std::min(c_read_most, 4 * h.any_typical));
}

bool record_completed(void const* record) {
    return static_cast<Return_record const*>(record)->state.load(std::memory_order_acquire) ==
           Return_record::c_completed;
}

void futex_wake_all(std::atomic<int>* word) {
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Blocks while *word holds `value`, until woken or the deadline (the steady clock is
// CLOCK_MONOTONIC). Returns at once when the word already differs; may return spuriously.
void futex_wait_until(std::atomic<int>* word, int value, steady_clock::time_point deadline) {
    auto since = std::chrono::duration_cast<nanoseconds>(deadline.time_since_epoch()).count();
    if (since < 0) since = 0;
    timespec at{static_cast<time_t>(since / 1000000000), static_cast<long>(since % 1000000000)};
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, value, &at, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

} // namespace

bool send_by_relay(Token message, Packet* packet, bool to_proxy) {
    int sent = to_proxy ? send_tcp_server(packet->dst, message, packet) : send_tcp_client(packet->dst, message, packet);
    return sent == 0;
}

namespace {

struct Return_pair {
    uint8_t request, return_, error_return;
};

constexpr Return_pair c_matched[] = {
    {16, 17, 18}, {21, 22, 23}, {32, 33, 34}, {48, 49, 50},
    {64, 65, 66}, {80, 81, 82}, {96, 97, 98}, {112, 113, 114},
};

} // namespace

EMsg get_return_type(EMsg type) {
    auto value = static_cast<uint8_t>(type);
    for (Return_pair const& p : c_matched) {
        if (p.return_ == value || p.error_return == value) return static_cast<EMsg>(p.request);
    }
    return EMsg::null;
}

bool is_matched_return(EMsg type) { return get_return_type(type) != EMsg::null; }

Reply_table::Reply_table(Notice_sender sender) : sender_(sender != nullptr ? sender : send_by_relay) {}

std::size_t Reply_table::hash(Return_key const& key) {
    uint64_t h = (uint64_t(key.ip) << 32) ^ (uint64_t(key.port) << 16) ^ key.msg_num;
    h ^= (uint64_t(key.kind) << 40) ^ (uint64_t(key.id) << 48);
    h *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 32);
}

Return_record** Reply_table::find_link(Shard& shard, Return_key const& key, std::size_t h) {
    std::size_t bucket = (h / c_shards) & (shard.buckets.size() - 1);
    Return_record** link = &shard.buckets[bucket];
    while (*link != nullptr && !((*link)->key == key)) link = &(*link)->next_in_bucket;
    return link;
}

void Reply_table::grow(Shard& shard) {
    std::vector<Return_record*> old(shard.buckets.size() * 2, nullptr);
    old.swap(shard.buckets);
    for (Return_record* chain : old) {
        while (chain != nullptr) {
            Return_record* next = chain->next_in_bucket;
            Return_record** link = find_link(shard, chain->key, hash(chain->key));
            chain->next_in_bucket = *link;
            *link = chain;
            chain = next;
        }
    }
}

template <typename F>
void Reply_table::for_each_entry(F&& f) {
    std::vector<Return_record*> woken;
    for (Shard& shard : shards_) {
        {
            std::lock_guard<std::mutex> lock(shard.mutex);
            for (Return_record*& head : shard.buckets) {
                Return_record** link = &head;
                while (*link != nullptr) {
                    Return_record* record = *link;
                    if (f(record, woken)) {
                        *link = record->next_in_bucket;
                        record->next_in_bucket = nullptr;
                        --shard.entries;
                    } else {
                        link = &record->next_in_bucket;
                    }
                }
            }
        }
        for (Return_record* record : woken) wake(record);
        woken.clear();
    }
}

Reply_table::~Reply_table() {
    for (Shard& shard : shards_) {
        std::unique_lock<std::mutex> lock(shard.mutex);
        shard.destroying = true;
        shard.awaits_done.wait(lock, [&shard] { return shard.awaiting == 0; });
    }
    for_each_entry([](Return_record* record, std::vector<Return_record*>&) {
        std::lock_guard<std::mutex> event(record->mutex);
        record->reply.free();
        return true;
    });
}

bool Reply_table::add_return(Return_key key, Return_record* record) {
    std::size_t h = hash(key);
    Shard& shard = shard_of(h);
    std::lock_guard<std::mutex> lock(shard.mutex);
    // Read under the shard's lock: close() sets it before it passes the shards, so a record
    // registered here is either refused or woken by that pass.
    if (closed_.load()) return false;
    Return_record** link = find_link(shard, key, h);
    if (*link != nullptr) return false;
    record->key = key;
    record->next_in_bucket = nullptr;
    *link = record;
    if (++shard.entries > shard.buckets.size()) grow(shard);
    return true;
}

void Reply_table::close(int error) {
    closed_.store(true);
    wake_owner(nullptr, error);
}

bool Reply_table::closed() { return closed_.load(); }

void Reply_table::del_return(Return_key key, Return_record* record) {
    std::size_t h = hash(key);
    Shard& shard = shard_of(h);
    std::lock_guard<std::mutex> lock(shard.mutex);
    Return_record** link = find_link(shard, key, h);
    if (*link != record || record == nullptr) return;
    *link = record->next_in_bucket;
    record->next_in_bucket = nullptr;
    --shard.entries;
}

std::size_t Reply_table::size() {
    std::size_t n = 0;
    for (Shard& shard : shards_) {
        std::lock_guard<std::mutex> lock(shard.mutex);
        n += shard.entries;
    }
    return n;
}

bool Reply_table::complete(Return_record* record, Token reply, int error) {
    std::lock_guard<std::mutex> event(record->mutex);
    record->reply = reply;
    record->wake_error = error;
    record->returned = true;
    if (record->state.exchange(Return_record::c_completed, std::memory_order_acq_rel) != Return_record::c_asleep)
        return false; // an await still spinning sees the state by itself
    // Taken under the shard's lock, before the await can unregister the record: it is not
    // freed until the wake is done.
    record->wakers.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void Reply_table::wake(Return_record* record) {
    futex_wake_all(&record->state);
    record->wakers.fetch_sub(1, std::memory_order_release);
}

void Reply_table::wake_later(void* record) { wake(static_cast<Return_record*>(record)); }

int Reply_table::return_processor(Token token) {
    Packet* packet = token.get_header_packet();
    if (packet == nullptr) {
        token.free();
        return 0;
    }
    Return_key key(packet->src.ip, packet->src.port, get_return_type(packet->header.type), packet->header.code,
                   packet->header.msg_num);
    bool waited = false;
    Return_record* woken = nullptr;
    {
        std::size_t h = hash(key);
        Shard& shard = shard_of(h);
        std::lock_guard<std::mutex> lock(shard.mutex);
        Return_record* record = *find_link(shard, key, h);
        if (record != nullptr) {
            waited = true;
            bool already = false;
            {
                std::lock_guard<std::mutex> event(record->mutex);
                already = record->returned;
            }
            if (!already) {
                if (record->watch) record->watch->stored(packet);
                if (complete(record, token, 0)) woken = record;
                token.reset();
            }
        }
    }
    // Woken with no lock held: the await runs at once instead of blocking on the shard's lock; on
    // a thread reading the connection, once its pass is over, so the await's next request does
    // not block on the locks the pass still takes.
    if (woken != nullptr && !recv_defer_wake(&Reply_table::wake_later, woken)) wake(woken);
    if (!waited) {
        // Nobody waits: cancel the answered request at its sender (error returns get nothing),
        // unless the request's watch answers it.
        bool to_proxy = packet->header.client_gate_port != 0;
        auto answer = [&] {
            Token notice = make_backward_error(*packet, QUON_ERR_REMOTE_TIMEOUT_);
            if (notice.has_header() && !sender_(notice, notice.get_header_packet(), to_proxy)) notice.free();
        };
        std::shared_ptr<Reply_watch> watch = take_late(key);
        if (watch)
            watch->late(packet, answer);
        else
            answer();
    }
    token.free();
    return 0;
}

void Reply_table::keep_late(Return_key const& key, std::shared_ptr<Reply_watch> const& watch,
                            steady_clock::time_point at) {
    std::lock_guard<std::mutex> lock(late_mutex_);
    late_[key] = Late{watch, at};
    if (late_.size() <= c_late_kept) return;
    // Full: the oldest goes, and a reply for it is cancelled as if nobody had watched.
    auto oldest = late_.begin();
    for (auto it = late_.begin(); it != late_.end(); ++it)
        if (it->second.since < oldest->second.since) oldest = it;
    late_.erase(oldest);
}

std::shared_ptr<Reply_watch> Reply_table::take_late(Return_key const& key) {
    std::lock_guard<std::mutex> lock(late_mutex_);
    auto found = late_.find(key);
    if (found == late_.end()) return nullptr;
    std::shared_ptr<Reply_watch> watch = std::move(found->second.watch);
    late_.erase(found);
    return watch;
}

void Reply_table::wake_address(unsigned ip, unsigned short port, Token notice) {
    int error = notice.has_header() ? notice.get_header_packet()->header.error : QUON_ERR_DISCONNECTED_TCP_;
    for_each_entry([&](Return_record* record, std::vector<Return_record*>& woken) {
        if (record->key.ip != ip || record->key.port != port) return false;
        bool already = false;
        {
            std::lock_guard<std::mutex> event(record->mutex);
            already = record->returned;
        }
        if (already) return false;
        Token reference = notice;
        safe_add_ref_token(reference);
        if (complete(record, reference, error)) woken.push_back(record);
        return false;
    });
    notice.free();
}

void Reply_table::wake_owner(void const* owner, int error) {
    for_each_entry([&](Return_record* record, std::vector<Return_record*>& woken) {
        if (owner != nullptr && record->owner != owner) return false;
        bool already = false;
        {
            std::lock_guard<std::mutex> event(record->mutex);
            already = record->returned;
        }
        if (!already && complete(record, Token(), error)) woken.push_back(record);
        return false;
    });
}

void Reply_table::wake_all(int error) { wake_owner(nullptr, error); }

void Reply_table::expire(steady_clock::time_point now, double grace) {
    {
        std::lock_guard<std::mutex> lock(late_mutex_);
        for (auto it = late_.begin(); it != late_.end();)
            it = now > it->second.since + vq_duration(grace) ? late_.erase(it) : std::next(it);
    }
    for_each_entry([&](Return_record* record, std::vector<Return_record*>& woken) {
        auto deadline = record->sent + vq_duration(record->timeout) + vq_duration(grace);
        if (now <= deadline) return false;
        {
            std::lock_guard<std::mutex> event(record->mutex);
            if (!record->returned && record->watch && record->watch->keeps_late())
                keep_late(record->key, record->watch, now);
            record->reply.free();
            record->expired = true;
            record->returned = true;
            // Unlinked below, still under the shard's lock: the await's unregistering comes
            // after it and waits for this wake.
            if (record->state.exchange(Return_record::c_completed, std::memory_order_acq_rel) ==
                Return_record::c_asleep) {
                record->wakers.fetch_add(1, std::memory_order_relaxed);
                woken.push_back(record);
            }
        }
        return true;
    });
}

int Reply_table::await(Return_key key, Return_record* record, Token* reply, double* elapsed) {
    Shard& shard = shard_of(hash(key));
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        ++shard.awaiting;
    }
    struct Leave {
        Shard& shard;
        ~Leave() {
            // Notified under the lock: once it is released the table may be gone.
            std::lock_guard<std::mutex> lock(shard.mutex);
            if (--shard.awaiting == 0 && shard.destroying) shard.awaits_done.notify_all();
        }
    } leave{shard};
    // A handler's request held by its listener's run goes out before the wait for its reply.
    writer_run_flush();
    steady_clock::time_point now = steady_clock::now();
    auto remaining = vq_duration(record->timeout - std::chrono::duration<double>(now - record->sent).count());
    auto deadline = now + remaining;
    auto completed = [record] { return record_completed(record); };
    // The reply is read by this thread off its connection while it comes soon enough: no other
    // thread reads it first and wakes this one. Otherwise a reply already arriving, or (while this
    // thread's replies come that fast) one soon to come, is taken without the sleep, the wake-up
    // and their system calls.
    // A reply already in (a pipelined caller's) costs no claim of the connection.
    nanoseconds window = record->link != 0 ? std::min<nanoseconds>(remaining, read_window()) : nanoseconds(0);
    bool done = completed();
    if (!done) {
        // The spin this thread's replies have earned is spent looking at the socket, if it reads.
        auto spin = std::min<nanoseconds>(remaining, spin_budget(now));
        bool read = window > nanoseconds(0) && recv_on_link(record->link, record->peer, record_completed,
                                                             record, now + window, now + spin);
        done = read ? completed() : vq_spin_for(spin, completed);
    }
    while (!done) {
        int seen = Return_record::c_pending;
        if (!record->state.compare_exchange_strong(seen, Return_record::c_asleep, std::memory_order_acq_rel) &&
            seen == Return_record::c_completed)
            break;
        if (steady_clock::now() >= deadline) break;
        futex_wait_until(&record->state, Return_record::c_asleep, deadline);
        done = completed();
    }
    // A reply stored after the wait ended but before the record left the table still counts. One
    // that comes after goes to the watch, which is therefore entered before the record leaves.
    bool watched = record->watch && record->watch->keeps_late();
    if (watched) keep_late(key, record->watch, steady_clock::now());
    steady_clock::time_point replied{};
    int result = finish(key, record, reply, QUON_ERR_LOCAL_TIMEOUT_, &replied);
    count_reply(now, result == QUON_ERR_LOCAL_TIMEOUT_ || replied == steady_clock::time_point{} ? nullptr : &replied);
    if (watched) {
        bool answered = false;
        {
            std::lock_guard<std::mutex> event(record->mutex);
            answered = record->returned;
        }
        if (answered) take_late(key);
    }
    if (elapsed != nullptr) *elapsed = std::chrono::duration<double>(steady_clock::now() - record->sent).count();
    return result;
}

int Reply_table::collect(Return_key key, Return_record* record, Token* reply, int otherwise) {
    return finish(key, record, reply, otherwise, nullptr);
}

int Reply_table::finish(Return_key key, Return_record* record, Token* reply, int otherwise,
                        steady_clock::time_point* replied) {
    del_return(key, record);
    // Out of the table: no completer can take it up any more. One that already did may still
    // owe its wake, on another thread with no lock held; the record must outlive that call.
    for (unsigned turn = 0; record->wakers.load(std::memory_order_acquire) != 0; ++turn) {
        if (turn < 64)
            vq_cpu_relax();
        else
            std::this_thread::yield();
    }
    std::lock_guard<std::mutex> event(record->mutex);
    int result = otherwise;
    if (record->returned && !record->expired) {
        result = record->reply.has_header() ? record->reply.get_header_packet()->header.error : record->wake_error;
        if (replied != nullptr && record->reply.has_header() && record->wake_error == 0)
            *replied = record->reply.get_header_packet()->clock;
        if (reply != nullptr) {
            *reply = record->reply;
            record->reply.reset();
        }
    }
    record->reply.free();
    return result;
}

} // namespace Quon36

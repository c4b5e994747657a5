#include "src/Quon/Quon_processor/reply.h"

#include <vector>

#include "core/memory.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"

namespace Quon36 {

namespace {

// How long an await polls its record before it sleeps. A reply still to come is a round trip
// away, far longer than a wake-up costs, so the poll only catches one that is already arriving
// (a pipelined caller's); a longer poll burns a CPU and returns no sooner.
constexpr std::chrono::nanoseconds c_await_spin = std::chrono::microseconds(2);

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
    for (Shard& shard : shards_) {
        std::lock_guard<std::mutex> lock(shard.mutex);
        for (Return_record*& head : shard.buckets) {
            Return_record** link = &head;
            while (*link != nullptr) {
                Return_record* record = *link;
                if (f(record)) {
                    *link = record->next_in_bucket;
                    record->next_in_bucket = nullptr;
                    --shard.entries;
                } else {
                    link = &record->next_in_bucket;
                }
            }
        }
    }
}

Reply_table::~Reply_table() {
    for (Shard& shard : shards_) {
        std::unique_lock<std::mutex> lock(shard.mutex);
        shard.destroying = true;
        shard.awaits_done.wait(lock, [&shard] { return shard.awaiting == 0; });
    }
    for_each_entry([](Return_record* record) {
        std::lock_guard<std::mutex> event(record->event.mutex);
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

void Reply_table::complete(Return_record* record, Token reply, int error) {
    bool sleeping = false;
    {
        std::lock_guard<std::mutex> event(record->event.mutex);
        record->reply = reply;
        record->wake_error = error;
        record->returned = true;
        record->done.store(true, std::memory_order_release);
        sleeping = record->sleeping;
    }
    // An await still spinning sees `done` by itself. Still under the shard's lock: the await
    // cannot unregister and free the record meanwhile.
    if (sleeping) record->event.cond.notify_all();
}

int Reply_table::return_processor(Token token) {
    Packet* packet = token.get_header_packet();
    if (packet == nullptr) {
        token.free();
        return 0;
    }
    Return_key key(packet->src.ip, packet->src.port, get_return_type(packet->header.type), packet->header.code,
                   packet->header.msg_num);
    bool waited = false;
    {
        std::size_t h = hash(key);
        Shard& shard = shard_of(h);
        std::lock_guard<std::mutex> lock(shard.mutex);
        Return_record* record = *find_link(shard, key, h);
        if (record != nullptr) {
            waited = true;
            bool already = false;
            {
                std::lock_guard<std::mutex> event(record->event.mutex);
                already = record->returned;
            }
            if (!already) {
                if (record->watch) record->watch->stored(packet);
                complete(record, token, 0);
                return 0;
            }
        }
    }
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
    for_each_entry([&](Return_record* record) {
        if (record->key.ip != ip || record->key.port != port) return false;
        bool already = false;
        {
            std::lock_guard<std::mutex> event(record->event.mutex);
            already = record->returned;
        }
        if (already) return false;
        Token reference = notice;
        safe_add_ref_token(reference);
        complete(record, reference, error);
        return false;
    });
    notice.free();
}

void Reply_table::wake_owner(void const* owner, int error) {
    for_each_entry([&](Return_record* record) {
        if (owner != nullptr && record->owner != owner) return false;
        bool already = false;
        {
            std::lock_guard<std::mutex> event(record->event.mutex);
            already = record->returned;
        }
        if (!already) complete(record, Token(), error);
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
    for_each_entry([&](Return_record* record) {
        auto deadline = record->sent + vq_duration(record->timeout) + vq_duration(grace);
        if (now <= deadline) return false;
        {
            std::lock_guard<std::mutex> event(record->event.mutex);
            if (!record->returned && record->watch && record->watch->keeps_late())
                keep_late(record->key, record->watch, now);
            record->reply.free();
            record->expired = true;
            record->returned = true;
        }
        record->event.cond.notify_all();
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
    steady_clock::time_point now = steady_clock::now();
    auto remaining = vq_duration(record->timeout - std::chrono::duration<double>(now - record->sent).count());
    auto deadline = now + remaining;
    // A reply already arriving is taken without the sleep, the wake-up and their system calls.
    bool done = vq_spin_for(std::min<std::chrono::nanoseconds>(remaining, c_await_spin),
                            [record] { return record->done.load(std::memory_order_acquire); });
    if (!done) {
        std::unique_lock<std::mutex> event(record->event.mutex);
        record->sleeping = true;
        record->event.cond.wait_until(event, deadline, [record] { return record->returned; });
        record->sleeping = false;
    }
    // A reply stored after the wait ended but before the record left the table still counts. One
    // that comes after goes to the watch, which is therefore entered before the record leaves.
    bool watched = record->watch && record->watch->keeps_late();
    if (watched) keep_late(key, record->watch, steady_clock::now());
    int result = collect(key, record, reply, QUON_ERR_LOCAL_TIMEOUT_);
    if (watched) {
        bool answered = false;
        {
            std::lock_guard<std::mutex> event(record->event.mutex);
            answered = record->returned;
        }
        if (answered) take_late(key);
    }
    if (elapsed != nullptr) *elapsed = std::chrono::duration<double>(steady_clock::now() - record->sent).count();
    return result;
}

int Reply_table::collect(Return_key key, Return_record* record, Token* reply, int otherwise) {
    del_return(key, record);
    std::lock_guard<std::mutex> event(record->event.mutex);
    int result = otherwise;
    if (record->returned && !record->expired) {
        result = record->reply.has_header() ? record->reply.get_header_packet()->header.error : record->wake_error;
        if (reply != nullptr) {
            *reply = record->reply;
            record->reply.reset();
        }
    }
    record->reply.free();
    return result;
}

} // namespace Quon36

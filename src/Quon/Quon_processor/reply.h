// Reply matching: pending awaited requests, the returns that complete them, the notice that
// cancels a return nobody waits for, and the wakes on connection loss and teardown.
#pragma once

#include <Quon36/Quon>
#include <Sorvelin/_network>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/packet.h"

namespace Quon36 {

struct Return_key {
    unsigned ip;
    unsigned short port;
    unsigned char kind;   // EMsg of the awaited request
    unsigned short id;    // endpoint id
    unsigned short msg_num;
    int error;            // non-zero only in an error promise; not part of the order

    Return_key() : ip(0), port(0), kind(0), id(0), msg_num(0), error(0) {}
    explicit Return_key(int e) : ip(0), port(0), kind(0), id(0), msg_num(0), error(e) {}
    Return_key(unsigned ip_, unsigned short port_, EMsg kind_, unsigned short id_, unsigned short num)
        : ip(ip_), port(port_), kind(static_cast<unsigned char>(kind_)), id(id_), msg_num(num), error(0) {}
};

// The same request: every field but the error.
inline bool operator==(Return_key const& a, Return_key const& b) {
    return a.ip == b.ip && a.port == b.port && a.kind == b.kind && a.id == b.id && a.msg_num == b.msg_num;
}

inline bool operator<(Return_key const& a, Return_key const& b) {
    if (a.ip != b.ip) return a.ip < b.ip;
    if (a.port != b.port) return a.port < b.port;
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.id != b.id) return a.id < b.id;
    return a.msg_num < b.msg_num;
}

// Told of a reply as it is matched to its record, on the thread that matched it (a relay
// thread, without the library lock), before the awaiting thread is woken.
struct Reply_watch {
    virtual ~Reply_watch() = default;
    virtual void stored(Packet const* reply) = 0;
    // True for a watch that answers a reply arriving after its await gave up (or its record
    // expired unawaited) itself: such a reply comes to late() instead of being cancelled at once.
    virtual bool keeps_late() const { return false; }
    // On the relay thread that received the reply, no table lock held; `answer` sends the cancel
    // notice the reply would have drawn (nothing for an error return).
    virtual void late(Packet const* reply, std::function<void()> const& answer) {
        (void)reply;
        answer();
    }
};

// Owned by the promise (freed by the await). Its mutex guards reply and returned.
struct Return_record {
    // The await sleeps on `state` (a futex word): pending, asleep once it is about to block
    // there, completed once `returned` is set. Completing an asleep record owes it a wake.
    static constexpr int c_pending = 0, c_asleep = 1, c_completed = 2;

    std::mutex mutex;
    Token reply;
    steady_clock::time_point sent{};
    double timeout = 0.0;
    bool returned = false;
    std::atomic<int> state{c_pending};
    // Completers that owe a wake and have let go of their locks: the record is freed only once
    // none is left, so a wake never lands on freed memory.
    std::atomic<int> wakers{0};
    int wake_error = 0;          // the result when completed without a reply
    bool expired = false;        // left the table unawaited; a stored reply was released
    void const* owner = nullptr; // the stub or proxy core that made the request
    std::shared_ptr<Reply_watch> watch; // optional; set before the record is registered
    // The connection the request went on (0: unknown) and its peer, which the await may read
    // itself; set by the sender once sent, read by the await.
    uint32_t link = 0;
    Address peer;
    // The table's own links, under the lock of the record's shard: a record is its own entry,
    // so registering a request allocates nothing.
    Return_key key;
    Return_record* next_in_bucket = nullptr;

    Return_record() = default;
    Return_record(double budget, void const* core) : timeout(budget), owner(core) {}

    // True while the await is blocked (or about to block) waiting for a completion.
    bool asleep() const { return state.load(std::memory_order_acquire) == c_asleep; }
};

struct Promise {
    Return_key key;
    Return_record* record = nullptr;

    Promise() = default;
    explicit Promise(int e) : key(e) {}
};

// The request type a return or error return answers; EMsg::null for any other type.
EMsg get_return_type(EMsg type);
// True for the sixteen types that reply matching takes.
bool is_matched_return(EMsg type);

// Sends a message to packet->dst back on the connection its original came by: to a proxy on the
// stub's accepted connection, to a stub on the proxy's outgoing link. False when it could not be
// sent (the caller still owns the token then).
bool send_by_relay(Token message, Packet* packet, bool to_proxy);
using Notice_sender = bool (*)(Token notice, Packet* packet, bool to_proxy);

class Reply_table {
public:
    explicit Reply_table(Notice_sender sender = nullptr);
    Reply_table(Reply_table const&) = delete;
    Reply_table& operator=(Reply_table const&) = delete;
    // Waits for awaits still leaving the table (wake them first), then releases stored replies;
    // records belong to their promises.
    ~Reply_table();

    // False when the key is taken (message numbers wrap) or the table is closed: the request
    // must not be sent.
    bool add_return(Return_key key, Return_record* record);
    // Erases the key only when it names this record.
    void del_return(Return_key key, Return_record* record);

    // Takes a received return: completes its record, or answers it with the cancel notice.
    int return_processor(Token token);
    // Connection loss: completes every pending record towards {ip, port} with a reference of
    // the control message (its error is what their awaits return). Takes the token.
    void wake_address(unsigned ip, unsigned short port, Token notice);
    // Teardown of a core, or shut-down: completes pending records with an error and no reply.
    void wake_owner(void const* owner, int error);
    void wake_all(int error);
    // Shut-down: completes every pending record with `error`; add_return refuses from now on, so
    // no await registered later waits for a reply that cannot come.
    void close(int error);
    bool closed();
    // Drops entries whose budget plus `grace` seconds passed by `now`, releasing stored replies.
    void expire(steady_clock::time_point now, double grace);

    // The await of a registered record, without the library lock (the caller releases it
    // around this call): waits until returned or the budget is spent, unregisters, and gives the
    // result; *reply receives the reply token (or stays empty). The record stays the caller's.
    // It spins before it sleeps only while this thread's recent replies came within the spin
    // and a CPU is free.
    int await(Return_key key, Return_record* record, Token* reply, double* elapsed);
    // The end of a record that will not be waited for: unregisters it and gives what completed it
    // (its reply into *reply), or `otherwise`; releases whatever the record still holds. Returns
    // once no completer owes the record a wake any more: the caller may free it then.
    int collect(Return_key key, Return_record* record, Token* reply, int otherwise);

    std::size_t size();

private:
    // Requests of many threads and the replies of the relay threads meet here on every call:
    // the entries are spread over shards with a lock each, so they seldom meet on one lock.
    static constexpr std::size_t c_shards = 64;
    struct alignas(64) Shard {
        std::mutex mutex;
        // Chains of records linked through next_in_bucket; the count of buckets is a power of
        // two and doubles with the entries, so a chain stays short.
        std::vector<Return_record*> buckets = std::vector<Return_record*>(8, nullptr);
        std::size_t entries = 0;
        // Awaits in progress, so the table is not destroyed under one that was just woken.
        int awaiting = 0;
        bool destroying = false;
        std::condition_variable awaits_done;
    };

    static std::size_t hash(Return_key const& key);
    Shard& shard_of(std::size_t h) { return shards_[h % c_shards]; }
    // Under the shard's lock; `h` is hash(key).
    static Return_record** find_link(Shard& shard, Return_key const& key, std::size_t h);
    static void grow(Shard& shard);
    // Calls f(record, woken) for every entry of every shard, each shard under its lock; f returns
    // true to unlink the entry, and adds to `woken` the records it owes a wake, which are woken
    // once that shard's lock is released.
    template <typename F>
    void for_each_entry(F&& f);

    // Under the shard's lock; takes the record's mutex. True when the await sleeps: the caller
    // then owes it wake(record) once it holds no lock.
    static bool complete(Return_record* record, Token reply, int error);
    static void wake(Return_record* record);
    static void wake_later(void* record);
    // collect(), also giving the time the reply that completed the record arrived (unchanged
    // without one).
    int finish(Return_key key, Return_record* record, Token* reply, int otherwise, steady_clock::time_point* replied);

    // Watches of records that left the table unanswered, for a reply still to come. A leaf lock.
    void keep_late(Return_key const& key, std::shared_ptr<Reply_watch> const& watch, steady_clock::time_point at);
    std::shared_ptr<Reply_watch> take_late(Return_key const& key);
    struct Late {
        std::shared_ptr<Reply_watch> watch;
        steady_clock::time_point since;
    };
    static constexpr std::size_t c_late_kept = 1024;
    std::mutex late_mutex_;
    std::map<Return_key, Late> late_;

    Shard shards_[c_shards];
    Notice_sender sender_;
    std::atomic<bool> closed_{false};
};

} // namespace Quon36

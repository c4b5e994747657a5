/*
 * Resolves host names to their IPv4 addresses, dropping duplicates, and caches every answer,
 * success or failure, under one mutex. resolve looks a name up on the calling thread. known only
 * reads the cache; on a miss it queues the name for a worker thread, started on first need, which
 * looks it up and stores the answer the same way. The destructor sets stopping_, drops the queue
 * and joins the worker.
 */
#include "src/Quon/Quon_processor/host_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <Sorvelin/_network>

#include <algorithm>

namespace Quon36 {

namespace {

// Found answers are kept 30 seconds and failures only 5, so a name that fails is retried soon.
constexpr auto c_found_life = std::chrono::seconds(30);
constexpr auto c_failed_life = std::chrono::seconds(5);
constexpr std::size_t c_max_cached = 1024;
constexpr std::size_t c_max_queued = 64;

} // namespace

Host_lookup::~Host_lookup() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Queued hosts are dropped here; the join waits only for a lookup already under way.
        queue_.clear();
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

// Keeps only AF_INET results and skips repeats, in the system's order; a failed call yields
// no_entry, and results with no IPv4 address yield not_ipv4.
Host_lookup::State Host_lookup::lookup(std::string const& host, std::vector<unsigned>* ips) {
    ips->clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return State::no_entry;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET) continue;
        unsigned ip = reinterpret_cast<sockaddr_in const*>(a->ai_addr)->sin_addr.s_addr;
        if (std::find(ips->begin(), ips->end(), ip) == ips->end()) ips->push_back(ip);
    }
    freeaddrinfo(list);
    return ips->empty() ? State::not_ipv4 : State::found;
}

// The caller must hold mutex_; an expired entry reads as absent but stays until it is overwritten
// or evicted.
bool Host_lookup::fresh(std::string const& host, std::vector<unsigned>* ips, State* state) {
    auto found = cache_.find(host);
    if (found == cache_.end() || found->second.expires < std::chrono::steady_clock::now()) return false;
    *ips = found->second.ips;
    *state = found->second.state;
    return true;
}

void Host_lookup::store(std::string const& host, State state, std::vector<unsigned> const& ips) {
    std::lock_guard<std::mutex> lock(mutex_);
    // At 1024 entries a new host evicts the map's first key in sort order, not the oldest entry.
    if (cache_.size() >= c_max_cached && cache_.count(host) == 0) cache_.erase(cache_.begin());
    auto life = state == State::found ? c_found_life : c_failed_life;
    cache_[host] = Entry{state, ips, std::chrono::steady_clock::now() + life};
}

Host_lookup::State Host_lookup::resolve(std::string const& host, std::vector<unsigned>* ips) {
    State state;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fresh(host, ips, &state)) return state;
    }
    // The lock is free during the lookup, so two callers may both look up one host; the later
    // store wins.
    state = lookup(host, ips);
    store(host, state, *ips);
    return state;
}

Host_lookup::State Host_lookup::known(std::string const& host, std::vector<unsigned>* ips) {
    std::lock_guard<std::mutex> lock(mutex_);
    State state;
    if (fresh(host, ips, &state)) return state;
    ips->clear();
    // Once the destructor has begun, misses are neither queued nor given a worker.
    if (stopping_) return State::pending;
    // A host past the 64-entry cap is not queued; a later call asks again.
    if (std::find(queue_.begin(), queue_.end(), host) == queue_.end() && queue_.size() < c_max_queued)
        queue_.push_back(host);
    if (!worker_.joinable())
        worker_ = std::thread([this] {
            vq_name_thread("quon-lookup");
            work();
        });
    wake_.notify_one();
    return State::pending;
}

void Host_lookup::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // A one-second timeout only loops back to waiting.
        if (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_ || !queue_.empty(); })) continue;
        if (stopping_) return;
        std::string host = queue_.front();
        queue_.pop_front();
        // Unlocked during the lookup so that known, resolve and store never wait on the name
        // server.
        lock.unlock();
        std::vector<unsigned> ips;
        State state = lookup(host, &ips);
        store(host, state, ips);
        lock.lock();
    }
}

} // namespace Quon36

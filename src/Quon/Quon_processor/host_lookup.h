// Host names to IPv4 addresses, with a small cache. A caller that may wait looks a name up itself
// (never holding the library lock); the timer only reads what is known and leaves the lookup to a
// worker thread, so a slow name server never holds up its other work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Quon36 {

class Host_lookup {
public:
    enum class State { found, no_entry, not_ipv4, pending };

    Host_lookup() = default;
    // Waits for a lookup under way on the worker.
    ~Host_lookup();
    Host_lookup(Host_lookup const&) = delete;
    Host_lookup& operator=(Host_lookup const&) = delete;

    // Looks `host` up now (or takes a fresh cached answer); never `pending`.
    State resolve(std::string const& host, std::vector<unsigned>* ips);
    // What is known of `host`; `pending` after asking the worker to look it up.
    State known(std::string const& host, std::vector<unsigned>* ips);

    // The system's answer: its IPv4 addresses in order, network byte order.
    static State lookup(std::string const& host, std::vector<unsigned>* ips);

private:
    struct Entry {
        State state;
        std::vector<unsigned> ips;
        std::chrono::steady_clock::time_point expires;
    };
    bool fresh(std::string const& host, std::vector<unsigned>* ips, State* state);
    void store(std::string const& host, State state, std::vector<unsigned> const& ips);
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, Entry> cache_;
    std::deque<std::string> queue_;
    std::thread worker_;
    bool stopping_ = false;
};

} // namespace Quon36

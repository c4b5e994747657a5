// The implementation behind a Proxy_command: the link protocol of proxy_links.h with the command
// messages, the value lent to one thread at a time, the current value, its history and the
// periodic sending.
#pragma once

#include <Quon36/Quon>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "src/Quon/SDK/lending.h"
#include "src/Quon/SDK/proxy_links.h"

namespace Quon36 {

// The values, shared with the periodic timer, whose tick may still run while the endpoint goes.
// Everything here is guarded by history_lock.
struct Command_values {
    std::recursive_mutex history_lock;
    _Proxy* core = nullptr; // valid while !closed: the endpoint holds it
    unsigned short id = 0;
    std::shared_ptr<Link_state> link;
    double period = 4294967295.0;
    bool unreliable = false;
    unsigned short sync_count = 0;
    unsigned current = 0; // block of the current value, 0 none
    unsigned history_size = 1;
    std::deque<Token> history; // newest first
    uint64_t schedule = 0;     // the periodic timer's key, 0 none
    uint64_t generation = 0;   // of the schedule; a tick of an older one sends nothing
    bool closed = false;       // the endpoint is going

    // Sends the current value in `message` (its header, or none when none was had) and records
    // it; 0, or why nothing left. `message` is used or freed.
    int sync(Token message);
    void drop_values();
};

// A header for the next value, empty when the store has none; no lock held.
Token value_header(std::shared_ptr<Command_values> const& values);

class _Proxy_command : public Proxy_link_method {
public:
    _Proxy_command(_Proxy* core_, Proxy_command* owner_, unsigned short id_, enum_interface_kind kind_);
    ~_Proxy_command() override;

    int set_sync_model(bool reliable, Sync_model model, double period);
    void* get(unsigned len);
    int post(unsigned len);
    void cancel();
    int write(void const* data, unsigned len);
    Letter_case* see_history(unsigned n, bool stamped = true);
    void set_history_size(unsigned n);
    int read(void* buf, unsigned* len);

    // The core's forced end (library lock held exclusively): the link ends silently, the current
    // value and the history go, and a lent block is taken back from its lender without being
    // freed under it (its post, cancel or thread's end frees it).
    void end_with_connection();
    // The endpoint is going: gets lend nothing any more, and a block another thread holds is
    // waited for until it is posted, cancelled or left by its thread's end.
    void close_lending() { lending_.close(); }

    Proxy_command* owner;

protected:
    void linked_reply(unsigned short msg_num, int result, double elapsed) override;
    void unlinked(int error) override;

private:
    bool created() const;
    // history_lock held.
    void stop_schedule();

    std::recursive_mutex timer_lock_; // set_sync_model against itself and the destructor
    std::atomic<Sync_model> sync_model_{0};
    std::shared_ptr<Command_values> values_;
    Lending lending_;
};

} // namespace Quon36

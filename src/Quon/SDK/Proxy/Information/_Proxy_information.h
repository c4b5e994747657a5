// The implementation behind a Proxy_information: the link protocol of proxy_links.h with the
// information messages in two transports, the multicast membership of a multicast link, and the
// history of received data.
//
// Locks, outer to inner: Link_state::mutex (a join or leave happens with the link's change under
// it), history_lock_, then the relay's own. No endpoint lock is held while on_sync runs.
#pragma once

#include <Quon36/Quon>

#include <atomic>
#include <deque>
#include <mutex>

#include "src/Quon/SDK/proxy_links.h"

namespace Quon36 {

class _Proxy_information : public Proxy_link_method {
public:
    _Proxy_information(_Proxy* core_, Proxy_information* owner_, unsigned short id_, enum_interface_kind kind_);
    ~_Proxy_information() override;

    void set_sync(bool enable) { sync_enabled_ = enable; }
    Letter_case* see_history(unsigned n, bool stamped = true);
    void set_history_size(unsigned n);
    int read(void* buf, unsigned* len);

    // A datum, 101 or 118 (listener thread, library lock held shared, released around on_sync).
    void adapter_sync(Token t);
    // The core's forced end (library lock held exclusively), while the stub port's socket still
    // stands: the link ends silently and its group is left.
    void end_with_connection() { disconnect(false); }

    Proxy_information* owner;

protected:
    void linked_reply(unsigned short msg_num, int result, double elapsed) override;
    void unlinked(int error) override;
    int link_taken(Packet const* reply) override;
    void link_left() override;
    EMsg unlink_type() const override;

private:
    bool tcp_mode() const;
    void drop_history();
    // Leaves the group this endpoint joined, if it holds one (Link_state::mutex held).
    void leave_group();

    std::atomic<bool> sync_enabled_{true};
    std::recursive_mutex history_lock_;
    std::deque<Token> history_; // newest first
    unsigned history_size_ = 1; // under history_lock_

    // The membership this endpoint holds, under Link_state::mutex.
    struct Membership {
        unsigned group = 0;
        unsigned interface = 0;
        unsigned source = 0;
        unsigned short port = 0;
    };
    Membership joined_;
    bool joined_held_ = false;
    std::atomic<unsigned> mct_if_{0}; // the interface of the last link reply
};

} // namespace Quon36

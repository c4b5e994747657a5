// The implementation behind a Stub_information: the link protocol of stub_links.h with the
// information messages and two link modes, the datum lent to one thread at a time, the current
// datum, its distribution by TCP and multicast, its history and the periodic distribution.
//
// Lock order, outer to inner: a Library_use; the library lock (shared); timer_lock_; the values'
// history_lock; link_lock, or the lending's mutex; the relay's locks. The periodic tick takes
// history_lock without the library lock, and history_lock serialises every distribution.
#pragma once

#include <Quon36/Quon>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "src/Quon/SDK/lending.h"
#include "src/Quon/SDK/stub_links.h"

namespace Quon36 {

class _Stub_information;

// The data, shared with the periodic timer, whose tick may still run while the endpoint goes.
// Everything here is guarded by history_lock.
struct Information_values {
    std::recursive_mutex history_lock;
    _Stub_information* endpoint = nullptr; // valid while !closed: the endpoint holds this
    double period = 4294967295.0;
    unsigned short sync_count = 0;
    unsigned current = 0; // block of the current datum, 0 none
    unsigned history_size = 1;
    std::deque<Token> history; // newest first; {block, block}, one reference per handle
    uint64_t schedule = 0;     // the periodic timer's key, 0 none
    uint64_t generation = 0;   // of the schedule; a tick of an older one distributes nothing
    bool closed = false;       // the endpoint is going

    void drop_values();
};

class _Stub_information : public Stub_link_method {
public:
    _Stub_information(_Stub* core_, Stub_information* owner_, unsigned short id_, enum_interface_kind kind_);
    ~_Stub_information() override;

    int set_sync_model(Sync_model model, double period);
    void* get(unsigned len);
    int post(unsigned len);
    void cancel();
    int write(void const* data, unsigned len);
    Letter_case* see_history(unsigned n, bool stamped = true);
    void set_history_size(unsigned n);
    int read(void* buf, unsigned* len);

    // Distributes the current datum to every subscriber and enters it in the history; the
    // caller holds values' history_lock. 0, or why nothing went.
    int sync();

    // The stub's teardown (library lock held exclusively): the links go silently, the current
    // datum and the history go, and a lent block is taken back from its lender without being
    // freed under it (its post, cancel or thread's end releases it).
    void end_with_stub();
    // The endpoint is going: gets lend nothing any more, and a block another thread holds is
    // waited for until it is posted, cancelled or left by its thread's end.
    void close_lending();

    // Table sizes, for tests: links, TCP-mode nodes, multicast nodes, interfaces with subscribers.
    struct Table_sizes {
        std::size_t links, modes, tcp_nodes, udp_nodes, mcast_ifs;
    };
    Table_sizes table_sizes();
    std::map<unsigned, int> mcast_counts();

    Stub_information* owner;

protected:
    int decide(Address from, Packet const* request) override;
    void unlinked(Address from, int error) override;
    int admit(Address from, Packet const* request) override;
    void added(Address from, Packet const* request) override;
    void ended(Address from, Link_end why) override;
    EMsg unlink_message(Address to) override;

private:
    bool created() const;
    // history_lock held.
    void stop_schedule();
    // One copy of the current datum; header allocation forced or tried once.
    Token copy_of(unsigned block, bool force, unsigned interface, EMsg type);

    std::recursive_mutex timer_lock_; // set_sync_model against itself and the destructor
    std::atomic<Sync_model> sync_model_{0};
    std::shared_ptr<Information_values> values_;
    Lending lending_;

    // Under link_lock, beside the base's set of linked addresses (keys carry no id).
    std::map<Address, bool> modes_; // true: TCP mode
    std::map<Address, uint32_t> tcp_nodes_; // the relay's handle of each one's connection
    std::map<Address, unsigned> udp_nodes_; // the interface its link request came in on
    std::map<unsigned, int> mcast_ifs_;     // interface -> subscribers recorded with it, above 0
};

} // namespace Quon36

// What the stub and proxy cores share: the holds that keep a core alive, its message counter, its
// eight endpoint tables with their registration, the steps that run an endpoint found in them,
// and the serial queues a core holds for its endpoints.
//
// The tables change under the library lock held exclusively, so a dispatch holding it shared
// reads them as they stand, and under the core's tables lock as well: while the library is down
// no lock of its can guard them, and several threads may attach endpoints to one core then. A
// start reads them under both when it gives their endpoints serial queues.
#pragma once

#include <Quon36/Quon>

#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <mutex>
#include <vector>

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

// `Core` is _Stub or _Proxy (its `side` names it in messages); the other parameters are the
// implementation classes of its side's endpoint kinds.
template <class Core, class Call, class Callback, class Signal, class Signalback, class Event, class Information,
          class Command, class Datagram>
class Core_base {
public:
    Core_base(Core_base const&) = delete;
    Core_base& operator=(Core_base const&) = delete;

    // Holds (see the core). The last release deletes the core.
    void retain() { holds_.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete static_cast<Core*>(this);
    }

    // The next message number: 1 first, 0 after 65535.
    unsigned short get_msg_num() {
        std::lock_guard<std::recursive_mutex> lock(msg_num_lock);
        return ++msg_num;
    }

    // Registry. A second endpoint of a kind and id is not registered (add returns false, with a
    // line on standard error); del erases the entry only while it names `impl`, so a duplicate's
    // removal leaves the registered endpoint alone.
    bool add_call(unsigned short id, Call* impl) { return add(calls, id, impl, "call"); }
    bool add_callback(unsigned short id, Callback* impl) { return add(callbacks, id, impl, "callback"); }
    bool add_signal(unsigned short id, Signal* impl) { return add(signals, id, impl, "signal"); }
    bool add_signalback(unsigned short id, Signalback* impl) { return add(signalbacks, id, impl, "signalback"); }
    bool add_event(unsigned short id, Event* impl) { return add(events, id, impl, "event"); }
    bool add_information(unsigned short id, Information* impl) {
        return add(informations, id, impl, "information");
    }
    bool add_command(unsigned short id, Command* impl) { return add(commands, id, impl, "command"); }
    bool add_datagram(unsigned short id, Datagram* impl) { return add(datagrams, id, impl, "datagram"); }
    void del_call(unsigned short id, Call* impl) { del(calls, id, impl); }
    void del_callback(unsigned short id, Callback* impl) { del(callbacks, id, impl); }
    void del_signal(unsigned short id, Signal* impl) { del(signals, id, impl); }
    void del_signalback(unsigned short id, Signalback* impl) { del(signalbacks, id, impl); }
    void del_event(unsigned short id, Event* impl) { del(events, id, impl); }
    void del_information(unsigned short id, Information* impl) { del(informations, id, impl); }
    void del_command(unsigned short id, Command* impl) { del(commands, id, impl); }
    void del_datagram(unsigned short id, Datagram* impl) { del(datagrams, id, impl); }

    std::recursive_mutex msg_num_lock;
    unsigned short msg_num = 0;
    std::map<unsigned short, Call*> calls;
    std::map<unsigned short, Callback*> callbacks;
    std::map<unsigned short, Signal*> signals;
    std::map<unsigned short, Signalback*> signalbacks;
    std::map<unsigned short, Event*> events;
    std::map<unsigned short, Information*> informations;
    std::map<unsigned short, Command*> commands;
    std::map<unsigned short, Datagram*> datagrams;

protected:
    Core_base() = default;
    ~Core_base() = default;

    // Runs `step` on the endpoint registered under `id` (library lock held shared); false when
    // there is none. An endpoint destroyed from its own callback meanwhile is freed here, and an
    // application object parted while this step ran is deleted here if this was its last step
    // (the lock is let go for that, as for a callback).
    template <class Impl, class Step>
    static bool run_endpoint(std::map<unsigned short, Impl*>& table, unsigned short id, Step step) {
        auto found = table.find(id);
        if (found == table.end()) return false;
        Impl* impl = found->second;
        impl->busy.enter();
        step(impl);
        Busy::Parting parting;
        if (impl->busy.leave(&parting)) delete impl;
        parting.run();
        return true;
    }

    // Runs `step` on every endpoint of `table`, looked up again by id each time: a callback may
    // add or remove endpoints while the lock is released.
    template <class Impl, class Step>
    static void each_endpoint(std::map<unsigned short, Impl*>& table, Step step) {
        std::vector<unsigned short> ids;
        for (auto const& entry : table) ids.push_back(entry.first);
        for (unsigned short id : ids) run_endpoint(table, id, step);
    }

    // The serial queues the core holds while it is started (a stub) or connected (a proxy), taken
    // with the library lock held exclusively: one for both connection notices `up` and `down` of
    // `port`, so a connection's loss never overtakes its arrival, and one of its own,
    // {port, id, kind}, for every endpoint present now of each of `kinds`.
    void hold_serials(unsigned short port, unsigned short up, unsigned short down,
                      std::initializer_list<Transaction> kinds) {
        std::lock_guard<std::mutex> tables(tables_mutex_);
        Msg_addr arrival(port, up, tr_ctrl), loss(port, down, tr_ctrl);
        gp_processor->hold_serial_group(arrival, loss);
        serial_keys_.push_back(arrival);
        serial_keys_.push_back(loss);
        for (Transaction kind : kinds) {
            with_table(kind, [&](auto const& table) {
                for (auto const& entry : table) {
                    Msg_addr key(port, entry.first, kind);
                    gp_processor->hold_serial(key);
                    serial_keys_.push_back(key);
                }
            });
        }
    }
    // Gives them back (exclusive lock held).
    void release_serials() {
        for (Msg_addr key : serial_keys_) gp_processor->release_serial(key);
        serial_keys_.clear();
    }

private:
    template <class F>
    void with_table(Transaction kind, F f) {
        switch (kind) {
        case tr_call: f(calls); break;
        case tr_callback: f(callbacks); break;
        case tr_signal: f(signals); break;
        case tr_signalback: f(signalbacks); break;
        case tr_event: f(events); break;
        case tr_information: f(informations); break;
        case tr_command: f(commands); break;
        case tr_datagram: f(datagrams); break;
        default: break;
        }
    }

    template <class Impl>
    bool add(std::map<unsigned short, Impl*>& table, unsigned short id, Impl* impl, char const* kind) {
        bool added = change_tables([&] { return table.emplace(id, impl).second; });
        if (!added)
            std::fprintf(stderr,
                         "quon36: a %s endpoint with id %u is already registered on this %s; the new one is not\n",
                         kind, id, Core::side);
        return added;
    }

    template <class Impl>
    void del(std::map<unsigned short, Impl*>& table, unsigned short id, Impl* impl) {
        change_tables([&] {
            auto found = table.find(id);
            if (found != table.end() && found->second == impl) table.erase(found);
            return true;
        });
    }

    // Runs `change` with a use of the library and its lock held exclusively, and the tables lock.
    // With the library down, under the tables lock alone; a start-up seen under that lock sends
    // the change the first way, since a start of this core reads the tables under it after that
    // start-up.
    template <class Change>
    bool change_tables(Change change) {
        for (;;) {
            Exclusive_entry library;
            std::lock_guard<std::mutex> tables(tables_mutex_);
            if (library || !library_published()) return change();
        }
    }

    std::mutex tables_mutex_; // changes of the tables, and hold_serials' reading of them
    std::atomic<int> holds_{1};
    std::vector<Msg_addr> serial_keys_; // the queues hold_serials took
};

} // namespace Quon36

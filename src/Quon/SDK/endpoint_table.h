// What the stub and proxy cores share about their endpoints: the first part of every endpoint
// implementation and the changes of the per-kind tables.
#pragma once

#include <cstdio>
#include <map>

#include "src/Quon/SDK/busy.h"
#include "src/Quon/SDK/endpoint_life.h"

namespace Quon36 {

// The first part of every endpoint implementation. It holds its core for as long as it lives.
template <class Core>
class Endpoint_method {
public:
    Endpoint_method(Core* core_, unsigned short id_, enum_interface_kind kind_) : core(core_), id(id_), kind(kind_) {
        if (core != nullptr) core->retain();
    }
    ~Endpoint_method() {
        if (core != nullptr) core->release();
    }
    Endpoint_method(Endpoint_method const&) = delete;
    Endpoint_method& operator=(Endpoint_method const&) = delete;

    Core* core;
    unsigned short id;
    enum_interface_kind kind;
    Busy busy; // dispatch steps running it
};

// Registers `impl` under `id` in one of a core's tables, under the library lock held exclusively
// (`Exclusive` is Library_exclusive; without a library nothing dispatches and no lock is needed).
// A second endpoint of a kind and id is not registered: false, and a line on standard error.
template <class Exclusive, class Processor, class Impl>
bool add_endpoint(Processor* processor, std::map<unsigned short, Impl*>& table, unsigned short id, Impl* impl,
                  char const* kind, char const* side) {
    bool added = false;
    if (processor != nullptr) {
        Exclusive lock(processor);
        added = table.emplace(id, impl).second;
    } else {
        added = table.emplace(id, impl).second;
    }
    if (!added)
        std::fprintf(stderr, "quon36: a %s endpoint with id %u is already registered on this %s; the new one is not\n",
                     kind, id, side);
    return added;
}

// Erases the entry of `id` only while it names `impl`: a duplicate's removal leaves the
// registered endpoint alone.
template <class Exclusive, class Processor, class Impl>
void del_endpoint(Processor* processor, std::map<unsigned short, Impl*>& table, unsigned short id, Impl* impl) {
    auto erase = [&] {
        auto found = table.find(id);
        if (found != table.end() && found->second == impl) table.erase(found);
    };
    if (processor != nullptr) {
        Exclusive lock(processor);
        erase();
    } else {
        erase();
    }
}

} // namespace Quon36

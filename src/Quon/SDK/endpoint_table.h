// The first part of every endpoint implementation, on either side.
#pragma once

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

} // namespace Quon36

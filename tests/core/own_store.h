// A block store of a test's own for its lifetime, so what earlier tests left in the shared store's
// free lists does not decide the figures; the shared store returns however the test ends.
#pragma once

#include "core/memory.h"

namespace memory_support {

class Own_store {
public:
    Own_store() : shared_(Quon36::gp_memory) {
        Quon36::gp_memory = nullptr;
        Quon36::initialize_memory();
    }
    ~Own_store() {
        Quon36::finalize_memory();
        Quon36::gp_memory = shared_;
    }
    Own_store(Own_store const&) = delete;
    Own_store& operator=(Own_store const&) = delete;

private:
    Quon36::Ref_memory* shared_;
};

} // namespace memory_support

/*
 * The public stub handle: a default one owns a new core and a copy shares the other's. Start, stop
 * and the queries go to that core.
 */
#include <Quon36/Quon>

#include "core/check.h"

#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/endpoint_life.h"
#include "src/Quon/SDK/Stub/_Stub.h"

namespace Quon36 {

Stub::Stub() : core(new _Stub(this)) {}

Stub::Stub(Stub const& other) : core(share_core(other.core)) {}

Stub::~Stub() {
    try {
        end_handle(this);
    } catch (...) {
        assertion_report("src/Quon/SDK/Stub/Stub", 29, "virtual Quon36::Stub::~Stub()");
    }
}

int Stub::start(char const* name, unsigned short* port) {
    if (core == nullptr) return QUON_ERR_IS_NOT_CREATED_;
    if (name == nullptr || port == nullptr) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    Exclusive_entry library;
    // Fails when the library cannot be entered exclusively, before the core is touched.
    if (!library) return QUON_ERR_NOT_INITIALIZE_;
    return core->create(name, port);
}

int Stub::start_for_python(char const* name, int port) {
    // Only the low 16 bits are kept, so 65537 becomes 1. The port that start writes back stays in
    // the local.
    unsigned short chosen = static_cast<unsigned short>(port & 0xFFFF);
    return start(name, &chosen);
}

int Stub::stop() { return stop_core(core, &_Stub::destroy); }

bool Stub::is_started() { return core_state(core, &_Stub::is_created); }

int Stub::get_address(Address* out) {
    return core == nullptr ? QUON_ERR_OBJECT_IS_NOT_EXIST_ : core->get_address(out);
}

void Stub::on_connect(Address) {}
void Stub::on_disconnect(Address) {}

} // namespace Quon36

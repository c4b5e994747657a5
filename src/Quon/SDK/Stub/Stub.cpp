#include <Quon36/Quon>

#include "core/check.h"

#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/endpoint_life.h"
#include "src/Quon/SDK/Stub/_Stub.h"

namespace Quon36 {

Stub::Stub() : core(new _Stub(this)) {}

Stub::Stub(Stub const& other) : core(other.core) {
    if (core != nullptr) core->retain();
}

Stub::~Stub() {
    if (core == nullptr) return;
    try {
        stop_as_owner(this);
        core->release();
        core = nullptr;
    } catch (...) {
        assertion_report("src/Quon/SDK/Stub/Stub", 29, "virtual Quon36::Stub::~Stub()");
    }
}

int Stub::start(char const* name, unsigned short* port) {
    if (core == nullptr) return QUON_ERR_IS_NOT_CREATED_;
    if (name == nullptr || port == nullptr) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    Quon_processor* processor = gp_processor;
    if (processor == nullptr) return QUON_ERR_NOT_INITIALIZE_;
    Library_exclusive lock(processor);
    return core->create(name, port);
}

int Stub::start_for_python(char const* name, int port) {
    unsigned short chosen = static_cast<unsigned short>(port & 0xFFFF);
    return start(name, &chosen);
}

int Stub::stop() {
    Quon_processor* processor = gp_processor;
    if (core == nullptr || processor == nullptr) return QUON_ERR_IS_NOT_CREATED_;
    int result = 0;
    {
        Library_exclusive lock(processor);
        result = core->destroy();
    }
    settle_stop(core);
    return result;
}

bool Stub::is_started() {
    Quon_processor* processor = gp_processor;
    if (core == nullptr || processor == nullptr) return false;
    Library_shared lock(processor);
    return core->is_created();
}

int Stub::get_address(Address* out) {
    return core == nullptr ? QUON_ERR_OBJECT_IS_NOT_EXIST_ : core->get_address(out);
}

void Stub::on_connect(Address) {}
void Stub::on_disconnect(Address) {}

} // namespace Quon36

#include <Quon36/Quon>

#include "core/check.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/endpoint_life.h"
#include "src/Quon/SDK/Proxy/_Proxy.h"

namespace Quon36 {

Proxy::Proxy() : core(new _Proxy(this)) {}

Proxy::Proxy(Proxy const& other) : core(other.core) {
    if (core != nullptr) core->retain();
}

Proxy::~Proxy() {
    if (core == nullptr) return;
    try {
        stop_as_owner(this);
        core->release();
        core = nullptr;
    } catch (...) {
        assertion_report("src/Quon/SDK/Proxy/Proxy", __LINE__, "virtual Quon36::Proxy::~Proxy()");
    }
}

int Proxy::start(char const* url) {
    if (core == nullptr) return QUON_ERR_IS_NOT_CREATED_;
    if (url == nullptr) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    Quon_processor* processor = gp_processor;
    if (processor == nullptr) return QUON_ERR_NOT_INITIALIZE_;
    Library_exclusive lock(processor);
    return core->create_url(url);
}

int Proxy::stop() {
    Quon_processor* processor = gp_processor;
    if (core == nullptr || processor == nullptr) return QUON_ERR_IS_NOT_CREATED_;
    int result = 0;
    {
        Library_exclusive lock(processor);
        result = core->destroy_url();
    }
    settle_stop(core);
    return result;
}

bool Proxy::is_connected() {
    Quon_processor* processor = gp_processor;
    if (core == nullptr || processor == nullptr) return false;
    Library_shared lock(processor);
    return core->is_live();
}

bool Proxy::is_started() {
    Quon_processor* processor = gp_processor;
    if (core == nullptr || processor == nullptr) return false;
    Library_shared lock(processor);
    return core->is_started();
}

int Proxy::get_address(Address* local, Address* stub) {
    return core == nullptr ? QUON_ERR_OBJECT_IS_NOT_EXIST_ : core->get_address(local, stub);
}

void Proxy::on_connect() {}
void Proxy::on_disconnect() {}

} // namespace Quon36

// The implementation behind a Stub_signalback: hands the answers of delegated signalbacks to the
// application.
#pragma once

#include "src/Quon/SDK/Stub/_Stub.h"

namespace Quon36 {

class _Stub_signalback : public _Stub_method {
public:
    _Stub_signalback(_Stub* core_, Stub_signalback* owner_, unsigned short id_, enum_interface_kind kind_);

    // Types 37 and 38 (listener thread, library lock held shared; released around on_return).
    void adapter_delegate_signalback_return(Token reply);

    Stub_signalback* owner;
};

} // namespace Quon36

// The implementation behind a Stub_callback: hands the answers of delegated callbacks to the
// application.
#pragma once

#include "src/Quon/SDK/Stub/_Stub.h"

namespace Quon36 {

class _Stub_callback : public _Stub_method {
public:
    _Stub_callback(_Stub* core_, Stub_callback* owner_, unsigned short id_, enum_interface_kind kind_);

    // Types 25 and 26 (listener thread, library lock held shared; released around on_return).
    void adapter_delegate_callback_return(Token reply);

    Stub_callback* owner;
};

} // namespace Quon36

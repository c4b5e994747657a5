// The implementation behind a Stub_call: answers calls with the application's reply.
#pragma once

#include "src/Quon/SDK/Stub/_Stub.h"

namespace Quon36 {

class _Stub_call : public _Stub_method {
public:
    _Stub_call(_Stub* core_, Stub_call* owner_, unsigned short id_, unsigned max_return_size_,
               enum_interface_kind kind_);

    // Dispatcher steps (library lock held shared; released around the application's callbacks).
    void adapter_call(Token request);
    void adapter_call_cancel(Token cancel);

    unsigned max_return_size;
    Stub_call* owner;
};

} // namespace Quon36

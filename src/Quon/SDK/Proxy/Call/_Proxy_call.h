// The implementation behind a Proxy_call: hands delegated replies to the application.
#pragma once

#include "src/Quon/SDK/Proxy/_Proxy.h"

namespace Quon36 {

class _Proxy_call : public _Proxy_method {
public:
    _Proxy_call(_Proxy* core_, Proxy_call* owner_, unsigned short id_, enum_interface_kind kind_);

    // Types 57 and 58 (listener thread, library lock held shared; released around on_return).
    void adapter_delegate_call_return(Token reply);

    Proxy_call* owner;
};

} // namespace Quon36

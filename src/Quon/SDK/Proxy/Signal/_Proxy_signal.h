// The implementation behind a Proxy_signal: hands delegated acknowledgements to the application.
#pragma once

#include "src/Quon/SDK/Proxy/_Proxy.h"

namespace Quon36 {

class _Proxy_signal : public _Proxy_method {
public:
    _Proxy_signal(_Proxy* core_, Proxy_signal* owner_, unsigned short id_, enum_interface_kind kind_);

    // Types 41 and 42 (listener thread, library lock held shared; released around on_return).
    void adapter_delegate_signal_return(Token reply);

    Proxy_signal* owner;
};

} // namespace Quon36

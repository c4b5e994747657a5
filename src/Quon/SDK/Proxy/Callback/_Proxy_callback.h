// The implementation behind a Proxy_callback: answers the stub's callbacks with the
// application's reply.
#pragma once

#include "src/Quon/SDK/Proxy/_Proxy.h"

namespace Quon36 {

class _Proxy_callback : public _Proxy_method {
public:
    _Proxy_callback(_Proxy* core_, Proxy_callback* owner_, unsigned short id_, unsigned max_return_size_,
                    enum_interface_kind kind_);

    // Dispatcher steps (library lock held shared; released around the application's callbacks).
    // Types 16 and 24.
    void adapter_callback(Token request);
    // Types 19 and 27.
    void adapter_callback_cancel(Token cancel);

    unsigned max_return_size;
    Proxy_callback* owner;
};

} // namespace Quon36

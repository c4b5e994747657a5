// The implementation behind a Proxy_signalback: answers the stub's signalbacks with the result
// function's code, then hands them to the application.
#pragma once

#include "src/Quon/SDK/Proxy/_Proxy.h"

namespace Quon36 {

using Signalback_result = int (*)(Proxy_signalback* self, void* data, unsigned len, double elapsed,
                                  double remaining);

class _Proxy_signalback : public _Proxy_method {
public:
    _Proxy_signalback(_Proxy* core_, Proxy_signalback* owner_, unsigned short id_, Signalback_result result_,
                      enum_interface_kind kind_);

    // Dispatcher steps (library lock held shared; the result function runs under it, the
    // application's callbacks without it). Types 21 and 31.
    void adapter_signalback(Token request);
    // Types 29 and 39.
    void adapter_signalback_cancel(Token cancel);
    // Sends the answer with `code`: 0, or the error that kept it from being sent.
    int signalback_return(Token request, int code);

    Proxy_signalback* owner;
    Signalback_result result_function;
};

} // namespace Quon36

// The implementation behind a Stub_signal: acknowledges signals, then hands them to the
// application.
#pragma once

#include "src/Quon/SDK/Stub/_Stub.h"

namespace Quon36 {

using Signal_filter = int (*)(Stub_signal* endpoint, Address from, void* data, unsigned len, double elapsed,
                              double remaining);

class _Stub_signal : public _Stub_method {
public:
    _Stub_signal(_Stub* core_, Stub_signal* owner_, unsigned short id_, Signal_filter filter_,
                 enum_interface_kind kind_);

    // Dispatcher steps (library lock held shared; the filter runs under it, the application's
    // callbacks without it).
    void adapter_signal(Token request);
    void adapter_signal_cancel(Token cancel);
    // Sends the acknowledgement with `code`: 0, or the error that kept it from being sent.
    int signal_return(Token request, int code);

    Stub_signal* owner;
    Signal_filter filter;
};

} // namespace Quon36

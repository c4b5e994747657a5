// The implementation behind a Stub_datagram: builds one datagram message and hands it to the
// relay's UDP socket of the stub's port.
#pragma once

#include "src/Quon/SDK/Stub/_Stub.h"

namespace Quon36 {

// The most data one datagram message carries.
constexpr unsigned c_max_datagram_data = 65000;

class _Stub_datagram : public _Stub_method {
public:
    _Stub_datagram(_Stub* core_, Stub_datagram* owner_, unsigned short id_, enum_interface_kind kind_);

    // Takes the library lock shared.
    int cast(unsigned ip, void const* data, unsigned len);

    Stub_datagram* owner;
};

} // namespace Quon36

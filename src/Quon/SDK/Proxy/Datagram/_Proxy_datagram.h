// The implementation behind a Proxy_datagram: hands received datagrams to the application.
#pragma once

#include "src/Quon/SDK/Proxy/_Proxy.h"

namespace Quon36 {

class _Proxy_datagram : public _Proxy_method {
public:
    _Proxy_datagram(_Proxy* core_, Proxy_datagram* owner_, unsigned short id_, enum_interface_kind kind_);

    // Type 6 (listener thread, library lock held shared; released around on_datagram).
    void adapter_datagram(Token datagram);

    Proxy_datagram* owner;
};

} // namespace Quon36

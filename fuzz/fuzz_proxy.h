// A library proxy connected to a harness's raw stub at once, outside the timer's reach.
#pragma once

#include <string>

#include "fuzz/fuzz_support.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/Proxy/_Proxy.h"

namespace fuzz_support {

// Starts `proxy` on `url`, takes it from the timer so the harness alone makes and ends its
// connection, connects it to `stub` and accepts that connection on `listener` (after closing any
// an earlier input left there): the accepted socket.
inline int connect_proxy_now(char const* target, Quon36::Proxy* proxy, std::string const& url, Quon36::Address stub,
                             int listener, Clock::time_point deadline) {
    for (int stale; (stale = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
        ::close(stale);
    if (proxy->start(url.c_str()) != 0) fail(target, "the proxy did not start");
    {
        Quon36::Library_exclusive lock(Quon36::gp_processor);
        Quon36::gp_processor->del_url_proxy(proxy->core);
        // The timer may have been quicker: then it made the same connection.
        int err = proxy->core->create(stub);
        if (err != 0 && err != Quon36::QUON_ERR_ALREADY_CREATED_) fail(target, "the proxy's connection was not created");
    }
    int fd = accept_one(listener, deadline);
    if (fd < 0) fail(target, "the proxy did not connect");
    return fd;
}

} // namespace fuzz_support

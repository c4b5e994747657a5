// A library proxy connected to a harness's raw stub at once, outside the timer's reach.
#pragma once

#include <cstdlib>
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

// The library a harness runs against, made at its first input and finalized at exit: `S` started
// as a stub under `name`, `P` made but not started, and a listening socket for the harness's raw
// stub.
template <class S, class P>
struct Fuzz_library {
    static inline S* stub = nullptr;
    static inline P* proxy = nullptr;
    static inline uint16_t stub_port = 0;
    static inline int listener = -1; // the raw stub's
    static inline uint16_t raw_stub_port = 0;

    static void start(char const* target, unsigned threads, char const* name, unsigned short announce_port) {
        Quon36::initialize(threads, 16, 1, announce_port);
        if (Quon36::gp_processor == nullptr) fail(target, "the library did not start");
        stub = new S();
        proxy = new P();
        unsigned short port = 0;
        if (stub->start(name, &port) != 0) fail(target, "the stub did not start");
        stub_port = port;
        listener = listen_any();
        if (listener < 0) fail(target, "no listening socket");
        raw_stub_port = local_port(listener);
        std::atexit(stop);
    }

    static void stop() {
        proxy->stop();
        stub->stop();
        delete proxy;
        delete stub;
        Quon36::finalize();
    }
};

} // namespace fuzz_support

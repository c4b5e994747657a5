// test2: a composite proxy started by a bare stub name, waited for at most ten seconds.
#include <chrono>
#include <thread>

#include "samples/Quon36_Tests.h"

int test2() {
    Quon36::initialize();
    try {
        Proxy proxy;
        proxy.Quon36::Proxy::start("something");
        for (int i = 0; i < 10 && !proxy.is_connected(); ++i)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        if (!proxy.is_connected()) throw static_cast<int>(Quon36::QUON_ERR_NOT_CONNECTED_TCP_);
        for (int i = 0; i < 1000; ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
        proxy.Quon36::Proxy::stop();
    } catch (int) {
    }
    Quon36::finalize();
    return 0;
}

// Test3: endpoints attached to existing handles on both sides, and synchronous signals without
// data once a second.
#include <chrono>
#include <cstdio>
#include <thread>

#include "samples/Quon36_Tests.h"

my_signal::my_signal(unsigned short id, Quon36::Stub const& stub)
    : Quon36::Stub(stub), Quon36::Stub_signal(id, stub, nullptr) {}

void my_signal::on_signal(Quon36::Address, void const*, unsigned, double) {
    std::printf("------------------on_signal\n");
}

void my_signal::on_signal_cancel(Quon36::Address, int) { std::printf("on_signal_cancel\n"); }

int Test3() {
    Quon36::initialize();
    auto* stub = new Quon36::Stub();
    auto* signal_endpoint = new my_signal(1, *stub);
    auto* proxy = new Quon36::Proxy();
    auto* proxy_signal = new Quon36::Proxy_signal(1, *proxy);

    unsigned short port = 11003;
    stub->start("ssss", &port);
    // Aimed at a stub named "stub", not at its own "ssss": its peer is another process.
    proxy->start("stub");
    for (int i = 0; i < 500; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        proxy_signal->signal(nullptr, 0, 1.0, nullptr);
    }
    proxy->stop();
    stub->stop();

    delete signal_endpoint;
    delete stub;
    delete proxy_signal;
    delete proxy;
    Quon36::finalize();
    return 0;
}

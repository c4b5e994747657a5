// test4: the library started and shut down again and again, each time with a stub on one port.
#include <chrono>
#include <cstdio>
#include <thread>

#include "samples/Quon36_Tests.h"

// Runs 1000 cycles. Each cycle initializes the library, creates a new Component4 and starts it as
// stub "stub" with port 10000, prints ten updates a second apart, then stops, deletes and
// finalizes, and waits ten more seconds. The static stub_ holds the single live component from
// start() to do_disable(), so those two calls must alternate. Every print is flushed at once.
Component4* Component4::stub_ = nullptr;

Component4::~Component4() { stop(); }

void Component4::on_connect(Quon36::Address) {
    std::printf("on_connect\n");
    std::fflush(stdout);
}

void Component4::on_disconnect(Quon36::Address) {
    std::printf("on_disconnect\n");
    std::fflush(stdout);
}

void Component4::start() {
    Quon36::initialize();
    stub_ = new Component4();
    unsigned short port = 10000;
    // The error is only printed, so a failed start still goes on to the ten updates.
    int err = stub_->Quon36::Stub::start("stub", &port);
    std::printf("stub_ start err = %s\n", Quon36::get_err_str(err));
    std::fflush(stdout);
}

void Component4::update() {
    std::printf("update\n");
    std::fflush(stdout);
}

void Component4::do_disable() {
    // Only a started stub is stopped here. The destructor calls stop() again.
    if (stub_ != nullptr && stub_->is_started()) {
        int err = stub_->stop();
        if (err != 0) std::printf("stub_ stop err = %s\n", Quon36::get_err_str(err));
        std::fflush(stdout);
    }
    // Deleting a null stub_ does nothing, so do_disable also works when start never ran.
    delete stub_;
    // Nothing may reach the deleted component through this pointer again.
    stub_ = nullptr;
    Quon36::finalize();
}

void Component4::main() {
    try {
        for (int cycle = 0; cycle < 1000; ++cycle) {
            start();
            for (int i = 0; i < 10; ++i) {
                update();
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            do_disable();
            for (int i = 0; i < 10; ++i) {
                std::printf("wait\n");
                std::fflush(stdout);
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        }
    } catch (int code) {
        std::printf("catch = %s\n", Quon36::get_err_str(code));
        std::fflush(stdout);
    }
}

int test4() {
    Component4::main();
    return 0;
}

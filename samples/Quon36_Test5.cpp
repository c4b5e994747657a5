// test5: a proxy with one information endpoint that links when connected and stops for good
// when disconnected.
#include <chrono>
#include <cstdio>
#include <thread>

#include "samples/Quon36_Tests.h"

namespace {
constexpr unsigned short c_information_id = 12321;
}

Component5* Component5::proxy_ = nullptr;

// The information endpoint is always built with c_information_id and has no separate parent proxy.
Component5::Component5() : Quon36::Proxy_information(c_information_id) {}
Component5::~Component5() { stop(); }

void Component5::on_unlink(int) {
    std::printf("on_unlink\n");
    std::fflush(stdout);
}

void Component5::on_link(unsigned short, int, double) {
    std::printf("on_link\n");
    std::fflush(stdout);
}

void Component5::on_sync(Quon36::Sync_model, double, double, void const*, unsigned) {
    std::printf("on_sync\n");
    std::fflush(stdout);
}

void Component5::on_connect() {
    std::printf("on_connect\n");
    unsigned short msg_num = 0;
    // The link is requested from inside the connect callback, with a zeroed msg_num passed by
    // address, false and 1.0. Its result is only printed.
    int err = delegate_link(&msg_num, false, 1.0);
    std::printf("delegate_link = %s\n", Quon36::get_err_str(err));
    std::fflush(stdout);
}

void Component5::on_disconnect() {
    std::printf("on_disconnect\n");
    std::fflush(stdout);
    // Stopping the proxy from its own disconnect callback ends its run, while main goes on
    // sleeping.
    Quon36::Proxy::stop();
}

void Component5::start() {
    Quon36::initialize();
    // Only initializes and constructs. The connection is started by main with an ip:port string.
    proxy_ = new Component5();
}

int Component5::main() {
    try {
        start();
        int err = proxy_->Quon36::Proxy::start("127.0.0.1:52211");
        std::printf("proxy start err = %s\n", Quon36::get_err_str(err));
        std::fflush(stdout);
        // The loop never exits, so the return below is reached only after the catch.
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    } catch (int code) {
        std::printf("catch = %s\n", Quon36::get_err_str(code));
        std::fflush(stdout);
    }
    return 0;
}

int test5() {
    Component5::main();
    return 0;
}

// End-to-end demonstration: a stub and a proxy in one process. The proxy finds the stub by the
// name it announces, connects, calls it and signals it, and both stop again.
//
// `quon_demo <routine> [args]` runs one of the samples library's demonstration routines instead.
#include <Quon36/Quon>

#include "samples/Quon36_Tests.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using namespace Quon36;

constexpr unsigned short c_echo_id = 1;
constexpr unsigned short c_note_id = 2;

// Answers every call with its own data, upper-cased.
class Echo_stub : public Stub_call, public Stub_signal {
public:
    Echo_stub() : Stub_call(c_echo_id, 256), Stub_signal(c_note_id) {}
    ~Echo_stub() override { stop(); }

    int on_call(Address from, void const* in, unsigned in_len, void* out, unsigned* out_len, double, double) override {
        std::printf("stub: call from %s:%u (%s), %u bytes\n", inet_ntoa(from.ip), from.port, from.id, in_len);
        unsigned n = in_len < *out_len ? in_len : *out_len;
        auto const* src = static_cast<char const*>(in);
        auto* dst = static_cast<char*>(out);
        for (unsigned i = 0; i < n; ++i) dst[i] = (src[i] >= 'a' && src[i] <= 'z') ? static_cast<char>(src[i] - 32) : src[i];
        *out_len = n;
        return 0;
    }
    void on_signal(Address, void const* data, unsigned len, double) override {
        std::printf("stub: signal \"%.*s\"\n", static_cast<int>(len), static_cast<char const*>(data));
    }
};

// Remembers when its connection is up.
class Demo_proxy : public Proxy_call, public Proxy_signal {
public:
    Demo_proxy() : Proxy_call(c_echo_id), Proxy_signal(c_note_id) {}
    ~Demo_proxy() override { stop(); }

    void on_connect() override {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = true;
        changed_.notify_all();
    }
    bool wait_connected(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return connected_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
};

int run() {
    Echo_stub stub;
    unsigned short port = 0;
    int err = stub.start("demo_echo", &port);
    std::printf("stub \"demo_echo\" started on port %u: %s\n", port, get_err_str(err));
    if (err != 0) return 1;

    Demo_proxy proxy;
    err = proxy.start("demo@demo_echo");
    std::printf("proxy started on \"demo@demo_echo\": %s\n", get_err_str(err));
    if (err != 0 || !proxy.wait_connected(std::chrono::seconds(10))) {
        std::printf("proxy did not connect\n");
        return 1;
    }
    std::printf("proxy connected\n");

    char const text[] = "hello, stub";
    char reply[64] = {};
    unsigned len = sizeof reply;
    double elapsed = 0;
    err = proxy.Proxy_call::await_return(proxy.async_call(text, sizeof text - 1, 5.0), reply, &len, &elapsed);
    std::printf("call: %s, reply \"%.*s\" after %.0f us\n", get_err_str(err), static_cast<int>(len), reply, elapsed * 1e6);

    char const note[] = "bye";
    err = proxy.signal(note, sizeof note - 1, 5.0, &elapsed);
    std::printf("signal: %s\n", get_err_str(err));

    proxy.stop();
    stub.stop();
    std::printf("stopped\n");
    return 0;
}

} // namespace

namespace {

struct Routine {
    char const* name;
    int (*run)(int argc, char** argv);
};

// The routines without arguments ignore the ones given.
Routine const c_routines[] = {
    {"test1", test1},
    {"test2", [](int, char**) { return test2(); }},
    {"Test3", [](int, char**) { return Test3(); }},
    {"test4", [](int, char**) { return test4(); }},
    {"test5", [](int, char**) { return test5(); }},
    {"test6", test6},
    {"test7", test7},
    {"test8", test8},
    {"test9", test9},
    {"test10", test10},
    {"test11", test11},
};

int run_routine(int argc, char** argv) {
    for (Routine const& r : c_routines) {
        if (std::strcmp(argv[1], r.name) != 0) continue;
        // Lines reach a pipe as they are printed, so a reader sees a routine that never ends.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        // The routine sees its own name as argv[0].
        return r.run(argc - 1, argv + 1);
    }
    std::fprintf(stderr, "quon_demo: no routine \"%s\"; one of:", argv[1]);
    for (Routine const& r : c_routines) std::fprintf(stderr, " %s", r.name);
    std::fprintf(stderr, "\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2) return run_routine(argc, argv);
    Quon36::initialize();
    int status = run();
    Quon36::finalize();
    return status;
}

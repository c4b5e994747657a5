// The message processor on its own: messages per second from send_sdk through the pipe and a
// listener to a stub's dispatcher (a counting fake), and the time from the call that matches a
// return (return_processor) to the moment the awaiting thread runs again.
#include <benchmark/benchmark.h>

#include <Quon36/Quon>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "core/memory.h"
#include "core/packet.h"
#include "src/Quon/Quon_processor/processor.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Quon36::Address;
using Quon36::EMsg;
using Quon36::Packet;
using Quon36::Token;

// A dispatch or a wake this late is a fault, not slowness.
constexpr auto c_wait = 5s;
// Messages in flight at most, far below the pipe's ceiling.
constexpr uint64_t c_window = 1024;
constexpr uint16_t c_proxy_port = 40000;

unsigned loopback() { return ::inet_addr("127.0.0.1"); }

// Dispatches counted by the fake stub; a waiter sleeps until the count reaches its target.
class Counter {
public:
    void add() {
        uint64_t now = count_.fetch_add(1) + 1;
        if (now >= wake_at_.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            cv_.notify_all();
        }
    }
    uint64_t value() const { return count_.load(); }
    bool wait_at_least(uint64_t target) {
        if (count_.load() >= target) return true;
        std::unique_lock<std::mutex> lock(mutex_);
        wake_at_.store(target);
        bool reached = cv_.wait_until(lock, Clock::now() + c_wait, [&] { return count_.load() >= target; });
        wake_at_.store(UINT64_MAX);
        return reached;
    }

private:
    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> wake_at_{UINT64_MAX};
    std::mutex mutex_;
    std::condition_variable cv_;
};

Counter g_dispatched;
char g_stub_handle;

// The library with `threads` listeners and one fake stub; stopped by the destructor.
class Library {
public:
    explicit Library(unsigned threads) {
        Quon36::g_core_hooks = {};
        Quon36::g_core_hooks.adapter_stub = [](Quon36::_Stub*, Token) { g_dispatched.add(); };
        // Limits 0: admission never refuses; the window keeps the pipe short.
        Quon36::initialize(threads, 0, 0, 9845);
        Address a(0, 0, nullptr);
        std::unique_lock<std::shared_mutex> lock(Quon36::gp_processor->mutex);
        ok_ = Quon36::gp_processor->create_stub(&a, reinterpret_cast<Quon36::_Stub*>(&g_stub_handle)) == 0;
        stub_ = a;
    }
    ~Library() {
        {
            std::unique_lock<std::shared_mutex> lock(Quon36::gp_processor->mutex);
            if (ok_) Quon36::gp_processor->destroy_stub(stub_);
        }
        Quon36::finalize();
        Quon36::g_core_hooks = {};
    }
    bool ok() const { return ok_; }
    unsigned short port() const { return stub_.port; }

private:
    bool ok_ = false;
    Address stub_;
};

// An event from a proxy to the stub, as the relay hands one up.
Token event_token(unsigned short stub_port, uint16_t msg_num) {
    Token t;
    if (t.alloc_header() != 0) return Token();
    Packet* p = t.get_header_packet();
    p->initialize_packet(loopback(), Quon36::steady_clock::now(), 10.0);
    p->initialize_header(0, msg_num, EMsg::event, 7, 0);
    p->set_client_gate_port(c_proxy_port);
    p->src = Address(loopback(), c_proxy_port);
    p->dst = Address(loopback(), stub_port);
    return t;
}

void BM_send_sdk_to_dispatch(benchmark::State& state) {
    Library library(static_cast<unsigned>(state.range(0)));
    if (!library.ok()) {
        state.SkipWithError("create_stub failed");
        return;
    }
    uint64_t const base = g_dispatched.value();
    uint64_t sent = 0;
    for (auto _ : state) {
        Token t = event_token(library.port(), static_cast<uint16_t>(sent));
        if (!t.has_header() || Quon36::send_sdk(t, t.get_header_packet()) != 0) {
            t.free();
            state.SkipWithError("send_sdk refused a message");
            break;
        }
        ++sent;
        uint64_t need = 0;
        if (static_cast<int64_t>(sent) == state.max_iterations)
            need = sent; // the last message counts once it has been dispatched
        else if (sent - (g_dispatched.value() - base) > c_window)
            need = sent - c_window / 2;
        if (need != 0 && !g_dispatched.wait_at_least(base + need)) {
            state.SkipWithError("messages were not dispatched within 5 s");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_send_sdk_to_dispatch)->ArgName("listeners")->Arg(1)->Arg(4)->UseRealTime();

// One awaiting thread; each iteration registers a record, lets the helper block on it, matches
// a return on this thread and times how long the helper takes to run again.
class Awaiter {
public:
    Awaiter() : thread_([this] { run(); }) {}
    ~Awaiter() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // Hands the record to the helper and returns once it is about to wait on it.
    void start(Quon36::Return_key key, Quon36::Return_record* record) {
        std::unique_lock<std::mutex> lock(mutex_);
        key_ = key;
        record_ = record;
        woke_ = false;
        waiting_ = false;
        cv_.notify_all();
        cv_.wait(lock, [&] { return waiting_; });
    }
    // The helper's time of waking and the await's result, once it has run.
    bool finish(Clock::time_point* woke, int* result) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_until(lock, Clock::now() + c_wait, [&] { return woke_; })) return false;
        *woke = woke_at_;
        *result = result_;
        return true;
    }

private:
    void run() {
        for (;;) {
            Quon36::Return_key key;
            Quon36::Return_record* record = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [&] { return stop_ || record_ != nullptr; });
                if (stop_) return;
                key = key_;
                record = record_;
                record_ = nullptr;
                waiting_ = true;
            }
            cv_.notify_all();
            Token reply;
            int rc = Quon36::gp_processor->replies.await(key, record, &reply, nullptr);
            Clock::time_point now = Clock::now();
            reply.free();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                woke_ = true;
                woke_at_ = now;
                result_ = rc;
            }
            cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    Quon36::Return_key key_;
    Quon36::Return_record* record_ = nullptr;
    bool waiting_ = false, woke_ = false, stop_ = false;
    Clock::time_point woke_at_;
    int result_ = 0;
    std::thread thread_;
};

void BM_reply_wake_latency(benchmark::State& state) {
    Library library(0);
    Awaiter awaiter;
    unsigned const ip = loopback();
    constexpr unsigned short c_stub_port = 5000;
    uint16_t num = 0;
    for (auto _ : state) {
        ++num;
        Quon36::Return_key key(ip, c_stub_port, EMsg::call, 7, num);
        Quon36::Return_record record(10.0, nullptr);
        record.sent = Quon36::steady_clock::now();
        Quon36::gp_processor->replies.add_return(key, &record);
        awaiter.start(key, &record);
        // The helper is at its wait; give it the moment it needs to block there, so the wake
        // measured is a real one and not a reply found already stored.
        auto until = Clock::now() + 50us;
        while (Clock::now() < until) {
        }
        Token t;
        if (t.alloc_header() != 0) {
            state.SkipWithError("no header block");
            break;
        }
        Packet* p = t.get_header_packet();
        p->initialize_packet(ip, Quon36::steady_clock::now(), 10.0);
        p->initialize_header(0, num, EMsg::call_return, 7, 0);
        p->src = Address(ip, c_stub_port);
        p->dst = Address(ip, c_proxy_port);
        Clock::time_point called = Clock::now();
        Quon36::awake_process(t);
        Clock::time_point woke;
        int result = -1;
        if (!awaiter.finish(&woke, &result) || result != 0) {
            state.SkipWithError("the await did not end with the return");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(woke - called).count());
    }
}
BENCHMARK(BM_reply_wake_latency)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

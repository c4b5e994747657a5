// Library start-up and shut-down, the application's listener step, the timer and small
// utilities.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <exception>

#include "core/memory.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

thread_local int g_last_error = 0;

namespace {

std::mutex g_lifecycle_mutex; // start-up against shut-down, and each against a second call
// Held shared by every thread inside dispatch_message; shut-down takes it exclusively before it
// deletes the processor, so no such thread is still inside.
std::shared_mutex g_dispatch_gate;
unsigned short g_announce_port = 0;
bool g_announce_open = false;

constexpr unsigned short c_default_udp_port = 9845;

} // namespace

void initialize() { initialize(8, 16, 1, c_default_udp_port); }

void initialize(unsigned threads, unsigned tcp_queue_limit, unsigned udp_queue_limit) {
    initialize(threads, tcp_queue_limit, udp_queue_limit, c_default_udp_port);
}

void initialize(unsigned threads, unsigned tcp_queue_limit, unsigned udp_queue_limit, unsigned short udp_port) {
    std::lock_guard<std::mutex> lock(g_lifecycle_mutex);
    if (gp_processor != nullptr) {
        std::fprintf(stderr, "quon36: initialize called while the library is started; ignored\n");
        return;
    }
    initialize_memory();
    try {
        initialize_inet(send_sdk);
    } catch (...) {
        // Nothing stays half started; the configuration's exception is the caller's.
        finalize_memory();
        throw;
    }
    g_announce_port = udp_port;
    g_announce_open = add_udp(Address(0, udp_port)) == 0;
    if (!g_announce_open) std::fprintf(stderr, "quon36: cannot open the announcement port %u\n", udp_port);
    new Quon_processor(threads, tcp_queue_limit, udp_queue_limit, udp_port);
    start_inet();
    gp_processor->start_timer();
}

void finalize() {
    std::lock_guard<std::mutex> lock(g_lifecycle_mutex);
    Quon_processor* processor = gp_processor;
    if (processor == nullptr) {
        std::fprintf(stderr, "quon36: finalize called while the library is not started; ignored\n");
        return;
    }
    processor->stop_timer();
    stop_inet();
    // After the relay threads: none of them can use the announcement socket any more.
    if (g_announce_open) del_udp(Address(0, g_announce_port));
    g_announce_open = false;
    processor->proc_shutdown(); // wakes threads waiting in dispatch_message
    {
        std::unique_lock<std::shared_mutex> gate(g_dispatch_gate);
        gp_processor = nullptr;
    }
    delete processor;
    finalize_inet();
    finalize_memory();
}

namespace {

// One listener step on an application thread; `seconds` < 0 waits as long as it takes.
bool dispatch_step(double seconds) {
    std::shared_lock<std::shared_mutex> gate(g_dispatch_gate);
    Quon_processor* processor = gp_processor;
    if (processor == nullptr) return false;
    Quon_processor::Listener_scope as_listener;
    int status = seconds < 0 ? processor->listener() : processor->listener(seconds);
    return status != Sorvelin::c_pipe_shutdown;
}

} // namespace

bool dispatch_message() { return dispatch_step(-1.0); }

// A negative or NaN time waits for nothing.
bool dispatch_message(double seconds) { return dispatch_step(seconds > 0.0 ? seconds : 0.0); }

void msg_processing_by_parallel(Msg_addr m) {
    if (gp_processor == nullptr) return;
    Library_exclusive lock(gp_processor);
    gp_processor->qbuffers.msg_processing_by_parallel(m);
}

void msg_processing_by_serial_alone(Msg_addr m) {
    if (gp_processor == nullptr) return;
    Library_exclusive lock(gp_processor);
    gp_processor->qbuffers.msg_processing_by_serial_alone(m);
}

void msg_processing_by_serial_group(Msg_addr a, Msg_addr b) {
    if (gp_processor == nullptr) return;
    Library_exclusive lock(gp_processor);
    gp_processor->qbuffers.msg_processing_by_serial_group(a, b);
}

int get_last_error() { return g_last_error; }

unsigned inet_addr(char const* text) { return text == nullptr ? 0xFFFFFFFFu : ::inet_addr(text); }

char const* inet_ntoa(unsigned ip) {
    in_addr address{};
    address.s_addr = ip;
    return ::inet_ntoa(address);
}

long long get_cpu_clock() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

long long get_cpu_hz() { return 1000000000LL; }

// ---------------------------------------------------------------------------------------------
// Timer: once a second, four quarter-second phases.
// ---------------------------------------------------------------------------------------------

void Quon_processor::start_timer() {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    if (timer_thread_ != nullptr) return;
    timer_running_ = true;
    timer_thread_ = new std::thread([this] { run_timer(); });
}

void Quon_processor::stop_timer() {
    std::thread* thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(timer_mutex_);
        timer_running_ = false;
        thread = timer_thread_;
        timer_thread_ = nullptr;
    }
    timer_wake_.notify_all();
    vq_delete_join_thread(thread);
}

void Quon_processor::run_timer() {
    auto next = vq_clock();
    for (unsigned phase = 0;; phase = (phase + 1) % 4) {
        next += std::chrono::milliseconds(250);
        {
            std::unique_lock<std::mutex> lock(timer_mutex_);
            if (timer_wake_.wait_until(lock, next, [this] { return !timer_running_; })) return;
        }
        if (phase == 0) {
            inet_interval_event(); // relay housekeeping takes no library lock
            replies.expire(steady_clock::now(), c_reply_grace);
        } else {
            Library_exclusive library(this);
            if (phase == 1) countdown_remote_stubes_info();
            if (phase == 2) broadcast_local_stubes_info();
            if (phase == 3) start_auto_proxy();
        }
    }
}

} // namespace Quon36

// Library start-up and shut-down, the application's listener step, the timer and small
// utilities.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>

#include "core/memory.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/Quon_processor/periodic.h"
#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

thread_local int g_last_error = 0;

namespace {

std::mutex g_lifecycle_mutex; // start-up against shut-down, and each against a second call
// Library_use: the uses under way; once shut-down has seen them end it refuses new ones until the
// processor has been deleted. A refused use waits for that: an await frees its record only once
// the reply table that may still list it is gone. Outside a shut-down a use touches only the
// atomic count; while one runs (g_uses_guarded), uses are counted under g_use_mutex, so none
// can start between the count's zero and the refusal.
std::mutex g_use_mutex;
std::condition_variable g_uses_ended;
std::atomic<int> g_uses{0};
std::atomic<bool> g_uses_guarded{false};
bool g_uses_refused = false; // under g_use_mutex
// Set while shut-down waits for the uses: a new listener step would end at once, so it is not
// begun, and threads calling dispatch_message on and on cannot hold the shut-down off.
std::atomic<bool> g_uses_closing{false};
thread_local int t_uses = 0;
// The processor as uses see it: published once it is built, so a use taken on another thread
// sees it and the block store whole.
std::atomic<Quon_processor*> g_published{nullptr};
unsigned short g_announce_port = 0;
bool g_announce_open = false;

constexpr unsigned short c_default_udp_port = 9845;
// How long a thread entering from outside holds back while a shut-down waits for those inside.
constexpr auto c_closing_hold = std::chrono::milliseconds(50);

// A thread inside the library (a callback, an await) never waits for the lifecycle lock: a
// shut-down that holds it waits for that very thread.
bool inside_library(char const* call) {
    if (!Quon_processor::is_listen_thread() && t_uses == 0) return false;
    std::fprintf(stderr, "quon36: %s called inside a callback or wait of the library; ignored\n", call);
    return true;
}

void shut_down(Quon_processor* processor);

// Start-up never throws: what failed is said here, and the library stays down.
void start_up_failed(std::exception const& e) {
    std::fprintf(stderr, "quon36: start-up failed (%s); the library stays down\n", e.what());
}

} // namespace

void initialize() { initialize(8, 16, 1, c_default_udp_port); }

void initialize(unsigned threads, unsigned tcp_queue_limit, unsigned udp_queue_limit) {
    initialize(threads, tcp_queue_limit, udp_queue_limit, c_default_udp_port);
}

namespace {

void end_use() {
    // Sequentially consistent with shut-down's flag and its read of the count: either it sees
    // this end or this sees it guarding.
    if (g_uses.fetch_sub(1) == 1 && g_uses_guarded.load()) {
        std::lock_guard<std::mutex> lock(g_use_mutex);
        g_uses_ended.notify_all();
    }
}

} // namespace

Library_use::Library_use() : processor_(nullptr) {
    // From outside: an application's own thread, not yet inside the library. Asked only when an
    // exclusive taker or a shut-down is about, so an entry otherwise reads one shared word.
    auto outside = [] {
        return t_uses == 0 && t_library_hold == Library_hold::none && !Quon_processor::is_listen_thread() &&
               !vq_named_thread();
    };
    if (exclusive_wanted() && outside()) wait_exclusive_turn();
    g_uses.fetch_add(1);
    if (!g_uses_guarded.load()) {
        processor_ = g_published.load(std::memory_order_acquire);
        if (processor_ == nullptr) {
            end_use();
            return;
        }
        ++t_uses;
        return;
    }
    end_use();
    std::unique_lock<std::mutex> lock(g_use_mutex);
    // A shut-down waits for the threads inside to leave: one coming from outside holds back a
    // moment first, so calls from more threads than cores cannot keep the count from reaching zero.
    // It is let in after that all the same: a callback inside may be waiting for it.
    if (g_uses_closing.load() && outside())
        g_uses_ended.wait_for(lock, c_closing_hold, [] { return !g_uses_closing.load(); });
    if (g_uses_refused) g_uses_ended.wait(lock, [] { return !g_uses_refused; });
    processor_ = g_published.load(std::memory_order_acquire);
    if (processor_ == nullptr) return;
    g_uses.fetch_add(1);
    ++t_uses;
}

Library_use::~Library_use() {
    if (processor_ == nullptr) return;
    --t_uses;
    end_use();
}

bool library_published() { return g_published.load(std::memory_order_acquire) != nullptr; }

void publish_processor(Quon_processor* processor) { g_published.store(processor, std::memory_order_release); }

void initialize(unsigned threads, unsigned tcp_queue_limit, unsigned udp_queue_limit, unsigned short udp_port) {
    if (inside_library("initialize")) return;
    std::lock_guard<std::mutex> lock(g_lifecycle_mutex);
    if (gp_processor != nullptr) {
        std::fprintf(stderr, "quon36: initialize called while the library is started; ignored\n");
        return;
    }
    initialize_memory();
    try {
        initialize_inet(send_sdk);
    } catch (std::exception const& e) {
        // Nothing stays half started.
        start_up_failed(e);
        finalize_memory();
        return;
    }
    g_announce_port = udp_port;
    g_announce_open = add_udp(Address(0, udp_port)) == 0;
    if (!g_announce_open) std::fprintf(stderr, "quon36: cannot open the announcement port %u\n", udp_port);
    try {
        new Quon_processor(threads, tcp_queue_limit, udp_queue_limit, udp_port);
    } catch (std::exception const& e) {
        // A listener thread that could not be made: the start-up is undone, as above.
        start_up_failed(e);
        if (g_announce_open) del_udp(Address(0, g_announce_port));
        g_announce_open = false;
        finalize_inet();
        finalize_memory();
        return;
    }
    publish_processor(gp_processor);
    try {
        start_inet();
        gp_processor->start_timer();
        periodic_timer().start();
    } catch (std::exception const& e) {
        // A relay or timer thread that could not be made: undone as a shut-down.
        start_up_failed(e);
        shut_down(gp_processor);
    }
}

namespace {

// The shut-down of a published processor, also the undoing of a start-up that failed after it was
// published.
void shut_down(Quon_processor* processor) {
    processor->stop_timer();
    // Periodic senders send through the relay and hold blocks: their ticks end first, and none
    // runs again until its owner schedules it after the next start-up.
    periodic_timer().stop();
    stop_inet();
    // After the relay threads: none of them can use the announcement socket any more.
    if (g_announce_open) del_udp(Address(0, g_announce_port));
    g_announce_open = false;
    // Wakes threads waiting in dispatch_message and in awaits; callbacks under way finish, and
    // gp_processor stays valid for them until their threads have left.
    processor->close();
    processor->join_listeners();
    {
        std::unique_lock<std::mutex> uses(g_use_mutex);
        g_uses_closing.store(true);
        g_uses_guarded.store(true);
        g_uses_ended.wait(uses, [] { return g_uses.load() == 0; });
        g_uses_refused = true;
        g_uses_closing.store(false);
    }
    {
        Library_exclusive exclusive(processor);
        processor->end_cores();
    }
    g_published.store(nullptr);
    {
        std::lock_guard<std::mutex> uses(g_use_mutex);
        gp_processor = nullptr;
    }
    delete processor;
    {
        std::lock_guard<std::mutex> uses(g_use_mutex);
        g_uses_refused = false;
        g_uses_guarded.store(false);
    }
    g_uses_ended.notify_all();
    finalize_inet();
    finalize_memory();
}

} // namespace

// Refused inside a callback or an await: it waits for every thread inside the library to leave.
void finalize() {
    if (inside_library("finalize")) return;
    std::lock_guard<std::mutex> lock(g_lifecycle_mutex);
    Quon_processor* processor = gp_processor;
    if (processor == nullptr) {
        std::fprintf(stderr, "quon36: finalize called while the library is not started; ignored\n");
        return;
    }
    shut_down(processor);
}

namespace {

// One listener step on an application thread; `seconds` < 0 waits as long as it takes.
bool dispatch_step(double seconds) {
    if (g_uses_closing.load() && t_uses == 0) return false;
    Library_use use;
    Quon_processor* processor = use.processor();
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
    Exclusive_entry library;
    if (library) library.processor()->qbuffers.msg_processing_by_parallel(m);
}

void msg_processing_by_serial_alone(Msg_addr m) {
    Exclusive_entry library;
    if (library) library.processor()->qbuffers.msg_processing_by_serial_alone(m);
}

void msg_processing_by_serial_group(Msg_addr a, Msg_addr b) {
    Exclusive_entry library;
    if (library) library.processor()->qbuffers.msg_processing_by_serial_group(a, b);
}

int get_last_error() { return g_last_error; }

unsigned inet_addr(char const* text) { return text == nullptr ? 0xFFFFFFFFu : ::inet_addr(text); }

char const* inet_ntoa(unsigned ip) {
    // A buffer per thread on every platform: another thread's call never changes a text in use.
    thread_local char text[INET_ADDRSTRLEN];
    in_addr address{};
    address.s_addr = ip;
    return ::inet_ntop(AF_INET, &address, text, sizeof text);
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
    timer_thread_ = new std::thread([this] {
        vq_name_thread("quon-timer");
        run_timer();
    });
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
            // Whatever left the queues without a look at the marks (a target gone with its queue).
            check_pressure();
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

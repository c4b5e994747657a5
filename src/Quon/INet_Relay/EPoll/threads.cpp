// The relay threads, their stop mechanism, and the deferred release of records. The receive
// thread's turns at its set are receive.cpp's.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Sorvelin/_network>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <vector>

#include "core/check.h"
#include "src/Quon/INet_Relay/EPoll/relay_internal.h"

namespace Quon36 {

int epoll_tcp_init = -1, epoll_tcp_recv = -1, epoll_tcp_send = -1, epoll_udp_recv = -1, epoll_udp_send = -1;
std::atomic<bool> g_threads_running{false};
std::atomic<bool> g_have_retired{false};
Epoll_overlapped g_nudge_marker(-1, c_socket_udp, Address());

namespace {

constexpr int c_threads = 5; // TCP init, TCP receive, TCP send, UDP receive, UDP send
constexpr int c_recv_thread = 1;
char const* const c_thread_names[c_threads] = {"quon-relay-init", "quon-relay-recv", "quon-relay-send",
                                               "quon-relay-urcv", "quon-relay-usnd"};

std::thread* g_threads[c_threads] = {nullptr, nullptr, nullptr, nullptr, nullptr};
std::atomic<uint64_t> g_passes[c_threads];
// Set for a thread before its stop event is added: a set that always has other sockets ready (a
// flood on many connections) may not report that event for a long time.
std::atomic<bool> g_stop_asked[c_threads];
int g_nudge_fd = -1;

struct Retired {
    Epoll_overlapped_tcp* record = nullptr;
    Listener* listener = nullptr;
    Udp_record* udp = nullptr;
    uint64_t passes[c_threads] = {};
    uint64_t turns[c_max_readers] = {};
    int readers = 0;
};
std::mutex g_retired_mutex;
// Oldest first, and a pass looks at the front only: thousands of links ending together must not
// make every event walk them all. An entry behind one that is not yet free waits a little longer,
// which is always safe.
std::deque<Retired> g_retired;

void free_retired(Retired const& r) {
    if (r.record != nullptr) release_record(r.record);
    if (r.udp != nullptr) release_udp_record(r.udp);
    delete r.listener;
}

void retire(Retired r) {
    if (!g_threads_running) {
        free_retired(r);
        return;
    }
    for (int i = 0; i < c_threads; ++i) r.passes[i] = g_passes[i].load();
    r.readers = g_readers_high.load();
    for (int i = 0; i < r.readers; ++i) r.turns[i] = g_reader_turns[i].load();
    {
        std::lock_guard<std::mutex> lock(g_retired_mutex);
        g_retired.push_back(r);
        g_have_retired.store(true);
    }
    nudge_threads();
}

[[noreturn]] void fatal(char const* what) {
    std::fprintf(stderr, "quon36 relay thread: %s\n", what);
    std::abort();
}

void dispatch_init(epoll_event const& ev) {
    auto* base = static_cast<Epoll_overlapped*>(ev.data.ptr);
    if (base->type.load() == c_socket_listen) {
        if (!(ev.events & (EPOLLERR | EPOLLHUP))) accept_on(static_cast<Listener*>(base));
        return;
    }
    auto* record = static_cast<Epoll_overlapped_tcp*>(base);
    if (record->type.load() != c_socket_connect) return;
    if (ev.events & EPOLLERR)
        failed_connect(record);
    else if (ev.events & EPOLLOUT)
        completed_connect(record);
    else
        failed_connect(record);
}

void dispatch_send(epoll_event const& ev) {
    if (is_writer_timer(ev.data.ptr)) return flush_timed();
    auto* record = static_cast<Epoll_overlapped_tcp*>(ev.data.ptr);
    switch (record->type.load()) {
    case c_socket_accept: send_server_init(record); break;
    case c_socket_connect: send_client_init(record); break;
    case c_socket_server:
    case c_socket_client: send_established(record); break;
    default: QUON_CHECK(record->type.load() == c_socket_client);
    }
}

void dispatch_udp_recv(epoll_event const& ev) {
    recv_udp_step(static_cast<Udp_record*>(static_cast<Epoll_overlapped*>(ev.data.ptr)));
}

void dispatch_udp_send(epoll_event const& ev) {
    send_udp_step(static_cast<Udp_record*>(static_cast<Epoll_overlapped*>(ev.data.ptr)));
}

constexpr int c_events_per_wait = 64;

void thread_loop(int index, int set, void (*dispatch)(epoll_event const&)) {
    vq_name_thread(c_thread_names[index]);
    try {
        for (;;) {
            g_passes[index].fetch_add(1);
            if (g_stop_asked[index].load(std::memory_order_acquire)) return;
            if (g_have_retired.load()) reclaim_records(false);
            // Every socket that is ready, at one system call: a record that one of them retires
            // stays until the next pass, so a later event of the batch still finds it.
            epoll_event events[c_events_per_wait];
            int n = epoll_wait(set, events, c_events_per_wait, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 1) fatal("epoll_wait failed");
            for (int i = 0; i < n; ++i) {
                epoll_event const& ev = events[i];
                // A stop asked for is heeded between sockets too: under a flood one socket's
                // turn brings thousands of frames, and a whole batch of them takes seconds.
                if (ev.data.ptr == nullptr || g_stop_asked[index].load(std::memory_order_acquire)) return;
                if (ev.data.ptr == &g_nudge_marker) continue;
                static_cast<Epoll_overlapped*>(ev.data.ptr)->published.load(std::memory_order_acquire);
                dispatch(ev);
            }
        }
    } catch (std::exception const& e) {
        fatal(e.what());
    } catch (...) {
        fatal("unknown exception");
    }
}

} // namespace

void retire_record(Epoll_overlapped_tcp* record) {
    Retired r;
    r.record = record;
    retire(r);
}

void retire_udp(Udp_record* record) {
    Retired r;
    r.udp = record;
    retire(r);
}

void retire_listener(Listener* listener) {
    Retired r;
    r.listener = listener;
    retire(r);
}

void reclaim_records(bool everything) {
    std::vector<Retired> ready;
    {
        std::lock_guard<std::mutex> lock(g_retired_mutex);
        while (!g_retired.empty()) {
            Retired const& oldest = g_retired.front();
            bool quiet = everything;
            if (!quiet) {
                quiet = true;
                // The receive set's turns are counted per reader instead (receive.cpp).
                for (int i = 0; i < c_threads; ++i)
                    quiet = quiet && (i == c_recv_thread || g_passes[i].load() > oldest.passes[i]);
                for (int i = 0; i < oldest.readers; ++i)
                    quiet = quiet && (oldest.turns[i] % 2 == 0 || g_reader_turns[i].load() != oldest.turns[i]);
            }
            if (!quiet) break;
            ready.push_back(oldest);
            g_retired.pop_front();
        }
        g_have_retired.store(!g_retired.empty());
    }
    for (Retired const& r : ready) free_retired(r);
}

void nudge_threads() {
    if (g_nudge_fd < 0) return;
    uint64_t one = 1;
    ssize_t written = write(g_nudge_fd, &one, sizeof one);
    vq_ignore(written);
}


int create_epoll_sets() {
    for (int* set : {&epoll_tcp_init, &epoll_tcp_recv, &epoll_tcp_send, &epoll_udp_recv, &epoll_udp_send}) {
        *set = epoll_create1(EPOLL_CLOEXEC);
        if (!QUON_CHECK(*set != -1)) return errno;
    }
    g_nudge_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (int err = open_recv_turns(); err != 0) return err;
    for (int set : {epoll_tcp_init, epoll_tcp_recv, epoll_tcp_send, epoll_udp_recv, epoll_udp_send}) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.ptr = &g_nudge_marker;
        QUON_CHECK(epoll_ctl(set, EPOLL_CTL_ADD, g_nudge_fd, &ev) == 0);
    }
    return 0;
}

void close_epoll_sets() {
    for (int* set : {&epoll_tcp_send, &epoll_tcp_recv, &epoll_tcp_init, &epoll_udp_send, &epoll_udp_recv}) {
        if (*set != -1) closesocket(*set);
        *set = -1;
    }
    if (g_nudge_fd >= 0) closesocket(g_nudge_fd);
    g_nudge_fd = -1;
    close_recv_turns();
}

void start_relay_threads() {
    g_threads_running = true;
    for (auto& asked : g_stop_asked) asked.store(false);
    g_threads[3] = new std::thread(thread_loop, 3, epoll_udp_recv, dispatch_udp_recv);
    g_threads[4] = new std::thread(thread_loop, 4, epoll_udp_send, dispatch_udp_send);
    g_threads[0] = new std::thread(thread_loop, 0, epoll_tcp_init, dispatch_init);
    start_recv_turns();
    g_threads[1] = new std::thread([] {
        vq_name_thread(c_thread_names[c_recv_thread]);
        relay_recv_thread();
    });
    g_threads[2] = new std::thread(thread_loop, 2, epoll_tcp_send, dispatch_send);
}

void stop_relay_threads() {
    int stopper = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int sets[c_threads] = {epoll_tcp_init, epoll_tcp_recv, epoll_tcp_send, epoll_udp_recv, epoll_udp_send};
    for (int i : {0, 3, 4, 1, 2}) {
        if (g_threads[i] == nullptr) continue;
        // An unconnected TCP socket is writable at once: its null data stops the thread.
        g_stop_asked[i].store(true, std::memory_order_release);
        if (i == c_recv_thread) stop_recv_turns();
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.ptr = nullptr;
        QUON_CHECK(epoll_ctl(sets[i], EPOLL_CTL_ADD, stopper, &ev) == 0);
        vq_delete_join_thread(g_threads[i]);
        // Listeners in a turn at the receive set leave it too before the marker goes.
        if (i == c_recv_thread) wait_recv_turns_ended();
        epoll_ctl(sets[i], EPOLL_CTL_DEL, stopper, &ev);
    }
    if (stopper >= 0) closesocket(stopper);
    g_threads_running = false;
    reclaim_records(true);
}

} // namespace Quon36

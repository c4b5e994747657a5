// Turns at the receive set: which thread waits on the TCP receive set, and the reading of what it
// reports.
//
// Owns the lead (g_lead, under g_lead_mutex): listener threads of the processor wait on the set,
// two at most, or, when no listener is free, the relay's receive thread ("quon-relay-recv") alone,
// which never runs a handler. Every established connection is armed for one event, so the thread
// that takes it owns that connection's receive side until its pass arms it again; a leader that
// hands the lead on may still be reading its batch while the next one waits. A listener that read
// something to run hands the lead on first, so a slow handler never keeps the other connections
// unread: to the second listener waiting beside it, which already waits and needs no wake, or
// else to an idle listener woken for it. One whose turn read nothing to run keeps it.
//
// A thread awaiting a reply may claim the receive side of the outgoing link its request went on
// (recv_on_link): it takes the socket out of the set's reports, reads it in passes like a turn's
// (requests go to the pipe; it runs none) until its reply is in or its window ends, and arms it
// again. A turn whose event comes meanwhile leaves the connection alone (recv_claim). The
// claimant counts as a turn, so a stop waits for it.
//
// Which thread touches what: the lead and the open flag only under g_lead_mutex; a reader's slot
// (its turn count) only by the thread that holds it; the poke descriptor by anyone; a record's
// claim under its send_lock, except a turn's taking of a free one.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Sorvelin/_network>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/check.h"
#include "src/Quon/INet_Relay/EPoll/relay_internal.h"
#include "src/Quon/INet_Relay/EPoll/writer.h"

namespace Quon36 {

std::atomic<uint64_t> g_reader_turns[c_max_readers];
std::atomic<int> g_readers_high{0};

namespace {

enum class Lead { none, listener, relay };

// The relay's thread waits on g_lead_changed for the lead; a stop waits on it for turns. Never
// destroyed: a program that leaves main with the library started still has the relay's thread
// waiting there, and destroying a condition variable waits for its waiters to leave.
std::mutex& g_lead_mutex = *new std::mutex;
std::condition_variable& g_lead_changed = *new std::condition_variable;
Lead g_lead = Lead::none;               // under g_lead_mutex
// Listeners waiting at the set together while g_lead is Lead::listener (under g_lead_mutex). The
// second saves the wake of a follower each time the other's turn reads something to run; more
// would only wake for nothing.
constexpr int c_listener_leads = 2;
int g_listener_leads = 0;
// A listener's wait at the set ends within this: with two waiting, a nudge wakes only one, and the
// other's turn must still end for records retired meanwhile to be reclaimed.
constexpr int c_listener_wait_ms = 200;
bool g_open = false;                    // under g_lead_mutex: the relay runs
// Turns under way; a stop waits for them to end before the set's stop marker goes.
std::atomic<int> g_in_turn{0};
std::atomic<bool> g_turns_open{false};
bool (*g_hand_on)() = nullptr;

int g_poke_fd = -1;
Epoll_overlapped g_poke_marker(-1, c_socket_udp, Address());

// Free reader slots; a slot's turn count only grows, so a retired record's snapshot of it stays
// meaningful when another thread takes the slot later.
std::mutex g_slots_mutex;
bool g_slot_taken[c_max_readers] = {};

struct Reader_slot {
    int index = -1;
    ~Reader_slot() {
        if (index <= 0) return;
        std::lock_guard<std::mutex> lock(g_slots_mutex);
        g_slot_taken[index] = false;
    }
    // Slot 0 is the relay's receive thread's, which never gives it back.
    void take_relay() {
        std::lock_guard<std::mutex> lock(g_slots_mutex);
        index = 0;
        if (g_readers_high.load() < 1) g_readers_high.store(1);
    }
    bool take() {
        if (index >= 0) return true;
        std::lock_guard<std::mutex> lock(g_slots_mutex);
        for (int i = 1; i < c_max_readers; ++i) {
            if (g_slot_taken[i]) continue;
            g_slot_taken[i] = true;
            index = i;
            if (g_readers_high.load() < i + 1) g_readers_high.store(i + 1);
            return true;
        }
        return false; // more readers than slots: this thread only follows
    }
};
thread_local Reader_slot t_slot;

// The record an event of the set is for, its watch tag taken off.
Epoll_overlapped* record_of(epoll_event const& ev) {
    return reinterpret_cast<Epoll_overlapped*>(ev.data.u64 & ~std::uint64_t{c_watch_tag});
}

[[noreturn]] void fatal(char const* what) {
    std::fprintf(stderr, "quon36 receive turn: %s\n", what);
    std::abort();
}

// Wakes owed by the current pass (recv_defer_wake), made when it is over.
struct Owed_wake {
    void (*wake)(void*);
    void* what;
};
constexpr int c_owed_wakes = 32;
struct Owed_wakes {
    bool open = false;
    int count = 0;
    Owed_wake wakes[c_owed_wakes];
};
thread_local Owed_wakes t_owed;

struct Pass {
    Pass() { t_owed.open = true; }
    ~Pass() {
        t_owed.open = false;
        // Every wake owed is made, whatever ended the pass.
        for (int i = 0; i < t_owed.count; ++i) t_owed.wakes[i].wake(t_owed.wakes[i].what);
        t_owed.count = 0;
    }
};

// A turn's event for an established connection: false when the receive side is not free. Every
// arming for reading frees it, so the event of the last arming finds it free unless a thread
// awaiting its reply claimed it first; an event taken before such a claim but looked at only
// after its end may find it taken by the event of the claimant's own arming. Either way, whoever
// holds it arms the socket again.
bool take_established(Epoll_overlapped_tcp* record) {
    uint8_t expected = Epoll_overlapped_tcp::c_recv_free;
    return record->recv_claim.compare_exchange_strong(expected, Epoll_overlapped_tcp::c_recv_taken);
}

void dispatch_recv(epoll_event const& ev) {
    auto* record = static_cast<Epoll_overlapped_tcp*>(record_of(ev));
    Pass pass;
    if ((ev.data.u64 & c_watch_tag) != 0) return recv_watched(record, ev.events);
    // Errors and hang-ups show up as a failing receive in the step itself.
    switch (record->type.load()) {
    case c_socket_accept: recv_server_init(record); break;
    case c_socket_connect: recv_client_init(record); break;
    case c_socket_server:
    case c_socket_client:
        if (take_established(record)) recv_established(record, ev.events);
        break;
    default: QUON_CHECK(c_socket_client == record->type.load());
    }
}

// Under send_lock: the receive side of an established outgoing link to `peer`, armed and not
// taken by a turn, becomes the caller's; its registration stays but reports nothing until the
// caller arms it again.
bool claim_link(Epoll_overlapped_tcp* record, Address peer) {
    if (!record->listed.load() || record->type.load() != c_socket_client ||
        !same_endpoint(record->remote, peer))
        return false;
    // Whether the stream has ended is the reader's to know: a pass after its end finds nothing.
    if (record->torn_down.load(std::memory_order_relaxed) || record->recv_parked ||
        record->recv_paused.load(std::memory_order_relaxed) || !record->in_recv_set || record->socket < 0 ||
        reads_held())
        return false;
    uint8_t expected = Epoll_overlapped_tcp::c_recv_free;
    if (!record->recv_claim.compare_exchange_strong(expected, Epoll_overlapped_tcp::c_recv_claimed))
        return false;
    epoll_event ev{};
    ev.events = EPOLLONESHOT;
    ev.data.u64 = reinterpret_cast<std::uintptr_t>(static_cast<Epoll_overlapped*>(record));
    // A hang-up is still reported once to a turn, which drops it: the claimant sees it too.
    QUON_CHECK(epoll_ctl(epoll_tcp_recv, EPOLL_CTL_MOD, record->socket, &ev) == 0);
    return true;
}

uint32_t events_of(short revents) {
    uint32_t events = 0;
    if (revents & POLLIN) events |= EPOLLIN;
    if (revents & POLLRDHUP) events |= EPOLLRDHUP;
    if (revents & POLLHUP) events |= EPOLLHUP;
    if (revents & POLLERR) events |= EPOLLERR;
    return events;
}

void end_turn() {
    if (g_in_turn.fetch_sub(1) == 1 && !g_turns_open.load()) {
        std::lock_guard<std::mutex> lock(g_lead_mutex);
        g_lead_changed.notify_all();
    }
}

constexpr int c_events_per_turn = 64;

} // namespace

bool recv_defer_wake(void (*wake)(void* what), void* what) {
    if (!t_owed.open || t_owed.count == c_owed_wakes) return false;
    t_owed.wakes[t_owed.count++] = {wake, what};
    return true;
}

void recv_low_water(Epoll_overlapped_tcp* record, uint32_t left) {
    // Only what fills the receive buffer at least waits: below that the option's calls cost more
    // than the wakes they save. At most a quarter MiB, which the slowest sender a frame's time
    // allows still brings long before the link would count as idle.
    constexpr uint32_t c_from = Epoll_overlapped_tcp::c_recv_buffer, c_most = 256u << 10;
    int want = left >= c_from ? static_cast<int>(std::min(left, c_most)) : 1;
    if (want == record->recv_low_water || record->socket < 0) return;
    if (setsockopt(record->socket, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) == 0) record->recv_low_water = want;
}

void set_recv_hand_on(bool (*hand_on)()) {
    std::lock_guard<std::mutex> lock(g_lead_mutex);
    g_hand_on = hand_on;
}

bool recv_join_turns() { return t_slot.take(); }

bool recv_try_lead() {
    std::lock_guard<std::mutex> lock(g_lead_mutex);
    if (!g_open || t_slot.index < 0) return false;
    if (g_lead == Lead::none) {
        g_lead = Lead::listener;
        g_listener_leads = 1;
        return true;
    }
    if (g_lead != Lead::listener || g_listener_leads >= c_listener_leads) return false;
    ++g_listener_leads;
    return true;
}

void recv_ask_relay() {
    {
        std::lock_guard<std::mutex> lock(g_lead_mutex);
        if (!g_open || g_lead != Lead::relay) return;
    }
    recv_poke();
}

Recv_turn recv_turn() {
    if (g_have_retired.load()) reclaim_records(false);
    // Sequentially consistent with the stop's flag and its read of the count: either the stop
    // waits for this turn or this turn sees the stop.
    g_in_turn.fetch_add(1);
    if (!g_turns_open.load()) {
        end_turn();
        return Recv_turn::stopped;
    }
    int slot = t_slot.index;
    if (slot >= 0) g_reader_turns[slot].fetch_add(1); // odd: inside a turn
    Recv_turn result = Recv_turn::read;
    try {
        epoll_event events[c_events_per_turn];
        int n = -1;
        while (n < 0) {
            n = epoll_wait(epoll_tcp_recv, events, c_events_per_turn, slot > 0 ? c_listener_wait_ms : -1);
            if (n < 0 && errno != EINTR) fatal("epoll_wait failed");
        }
        for (int i = 0; i < n; ++i) {
            epoll_event const& ev = events[i];
            // A stop asked for is heeded between sockets too: under a flood one socket's turn
            // brings thousands of frames, and a whole batch of them takes seconds.
            if (ev.data.ptr == nullptr || !g_turns_open.load()) {
                result = Recv_turn::stopped;
                break;
            }
            if (ev.data.ptr == &g_poke_marker) {
                uint64_t count = 0;
                ssize_t got = read(g_poke_fd, &count, sizeof count);
                vq_ignore(got);
                result = Recv_turn::poked;
                continue;
            }
            if (ev.data.ptr == &g_nudge_marker) continue;
            record_of(ev)->published.load(std::memory_order_acquire);
            dispatch_recv(ev);
        }
    } catch (std::exception const& e) {
        fatal(e.what());
    } catch (...) {
        fatal("unknown exception");
    }
    if (slot >= 0) g_reader_turns[slot].fetch_add(1); // even: outside
    if (result == Recv_turn::stopped) {
        std::lock_guard<std::mutex> lock(g_lead_mutex);
        g_lead = Lead::none;
        g_listener_leads = 0;
    }
    end_turn();
    return result;
}

void recv_hand_on() {
    bool (*hand_on)() = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_lead_mutex);
        // The other listener waiting at the set leads on.
        if (g_lead == Lead::listener && g_listener_leads > 1) {
            --g_listener_leads;
            return;
        }
        g_lead = Lead::none;
        g_listener_leads = 0;
        if (!g_open) return;
        hand_on = g_hand_on;
    }
    // The woken listener takes it, or another one that came free first.
    if (hand_on != nullptr && hand_on()) return;
    {
        std::lock_guard<std::mutex> lock(g_lead_mutex);
        if (!g_open || g_lead != Lead::none) return;
        g_lead = Lead::relay;
    }
    g_lead_changed.notify_all();
}

bool recv_on_link(uint32_t link, Address peer, bool (*done)(void const*), void const* what,
                  steady_clock::time_point until, steady_clock::time_point poll_until) {
    if (t_owed.open) return false;
    // Counted as a turn: a stop waits for it to end, so the relay's sets and tables outlive it.
    g_in_turn.fetch_add(1);
    struct Turn {
        ~Turn() { end_turn(); }
    } turn;
    if (!g_turns_open.load()) return false;
    Epoll_overlapped_tcp* record = hold_link(link);
    if (record == nullptr) return false;
    bool claimed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(record->send_lock);
        claimed = claim_link(record, peer);
    }
    if (!claimed) {
        drop_hold(record);
        return false;
    }
    // The hold keeps the descriptor open until the claim is let go.
    bool keep = true;
    while (keep && !done(what)) {
        // Looked at before every pass, whatever is left to read: a peer that sends faster than
        // this thread reads must not keep it past its window, nor a stop waiting for it.
        auto const now = steady_clock::now();
        auto left = until - now;
        if (left <= steady_clock::duration::zero() || !g_turns_open.load()) break;
        uint32_t events = 0;
        if (!record->recv_pending) {
            pollfd fd{record->socket, POLLIN | POLLRDHUP, 0};
            int n = 0;
            if (now < poll_until) {
                // While the caller's replies come this soon, a look that finds nothing costs less
                // than a sleep and its wake-up.
                n = poll(&fd, 1, 0);
                if (n == 0 || (n < 0 && errno == EINTR)) continue;
            } else {
                auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
                n = ppoll(&fd, 1, &wait, nullptr);
                if (n < 0 && errno == EINTR) continue;
            }
            if (n <= 0) break;
            events = events_of(fd.revents);
        }
        Pass pass;
        keep = recv_established(record, events, true);
    }
    if (keep) {
        std::lock_guard<std::recursive_mutex> lock(record->send_lock);
        record->recv_claim.store(Epoll_overlapped_tcp::c_recv_taken);
        arm_recv(record);
    }
    drop_hold(record);
    return true;
}

void recv_poke() {
    if (g_poke_fd < 0) return;
    uint64_t one = 1;
    ssize_t written = write(g_poke_fd, &one, sizeof one);
    vq_ignore(written);
}

void relay_recv_thread() {
    t_slot.take_relay();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(g_lead_mutex);
            // Woken by a hand-on or the stop; the deadline only bounds each wait.
            while (g_open && g_lead != Lead::relay)
                g_lead_changed.wait_for(lock, std::chrono::seconds(1));
            if (!g_open) return;
        }
        if (recv_turn() == Recv_turn::stopped) return;
        // What it read went to the pipe for the listeners; a free one takes the lead from here.
        recv_hand_on();
    }
}

int open_recv_turns() {
    g_poke_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!QUON_CHECK(g_poke_fd >= 0)) return errno;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.ptr = &g_poke_marker;
    QUON_CHECK(epoll_ctl(epoll_tcp_recv, EPOLL_CTL_ADD, g_poke_fd, &ev) == 0);
    return 0;
}

void close_recv_turns() {
    if (g_poke_fd >= 0) closesocket(g_poke_fd);
    g_poke_fd = -1;
}

void start_recv_turns() {
    std::lock_guard<std::mutex> lock(g_lead_mutex);
    g_open = true;
    g_turns_open.store(true);
    // The relay's thread leads until its first turn finds a listener free.
    g_lead = Lead::relay;
    g_listener_leads = 0;
}

void stop_recv_turns() {
    std::unique_lock<std::mutex> lock(g_lead_mutex);
    g_open = false;
    g_turns_open.store(false);
    g_lead = Lead::none;
    g_listener_leads = 0;
    g_lead_changed.notify_all();
}

void wait_recv_turns_ended() {
    std::unique_lock<std::mutex> lock(g_lead_mutex);
    // A turn ends at its next event (the stop marker stands in the set meanwhile); the deadline
    // only bounds each wait.
    while (g_in_turn.load() != 0) g_lead_changed.wait_for(lock, std::chrono::milliseconds(100));
}

} // namespace Quon36

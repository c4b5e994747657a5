/*
 * Platform helpers for the networking code: steady-clock timing with durations clamped to a
 * bounded range, condition waits, joining and deleting threads, naming threads, file-flag and
 * socket wrappers, and a listing of the host's IPv4 interfaces. Hand_on_batch keeps a per-thread
 * stack of batches: opening one makes it current for its thread, defer queues one delivery per
 * owner into it, and flush or the batch's end runs them, including any queued while they run.
 */
#include <Sorvelin/_network>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdio>

void vq_nop() {}

std::chrono::steady_clock::time_point vq_clock() { return std::chrono::steady_clock::now(); }

std::chrono::nanoseconds vq_duration(double seconds) {
    // About 31 years: far beyond any budget, far below what a steady clock can add.
    constexpr double c_longest = 1e9;
    // NaN fails the comparison, so it gives zero like any non-positive value; 1.5 gives 1500000000
    // ns.
    if (!(seconds > 0.0)) return std::chrono::nanoseconds(0);
    if (seconds > c_longest) seconds = c_longest;
    return std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9));
}

std::cv_status vq_wait_condition_for(VQ_event& ev, double seconds) {
    std::unique_lock<std::mutex> lock(ev.mutex);
    // wait_for also returns no_timeout on a spurious wakeup, so callers must recheck their own
    // condition.
    return ev.cond.wait_for(lock, vq_duration(seconds));
}

// Clears the caller's pointer first; a null pointer does nothing.
void vq_delete_join_thread(std::thread*& t) {
    std::thread* thread = t;
    t = nullptr;
    if (thread == nullptr) return;
    if (thread->joinable()) {
        // A thread cannot join itself; it ends on its own once it returns.
        if (thread->get_id() == std::this_thread::get_id())
            thread->detach();
        else
            thread->join();
    }
    delete thread;
}

namespace {
thread_local bool t_named = false;
} // namespace

bool vq_named_thread() { return t_named; }

// Linux allows 15 characters plus a zero in a thread name: the role is cut to fit and index digits
// follow while room lasts, none for a negative index. "listener" with 12 gives "listener12".
void vq_name_thread(char const* role, int index) {
    t_named = true;
    // Built in place: a thread's first step allocates nothing and cannot throw.
    char name[16];
    std::size_t n = 0;
    for (; role[n] != '\0' && n < 15; ++n) name[n] = role[n];
    if (index >= 0) {
        char digits[12];
        int count = 0;
        unsigned value = static_cast<unsigned>(index);
        // Digits come out lowest first and are copied back reversed; 12 slots hold any unsigned
        // value.
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0 && n < 15) name[n++] = digits[--count];
    }
    name[n] = '\0';
    pthread_setname_np(pthread_self(), name);
}

int closesocket(int s) { return close(s); }

// Adds the given flags to the current ones; -1 if they cannot be read.
int fflag_on(int fd, int flags) {
    int old = fcntl(fd, F_GETFL);
    if (old == -1) return -1;
    return fcntl(fd, F_SETFL, old | flags);
}

int fflag_off(int fd, int flags) {
    int old = fcntl(fd, F_GETFL);
    if (old == -1) return -1;
    return fcntl(fd, F_SETFL, old & ~flags);
}

unsigned inet_addr(unsigned char const& a, unsigned char const& b, unsigned char const& c,
                   unsigned char const& d) {
    return unsigned{a} | (unsigned{b} << 8) | (unsigned{c} << 16) | (unsigned{d} << 24);
}

unsigned get_ip4_if_table(std::vector<IP4_if_config>* out) {
    if (out == nullptr) return 0;
    out->clear();
    // getifaddrs sizes its records itself, so no interface is cut off or misread.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        std::printf("ASSERT Failed: s >= 0, %s(%d)", "import/Sorvelin/_network", 37);
        std::fflush(stdout);
        return 0;
    }
    unsigned const loopback = htonl(INADDR_LOOPBACK);
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        unsigned ip = reinterpret_cast<sockaddr_in const*>(entry->ifa_addr)->sin_addr.s_addr;
        if (ip == loopback) continue;
        unsigned mask = entry->ifa_netmask != nullptr
                            ? reinterpret_cast<sockaddr_in const*>(entry->ifa_netmask)->sin_addr.s_addr
                            : 0xFFFFFFFFu;
        out->push_back(IP4_if_config{ip, mask, (ip & mask) | ~mask});
    }
    freeifaddrs(list);
    return static_cast<unsigned>(out->size());
}

namespace Sorvelin {

namespace {

// The innermost open batch on this thread, null when none is open.
thread_local Hand_on_batch* t_batch = nullptr;

} // namespace

// Batches must end in reverse order of opening on their thread, since each restores the one it
// found.
Hand_on_batch::Hand_on_batch() : outer_(t_batch) { t_batch = this; }

// Flushes while still current, so deliveries that defer again land in this batch.
Hand_on_batch::~Hand_on_batch() {
    flush();
    t_batch = outer_;
}

void Hand_on_batch::flush() {
    // A delivery may hand on more and ask again: that is delivered in the same flush.
    while (count_ != 0) {
        int n = count_;
        Entry taken[c_receivers];
        for (int i = 0; i < n; ++i) taken[i] = entries_[i];
        count_ = 0;
        for (int i = 0; i < n; ++i) taken[i].deliver(taken[i].owner);
    }
}

// An owner already queued keeps its first entry and gets true; false means the batch is full and
// nothing was queued.
bool Hand_on_batch::defer(void* owner, void (*deliver)(void* owner)) {
    for (int i = 0; i < count_; ++i)
        if (entries_[i].owner == owner) return true;
    if (count_ == c_receivers) return false;
    entries_[count_++] = Entry{owner, deliver};
    return true;
}

Hand_on_batch* Hand_on_batch::current() { return t_batch; }

} // namespace Sorvelin

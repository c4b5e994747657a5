// The processor's registry of stubs and proxies, their deferred destruction, and the guards of
// the library lock.
#include "src/Quon/Quon_processor/processor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "core/check.h"
#include "core/memory.h"
#include "src/Quon/INet_Relay/EPoll/relay.h"

namespace Quon36 {

Core_hooks g_core_hooks;
Quon_processor* gp_processor = nullptr;
thread_local Library_hold t_library_hold = Library_hold::none;

namespace {

// The relay reports a socket it could not open by its errno; callers get a result code. A port
// or address that cannot be had, by another socket of this process or another one, is one
// answer; anything else (descriptors, buffers or memory run out) is the process's lack.
int socket_result(int err) {
    switch (err) {
    case 0: return 0;
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    case EACCES:
    case EPERM: return QUON_ERR_ALREADY_USED_ADDR_;
    default: return QUON_ERR_EMPTY_PROCESS_MEMORY_;
    }
}

} // namespace

void Quon_processor::end_cores() {
    destroy_object_waited();
    // Sets: a core may be listed in more than one place.
    std::set<_Stub*> stubs(destroy_stub_vect.begin(), destroy_stub_vect.end());
    for (auto& entry : local_stubes) stubs.insert(entry.second);
    std::set<_Proxy*> proxies(url_proxies.begin(), url_proxies.end());
    proxies.insert(destroy_proxy_vect.begin(), destroy_proxy_vect.end());
    for (auto& entry : remote_stubes) proxies.insert(entry.second);
    for (_Stub* stub : stubs) {
        if (g_core_hooks.end_stub != nullptr) g_core_hooks.end_stub(stub);
    }
    for (_Proxy* proxy : proxies) {
        if (g_core_hooks.end_proxy != nullptr) g_core_hooks.end_proxy(proxy);
    }
}

// ---------------------------------------------------------------------------------------------
// Registry and deferred destruction
// ---------------------------------------------------------------------------------------------

int Quon_processor::create_stub(Address* address, _Stub* stub) {
    std::string name = address->id == nullptr ? std::string() : std::string(address->id);
    if (!name.empty() && local_stub_names.count(name) != 0) return QUON_ERR_ALREADY_USED_NAME_;
    if (address->port != 0 && local_stubes.count(address->port) != 0) return QUON_ERR_ALREADY_USED_ADDR_;
    // Every name is announced in one entry of one datagram.
    if (name.size() > c_max_stub_name) return QUON_ERR_TOO_BIG_SIZE_;
    int err = socket_result(add_server(address));
    if (err != 0) return err;
    local_stubes[address->port] = stub;
    enroll(stub, true);
    if (!name.empty()) {
        if (name.size() > max_name_len) max_name_len = static_cast<unsigned>(name.size());
        local_stub_names[name] = address->port;
    }
    return 0;
}

int Quon_processor::create_proxy(Address stub, _Proxy* proxy, char const* user) {
    Address key(stub.ip, stub.port);
    if (remote_stubes.count(key) != 0) return QUON_ERR_ALREADY_USED_ADDR_;
    int err = socket_result(add_client(stub, user));
    if (err != 0) return err;
    std::printf("remote_stubes.insert %p(%u:%d)\n", static_cast<void const*>(key.id), key.ip, key.port);
    remote_stubes[key] = proxy;
    enroll(proxy, false);
    return 0;
}

void Quon_processor::destroy_stub(Address address) {
    del_server(address);
    auto found = local_stubes.find(address.port);
    if (found != local_stubes.end()) {
        unenroll(found->second);
        local_stubes.erase(found);
    }
    for (auto it = local_stub_names.begin(); it != local_stub_names.end(); ++it) {
        if (it->second == address.port) {
            local_stub_names.erase(it);
            break;
        }
    }
}

void Quon_processor::destroy_proxy(Address stub) {
    std::printf("destroy_proxy\n");
    del_client(stub);
    Address key(stub.ip, stub.port);
    auto found = remote_stubes.find(key);
    if (found != remote_stubes.end()) {
        unenroll(found->second);
        remote_stubes.erase(found);
        std::printf("destroy_proxy remote_stub 삭제\n");
    } else {
        std::printf("destroy_proxy remote stub 없는데???? %p(%u:%d)\n", static_cast<void const*>(key.id), key.ip, key.port);
        std::printf("destroy_proxy remote stub 없는데???? %p(%u:%d)\n", static_cast<void const*>(stub.id), stub.ip,
                    stub.port);
    }
}

bool Quon_processor::destroy_pending() { return destroy_pending_.load(); }

void Quon_processor::defer_destroy(_Stub* stub) {
    close(stub);
    std::lock_guard<std::recursive_mutex> lock(destroy_mutex);
    destroy_stub_vect.push_back(stub);
    destroy_pending_.store(true);
}

bool Quon_processor::withdraw_deferred(_Stub* stub) {
    std::lock_guard<std::recursive_mutex> lock(destroy_mutex);
    auto found = std::find(destroy_stub_vect.begin(), destroy_stub_vect.end(), stub);
    if (found == destroy_stub_vect.end()) return false;
    destroy_stub_vect.erase(found);
    destroy_pending_.store(!destroy_stub_vect.empty() || !destroy_proxy_vect.empty() || !landed_.empty());
    return true;
}

bool Quon_processor::withdraw_deferred(_Proxy* proxy) {
    std::lock_guard<std::recursive_mutex> lock(destroy_mutex);
    auto found = std::find(destroy_proxy_vect.begin(), destroy_proxy_vect.end(), proxy);
    if (found == destroy_proxy_vect.end()) return false;
    destroy_proxy_vect.erase(found);
    destroy_pending_.store(!destroy_stub_vect.empty() || !destroy_proxy_vect.empty() || !landed_.empty());
    return true;
}

void Quon_processor::hold_serial(Msg_addr key) {
    Serial_hold& hold = serial_holds_[key];
    if (hold.holders++ == 0 && qbuffers.find(key) == nullptr) {
        hold.made = true;
        qbuffers.msg_processing_by_serial_alone(key);
    }
}

void Quon_processor::hold_serial_group(Msg_addr a, Msg_addr b) {
    Serial_hold& first = serial_holds_[a];
    Serial_hold& second = serial_holds_[b];
    bool fresh = first.holders == 0 && second.holders == 0;
    ++first.holders;
    ++second.holders;
    if (fresh && qbuffers.find(a) == nullptr && qbuffers.find(b) == nullptr) {
        first.made = second.made = true;
        qbuffers.msg_processing_by_serial_group(a, b);
    }
}

void Quon_processor::release_serial(Msg_addr key) {
    auto found = serial_holds_.find(key);
    if (found == serial_holds_.end()) return;
    if (--found->second.holders > 0) return;
    if (found->second.made) qbuffers.msg_processing_by_parallel(key);
    serial_holds_.erase(found);
}

void Quon_processor::defer_destroy(_Proxy* proxy) {
    close(proxy);
    std::lock_guard<std::recursive_mutex> lock(destroy_mutex);
    destroy_proxy_vect.push_back(proxy);
    destroy_pending_.store(true);
}

void Quon_processor::destroy_object_waited() {
    std::vector<_Stub*> stubs;
    std::vector<_Proxy*> proxies;
    std::vector<Flight*> landed;
    {
        std::lock_guard<std::recursive_mutex> lock(destroy_mutex);
        // A target with a dispatch still under way on another thread waits for a later pass.
        for (_Stub* stub : destroy_stub_vect) {
            if (dispatches_in_flight(stub) == 0) stubs.push_back(stub);
        }
        for (_Proxy* proxy : destroy_proxy_vect) {
            if (dispatches_in_flight(proxy) == 0) proxies.push_back(proxy);
        }
        auto keep = [](auto& list, auto const& going) {
            for (auto const* g : going) list.erase(std::find(list.begin(), list.end(), g));
        };
        keep(destroy_stub_vect, stubs);
        keep(destroy_proxy_vect, proxies);
        landed.swap(landed_);
        destroy_pending_.store(!destroy_stub_vect.empty() || !destroy_proxy_vect.empty());
    }
    for (Flight* flight : landed) release(flight);
    for (_Stub* stub : stubs) {
        if (g_core_hooks.destroy_stub != nullptr) g_core_hooks.destroy_stub(stub);
    }
    if (proxies.empty()) return;
    std::printf("if(destroy_proxy_vect.size() > 0U) { \n");
    for (_Proxy* proxy : proxies) {
        char const* name = g_core_hooks.proxy_name != nullptr ? g_core_hooks.proxy_name(proxy) : "";
        std::printf("proxy object %s destroy from listen\n", name != nullptr ? name : "");
        if (g_core_hooks.destroy_proxy != nullptr) g_core_hooks.destroy_proxy(proxy);
    }
}

} // namespace Quon36

namespace Quon36 {

// Exclusive takers of the library lock waiting for it or holding it. The lock lets new shared
// holders in past a waiting exclusive one, so requests from more threads than cores kept a stub's
// start or stop, or a shut-down, out for as long as they came: application threads entering from
// outside wait for this count to fall to zero first.
std::atomic<int> g_exclusive_wanted{0};

namespace {

// Never destroyed: a program that leaves main with the library started still has its timer
// thread taking the lock exclusively.
std::mutex& g_exclusive_mutex = *new std::mutex;
std::condition_variable& g_exclusive_done = *new std::condition_variable;
// An exclusive taker ends its turn in far less; past this the entering thread goes on regardless.
constexpr auto c_exclusive_turn_wait = std::chrono::seconds(1);

} // namespace

void wait_exclusive_turn() {
    std::unique_lock<std::mutex> lock(g_exclusive_mutex);
    g_exclusive_done.wait_for(lock, c_exclusive_turn_wait, [] { return g_exclusive_wanted.load() == 0; });
}

Library_exclusive::Library_exclusive(Quon_processor* processor) : processor_(processor), before_(t_library_hold) {
    if (before_ == Library_hold::exclusive) return;
    g_exclusive_wanted.fetch_add(1);
    if (before_ == Library_hold::shared) processor_->mutex.unlock_shared();
    processor_->mutex.lock();
    t_library_hold = Library_hold::exclusive;
}

Library_exclusive::~Library_exclusive() {
    if (before_ == Library_hold::exclusive) return;
    processor_->mutex.unlock();
    bool last = false;
    {
        // Under the waiters' mutex: one that just found the count non-zero is waiting by now.
        std::lock_guard<std::mutex> lock(g_exclusive_mutex);
        last = g_exclusive_wanted.fetch_sub(1) == 1;
    }
    if (last) g_exclusive_done.notify_all();
    if (before_ == Library_hold::shared) processor_->mutex.lock_shared();
    t_library_hold = before_;
}

Library_shared::Library_shared(Quon_processor* processor)
    : processor_(processor), taken_(t_library_hold == Library_hold::none) {
    if (!taken_) return;
    processor_->mutex.lock_shared();
    t_library_hold = Library_hold::shared;
}

Library_shared::~Library_shared() {
    if (!taken_) return;
    processor_->mutex.unlock_shared();
    t_library_hold = Library_hold::none;
}

Library_unlocked::Library_unlocked(Quon_processor* processor)
    : processor_(processor), released_(t_library_hold == Library_hold::shared) {
    if (!released_) return;
    processor_->mutex.unlock_shared();
    t_library_hold = Library_hold::none;
}

Library_unlocked::~Library_unlocked() {
    if (!released_) return;
    processor_->mutex.lock_shared();
    t_library_hold = Library_hold::shared;
}

} // namespace Quon36

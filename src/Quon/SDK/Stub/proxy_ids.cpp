#include "src/Quon/SDK/Stub/proxy_ids.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace Quon36 {
namespace proxy_ids {

namespace {

constexpr std::size_t c_slot = 128; // an announced name has at most 127 characters
constexpr std::size_t c_slots_per_chunk = 64;
// Retired slots left as they are before the oldest is reused: an address kept that long after
// its disconnection is still refused, though its id may then read as another proxy's name.
constexpr std::size_t c_kept_retired = 256;

struct Pool {
    std::mutex mutex;
    std::map<std::uintptr_t, std::unique_ptr<char[]>> chunks; // by start address
    char* last = nullptr;
    std::size_t used_in_last = c_slots_per_chunk;
    std::deque<char*> retired;
    // The connection each id in use serves: a kept address whose id's storage has come to serve
    // another connection (perhaps another stub's) is told apart by its own ip and port.
    std::unordered_map<char const*, std::pair<unsigned, unsigned short>> in_use;
};

// Never destroyed: an application may keep an address until its process ends.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

} // namespace

char const* acquire(std::string const& text, unsigned ip, unsigned short port) {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    char* slot = nullptr;
    if (p.retired.size() > c_kept_retired) {
        slot = p.retired.front();
        p.retired.pop_front();
    } else {
        if (p.used_in_last == c_slots_per_chunk) {
            std::unique_ptr<char[]> chunk(new char[c_slot * c_slots_per_chunk]);
            p.last = chunk.get();
            p.used_in_last = 0;
            p.chunks.emplace(reinterpret_cast<std::uintptr_t>(p.last), std::move(chunk));
        }
        slot = p.last + c_slot * p.used_in_last++;
    }
    std::size_t n = std::min(text.size(), c_slot - 1);
    std::memcpy(slot, text.data(), n);
    slot[n] = '\0';
    p.in_use[slot] = std::make_pair(ip, port);
    return slot;
}

void retire(char const* id) {
    if (id == nullptr) return;
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.in_use.erase(id) != 0) p.retired.push_back(const_cast<char*>(id));
}

Kind look_up(char const* ptr, unsigned ip, unsigned short port, std::string* text) {
    if (ptr == nullptr) return foreign;
    Pool& p = pool();
    auto at = reinterpret_cast<std::uintptr_t>(ptr);
    std::lock_guard<std::mutex> lock(p.mutex);
    auto found = p.in_use.find(ptr);
    if (found != p.in_use.end()) {
        bool any = ip == 0 && port == 0;
        if (!any && found->second != std::make_pair(ip, port)) return retired;
        text->assign(ptr);
        return in_use;
    }
    auto after = p.chunks.upper_bound(at);
    if (after == p.chunks.begin()) return foreign;
    --after;
    return at - after->first < c_slot * c_slots_per_chunk ? retired : foreign;
}

} // namespace proxy_ids
} // namespace Quon36

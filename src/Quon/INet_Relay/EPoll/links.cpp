// Link handles. A message that arrived on a connection carries that connection's handle
// (Packet::link), so its answer goes back without the table's lock or a search of it; a proxy
// keeps the handle of its link to its stub the same way. A handle only saves the search: the
// sender still checks, under the record's send_lock, that the record is listed under the very key
// the table would be searched with, so a stale handle (its link gone, its slot given to another
// connection) only sends the sender back to the table.
//
// Who touches what:
//  - Slots are never freed while the process runs, so a handle read at any time names memory that
//    stays. A slot's lock guards its record pointer and is a leaf: it is held only to read the
//    pointer and take a hold, or to set or clear the pointer.
//  - A record gets its handle under its table's lock when it is first listed as established, and
//    gives it back in its release (retire_link), once no hold is left and none can be taken
//    (c_release_wanted is set): a sender that read the pointer under the slot's lock either took
//    its hold before that, which keeps the record, or finds the release due and lets go.
//  - `listed` is set and cleared under the table's lock and read under the record's send_lock.
//    Whoever takes a record out of its table does that before anything it does under send_lock
//    (shutting the socket, tearing down), so a sender that still reads `listed` true under
//    send_lock queues before that, as one that searched the table just before would have.
#include "src/Quon/INet_Relay/EPoll/links.h"

#include <memory>
#include <mutex>
#include <vector>

#include "src/Quon/INet_Relay/EPoll/writer.h"

namespace Quon36 {

namespace {

struct Link_slot {
    std::mutex lock;
    Epoll_overlapped_tcp* record = nullptr;
};

constexpr uint32_t c_chunk_bits = 10;
constexpr uint32_t c_chunk = 1u << c_chunk_bits;
constexpr uint32_t c_max_chunks = 4096; // 4 M links at once; past that, senders use the tables

std::atomic<Link_slot*> g_chunks[c_max_chunks];
std::mutex g_free_mutex; // a leaf, taken once per connection
std::vector<uint32_t> g_free;
uint32_t g_next = 0;

Link_slot* slot_of(uint32_t link) {
    if (link == 0) return nullptr;
    uint32_t const index = link - 1;
    if ((index >> c_chunk_bits) >= c_max_chunks) return nullptr;
    Link_slot* chunk = g_chunks[index >> c_chunk_bits].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk[index & (c_chunk - 1)];
}

// A free slot's handle, or 0 when every slot is taken; under g_free_mutex.
uint32_t take_free() {
    if (!g_free.empty()) {
        uint32_t link = g_free.back();
        g_free.pop_back();
        return link;
    }
    uint32_t const chunk = g_next >> c_chunk_bits;
    if (chunk >= c_max_chunks) return 0;
    if (g_chunks[chunk].load(std::memory_order_relaxed) == nullptr) {
        // Kept until the process ends: a handle may be read at any time.
        g_chunks[chunk].store(new Link_slot[c_chunk], std::memory_order_release);
    }
    return ++g_next;
}

bool try_hold(Epoll_overlapped_tcp* record) {
    unsigned held = record->holds.load();
    do {
        if ((held & Epoll_overlapped_tcp::c_release_wanted) != 0) return false;
    } while (!record->holds.compare_exchange_weak(held, held + 1));
    return true;
}

} // namespace

void list_link(Epoll_overlapped_tcp* record) {
    if (record->link.load(std::memory_order_relaxed) == 0) {
        uint32_t link = 0;
        {
            std::lock_guard<std::mutex> lock(g_free_mutex);
            link = take_free();
        }
        if (Link_slot* slot = slot_of(link)) {
            std::lock_guard<std::mutex> lock(slot->lock);
            slot->record = record;
        }
        record->link.store(link, std::memory_order_relaxed);
    }
    record->listed.store(true);
}

void unlist_link(Epoll_overlapped_tcp* record) { record->listed.store(false); }

void retire_link(Epoll_overlapped_tcp* record) {
    uint32_t const link = record->link.exchange(0);
    Link_slot* slot = slot_of(link);
    if (slot == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(slot->lock);
        slot->record = nullptr;
    }
    std::lock_guard<std::mutex> lock(g_free_mutex);
    g_free.push_back(link);
}

Epoll_overlapped_tcp* hold_link(uint32_t link) {
    Link_slot* slot = slot_of(link);
    if (slot == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(slot->lock);
    Epoll_overlapped_tcp* record = slot->record;
    return record != nullptr && try_hold(record) ? record : nullptr;
}

} // namespace Quon36

#include "core/memory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "core/check.h"

namespace Quon36 {

Ref_memory* gp_memory = nullptr;

namespace {

std::atomic<Alloc_fault_hook> g_alloc_fault_hook{nullptr};
std::atomic<uint64_t> g_stores{0};
// Links the threads' caches to their stores: taken when a thread starts using a store or ends,
// when a store goes, and when the counters are summed.
std::mutex g_caches_mutex;

constexpr uint32_t c_generation_mask = (1u << Ref_memory::c_generation_bits) - 1;
constexpr uint32_t c_index_mask = (1u << Ref_memory::c_index_bits) - 1;

// Written just past every payload when its block is given out: a block whose guard changed was
// written past its end.
constexpr std::size_t c_guard_size = 16;
constexpr unsigned char c_guard[c_guard_size] = {0xB7, 0x3C, 0x5E, 0xA1, 0x0F, 0xD2, 0x69, 0x84,
                                                 0x2B, 0xE8, 0x71, 0x96, 0xC5, 0x1A, 0x4D, 0xF3};

// Payload bytes taken from the C heap by every store, live and kept.
std::atomic<int64_t> g_payload_bytes{0};

// Size classes of payloads (guard included): 128 bytes, then four to each power of two.
constexpr unsigned class_of(std::size_t n) {
    if (n <= 128) return 0;
    std::size_t const m = n - 1;
    unsigned const k = 63u - static_cast<unsigned>(__builtin_clzll(m)); // 2^k <= m < 2^(k+1)
    return (k - 7) * 4 + static_cast<unsigned>(m >> (k - 2)) - 3;
}

constexpr std::size_t class_capacity(unsigned cls) {
    if (cls == 0) return 128;
    unsigned const k = 7 + (cls - 1) / 4;
    return std::size_t{4 + (cls - 1) % 4 + 1} << (k - 2);
}

// Classes that threads keep.
constexpr unsigned c_small_classes = 45;

void* heap_payload(std::size_t bytes) {
    void* p = std::malloc(bytes);
    if (p != nullptr) g_payload_bytes.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
    return p;
}

void free_payload(void* p, std::size_t bytes) {
    if (p == nullptr) return;
    std::free(p);
    g_payload_bytes.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
}

uint32_t count_of(uint64_t state) { return static_cast<uint32_t>(state); }
uint32_t generation_of(uint64_t state) { return static_cast<uint32_t>(state >> 32) & c_generation_mask; }
uint32_t next_generation(uint32_t g) { return g % Ref_memory::c_generations + 1; } // never 0

// The generation each slot had when the stores before this one went. A store's slots go on from
// there, so a handle an application kept past a shut-down names no block of the next store (its
// release is refused as a stale one's) until its slot has cycled through every generation, as
// within one store. Kept for the process: two bytes per slot of the largest table.
std::mutex g_gone_mutex;
std::vector<uint16_t> g_gone_generations;
static_assert(Ref_memory::c_generation_bits <= 16, "a slot's generation fits two bytes");

} // namespace

struct Ref_memory::Slot {
    std::atomic<uint64_t> state{0}; // generation << 32 | reference count; count 0 = free
    std::atomic<void*> payload{nullptr};
    std::atomic<uint32_t> size{0};
};

struct Ref_memory::Magazine {
    uint32_t n = 0;
    uint32_t slots[c_batch] = {};
};

// Payloads of one class kept by the store, under `mutex` (small classes) or the large mutex;
// `count` is also read without it.
struct alignas(64) Ref_memory::Payloads {
    std::mutex mutex;
    std::vector<void*> items;
    std::atomic<uint32_t> count{0};
};

namespace {

// Payloads of one small class a thread keeps, the most recently released last.
struct Payload_stack {
    uint32_t n = 0;
    void* items[Ref_memory::c_batch];
};

uint32_t thread_class_limit(unsigned cls) {
    std::size_t const fit = Ref_memory::c_thread_class_bytes / class_capacity(cls);
    return static_cast<uint32_t>(std::max<std::size_t>(2, std::min<std::size_t>(Ref_memory::c_batch, fit)));
}

} // namespace

// A magazine given to a list: its slots are read at once when it is taken, not walked one by one
// through slots that other cores wrote last.
struct Ref_memory::Batch {
    Batch* next = nullptr;
    Magazine slots;
};

// One per thread. Only its thread touches the magazines; the counters are also read by whoever
// sums them, `store` is also cleared by a store that goes, and the links change under the
// caches' mutex.
struct Ref_memory::Thread_cache {
    std::atomic<Ref_memory*> store{nullptr};
    Thread_cache* prev = nullptr;
    Thread_cache* next = nullptr;
    std::atomic<int64_t> total{0};
    std::atomic<int64_t> live{0};
    Magazine plain;
    Magazine given_plain; // released, oldest first
    Batch* spare = nullptr; // the thread's, whatever its store: the last batch it emptied
    unsigned shard = 0;     // of the store's lists, where it gives back
    bool ended = false; // the thread is ending: blocks it still releases bypass the cache
    // Kept payloads. `kept` (their capacity) is stored with release after every change, so a
    // store that goes and frees them under the caches' mutex sees the stacks as last written.
    std::atomic<int64_t> kept{0};
    Payload_stack payloads[c_small_classes];

    void count(int64_t bytes, int64_t blocks) {
        total.store(total.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
        live.store(live.load(std::memory_order_relaxed) + blocks, std::memory_order_relaxed);
    }
    void keep(int64_t bytes) { kept.store(kept.load(std::memory_order_relaxed) + bytes, std::memory_order_release); }
};

// Gives the thread's cache back to its store when the thread ends.
struct Ref_memory::Cache_exit {
    Thread_cache* cache = nullptr;
    ~Cache_exit() {
        std::lock_guard<std::mutex> lock(g_caches_mutex);
        cache->ended = true;
        if (Ref_memory* store = cache->store.load(std::memory_order_relaxed)) store->drop(*cache);
        delete cache->spare;
        cache->spare = nullptr;
    }
};

#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
// The fuzzers' build: released blocks must stay visible to the sanitizer.
static_assert(!Ref_memory::c_keeps_payloads, "payloads are recycled under clang's ASan");
#endif
#endif

Ref_memory::Ref_memory()
    : serial_(g_stores.fetch_add(1, std::memory_order_relaxed) + 1), shared_(new Payloads[c_classes]) {
    static_assert(class_capacity(c_small_classes - 1) == c_small_payload &&
                      class_of(c_small_payload + 1) == c_small_classes,
                  "threads keep the classes up to 256 KiB");
    static_assert(class_of(std::size_t{c_max_message_size} + sizeof(Packet) + c_guard_size) < c_classes,
                  "a class for the largest message");
    for (auto& s : segments_) s.store(nullptr, std::memory_order_relaxed);
}

Ref_memory::~Ref_memory() {
    {
        // What the threads still keep belongs to this table: they forget it when they next attach.
        std::lock_guard<std::mutex> lock(g_caches_mutex);
        for (Thread_cache* cache = caches_; cache != nullptr;) {
            Thread_cache* next = cache->next;
            free_payloads(*cache);
            cache->prev = cache->next = nullptr;
            cache->store.store(nullptr, std::memory_order_relaxed);
            cache = next;
        }
        caches_ = nullptr;
    }
    for (Free_list& list : plain_) {
        for (Batch* b = list.head; b != nullptr;) {
            Batch* next = b->next;
            delete b;
            b = next;
        }
    }
    for (unsigned cls = 0; cls < c_classes; ++cls)
        for (void* p : shared_[cls].items) free_payload(p, class_capacity(cls));
    delete[] shared_;
    std::size_t leaked = 0;
    uint32_t used = next_unused_.load(std::memory_order_acquire);
    {
        std::lock_guard<std::mutex> gone(g_gone_mutex);
        try {
            if (g_gone_generations.size() < used) g_gone_generations.resize(used, 0);
        } catch (std::bad_alloc const&) {
            // Without room to remember them, the slots past the remembered ones start afresh.
        }
        for (uint32_t i = 0; i < used; ++i) {
            Slot* slot = find(i);
            if (slot == nullptr) continue;
            uint64_t const state = slot->state.load(std::memory_order_acquire);
            if (count_of(state) != 0) ++leaked;
            if (generation_of(state) != 0 && i < g_gone_generations.size())
                g_gone_generations[i] = static_cast<uint16_t>(generation_of(state));
            free_payload(slot->payload.load(std::memory_order_relaxed),
                         payload_capacity(slot->size.load(std::memory_order_relaxed)));
        }
    }
    for (auto& s : segments_) delete[] s.load(std::memory_order_relaxed);
    if (leaked != 0) std::fprintf(stderr, "quon36: %zu message blocks still live at shut-down\n", leaked);
}

void Ref_memory::proc_stop() { mutex_.lock(); }
void Ref_memory::proc_continue() { mutex_.unlock(); }

Ref_memory::Slot* Ref_memory::find(unsigned index) const {
    Slot* segment = segments_[index >> c_segment_bits].load(std::memory_order_acquire);
    return segment == nullptr ? nullptr : &segment[index & (c_segment_size - 1)];
}

// For indices the store handed out itself, whose segment therefore exists.
Ref_memory::Slot& Ref_memory::slot_at(unsigned index) const {
    return segments_[index >> c_segment_bits].load(std::memory_order_acquire)[index & (c_segment_size - 1)];
}

Ref_memory::Slot* Ref_memory::live_slot(unsigned handle, char const* what) const {
    unsigned index = handle & c_index_mask;
    if (handle != 0 && index < next_unused_.load(std::memory_order_acquire)) {
        Slot* slot = find(index);
        if (slot != nullptr) {
            uint64_t state = slot->state.load(std::memory_order_acquire);
            if (count_of(state) != 0 && generation_of(state) == (handle >> c_index_bits)) return slot;
        }
    }
    check_failed(what, __FILE__, __LINE__);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The threads' caches
// ---------------------------------------------------------------------------------------------

Ref_memory::Thread_cache& Ref_memory::thread_cache() {
    thread_local Thread_cache cache;
    return cache;
}

Ref_memory::Thread_cache* Ref_memory::my_cache() {
    Thread_cache& cache = thread_cache();
    if (cache.store.load(std::memory_order_relaxed) == this) return &cache;
    if (cache.ended) return nullptr;
    attach(cache);
    return &cache;
}

void Ref_memory::attach(Thread_cache& cache) {
    thread_local Cache_exit at_exit; // first use on this thread: its destructor runs when the thread ends
    at_exit.cache = &cache;
    std::lock_guard<std::mutex> lock(g_caches_mutex);
    if (Ref_memory* old = cache.store.load(std::memory_order_relaxed)) {
        old->drop(cache);
    } else {
        // Whatever it held belonged to a store that is gone, which freed its payloads.
        cache.plain.n = cache.given_plain.n = 0;
        for (Payload_stack& stack : cache.payloads) stack.n = 0;
        cache.kept.store(0, std::memory_order_relaxed);
        cache.total.store(0, std::memory_order_relaxed);
        cache.live.store(0, std::memory_order_relaxed);
    }
    cache.prev = nullptr;
    cache.next = caches_;
    if (caches_ != nullptr) caches_->prev = &cache;
    caches_ = &cache;
    cache.shard = next_shard_.fetch_add(1, std::memory_order_relaxed) % c_shards;
    if (++attached_ > attached_max_.load(std::memory_order_relaxed))
        attached_max_.store(attached_, std::memory_order_relaxed);
    cache.store.store(this, std::memory_order_relaxed);
}

void Ref_memory::give_back(Thread_cache& cache) {
    for (unsigned cls = 0; cls < c_small_classes; ++cls) {
        Payload_stack& stack = cache.payloads[cls];
        keep_shared(cls, stack.items, stack.n);
        stack.n = 0;
    }
    cache.kept.store(0, std::memory_order_release);
    flush(cache, cache.plain, plain_[cache.shard], true);
    flush(cache, cache.given_plain, plain_[cache.shard], false);
    base_total_.fetch_add(cache.total.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    base_live_.fetch_add(cache.live.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
}

void Ref_memory::drop(Thread_cache& cache) {
    give_back(cache);
    if (cache.prev != nullptr) cache.prev->next = cache.next;
    if (cache.next != nullptr) cache.next->prev = cache.prev;
    if (caches_ == &cache) caches_ = cache.next;
    cache.prev = cache.next = nullptr;
    --attached_;
    cache.store.store(nullptr, std::memory_order_relaxed);
}

// The step by reference: a copied closure costs a store-forwarding stall on every call.
template <class Step>
void Ref_memory::with_cache(Step&& step) {
    if (Thread_cache* cache = my_cache()) {
        step(*cache);
        return;
    }
    // The thread's cache has ended (another thread-local's destructor releases a block): one for
    // this step alone.
    Thread_cache once;
    step(once);
    give_back(once);
    delete once.spare;
}

uint64_t Ref_memory::get_total() const {
    std::lock_guard<std::mutex> lock(g_caches_mutex);
    int64_t sum = base_total_.load(std::memory_order_relaxed);
    for (Thread_cache const* c = caches_; c != nullptr; c = c->next) sum += c->total.load(std::memory_order_relaxed);
    return static_cast<uint64_t>(sum);
}

std::size_t Ref_memory::get_live_blocks() const {
    std::lock_guard<std::mutex> lock(g_caches_mutex);
    int64_t sum = base_live_.load(std::memory_order_relaxed);
    for (Thread_cache const* c = caches_; c != nullptr; c = c->next) sum += c->live.load(std::memory_order_relaxed);
    return static_cast<std::size_t>(sum);
}

std::size_t Ref_memory::get_kept_bytes() const {
    std::lock_guard<std::mutex> lock(g_caches_mutex);
    int64_t sum = shared_bytes_.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> large(const_cast<std::mutex&>(large_mutex_));
        sum += large_bytes_;
    }
    for (Thread_cache const* c = caches_; c != nullptr; c = c->next) sum += c->kept.load(std::memory_order_acquire);
    return static_cast<std::size_t>(sum);
}

std::size_t Ref_memory::payload_bytes_in_process() {
    return static_cast<std::size_t>(g_payload_bytes.load(std::memory_order_relaxed));
}

std::size_t Ref_memory::payload_capacity(unsigned size) {
    std::size_t const n = std::size_t{size} + c_guard_size;
    return c_keeps_payloads ? class_capacity(class_of(n)) : n;
}

// ---------------------------------------------------------------------------------------------
// Payloads
// ---------------------------------------------------------------------------------------------

void* Ref_memory::take_payload(Thread_cache& cache, unsigned size) {
    std::size_t const n = std::size_t{size} + c_guard_size;
    if (!c_keeps_payloads) return heap_payload(n);
    unsigned const cls = class_of(n);
    std::size_t const capacity = class_capacity(cls);
    Payloads& list = shared_[cls];
    if (cls < c_small_classes) {
        Payload_stack& stack = cache.payloads[cls];
        if (stack.n == 0 && list.count.load(std::memory_order_relaxed) != 0) {
            // Half what the thread may keep, so releases on this thread do not hand it straight back.
            std::lock_guard<std::mutex> lock(list.mutex);
            uint32_t const take =
                std::min<uint32_t>(static_cast<uint32_t>(list.items.size()), (thread_class_limit(cls) + 1) / 2);
            std::copy(list.items.end() - take, list.items.end(), stack.items);
            list.items.resize(list.items.size() - take);
            list.count.store(static_cast<uint32_t>(list.items.size()), std::memory_order_relaxed);
            shared_bytes_.fetch_sub(static_cast<int64_t>(take * capacity), std::memory_order_relaxed);
            stack.n = take;
            cache.keep(static_cast<int64_t>(take * capacity));
        }
        if (stack.n != 0) {
            void* p = stack.items[--stack.n];
            cache.keep(-static_cast<int64_t>(capacity));
            return p;
        }
    } else if (list.count.load(std::memory_order_relaxed) != 0) {
        std::lock_guard<std::mutex> lock(large_mutex_);
        if (!list.items.empty()) {
            void* p = list.items.back();
            list.items.pop_back();
            list.count.store(static_cast<uint32_t>(list.items.size()), std::memory_order_relaxed);
            large_bytes_ -= static_cast<int64_t>(capacity);
            if (capacity > c_large_kept_bytes) oversize_kept_ = 0;
            return p;
        }
    }
    return heap_payload(capacity);
}

void Ref_memory::keep_payload(Thread_cache& cache, void* payload, unsigned size) {
    std::size_t const n = std::size_t{size} + c_guard_size;
    if (!c_keeps_payloads) {
        free_payload(payload, n);
        return;
    }
    unsigned const cls = class_of(n);
    auto const capacity = static_cast<int64_t>(class_capacity(cls));
    if (cls < c_small_classes) {
        if (cache.kept.load(std::memory_order_relaxed) + capacity > static_cast<int64_t>(c_thread_kept_bytes)) {
            keep_shared(cls, &payload, 1);
            return;
        }
        Payload_stack& stack = cache.payloads[cls];
        if (stack.n >= thread_class_limit(cls)) {
            // The oldest half goes to the store, where the threads that allocate take it.
            uint32_t const half = stack.n / 2;
            keep_shared(cls, stack.items, half);
            std::copy(stack.items + half, stack.items + stack.n, stack.items);
            stack.n -= half;
            cache.keep(-capacity * half);
        }
        stack.items[stack.n++] = payload;
        cache.keep(capacity);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(large_mutex_);
        // One payload above the bound is kept besides the others: the largest messages too are
        // had again without faulting their pages in.
        bool const oversize = capacity > static_cast<int64_t>(c_large_kept_bytes);
        if (oversize ? oversize_kept_ == 0 : large_bytes_ - oversize_kept_ + capacity <= static_cast<int64_t>(c_large_kept_bytes)) {
            Payloads& list = shared_[cls];
            list.items.push_back(payload);
            list.count.store(static_cast<uint32_t>(list.items.size()), std::memory_order_relaxed);
            large_bytes_ += capacity;
            if (oversize) oversize_kept_ = capacity;
            return;
        }
    }
    free_payload(payload, static_cast<std::size_t>(capacity));
}

void Ref_memory::keep_shared(unsigned cls, void* const* payloads, uint32_t n) {
    if (n == 0) return;
    auto const capacity = static_cast<int64_t>(class_capacity(cls));
    Payloads& list = shared_[cls];
    uint32_t kept = 0;
    {
        std::lock_guard<std::mutex> lock(list.mutex);
        for (; kept < n; ++kept) {
            if (shared_bytes_.fetch_add(capacity, std::memory_order_relaxed) + capacity >
                static_cast<int64_t>(c_shared_kept_bytes)) {
                shared_bytes_.fetch_sub(capacity, std::memory_order_relaxed);
                break;
            }
            list.items.push_back(payloads[kept]);
        }
        list.count.store(static_cast<uint32_t>(list.items.size()), std::memory_order_relaxed);
    }
    for (uint32_t i = kept; i < n; ++i) free_payload(payloads[i], static_cast<std::size_t>(capacity));
}

// The store goes: the payloads a thread keeps for it go back to the C heap (caches' mutex held).
void Ref_memory::free_payloads(Thread_cache& cache) {
    (void)cache.kept.load(std::memory_order_acquire);
    for (unsigned cls = 0; cls < c_small_classes; ++cls) {
        Payload_stack& stack = cache.payloads[cls];
        for (uint32_t i = 0; i < stack.n; ++i) free_payload(stack.items[i], class_capacity(cls));
        stack.n = 0;
    }
    cache.kept.store(0, std::memory_order_relaxed);
}

std::size_t Ref_memory::get_table_slots() const { return next_unused_.load(std::memory_order_acquire); }

std::size_t Ref_memory::get_live_blocks_about() const {
    // The free ones first: every slot they count was in the table already.
    std::size_t free = get_free_slots();
    std::size_t table = get_table_slots();
    return table > free ? table - free : 0;
}

std::size_t Ref_memory::get_free_slots() const {
    std::size_t sum = 0;
    for (unsigned i = 0; i < c_shards; ++i)
        sum += plain_[i].count.load(std::memory_order_relaxed);
    return sum;
}

// ---------------------------------------------------------------------------------------------
// Free lists
// ---------------------------------------------------------------------------------------------

// A slot released before another may still sit in a thread's batch when that one is given back,
// and land behind it: the batch of every cache that was ever attached at once is added.
uint32_t Ref_memory::quarantine() const {
    return c_quarantine + 1 + c_batch * attached_max_.load(std::memory_order_relaxed);
}

bool Ref_memory::refill(Thread_cache& cache, Magazine& magazine, Free_list& list, uint32_t keep_behind) {
    // Passes over a list that cannot spare a whole batch without taking its lock.
    if (list.count.load(std::memory_order_relaxed) < keep_behind + (keep_behind == 0 ? 1 : c_batch)) return false;
    Batch* batch = nullptr;
    {
        std::lock_guard<std::mutex> lock(list.mutex);
        if (list.head == nullptr) return false;
        uint32_t count = list.count.load(std::memory_order_relaxed);
        if (count - list.head->slots.n < keep_behind) return false;
        batch = list.head;
        list.head = batch->next;
        if (list.head == nullptr) list.tail = nullptr;
        list.count.store(count - batch->slots.n, std::memory_order_relaxed);
    }
    magazine = batch->slots;
    if (cache.spare == nullptr) {
        cache.spare = batch;
    } else {
        delete batch;
    }
    return true;
}

bool Ref_memory::take(Thread_cache& cache, Magazine& magazine, Free_list* lists, uint32_t keep_behind, unsigned* index) {
    if (magazine.n == 0) {
        unsigned i = 0;
        while (i < c_shards && !refill(cache, magazine, lists[(cache.shard + i) % c_shards], keep_behind)) ++i;
        if (i == c_shards) return false;
    }
    *index = magazine.slots[--magazine.n];
    // Released slots wait out the quarantine and are cold by now: the next is fetched ahead.
    if (magazine.n != 0) __builtin_prefetch(&slot_at(magazine.slots[magazine.n - 1]), 1);
    return true;
}

void Ref_memory::flush(Thread_cache& cache, Magazine& magazine, Free_list& list, bool oldest) {
    uint32_t n = magazine.n;
    if (n == 0) return;
    magazine.n = 0;
    Batch* batch = cache.spare;
    cache.spare = nullptr;
    if (batch == nullptr) batch = new (std::nothrow) Batch;
    if (batch == nullptr) return; // without memory for a batch, its slots are given up
    batch->slots.n = n;
    std::copy(magazine.slots, magazine.slots + n, batch->slots.slots);
    std::lock_guard<std::mutex> lock(list.mutex);
    if (oldest) {
        // Slots taken from the front and not used go back where they came from.
        batch->next = list.head;
        list.head = batch;
        if (list.tail == nullptr) list.tail = batch;
    } else {
        batch->next = nullptr;
        if (list.tail == nullptr) {
            list.head = batch;
        } else {
            list.tail->next = batch;
        }
        list.tail = batch;
    }
    list.count.store(list.count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void Ref_memory::give(Thread_cache& cache, Magazine& magazine, Free_list& list, unsigned index) {
    magazine.slots[magazine.n++] = index;
    if (magazine.n == c_batch) flush(cache, magazine, list, false);
}

bool Ref_memory::grow(Magazine& magazine, unsigned* index) {
    // The table grows rarely, a batch at a time: a mutex is fine here.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::lock_guard<std::mutex> gone(g_gone_mutex);
    uint32_t next = next_unused_.load(std::memory_order_relaxed);
    while (magazine.n < c_batch && next <= c_index_mask) {
        auto& segment = segments_[next >> c_segment_bits];
        if (segment.load(std::memory_order_relaxed) == nullptr) {
            Slot* fresh = new (std::nothrow) Slot[c_segment_size];
            if (fresh == nullptr) break;
            segment.store(fresh, std::memory_order_release);
        }
        if (next < g_gone_generations.size() && g_gone_generations[next] != 0)
            slot_at(next).state.store(uint64_t{next_generation(g_gone_generations[next])} << 32,
                                      std::memory_order_relaxed);
        magazine.slots[magazine.n++] = next++;
    }
    next_unused_.store(next, std::memory_order_release);
    if (magazine.n == 0) return false;
    *index = magazine.slots[--magazine.n];
    return true;
}

bool Ref_memory::take_slot(Thread_cache& cache, unsigned* index) {
    if (take(cache, cache.plain, plain_, quarantine(), index) || grow(cache.plain, index)) return true;
    // The table is full: a slot released a short while ago is better than no block.
    return take(cache, cache.plain, plain_, 0, index);
}

int Ref_memory::eproc_alloc(unsigned* handle, unsigned size) { return alloc(handle, size, false); }

int Ref_memory::eproc_alloc_reserved(unsigned* handle, unsigned size) { return alloc(handle, size, true); }

int Ref_memory::alloc(unsigned* handle, unsigned size, bool reserved) {
    if (handle == nullptr) return QUON_ERR_EMPTY_QUON_MEMORY_;
    Alloc_fault_hook hook = g_alloc_fault_hook.load(std::memory_order_acquire);
    if (hook != nullptr && hook(size)) return QUON_ERR_EMPTY_QUON_MEMORY_;
    if (size > c_max_message_size + sizeof(Packet)) return QUON_ERR_EMPTY_QUON_MEMORY_;
    // The live count is summed only once the table has grown into the reserve.
    if (!reserved && next_unused_.load(std::memory_order_relaxed) >= c_ordinary_slots &&
        get_live_blocks_about() >= c_ordinary_slots)
        return QUON_ERR_EMPTY_QUON_MEMORY_;

    int result = QUON_ERR_EMPTY_QUON_MEMORY_;
    with_cache([&](Thread_cache& cache) {
        unsigned index = 0;
        if (!take_slot(cache, &index)) return;
        // A free slot has no payload: payloads are kept apart, where the threads that release
        // them take them again while they are still in their caches.
        void* payload = take_payload(cache, size);
        if (payload == nullptr) {
            give(cache, cache.given_plain, plain_[cache.shard], index);
            return;
        }
        Slot& slot = slot_at(index);
        slot.payload.store(payload, std::memory_order_relaxed);
        slot.size.store(size, std::memory_order_relaxed);
        if (size >= sizeof(Packet)) new (payload) Packet();
        std::memcpy(static_cast<unsigned char*>(payload) + size, c_guard, c_guard_size);

        uint32_t generation = generation_of(slot.state.load(std::memory_order_relaxed));
        if (generation == 0) generation = 1;
        slot.state.store((uint64_t{generation} << 32) | 1u, std::memory_order_release);
        cache.count(size, 1);
        *handle = (generation << c_index_bits) | index;
        result = 0;
    });
    return result;
}

void Ref_memory::release(Thread_cache& cache, unsigned index, Slot& slot) {
    uint32_t size = slot.size.load(std::memory_order_relaxed);
    cache.count(-int64_t{size}, -1);
    keep_payload(cache, slot.payload.load(std::memory_order_relaxed), size);
    slot.payload.store(nullptr, std::memory_order_relaxed);
    give(cache, cache.given_plain, plain_[cache.shard], index);
}

void Ref_memory::proc_free(unsigned handle) {
    Slot* slot = live_slot(handle, "proc_free of a live block");
    if (slot == nullptr) return;
    uint32_t generation = handle >> c_index_bits;
    uint64_t state = slot->state.load(std::memory_order_acquire);
    uint64_t next = 0;
    do {
        if (count_of(state) == 0 || generation_of(state) != generation) {
            check_failed("proc_free of a live block", __FILE__, __LINE__);
            return;
        }
        next = count_of(state) == 1 ? uint64_t{next_generation(generation)} << 32 : state - 1;
    } while (!slot->state.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                                std::memory_order_acquire));
    if (count_of(state) == 1)
        with_cache([&](Thread_cache& cache) { release(cache, handle & c_index_mask, *slot); });
}

void* Ref_memory::detach(unsigned handle) {
    Slot* slot = live_slot(handle, "detach of a live block");
    if (slot == nullptr) return nullptr;
    uint32_t generation = handle >> c_index_bits;
    uint64_t state = (uint64_t{generation} << 32) | 1u;
    if (!slot->state.compare_exchange_strong(state, uint64_t{next_generation(generation)} << 32,
                                             std::memory_order_acq_rel, std::memory_order_acquire))
        return nullptr;
    void* payload = slot->payload.load(std::memory_order_relaxed);
    // The caller's now, whatever it took from the heap.
    g_payload_bytes.fetch_sub(static_cast<int64_t>(payload_capacity(slot->size.load(std::memory_order_relaxed))),
                              std::memory_order_relaxed);
    with_cache([&](Thread_cache& cache) {
        cache.count(-int64_t{slot->size.load(std::memory_order_relaxed)}, -1);
        slot->payload.store(nullptr, std::memory_order_relaxed);
        give(cache, cache.given_plain, plain_[cache.shard], handle & c_index_mask);
    });
    return payload;
}

int Ref_memory::add_ref_get(unsigned handle) {
    Slot* slot = live_slot(handle, "add_ref_get of a live block");
    if (slot == nullptr) return 0;
    uint32_t generation = handle >> c_index_bits;
    uint64_t state = slot->state.load(std::memory_order_relaxed);
    do {
        if (count_of(state) == 0 || generation_of(state) != generation) {
            check_failed("add_ref_get of a live block", __FILE__, __LINE__);
            return 0;
        }
    } while (!slot->state.compare_exchange_weak(state, state + 1, std::memory_order_relaxed,
                                                std::memory_order_relaxed));
    return static_cast<int>(count_of(state) + 1);
}

int Ref_memory::get_ref(unsigned handle) {
    Slot* slot = live_slot(handle, "get_ref of a live block");
    return slot == nullptr ? 0 : static_cast<int>(count_of(slot->state.load(std::memory_order_acquire)));
}

void* Ref_memory::get_addr(unsigned handle) {
    Slot* slot = live_slot(handle, "get_addr of a live block");
    return slot == nullptr ? nullptr : slot->payload.load(std::memory_order_relaxed);
}

unsigned Ref_memory::get_size(unsigned handle) {
    Slot* slot = live_slot(handle, "get_size of a live block");
    return slot == nullptr ? 0 : slot->size.load(std::memory_order_relaxed);
}

bool Ref_memory::is_clean_memory(unsigned handle) {
    Slot* slot = live_slot(handle, "is_clean_memory of a live block");
    if (slot == nullptr) return false;
    auto const* end = static_cast<unsigned char const*>(slot->payload.load(std::memory_order_relaxed)) +
                      slot->size.load(std::memory_order_relaxed);
    return std::memcmp(end, c_guard, c_guard_size) == 0;
}

void Ref_memory::safe_free(unsigned* handle) {
    if (handle == nullptr || *handle == 0) return;
    proc_free(*handle);
    *handle = 0;
}

int Ref_memory::safe_add_ref(unsigned handle) { return handle == 0 ? 0 : add_ref_get(handle); }

// ---------------------------------------------------------------------------------------------
// Facade. Every function tolerates a missing store, so a token released after shut-down is a
// no-op rather than a crash.
// ---------------------------------------------------------------------------------------------

void set_alloc_fault_hook(Alloc_fault_hook hook) { g_alloc_fault_hook.store(hook, std::memory_order_release); }

void initialize_memory() {
    if (gp_memory == nullptr) gp_memory = new Ref_memory();
}

void finalize_memory() {
    if (gp_memory == nullptr) return;
    print_memory();
    delete gp_memory;
    gp_memory = nullptr;
}

uint64_t memory_serial() { return gp_memory == nullptr ? 0 : gp_memory->serial(); }

void print_memory() {
    if (gp_memory != nullptr) gp_memory->printf_alloc_state();
}

void* get_ptr(unsigned handle) {
    return handle == 0 || gp_memory == nullptr ? nullptr : gp_memory->get_addr(handle);
}

Packet* get_header(unsigned handle) { return static_cast<Packet*>(get_ptr(handle)); }

void* get_data(unsigned handle) {
    auto* payload = static_cast<unsigned char*>(get_ptr(handle));
    return payload == nullptr ? nullptr : payload + sizeof(Packet);
}

unsigned get_ptr_size(unsigned handle) {
    return handle == 0 || gp_memory == nullptr ? 0 : gp_memory->get_size(handle);
}

unsigned get_data_size(unsigned handle) {
    unsigned size = get_ptr_size(handle);
    return size < sizeof(Packet) ? 0 : size - static_cast<unsigned>(sizeof(Packet));
}

int eproc_alloc_header(unsigned* handle) {
    if (gp_memory == nullptr) return QUON_ERR_EMPTY_QUON_MEMORY_;
    return gp_memory->eproc_alloc(handle, sizeof(Packet));
}

int eproc_alloc_header(Token* t) { return t == nullptr ? QUON_ERR_EMPTY_QUON_MEMORY_ : eproc_alloc_header(&t->header); }

int eproc_alloc_header_reserved(unsigned* handle) {
    if (gp_memory == nullptr) return QUON_ERR_EMPTY_QUON_MEMORY_;
    return gp_memory->eproc_alloc_reserved(handle, sizeof(Packet));
}

int eproc_alloc_header_reserved(Token* t) {
    return t == nullptr ? QUON_ERR_EMPTY_QUON_MEMORY_ : eproc_alloc_header_reserved(&t->header);
}

int eproc_alloc_data(unsigned* handle, unsigned len) {
    if (gp_memory == nullptr || len > c_max_message_size) return QUON_ERR_EMPTY_QUON_MEMORY_;
    return gp_memory->eproc_alloc(handle, len + static_cast<unsigned>(sizeof(Packet)));
}

int eproc_alloc_data(Token* t, unsigned len) {
    return t == nullptr ? QUON_ERR_EMPTY_QUON_MEMORY_ : eproc_alloc_data(&t->data, len);
}

namespace {

// Retries a failed allocation every 100 microseconds for as long as a store exists.
template <class Attempt>
int retry_every_100us(Attempt attempt) {
    for (;;) {
        int result = attempt();
        if (result == 0 || gp_memory == nullptr) return result;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

} // namespace

int proc_alloc_header_force(unsigned* handle) {
    if (handle == nullptr) return QUON_ERR_EMPTY_QUON_MEMORY_;
    return retry_every_100us([&] { return eproc_alloc_header_reserved(handle); });
}

int proc_alloc_header_force(Token* t) {
    return t == nullptr ? QUON_ERR_EMPTY_QUON_MEMORY_ : proc_alloc_header_force(&t->header);
}

int proc_alloc_data_force(unsigned* handle, unsigned len) {
    if (handle == nullptr || len > c_max_message_size) return QUON_ERR_EMPTY_QUON_MEMORY_;
    return retry_every_100us([&] { return eproc_alloc_data(handle, len); });
}

bool is_clean_memory(unsigned handle) { return gp_memory == nullptr || gp_memory->is_clean_memory(handle); }

void safe_free_mm(unsigned* handle) {
    if (handle == nullptr || *handle == 0) return;
    if (gp_memory != nullptr) gp_memory->proc_free(*handle);
    *handle = 0;
}

void* detach_mm(unsigned* handle) {
    if (handle == nullptr || *handle == 0 || gp_memory == nullptr) return nullptr;
    void* payload = gp_memory->detach(*handle);
    if (payload != nullptr) *handle = 0;
    return payload;
}

void safe_free_header(Token* t) {
    if (t != nullptr) safe_free_mm(&t->header);
}

void safe_free_data(Token* t) {
    if (t != nullptr) safe_free_mm(&t->data);
}

void safe_free_token(Token* t) {
    safe_free_header(t);
    safe_free_data(t);
}

int safe_add_ref_mm(unsigned handle) {
    return handle == 0 || gp_memory == nullptr ? 0 : gp_memory->safe_add_ref(handle);
}

void safe_add_ref_header(Token t) { safe_add_ref_mm(t.header); }
void safe_add_ref_data(Token t) { safe_add_ref_mm(t.data); }

void safe_add_ref_token(Token t) {
    safe_add_ref_mm(t.header);
    safe_add_ref_mm(t.data);
}

// ---------------------------------------------------------------------------------------------
// Token
// ---------------------------------------------------------------------------------------------

void Token::free() { safe_free_token(this); }
void Token::free_header() { safe_free_mm(&header); }
void Token::free_data() { safe_free_mm(&data); }

void Token::set_header(Token t) {
    header = t.header;
    safe_add_ref_mm(header);
}

void Token::set_data(Token t) {
    data = t.data;
    safe_add_ref_mm(data);
}

void Token::ref_header() { safe_add_ref_mm(header); }
void Token::ref_data() { safe_add_ref_mm(data); }
Packet* Token::get_header_packet() const { return Quon36::get_header(header); }
Packet* Token::get_data_packet() const { return Quon36::get_header(data); }
void* Token::get_data() const { return Quon36::get_data(data); }
int Token::alloc_header() { return eproc_alloc_header(this); }
int Token::alloc_header_force() { return proc_alloc_header_force(this); }
int Token::alloc_data(unsigned len) { return eproc_alloc_data(this, len); }

void release_pipe_item(Token& t) { t.free(); }

Token make_backward_error(Packet const& packet, int error) {
    Packet copy = packet;
    Token answer;
    if (!copy.backward_error_switch(error)) return answer;
    // One attempt, from the reserve: callers may hold locks, and an answer that cannot be had is
    // lost rather than waited for.
    if (eproc_alloc_header_reserved(&answer) != 0) return Token();
    *answer.get_header_packet() = copy;
    return answer;
}

} // namespace Quon36

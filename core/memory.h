// The process-wide store of reference-counted message blocks, and the facade that reaches it.
//
// A handle is a 32-bit slot index plus a generation into a table that never moves, so handles
// are unique and non-zero among live blocks, lookups take no lock, and a release of a handle
// that is not live is detected and ignored. Reference counts live in the table, not in the
// blocks, so a stale handle never touches freed memory. Released slots are taken again oldest
// first, and only once many others wait behind them, so a handle value comes back only after a
// long while and a stale release stays detectable until then.
//
// Each thread keeps a few free slots and its own counters, so allocation and release touch no
// shared cache line and take a lock only once per batch; what a thread keeps goes back to the
// store when the thread ends or the store goes, and the counters are summed when read.
//
// Payloads come in size classes (four to each power of two) and are kept for the next block of
// their class rather than given back to the C heap: up to 256 KiB by the releasing thread, then
// in the store's lists, which the allocating thread takes from a batch at a time, so a message
// made on one thread and released on another costs no heap call; larger ones in one bounded
// list, so a thread that makes and releases a large block per call does not fault its pages in
// again each time. Everything kept is bounded (c_thread_kept_bytes, c_shared_kept_bytes,
// c_large_kept_bytes) and freed when the store goes.
#pragma once

#include <Quon36/Quon>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/packet.h"

// AddressSanitizer, however the compiler announces it (GCC by macro, clang by feature test).
#if defined(__SANITIZE_ADDRESS__)
#define QUON_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUON_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef QUON_ADDRESS_SANITIZER
#define QUON_ADDRESS_SANITIZER 0
#endif

namespace Quon36 {

class Ref_memory final {
public:
    Ref_memory();
    // Releases the blocks still live and reports their count on standard error.
    ~Ref_memory();
    Ref_memory(Ref_memory const&) = delete;
    Ref_memory& operator=(Ref_memory const&) = delete;

    // Locks / unlocks the store's slow-path mutex (table growth and tear-down).
    virtual void proc_stop();
    virtual void proc_continue();
    // 0 with *handle set and one reference, or QUON_ERR_EMPTY_QUON_MEMORY_ with *handle unchanged.
    virtual int eproc_alloc(unsigned* handle, unsigned size);
    // The same, but may also take the slots kept in reserve (c_reserved_slots): what the library
    // must have to go on (connection notices, answers, the relay's own headers) is still had when
    // messages have taken every ordinary slot.
    int eproc_alloc_reserved(unsigned* handle, unsigned size);
    virtual void proc_free(unsigned handle);
    // The new count; 0 for a handle that is not live.
    virtual int add_ref_get(unsigned handle);
    virtual int get_ref(unsigned handle);
    // Payload address, or null for a handle that is not live.
    virtual void* get_addr(unsigned handle);
    virtual unsigned get_size(unsigned handle);
    // False once the block was written past its end: a guard just past every payload changed.
    virtual bool is_clean_memory(unsigned handle);

    // Takes the payload of a block the caller alone holds out of the store and releases the
    // block: the payload, which the store's tear-down no longer frees, is the caller's to
    // std::free. Null (the block untouched) when others hold it too or it is not live.
    void* detach(unsigned handle);

    void safe_free(unsigned* handle);
    int safe_add_ref(unsigned handle);
    void printf_alloc_state() {}

    // Unique to this store among the stores of the process, never 0: a handle kept past a
    // shut-down is not released into the next store.
    uint64_t serial() const { return serial_; }

    // Sum of the payload sizes of all live blocks, and their number: exact, summed over the
    // threads under a mutex. About the number, without a lock, for a per-message check: high by
    // the few free slots each thread keeps.
    uint64_t get_total() const;
    std::size_t get_live_blocks() const;
    std::size_t get_live_blocks_about() const;

    // Up to 1M live blocks (each holds at least one Packet: far more message memory than a
    // process keeps in flight); the rest of the handle counts a slot's generations.
    static constexpr unsigned c_index_bits = 20;
    static constexpr unsigned c_generation_bits = 32 - c_index_bits;
    // Slots that only eproc_alloc_reserved takes: ordinary allocations fail once the others are
    // live.
    static constexpr unsigned c_reserved_slots = 1u << 16;
    static constexpr unsigned c_ordinary_slots = (1u << c_index_bits) - c_reserved_slots;
    static constexpr unsigned c_generations = (1u << c_generation_bits) - 1; // 0 is never used
    // A released slot is taken again only once more than this many releases of other slots have
    // followed its own and wait behind it in its free list; the table grows instead. Only a full
    // table takes younger slots.
    static constexpr unsigned c_quarantine = 4096;
    // Releases that follow a handle's release before its value can be given out again.
    static constexpr uint64_t c_min_handle_reuse = uint64_t{c_quarantine} * c_generations;
    // Free slots a thread keeps before it gives them back as one batch, or takes at once.
    static constexpr unsigned c_batch = 32;

    // Payload caching (none under AddressSanitizer, which must see a use after release).
    static constexpr bool c_keeps_payloads = QUON_ADDRESS_SANITIZER == 0;
    // Payloads up to this capacity are kept by threads; larger ones only in the store's list.
    static constexpr std::size_t c_small_payload = std::size_t{256} << 10;
    // What one thread keeps of small payloads, of one class (also at most c_batch of them), and
    // what the store's lists keep of them.
    static constexpr std::size_t c_thread_kept_bytes = std::size_t{1} << 20;
    static constexpr std::size_t c_thread_class_bytes = std::size_t{256} << 10;
    static constexpr std::size_t c_shared_kept_bytes = std::size_t{32} << 20;
    // What the store keeps of large payloads, and besides one payload larger than this, so the
    // largest message too is had again without faulting its pages in.
    static constexpr std::size_t c_large_kept_bytes = std::size_t{64} << 20;
    // Bytes actually allocated for a payload of `size` bytes (its guard included).
    static std::size_t payload_capacity(unsigned size);
    // Capacity of the payloads kept for later blocks: by the threads and in the store's lists.
    std::size_t get_kept_bytes() const;
    // Bytes of payload memory the stores of this process hold from the C heap (live and kept),
    // detached payloads excluded.
    static std::size_t payload_bytes_in_process();

    // Slots of the table ever put to use: live, free, or kept by a thread; and those free in the
    // store's own lists, kept by no thread.
    std::size_t get_table_slots() const;
    std::size_t get_free_slots() const;

private:
    struct Slot;
    struct Thread_cache;
    struct Cache_exit;
    // Batches of released slots, oldest first; `count` (slots) is also read without the mutex.
    struct Batch;
    struct alignas(64) Free_list {
        std::mutex mutex;
        Batch* head = nullptr; // the oldest
        Batch* tail = nullptr;
        std::atomic<uint32_t> count{0};
    };
    struct Magazine;
    struct Payloads;

    static Thread_cache& thread_cache();
    // This thread's cache for this store; null once the thread is past the end of its cache.
    Thread_cache* my_cache();
    void attach(Thread_cache& cache);
    // Gives back what the cache holds; drop also unlinks it (under the caches' mutex).
    void give_back(Thread_cache& cache);
    void drop(Thread_cache& cache);
    template <class Step>
    void with_cache(Step&& step);

    int alloc(unsigned* handle, unsigned size, bool reserved);
    Slot* find(unsigned index) const;
    Slot& slot_at(unsigned index) const;
    Slot* live_slot(unsigned handle, char const* what) const;
    bool take_slot(Thread_cache& cache, unsigned* index);
    bool take(Thread_cache& cache, Magazine& magazine, Free_list* lists, uint32_t keep_behind, unsigned* index);
    bool refill(Thread_cache& cache, Magazine& magazine, Free_list& list, uint32_t keep_behind);
    bool grow(Magazine& magazine, unsigned* index);
    void give(Thread_cache& cache, Magazine& magazine, Free_list& list, unsigned index);
    void flush(Thread_cache& cache, Magazine& magazine, Free_list& list, bool oldest);
    uint32_t quarantine() const;
    void release(Thread_cache& cache, unsigned index, Slot& slot);
    void* take_payload(Thread_cache& cache, unsigned size);
    void keep_payload(Thread_cache& cache, void* payload, unsigned size);
    // Into the store's lists, or back to the C heap past their bound.
    void keep_shared(unsigned cls, void* const* payloads, uint32_t n);
    void free_payloads(Thread_cache& cache);

    static constexpr unsigned c_segment_bits = 12;
    static constexpr unsigned c_segment_size = 1u << c_segment_bits;
    static constexpr unsigned c_segments = 1u << (c_index_bits - c_segment_bits);

    std::atomic<Slot*> segments_[c_segments];
    std::atomic<uint32_t> next_unused_{0};
    // Threads give back to lists of their own, so they seldom meet on one; a thread whose lists
    // are short takes from the others.
    static constexpr unsigned c_shards = 8;
    Free_list plain_[c_shards]; // free slots, their payloads gone to the payload lists
    std::atomic<unsigned> next_shard_{0};
    // Counters of the threads that let go of this store; the others' are in their caches, which
    // the caches' mutex links here.
    std::atomic<int64_t> base_total_{0};
    std::atomic<int64_t> base_live_{0};
    Thread_cache* caches_ = nullptr;
    unsigned attached_ = 0;
    // Most caches ever attached at once: each may hold a batch released before a slot behind it.
    std::atomic<uint32_t> attached_max_{0};
    std::recursive_mutex mutex_;
    uint64_t const serial_;
    // Kept payloads: small classes one list each, large ones under one mutex and one bound.
    static constexpr unsigned c_classes = 96;
    Payloads* shared_ = nullptr;
    std::atomic<int64_t> shared_bytes_{0};
    std::mutex large_mutex_;
    int64_t large_bytes_ = 0;
    int64_t oversize_kept_ = 0; // the capacity of the one payload kept above the bound
};

extern Ref_memory* gp_memory;

// Lifecycle of the store: created first at start-up, released last at shut-down.
void initialize_memory();
void finalize_memory();
void print_memory();
// The serial of the store, 0 when there is none.
uint64_t memory_serial();

Packet* get_header(unsigned handle);
inline Packet* get_header(Token t) { return get_header(t.header); }
void* get_data(unsigned handle);
inline void* get_data(Token t) { return get_data(t.data); }
void* get_ptr(unsigned handle);
unsigned get_ptr_size(unsigned handle);
unsigned get_data_size(unsigned handle);

int eproc_alloc_header(unsigned* handle);
int eproc_alloc_header(Token* t);
// One attempt that may take a reserved slot (Ref_memory::eproc_alloc_reserved).
int eproc_alloc_header_reserved(unsigned* handle);
int eproc_alloc_header_reserved(Token* t);
// Retries every 100 microseconds, and may take reserved slots.
int proc_alloc_header_force(unsigned* handle);
int proc_alloc_header_force(Token* t);
// Refuses len above c_max_message_size before allocating anything.
int eproc_alloc_data(unsigned* handle, unsigned len);
int eproc_alloc_data(Token* t, unsigned len);
// Retries every 100 microseconds; refuses at once a size that can never be had.
int proc_alloc_data_force(unsigned* handle, unsigned len);

bool is_clean_memory(unsigned handle);
void safe_free_mm(unsigned* handle);
// Ref_memory::detach on *handle, which is zeroed when the payload came out.
void* detach_mm(unsigned* handle);
void safe_free_header(Token* t);
void safe_free_data(Token* t);
void safe_free_token(Token* t);
int safe_add_ref_mm(unsigned handle);
void safe_add_ref_header(Token t);
void safe_add_ref_data(Token t);
void safe_add_ref_token(Token t);

// A new header-only message holding a copy of `packet` turned by backward_error_switch(error):
// the original block, which others may still hold, is left as it is. Empty when the type has no
// answer, or when not even a reserved block is free (it never waits).
Token make_backward_error(Packet const& packet, int error);

// Test hook: while set, every allocation asks it first and fails when it returns true.
using Alloc_fault_hook = bool (*)(unsigned size);
void set_alloc_fault_hook(Alloc_fault_hook hook);

} // namespace Quon36

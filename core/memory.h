// The process-wide store of reference-counted message blocks, and the facade that reaches it.
//
// A handle is a 32-bit slot index plus a generation into a table that never moves, so handles
// are unique and non-zero among live blocks, lookups take no lock, and a release of a handle
// that is not live is detected and ignored. Reference counts live in the table, not in the
// blocks, so a stale handle never touches freed memory.
#pragma once

#include <Quon36/Quon>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/packet.h"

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
    virtual void proc_free(unsigned handle);
    // The new count; 0 for a handle that is not live.
    virtual int add_ref_get(unsigned handle);
    virtual int get_ref(unsigned handle);
    // Payload address, or null for a handle that is not live.
    virtual void* get_addr(unsigned handle);
    virtual unsigned get_size(unsigned handle);
    virtual bool is_clean_memory(unsigned handle);

    void safe_free(unsigned* handle);
    int safe_add_ref(unsigned handle);
    void printf_alloc_state() {}

    // Sum of the payload sizes of all live blocks, and their number.
    uint64_t get_total() const;
    std::size_t get_live_blocks() const;

    static constexpr unsigned c_index_bits = 22; // up to 4M live blocks
    static constexpr unsigned c_generation_bits = 32 - c_index_bits;

private:
    struct Slot;
    struct alignas(64) Free_list {
        std::atomic<uint64_t> head{0}; // tag << 32 | (index + 1); 0 = empty
    };
    // Threads work on stripes of their own, so allocation does not bounce one cache line
    // between cores; a stripe that runs dry takes from the others.
    static constexpr unsigned c_stripes = 8;
    struct alignas(64) Stripe {
        Free_list headers;                 // slots keeping a Packet-sized payload for reuse
        Free_list plain;                   // slots without a payload
        std::atomic<int32_t> cached{0};    // entries of `headers`
        std::atomic<int64_t> total{0};     // payload bytes allocated minus released here
        std::atomic<int64_t> live{0};
    };
    static unsigned my_stripe();

    Slot* find(unsigned index) const;
    Slot* live_slot(unsigned handle, char const* what) const;
    bool take_slot(unsigned* index, bool want_header_block);
    bool pop(Free_list& list, unsigned* index);
    void push(Free_list& list, unsigned index);
    void release(unsigned index, Slot& slot);

    static constexpr unsigned c_segment_bits = 12;
    static constexpr unsigned c_segment_size = 1u << c_segment_bits;
    static constexpr unsigned c_segments = 1u << (c_index_bits - c_segment_bits);

    std::atomic<Slot*> segments_[c_segments];
    std::atomic<uint32_t> next_unused_{0};
    Stripe stripes_[c_stripes];
    std::recursive_mutex mutex_;
};

extern Ref_memory* gp_memory;

// Lifecycle of the store: created first at start-up, released last at shut-down.
void initialize_memory();
void finalize_memory();
void print_memory();

Packet* get_header(unsigned handle);
inline Packet* get_header(Token t) { return get_header(t.header); }
void* get_data(unsigned handle);
inline void* get_data(Token t) { return get_data(t.data); }
void* get_ptr(unsigned handle);
unsigned get_ptr_size(unsigned handle);
unsigned get_data_size(unsigned handle);

int eproc_alloc_header(unsigned* handle);
int eproc_alloc_header(Token* t);
int proc_alloc_header_force(unsigned* handle);
int proc_alloc_header_force(Token* t);
// Refuses len above c_max_message_size before allocating anything.
int eproc_alloc_data(unsigned* handle, unsigned len);
int eproc_alloc_data(Token* t, unsigned len);
// Retries every 100 microseconds; refuses at once a size that can never be had.
int proc_alloc_data_force(unsigned* handle, unsigned len);

bool is_clean_memory(unsigned handle);
void safe_free_mm(unsigned* handle);
void safe_free_header(Token* t);
void safe_free_data(Token* t);
void safe_free_token(Token* t);
int safe_add_ref_mm(unsigned handle);
void safe_add_ref_header(Token t);
void safe_add_ref_data(Token t);
void safe_add_ref_token(Token t);

// A new header-only message holding a copy of `packet` turned by backward_error_switch(error):
// the original block, which others may still hold, is left as it is. Empty when the type has no
// answer.
Token make_backward_error(Packet const& packet, int error);

// Test hook: while set, every allocation asks it first and fails when it returns true.
using Alloc_fault_hook = bool (*)(unsigned size);
void set_alloc_fault_hook(Alloc_fault_hook hook);

} // namespace Quon36

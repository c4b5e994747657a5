#include "core/memory.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "core/check.h"

namespace Quon36 {

Ref_memory* gp_memory = nullptr;

namespace {

std::atomic<Alloc_fault_hook> g_alloc_fault_hook{nullptr};
std::atomic<uint64_t> g_stores{0};

constexpr uint32_t c_generation_mask = (1u << Ref_memory::c_generation_bits) - 1;
constexpr uint32_t c_index_mask = (1u << Ref_memory::c_index_bits) - 1;

// Recycled blocks would hide use-after-free from AddressSanitizer.
constexpr uint32_t c_max_cached_headers = Ref_memory::c_keeps_header_payloads ? 1u << 16 : 0;

uint32_t count_of(uint64_t state) { return static_cast<uint32_t>(state); }
uint32_t generation_of(uint64_t state) { return static_cast<uint32_t>(state >> 32) & c_generation_mask; }
uint32_t next_generation(uint32_t g) { return g % Ref_memory::c_generations + 1; } // never 0

} // namespace

struct Ref_memory::Slot {
    std::atomic<uint64_t> state{0}; // generation << 32 | reference count; count 0 = free
    std::atomic<void*> payload{nullptr};
    std::atomic<uint32_t> size{0};
    std::atomic<uint32_t> next_free{0}; // index + 1 of the next slot in its free list; 0 = last
};

#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
// The fuzzers' build: released header blocks must stay visible to the sanitizer.
static_assert(!Ref_memory::c_keeps_header_payloads, "header blocks are recycled under clang's ASan");
#endif
#endif

Ref_memory::Ref_memory() : serial_(g_stores.fetch_add(1, std::memory_order_relaxed) + 1) {
    for (auto& s : segments_) s.store(nullptr, std::memory_order_relaxed);
}

Ref_memory::~Ref_memory() {
    std::size_t leaked = 0;
    uint32_t used = next_unused_.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < used; ++i) {
        Slot* slot = find(i);
        if (slot == nullptr) continue;
        if (count_of(slot->state.load(std::memory_order_acquire)) != 0) ++leaked;
        std::free(slot->payload.load(std::memory_order_relaxed));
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

bool Ref_memory::pop(Free_list& list, unsigned more_than, unsigned* index) {
    if (list.count.load(std::memory_order_relaxed) <= more_than) return false;
    std::lock_guard<std::mutex> lock(list.mutex);
    if (list.count.load(std::memory_order_relaxed) <= more_than) return false;
    unsigned first = list.head - 1;
    list.head = slot_at(first).next_free.load(std::memory_order_relaxed);
    if (list.head == 0) list.tail = 0;
    list.count.fetch_sub(1, std::memory_order_relaxed);
    *index = first;
    return true;
}

void Ref_memory::push(Free_list& list, unsigned index) {
    slot_at(index).next_free.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(list.mutex);
    if (list.tail == 0) {
        list.head = index + 1;
    } else {
        slot_at(list.tail - 1).next_free.store(index + 1, std::memory_order_relaxed);
    }
    list.tail = index + 1;
    list.count.fetch_add(1, std::memory_order_relaxed);
}

unsigned Ref_memory::my_stripe() {
    static std::atomic<unsigned> next{0};
    thread_local unsigned stripe = next.fetch_add(1, std::memory_order_relaxed) % c_stripes;
    return stripe;
}

uint64_t Ref_memory::get_total() const {
    int64_t sum = 0;
    for (Stripe const& s : stripes_) sum += s.total.load(std::memory_order_relaxed);
    return static_cast<uint64_t>(sum);
}

std::size_t Ref_memory::get_live_blocks() const {
    int64_t sum = 0;
    for (Stripe const& s : stripes_) sum += s.live.load(std::memory_order_relaxed);
    return static_cast<std::size_t>(sum);
}

bool Ref_memory::take_from(bool headers, unsigned more_than, unsigned* index) {
    unsigned mine = my_stripe();
    for (unsigned i = 0; i < c_stripes; ++i) {
        Stripe& stripe = stripes_[(mine + i) % c_stripes];
        if (pop(headers ? stripe.headers : stripe.plain, more_than, index)) return true;
    }
    return false;
}

bool Ref_memory::grow(unsigned* index) {
    // The table grows rarely: a mutex is fine here.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    uint32_t next = next_unused_.load(std::memory_order_relaxed);
    if (next > c_index_mask) return false;
    auto& segment = segments_[next >> c_segment_bits];
    if (segment.load(std::memory_order_relaxed) == nullptr) {
        Slot* fresh = new (std::nothrow) Slot[c_segment_size];
        if (fresh == nullptr) return false;
        segment.store(fresh, std::memory_order_release);
    }
    next_unused_.store(next + 1, std::memory_order_release);
    *index = next;
    return true;
}

bool Ref_memory::take_slot(unsigned* index, bool want_header_block) {
    if (want_header_block && take_from(true, c_quarantine, index)) return true;
    if (take_from(false, c_quarantine, index) || grow(index)) return true;
    // The table is full: a slot released a short while ago is better than no block.
    return take_from(!want_header_block, 0, index) || take_from(want_header_block, 0, index);
}

int Ref_memory::eproc_alloc(unsigned* handle, unsigned size) {
    if (handle == nullptr) return QUON_ERR_EMPTY_QUON_MEMORY_;
    Alloc_fault_hook hook = g_alloc_fault_hook.load(std::memory_order_acquire);
    if (hook != nullptr && hook(size)) return QUON_ERR_EMPTY_QUON_MEMORY_;
    if (size > c_max_message_size + sizeof(Packet)) return QUON_ERR_EMPTY_QUON_MEMORY_;

    bool header_block = size == sizeof(Packet);
    unsigned index = 0;
    if (!take_slot(&index, header_block)) return QUON_ERR_EMPTY_QUON_MEMORY_;
    Slot& slot = slot_at(index);
    void* payload = slot.payload.load(std::memory_order_relaxed);
    if (payload != nullptr && slot.size.load(std::memory_order_relaxed) != size) {
        std::free(payload); // a kept header payload, taken for another size by a full table
        payload = nullptr;
        slot.payload.store(nullptr, std::memory_order_relaxed);
    }
    if (payload == nullptr) {
        payload = std::malloc(size == 0 ? 1 : size);
        if (payload == nullptr) {
            push(stripes_[my_stripe()].plain, index);
            return QUON_ERR_EMPTY_QUON_MEMORY_;
        }
        slot.payload.store(payload, std::memory_order_relaxed);
        slot.size.store(size, std::memory_order_relaxed);
    }
    if (size >= sizeof(Packet)) new (payload) Packet();

    uint32_t generation = generation_of(slot.state.load(std::memory_order_relaxed));
    if (generation == 0) generation = 1;
    slot.state.store((uint64_t{generation} << 32) | 1u, std::memory_order_release);
    Stripe& stripe = stripes_[my_stripe()];
    stripe.total.fetch_add(size, std::memory_order_relaxed);
    stripe.live.fetch_add(1, std::memory_order_relaxed);
    *handle = (generation << c_index_bits) | index;
    return 0;
}

void Ref_memory::release(unsigned index, Slot& slot) {
    uint32_t size = slot.size.load(std::memory_order_relaxed);
    Stripe& stripe = stripes_[my_stripe()];
    stripe.total.fetch_sub(size, std::memory_order_relaxed);
    stripe.live.fetch_sub(1, std::memory_order_relaxed);
    static_assert(c_max_cached_headers == 0 || c_max_cached_headers / c_stripes > c_quarantine,
                  "kept header payloads must outnumber the quarantine, or none is ever reused");
    if (size == sizeof(Packet) &&
        stripe.headers.count.load(std::memory_order_relaxed) < c_max_cached_headers / c_stripes) {
        push(stripe.headers, index); // keeps its payload for the next header block
        return;
    }
    std::free(slot.payload.load(std::memory_order_relaxed));
    slot.payload.store(nullptr, std::memory_order_relaxed);
    push(stripe.plain, index);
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
    if (count_of(state) == 1) release(handle & c_index_mask, *slot);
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
    Stripe& stripe = stripes_[my_stripe()];
    stripe.total.fetch_sub(slot->size.load(std::memory_order_relaxed), std::memory_order_relaxed);
    stripe.live.fetch_sub(1, std::memory_order_relaxed);
    slot->payload.store(nullptr, std::memory_order_relaxed);
    push(stripe.plain, handle & c_index_mask);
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

bool Ref_memory::is_clean_memory(unsigned) { return true; }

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
    return retry_every_100us([&] { return eproc_alloc_header(handle); });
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
    proc_alloc_header_force(&answer);
    *answer.get_header_packet() = copy;
    return answer;
}

} // namespace Quon36

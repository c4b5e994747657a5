// The library-wide part of the flat interface: start-up, texts, addresses, processing modes,
// named-address and history snapshots.
#include <Quon36/Quon>

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "src/Quon/Extern_Quon/extern_adapters.h"
#include "src/Quon/SDK/History/history_item.h"
#include "src/Quon/SDK/requests.h"

// Declared extern (and exported) in the public header, so these have external linkage.
const Quon_sync_model quon_on_post = 0;
const Quon_sync_model quon_on_timer = 1;

namespace Quon36 {

// Must only run inside a catch handler: the bare throw re-raises the exception being handled, and
// calling it with none active ends in std::terminate.
void report_exception(char const* where) noexcept {
    try {
        // Rethrowing lets the handlers below sort the exception by type.
        throw;
    } catch (std::exception const& e) {
        // For a std::exception, prints its what() text prefixed by the where label.
        std::fprintf(stderr, "%s: %s\n", where, e.what());
    } catch (...) {
        // Any other thrown type prints a generic message under the same label.
        std::fprintf(stderr, "%s: unknown exception\n", where);
    }
}

// Returns QUON_ERR_IS_NOT_CREATED_ on both paths. A non-null promise is first awaited to
// completion so that its reply can be freed.
int discard_promise(Promise* promise) noexcept {
    // A null promise has nothing to await.
    if (promise == nullptr) return QUON_ERR_IS_NOT_CREATED_;
    shielded_void("discard_promise", [&] {
        Token reply;
        // The stop predicate always returns false; the reply lands in reply, and no elapsed-time
        // output is requested.
        await_pending([] { return false; }, promise, &reply, nullptr);
        // Frees the received token so that discarding the promise does not leak its payload.
        reply.free();
    });
    return QUON_ERR_IS_NOT_CREATED_;
}

// Heads this thread's stack of live guards, which are linked through outer_ from innermost to
// outermost.
thread_local Callback_guard* Callback_guard::t_innermost = nullptr;

// Entering raises the low count bits by one. open_ records whether c_closing was already set
// before this guard arrived, and the guard then pushes itself on this thread's stack.
Callback_guard::Callback_guard(Handle_life& life) noexcept : life_(&life), outer_(t_innermost) {
    unsigned before = life.state_.fetch_add(1, std::memory_order_acq_rel);
    open_ = (before & Handle_life::c_closing) == 0;
    t_innermost = this;
}

// Pops itself first, so that the stack stays right even on the early return below.
Callback_guard::~Callback_guard() {
    t_innermost = outer_;
    // gone_ is set by settle when the object was deleted while this thread still held the guard,
    // so life must not be touched.
    if (gone_) return;
    Handle_life* life = life_;
    // The relaxed load is only a first guess; the compare-exchange below checks it and refreshes
    // it on failure.
    unsigned state = life->state_.load(std::memory_order_relaxed);
    bool last = false;
    unsigned next = 0;
    do {
        // The last to leave a handed-over handle takes the delete, once: a callback of the
        // handle that its own destruction runs on this thread must not take it again.
        last = (state & Handle_life::c_handed) != 0 && (state & Handle_life::c_count) == 1;
        // Example: state = c_handed|1 gives last = true and next = 0, so this guard clears the
        // flag and deletes. State = c_handed|2 gives next = c_handed|1, leaving the delete to the
        // other holder.
        next = (state - 1) & (last ? ~Handle_life::c_handed : ~0u);
    } while (!life->state_.compare_exchange_weak(state, next, std::memory_order_acq_rel, std::memory_order_relaxed));
    if (!last) return;
    // erase_ and object_ are copied before the call, so nothing reads through life once erase
    // starts.
    void (*erase)(void*) = life->erase_;
    void* object = life->object_;
    erase(object);
}

// Returns true when the caller may delete now. It returns false after setting c_handed, in which
// case the last guard to leave calls erase on object.
bool Handle_life::settle(void (*erase)(void*), void* object) noexcept {
    erase_ = erase;
    object_ = object;
    // mine counts this thread's own live guards on this handle; they cannot leave while the caller
    // is running, so they are not waited for.
    unsigned mine = 0;
    for (Callback_guard* g = Callback_guard::t_innermost; g != nullptr; g = g->outer_)
        if (g->life_ == this && !g->gone_) ++mine;
    unsigned state = state_.load(std::memory_order_acquire);
    for (;;) {
        // If the only holders are this thread's guards (for example mine = 1 and count = 1),
        // deletion can go ahead at once.
        if ((state & c_count) == mine) break;
        // Otherwise (for example count = 3 and mine = 1) the handle is marked as handed over. A
        // failed exchange reloads state and the loop tests again.
        if (state_.compare_exchange_weak(state, state | c_handed, std::memory_order_acq_rel, std::memory_order_acquire))
            return false;
    }
    // Deleted now: the forwardings of this thread that hold it leave without touching it.
    for (Callback_guard* g = Callback_guard::t_innermost; g != nullptr; g = g->outer_)
        if (g->life_ == this) g->gone_ = true;
    // From here on, this thread's guards skip their destructor work.
    return true;
}

namespace {

// A named-address accessor: an index out of range gives `none`, quietly (a caller may probe).
template <typename R, typename F>
R named_item(void* snapshot, char const* where, R none, F&& f) noexcept {
    // A null snapshot gives none without being reported.
    if (snapshot == nullptr) return none;
    try {
        return f(*static_cast<Named_addresses*>(snapshot));
    } catch (std::out_of_range const&) {
        return none;
    } catch (...) {
        // Any other exception is reported under the caller's label and then falls through to none.
        report_exception(where);
    }
    return none;
}

} // namespace
} // namespace Quon36

using namespace Quon36;

extern "C" {

void quon_initialize_default(void) {
    // shielded_void takes the label and a lambda; initialize is called with no arguments here.
    shielded_void("quon_initialize_default", [] { initialize(); });
}

void quon_initialize(unsigned threads, unsigned tcp_queue_limit, unsigned udp_queue_limit) {
    shielded_void("quon_initialize", [&] { initialize(threads, tcp_queue_limit, udp_queue_limit); });
}

void quon_finalize(void) {
    shielded_void("quon_finalize", [] { finalize(); });
}

int quon_dispatch_message(double seconds) {
    // Maps the bool from dispatch_message to 1 or 0, with 0 also used as the fallback.
    return shielded("quon_dispatch_message", 0, [&] { return dispatch_message(seconds) ? 1 : 0; });
}

// This is the only call in the file that is not wrapped in shielded or shielded_void.
char const* quon_get_err_str(int code) { return get_err_str(code); }

unsigned quon_inet_addr(char const* text) {
    // 0xFFFFFFFFu is the fallback result that shielded is given.
    return shielded("quon_inet_addr", 0xFFFFFFFFu, [&] { return Quon36::inet_addr(text); });
}

char const* quon_inet_ntoa(unsigned ip) {
    // The null fallback is cast so that its type matches the char const* that inet_ntoa returns.
    return shielded("quon_inet_ntoa", static_cast<char const*>(nullptr), [&] { return Quon36::inet_ntoa(ip); });
}

void quon_msg_processing_by_serial_group(Quon_msg_addr a, Quon_msg_addr b) {
    // Both flat message addresses are converted with to_msg_addr before the library call.
    shielded_void("quon_msg_processing_by_serial_group",
                  [&] { msg_processing_by_serial_group(to_msg_addr(a), to_msg_addr(b)); });
}

void quon_msg_processing_by_serial_alone(Quon_msg_addr a) {
    shielded_void("quon_msg_processing_by_serial_alone", [&] { msg_processing_by_serial_alone(to_msg_addr(a)); });
}

void quon_msg_processing_by_parallel(Quon_msg_addr a) {
    shielded_void("quon_msg_processing_by_parallel", [&] { msg_processing_by_parallel(to_msg_addr(a)); });
}

// Named_addresses is allocated with no constructor arguments, and it is freed with free_handle
// rather than free_adapter.
void* quon_named_addresses_alloc(void) { return alloc_handle<Named_addresses>("quon_named_addresses_alloc"); }

void quon_named_addresses_free(void* snapshot) {
    free_handle<Named_addresses>(snapshot, "quon_named_addresses_free");
}

void quon_capture_named_addresses(void* snapshot) {
    // capture fills the snapshot; size, name, addr and ttl then read from what was captured.
    with_handle_void<Named_addresses>(snapshot, "quon_capture_named_addresses",
                                      [](Named_addresses& n) { n.capture(); });
}

unsigned quon_named_addresses_size(void* snapshot) {
    return with_handle<Named_addresses>(snapshot, "quon_named_addresses_size", 0u,
                                        [](Named_addresses& n) { return n.size(); });
}

char const* quon_named_addresses_name(void* snapshot, unsigned i) {
    return named_item(snapshot, "quon_named_addresses_name", static_cast<char const*>(nullptr),
                      [i](Named_addresses& n) { return n.name(i); });
}

unsigned quon_named_addresses_addr_ip(void* snapshot, unsigned i) {
    return named_item(snapshot, "quon_named_addresses_addr_ip", 0u,
                      [i](Named_addresses& n) { return n.addr(i).ip; });
}

unsigned short quon_named_addresses_addr_port(void* snapshot, unsigned i) {
    return named_item(snapshot, "quon_named_addresses_addr_port", static_cast<unsigned short>(0),
                      [i](Named_addresses& n) { return n.addr(i).port; });
}

unsigned short quon_named_addresses_ttl(void* snapshot, unsigned i) {
    // The cast keeps only the low 16 bits if ttl returns a wider value: 70000 would become 4464.
    return named_item(snapshot, "quon_named_addresses_ttl", static_cast<unsigned short>(0),
                      [i](Named_addresses& n) { return static_cast<unsigned short>(n.ttl(i)); });
}

unsigned quon_history_size(Quon_history* history) {
    // A null history reads as empty. The per-item getters below go through history_item.
    return history == nullptr ? 0 : static_cast<unsigned>(history->items.size());
}

void const* quon_history_data(Quon_history* history, unsigned i) { return history_item(history, i).data; }

unsigned quon_history_item_size(Quon_history* history, unsigned i) { return history_item(history, i).size; }

double quon_history_timeout(Quon_history* history, unsigned i) { return history_item(history, i).timeout; }

long long quon_history_clock(Quon_history* history, unsigned i) { return history_item(history, i).clock; }

void quon_history_free(Quon_history* history) {
    // release_envelope runs inside shielded_void, so an exception from it is handled there rather
    // than crossing the C boundary.
    shielded_void("quon_history_free", [&] { release_envelope(history); });
}

} // extern "C"

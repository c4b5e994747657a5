#include "src/Quon/SDK/lending.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

struct Lending_state {
    ~Lending_state();
    // mutex held: this thread's block, lent or taken back by a teardown.
    bool holds(std::thread::id me) const { return (lent && lender == me) || voided.count(me) != 0; }
    // mutex held: frees the block of `me` that a teardown took out of the store; false for none.
    bool free_voided(std::thread::id me);
    // mutex held, and a use when the block is still in the store.
    void release(Library_use const* use);
    // mutex held, with a use: the loan leaves the store and stays its lender's to write.
    void void_loan();
    // The lender's thread ends: what it holds here is freed and the waiting gets go on.
    void lender_ended();

    std::mutex mutex;
    std::condition_variable changed;
    unsigned reserved = 0; // the lent block, in the store
    unsigned size = 0;
    bool lent = false;
    std::thread::id lender; // none once a closing thread left its block to the lending
    // Payloads of loans a teardown took out of the store, each still its lender's to write.
    std::map<std::thread::id, void*> voided;
    std::vector<void*> left; // payloads the closing thread left; freed with the lending
    bool closing = false;
    int waiting = 0; // gets waiting for another thread's block
};

namespace {

// Steps out of this thread's shared hold of the library lock, if it has one, around a wait.
Quon_processor* held_processor() { return t_library_hold == Library_hold::shared ? gp_processor : nullptr; }

// The lendings in which this thread holds a block. When the thread ends each gets its block
// back, so no get (and no closing owner) waits for a thread that is gone. The thread shares each
// listed state: a lending closed on a listener goes without waiting for it.
struct Thread_loans {
    std::vector<std::shared_ptr<Lending_state>> held;
    ~Thread_loans();
};
thread_local bool t_loans_ended = false; // trivially destroyed: safe to read at any time
thread_local Thread_loans t_loans;

Thread_loans::~Thread_loans() {
    t_loans_ended = true;
    while (!held.empty()) {
        std::shared_ptr<Lending_state> state = std::move(held.back());
        held.pop_back();
        state->lender_ended();
    }
}

void remember(std::shared_ptr<Lending_state> const& state) {
    if (!t_loans_ended) t_loans.held.push_back(state);
}

void forget(Lending_state* state) {
    if (t_loans_ended) return;
    auto& held = t_loans.held;
    auto listed = [state](std::shared_ptr<Lending_state> const& s) { return s.get() == state; };
    held.erase(std::remove_if(held.begin(), held.end(), listed), held.end());
}

} // namespace

Lending_state::~Lending_state() {
    for (void* payload : left) std::free(payload);
    for (auto& entry : voided) std::free(entry.second);
    if (reserved == 0) return;
    Library_use use;
    if (use.processor() != nullptr) safe_free_mm(&reserved);
}

bool Lending_state::free_voided(std::thread::id me) {
    auto found = voided.find(me);
    if (found == voided.end()) return false;
    std::free(found->second);
    voided.erase(found);
    return true;
}

void Lending_state::release(Library_use const* use) {
    // Without a started library the block's store is gone, and the block with it.
    if (use != nullptr && use->processor() != nullptr) safe_free_mm(&reserved);
    reserved = 0;
    lent = false;
    changed.notify_all();
}

void Lending_state::void_loan() {
    if (!lent) return;
    // Out of the store, so neither a later free nor the store's tear-down frees it under its
    // lender; the next get need not wait for that lender any more.
    void* payload = detach_mm(&reserved);
    reserved = 0;
    if (lender == std::thread::id())
        left.push_back(payload);
    else
        voided[lender] = payload;
    lent = false;
    changed.notify_all();
}

void Lending_state::lender_ended() {
    Library_use use; // before the mutex: a shut-down may be waiting for uses
    std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mutex);
    free_voided(me);
    if (lent && lender == me) release(&use);
    changed.notify_all();
}

Lending::Lending() : s_(std::make_shared<Lending_state>()) {}

Lending::~Lending() { forget(s_.get()); }

void* Lending::get(unsigned len, std::function<bool()> const& open, int* why) {
    int ignored = 0;
    int& reason = why != nullptr ? *why : ignored;
    reason = QUON_ERR_IS_NOT_CREATED_;
    Lending_state& s = *s_;
    std::thread::id me = std::this_thread::get_id();
    for (;;) {
        {
            Library_unlocked unlocked(held_processor());
            std::unique_lock<std::mutex> lock(s.mutex);
            if (s.closing) return nullptr;
            if (s.holds(me)) { // the first block stays lent
                reason = QUON_ERR_EMPTY_QUON_MEMORY_;
                return nullptr;
            }
            if (s.lent) {
                ++s.waiting;
                s.changed.wait(lock, [&] { return !s.lent || s.closing; });
                --s.waiting;
                if (s.closing) {
                    s.changed.notify_all();
                    return nullptr;
                }
            }
        }
        // The block store stays while this use lasts; a teardown cannot run under the shared lock.
        Library_use use;
        Quon_processor* processor = use.processor();
        if (processor == nullptr) return nullptr;
        Library_shared library(processor);
        if (!open()) return nullptr;
        // Allocated before the lending's mutex: the store is never entered with it held.
        unsigned block = 0;
        if (eproc_alloc_data(&block, len) != 0) {
            reason = QUON_ERR_EMPTY_QUON_MEMORY_;
            return nullptr;
        }
        std::unique_lock<std::mutex> lock(s.mutex);
        if (s.closing || s.lent) {
            bool again = !s.closing; // another thread came first
            lock.unlock();
            safe_free_mm(&block);
            if (again) continue;
            return nullptr;
        }
        s.reserved = block;
        s.size = len;
        s.lent = true;
        s.lender = me;
        remember(s_);
        return get_data(block);
    }
}

int Lending::take(Library_use const& use, unsigned len, bool accept, unsigned* block, bool intact) {
    int const none = accept ? QUON_ERR_DONT_GET_ : QUON_ERR_IS_NOT_CREATED_;
    Lending_state& s = *s_;
    std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.free_voided(me)) {
        forget(&s);
        s.changed.notify_all();
        return none;
    }
    if (!s.lent || s.lender != me) return none;
    if (use.processor() == nullptr) {
        s.release(&use);
        forget(&s);
        return none;
    }
    if (!accept) return QUON_ERR_IS_NOT_CREATED_;
    if (len > s.size) return QUON_ERR_TOO_BIG_SIZE_;
    if (intact && !is_clean_memory(s.reserved)) return QUON_ERR_DURTY_MEMORY_;
    *block = s.reserved;
    s.reserved = 0;
    s.lent = false;
    forget(&s);
    s.changed.notify_all();
    return 0;
}

bool Lending::give_back() {
    Library_use use; // before the mutex: a shut-down may be waiting for uses
    Lending_state& s = *s_;
    std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.free_voided(me)) {
        if (!s.lent || s.lender != me) return false;
        s.release(&use);
    }
    forget(&s);
    s.changed.notify_all();
    return true;
}

void Lending::void_loan() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->void_loan();
}

void Lending::close() {
    Lending_state& s = *s_;
    // On a listener the block another thread holds is not waited for: that thread may be waiting
    // for this very listener (an await on its own process). Out of the store under a use.
    bool const listener = Quon_processor::is_listen_thread();
    std::optional<Library_use> use;
    if (listener) use.emplace();
    Library_unlocked unlocked(held_processor());
    std::unique_lock<std::mutex> lock(s.mutex);
    s.closing = true;
    s.changed.notify_all();
    std::thread::id me = std::this_thread::get_id();
    // This thread's own block is the lending's now; the lending may be freed on another thread.
    if (s.lent && s.lender == me) {
        s.lender = std::thread::id();
        forget(&s);
    }
    auto voided = s.voided.find(me);
    if (voided != s.voided.end()) {
        s.left.push_back(voided->second);
        s.voided.erase(voided);
        forget(&s);
    }
    if (listener && s.lent && s.lender != std::thread::id() && use->processor() != nullptr) s.void_loan();
    auto others_done = [&] { return (!s.lent || s.lender == std::thread::id()) && s.voided.empty(); };
    s.changed.wait(lock, [&] { return s.waiting == 0 && (listener || others_done()); });
}

bool Lending::held_here() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->holds(std::this_thread::get_id());
}

} // namespace Quon36

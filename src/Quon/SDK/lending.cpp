#include "src/Quon/SDK/lending.h"

#include <algorithm>
#include <cstdlib>

#include "core/memory.h"
#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

namespace {

// Steps out of this thread's shared hold of the library lock, if it has one, around a wait.
Quon_processor* held_processor() { return t_library_hold == Library_hold::shared ? gp_processor : nullptr; }

// The lendings in which this thread holds a block. When the thread ends each gets its block
// back, so no get (and no closing owner) waits for a thread that is gone. A listed lending is
// alive: its close waits for the blocks other threads hold.
struct Thread_loans {
    std::vector<Lending*> held;
    ~Thread_loans();
};
thread_local bool t_loans_ended = false; // trivially destroyed: safe to read at any time
thread_local Thread_loans t_loans;

Thread_loans::~Thread_loans() {
    t_loans_ended = true;
    while (!held.empty()) {
        Lending* lending = held.back();
        held.pop_back();
        lending->lender_ended();
    }
}

void remember(Lending* lending) {
    if (!t_loans_ended) t_loans.held.push_back(lending);
}

void forget(Lending* lending) {
    if (t_loans_ended) return;
    auto& held = t_loans.held;
    held.erase(std::remove(held.begin(), held.end(), lending), held.end());
}

} // namespace

Lending::~Lending() {
    forget(this);
    for (void* payload : left_) std::free(payload);
    for (auto& entry : voided_) std::free(entry.second);
    if (reserved_ == 0) return;
    Library_use use;
    if (use.processor() != nullptr) safe_free_mm(&reserved_);
}

void* Lending::get(unsigned len, std::function<bool()> const& open, int* why) {
    int ignored = 0;
    int& reason = why != nullptr ? *why : ignored;
    reason = QUON_ERR_IS_NOT_CREATED_;
    std::thread::id me = std::this_thread::get_id();
    for (;;) {
        {
            Library_unlocked unlocked(held_processor());
            std::unique_lock<std::mutex> lock(mutex_);
            if (closing_) return nullptr;
            if (holds(me)) { // the first block stays lent
                reason = QUON_ERR_EMPTY_QUON_MEMORY_;
                return nullptr;
            }
            if (lent_) {
                ++waiting_;
                changed_.wait(lock, [&] { return !lent_ || closing_; });
                --waiting_;
                if (closing_) {
                    changed_.notify_all();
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
        std::unique_lock<std::mutex> lock(mutex_);
        if (closing_ || lent_) {
            bool again = !closing_; // another thread came first
            lock.unlock();
            safe_free_mm(&block);
            if (again) continue;
            return nullptr;
        }
        reserved_ = block;
        size_ = len;
        lent_ = true;
        lender_ = me;
        remember(this);
        return get_data(block);
    }
}

void Lending::release(Library_use const* use) {
    // Without a started library the block's store is gone, and the block with it.
    if (use != nullptr && use->processor() != nullptr) safe_free_mm(&reserved_);
    reserved_ = 0;
    lent_ = false;
    changed_.notify_all();
}

int Lending::take(Library_use const& use, unsigned len, bool accept, unsigned* block, bool intact) {
    int const none = accept ? QUON_ERR_DONT_GET_ : QUON_ERR_IS_NOT_CREATED_;
    std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mutex_);
    auto voided = voided_.find(me);
    if (voided != voided_.end()) {
        std::free(voided->second);
        voided_.erase(voided);
        forget(this);
        changed_.notify_all();
        return none;
    }
    if (!lent_ || lender_ != me) return none;
    if (use.processor() == nullptr) {
        release(&use);
        forget(this);
        return none;
    }
    if (!accept) return QUON_ERR_IS_NOT_CREATED_;
    if (len > size_) return QUON_ERR_TOO_BIG_SIZE_;
    if (intact && !is_clean_memory(reserved_)) return QUON_ERR_DURTY_MEMORY_;
    *block = reserved_;
    reserved_ = 0;
    lent_ = false;
    forget(this);
    changed_.notify_all();
    return 0;
}

bool Lending::give_back() {
    Library_use use; // before the mutex: a shut-down may be waiting for uses
    std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mutex_);
    auto voided = voided_.find(me);
    if (voided != voided_.end()) {
        std::free(voided->second);
        voided_.erase(voided);
    } else if (lent_ && lender_ == me) {
        release(&use);
    } else {
        return false;
    }
    forget(this);
    changed_.notify_all();
    return true;
}

void Lending::void_loan() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lent_) return;
    // Out of the store, so neither a later free nor the store's tear-down frees it under its
    // lender; the next get need not wait for that lender any more.
    void* payload = detach_mm(&reserved_);
    reserved_ = 0;
    if (lender_ == std::thread::id())
        left_.push_back(payload);
    else
        voided_[lender_] = payload;
    lent_ = false;
    changed_.notify_all();
}

void Lending::close() {
    Library_unlocked unlocked(held_processor());
    std::unique_lock<std::mutex> lock(mutex_);
    closing_ = true;
    changed_.notify_all();
    std::thread::id me = std::this_thread::get_id();
    // This thread's own block is the lending's now; the lending may be freed on another thread.
    if (lent_ && lender_ == me) {
        lender_ = std::thread::id();
        forget(this);
    }
    auto voided = voided_.find(me);
    if (voided != voided_.end()) {
        left_.push_back(voided->second);
        voided_.erase(voided);
        forget(this);
    }
    changed_.wait(lock, [&] { return waiting_ == 0 && (!lent_ || lender_ == std::thread::id()) && voided_.empty(); });
}

bool Lending::held_here() {
    std::lock_guard<std::mutex> lock(mutex_);
    return holds(std::this_thread::get_id());
}

void Lending::lender_ended() {
    Library_use use; // before the mutex: a shut-down may be waiting for uses
    std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mutex_);
    auto voided = voided_.find(me);
    if (voided != voided_.end()) {
        std::free(voided->second);
        voided_.erase(voided);
    }
    if (lent_ && lender_ == me) release(&use);
    changed_.notify_all();
}

} // namespace Quon36

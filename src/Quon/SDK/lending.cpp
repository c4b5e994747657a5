#include "src/Quon/SDK/lending.h"

#include <cstdlib>

#include "core/memory.h"
#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

namespace {

// Steps out of this thread's shared hold of the library lock, if it has one, around a wait.
Quon_processor* held_processor() { return t_library_hold == Library_hold::shared ? gp_processor : nullptr; }

} // namespace

Lending::~Lending() {
    std::free(orphan_);
    if (reserved_ == 0) return;
    Library_use use;
    if (use.processor() != nullptr) safe_free_mm(&reserved_);
}

void* Lending::get(unsigned len, std::function<bool()> const& open) {
    std::thread::id me = std::this_thread::get_id();
    for (;;) {
        {
            Library_unlocked unlocked(held_processor());
            std::unique_lock<std::mutex> lock(mutex_);
            if (closing_ || (lent_ && lender_ == me)) return nullptr; // the first block stays lent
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
        if (eproc_alloc_data(&block, len) != 0) return nullptr;
        std::unique_lock<std::mutex> lock(mutex_);
        if (closing_ || lent_) {
            bool again = !closing_ && lender_ != me; // another thread came first
            lock.unlock();
            safe_free_mm(&block);
            if (again) continue;
            return nullptr;
        }
        reserved_ = block;
        size_ = len;
        lent_ = true;
        lender_ = me;
        voided_ = false;
        return get_data(block);
    }
}

void Lending::release(Library_use const* use) {
    std::free(orphan_);
    orphan_ = nullptr;
    // Without a started library the block's store is gone, and the block with it.
    if (use != nullptr && use->processor() != nullptr) safe_free_mm(&reserved_);
    reserved_ = 0;
    lent_ = false;
    voided_ = false;
    changed_.notify_all();
}

int Lending::take(Library_use const& use, unsigned len, bool accept, unsigned* block, bool intact) {
    int const none = accept ? QUON_ERR_DONT_GET_ : QUON_ERR_IS_NOT_CREATED_;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lent_ || lender_ != std::this_thread::get_id()) return none;
    if (voided_ || use.processor() == nullptr) {
        release(&use);
        return none;
    }
    if (!accept) return QUON_ERR_IS_NOT_CREATED_;
    if (len > size_) return QUON_ERR_TOO_BIG_SIZE_;
    if (intact && !is_clean_memory(reserved_)) return QUON_ERR_DURTY_MEMORY_;
    *block = reserved_;
    reserved_ = 0;
    lent_ = false;
    changed_.notify_all();
    return 0;
}

bool Lending::give_back() {
    Library_use use; // before the mutex: a shut-down may be waiting for uses
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lent_ || lender_ != std::this_thread::get_id()) return false;
    release(&use);
    return true;
}

void Lending::void_loan() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lent_ || voided_) return;
    voided_ = true;
    // Out of the store, so neither a later free nor the store's tear-down frees it under its lender.
    orphan_ = detach_mm(&reserved_);
}

void Lending::close() {
    Library_unlocked unlocked(held_processor());
    std::unique_lock<std::mutex> lock(mutex_);
    closing_ = true;
    changed_.notify_all();
    std::thread::id me = std::this_thread::get_id();
    changed_.wait(lock, [&] { return waiting_ == 0 && (!lent_ || lender_ == me); });
}

bool Lending::held_here() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lent_ && lender_ == std::this_thread::get_id();
}

} // namespace Quon36

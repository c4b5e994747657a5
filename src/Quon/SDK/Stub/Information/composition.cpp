/*
 * Carries out the out-of-line steps of the composition block's loan: a post takes the lender's
 * block, a cancel releases it, a teardown marks it voided, and close waits out other threads' gets
 * and blocks. Each step holds mutex_, and every step that ends a loan wakes the waiters.
 */
#include "src/Quon/SDK/Stub/Information/composition.h"

#include "core/memory.h"

namespace Quon36 {

// Only the lender thread may take the block. A voided loan is ended here first, reporting not
// created after a stop or a lost get otherwise; only then are len and cleanliness checked.
int Composition::take(unsigned len, bool is_created, bool have_store, unsigned* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool mine = lent_ && lender_ == std::this_thread::get_id();
    if (mine && voided_) {
        // Taken back by a teardown: released here, as cancel would.
        if (have_store) safe_free_mm(&reserved_);
        reserved_ = 0;
        lent_ = false;
        voided_ = false;
        changed_.notify_all();
        return is_created ? QUON_ERR_DONT_GET_ : QUON_ERR_IS_NOT_CREATED_;
    }
    if (!is_created) return QUON_ERR_IS_NOT_CREATED_;
    if (!mine) return QUON_ERR_DONT_GET_;
    if (len > reserved_size_) return QUON_ERR_TOO_BIG_SIZE_;
    // A block written past its end is refused and stays lent, so its writer can still cancel it.
    if (!is_clean_memory(reserved_)) return QUON_ERR_DURTY_MEMORY_;
    *block = reserved_;
    reserved_ = 0;
    lent_ = false;
    changed_.notify_all();
    return 0;
}

bool Composition::give_back(bool have_store) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lent_ || lender_ != std::this_thread::get_id()) return false;
    // With the library down its block store is gone (or going) and the block with it.
    if (have_store) safe_free_mm(&reserved_);
    reserved_ = 0;
    lent_ = false;
    voided_ = false;
    changed_.notify_all();
    return true;
}

void Composition::void_lent() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lent_) voided_ = true;
}

void Composition::close() {
    std::unique_lock<std::mutex> lock(mutex_);
    closing_ = true;
    changed_.notify_all();
    std::thread::id me = std::this_thread::get_id();
    // Returns once no get is waiting and any lent block is the closing thread's own, which
    // release_own frees later.
    changed_.wait(lock, [&] { return waiting_ == 0 && (!lent_ || lender_ == me); });
}

void Composition::release_own() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lent_) safe_free_mm(&reserved_);
    reserved_ = 0;
    lent_ = false;
}

} // namespace Quon36

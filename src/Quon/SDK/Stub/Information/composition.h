// The block an information endpoint lends to the one thread composing the next datum: from its
// get to its post or cancel, waited for by other threads' gets without the library lock, taken
// back by the stub's teardown without being freed under its writer.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

class Composition {
public:
    // A block of len bytes lent to this thread, or 0: this thread holds one already, the
    // endpoint is going, `may_lend()` says no once it is this thread's turn, or no memory.
    // Called without the library lock.
    template <class May_lend>
    unsigned lend(unsigned len, May_lend may_lend);
    // post's step: hands the lent block to the caller (0) or says why not. A block taken back by
    // a teardown is released here.
    int take(unsigned len, bool is_created, bool have_store, unsigned* block);
    // cancel's step: the caller's block is released; false when it holds none.
    bool give_back(bool have_store);
    // The stub's teardown: the lent block stays with its writer, who releases it.
    void void_lent();
    // The endpoint is going: every waiting get gives up, and another thread's block is waited for
    // (the caller holds no library lock).
    void close();
    // The destructor's last step: this thread's own block, if any.
    void release_own();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned reserved_ = 0;
    unsigned reserved_size_ = 0;
    bool lent_ = false;
    std::thread::id lender_;
    bool voided_ = false;
    bool closing_ = false;
    int waiting_ = 0;
};

template <class May_lend>
unsigned Composition::lend(unsigned len, May_lend may_lend) {
    std::thread::id me = std::this_thread::get_id();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (lent_ && lender_ == me) return 0; // the first block stays lent
            if (lent_) {
                // Another thread's block: waited for without any use of the library.
                ++waiting_;
                changed_.wait(lock, [&] { return !lent_ || closing_; });
                --waiting_;
                if (closing_) {
                    changed_.notify_all();
                    return 0;
                }
            }
        }
        // Taken before mutex_ (a shut-down's teardown needs it while it waits for uses); the
        // block store then stays until this block is lent or released.
        Library_use use;
        if (use.processor() == nullptr) return 0;
        std::unique_lock<std::mutex> lock(mutex_);
        if (lent_ && lender_ != me && !closing_) continue; // another thread came first
        if (lent_ || closing_) return 0;
        unsigned block = 0;
        if (!may_lend(&block, len) || block == 0) return 0;
        reserved_ = block;
        reserved_size_ = len;
        lent_ = true;
        lender_ = me;
        voided_ = false;
        return block;
    }
}

} // namespace Quon36

#include "src/Quon/SDK/answers.h"

#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

void answer_retry_pause() {
    Library_unlocked unlocked(gp_processor);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

namespace {

constexpr std::size_t c_page = 4096;
// A mapping up to this size is kept for the thread's next answer, the pages an answer wrote
// cleared in place, so an answer per call does not fault them in again; a larger one goes back at
// once.
constexpr std::size_t c_kept_mapping = std::size_t{1} << 20;

// The rooms of this thread's last answers, while no answer uses them.
thread_local std::unique_ptr<unsigned char[]> t_cleared;
thread_local unsigned char* t_mapping = nullptr;
thread_local std::size_t t_mapping_capacity = 0;

std::size_t whole_pages(std::size_t n) { return (n + c_page - 1) / c_page * c_page; }

// Keeps the thread's mapping until the thread ends.
struct Mapping_exit {
    ~Mapping_exit() {
        if (t_mapping != nullptr) ::munmap(t_mapping, t_mapping_capacity);
        t_mapping = nullptr;
        t_mapping_capacity = 0;
    }
};

// Zeroes the first `bytes` of a mapping: pages in memory by hand, the others (never touched, or
// swapped out) dropped. False when that could not be done.
bool clear_in_place(unsigned char* room, std::size_t bytes) {
    std::size_t const pages = bytes / c_page;
    unsigned char resident[c_kept_mapping / c_page];
    if (pages > sizeof resident || ::mincore(room, bytes, resident) != 0) return false;
    for (std::size_t i = 0; i < pages;) {
        std::size_t end = i + 1;
        while (end < pages && (resident[end] & 1) == (resident[i] & 1)) ++end;
        if ((resident[i] & 1) != 0) {
            std::memset(room + i * c_page, 0, (end - i) * c_page);
        } else if (::madvise(room + i * c_page, (end - i) * c_page, MADV_DONTNEED) != 0) {
            return false;
        }
        i = end;
    }
    return true;
}

unsigned char* map_zeroed(std::size_t capacity) {
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // A huge page would be cleared whole at the first byte written.
    ::madvise(p, capacity, MADV_NOHUGEPAGE);
    return static_cast<unsigned char*>(p);
}

} // namespace

Reply_room::Reply_room(unsigned size) : size_(size) {
    if (size == 0) return;
    if (size <= c_cleared_room) {
        if (t_cleared) {
            bytes_ = t_cleared.release();
        } else {
            bytes_ = new (std::nothrow) unsigned char[c_cleared_room];
            if (bytes_ == nullptr) return;
        }
        capacity_ = c_cleared_room;
        std::memset(bytes_, 0, size);
        return;
    }
    std::size_t const wanted = whole_pages(size);
    if (t_mapping != nullptr && t_mapping_capacity >= wanted) {
        bytes_ = t_mapping;
        capacity_ = t_mapping_capacity;
        t_mapping = nullptr;
        t_mapping_capacity = 0;
    } else {
        bytes_ = map_zeroed(wanted);
        capacity_ = wanted;
    }
    if (bytes_ != nullptr) {
        mapped_ = true;
        return;
    }
    // No mapping to be had: room cleared by hand.
    bytes_ = new (std::nothrow) unsigned char[size]();
    capacity_ = size;
}

Reply_room::~Reply_room() {
    if (bytes_ == nullptr) return;
    if (!mapped_) {
        if (capacity_ == c_cleared_room) {
            t_cleared.reset(bytes_); // the last one ended: an answer nested in it had its own
        } else {
            delete[] bytes_;
        }
        return;
    }
    // Back to zero: what this answer wrote reaches no later one.
    bool const kept = capacity_ <= c_kept_mapping && capacity_ > t_mapping_capacity;
    bool const cleared = kept ? clear_in_place(bytes_, whole_pages(size_))
                              : ::madvise(bytes_, whole_pages(size_), MADV_DONTNEED) == 0;
    if (cleared && kept) {
        thread_local Mapping_exit at_exit;
        (void)at_exit;
        if (t_mapping != nullptr) ::munmap(t_mapping, t_mapping_capacity);
        t_mapping = bytes_;
        t_mapping_capacity = capacity_;
    } else {
        ::munmap(bytes_, capacity_);
    }
}

bool library_closing() { return gp_processor == nullptr || gp_processor->closing(); }

} // namespace Quon36

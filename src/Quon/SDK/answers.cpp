#include "src/Quon/SDK/answers.h"

#include <chrono>
#include <thread>
#include <utility>

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

void answer_retry_pause() {
    Library_unlocked unlocked(gp_processor);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

namespace {

// The room of this thread's last answer, while no answer uses it; a larger one is not kept.
constexpr unsigned c_kept_room = 64 * 1024;
thread_local std::unique_ptr<unsigned char[]> t_room;
thread_local unsigned t_room_capacity = 0;

} // namespace

Reply_room::Reply_room(unsigned size) : size_(size) {
    if (size == 0) return;
    if (t_room_capacity >= size) {
        bytes_ = std::move(t_room);
        capacity_ = t_room_capacity;
        t_room_capacity = 0;
    } else {
        bytes_.reset(new unsigned char[size]);
        capacity_ = size;
    }
}

Reply_room::~Reply_room() {
    if (capacity_ > t_room_capacity && capacity_ <= c_kept_room) {
        t_room = std::move(bytes_);
        t_room_capacity = capacity_;
    }
}

bool library_closing() { return gp_processor == nullptr || gp_processor->closing(); }

} // namespace Quon36

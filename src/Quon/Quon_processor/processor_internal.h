// What the processor's own files share: how a thread marks its hold on the library lock, and the
// budget check of a message taken from a queue.
#pragma once

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

// Marks how this thread holds the library lock for the life of a scope.
class Hold_mark {
public:
    explicit Hold_mark(Library_hold hold) : before_(t_library_hold) { t_library_hold = hold; }
    ~Hold_mark() { t_library_hold = before_; }
    Hold_mark(Hold_mark const&) = delete;
    Hold_mark& operator=(Hold_mark const&) = delete;

private:
    Library_hold before_;
};

// How admission treats a message of this type.
enum class Admission { unreliable, request_to_proxy, request_to_stub, always };

inline Admission admission_class(EMsg type) {
    switch (static_cast<uint8_t>(type)) {
    case 3:
    case 86:
    case 118: return Admission::unreliable;
    case 16:
    case 21:
    case 24:
    case 31: return Admission::request_to_proxy;
    case 32:
    case 40:
    case 48:
    case 56:
    case 64:
    case 72:
    case 80:
    case 88:
    case 96:
    case 104:
    case 112:
    case 120: return Admission::request_to_stub;
    default: return Admission::always;
    }
}

// Set while this listener takes a turn at the receive set: what it reads is its own to run, so
// admission wakes nobody for it, and notes that it pushed something.
extern thread_local bool t_reading;
extern thread_local bool t_read_pushed;
// The serial queue (one at most) this thread entered values into and claimed during its read
// turn; it runs it once the turn has ended.
extern thread_local Thread_qbuffer* t_entered;

// Charges the time a message waited; true when it is to be dropped for a spent budget.
bool expired_in_waiting(Packet* packet);

} // namespace Quon36

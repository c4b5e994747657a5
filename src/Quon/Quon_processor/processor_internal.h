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

// Set while this listener takes a turn at the receive set: what it reads is its own to run, so
// admission wakes nobody for it, and notes that it pushed something.
extern thread_local bool t_reading;
extern thread_local bool t_read_pushed;

// Charges the time a message waited; true when it is to be dropped for a spent budget.
bool expired_in_waiting(Packet* packet);

} // namespace Quon36

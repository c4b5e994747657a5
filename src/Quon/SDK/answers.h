// How either side allocates the answer to a request it received: one attempt at a time; between
// attempts the request's budget is brought up to date and the thread sleeps 100 ms without the
// library lock.
#pragma once

#include "core/packet.h"

namespace Quon36 {

void answer_retry_pause();
// True once the library shuts down: nothing would carry an answer any more.
bool library_closing();

// False once the budget is used up, once the library shuts down, or once `stopped` says the
// answering core is stopping: its stop waits for this step, and nothing would carry the answer.
template <class Attempt, class Stopped>
bool alloc_answer(Packet* request, Attempt attempt, Stopped stopped) {
    for (;;) {
        if (attempt() == 0) return true;
        if (request->update_packet_time_and_return_timeout() || library_closing() || stopped()) return false;
        answer_retry_pause();
    }
}

} // namespace Quon36

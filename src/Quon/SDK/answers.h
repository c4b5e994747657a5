// How either side allocates the answer to a request it received: one attempt at a time; between
// attempts the request's budget is brought up to date and the thread sleeps 100 ms without the
// library lock.
#pragma once

#include <algorithm>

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

// A header alone answers `request`: the return for `code` 0, else the error return carrying it.
// The result of `send`, or QUON_ERR_EMPTY_QUON_MEMORY_ when no block came (see alloc_answer).
template <class Stopped, class Send>
int answer_with_code(Token request, int code, Stopped stopped, Send send) {
    Packet* asked = request.get_header_packet();
    Token ack;
    if (!alloc_answer(asked, [&] { return ack.alloc_header(); }, stopped)) return QUON_ERR_EMPTY_QUON_MEMORY_;
    Packet* answer = ack.get_header_packet();
    *answer = *asked;
    if (code == 0) {
        answer->backward_return_switch();
    } else {
        answer->backward_error_switch(code);
    }
    answer->header.data_size = 0;
    int err = send(ack);
    if (err != 0) ack.free();
    return err;
}

// Answers `request` in place: `decide(in, in_len, out, &out_len)` writes the reply into the
// reply's own block of `max_return_size` bytes (out null when 0) and returns 0, or returns the
// code of an error return, which carries no data. Nothing is answered when the blocks do not come
// (see alloc_answer).
template <class Stopped, class Decide, class Send>
void answer_with_data(Token request, unsigned max_return_size, Stopped stopped, Decide decide, Send send) {
    Packet* asked = request.get_header_packet();
    Token reply;
    if (!alloc_answer(asked, [&] { return reply.alloc_header(); }, stopped)) return;
    if (max_return_size != 0 && !alloc_answer(asked, [&] { return reply.alloc_data(max_return_size); }, stopped)) {
        reply.free();
        return;
    }
    Packet* answer = reply.get_header_packet();
    *answer = *asked;
    void const* in = request.has_data() ? request.get_data() : nullptr;
    unsigned in_len = in != nullptr ? asked->header.data_size : 0;
    void* out = reply.has_data() ? reply.get_data() : nullptr;
    unsigned out_len = max_return_size;
    int result = decide(in, in_len, out, &out_len);
    if (result == 0) {
        answer->backward_return_switch();
        // The block holds max_return_size bytes; a larger length would send what is not ours.
        answer->header.data_size = std::min(out_len, max_return_size);
    } else {
        reply.free_data();
        answer->backward_error_switch(result);
    }
    if (answer->header.data_size == 0) reply.free_data();
    if (send(reply) != 0) reply.free();
}

} // namespace Quon36

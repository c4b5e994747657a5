// How either side allocates the answer to a request it received: one attempt at a time; between
// attempts the request's budget is brought up to date and the thread sleeps 100 ms without the
// library lock.
#pragma once

#include <algorithm>
#include <cstring>
#include <cstddef>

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

// Room for a reply of up to `size` bytes, all zero when handed out, so a reply carries nothing but
// what its handler wrote for it. This thread's while it lives, and kept for its next answer; an
// answer made on this thread meanwhile (a callback that dispatches) gets its own.
// Clearing costs what the answer touches, never the maximum per call: a small room is cleared by
// hand (at most c_cleared_room bytes), a larger one is an anonymous mapping whose pages are zero
// until written; after each answer the pages it touched are cleared in place when the mapping is
// kept for the thread (up to 1 MiB), so a large answer per call does not fault them in again, and
// dropped otherwise.
class Reply_room {
public:
    static constexpr unsigned c_cleared_room = 4096;
    explicit Reply_room(unsigned size);
    ~Reply_room();
    Reply_room(Reply_room const&) = delete;
    Reply_room& operator=(Reply_room const&) = delete;
    // Null for size 0, or when no room could be had.
    void* data() const { return bytes_; }

private:
    unsigned char* bytes_ = nullptr;
    std::size_t capacity_ = 0;
    unsigned size_ = 0;
    bool mapped_ = false;
};

// Answers `request`: `decide(in, in_len, out, &out_len)` writes the reply into zeroed room for
// `max_return_size` bytes (out null when 0) and returns 0, or returns the code of an error return,
// which carries no data. The reply is then copied into a block of its real size, so a small reply
// to an endpoint with a large maximum holds no block of that maximum. Nothing is answered when
// the blocks do not come (see alloc_answer).
template <class Stopped, class Decide, class Send>
void answer_with_data(Token request, unsigned max_return_size, Stopped stopped, Decide decide, Send send) {
    Packet* asked = request.get_header_packet();
    Token reply;
    if (!alloc_answer(asked, [&] { return reply.alloc_header(); }, stopped)) return;
    Reply_room room(max_return_size);
    void* out = room.data();
    if (out == nullptr && max_return_size != 0) {
        reply.free(); // no room: as without a block
        return;
    }
    void const* in = request.has_data() ? request.get_data() : nullptr;
    unsigned in_len = in != nullptr ? asked->header.data_size : 0;
    unsigned out_len = max_return_size;
    int result = decide(in, in_len, out, &out_len);
    // There is room for max_return_size bytes; a larger length would send what is not ours.
    unsigned const len = result == 0 ? std::min(out_len, max_return_size) : 0;
    if (len != 0) {
        if (!alloc_answer(asked, [&] { return reply.alloc_data(len); }, stopped)) {
            reply.free();
            return;
        }
        std::memcpy(reply.get_data(), out, len);
    }
    Packet* answer = reply.get_header_packet();
    *answer = *asked;
    if (result == 0) {
        answer->backward_return_switch();
        answer->header.data_size = len;
    } else {
        answer->backward_error_switch(result);
    }
    if (send(reply) != 0) reply.free();
}

} // namespace Quon36

// What both sides do to send a request or a cancel and to await a reply: a proxy asks its stub,
// a stub asks one of its connected proxies.
#pragma once

#include "core/packet.h"
#include "src/Quon/Quon_processor/reply.h"

namespace Quon36 {

// The sending side of one request: its core's numbering and send path, and where the answer
// comes from. Built under the library lock held shared, used within that hold.
class Request_path {
public:
    Request_path(void const* owner_, unsigned short id_, Address peer_, int refused_)
        : owner(owner_), id(id_), peer(peer_), refused(refused_) {}
    virtual ~Request_path() = default;

    // A fresh message number from the core's counter.
    virtual unsigned short number() = 0;
    // Addresses the message and hands it to the relay: 0 when the relay took it.
    virtual int send(Token message) = 0;

    void const* owner;   // the core: its teardown wakes the records it registered
    unsigned short id;   // the endpoint's id
    Address peer;        // {ip, port} the answer comes from, the reply key's address
    int refused;         // the result when the relay refuses the request
    uint32_t link = 0;   // the connection the last send went on, when the sender knows it
};

// A request built and sent: `type`, the path's id, a fresh message number (into *msg_num), the
// data (only when both pointer and length are given), `timeout`. Results: 0,
// QUON_ERR_EMPTY_QUON_MEMORY_, the path's `refused` (nothing left). With `awaited`, the reply is
// awaited: its record is registered under the request's key before it goes out and withdrawn
// again when it cannot (QUON_ERR_BUSY_LOCALHOST_ when the key is taken, QUON_ERR_SHUTDOWN_ once
// the library shuts down).
int send_request(Request_path& path, EMsg type, unsigned short* msg_num, void const* data, unsigned len,
                 double timeout, steady_clock::time_point now, Promise* awaited);

// An awaited request on a path: a promise to await, or an error promise carrying the failure.
Promise* send_awaited(Request_path& path, EMsg type, void const* data, unsigned len, double timeout,
                      steady_clock::time_point now);

// The cancel notice `type` carrying `reason`, message number 0 and an infinite time-out; its
// block is allocated with retries and nothing is reported.
void send_notice(Request_path& path, EMsg type, int reason);

// Waits (without the library lock) for the reply of `promise` and consumes it. `live` tells,
// under the library lock, whether the requesting core still stands; if not, the await ends at
// once with what completed the record (a reply, or a loss) or QUON_ERR_IS_NOT_CREATED_. The
// result is the reply's error field or a local code; *reply receives the reply, if one came, for
// the caller to read and release while it holds a Library_use of its own (the reply's block lives
// in the library's memory, which shut-down releases).
template <class Live>
int await_pending(Live live, Promise* promise, Token* reply, double* elapsed);

// For tests: runs on an awaiting thread once its await has left the reply table, before the
// thread gives the library back; `result` is what the await found.
extern void (*g_await_left)(int result);

// The body of await_pending, with `live` already asked.
int await_pending_body(bool (*live)(void const*), void const* context, Promise* promise, Token* reply,
                       double* elapsed);

template <class Live>
int await_pending(Live live, Promise* promise, Token* reply, double* elapsed) {
    return await_pending_body([](void const* f) { return (*static_cast<Live const*>(f))(); }, &live, promise, reply,
                              elapsed);
}

} // namespace Quon36

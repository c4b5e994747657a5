// What every proxy endpoint does to send a request, a cancel and to await a reply.
#pragma once

#include "core/packet.h"
#include "src/Quon/Quon_processor/reply.h"
#include "src/Quon/SDK/Proxy/_Proxy.h"

namespace Quon36 {

// 0 when the proxy can send: QUON_ERR_IS_NOT_CREATED_ (also without a core or library),
// QUON_ERR_OBJECT_IS_NOT_EXIST_ while not connected.
int request_ready(_Proxy* core);

// A request built and sent: `type`, the endpoint's id, a fresh message number (into *msg_num),
// the data (only when both pointer and length are given), `timeout`. Results: 0,
// QUON_ERR_EMPTY_QUON_MEMORY_, QUON_ERR_BUSY_LOCALHOST_ (the relay refused it; nothing left).
// With `record`, the reply is awaited: the record is registered under the request's key before
// it goes out and withdrawn again when it cannot.
int send_request(_Proxy_method* endpoint, EMsg type, unsigned short* msg_num, void const* data, unsigned len,
                 double timeout, steady_clock::time_point now, Promise* awaited);

// The public operations of the endpoints; each takes the library lock shared itself (an
// endpoint without implementation or library gets QUON_ERR_IS_NOT_CREATED_).
// A delegated request: 0 with its number in *msg_num, or the code that kept it from going out.
int delegate_request(_Proxy_method* endpoint, EMsg type, unsigned short* msg_num, void const* data, unsigned len,
                     double timeout);
// An awaited request: a promise to await, or an error promise carrying the failure's code.
Promise* async_request(_Proxy_method* endpoint, EMsg type, void const* data, unsigned len, double timeout);
// The cancel notice of the endpoint's kind; nothing when the proxy is not created.
void send_cancel(_Proxy_method* endpoint, EMsg type, int reason);
// Waits (without the library lock) for the reply of `promise` and consumes it. The result is the
// reply's error field or a local code; *reply receives the reply, if one came, for the caller to
// read and release while it holds a Library_use of its own (the reply's block lives in the
// library's memory, which shut-down releases).
int await_reply(_Proxy_method* endpoint, Promise* promise, Token* reply, double* elapsed);

// For tests: runs on an awaiting thread once its await has left the reply table, before the
// thread gives the library back; `result` is what the await found.
extern void (*g_await_left)(int result);

} // namespace Quon36

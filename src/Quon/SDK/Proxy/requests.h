// What every proxy endpoint does to send a request, a cancel and to await a reply.
#pragma once

#include "core/packet.h"
#include "src/Quon/Quon_processor/reply.h"
#include "src/Quon/SDK/Proxy/_Proxy.h"
#include "src/Quon/SDK/requests.h"

namespace Quon36 {

// 0 when the proxy can send: QUON_ERR_IS_NOT_CREATED_ (also without a core or library),
// QUON_ERR_OBJECT_IS_NOT_EXIST_ while not connected.
int request_ready(_Proxy* core);

// The path of an endpoint's requests to its proxy's stub; a refused send gives
// QUON_ERR_BUSY_LOCALHOST_.
class Proxy_path : public Request_path {
public:
    explicit Proxy_path(_Proxy_method* endpoint);
    unsigned short number() override;
    int send(Token message) override;

private:
    _Proxy* core_;
};

// The public operations of the endpoints; each takes the library lock shared itself (an
// endpoint without implementation or library gets QUON_ERR_IS_NOT_CREATED_).
// A delegated request: 0 with its number in *msg_num, or the code that kept it from going out.
int delegate_request(_Proxy_method* endpoint, EMsg type, unsigned short* msg_num, void const* data, unsigned len,
                     double timeout);
// An awaited request: a promise to await, or an error promise carrying the failure's code.
Promise* async_request(_Proxy_method* endpoint, EMsg type, void const* data, unsigned len, double timeout);
// The cancel notice of the endpoint's kind; nothing when the proxy is not created.
void send_cancel(_Proxy_method* endpoint, EMsg type, int reason);
// await_pending for a request of this endpoint's proxy.
int await_reply(_Proxy_method* endpoint, Promise* promise, Token* reply, double* elapsed);

} // namespace Quon36

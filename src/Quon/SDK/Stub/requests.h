// What the stub's requesting endpoints (callback, signalback) do to ask one connected proxy, to
// cancel and to await a reply.
#pragma once

#include "core/packet.h"
#include "src/Quon/Quon_processor/reply.h"
#include "src/Quon/SDK/Stub/_Stub.h"
#include "src/Quon/SDK/requests.h"

namespace Quon36 {

// The path of an endpoint's requests to the proxy connected from `to` (no id); a refused send
// gives QUON_ERR_OBJECT_IS_NOT_EXIST_ (no connection from there).
class Stub_path : public Request_path {
public:
    // `link`: the relay's handle of the proxy's connection, 0 when not known.
    Stub_path(_Stub_method* endpoint, Address to, Address self, uint32_t link = 0);
    unsigned short number() override;
    int send(Token message) override;

private:
    _Stub* core_;
    Address self_;
    uint32_t link_;
};

// The public operations; each takes the library lock shared itself. A name in `to.id` is looked
// up among the stub's connected proxies by every one of them (QUON_ERR_OBJECT_IS_NOT_EXIST_ when
// none has it). A null msg_num gives QUON_ERR_OBJECT_IS_NOT_EXIST_; a stub not started
// QUON_ERR_IS_NOT_CREATED_.
int stub_delegate_request(_Stub_method* endpoint, EMsg type, unsigned short* msg_num, Address to, void const* data,
                          unsigned len, double timeout);
// A promise to await, or an error promise carrying the failure's code.
Promise* stub_async_request(_Stub_method* endpoint, EMsg type, Address to, void const* data, unsigned len,
                            double timeout);
// Nothing is sent when the stub is not started or the name is not known.
void stub_send_cancel(_Stub_method* endpoint, EMsg type, Address to, int reason);
// await_pending for a request of this endpoint's stub.
int stub_await_reply(_Stub_method* endpoint, Promise* promise, Token* reply, double* elapsed);

} // namespace Quon36

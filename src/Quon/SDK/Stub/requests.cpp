#include "src/Quon/SDK/Stub/requests.h"

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

namespace {

// Under the library lock: the stub is started and `to` names a connected proxy's address.
int resolve_target(_Stub_method* endpoint, Address* to, Address* self, uint32_t* link) {
    _Stub* core = endpoint->core;
    if (core == nullptr || !core->is_created()) return QUON_ERR_IS_NOT_CREATED_;
    int err = core->find_proxy(to, link);
    if (err != 0) return err;
    if (core->get_address(self) != 0) return QUON_ERR_IS_NOT_CREATED_;
    return 0;
}

} // namespace

Stub_path::Stub_path(_Stub_method* endpoint, Address to, Address self, uint32_t link)
    : Request_path(endpoint->core, endpoint->id, Address(to.ip, to.port), QUON_ERR_OBJECT_IS_NOT_EXIST_),
      core_(endpoint->core),
      // The relay keeps no pointer of ours: the stub's name may change with its next start.
      self_(self.ip, self.port),
      link_(link) {}

unsigned short Stub_path::number() { return core_->get_msg_num(); }

int Stub_path::send(Token message) {
    message.get_header_packet()->set_to_proxy(peer, self_);
    message.get_header_packet()->link = link_;
    return core_->send(message);
}

int stub_delegate_request(_Stub_method* endpoint, EMsg type, unsigned short* msg_num, Address to, void const* data,
                          unsigned len, double timeout) {
    steady_clock::time_point now = steady_clock::now();
    if (msg_num == nullptr) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    if (endpoint == nullptr) return QUON_ERR_IS_NOT_CREATED_;
    Library_use use; // a shut-down keeps the processor until its lock is released
    if (use.processor() == nullptr) return QUON_ERR_IS_NOT_CREATED_;
    Library_shared lock(use.processor());
    Address self;
    uint32_t link = 0;
    int err = resolve_target(endpoint, &to, &self, &link);
    if (err != 0) return err;
    Stub_path path(endpoint, to, self, link);
    return send_request(path, type, msg_num, data, len, timeout, now, nullptr);
}

Promise* stub_async_request(_Stub_method* endpoint, EMsg type, Address to, void const* data, unsigned len,
                            double timeout) {
    steady_clock::time_point now = steady_clock::now();
    if (endpoint == nullptr) return new Promise(QUON_ERR_IS_NOT_CREATED_);
    Library_use use; // a shut-down keeps the processor until its lock is released
    if (use.processor() == nullptr) return new Promise(QUON_ERR_IS_NOT_CREATED_);
    Library_shared lock(use.processor());
    Address self;
    uint32_t link = 0;
    int err = resolve_target(endpoint, &to, &self, &link);
    if (err != 0) return new Promise(err);
    Stub_path path(endpoint, to, self, link);
    return send_awaited(path, type, data, len, timeout, now);
}

void stub_send_cancel(_Stub_method* endpoint, EMsg type, Address to, int reason) {
    if (endpoint == nullptr) return;
    Library_use use; // a shut-down keeps the processor until its lock is released
    if (use.processor() == nullptr) return;
    Library_shared lock(use.processor());
    Address self;
    uint32_t link = 0;
    if (resolve_target(endpoint, &to, &self, &link) != 0) return;
    Stub_path path(endpoint, to, self, link);
    send_notice(path, type, reason);
}

int stub_await_reply(_Stub_method* endpoint, Promise* promise, Token* reply, double* elapsed) {
    auto live = [endpoint] { return endpoint != nullptr && endpoint->core != nullptr && endpoint->core->is_created(); };
    return await_pending(live, promise, reply, elapsed);
}

} // namespace Quon36

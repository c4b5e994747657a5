/*
 * Carries a proxy endpoint's requests, cancels and reply waits into the shared request machinery.
 * Each sending entry checks its arguments, takes a library use and then the library lock shared,
 * checks the proxy, and hands a Proxy_path to send_request, send_awaited or send_notice. The path
 * numbers messages from the proxy's counter and sends them over the path's link. await_reply takes
 * no lock here; it gives await_pending a test of whether the endpoint's proxy is still created.
 */
#include "src/Quon/SDK/Proxy/requests.h"

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

int request_ready(_Proxy* core) {
    // The checks run in this order, so a missing core or library reports not-created before
    // is_live is ever asked.
    if (core == nullptr || gp_processor == nullptr || !core->is_created()) return QUON_ERR_IS_NOT_CREATED_;
    if (!core->is_live()) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    return 0;
}

// The base path is built from the endpoint's core, id and the stub address, with
// QUON_ERR_BUSY_LOCALHOST_ as the code for a refused send.
Proxy_path::Proxy_path(_Proxy_method* endpoint)
    : Request_path(endpoint->core, endpoint->id, endpoint->core->stub_address(), QUON_ERR_BUSY_LOCALHOST_),
      core_(endpoint->core) {
    peer.id = nullptr;
}

unsigned short Proxy_path::number() { return core_->get_msg_num(); }

int Proxy_path::send(Token message) { return core_->send(message, &link); }

int delegate_request(_Proxy_method* endpoint, EMsg type, unsigned short* msg_num, void const* data, unsigned len,
                     double timeout) {
    // The clock is read before any check or lock, so time spent waiting for the lock counts
    // against the timeout.
    steady_clock::time_point now = steady_clock::now();
    // msg_num is checked first, so a null msg_num gives QUON_ERR_OBJECT_IS_NOT_EXIST_ even when
    // the endpoint is null too.
    if (msg_num == nullptr) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    if (endpoint == nullptr) return QUON_ERR_IS_NOT_CREATED_;
    Library_use use; // a shut-down keeps the processor until its lock is released
    if (use.processor() == nullptr) return QUON_ERR_IS_NOT_CREATED_;
    // The lock is held shared until return, so the proxy stays as it was checked while the request
    // goes out.
    Library_shared lock(use.processor());
    int err = request_ready(endpoint->core);
    if (err != 0) return err;
    Proxy_path path(endpoint);
    return send_request(path, type, msg_num, data, len, timeout, now, nullptr);
}

Promise* async_request(_Proxy_method* endpoint, EMsg type, void const* data, unsigned len, double timeout) {
    steady_clock::time_point now = steady_clock::now();
    // Failures come back as an error promise carrying the code, never as a null pointer.
    if (endpoint == nullptr) return new Promise(QUON_ERR_IS_NOT_CREATED_);
    Library_use use; // a shut-down keeps the processor until its lock is released
    if (use.processor() == nullptr) return new Promise(QUON_ERR_IS_NOT_CREATED_);
    Library_shared lock(use.processor());
    int err = request_ready(endpoint->core);
    if (err != 0) return new Promise(err);
    Proxy_path path(endpoint);
    return send_awaited(path, type, data, len, timeout, now);
}

void send_cancel(_Proxy_method* endpoint, EMsg type, int reason) {
    if (endpoint == nullptr) return;
    Library_use use; // a shut-down keeps the processor until its lock is released
    if (use.processor() == nullptr) return;
    Library_shared lock(use.processor());
    // Only creation is checked, not connection, so a created proxy that is not live still reaches
    // send_notice.
    if (endpoint->core == nullptr || !endpoint->core->is_created()) return;
    Proxy_path path(endpoint);
    send_notice(path, type, reason);
}

int await_reply(_Proxy_method* endpoint, Promise* promise, Token* reply, double* elapsed) {
    // await_pending is given this test instead of a lock; it checks the endpoint, its core and the
    // core's creation.
    auto live = [endpoint] { return endpoint != nullptr && endpoint->core != nullptr && endpoint->core->is_created(); };
    return await_pending(live, promise, reply, elapsed);
}

} // namespace Quon36

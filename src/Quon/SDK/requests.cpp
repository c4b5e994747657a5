#include "src/Quon/SDK/requests.h"

#include <cfloat>
#include <cstring>

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

void (*g_await_left)(int result) = nullptr;

int send_request(Request_path& path, EMsg type, unsigned short* msg_num, void const* data, unsigned len,
                 double timeout, steady_clock::time_point now, Promise* awaited) {
    bool carries = data != nullptr && len != 0;
    Token request;
    if (request.alloc_header() != 0) return QUON_ERR_EMPTY_QUON_MEMORY_;
    if (carries && request.alloc_data(len) != 0) {
        request.free();
        return QUON_ERR_EMPTY_QUON_MEMORY_;
    }
    if (carries) std::memcpy(request.get_data(), data, len);
    unsigned short number = path.number();
    Packet* packet = request.get_header_packet();
    packet->initialize_packet(::inet_addr(127, 0, 0, 1), now, timeout);
    packet->initialize_header(carries ? len : 0, number, type, path.id, 0);
    if (awaited != nullptr) {
        awaited->key = Return_key(path.peer.ip, path.peer.port, type, path.id, number);
        awaited->record->sent = now;
        if (!gp_processor->replies.add_return(awaited->key, awaited->record)) {
            // Message numbers wrapped onto a request still waiting: this one cannot be matched.
            // Or the library shuts down: no reply can come any more.
            request.free();
            return gp_processor->replies.closed() ? QUON_ERR_SHUTDOWN_ : QUON_ERR_BUSY_LOCALHOST_;
        }
    }
    if (path.send(request) != 0) {
        request.free();
        // The loss of the link may have completed the record meanwhile: what it holds goes too.
        if (awaited != nullptr) gp_processor->replies.collect(awaited->key, awaited->record, nullptr, 0);
        return path.refused;
    }
    if (msg_num != nullptr) *msg_num = number;
    // Only the awaiting thread reads these: completers never do.
    if (awaited != nullptr) {
        awaited->record->link = path.link;
        awaited->record->peer = path.peer;
    }
    return 0;
}

Promise* send_awaited(Request_path& path, EMsg type, void const* data, unsigned len, double timeout,
                      steady_clock::time_point now) {
    auto* promise = new Promise();
    promise->record = new Return_record(timeout, path.owner);
    int err = send_request(path, type, nullptr, data, len, timeout, now, promise);
    if (err == 0) return promise;
    delete promise->record;
    delete promise;
    return new Promise(err);
}

void send_notice(Request_path& path, EMsg type, int reason) {
    Token notice;
    notice.alloc_header_force();
    Packet* packet = notice.get_header_packet();
    packet->initialize_packet(::inet_addr(127, 0, 0, 1), steady_clock::now(), DBL_MAX);
    packet->initialize_header(0, 0, type, path.id, reason);
    if (path.send(notice) != 0) notice.free();
}

int await_pending_body(bool (*live)(void const*), void const* context, Promise* promise, Token* reply,
                       double* elapsed) {
    if (promise == nullptr) return QUON_ERR_NULL_RETURN_OBJECT_;
    if (promise->record == nullptr) {
        int error = promise->key.error;
        delete promise;
        return error;
    }
    Library_use use;
    Quon_processor* processor = use.processor();
    int result = QUON_ERR_IS_NOT_CREATED_;
    if (processor == nullptr) {
        // Shut down: the table and every record in it are gone with the processor.
        delete promise->record;
        delete promise;
        return result;
    }
    Library_shared lock(processor);
    if (!live(context)) {
        // Torn down: the record may already hold what completed it (a reply, or the loss).
        result = processor->replies.collect(promise->key, promise->record, reply, QUON_ERR_IS_NOT_CREATED_);
        if (elapsed != nullptr)
            *elapsed = std::chrono::duration<double>(steady_clock::now() - promise->record->sent).count();
    } else {
        Library_unlocked unlocked(processor);
        result = processor->replies.await(promise->key, promise->record, reply, elapsed);
        if (g_await_left != nullptr) g_await_left(result);
    }
    delete promise->record;
    delete promise;
    return result;
}

} // namespace Quon36

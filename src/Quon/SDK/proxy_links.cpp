#include "src/Quon/SDK/proxy_links.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <thread>

#include "core/memory.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/Proxy/requests.h"

namespace Quon36 {

namespace {

// The stub's unlink of the kind an acceptance belongs to.
EMsg stub_unlink_of(EMsg accept) {
    switch (accept) {
    case EMsg::event_connect_return: return EMsg::event_disconnect;
    case EMsg::command_connect_return: return EMsg::command_disconnect;
    case EMsg::information_connect_return: return EMsg::information_disconnect;
    case EMsg::information_connect_udp_return: return EMsg::information_disconnect_udp;
    default: return EMsg::null;
    }
}

// The acceptance's marker: its addresses and number under the stub's unlink type, so it takes the
// endpoint's queue and the unlink's dispatch, with no budget to run out and nothing to answer.
// Empty when no block is free (no sleep on the relay thread): the link is then taken unmarked.
Token make_marker(Packet const* reply, EMsg type) {
    Token marker;
    if (type == EMsg::null || eproc_alloc_header(&marker) != 0) return marker;
    Packet* packet = marker.get_header_packet();
    *packet = *reply;
    packet->initialize_packet(reply->mct_if, steady_clock::now(), DBL_MAX);
    packet->header.type = type;
    packet->header.error = 0;
    packet->header.data_size = 0;
    packet->marker = 1;
    return marker;
}

// Links the endpoint when its awaited acceptance is matched, unless the connection it was asked
// on has gone since.
class Link_watch : public Reply_watch {
public:
    // `marker`: the type of the acceptance's marker, or null for none.
    Link_watch(std::shared_ptr<Link_state> state, unsigned epoch, EMsg accept, EMsg marker)
        : state_(std::move(state)), epoch_(epoch), accept_(accept), marker_(marker) {}

    // On the relay thread, so the marker enters the pipe behind everything that arrived earlier.
    void stored(Packet const* reply) override {
        if (reply->header.type != accept_ || reply->header.error != 0) return;
        Quon_processor* processor = gp_processor;
        Token marker = make_marker(reply, marker_);
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (state_->epoch != epoch_) {
                marker.free();
                return;
            }
            state_->accepted = accept_;
            state_->linked = true;
            if (!marker.has_header() || processor == nullptr) {
                marker.free();
                return;
            }
            state_->marker_due = true;
            state_->marker_num = reply->header.msg_num;
        }
        if (processor->send(marker) == 0) return;
        marker.free(); // shut-down: nothing is handled any more
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->marker_due = false;
    }
    // True when an acceptance of this request still stands for the current connection.
    bool current() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->epoch == epoch_;
    }
    EMsg accept() const { return accept_; }

private:
    std::shared_ptr<Link_state> state_;
    unsigned epoch_;
    EMsg accept_;
    EMsg marker_;
};

// A delegated link request's path: its number is noted before the request leaves, so its reply
// (which may be handled before send_request returns) is known as one that was asked for.
class Delegated_path : public Proxy_path {
public:
    Delegated_path(_Proxy_method* endpoint, std::shared_ptr<Link_state> const& state)
        : Proxy_path(endpoint), state_(state) {}
    unsigned short number() override {
        number_ = Proxy_path::number();
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto& asked = state_->delegated;
        // Requests whose replies never came (timed out) must not make the list grow for ever.
        if (asked.size() >= c_delegated_kept) asked.erase(asked.begin());
        asked.push_back(number_);
        return number_;
    }
    // The request did not go out.
    void forget() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto& asked = state_->delegated;
        auto found = std::find(asked.begin(), asked.end(), number_);
        if (found != asked.end()) asked.erase(found);
    }

private:
    static constexpr std::size_t c_delegated_kept = 64;
    std::shared_ptr<Link_state> const& state_;
    unsigned short number_ = 0;
};

} // namespace

Proxy_link_method::Proxy_link_method(_Proxy* core_, unsigned short id_, enum_interface_kind kind_, EMsg unlink_type)
    : _Proxy_method(core_, id_, kind_), unlink_type_(unlink_type), state_(std::make_shared<Link_state>()) {}

Proxy_link_method::~Proxy_link_method() = default;

int Proxy_link_method::delegate_link(EMsg type, unsigned short* msg_num, double timeout) {
    steady_clock::time_point now = steady_clock::now();
    // The number is the only handle on the reply: without a place for it nothing goes out.
    if (msg_num == nullptr) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    Shared_entry library;
    if (!library) return QUON_ERR_IS_NOT_CREATED_;
    int err = request_ready(core);
    if (err != 0) return err;
    if (state_->linked.load()) return QUON_ERR_ALREADY_CONNECTED_;
    Delegated_path path(this, state_);
    err = send_request(path, type, msg_num, nullptr, 0, timeout, now, nullptr);
    if (err != 0) path.forget();
    return err;
}

Promise* Proxy_link_method::async_link(EMsg type, EMsg accept, double timeout) {
    steady_clock::time_point now = steady_clock::now();
    Shared_entry library;
    Quon_processor* processor = library.processor();
    if (processor == nullptr) return new Promise(QUON_ERR_IS_NOT_CREATED_);
    int err = request_ready(core);
    if (err != 0) return new Promise(err);
    if (state_->linked.load()) return new Promise(QUON_ERR_ALREADY_CONNECTED_);
    unsigned epoch = 0;
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        epoch = state_->epoch;
    }
    // A marker keeps its place only in the endpoint's own queue. One attached after the start has
    // none until the next start (its messages run side by side), and gets no marker.
    EMsg marker = stub_unlink_of(accept);
    Transaction queue = 0;
    if (marker != EMsg::null && (!trans_listen_type_to_transaction(marker, &queue) ||
                                 processor->qbuffers.find(Msg_addr(core->stub_address().port, id, queue)) == nullptr))
        marker = EMsg::null;
    auto* promise = new Promise();
    promise->record = new Return_record(timeout, core);
    promise->record->watch = std::make_shared<Link_watch>(state_, epoch, accept, marker);
    Proxy_path path(this);
    err = send_request(path, type, nullptr, nullptr, 0, timeout, now, promise);
    if (err == 0) return promise;
    delete promise->record;
    delete promise;
    return new Promise(err);
}

int Proxy_link_method::await_link_return(Promise* promise, double* elapsed) {
    Library_use use; // shut-down waits until the reply is released
    std::shared_ptr<Link_watch> watch;
    if (promise != nullptr && promise->record != nullptr)
        watch = std::dynamic_pointer_cast<Link_watch>(promise->record->watch);
    Token reply;
    int result = await_reply(this, promise, &reply, elapsed);
    Packet const* packet = reply.has_header() ? reply.get_header_packet() : nullptr;
    if (result == 0 && packet != nullptr && watch != nullptr && packet->header.type == watch->accept() &&
        !watch->current())
        result = QUON_ERR_DISCONNECTED_TCP_; // accepted on a connection that is gone
    else if (result == 0 && packet != nullptr && watch != nullptr && packet->header.type == watch->accept())
        result = take_link(packet);
    reply.free();
    return result;
}

void Proxy_link_method::unlink() {
    Shared_entry library;
    if (!library) return;
    disconnect(true);
}

void Proxy_link_method::disconnect(bool send) {
    if (send && (core == nullptr || !core->is_created())) return;
    bool was = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!send) {
            ++state_->epoch;
            state_->marker_due = false; // the queue goes with the connection
        }
        was = state_->linked.exchange(false);
        link_left();
    }
    if (!was || !send) return;
    send_unlink();
}

void Proxy_link_method::send_unlink() {
    Token notice;
    notice.alloc_header_force();
    Packet* packet = notice.get_header_packet();
    packet->initialize_packet(::inet_addr(127, 0, 0, 1), steady_clock::now(), DBL_MAX);
    packet->initialize_header(0, core->get_msg_num(), unlink_type(), id, 0);
    if (core->send(notice) != 0) notice.free();
}

int Proxy_link_method::take_link(Packet const* reply) {
    int err = 0;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Ended meanwhile (by the stub, the loss, or an unlink): it was a link, and is over.
        if (!state_->linked.load()) return 0;
        err = link_taken(reply);
        if (err == 0) return 0;
        state_->linked = false;
        link_left();
    }
    send_unlink();
    return err;
}

void Proxy_link_method::adapter_disconnect(Token t) {
    Packet* packet = t.get_header_packet();
    bool was = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (packet->marker != 0) {
            // Whatever arrived before that acceptance has been handled.
            if (state_->marker_due && state_->marker_num == packet->header.msg_num) state_->marker_due = false;
            return;
        }
        if (packet->header.type == EMsg::ctrl) {
            // The connection went: acceptances still on their way belong to it, and so does what
            // waits ahead of a marker.
            ++state_->epoch;
            state_->marker_due = false;
        } else if (state_->marker_due) {
            return; // arrived before the link that stands now: it ended an older one
        }
        was = state_->linked.exchange(false);
        link_left();
    }
    if (!was) return;
    int error = packet->header.error;
    Library_unlocked unlocked(gp_processor);
    if (!busy.retired()) unlinked(error);
}

void Proxy_link_method::adapter_delegate_on_link(Token t) {
    Packet* packet = t.get_header_packet();
    int result = packet->header.error;
    bool refused_by_kind = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto& asked = state_->delegated;
        auto found = std::find(asked.begin(), asked.end(), packet->header.msg_num);
        if (found == asked.end()) return; // never asked for: a peer's forgery links nothing
        asked.erase(found);
    }
    if (result == 0) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // An acceptance handled after its connection's loss links nothing.
        if (core->is_live()) {
            state_->accepted = packet->header.type;
            state_->linked = true;
            result = link_taken(packet);
            if (result != 0) {
                state_->linked = false;
                link_left();
                refused_by_kind = true;
            }
        } else {
            result = QUON_ERR_DISCONNECTED_TCP_;
        }
    }
    if (refused_by_kind) send_unlink();
    Library_unlocked unlocked(gp_processor);
    packet->update_packet_time_and_return_timeout();
    if (result == QUON_ERR_BUSY_ && relink(packet, &result)) return;
    if (!busy.retired()) linked_reply(packet->header.msg_num, result, packet->elapsed);
}

bool Proxy_link_method::relink(Packet* refused, int* code) {
    // A budget too short for the pause and another try ends the chain here.
    if (refused->timeout <= c_relink_pause) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(c_relink_pause));
    if (refused->update_packet_time_and_return_timeout() || busy.retired()) return false;
    unsigned short scratch = 0;
    int err = delegate_link(msg_family(refused->header.type).request, &scratch, refused->timeout);
    if (err == 0) return true;
    *code = err;
    return false;
}

} // namespace Quon36

#include "src/Quon/SDK/proxy_links.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <functional>
#include <thread>

#include "core/memory.h"
#include "src/Quon/Quon_processor/periodic.h"
#include "src/Quon/Quon_processor/processor.h"
#include "src/Quon/SDK/Proxy/requests.h"

namespace Quon36 {

void (*g_link_epoch_ended)(unsigned short id) = nullptr;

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

// Enters an acceptance's marker (see make_marker) for a link just taken or confirmed; under
// Link_state::mutex. False when the marker is to be sent by the caller after the mutex.
bool note_marker(Link_state& state, Token& marker, Packet const* reply) {
    if (!marker.has_header() || gp_processor == nullptr) {
        marker.free();
        return false;
    }
    state.marker_due = true;
    state.marker_num = reply->header.msg_num;
    return true;
}

void send_marker(Link_state& state, Token marker) {
    Quon_processor* processor = gp_processor;
    if (processor != nullptr && processor->send(marker) == 0) return;
    marker.free(); // shut-down: nothing is handled any more
    std::lock_guard<std::mutex> lock(state.mutex);
    state.marker_due = false;
}

// Links the endpoint when its awaited acceptance is matched, unless the connection it was asked
// on has gone since or an unlink sent after it outdated it; answers the acceptance of a request
// whose await gave up.
class Link_watch : public Reply_watch {
public:
    // `marker`: the type of the acceptance's marker, or null for none.
    Link_watch(std::shared_ptr<Link_state> state, unsigned epoch, unsigned unlinks, EMsg accept, EMsg marker)
        : state_(std::move(state)), epoch_(epoch), unlinks_(unlinks), accept_(accept), marker_(marker) {}

    // On the relay thread, so the marker enters the pipe behind everything that arrived earlier.
    void stored(Packet const* reply) override {
        if (reply->header.type != accept_ || reply->header.error != 0) return;
        Token marker = make_marker(reply, marker_);
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (state_->epoch != epoch_) {
                marker.free();
                return;
            }
            if (state_->unlinks != unlinks_) {
                outdated_ = true;
                outdated_code_ = state_->unlink_code;
                marker.free();
                return;
            }
            made_ = !state_->linked.load();
            if (made_) state_->accepted = accept_;
            state_->linked = true;
            if (!note_marker(*state_, marker, reply)) return;
        }
        send_marker(*state_, marker);
    }

    bool keeps_late() const override { return true; }

    // Nobody awaits this acceptance. While a link of the same run stands, the stub holds that one
    // link: it stays, marked as an awaited acceptance would be. Otherwise the stub is told to drop
    // it, and that unlink outdates every acceptance still to come for requests sent before it.
    void late(Packet const* reply, std::function<void()> const& answer) override {
        if (reply->header.type != accept_ || reply->header.error != 0) return answer();
        std::lock_guard<std::mutex> sending(state_->send_mutex);
        Token marker = make_marker(reply, marker_);
        bool cancel = false, mark = false;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (state_->epoch != epoch_) {
                cancel = true; // not this connection's
            } else if (state_->unlinks != unlinks_) {
                // An unlink sent after the request ends this link at the stub already.
            } else if (!state_->linked.load()) {
                cancel = true;
                ++state_->unlinks;
                state_->unlink_code = QUON_ERR_REMOTE_TIMEOUT_;
            } else {
                mark = note_marker(*state_, marker, reply);
            }
        }
        if (mark)
            send_marker(*state_, marker);
        else
            marker.free();
        if (cancel) answer();
    }

    // True when an acceptance of this request still stands for the current connection.
    bool current() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->epoch == epoch_;
    }
    // After stored(): outdated by an unlink sent after the request (with the result to report), or
    // the acceptance that made the link, rather than one that found it standing.
    bool outdated(int* code) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        *code = outdated_code_;
        return outdated_;
    }
    bool made() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return made_;
    }
    EMsg accept() const { return accept_; }

private:
    std::shared_ptr<Link_state> state_;
    unsigned epoch_;
    unsigned unlinks_;
    EMsg accept_;
    EMsg marker_;
    // Under state_->mutex.
    bool outdated_ = false;
    int outdated_code_ = 0;
    bool made_ = false;
};

// The end of a busy request's pause: a copy of its refusal, marked as this host's, re-enters the
// processor's pipe once, and so the endpoint's queue, where it is re-linked.
class Relink_due : public Periodic_task {
public:
    explicit Relink_due(Token copy) : copy_(copy) {}
    ~Relink_due() override { copy_.free(); } // forgotten by a shut-down, or never scheduled

    void tick() override {
        Token copy;
        uint64_t key = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (fired_) return;
            fired_ = true;
            copy = copy_;
            copy_.reset();
            key = key_;
        }
        periodic_timer().remove(key);
        // Ticks end before the processor goes.
        Quon_processor* processor = gp_processor;
        if (processor == nullptr || processor->send(copy) != 0) copy.free();
    }
    // The schedule's key, once add() returned; the first tick may have come already.
    void keyed(uint64_t key) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!fired_) {
                key_ = key;
                return;
            }
        }
        periodic_timer().remove(key);
    }

private:
    std::mutex mutex_;
    Token copy_;
    bool fired_ = false;
    uint64_t key_ = 0;
};

// A delegated link request's path: its number is noted before the request leaves, so its reply
// (which may be handled before send_request returns) is known as one that was asked for. Used
// under Link_state::send_mutex.
class Delegated_path : public Proxy_path {
public:
    Delegated_path(_Proxy_method* endpoint, std::shared_ptr<Link_state> const& state, steady_clock::time_point sent,
                   double budget)
        : Proxy_path(endpoint), state_(state), sent_(sent), budget_(budget) {}
    unsigned short number() override {
        number_ = Proxy_path::number();
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto& asked = state_->delegated;
        // Requests whose replies never came (timed out) must not make the list grow for ever.
        if (asked.size() >= c_delegated_kept) asked.erase(asked.begin());
        Link_state::Asked entry;
        entry.number = number_;
        entry.epoch = state_->epoch;
        entry.unlinks = state_->unlinks;
        entry.sent = sent_;
        entry.budget = budget_;
        asked.push_back(entry);
        return number_;
    }
    // The request did not go out.
    void forget() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto& asked = state_->delegated;
        auto found = std::find_if(asked.begin(), asked.end(),
                                  [this](Link_state::Asked const& a) { return a.number == number_; });
        if (found != asked.end()) asked.erase(found);
    }

private:
    static constexpr std::size_t c_delegated_kept = 64;
    std::shared_ptr<Link_state> const& state_;
    steady_clock::time_point sent_;
    double budget_;
    unsigned short number_ = 0;
};

} // namespace

Proxy_link_method::Proxy_link_method(_Proxy* core_, unsigned short id_, enum_interface_kind kind_, EMsg unlink_type)
    : _Proxy_method(core_, id_, kind_), unlink_type_(unlink_type), state_(std::make_shared<Link_state>()) {}

Proxy_link_method::~Proxy_link_method() = default;

int Proxy_link_method::delegate_link(EMsg type, unsigned short* msg_num, double timeout) {
    return send_delegated(type, msg_num, timeout, steady_clock::now());
}

int Proxy_link_method::send_delegated(EMsg type, unsigned short* msg_num, double budget,
                                      steady_clock::time_point now) {
    // The number is the only handle on the reply: without a place for it nothing goes out.
    if (msg_num == nullptr) return QUON_ERR_OBJECT_IS_NOT_EXIST_;
    Shared_entry library;
    if (!library) return QUON_ERR_IS_NOT_CREATED_;
    int err = request_ready(core);
    if (err != 0) return err;
    if (state_->linked.load()) return QUON_ERR_ALREADY_CONNECTED_;
    std::lock_guard<std::mutex> sending(state_->send_mutex);
    Delegated_path path(this, state_, now, budget);
    err = send_request(path, type, msg_num, nullptr, 0, budget, now, nullptr);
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
    // A marker keeps its place only in the endpoint's own queue. One attached after the start has
    // none until the next start (its messages run side by side), and gets no marker.
    EMsg marker = stub_unlink_of(accept);
    Transaction queue = 0;
    if (marker != EMsg::null && (!trans_listen_type_to_transaction(marker, &queue) ||
                                 processor->qbuffers.find(Msg_addr(core->stub_address().port, id, queue)) == nullptr))
        marker = EMsg::null;
    std::lock_guard<std::mutex> sending(state_->send_mutex);
    unsigned epoch = 0, unlinks = 0;
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        epoch = state_->epoch;
        unlinks = state_->unlinks;
    }
    auto* promise = new Promise();
    promise->record = new Return_record(timeout, core);
    promise->record->watch = std::make_shared<Link_watch>(state_, epoch, unlinks, accept, marker);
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
    if (result == 0 && packet != nullptr && watch != nullptr && packet->header.type == watch->accept()) {
        int outdated_by = 0;
        if (!watch->current())
            result = QUON_ERR_DISCONNECTED_TCP_; // accepted on a connection that is gone
        else if (watch->outdated(&outdated_by))
            result = outdated_by; // an unlink sent after the request ended it at the stub
        else if (watch->made())
            result = take_link(packet);
        // else: a link made by another acceptance stood already; this one changed nothing
    }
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
    std::unique_lock<std::mutex> sending(state_->send_mutex, std::defer_lock);
    if (send) sending.lock();
    bool was = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!send) {
            ++state_->epoch;
            state_->marker_due = false; // the queue goes with the connection
        }
        was = state_->linked.exchange(false);
        if (was && send) {
            ++state_->unlinks;
            state_->unlink_code = 0;
        }
        link_left();
    }
    if (!send && g_link_epoch_ended != nullptr) g_link_epoch_ended(id);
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
    std::lock_guard<std::mutex> sending(state_->send_mutex);
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Ended meanwhile (by the stub, the loss, or an unlink): it was a link, and is over.
        if (!state_->linked.load()) return 0;
        err = link_taken(reply);
        if (err == 0) return 0;
        state_->linked = false;
        ++state_->unlinks;
        state_->unlink_code = err;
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
    bool due = packet->marker != 0; // the copy of a busy refusal, back after the pause
    Link_state::Asked asked;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto& list = state_->delegated;
        auto found = std::find_if(list.begin(), list.end(), [packet, due](Link_state::Asked const& a) {
            return a.number == packet->header.msg_num && a.due == due;
        });
        if (found == list.end()) return; // never asked for: a peer's forgery links nothing
        asked = *found;
        list.erase(found);
    }
    if (due) {
        Library_unlocked unlocked(gp_processor);
        packet->update_packet_time_and_return_timeout();
        if (relink_now(msg_family(packet->header.type).request, asked, &result)) return;
        if (!busy.retired()) linked_reply(packet->header.msg_num, result, packet->elapsed);
        return;
    }
    if (result == 0) {
        bool refused_by_kind = false;
        std::lock_guard<std::mutex> sending(state_->send_mutex);
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (asked.epoch != state_->epoch || !core->is_live()) {
                // Accepted on a connection that is gone: it links nothing on this one.
                result = QUON_ERR_DISCONNECTED_TCP_;
            } else if (asked.unlinks != state_->unlinks) {
                // An unlink sent after the request ended this link at the stub.
                result = state_->unlink_code;
            } else if (!state_->linked.load()) {
                state_->accepted = packet->header.type;
                state_->linked = true;
                result = link_taken(packet);
                if (result != 0) {
                    state_->linked = false;
                    ++state_->unlinks;
                    state_->unlink_code = result;
                    link_left();
                    refused_by_kind = true;
                }
            }
            // else: the stub holds one link per proxy, and this one stands already
        }
        if (refused_by_kind) send_unlink();
    }
    Library_unlocked unlocked(gp_processor);
    packet->update_packet_time_and_return_timeout();
    if (result == QUON_ERR_BUSY_ && relink(msg_family(packet->header.type).request, asked, packet, &result)) return;
    if (!busy.retired()) linked_reply(packet->header.msg_num, result, packet->elapsed);
}

namespace {

double budget_left(Link_state::Asked const& asked) {
    return asked.budget - std::chrono::duration<double>(steady_clock::now() - asked.sent).count();
}

} // namespace

bool Proxy_link_method::relink(EMsg type, Link_state::Asked const& refused, Packet const* refusal, int* code) {
    // The chain lives on the refused request's own budget, whatever the refusal carried; a budget
    // too short for the pause and another try ends it here.
    if (budget_left(refused) <= c_relink_pause) return false;
    if (schedule_relink(refused, refusal)) return true;
    // No block for the copy, or the timer is stopped: the pause is waited out here.
    std::this_thread::sleep_for(std::chrono::duration<double>(c_relink_pause));
    return relink_now(type, refused, code);
}

bool Proxy_link_method::schedule_relink(Link_state::Asked refused, Packet const* refusal) {
    Token copy;
    if (eproc_alloc_header(&copy) != 0) return false;
    Packet* packet = copy.get_header_packet();
    *packet = *refusal;
    packet->header.data_size = 0;
    packet->marker = 1;
    refused.due = true;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->delegated.push_back(refused);
    }
    auto task = std::make_shared<Relink_due>(copy);
    uint64_t key = periodic_timer().add(task, c_relink_pause);
    if (key != 0) {
        task->keyed(key);
        return true;
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto& list = state_->delegated;
    auto found = std::find_if(list.begin(), list.end(), [&refused](Link_state::Asked const& a) {
        return a.number == refused.number && a.due;
    });
    if (found != list.end()) list.erase(found);
    return false; // the task frees the copy
}

bool Proxy_link_method::relink_now(EMsg type, Link_state::Asked const& refused, int* code) {
    double budget = budget_left(refused);
    if (budget <= 0.0 || busy.retired()) return false;
    unsigned short scratch = 0;
    int err = send_delegated(type, &scratch, budget, steady_clock::now());
    if (err == 0) return true;
    *code = err;
    return false;
}

} // namespace Quon36

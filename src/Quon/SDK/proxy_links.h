// The proxy's half of the link protocol that event, command and information endpoints share:
// link requests in both forms, the await, the re-link of a request the stub was too busy to
// take, the proxy's unlink, the stub's unlink and the loss of the connection. A kind plugs in
// its callbacks and its message types.
//
// The link is taken from the moment the stub's acceptance arrives: an awaited acceptance is
// seen by the relay thread that matches it (before the stub's first notification can follow it),
// a delegated one comes through the endpoint's serial queue ahead of the notifications. Every
// loss or forced end counts one more connection epoch; an acceptance of an older epoch links
// nothing and its await reports QUON_ERR_DISCONNECTED_TCP_.
//
// An awaited acceptance thus overtakes a stub's unlink that arrived before it and still waits in
// the endpoint's queue. The relay thread enters a marker in that queue behind it (the kind's stub
// unlink type, marked as this host's); until the marker is handled, a stub's unlink ended an
// older link and ends nothing now. An endpoint without a queue of its own gets no marker.
//
// The stub takes this proxy's link requests and unlinks in the order they were sent, and keeps one
// link per proxy however often it was accepted. So every unlink the proxy sends (the
// application's, the one that cancels an acceptance nobody awaits any more, the one after a kind's
// own refusal) outdates the acceptances of all requests sent before it: they link nothing here. A
// request's place among the unlinks is taken under Link_state::send_mutex together with its send.
// An acceptance that comes while a link of the same run stands is that same link at the stub: it
// changes nothing here, and one that comes after its await gave up is kept rather than cancelled.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "src/Quon/Quon_processor/reply.h"
#include "src/Quon/SDK/Proxy/_Proxy.h"

namespace Quon36 {

// Shared by an endpoint and the records of its awaited links, which may outlive it.
struct Link_state {
    // Held across a request's or an unlink's count and its send, so their order on the wire is the
    // order of the counts. Outer to `mutex` and to the reply table's locks.
    std::mutex send_mutex;
    std::mutex mutex;
    std::atomic<bool> linked{false};
    unsigned epoch = 0; // under mutex
    // Under mutex: the unlinks this proxy sent, and the result an acceptance they outdated reports
    // (0 after the application's own unlink).
    unsigned unlinks = 0;
    int unlink_code = 0;
    // The return type of the acceptance that made the current (or the last) link.
    std::atomic<EMsg> accepted{EMsg::null};
    // Under mutex: an awaited acceptance's marker is still ahead in the endpoint's queue, and the
    // acceptance's message number, which the marker carries.
    bool marker_due = false;
    unsigned short marker_num = 0;
    // A delegated request still waiting for its reply: its number, the epoch and unlink count it
    // was sent in, and its own budget, which bounds a chain of re-links after refusals as busy.
    struct Asked {
        unsigned short number = 0;
        unsigned epoch = 0;
        unsigned unlinks = 0;
        steady_clock::time_point sent{};
        double budget = 0.0;
        // Refused as busy: the refusal's copy is on its way back through the endpoint's queue
        // for the re-link (a reply from the stub with this number is not this entry's).
        bool due = false;
    };
    // Under mutex: oldest first (a few at most). A reply to no number here was never asked for
    // and is dropped.
    std::vector<Asked> delegated;
};

class Proxy_link_method : public _Proxy_method {
public:
    Proxy_link_method(_Proxy* core_, unsigned short id_, enum_interface_kind kind_, EMsg unlink_type_);
    virtual ~Proxy_link_method();

    bool is_linked() const { return state_->linked.load(); }

    // Public operations' bodies; each takes the library lock shared itself.
    int delegate_link(EMsg type, unsigned short* msg_num, double timeout);
    // `accept` is the return type that links.
    Promise* async_link(EMsg type, EMsg accept, double timeout);
    int await_link_return(Promise* promise, double* elapsed);
    void unlink();

    // With `send` (the application's unlink) the stub is told; without (the core's forced end)
    // the link and any acceptance still on its way are dropped silently.
    void disconnect(bool send);

    // Dispatcher steps (listener thread, library lock held shared, released around callbacks):
    // the stub's unlink, an acceptance's marker, or the loss of the connection (a control
    // notice); a delegated reply.
    void adapter_disconnect(Token t);
    void adapter_delegate_on_link(Token t);

protected:
    virtual void linked_reply(unsigned short msg_num, int result, double elapsed) = 0;
    virtual void unlinked(int error) = 0;
    // For a kind whose link needs more than the stub's acceptance (a multicast membership).
    // Both run with Link_state::mutex held, so a join and the end of its link never cross.
    // link_taken: the link stands, on the thread that hands the acceptance over (the await, or
    // the delegated reply's dispatch); a code ends the link again, the stub is told by an unlink
    // and the code is the link's result. link_left: on every way out of a link, after it ended
    // (also when nothing was linked).
    virtual int link_taken(Packet const* reply) {
        (void)reply;
        return 0;
    }
    virtual void link_left() {}
    // The type of the proxy's unlink message.
    virtual EMsg unlink_type() const { return unlink_type_; }
    // For what a kind shares with threads that may outlive a dispatch (a periodic sender).
    std::shared_ptr<Link_state> const& link_state() const { return state_; }

private:
    // delegate_link's body on a budget that runs from `sent`.
    int send_delegated(EMsg type, unsigned short* msg_num, double budget, steady_clock::time_point sent);
    // A request refused with QUON_ERR_BUSY_: asked again after a pause within what is left of its
    // own budget; false when the chain ends here with *code to report. The pause runs on the
    // periodic timer, which hands a copy of the refusal back to the endpoint's queue when it is
    // over, so no listener waits it out.
    bool relink(EMsg type, Link_state::Asked const& refused, Packet const* refusal, int* code);
    bool schedule_relink(Link_state::Asked refused, Packet const* refusal);
    bool relink_now(EMsg type, Link_state::Asked const& refused, int* code);
    // link_taken for an acceptance: 0 (also when the link has ended meanwhile), or its code.
    int take_link(Packet const* reply);
    void send_unlink();

    EMsg unlink_type_;
    std::shared_ptr<Link_state> state_;
};

// For tests: runs on the thread of a core's forced end of a link endpoint, after the end counted
// a new connection epoch, with the endpoint's id and none of its locks held.
extern void (*g_link_epoch_ended)(unsigned short id);

// Pause before a request refused as busy is sent again.
constexpr double c_relink_pause = 0.02;

} // namespace Quon36

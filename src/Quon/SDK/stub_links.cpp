/*
 * Handles the stub's side of each proxy link: adapter_connect asks the kind's admit hook under
 * link_lock, then the application's decide without the library lock, then admit again under
 * link_lock before it enters the link in `links` and sends the reply within that same hold. The
 * proxy's unlink, the loss of a connection, the stub's own unlinks and the teardown all end in
 * remove, which erases the entry and calls ended under link_lock. Every dispatcher step is
 * bracketed by step_point for the test hook.
 */
#include "src/Quon/SDK/stub_links.h"

#include <cfloat>

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

// Null unless a test sets it; step_point checks it before it gives up the library lock.
void (*g_stub_link_step)(EMsg type, Address from, bool done) = nullptr;

namespace {

// Tells the test hook, without the library lock, so a hook that waits holds nobody up.
void step_point(EMsg type, Address from, bool done) {
    if (g_stub_link_step == nullptr) return;
    // The lock is released only when a hook is set, so a run without one keeps its shared hold
    // through the whole step.
    Library_unlocked unlocked(gp_processor);
    g_stub_link_step(type, from, done);
}

// The link key is built from the packet's source ip and port alone, so every request that arrives
// on one connection maps to the same link.
Address connection_of(Packet const* packet) { return Address(packet->src.ip, packet->src.port); }

} // namespace

Stub_link_method::Stub_link_method(_Stub* core_, unsigned short id_, enum_interface_kind kind_, EMsg unlink_type_)
    : _Stub_method(core_, id_, kind_), unlink_type(unlink_type_) {}

Stub_link_method::~Stub_link_method() = default;

// Returns whether a link existed; a second remove of the same address finds nothing and calls no
// hook, so each link ends once. The recursive mutex lets callers that already hold link_lock call
// it.
bool Stub_link_method::remove(Address from, Link_end why) {
    std::lock_guard<std::recursive_mutex> lock(link_lock);
    // Rebuilt from ip and port so that no other field of `from` takes part in the lookup.
    auto found = links.find(Address(from.ip, from.port));
    if (found == links.end()) return false;
    links.erase(found);
    // ended runs after the erase and still under link_lock, so a kind's hook sees the table
    // without this address.
    ended(Address(from.ip, from.port), why);
    return true;
}

void Stub_link_method::adapter_connect(Token request) {
    Packet* asked = request.get_header_packet();
    Address from = connection_of(asked);
    step_point(asked->header.type, from, false);
    Token reply;
    auto stopped = [this] { return !core->is_created(); };
    // The reply block is obtained before any decision, so an accepted link always has an answer to
    // send; `stopped` ends the attempt once the core is no longer created.
    if (!alloc_answer(asked, [&] { return reply.alloc_header(); }, stopped)) {
        step_point(asked->header.type, from, true);
        return; // the budget ran out first: no answer, no decision
    }
    std::string announced;
    Address named = stub_peer_address(asked, &announced);
    int result = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(link_lock);
        // The first admit refuses early, before the application is asked at all.
        result = admit(from, asked);
    }
    if (result == 0) {
        // An endpoint handed over by its destruction is no longer there to decide.
        result = QUON_ERR_NOT_SUPPORT_CODE_;
        Library_unlocked unlocked(gp_processor);
        // While the endpoint is retired, decide is never called and the proxy gets
        // QUON_ERR_NOT_SUPPORT_CODE_.
        if (!busy.retired()) result = decide(named, asked);
    }
    Packet* answer = reply.get_header_packet();
    *answer = *asked;
    // A request that carried data gets none back: the reply has no data block.
    answer->header.data_size = 0;
    if (result == 0) {
        std::lock_guard<std::recursive_mutex> lock(link_lock);
        // Asked again: another request of this proxy may have been linked while it decided.
        result = admit(from, asked);
        if (result == 0) {
            answer->backward_return_switch();
            // emplace leaves an existing entry and its handle untouched; added runs only for a
            // fresh entry, and only that fresh entry is undone when the send fails.
            bool added_here = links.emplace(from, asked->link).second;
            if (added_here) added(from, asked);
            // The send happens inside the same link_lock hold as the entry, so a loss handled in
            // the control queue either finds the link or comes after it has been undone.
            if (core->send(reply) != 0) {
                reply.free();
                // The connection is gone (its loss is out or about to be): no link outlives it.
                if (added_here) remove(from, Link_end::by_loss);
            }
        }
    }
    // Covers refusals from either admit and from decide; a failed send of an accepted reply leaves
    // result at 0 and does not reach here.
    if (result != 0) {
        answer->backward_error_switch(result);
        if (core->send(reply) != 0) reply.free();
    }
    step_point(asked->header.type, from, true);
}

void Stub_link_method::adapter_shutdown(Token message) {
    Packet* packet = message.get_header_packet();
    Address from = connection_of(packet);
    step_point(packet->header.type, from, false);
    // The link goes first, whether or not the application is told below.
    remove(from, Link_end::by_proxy);
    std::string announced;
    Address named = stub_peer_address(packet, &announced);
    int error = packet->header.error;
    // The proxy's error field is stored in g_last_error before the application's hook runs.
    g_last_error = error;
    {
        Library_unlocked unlocked(gp_processor);
        if (!busy.retired()) unlinked(named, error);
    }
    step_point(packet->header.type, from, true);
}

void Stub_link_method::adapter_shutdown(Address from, Token notice) {
    // A loss on a connection without a link ends here, and the application hears nothing.
    if (!remove(from, Link_end::by_loss)) return;
    int error = notice.get_header_packet()->header.error;
    g_last_error = error;
    Library_unlocked unlocked(gp_processor);
    if (!busy.retired()) unlinked(from, error);
}

void Stub_link_method::disconnect_one_client_object(Address to) {
    // A stub that is not started sends nothing and keeps its links.
    if (!core->is_created()) return;
    std::lock_guard<std::recursive_mutex> lock(link_lock);
    Address key(to.ip, to.port);
    if (links.count(key) == 0) return;
    // The unlink message goes out before the entry is removed, both within one link_lock hold.
    send_disconnect(key);
    remove(key, Link_end::by_stub);
}

void Stub_link_method::disconnect_all_client_object(bool send) {
    if (send && !core->is_created()) return;
    std::lock_guard<std::recursive_mutex> lock(link_lock);
    std::vector<Address> all;
    // The addresses are copied first because remove erases entries from `links`, which would break
    // an iteration over the map itself.
    for (auto const& entry : links) all.push_back(entry.first);
    for (Address a : all) {
        if (send) send_disconnect(a);
        remove(a, send ? Link_end::by_stub : Link_end::by_teardown);
    }
}

void Stub_link_method::send_disconnect(Address to) {
    Address self;
    // Without the core's own address no notice is built, and nothing is reported.
    if (core->get_address(&self) != 0) return;
    Token notice;
    notice.alloc_header_force();
    Packet* packet = notice.get_header_packet();
    packet->initialize_packet(::inet_addr(127, 0, 0, 1), steady_clock::now(), DBL_MAX);
    // Unlike send_notice, the message takes a fresh message number from the core; its type comes
    // from the unlink_message hook, which defaults to unlink_type.
    packet->initialize_header(0, core->get_msg_num(), unlink_message(to), id, 0);
    packet->set_to_proxy(Address(to.ip, to.port), self);
    if (core->send(notice) != 0) notice.free();
}

bool Stub_link_method::is_linked(Address a) {
    std::lock_guard<std::recursive_mutex> lock(link_lock);
    return links.count(Address(a.ip, a.port)) != 0;
}

std::size_t Stub_link_method::link_count() {
    std::lock_guard<std::recursive_mutex> lock(link_lock);
    return links.size();
}

std::vector<Address> Stub_link_method::linked() {
    std::lock_guard<std::recursive_mutex> lock(link_lock);
    std::vector<Address> all;
    for (auto const& entry : links) all.push_back(entry.first);
    return all;
}

} // namespace Quon36

// The stub's half of the link protocol that event, command and information endpoints share: the
// link request and its decision, the proxy's unlink, the loss of a proxy's connection, the stub's
// own unlinks and the teardown. A kind plugs in what differs through the virtual hooks.
//
// Order of one proxy's link messages: the core gives every link endpoint a serial queue of its id
// when the stub starts, so that proxy's link and unlink requests take effect in the order they
// arrived. The loss of a connection runs in the control queue instead; a link and the hand-over
// of its return to the relay are one step under link_lock, and the relay refuses every message to
// a connection once its loss notice is out, so a link handled after the loss is undone at once and
// a loss handled after the link finds it.
#pragma once

#include <mutex>
#include <map>
#include <vector>

#include "src/Quon/SDK/Stub/_Stub.h"

namespace Quon36 {

// How a link ended, for kinds whose tables depend on it.
enum class Link_end { by_proxy, by_loss, by_stub, by_teardown };

class Stub_link_method : public _Stub_method {
public:
    Stub_link_method(_Stub* core_, unsigned short id_, enum_interface_kind kind_, EMsg unlink_type_);
    virtual ~Stub_link_method();

    // Dispatcher steps: a listener thread with the library lock held shared, released around the
    // application's callbacks. The processor keeps the tokens.
    void adapter_connect(Token request);
    void adapter_shutdown(Token message);
    // The loss of the connection from `from` (control notice 0x8006; its error goes to on_unlink).
    void adapter_shutdown(Address from, Token notice);

    // The stub's unlinks (library lock held shared). Nothing while the stub is not started.
    void disconnect_one_client_object(Address to);
    // With `send` false (the stub's teardown) the links go without messages, whatever the state.
    void disconnect_all_client_object(bool send);
    // One unlink message of the kind to `to`; a failed send is not reported.
    void send_disconnect(Address to);

    bool is_linked(Address a);
    std::size_t link_count();
    // The linked addresses in address order (ids null).
    std::vector<Address> linked();

protected:
    // The application's decision; called without the library lock.
    virtual int decide(Address from, Packet const* request) = 0;
    // The application hears of a link ended by the proxy or by a loss; without the library lock.
    virtual void unlinked(Address from, int error) = 0;
    // A refusal the kind makes itself, before the application decides and again under link_lock
    // as the link is entered; 0 lets the request through.
    virtual int admit(Address, Packet const*) { return 0; }
    // A link entered or left; under link_lock.
    virtual void added(Address, Packet const*) {}
    virtual void removed(Address) {}
    virtual void ended(Address a, Link_end) { removed(a); }
    virtual EMsg unlink_message(Address) { return unlink_type; }

    EMsg unlink_type;
    std::recursive_mutex link_lock;
    // Connection addresses (ids null), each with the relay's handle of the connection its link
    // request came on, which this endpoint's messages to it carry.
    std::map<Address, uint32_t> links;

private:
    bool remove(Address from, Link_end why);
};

// For tests: runs at the start (done false) and the end (done true) of every link step of a stub
// link endpoint, on the listener thread, with the library lock held shared.
extern void (*g_stub_link_step)(EMsg type, Address from, bool done);

} // namespace Quon36

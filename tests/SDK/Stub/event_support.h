// A stub with one event endpoint that records every callback in one ordered log, and the raw
// proxy's side of linking to it, for the event tests of this directory.
#pragma once

#include "tests/SDK/Stub/stub_support.h"
#include "tests/support/gate.h"

#include <string>

#include "src/Quon/SDK/Stub/Event/_Stub_event.h"

namespace stub_test {

constexpr uint16_t c_event_id = 0x0321;
// Types the shared harness has no name for.
constexpr uint8_t t_event_connect = 64, t_event_connect_return = 65, t_event_connect_error_return = 66,
                  t_event_shutdown = 67, t_event_disconnect = 68, t_delegate_event_connect = 72,
                  t_delegate_event_connect_return = 73, t_delegate_event_connect_error_return = 74,
                  t_delegate_event_shutdown = 75;

struct Unlink_seen {
    Seen from;
    int last_error = 0; // get_last_error() inside on_unlink
};

class Event_stub : public Quon36::Stub_event {
public:
    explicit Event_stub(uint16_t id = c_event_id) : Quon36::Stub_event(id) {}
    ~Event_stub() override { stop(); }

    std::atomic<int> decision{0};
    // While set, on_link waits for it (with a deadline) before deciding.
    std::atomic<test_support::Gate*> hold{nullptr};

    int on_link(Address from, double, double remaining) override {
        links.add(seen(from));
        log.add("link " + std::to_string(from.port));
        remainders.add(remaining);
        if (test_support::Gate* g = hold.load()) g->wait();
        return decision;
    }
    void on_unlink(Address from, int error) override {
        int last = Quon36::get_last_error();
        log.add("unlink " + std::to_string(from.port));
        unlinks.add(Unlink_seen{seen(from, error), last});
    }
    void on_connect(Address proxy) override {
        connecting.add(proxy.port);
        if (test_support::Gate* g = connect_hold.load()) g->wait();
        connects.add(seen(proxy));
    }
    // Logged first: a test that waits for the disconnect then reads the whole log.
    void on_disconnect(Address proxy) override {
        log.add("disconnect " + std::to_string(proxy.port));
        disconnects.add(seen(proxy));
    }

    std::size_t link_count() { return impl->link_count(); }

    std::atomic<test_support::Gate*> connect_hold{nullptr};
    Recorder<Seen> links, connects, disconnects;
    Recorder<uint16_t> connecting;
    Recorder<Unlink_seen> unlinks;
    Recorder<std::string> log;
    Recorder<double> remainders;
};

inline Frame_fields link_fields(uint8_t type, uint16_t msg_num, uint16_t code = c_event_id, int32_t error = 0) {
    Frame_fields f;
    f.type = type;
    f.code = code;
    f.msg_num = msg_num;
    f.error = error;
    f.timeout = type == t_event_shutdown || type == t_delegate_event_shutdown ? c_word_infinite : c_word_10s;
    return f;
}

// Sends a link request and returns the reply (or nothing by the deadline).
inline std::optional<Frame> raw_link(Raw_client& c, uint16_t msg_num, uint8_t type = t_event_connect,
                                     uint16_t code = c_event_id) {
    if (!c.send(link_fields(type, msg_num, code))) return std::nullopt;
    return c.next();
}

// A linked raw proxy, after the stub heard of its connection.
inline Raw_client linked_client(Event_stub& stub, uint16_t port, uint16_t msg_num = 1) {
    std::size_t before = stub.connects.size();
    Raw_client c = Raw_client::connect(port);
    EXPECT_TRUE(stub.connects.wait_for(before + 1));
    auto reply = raw_link(c, msg_num);
    EXPECT_TRUE(reply.has_value());
    if (reply) {
        EXPECT_EQ(reply->type(), t_event_connect_return);
    }
    return c;
}

} // namespace stub_test

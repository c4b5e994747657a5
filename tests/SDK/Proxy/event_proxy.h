// An event proxy that records every callback, for the event tests of this directory.
#pragma once

#include "tests/SDK/Stub/event_support.h"

#include <string>

namespace proxy_event_support {

using namespace stub_test;

// Records one on_event call: `null` tells a null data pointer apart from non-null data of length
// zero, both of which leave `data` empty.
struct Event_seen {
    bool null = false;
    std::vector<uint8_t> data;
};

struct Link_reply {
    uint16_t msg_num = 0;
    int result = 0;
};

class Event_proxy : public Quon36::Proxy_event {
public:
    Event_proxy() : Quon36::Proxy_event(c_event_id) {}
    ~Event_proxy() override { stop(); }
    void on_connect() override { connects.add(1); }
    // Disconnects and unlinks also go into `log`, so a test can check the order in which the two
    // callbacks came.
    void on_disconnect() override {
        log.add("disconnect");
        disconnects.add(1);
    }
    void on_unlink(int error) override {
        log.add("unlink");
        unlinks.add(error);
    }
    // With a null pointer, `len` is not read and the copy is empty.
    void on_event(void const* data, unsigned len, double) override {
        auto const* b = static_cast<uint8_t const*>(data);
        events.add(Event_seen{data == nullptr, b == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(b, b + len)});
    }
    void on_link(unsigned short msg_num, int result, double) override { replies.add(Link_reply{msg_num, result}); }

    // `connects` records 1 per call, so its size counts the calls.
    Recorder<int> connects, disconnects, unlinks;
    Recorder<std::string> log;
    Recorder<Event_seen> events;
    Recorder<Link_reply> replies;
};

} // namespace proxy_event_support

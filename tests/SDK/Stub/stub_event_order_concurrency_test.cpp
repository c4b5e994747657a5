// One proxy's link, unlink and loss messages take effect in the order they happened, whichever
// listener runs them: the interleavings are forced with a step hook and gated callbacks.
#include "tests/SDK/Stub/event_support.h"

#include "src/Quon/INet_Relay/EPoll/relay.h"
#include "src/Quon/SDK/stub_links.h"

namespace stub_test {
namespace {

// Steps of the link endpoint as the hook reports them; a step of type `hold` waits at its start
// until a step of type `after` has ended, or `hold_limit` has passed.
struct Step_watch {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<uint8_t, int> ended;
    uint8_t hold = 0;
    uint8_t after = 0;
    int after_count = 0; // the hold lasts until `after` has ended this many times
    Clock::duration hold_limit = 1s;

    bool wait_ended(uint8_t type, int count, Clock::duration limit = c_deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return ended[type] >= count; });
    }
};

Step_watch* g_watch = nullptr;

void on_step(Quon36::EMsg type, Address, bool done) {
    Step_watch& w = *g_watch;
    auto t = static_cast<uint8_t>(type);
    std::unique_lock<std::mutex> lock(w.mutex);
    if (done) {
        ++w.ended[t];
        w.changed.notify_all();
    } else if (t == w.hold) {
        w.changed.wait_for(lock, w.hold_limit, [&] { return w.ended[w.after] >= w.after_count; });
    }
}

class Event_order_test : public Library_test {
protected:
    void SetUp() override {
        Library_test::SetUp();
        g_watch = &watch_;
        Quon36::g_stub_link_step = &on_step;
    }
    void TearDown() override {
        stub_.stop(); // no step runs after this
        Quon36::g_stub_link_step = nullptr;
        g_watch = nullptr;
        Library_test::TearDown();
    }

    Step_watch watch_;
    Event_stub stub_;
};

TEST_F(Event_order_test, AnUnlinkFollowedByALinkEndsLinked) {
    uint16_t port = start(stub_);
    Raw_client client = linked_client(stub_, port, 1);
    // The unlink is held at its start until the link behind it has ended, if it ever can.
    {
        std::lock_guard<std::mutex> lock(watch_.mutex);
        watch_.hold = t_event_shutdown;
        watch_.after = t_event_connect;
        watch_.after_count = watch_.ended[t_event_connect] + 1;
    }
    ASSERT_TRUE(client.send(link_fields(t_event_shutdown, 2)));
    ASSERT_TRUE(client.send(link_fields(t_event_connect, 3)));
    auto reply = client.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), t_event_connect_return);
    ASSERT_TRUE(watch_.wait_ended(t_event_shutdown, 1));
    ASSERT_TRUE(watch_.wait_ended(t_event_connect, 2));
    EXPECT_EQ(stub_.link_count(), 1u);
    ASSERT_EQ(stub_.notify("o", 1), 0);
    auto f = client.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type(), type::event);
}

TEST_F(Event_order_test, ALinkDecidedAfterItsConnectionsLossLeavesNothing) {
    test_support::Gate decide;
    stub_.hold = &decide;
    uint16_t port = start(stub_);
    Raw_client client = Raw_client::connect(port);
    ASSERT_TRUE(stub_.connects.wait_for(1));
    ASSERT_TRUE(client.send(link_fields(t_event_connect, 1)));
    ASSERT_TRUE(stub_.links.wait_for(1));
    client.reset();
    ASSERT_TRUE(stub_.disconnects.wait_for(1));
    decide.open();
    ASSERT_TRUE(watch_.wait_ended(t_event_connect, 1));
    EXPECT_EQ(stub_.link_count(), 0u);
    EXPECT_EQ(stub_.unlinks.size(), 0u);
}

TEST_F(Event_order_test, ALinkWhoseReturnCannotLeaveIsUndoneBeforeTheLossIsHandled) {
    test_support::Gate decide, admit;
    stub_.hold = &decide;
    uint16_t port = start(stub_);
    Raw_client a = Raw_client::connect(port);
    ASSERT_TRUE(stub_.connects.wait_for(1));
    ASSERT_TRUE(a.send(link_fields(t_event_connect, 1)));
    ASSERT_TRUE(stub_.links.wait_for(1));
    // A second proxy's arrival holds the control queue, so the first one's loss waits behind it.
    stub_.connect_hold = &admit;
    Raw_client b = Raw_client::connect(port);
    ASSERT_TRUE(stub_.connecting.wait_for(2));
    Address gone(loopback(), a.local_port());
    a.reset();
    // Until the relay refuses messages to that connection.
    auto refused = [&] {
        Quon36::Token probe;
        if (probe.alloc_header() != 0) return false;
        Quon36::Packet* p = probe.get_header_packet();
        p->initialize_packet(loopback(), std::chrono::steady_clock::now(), 1.0);
        p->initialize_header(0, 0, Quon36::EMsg::event_disconnect, 0x0999, 0);
        p->set_to_proxy(gone, Address(loopback(), port));
        if (Quon36::send_tcp_server(gone, probe, p) == 0) return false;
        probe.free();
        return true;
    };
    ASSERT_TRUE(eventually(refused));
    decide.open();
    ASSERT_TRUE(watch_.wait_ended(t_event_connect, 1));
    EXPECT_EQ(stub_.link_count(), 0u) << "the link outlived a return that never left";
    admit.open();
    ASSERT_TRUE(stub_.disconnects.wait_for(1));
    EXPECT_EQ(stub_.disconnects.items()[0].port, gone.port);
    EXPECT_EQ(stub_.unlinks.size(), 0u);
}

} // namespace
} // namespace stub_test

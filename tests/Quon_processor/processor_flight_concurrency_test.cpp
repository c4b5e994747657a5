// Lifetimes of stubs and proxies against dispatches in flight: unregistering never waits for a
// dispatch, the last dispatch hands the core over, queued messages of a gone target are released,
// and a deferred destruction waits for dispatches still running on other listeners.
#include "tests/Quon_processor/processor_support.h"

#include <future>

namespace proc_test {
namespace {

using namespace Quon36;

class Flight_test : public Processor_test {
protected:
    unsigned threads() const override { return 2; }

    void SetUp() override {
        Processor_test::SetUp();
        released_.clear();
        g_core_hooks.release_stub = [](_Stub* s) { record_release(s); };
        g_core_hooks.release_proxy = [](_Proxy* p) { record_release(p); };
    }

    static void record_release(void* target) {
        std::lock_guard<std::mutex> lock(released_mutex_);
        released_.push_back(target);
    }
    static std::vector<void*> released() {
        std::lock_guard<std::mutex> lock(released_mutex_);
        return released_;
    }

    int in_flight(void const* target) {
        std::shared_lock<std::shared_mutex> lock(gp_processor->mutex);
        return gp_processor->dispatches_in_flight(target);
    }

    // A call from a raw proxy to the stub.
    static bool send_call(Raw_peer& proxy, uint16_t msg_num) {
        Frame_fields f;
        f.type = 48;
        f.msg_num = msg_num;
        f.timeout = 0xFFFF;
        return proxy.send_frame(make_frame(f));
    }

    static std::mutex released_mutex_;
    static std::vector<void*> released_;
};

std::mutex Flight_test::released_mutex_;
std::vector<void*> Flight_test::released_;

// Blocks the dispatch of chosen messages until the test lets them go. Like a real dispatcher
// around an application callback, it releases the library lock while it waits.
struct Latch {
    std::promise<void> entered_promise, go_promise;
    std::shared_future<void> entered = entered_promise.get_future().share();
    std::shared_future<void> go = go_promise.get_future().share();

    void hold() {
        gp_processor->mutex.unlock_shared();
        entered_promise.set_value();
        go.wait_for(c_deadline);
        gp_processor->mutex.lock_shared();
    }
};

TEST_F(Flight_test, UnregisteringDuringADispatchLeavesTheCoreToTheLastDispatch) {
    _Stub* stub = fake_stub(1);
    Address a = add_stub(stub);
    static Latch* latch = nullptr;
    Latch l;
    latch = &l;
    cores().set_hook([](Dispatched const& d) {
        if (d.type == 48 && d.msg_num == 1) {
            latch->hold();
        }
    });
    Raw_peer proxy = connect_raw_proxy(a.port);
    ASSERT_TRUE(send_call(proxy, 1));
    ASSERT_EQ(l.entered.wait_for(c_deadline), std::future_status::ready);

    // The connection notice may still be finishing on the other listener.
    EXPECT_TRUE(eventually([&] { return in_flight(stub) == 1; }));
    within_deadline("destroy_stub beside a running dispatch", [&] { remove_stub(a); });
    EXPECT_TRUE(released().empty()) << "the core went while its dispatch still ran";

    l.go_promise.set_value();
    EXPECT_TRUE(eventually([&] { return released().size() == 1; }));
    EXPECT_EQ(released(), std::vector<void*>{stub});
    cores().set_hook(nullptr);
}

TEST_F(Flight_test, QueuedMessagesOfAGoneTargetAreReleasedNotDispatched) {
    _Stub* stub = fake_stub(2);
    Address a = add_stub(stub);
    msg_processing_by_serial_alone(Msg_addr(a.port, 7, tr_call));
    static Latch* latch = nullptr;
    Latch l;
    latch = &l;
    cores().set_hook([](Dispatched const& d) {
        if (d.type == 48 && d.msg_num == 1) {
            latch->hold();
        }
    });
    Raw_peer proxy = connect_raw_proxy(a.port);
    ASSERT_TRUE(send_call(proxy, 1));
    ASSERT_EQ(l.entered.wait_for(c_deadline), std::future_status::ready);
    for (uint16_t n = 2; n <= 4; ++n) ASSERT_TRUE(send_call(proxy, n));
    // All three wait in the serial queue behind the running dispatch.
    EXPECT_TRUE(eventually([&] { return in_flight(stub) == 4; }));

    remove_stub(a);
    l.go_promise.set_value();
    EXPECT_TRUE(eventually([&] { return released().size() == 1; }));
    EXPECT_EQ(cores().all(of_type(48)).size(), 1u) << "queued calls of a gone stub were dispatched";
    cores().set_hook(nullptr);
    msg_processing_by_parallel(Msg_addr(a.port, 7, tr_call));
}

TEST_F(Flight_test, DeferredDestructionWaitsForADispatchOnAnotherListener) {
    _Stub* stub = fake_stub(3);
    Address a = add_stub(stub);
    static Latch* latch = nullptr;
    static _Stub* deferring = nullptr;
    Latch l;
    latch = &l;
    deferring = stub;
    cores().set_hook([](Dispatched const& d) {
        if (d.type != 48) return;
        if (d.msg_num == 1) {
            latch->hold();
        } else if (d.msg_num == 2) {
            gp_processor->defer_destroy(deferring); // stopped from its own callback
        }
    });
    Raw_peer proxy = connect_raw_proxy(a.port);
    ASSERT_TRUE(send_call(proxy, 1));
    ASSERT_EQ(l.entered.wait_for(c_deadline), std::future_status::ready);
    ASSERT_TRUE(send_call(proxy, 2));
    ASSERT_TRUE(cores().wait_count([](Dispatched const& d) { return d.type == 48 && d.msg_num == 2; }, 1));
    // The other listener finished message 2 and ran the deferred pass: the stub still has a
    // dispatch under way, so it stays.
    EXPECT_TRUE(eventually([&] { return !gp_processor->destroy_pending() || in_flight(stub) == 1; }));
    EXPECT_TRUE(cores().destroyed().empty()) << "destroyed while another listener still dispatched for it";

    l.go_promise.set_value();
    EXPECT_TRUE(eventually([&] { return cores().destroyed().size() == 1; }));
    EXPECT_EQ(cores().destroyed(), std::vector<void*>{stub});
    cores().set_hook(nullptr);
}

} // namespace
} // namespace proc_test

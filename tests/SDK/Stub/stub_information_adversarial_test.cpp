// The stub's information endpoint against an awkward application: a stop made in one of its
// callbacks, and another thread's stop meeting it.
#include "tests/SDK/Stub/information_support.h"

namespace stub_test {
namespace {

using Information_adversarial_test = Library_test;

// Stops its stub from on_link.
class Self_stopping : public Info_stub {
public:
    // Stopped before this class goes: a listener may still be calling into the stub.
    ~Self_stopping() override { stop(); }
    int on_link(Address from, bool tcp, double elapsed, double timeout) override {
        int decision = Info_stub::on_link(from, tcp, elapsed, timeout);
        stopped.add(stop());
        return decision;
    }
    Recorder<int> stopped;
};

TEST_F(Information_adversarial_test, AStopAfterACallbacksOwnStopReturnsWithItsLinksGone) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Self_stopping stub;
        uint16_t port = start(stub);
        ASSERT_NE(port, 0);
        ASSERT_EQ(stub.write_text("kept"), 0);
        Raw_client first = Raw_client::connect(port);
        ASSERT_TRUE(stub.connects.wait_for(1));
        ASSERT_TRUE(first.send(info_fields(t_info_connect_udp, 1)));
        ASSERT_TRUE(stub.stopped.wait_for(1));
        // The callback's stop is deferred to the end of its dispatch; this one returns after it.
        stub.stop();
        EXPECT_TRUE(stub.tables_empty()) << "links outlived the stop";
    }
}

} // namespace
} // namespace stub_test

// The information proxy against a hostile or awkward application: links that end while one of
// its callbacks is still running.
#include "tests/SDK/Proxy/information_proxy.h"

namespace proxy_information_adversarial_test {
namespace {

using namespace proxy_information_support;

class Proxy_information_adversarial_test : public Information_test {};

// Stops itself from its first on_sync.
class Self_stopping : public Info_proxy {
public:
    // Stopped before this class goes: a listener may still be calling into the proxy.
    ~Self_stopping() override { stop(); }
    void on_sync(Quon36::Sync_model m, double e, double p, void const* d, unsigned l) override {
        Info_proxy::on_sync(m, e, p, d, l);
        stopped.add(stop());
    }
    Recorder<int> stopped;
};

TEST_F(Proxy_information_adversarial_test, AStopAfterACallbacksOwnStopReturnsWithTheGroupLeft) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        raw_wire::Raw_site site("advstop" + std::to_string(round));
        uint16_t port = site.listener.port();
        Self_stopping proxy;
        Raw_stub stub = connect_linked(site, proxy, false);
        ASSERT_TRUE(stub.ok());
        ASSERT_EQ(members(port), 1u);
        // A 118 too large for a datagram comes by TCP: no datagram to lose.
        ASSERT_TRUE(stub.send(datum(t_udp, 1, bytes("stop"))));
        ASSERT_TRUE(proxy.stopped.wait_for(1));
        // The callback's stop is deferred to the end of its dispatch; this one returns after it.
        proxy.stop();
        EXPECT_EQ(members(port), 0u) << "the group outlived the stop";
        EXPECT_EQ(Quon36::membership_holders(group_of(port, c_info_id), raw_wire::loopback(), stub_ip(), port), 0u);
    }
}

} // namespace
} // namespace proxy_information_adversarial_test

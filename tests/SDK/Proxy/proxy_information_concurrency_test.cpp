// The information proxy's link under crossing events: an acceptance and the stub's unlink in one
// breath, the application's unlink against the stub's, data from the group while the application
// reads and relinks. However they interleave, a link ends once and its membership goes with it.
#include "tests/SDK/Proxy/information_proxy.h"

#include <atomic>
#include <thread>

namespace proxy_information_concurrency_test {
namespace {

using namespace proxy_information_support;

class Proxy_information_race : public Information_test {};

constexpr int c_rounds = 20;

// The stub accepts and unlinks at once: whether the await joins before or after the unlink is
// handled, the group is left and on_unlink runs once per link.
TEST_F(Proxy_information_race, AnAcceptanceFollowedAtOnceByTheStubsUnlinkLeavesNothingJoined) {
    raw_wire::Raw_site site("inforace1");
    Info_proxy proxy;
    Raw_stub stub = connect(site, proxy);
    ASSERT_TRUE(stub.ok());
    uint16_t port = site.listener.port();
    for (int round = 0; round < c_rounds; ++round) {
        SCOPED_TRACE(round);
        bool delegated = round % 2 == 1;
        unsigned short n = 0;
        Quon36::Promise* promise = nullptr;
        if (delegated)
            ASSERT_EQ(proxy.delegate_link(&n, false, 10.0), 0);
        else
            promise = proxy.async_link(false, 10.0);
        auto asked = stub.next();
        ASSERT_TRUE(asked);
        ASSERT_TRUE(stub.answer_information_link(*asked));
        ASSERT_TRUE(stub.send(from_stub(t_disconnect_udp, static_cast<uint16_t>(round))));
        if (!delegated) {
            EXPECT_EQ(proxy.await_link_return(promise, nullptr), 0);
        }
        ASSERT_TRUE(proxy.unlinks.wait_for(static_cast<std::size_t>(round) + 1));
        EXPECT_TRUE(raw_wire::eventually([&] { return members(port) == 0; })) << "a join outlived its link";
        EXPECT_FALSE(proxy.is_linked());
    }
    EXPECT_EQ(proxy.unlinks.size(), static_cast<std::size_t>(c_rounds));
}

// The application unlinks while the stub does: the link ends once, with one message at most.
TEST_F(Proxy_information_race, TheApplicationsAndTheStubsUnlinkCrossing) {
    raw_wire::Raw_site site("inforace2");
    Info_proxy proxy;
    Raw_stub stub = connect(site, proxy);
    ASSERT_TRUE(stub.ok());
    uint16_t port = site.listener.port();
    std::size_t ended_by_stub = 0;
    for (int round = 0; round < c_rounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(link(stub, proxy, false));
        ASSERT_EQ(members(port), 1u);
        std::thread app([&] { proxy.unlink(); });
        ASSERT_TRUE(stub.send(from_stub(t_disconnect_udp, static_cast<uint16_t>(round))));
        app.join();
        // Either the proxy's 116 or nothing, then the marker's reply.
        unsigned short n = 0;
        ASSERT_EQ(proxy.delegate_link(&n, true, 10.0), 0);
        auto f = stub.next();
        ASSERT_TRUE(f);
        if (f->type() == t_shutdown_udp) f = stub.next();
        ASSERT_TRUE(f);
        ASSERT_EQ(f->type(), t_delegate_connect);
        ASSERT_TRUE(stub.answer_information_link(*f, 7));
        ASSERT_TRUE(proxy.replies.wait_for(static_cast<std::size_t>(round) + 1));
        ended_by_stub = proxy.unlinks.size();
        EXPECT_LE(ended_by_stub, static_cast<std::size_t>(round) + 1);
        EXPECT_EQ(members(port), 0u);
    }
    for (int e : proxy.unlinks.items()) EXPECT_EQ(e, 0);
}

// Datagrams from the group while the application reads, takes snapshots and relinks.
TEST_F(Proxy_information_race, GroupDataWhileTheApplicationReadsAndRelinks) {
    raw_wire::Raw_site site("inforace3");
    Info_proxy proxy;
    Raw_stub stub = connect_linked(site, proxy, false);
    ASSERT_TRUE(stub.ok());
    uint16_t port = site.listener.port();
    proxy.set_history_size(4);
    std::atomic<bool> done{false};
    std::thread sender_thread([&] {
        Stub_sender sender(port);
        for (uint16_t i = 1; i <= 2000 && !done.load(); ++i) sender.send(datum(t_udp, i, std::vector<uint8_t>(64, 'd')));
    });
    std::thread reader([&] {
        char buf[64];
        while (!done.load()) {
            unsigned len = sizeof buf;
            int r = proxy.read(buf, &len);
            EXPECT_TRUE(r == 0 || r == code::empty_history) << r;
            Quon36::History h(proxy.see_history(4));
            EXPECT_LE(h.size(), 4u);
        }
    });
    for (int round = 0; round < 5; ++round) {
        proxy.unlink();
        auto bye = stub.next();
        ASSERT_TRUE(bye);
        EXPECT_EQ(bye->type(), t_shutdown_udp);
        ASSERT_TRUE(link(stub, proxy, false));
    }
    done = true;
    sender_thread.join();
    reader.join();
    EXPECT_EQ(members(port), 1u);
    proxy.unlink();
    EXPECT_EQ(members(port), 0u);
}

} // namespace
} // namespace proxy_information_concurrency_test

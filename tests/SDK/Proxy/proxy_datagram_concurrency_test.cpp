// Datagram endpoints torn down while datagrams stream in: casts from several threads racing the
// destruction of the receiving endpoint and the stop of the sending stub.
#include "tests/SDK/Stub/stub_support.h"
#include "tests/support/raw_stub.h"

#include <memory>
#include <string>
#include <thread>

namespace proxy_datagram_concurrency_test {
namespace {

using namespace stub_test;

constexpr uint16_t c_id = 31;

// Outside the endpoint, so they can be read after it is gone.
std::atomic<int> g_received{0};
std::atomic<bool> g_destroyed{false};
std::atomic<int> g_after_destruction{0};

class Watched_proxy : public Quon36::Proxy {
public:
    ~Watched_proxy() override { stop(); }
    void on_connect() override { connects.add(1); }
    Recorder<int> connects;
};

class Counting_datagram : public Quon36::Proxy_datagram {
public:
    explicit Counting_datagram(Quon36::Proxy const& base) : Quon36::Proxy(base), Quon36::Proxy_datagram(c_id, base) {}
    ~Counting_datagram() override { stop(); }
    void on_datagram(Address, void const* data, unsigned len, double) override {
        if (g_destroyed.load()) g_after_destruction.fetch_add(1);
        if (data != nullptr && len == 64) g_received.fetch_add(1);
    }
};

using Datagram_race_test = Library_test;

TEST_F(Datagram_race_test, NoCallbackAfterTheEndpointIsGoneAndCastsEndCleanlyWithTheStub) {
    g_received = 0;
    g_destroyed = false;
    g_after_destruction = 0;
    Quon36::Stub service;
    Quon36::Stub_datagram sender(c_id, service);
    uint16_t const port = start(service, "dgrace");
    ASSERT_NE(port, 0);
    Watched_proxy base;
    auto endpoint = std::make_unique<Counting_datagram>(base);
    ASSERT_EQ(base.start(("u@127.0.0.1:" + std::to_string(port)).c_str()), 0);
    ASSERT_TRUE(base.connects.wait_for(1, c_connect_watchdog));

    constexpr int c_threads = 3, c_casts = 3000;
    std::atomic<int> odd{0};
    std::vector<std::thread> casters;
    for (int i = 0; i < c_threads; ++i) {
        casters.emplace_back([&] {
            std::vector<uint8_t> const data = pattern(64);
            for (int n = 0; n < c_casts; ++n) {
                int rc = sender.cast(loopback(), data.data(), 64);
                if (rc != 0 && rc != err::is_not_created) odd.fetch_add(1);
            }
        });
    }
    EXPECT_TRUE(eventually([] { return g_received.load() >= 50; })) << "datagrams did not arrive";
    endpoint.reset(); // an attached endpoint: stops the proxy on the way
    g_destroyed = true;
    EXPECT_EQ(service.stop(), 0);
    for (std::thread& t : casters) t.join();
    EXPECT_EQ(g_after_destruction.load(), 0) << "on_datagram ran after its endpoint was destroyed";
    EXPECT_EQ(odd.load(), 0) << "a cast gave a code other than 0 or QUON_ERR_IS_NOT_CREATED_";
    // Casts after the stop are refused; whether any came after it depends on the timing.
    EXPECT_EQ(sender.cast(loopback(), pattern(64).data(), 64), err::is_not_created);
}

} // namespace
} // namespace proxy_datagram_concurrency_test

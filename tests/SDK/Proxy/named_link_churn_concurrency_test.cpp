// A stub's callbacks to a proxy named by its name, and its events, while the connections they
// travel on come and go: stubs restarted on their own ports, proxies deleted from their own
// callbacks and replaced under the same name, and the library finalized with all of it in flight.
// Two proxies of one process share one name, each connected to its own stub, so a request that
// took the other stub's connection (a stale handle whose slot went to it) shows as a tag of the
// wrong stub.
#include "tests/SDK/Stub/stub_support.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace named_link_churn_test {
namespace {

using namespace stub_test;

constexpr uint16_t c_callback_id = 21;
constexpr uint16_t c_event_id = 5;
constexpr unsigned c_reply_max = 8;
constexpr char const* c_name = "twin";
constexpr auto c_watchdog = std::chrono::seconds(20);
// Every sender loop ends at this, whatever else happens.
constexpr auto c_run_limit = std::chrono::seconds(60);

// ---------------------------------------------------------------------------------------------
// Stubs: an event endpoint that owns the stub, and a callback endpoint on it
// ---------------------------------------------------------------------------------------------
class Asking : public Quon36::Stub_callback {
public:
    explicit Asking(Quon36::Stub const& s) : Quon36::Stub(s), Quon36::Stub_callback(c_callback_id, s) {}
    ~Asking() override { stop(); }
};

class Twin_stub : public Quon36::Stub_event {
public:
    Twin_stub() : Quon36::Stub_event(c_event_id), asking(*this) {}
    ~Twin_stub() override { stop(); }
    void on_connect(Address proxy) override { peer_ports.add(proxy.port); }
    Asking asking;
    Recorder<uint16_t> peer_ports;
};

// ---------------------------------------------------------------------------------------------
// Proxies: an event endpoint that owns the proxy (linked again on every connection) and a
// callback endpoint on it; what both receive is tallied by the tag the stub put first.
// ---------------------------------------------------------------------------------------------
struct Tally {
    std::atomic<int> mine{0};
    std::atomic<int> foreign{0};
    void count(void const* data, unsigned len, uint8_t tag) {
        if (len == 0 || data == nullptr) return;
        (*static_cast<uint8_t const*>(data) == tag ? mine : foreign).fetch_add(1);
    }
};

class Answering : public Quon36::Proxy_callback {
public:
    Answering(Quon36::Proxy const& p, uint8_t tag, Tally* tally)
        : Quon36::Proxy(p), Quon36::Proxy_callback(c_callback_id, c_reply_max, p), tag_(tag), tally_(tally) {}
    ~Answering() override { stop(); }
    int on_callback(void const* data, unsigned len, void* reply, unsigned* reply_len, double, double) override {
        tally_->count(data, len, tag_);
        std::memset(reply, tag_, c_reply_max);
        *reply_len = 1;
        if (inside) inside();
        return 0;
    }
    // Set before the proxy starts; runs last in every on_callback (the object may be gone after).
    std::function<void()> inside;

private:
    uint8_t tag_;
    Tally* tally_;
};

class Twin_proxy : public Quon36::Proxy_event {
public:
    // `connects`, outside the proxy, outlives it: the proxy may delete itself from a callback.
    Twin_proxy(uint8_t tag, Tally* tally, Recorder<int>* connects)
        : Quon36::Proxy_event(c_event_id),
          answering(*this, tag, tally),
          tag_(tag),
          tally_(tally),
          connects_(connects) {}
    ~Twin_proxy() override { stop(); }
    void on_connect() override {
        unsigned short msg = 0;
        delegate_link(&msg, 5.0);
        connects_->add(1);
        // Last: from here on a callback may delete the proxy.
        connected.store(true);
    }
    void on_event(void const* data, unsigned len, double) override { tally_->count(data, len, tag_); }
    bool start_to(uint16_t port) {
        return start((std::string(c_name) + "@127.0.0.1:" + std::to_string(port)).c_str()) == 0;
    }
    Answering answering;
    std::atomic<bool> connected{false};

private:
    uint8_t tag_;
    Tally* tally_;
    Recorder<int>* connects_;
};

// One callback from `stub` to the proxy named c_name, tagged `tag`: the code, and the reply's tag
// byte in *got (untouched without a reply).
int ask(Twin_stub& stub, uint8_t tag, uint32_t seq, uint8_t* got, double timeout = 1.0) {
    uint8_t data[5] = {tag, uint8_t(seq), uint8_t(seq >> 8), uint8_t(seq >> 16), uint8_t(seq >> 24)};
    uint8_t reply[c_reply_max] = {};
    unsigned len = sizeof reply;
    Quon36::Promise* p = stub.asking.async_callback(Address(0, 0, c_name), data, sizeof data, timeout);
    int code = stub.asking.await_return(p, reply, &len, nullptr);
    if (code == 0 && len > 0) *got = reply[0];
    return code;
}

// Asks and notifies from `stub` until `done` or the run limit; replies of the other tag counted.
struct Sender {
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> misrouted{0};
    std::vector<std::thread> threads;

    void run(Twin_stub& stub, uint8_t tag) {
        threads.emplace_back([this, &stub, tag] {
            auto const end = Clock::now() + c_run_limit;
            for (uint32_t seq = 0; !done.load() && Clock::now() < end; ++seq) {
                uint8_t got = tag;
                if (ask(stub, tag, seq, &got, 0.5) == 0) answered.fetch_add(1);
                if (got != tag) misrouted.fetch_add(1);
                uint8_t ev = tag;
                stub.notify(&ev, 1);
            }
        });
    }
    void stop() {
        done.store(true);
        for (auto& t : threads) t.join();
        threads.clear();
    }
    ~Sender() { stop(); }
};

class Named_link_churn_test : public Library_test {
protected:
    uint16_t stub_port = 0;

    // Both stubs started (on ports the system chooses, or on stub_port and the next) and each
    // twin connected (and linked) to its own.
    bool bring_up(Twin_stub* stubs, Twin_proxy** twins, Recorder<int>* connects, uint16_t* ports) {
        for (int k = 0; k < 2; ++k) {
            unsigned short port = stub_port == 0 ? 0 : static_cast<unsigned short>(stub_port + k);
            int err = stubs[k].start(k == 0 ? "s0" : "s1", &port);
            EXPECT_EQ(err, 0) << Quon36::get_err_str(err);
            ports[k] = err == 0 ? port : 0;
            if (ports[k] == 0 || !twins[k]->start_to(ports[k])) return false;
        }
        for (int k = 0; k < 2; ++k) {
            if (!connects[k].wait_for(1, c_watchdog)) return false;
        }
        return true;
    }

    // Nothing crossed: every answer carried its asker's tag and neither twin saw the other stub's
    // requests or events, while each saw some of its own.
    static void expect_apart(Sender const& sender, Tally const* tallies) {
        EXPECT_EQ(sender.misrouted.load(), 0);
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE("twin " + std::to_string(k));
            EXPECT_EQ(tallies[k].foreign.load(), 0) << "requests or events of the other stub";
            EXPECT_GT(tallies[k].mine.load(), 0);
        }
    }

    // Asks until the proxy of `tag` answers, within the watchdog.
    static bool answers_again(Twin_stub& stub, uint8_t tag) {
        auto const end = Clock::now() + c_watchdog;
        for (uint32_t seq = 0; Clock::now() < end; ++seq) {
            uint8_t got = 0xFF;
            if (ask(stub, tag, seq, &got) == 0) return got == tag;
        }
        return false;
    }

    // Each stub restarted on its own port in turn while both ask and notify by name: every
    // request and event reaches the twin of its own stub, and each stub's twin answers again
    // after each restart. The ports the stubs saw their twins connect from, in *peer_ports.
    void restart_rounds(int rounds, std::vector<uint16_t>* peer_ports) {
        Twin_stub stubs[2];
        Tally tallies[2];
        Recorder<int> connects[2];
        Twin_proxy twin0(0, &tallies[0], &connects[0]), twin1(1, &tallies[1], &connects[1]);
        Twin_proxy* twins[2] = {&twin0, &twin1};
        uint16_t ports[2] = {};
        ASSERT_TRUE(bring_up(stubs, twins, connects, ports));
        Sender sender;
        sender.run(stubs[0], 0);
        sender.run(stubs[1], 1);
        for (int round = 0; round < rounds; ++round) {
            int const k = round % 2;
            SCOPED_TRACE("round " + std::to_string(round));
            std::size_t const before = connects[k].size();
            ASSERT_EQ(stubs[k].stop(), 0);
            unsigned short port = ports[k];
            ASSERT_EQ(stubs[k].start(k == 0 ? "s0" : "s1", &port), 0);
            ASSERT_EQ(port, ports[k]);
            ASSERT_TRUE(connects[k].wait_for(before + 1, c_watchdog)) << "the twin never came back";
            ASSERT_TRUE(answers_again(stubs[k], uint8_t(k)));
        }
        sender.stop();
        expect_apart(sender, tallies);
        for (int k = 0; k < 2; ++k) {
            for (uint16_t p : stubs[k].peer_ports.items()) peer_ports->push_back(p);
        }
        EXPECT_GT(sender.answered.load(), 0);
    }
};

TEST_F(Named_link_churn_test, RestartsOnTheSamePortNeverCrossTwoStubsOfOneProxyName) {
    std::vector<uint16_t> peer_ports;
    restart_rounds(8, &peer_ports);
}

// This network namespace's outgoing connections limited to one local port: both twins connect
// from 127.0.0.1 at that port, to their two stubs, and after every restart come back from it.
class One_local_port_test : public Named_link_churn_test {
protected:
    static constexpr char const* c_range = "/proc/sys/net/ipv4/ip_local_port_range";
    static constexpr uint16_t c_port = 40000;

    void SetUp() override {
        // Only in a namespace of loopback alone: the range is the namespace's.
        int others = 0;
        {
            std::ifstream devices("/proc/net/dev");
            std::string line;
            while (std::getline(devices, line)) {
                auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = line.substr(0, colon);
                name.erase(0, name.find_first_not_of(' '));
                if (name != "lo") ++others;
            }
        }
        if (others != 0) GTEST_SKIP() << "not in a private network namespace";
        std::ifstream(c_range) >> low_ >> high_;
        ASSERT_TRUE(write_range(c_port, c_port)) << "the port range cannot be set here";
        // Outside the range, which the one port leaves to the twins.
        stub_port = c_port + 1000;
        Named_link_churn_test::SetUp();
    }
    void TearDown() override {
        Named_link_churn_test::TearDown();
        if (low_ != 0) write_range(low_, high_);
    }
    static bool write_range(unsigned low, unsigned high) {
        std::ofstream out(c_range);
        out << low << " " << high << "\n";
        out.close();
        return !out.fail();
    }
    unsigned low_ = 0, high_ = 0;
};

TEST_F(One_local_port_test, TwinsFromOneLocalPortStayApartAcrossRestarts) {
    std::vector<uint16_t> peer_ports;
    restart_rounds(8, &peer_ports);
    ASSERT_FALSE(peer_ports.empty());
    for (uint16_t p : peer_ports) EXPECT_EQ(p, c_port) << "a twin connected from another port";
}


// A twin deletes itself from its own callback while its stub keeps asking and notifying it by
// name; a new twin of the same name connects to the same stub each time, and the other stub's
// twin stays. No request or event crosses stubs, each new twin answers, and nothing is left.
TEST_F(Named_link_churn_test, ATwinDeletedFromItsCallbackAndReplacedUnderItsNameGetsOnlyItsStubs) {
    Twin_stub stubs[2];
    Tally tallies[2];
    constexpr int c_rounds = 10;
    // The first twin of stub 0, the steady twin of stub 1, then one for each new twin.
    std::vector<Recorder<int>> connects(c_rounds + 2);
    auto* first = new Twin_proxy(0, &tallies[0], &connects[0]);
    Twin_proxy steady(1, &tallies[1], &connects[1]);
    Twin_proxy* twins[2] = {first, &steady};
    uint16_t ports[2] = {};
    std::atomic<int> deleted{0};
    // Deletes `twin` on its third callback, once: the delete runs on a listener thread.
    auto arm = [&](Twin_proxy* twin) {
        auto calls = std::make_shared<std::atomic<int>>(0);
        twin->answering.inside = [twin, calls, &deleted] {
            if (twin->connected.load() && calls->fetch_add(1) == 2) {
                // The delete takes this function with it: only locals after it.
                std::atomic<int>* gone = &deleted;
                delete twin;
                gone->fetch_add(1);
            }
        };
    };
    arm(first);
    ASSERT_TRUE(bring_up(stubs, twins, connects.data(), ports));
    Sender sender;
    sender.run(stubs[0], 0);
    sender.run(stubs[1], 1);
    for (int round = 0; round < c_rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(eventually([&] { return deleted.load() == round + 1; }, c_watchdog))
            << "the twin never went";
        auto* next = new Twin_proxy(0, &tallies[0], &connects[round + 2]);
        if (round + 1 < c_rounds) arm(next);
        ASSERT_TRUE(next->start_to(ports[0]));
        ASSERT_TRUE(connects[round + 2].wait_for(1, c_watchdog)) << "the new twin never connected";
        if (round + 1 == c_rounds) {
            ASSERT_TRUE(answers_again(stubs[0], 0));
            sender.stop();
            delete next;
        }
    }
    sender.stop();
    expect_apart(sender, tallies);
}

// The library finalized while both stubs ask and notify their twins by name and the twins link:
// finalize returns within its deadline with nothing live, every sender comes back, and the
// threads and descriptors are those of before (checked by the fixture).
TEST_F(Named_link_churn_test, FinalizeWithNamedCallbacksAndEventsInFlightLeavesNothing) {
    auto stubs = std::make_unique<Twin_stub[]>(2);
    Tally tallies[2];
    Recorder<int> connects[2];
    auto twin0 = std::make_unique<Twin_proxy>(0, &tallies[0], &connects[0]);
    auto twin1 = std::make_unique<Twin_proxy>(1, &tallies[1], &connects[1]);
    Twin_proxy* twins[2] = {twin0.get(), twin1.get()};
    uint16_t ports[2] = {};
    ASSERT_TRUE(bring_up(stubs.get(), twins, connects, ports));
    Sender sender;
    for (int i = 0; i < 2; ++i) {
        sender.run(stubs[0], 0);
        sender.run(stubs[1], 1);
    }
    ASSERT_TRUE(eventually([&] { return sender.answered.load() >= 20; }, c_watchdog));
    finalize_checked();
    sender.stop();
    EXPECT_EQ(sender.misrouted.load(), 0);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(tallies[k].foreign.load(), 0);
    twin0.reset();
    twin1.reset();
    stubs.reset();
}

} // namespace
} // namespace named_link_churn_test

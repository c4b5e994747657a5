// UDP sockets under traffic: the last user leaving, and the relay stopping and finalising, while
// datagrams keep arriving and other threads keep queueing; several threads queueing at once.
#include "tests/INet_Relay/EPoll/relay_support.h"

#include <set>

namespace {

using namespace relay_test;
using namespace Quon36;

constexpr uint16_t c_flood_code = 0xF1;

// A raw socket that sends valid datagrams to 127.0.0.1:port as fast as it can, tagged with the
// current round in msg_num, until stopped.
class Flood {
public:
    explicit Flood(uint16_t port) : port_(port), socket_(Raw_udp::open(loopback(), 0)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Flood() { stop(); }
    void set_round(uint16_t round) { round_.store(round); }
    void stop() {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
        socket_.close();
    }
    bool ok() const { return socket_.ok(); }
    std::size_t sent() const { return sent_.load(); }

private:
    void run() {
        std::vector<uint8_t> data = pattern(64, 3);
        while (!stopping_.load()) {
            auto bytes = datagram_bytes(type::datagram, round_.load(), data, 0, c_flood_code);
            // The port may have no socket at the moment: a lost datagram is expected.
            if (socket_.send_to(loopback(), port_, bytes)) sent_.fetch_add(1);
        }
    }

    uint16_t port_;
    Raw_udp socket_;
    std::atomic<uint16_t> round_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

auto flood_round(uint16_t port, uint16_t round) {
    return [port, round](Received const& r) {
        return r.dst.port == port && r.code() == c_flood_code && r.msg_num() == round;
    };
}

// Queues datagrams to 127.0.0.1 at the port with send_udp, whether or not a socket exists.
class Queuer {
public:
    explicit Queuer(uint16_t port) : port_(port) {
        thread_ = std::thread([this] { run(); });
    }
    ~Queuer() { stop(); }
    void stop() {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    std::size_t taken() const { return taken_.load(); }
    std::size_t refused() const { return refused_.load(); }

private:
    void run() {
        uint16_t n = 0;
        while (!stopping_.load()) {
            ++n;
            Message_fields s = datagram_draft(loopback(), port_, type::datagram, n, pattern(n % 300));
            s.code = 0xF2;
            int rc = send_datagram(s);
            if (rc == 0)
                taken_.fetch_add(1);
            else if (rc == QUON_ERR_OBJECT_IS_NOT_EXIST_)
                refused_.fetch_add(1);
            else
                ADD_FAILURE() << "send_udp returned " << rc;
            // Paced, so the send queue does not outgrow what the socket can take.
            if (n % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    uint16_t port_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> taken_{0}, refused_{0};
    std::thread thread_;
};

class Udp_concurrency : public Relay_test {};

TEST_F(Udp_concurrency, LastUserLeavesWhileDatagramsArriveAndAreQueued) {
    constexpr int c_rounds = 300;
    uint16_t port = unused_udp_port();
    Address a(0, port);
    Flood flood(port);
    ASSERT_TRUE(flood.ok());
    Queuer queuer(port);
    for (int round = 1; round <= c_rounds; ++round) {
        auto tag = static_cast<uint16_t>(round);
        flood.set_round(tag);
        // Every other round the processor refuses, so the receive thread releases what it took.
        g_inbox.set_refuse(round % 2 == 0);
        ASSERT_EQ(add_udp(a), 0) << "round " << round;
        if (round % 3 == 0) {
            ASSERT_EQ(add_udp(a), 0); // a second user who leaves first
        }
        ASSERT_TRUE(g_inbox.wait_count(flood_round(port, tag), 1)) << "nothing arrived in round " << round;
        if (round % 3 == 0) del_udp(a);
        del_udp(a);
        ASSERT_TRUE(udp_port_free(port)) << "the socket outlived its last user in round " << round;
        if (round % 10 == 0) g_inbox.clear();
    }
    queuer.stop();
    flood.stop();
    g_inbox.set_refuse(false);
    EXPECT_GT(queuer.taken(), 0u);
    // The fixture checks that every datagram taken, queued or refused was released once.
}

TEST_F(Udp_concurrency, StopAndFinalizeWhileDatagramsArrive) {
    constexpr int c_rounds = 40;
    uint16_t port = unused_udp_port();
    Flood flood(port);
    ASSERT_TRUE(flood.ok());
    for (int round = 1; round <= c_rounds; ++round) {
        auto tag = static_cast<uint16_t>(round);
        flood.set_round(tag);
        ASSERT_EQ(add_udp(Address(0, port)), 0) << "round " << round; // the count was cleared by finalize_inet
        ASSERT_TRUE(g_inbox.wait_count(flood_round(port, tag), 1)) << "nothing arrived in round " << round;
        // Datagrams queued for sending are still there when the relay goes.
        for (uint16_t n = 0; n < 32; ++n)
            ASSERT_EQ(send_datagram(datagram_draft(loopback(), port, type::datagram, n, pattern(200))), 0);

        stop_relay(); // bounded by a deadline: a receive must never block the thread
        g_inbox.clear();
        finalize_inet();
        initialized_ = false;
        EXPECT_EQ(gp_memory->get_live_blocks(), base_blocks_) << "blocks left by finalize_inet in round " << round;
        EXPECT_TRUE(udp_port_free(port)) << "finalize_inet left the socket in round " << round;
        EXPECT_EQ(open_descriptors(), base_fds_ + 1) << "descriptors left by round " << round; // + the flood's

        ASSERT_EQ(initialize_inet(&Inbox::sdk), 0);
        initialized_ = true;
        start_inet();
        running_ = true;
    }
    flood.stop();
}

// Datagrams queued by several threads at once all arrive at the relay's own socket, or the
// system counts them as dropped; none arrives twice or with another datagram's header or data.
TEST_F(Udp_concurrency, DatagramsFromSeveralThreadsArriveOrAreAccountedFor) {
    constexpr int c_threads = 4;
    constexpr int c_each = 400;
    uint16_t port = unused_udp_port();
    ASSERT_EQ(add_udp(Address(0, port)), 0);
    Udp_counters before = read_udp_counters();
    ASSERT_TRUE(before.ok()) << "no UDP counters in /proc/net/snmp";

    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < c_threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < c_each; ++i) {
                Message_fields s = datagram_draft(loopback(), port, t % 2 ? type::datagram : type::ctrl_datagram,
                                                  static_cast<uint16_t>(i),
                                                  pattern(1 + (i * 37) % 1500, static_cast<uint32_t>(t * 1000 + i)));
                s.code = static_cast<uint16_t>(t);
                if (send_datagram(s) != 0) failures.fetch_add(1);
            }
        });
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(failures.load(), 0) << "send_udp refused datagrams for an open port";

    auto ours = [port](Received const& r) { return r.dst.port == port; };
    long long dropped = 0;
    bool settled = eventually([&] {
        Udp_counters now = read_udp_counters();
        dropped = now.in_errors - before.in_errors;
        return static_cast<long long>(g_inbox.count(ours)) + dropped >= c_threads * c_each;
    });
    std::vector<Received> got = g_inbox.all(ours);
    EXPECT_TRUE(settled) << got.size() << " delivered and " << dropped << " dropped of " << c_threads * c_each;
    EXPECT_EQ(static_cast<long long>(got.size()) + dropped, c_threads * c_each);

    std::set<std::pair<uint16_t, uint16_t>> seen;
    for (Received const& r : got) {
        int t = r.code();
        int i = r.msg_num();
        ASSERT_LT(t, c_threads);
        ASSERT_LT(i, c_each);
        EXPECT_TRUE(seen.insert({r.code(), r.msg_num()}).second) << "delivered twice: " << t << "/" << i;
        EXPECT_EQ(r.type(), t % 2 ? type::datagram : type::ctrl_datagram) << t << "/" << i;
        EXPECT_EQ(r.data, pattern(1 + (i * 37) % 1500, static_cast<uint32_t>(t * 1000 + i)))
            << "data of " << t << "/" << i << " is not its own";
    }
    del_udp(Address(0, port));
}

} // namespace

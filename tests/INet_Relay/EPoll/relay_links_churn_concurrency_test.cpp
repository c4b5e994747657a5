// Link handles and per-connection name pins under churn: short connections come and go (their
// handles reused by the next ones) while other threads send by stale and foreign handles, and
// housekeeping prunes pins; peers that send and close at once leave messages whose names must
// stay readable until the messages go, and then go too.
#include "tests/INet_Relay/EPoll/relay_support.h"

#include "src/Quon/INet_Relay/EPoll/relay_internal.h"

#include <array>
#include <random>

namespace {

using namespace relay_test;
using namespace Quon36;

// Every handle an arrival has carried, for senders to pick stale ones from.
constexpr std::size_t c_pool = 512;
std::array<std::atomic<uint32_t>, c_pool> g_handles{};
std::atomic<std::size_t> g_handle_count{0};

void remember_handle(Received const& r) {
    if (r.link == 0) return;
    g_handles[g_handle_count.fetch_add(1) % c_pool].store(r.link);
}

uint32_t any_handle(std::minstd_rand& rng) {
    std::size_t n = std::min(g_handle_count.load(), c_pool);
    return n == 0 ? 0 : g_handles[rng() % n].load();
}

// The key a message is meant for rides in its data, so a peer can tell one meant for another.
std::vector<uint8_t> key_bytes(uint16_t port) { return {uint8_t(port >> 8), uint8_t(port & 0xFF)}; }
uint16_t key_of(Frame const& f) { return f.data.size() == 2 ? uint16_t(f.data[0] << 8 | f.data[1]) : 0; }

class Link_churn : public Links_test {
protected:
    void SetUp() override {
        g_handle_count.store(0);
        Links_test::SetUp();
        g_inbox.set_hook(&remember_handle);
    }

    // An event for the proxy at `port`, by handle `handle`, sent as the stub would.
    int send_to_proxy(uint16_t port, uint32_t handle, uint16_t n) {
        Message_fields s;
        s.type = type::event;
        s.msg_num = n;
        s.data = key_bytes(port);
        s.src = Address(loopback(), stub_.port, stub_.id);
        s.dst = Address(loopback(), port);
        Token t = make_message(s);
        if (!t.has_header()) return -1;
        t.get_header_packet()->link = handle;
        int rc = send_tcp_server(s.dst, t, t.get_header_packet());
        if (rc != 0) t.free();
        return rc;
    }
};

// Connections of a few hundred short-lived proxies reuse one another's handles while senders use
// every handle ever seen on the keys of live and gone connections: each frame a peer reads was
// meant for it, and a steady peer gets every message that was taken for it, once, in order.
TEST_F(Link_churn, StaleHandlesNeverTakeAMessageToAnotherConnection) {
    constexpr int c_steady = 3;
    constexpr int c_churned = 200;
    constexpr int c_senders = 2;
    auto const give_up = Clock::now() + 40s;
    stub_ = open_stub();
    links_.resize(c_steady);
    for (int i = 0; i < c_steady; ++i) {
        ASSERT_TRUE(connect_raw_proxy(stub_, &links_[i], ("steady-" + std::to_string(i)).c_str()));
        ASSERT_TRUE(receive_barrier(links_[i]));
    }

    std::atomic<bool> churning{true};
    std::array<std::atomic<uint16_t>, 32> gone{};
    std::atomic<int> misrouted{0};
    std::atomic<int> churn_failures{0};
    std::array<std::atomic<uint32_t>, c_steady> taken{};
    std::array<std::atomic<uint32_t>, c_steady> read{};
    std::atomic<int> churned{0};
    std::thread churn([&] {
        for (int i = 0; i < c_churned && Clock::now() < give_up; ++i) {
            Link link;
            if (!connect_raw_proxy(stub_, &link, ("churn-" + std::to_string(i % 7)).c_str())) {
                churn_failures.fetch_add(1);
                break;
            }
            Frame_fields f;
            f.type = type::event;
            f.code = 0xC1;
            f.msg_num = uint16_t(i);
            link.peer.send_frame(make_frame(f));
            // Whatever already came is checked; the rest goes with the connection.
            while (!link.peer.quiet_for(0ms)) {
                auto frame = link.peer.read_frame(true, Clock::now() + 1s);
                if (!frame) break;
                if (key_of(*frame) != link.far.port) misrouted.fetch_add(1);
            }
            gone[i % gone.size()].store(link.far.port);
            churned.fetch_add(1);
            if (i % 2 == 0)
                link.peer.reset();
            else
                link.peer.close();
        }
        churning.store(false);
    });
    std::vector<std::thread> senders;
    for (int s = 0; s < c_senders; ++s) {
        senders.emplace_back([&, s] {
            std::minstd_rand rng(1234u + unsigned(s));
            uint16_t n = 0;
            while (churning.load()) {
                int j = int(rng() % c_steady);
                // A bounded backlog per steady peer: the senders race the churn, not the readers.
                if (taken[j].load() > read[j].load() + 64) {
                    std::this_thread::yield();
                    continue;
                }
                if (send_to_proxy(links_[j].far.port, any_handle(rng), ++n) == 0) taken[j].fetch_add(1);
                uint16_t port = gone[rng() % gone.size()].load();
                if (port != 0) send_to_proxy(port, any_handle(rng), ++n);
            }
        });
    }
    std::vector<std::thread> readers;
    std::atomic<bool> reading{true};
    for (int j = 0; j < c_steady; ++j) {
        readers.emplace_back([&, j] {
            while (reading.load() || !links_[j].peer.quiet_for(0ms)) {
                auto frame = links_[j].peer.read_frame(true, Clock::now() + 100ms);
                if (!frame && !links_[j].peer.quiet_for(0ms)) {
                    ADD_FAILURE() << "steady link " << j << " ended";
                    break;
                }
                if (!frame) continue;
                if (key_of(*frame) != links_[j].far.port) misrouted.fetch_add(1);
                read[j].fetch_add(1);
            }
        });
    }
    // The pins' housekeeping alone: the idle pass would end the steady links, which only read.
    std::thread keeper([&] {
        bool refuse = false;
        while (churning.load()) {
            prune_pins();
            g_inbox.set_refuse(refuse = !refuse);
            std::this_thread::yield();
        }
        g_inbox.set_refuse(false);
    });
    churn.join();
    for (auto& t : senders) t.join();
    keeper.join();
    EXPECT_EQ(churn_failures.load(), 0);
    EXPECT_EQ(churned.load(), c_churned) << "the churn did not finish in time";
    // Everything taken for a steady peer arrives: waited for by count, with a deadline.
    for (int j = 0; j < c_steady; ++j) {
        EXPECT_TRUE(eventually([&] { return read[j].load() >= taken[j].load(); }, 20s))
            << "steady link " << j << " read " << read[j].load() << " of " << taken[j].load();
    }
    reading.store(false);
    for (auto& t : readers) t.join();
    EXPECT_EQ(misrouted.load(), 0) << "frames read by a peer other than the one their key names";
    for (int j = 0; j < c_steady; ++j) EXPECT_EQ(read[j].load(), taken[j].load()) << "steady link " << j;
    EXPECT_GT(g_handle_count.load(), std::size_t(c_steady)) << "no churned connection carried a handle";
}

// Proxies that send and go at once, by an orderly close or a reset, while housekeeping prunes:
// the names their kept messages point at stay readable after the connections are released, and go
// once the messages do. Half of the messages are refused by the processor (their pin goes at once).
TEST_F(Link_churn, NamesOfKeptArrivalsOutliveTheirConnectionsThenGo) {
    struct Case {
        char const* what;
        bool reset;
    } const cases[] = {{"orderly close", false}, {"reset", true}};
    stub_ = open_stub();
    long const base_ids = live_ids();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        constexpr int c_peers = 120;
        constexpr int c_frames = 6;
        std::atomic<bool> storming{true};
        std::thread keeper([&] {
            bool refuse = false;
            while (storming.load()) {
                inet_interval_event();
                g_inbox.set_refuse(refuse = !refuse);
                std::this_thread::yield();
            }
            g_inbox.set_refuse(false);
        });
        std::vector<Link> peers(c_peers);
        for (int i = 0; i < c_peers; ++i) {
            std::string id = std::string(c.reset ? "reset-" : "closed-") + std::to_string(i);
            ASSERT_TRUE(connect_raw_proxy(stub_, &peers[i], id.c_str()));
            std::vector<uint8_t> burst;
            for (int k = 0; k < c_frames; ++k) {
                Frame_fields f;
                f.type = type::event;
                f.code = 0xD0;
                f.msg_num = uint16_t(i);
                auto b = make_frame(f).bytes();
                burst.insert(burst.end(), b.begin(), b.end());
            }
            ASSERT_TRUE(peers[i].peer.send_bytes(burst));
            if (c.reset)
                peers[i].peer.reset();
            else
                peers[i].peer.close();
        }
        EXPECT_TRUE(eventually([] { return live_tcp_records() == 0; }, 20s)) << "records left";
        storming.store(false);
        keeper.join();
        auto kept = g_inbox.all([](Received const& r) { return r.code() == 0xD0 && r.packet != nullptr; });
        if (!c.reset) {
            EXPECT_GT(kept.size(), 0u) << "no arrival was kept";
        }
        for (Received const& r : kept) {
            std::string want = std::string(c.reset ? "reset-" : "closed-") + std::to_string(r.msg_num());
            ASSERT_NE(r.packet->src.id, nullptr);
            EXPECT_STREQ(r.packet->src.id, want.c_str());
            ASSERT_NE(r.packet->dst.id, nullptr);
            EXPECT_STREQ(r.packet->dst.id, c_stub_name);
        }
        g_inbox.clear();
        EXPECT_TRUE(eventually([&] {
            inet_interval_event();
            return live_ids() <= base_ids;
        })) << live_ids() << " ids live, " << base_ids << " before the peers came";
    }
}

} // namespace

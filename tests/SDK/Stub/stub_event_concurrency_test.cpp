// Notifications from several application threads while raw proxies link, unlink and vanish and
// the stub unlinks everyone: every call returns, each proxy sees its copies in the order they
// were numbered, and the stub's stop leaves nothing behind.
#include "tests/SDK/Stub/event_support.h"

#include <thread>

namespace stub_test {
namespace {

using Event_churn_test = Library_test;

// Three raw proxies link and unlink thirty times each while two threads notify, and those threads
// also unlink every proxy from the stub's side, so a proxy may get t_event_disconnect in the
// middle of a round; each client counts only the event frames it sees.
TEST_F(Event_churn_test, NotifyUnderLinkChurnKeepsEachProxysCopiesInOrder) {
    Event_stub stub;
    uint16_t port = start(stub);
    constexpr int c_clients = 3, c_rounds = 30, c_notifiers = 2, c_max_notifications = 100000;
    std::atomic<bool> failed{false};
    std::atomic<int> clients_done{0};
    std::atomic<int> copies{0}, rounds_done{0}, linked_once{0};

    std::vector<std::thread> clients;
    for (int i = 0; i < c_clients; ++i) {
        clients.emplace_back([&, i] {
            Raw_client c = Raw_client::connect(port, "churn" + std::to_string(i));
            uint16_t msg = 1;
            for (int round = 0; round < c_rounds && !failed; ++round) {
                if (!c.send(link_fields(t_event_connect, msg++))) break;
                // Reset each round, so ordering is checked only within one link, never across an
                // unlink and a new link.
                int last = -1; // the last copy's number in this link, unwrapped
                bool linked = false;
                // At most 20 frames a round, each awaited for 200 ms; the first quiet 200 ms ends
                // the round early.
                for (int k = 0; k < 20; ++k) {
                    auto f = c.next(Clock::now() + 200ms);
                    if (!f) break;
                    // Only the round-0 link return counts, once per client, so linked_once reaches
                    // c_clients only when every proxy has been linked at least once.
                    if (f->type() == t_event_connect_return && !linked && round == 0) ++linked_once;
                    if (f->type() == t_event_connect_return) linked = true;
                    if (f->type() == t_event_disconnect) linked = false;
                    if (f->type() != type::event) continue;
                    int n = f->msg_num();
                    // The signed 16-bit difference lets numbering wrap: last 65534 then n 1 gives
                    // 3, which is forward, while a repeat gives 0 and fails.
                    if (last >= 0 && static_cast<int16_t>(n - last) <= 0) failed = true;
                    last = n;
                    ++copies;
                }
                (void)linked;
                if (!c.send(link_fields(t_event_shutdown, msg++))) break;
                ++rounds_done;
            }
            c.reset();
            ++clients_done;
        });
    }
    std::vector<std::thread> notifiers;
    std::atomic<int> bad_results{0};
    for (int t = 0; t < c_notifiers; ++t) {
        notifiers.emplace_back([&, t] {
            std::vector<uint8_t> data = pattern(32, t);
            // Notifications flow while the proxies churn, not before.
            if (!eventually([&] { return linked_once.load() == c_clients; })) return;
            // Notifying stops when every client thread has finished, or after c_max_notifications
            // calls if they never do.
            for (int n = 0; n < c_max_notifications && clients_done.load() < c_clients; ++n) {
                // Every seventh call sends a header alone; both forms must return 0 even while no
                // proxy is linked.
                int r = (n % 7 == 0) ? stub.notify() : stub.notify(data.data(), static_cast<unsigned>(data.size()));
                if (r != 0) ++bad_results;
                if (n % 500 == 499) stub.unlink_all_proxy();
            }
        });
    }
    // Notifiers are joined first; they end only once clients_done reaches c_clients, so the
    // clients finish meanwhile.
    for (auto& t : notifiers) t.join();
    for (auto& t : clients) t.join();
    EXPECT_EQ(bad_results.load(), 0);
    EXPECT_FALSE(failed.load()) << "a proxy saw copies out of their numbered order";
    EXPECT_EQ(clients_done.load(), c_clients);
    EXPECT_EQ(rounds_done.load(), c_clients * c_rounds);
    EXPECT_GT(copies.load(), 0);
    // Each client's reset closes its connection, and link_count is checked only after the stub has
    // reported all three losses.
    ASSERT_TRUE(stub.disconnects.wait_for(c_clients));
    EXPECT_EQ(stub.link_count(), 0u);
    ASSERT_EQ(stub.stop(), 0);
}

} // namespace
} // namespace stub_test

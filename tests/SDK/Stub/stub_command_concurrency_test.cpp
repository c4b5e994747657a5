// Values from several raw proxies at once while application threads take snapshots, read, change
// the history size and unlink; callbacks that unlink or stop; an endpoint destroyed while values
// arrive. Nothing overlaps that must not, every snapshot is in order, and nothing is left behind.
#include "tests/SDK/Stub/command_support.h"

#include <cstring>
#include <map>
#include <thread>

#include "src/Quon/Quon_processor/processor.h"
#include "tests/support/gate.h"

namespace stub_test {
namespace {

using Command_churn_test = Library_test;

std::string numbered(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%08d", n);
    return text;
}

int number_of(void const* data, unsigned len) {
    if (data == nullptr || len != 8) return -1;
    return std::atoi(std::string(static_cast<char const*>(data), len).c_str());
}

TEST_F(Command_churn_test, ValuesFromManyProxiesStayInOrderWhileTheApplicationReadsAndResizes) {
    Command_stub stub;
    stub.set_history_size(5);
    uint16_t port = start(stub);
    constexpr int c_clients = 4, c_values = 300;
    std::vector<Raw_client> clients;
    for (int i = 0; i < c_clients; ++i) clients.push_back(linked_command_client(stub, port, "p" + std::to_string(i)));

    std::atomic<bool> done{false};
    std::atomic<int> bad_snapshots{0}, bad_reads{0}, snapshots{0};
    std::vector<Address> addresses;
    for (Raw_client& c : clients) addresses.push_back(at(c));
    // Values go out only once the reader is under way, so the two overlap however fast either is.
    test_support::Gate reading;
    std::thread reader([&] {
        unsigned size = 5;
        while (!done) {
            for (Address a : addresses) {
                Quon36::History h(stub.see_history(a, 10));
                ++snapshots;
                if (h.size() > 5) ++bad_snapshots;
                for (unsigned i = 1; i < h.size(); ++i)
                    if (number_of(h[i - 1].data, h[i - 1].size) <= number_of(h[i].data, h[i].size)) ++bad_snapshots;
                char buf[8];
                unsigned len = 4;
                int r = stub.read(a, buf, &len);
                if (r != static_cast<int>(0xD0000004u) && !(r == static_cast<int>(0xC0000002u) && len == 8)) ++bad_reads;
            }
            size = size == 0 ? 5 : size - 1;
            stub.set_history_size(size);
            reading.open();
        }
    });
    std::vector<std::thread> senders;
    for (int i = 0; i < c_clients; ++i) {
        senders.emplace_back([&, i] {
            if (!reading.wait()) return;
            for (int n = 1; n <= c_values; ++n)
                if (!send_value(clients[i], numbered(n), static_cast<uint16_t>(n))) return;
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_TRUE(stub.syncs.wait_for(c_clients * c_values));
    done = true;
    reader.join();
    EXPECT_GT(snapshots.load(), 0);
    EXPECT_EQ(bad_snapshots.load(), 0) << "a snapshot out of order or longer than the size";
    EXPECT_EQ(bad_reads.load(), 0);
    EXPECT_EQ(stub.most_in_sync.load(), 1) << "one endpoint's values were handed over at once";
    std::map<uint16_t, int> last;
    for (Sync_seen const& s : stub.syncs.items()) {
        int n = number_of(s.data.data(), static_cast<unsigned>(s.data.size()));
        EXPECT_EQ(n, last[s.from.port] + 1) << "proxy " << s.from.port;
        last[s.from.port] = n;
    }
    stub.unlink(Address(0, 0, "p0"));
    clients[1].reset();
    ASSERT_TRUE(stub.unlinks.wait_for(1));
    stub.unlink_all_proxy();
    for (Address a : addresses) EXPECT_TRUE(stub.history(a).empty());
    EXPECT_EQ(stub.link_count(), 0u);
}

// A stub whose first on_sync waits until the test lets it go.
class Held_command_stub : public Command_stub {
public:
    // Stopped here, not by the base: a handler still in flight runs this class's on_sync.
    ~Held_command_stub() override {
        release.open();
        stop();
    }
    void on_sync(Address from, Quon36::Sync_model model, double t, double period, void const* data,
                 unsigned len) override {
        if (!first_done.exchange(true)) release.wait();
        Command_stub::on_sync(from, model, t, period, data, len);
    }
    std::atomic<bool> first_done{false};
    test_support::Gate release;
};

// A burst of reliable values from several proxies at once, far more than a pipe's worth, waits
// behind a busy handler; none is left out.
TEST_F(Command_churn_test, ABurstOfValuesFromManyProxiesWaitsBehindABusyHandlerAndAllArrive) {
    Held_command_stub stub;
    uint16_t port = start(stub);
    constexpr int c_clients = 6, c_values = 20000;
    std::vector<Raw_client> clients;
    for (int i = 0; i < c_clients; ++i) clients.push_back(linked_command_client(stub, port, "b" + std::to_string(i)));
    std::vector<std::thread> senders;
    for (int i = 0; i < c_clients; ++i) {
        senders.emplace_back([&, i] {
            std::vector<uint8_t> burst;
            for (int n = 1; n <= c_values; ++n) {
                Frame_fields f = command_fields(type::command_sync, static_cast<uint16_t>(n));
                f.timeout = c_word_infinite;
                f.data = bytes_of(numbered(n));
                std::vector<uint8_t> one = make_frame(f).bytes();
                burst.insert(burst.end(), one.begin(), one.end());
            }
            EXPECT_TRUE(clients[i].peer().send_bytes(burst.data(), burst.size(), Clock::now() + 3 * c_deadline));
        });
    }
    for (auto& t : senders) t.join();
    // Heartbeats keep the quiet connections within the idle limit however slow the machine.
    std::atomic<bool> beating{true};
    std::thread beats([&] {
        Frame_fields hb;
        hb.type = type::heartbeat;
        std::vector<uint8_t> const beat = make_frame(hb).bytes();
        while (beating.load()) {
            for (Raw_client& c : clients) c.peer().send_bytes(beat);
            for (int i = 0; i < 50 && beating.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    struct Stop_beats {
        std::atomic<bool>& on;
        std::thread& t;
        ~Stop_beats() {
            on = false;
            t.join();
        }
    } stop_beats{beating, beats};
    // All wait at once: the first in the handler, the rest in its queue.
    EXPECT_TRUE(eventually([&] {
        return Quon36::gp_processor->qbuffers.waiting_messages() + 1 >= std::size_t(c_clients) * c_values;
    }, 3 * c_deadline)) << Quon36::gp_processor->qbuffers.waiting_messages() << " values waiting";
    stub.release.open();
    EXPECT_TRUE(stub.syncs.wait_for(c_clients * c_values, 3 * c_deadline)) << stub.syncs.size() << " values arrived";
    std::map<uint16_t, int> last;
    std::size_t out_of_order = 0;
    for (Sync_seen const& s : stub.syncs.items()) {
        int n = number_of(s.data.data(), static_cast<unsigned>(s.data.size()));
        if (n != last[s.from.port] + 1) ++out_of_order;
        last[s.from.port] = n;
    }
    EXPECT_EQ(out_of_order, 0u);
}

struct Inside_case {
    char const* what;
    int action;
};

TEST_F(Command_churn_test, OnSyncMayUnlinkItsSenderOrStopTheStub) {
    Inside_case const cases[] = {
        {"unlink", Command_stub::unlink_sender},
        {"stop", Command_stub::stop_stub},
    };
    for (Inside_case const& c : cases) {
        SCOPED_TRACE(c.what);
        Command_stub stub;
        stub.set_history_size(3);
        uint16_t port = start(stub);
        Raw_client client = linked_command_client(stub, port);
        stub.inside = c.action;
        ASSERT_TRUE(send_value(client, numbered(1), 1));
        // The stop may close the connection under the later values.
        for (int n = 2; n <= 5; ++n) send_value(client, numbered(n), static_cast<uint16_t>(n));
        ASSERT_TRUE(stub.syncs.wait_for(1));
        if (c.action == Command_stub::unlink_sender) {
            auto bye = client.next();
            ASSERT_TRUE(bye);
            EXPECT_EQ(bye->type(), t_command_disconnect);
            EXPECT_TRUE(client.quiet_for(200ms));
            EXPECT_TRUE(stub.history(at(client)).empty()) << "values after the unlink were kept";
        } else {
            EXPECT_FALSE(client.next().has_value()) << "the stop ends the connection without a message";
            EXPECT_FALSE(stub.is_started());
        }
        EXPECT_EQ(stub.syncs.size(), 1u);
        EXPECT_EQ(stub.unlinks.size(), 0u);
    }
}

TEST_F(Command_churn_test, AnEndpointDestroyedWhileValuesArriveLeavesNothingBehind) {
    auto stub = std::make_unique<Command_stub>();
    stub->set_history_size(8);
    uint16_t port = start(*stub);
    constexpr int c_clients = 3;
    std::vector<Raw_client> clients;
    for (int i = 0; i < c_clients; ++i) clients.push_back(linked_command_client(*stub, port));
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    std::vector<uint8_t> block = pattern(2048);
    for (int i = 0; i < c_clients; ++i) {
        senders.emplace_back([&, i] {
            Frame_fields f = command_fields(type::command_sync, 1);
            f.timeout = c_word_infinite;
            f.data = block;
            for (int n = 0; n < 5000 && !stop; ++n) {
                f.msg_num = static_cast<uint16_t>(n + 1);
                if (!clients[i].send(f)) return;
            }
        });
    }
    ASSERT_TRUE(stub->syncs.wait_for(50));
    stub.reset();
    stop = true;
    for (auto& t : senders) t.join();
    // The blocks the histories held are counted when the library shuts down.
}

} // namespace
} // namespace stub_test

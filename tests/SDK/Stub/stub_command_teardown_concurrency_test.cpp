// A command stub's snapshots, reads and unlinks from several threads while raw proxies send
// values and the library shuts down and starts again under them.
#include "tests/SDK/Stub/command_support.h"

#include <set>
#include <shared_mutex>
#include <thread>

namespace stub_test {
namespace {

using Command_teardown_test = Library_test;

TEST_F(Command_teardown_test, SnapshotsReadsAndUnlinksMeetShutDownsAndRestarts) {
    Command_stub stub;
    stub.set_history_size(3);
    ::testing::internal::CaptureStdout(); // the store reports releases of handles it does not hold
    std::set<int> const read_codes = {0, static_cast<int>(0xD0000004u), static_cast<int>(0xC0000002u),
                                      Quon36::QUON_ERR_IS_NOT_CREATED_};
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, steps{0};
    std::vector<Address> from(2);
    std::mutex from_mutex;
    // In each round the users unlink only once the stub has taken a value of that round: unlinks
    // that all came first would leave nothing linked to take one. Shared: the users' unlinks still
    // meet each other.
    std::shared_mutex unlink_mutex;
    bool unlinks_on = false;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    std::vector<std::thread> users;
    for (int t = 0; t < 3; ++t) {
        users.emplace_back([&, t] {
            Quon36::History kept; // now and then held across a shut-down
            for (int i = 0; !done.load() && Clock::now() < deadline; ++i) {
                Address a;
                {
                    std::lock_guard<std::mutex> lock(from_mutex);
                    a = from[i % 2];
                }
                Quon36::History h(stub.see_history(a, 3));
                if (h.size() > 3) ++bad;
                if (i % 40 == t) kept = h;
                char buf[4];
                unsigned len = sizeof buf;
                if (read_codes.count(stub.read(a, buf, &len)) == 0) ++bad;
                if ((t == 2 && i % 200 == 199) || (t == 1 && i % 500 == 499)) {
                    std::shared_lock<std::shared_mutex> lock(unlink_mutex);
                    if (unlinks_on && t == 2) stub.unlink(a);
                    if (unlinks_on && t == 1) stub.unlink_all_proxy();
                }
                ++steps;
            }
        });
    }
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        {
            std::unique_lock<std::shared_mutex> lock(unlink_mutex);
            unlinks_on = false;
        }
        if (Quon36::gp_processor == nullptr) Quon36::initialize(threads(), 0, 0, udp_port_);
        uint16_t port = start(stub);
        ASSERT_NE(port, 0);
        std::vector<Raw_client> clients;
        for (int c = 0; c < 2; ++c) {
            clients.push_back(linked_command_client(stub, port, "p" + std::to_string(c)));
            std::lock_guard<std::mutex> lock(from_mutex);
            from[c] = at(clients.back());
        }
        std::size_t taken = stub.syncs.size();
        for (Raw_client& c : clients) send_value(c, "v1", 1);
        EXPECT_TRUE(stub.syncs.wait_for(taken + 1)) << "no value reached the stub";
        {
            std::unique_lock<std::shared_mutex> lock(unlink_mutex);
            unlinks_on = true;
        }
        int seen = steps.load(); // the users' unlinks may drop what follows
        for (int n = 2; n <= 200; ++n)
            for (Raw_client& c : clients) send_value(c, "v" + std::to_string(n), static_cast<uint16_t>(n));
        EXPECT_TRUE(raw_wire::eventually([&] { return steps.load() > seen + 200; }));
        Quon36::finalize(); // while values still arrive
    }
    done = true;
    for (auto& t : users) t.join();
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("ASSERT Failed"), std::string::npos);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(stub.syncs.size(), 0u);
}

} // namespace
} // namespace stub_test

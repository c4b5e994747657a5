// Thread names: the role and index as given, cut to the 15 characters the system keeps instead
// of being refused as too long.
#include <gtest/gtest.h>

#include <Sorvelin/_network>

#include <pthread.h>

#include <string>
#include <thread>

namespace {

TEST(Thread_name, RoleAndIndexAreCutToFifteenCharacters) {
    struct Case {
        char const* role;
        int index;
        char const* name;
    };
    Case const cases[] = {
        {"quon-timer", -1, "quon-timer"},
        {"quon-listen-", 0, "quon-listen-0"},
        {"quon-listen-", 123, "quon-listen-123"},
        {"quon-listen-", 1234, "quon-listen-123"},
        {"quon-a-long-role-name", -1, "quon-a-long-rol"},
        {"quon-a-long-role-name", 5, "quon-a-long-rol"},
        {"", 2147483647, "2147483647"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.role) + " " + std::to_string(c.index));
        // A fresh thread each time: a refused name would leave the previous one in place.
        std::string got;
        std::thread([&] {
            vq_name_thread(c.role, c.index);
            char name[64] = {};
            if (pthread_getname_np(pthread_self(), name, sizeof name) == 0) got = name;
        }).join();
        EXPECT_EQ(got, c.name);
    }
}

} // namespace

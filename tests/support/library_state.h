// Process state around a library start: the thread count to return to, and a shut-down that
// fails the test when message blocks are still live.
#pragma once

#include <gtest/gtest.h>

#include <Quon36/Quon>

#include <arpa/inet.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "tests/support/raw_wire.h"

namespace raw_wire {

// The thread count before the library starts. A runtime may add a helper thread of its own with
// the first thread the process creates (ThreadSanitizer does): make it exist before counting.
inline int baseline_threads() {
    int with_it = 0;
    std::thread([&] { with_it = thread_count(); }).join();
    // A joined thread may still be listed for a moment while it exits.
    eventually([&] { return thread_count() < with_it; });
    return thread_count();
}

// The library's threads as top -H and gdb list them: each name beginning "quon-" with how many
// threads of this process carry it (/proc/self/task/*/comm).
inline std::map<std::string, int> library_threads() {
    std::map<std::string, int> names;
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        // A thread that ended since the listing has no file left: it is no longer there.
        if (std::getline(comm, name) && name.rfind("quon-", 0) == 0) ++names[name];
    }
    ::closedir(d);
    return names;
}

// Shuts the library down; the block store reports on standard error any message block still
// live then, so nothing left in the pipe, a serial queue or a pending record may be forgotten.
inline void finalize_checked(std::chrono::seconds deadline = c_stop_deadline) {
    ::testing::internal::CaptureStderr();
    within_deadline("finalize", [] { Quon36::finalize(); }, deadline);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("still live"), std::string::npos) << said;
}

// Source-specific memberships of this network namespace as the kernel holds them
// (/proc/net/mcfilter): how many sockets include `source` for `group` (addresses in network
// order); a group and source pair that no socket holds counts 0. Without a group, every entry.
inline unsigned source_memberships(unsigned group = 0, unsigned source = 0) {
    FILE* f = std::fopen("/proc/net/mcfilter", "r");
    if (f == nullptr) return 0;
    char line[256];
    unsigned total = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        int index = 0;
        char device[32];
        unsigned mca = 0, src = 0;
        unsigned long inc = 0, exc = 0;
        if (std::sscanf(line, "%d %31s %x %x %lu %lu", &index, device, &mca, &src, &inc, &exc) != 6) continue;
        if (group == 0 || (mca == ntohl(group) && src == ntohl(source))) total += static_cast<unsigned>(inc);
    }
    std::fclose(f);
    return total;
}

} // namespace raw_wire

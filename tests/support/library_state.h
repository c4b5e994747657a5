// Process state around a library start: the thread count to return to, and a shut-down that
// fails the test when message blocks are still live.
#pragma once

#include <gtest/gtest.h>

#include <Quon36/Quon>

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

// Shuts the library down; the block store reports on standard error any message block still
// live then, so nothing left in the pipe, a serial queue or a pending record may be forgotten.
inline void finalize_checked() {
    ::testing::internal::CaptureStderr();
    within_deadline("finalize", [] { Quon36::finalize(); });
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("still live"), std::string::npos) << said;
}

} // namespace raw_wire

// The listeners' gate: a recursive lock with a deadline that takers spin for before they sleep.
// One holder at a time however many take it at once, its owner takes it again, others wait or
// time out, and a taker asleep on it is woken when it is let go.
#include <gtest/gtest.h>

#include "src/Quon/Quon_processor/processor.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace listen_gate_test {
namespace {

using Quon36::Listen_gate;
using Clock = std::chrono::steady_clock;

// Long enough for the slowest build; a taker that was never woken fails at it.
constexpr auto c_patience = std::chrono::seconds(20);

TEST(Listen_gate_test, OneHolderAtATimeAndNoTakerLeftAsleep) {
    constexpr int c_threads = 8;
    constexpr int c_rounds = 3000;
    Listen_gate gate;
    long counter = 0; // plain: two holders at once lose increments, and the sanitizer sees it
    std::atomic<int> inside{0}, overlaps{0}, timed_out{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < c_threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < c_rounds; ++i) {
                if (!gate.try_lock_until(Clock::now() + c_patience)) {
                    timed_out.fetch_add(1);
                    return;
                }
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                ++counter;
                // Now and then held long enough for the others to go to sleep on it.
                if ((i + t) % 500 == 0) {
                    auto until = Clock::now() + std::chrono::microseconds(200);
                    while (Clock::now() < until) {
                    }
                }
                inside.fetch_sub(1);
                gate.unlock();
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(timed_out.load(), 0) << "a taker was never woken";
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, long{c_threads} * c_rounds);
}

TEST(Listen_gate_test, ItsOwnerTakesItAgainWhileOthersWaitOrTimeOut) {
    Listen_gate gate;
    ASSERT_TRUE(gate.try_lock_until(Clock::time_point::max()));
    ASSERT_TRUE(gate.try_lock()); // the owner, again
    gate.lock();                  // and again: three deep

    std::atomic<bool> other_got{false};
    std::thread([&] {
        other_got = gate.try_lock();
        bool timed = gate.try_lock_until(Clock::now() + std::chrono::milliseconds(20));
        EXPECT_FALSE(timed) << "taken while its owner held it";
        if (timed) gate.unlock();
    }).join();
    EXPECT_FALSE(other_got.load());

    // Let go twice of three: still held.
    gate.unlock();
    gate.unlock();
    std::atomic<bool> started{false}, got{false};
    Clock::time_point got_at{};
    std::thread waiter([&] {
        started = true;
        got = gate.try_lock_until(Clock::now() + c_patience);
        got_at = Clock::now();
        if (got) gate.unlock();
    });
    while (!started.load()) std::this_thread::yield();
    EXPECT_FALSE(got.load());
    // Held past the taker's spin, so it is most likely asleep when it is let go.
    auto until = Clock::now() + std::chrono::milliseconds(5);
    while (Clock::now() < until) std::this_thread::yield();
    EXPECT_FALSE(got.load());
    auto let_go = Clock::now();
    gate.unlock();
    waiter.join();
    // A taker never woken still finds the gate free at its deadline: the time tells them apart.
    EXPECT_TRUE(got.load());
    EXPECT_LT(got_at - let_go, c_patience / 2) << "the sleeping taker was not woken when the gate was let go";
    // Free again for anyone.
    std::thread([&] {
        EXPECT_TRUE(gate.try_lock());
        gate.unlock();
    }).join();
}

} // namespace
} // namespace listen_gate_test

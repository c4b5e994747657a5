// The admission pipe under many threads: shutdown wakes blocked receivers, and every item is
// delivered exactly once and in order.
#include <Sorvelin/_network>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Sorvelin::c_pipe_full;
using Sorvelin::c_pipe_ok;
using Sorvelin::c_pipe_shutdown;
using Sorvelin::c_pipe_timeout;
using Sorvelin::Nonshared_pipe;

// Stress checks for Nonshared_pipe<int> under several threads. The first test parks four receivers
// on an empty pipe, alternating blocking and 600 s timed receives, and requires proc_shutdown to
// return c_pipe_shutdown to each one within 10 s without writing its output. The parameterized
// test runs four producers against four consumers. Each consumer must get each producer's items in
// rising order, and across all consumers every one of the 40000 items must be seen exactly once.
// Items encode their producer as item / c_items, which makes the per-producer order check
// possible.
TEST(PipeConcurrency, ShutdownReturnsEveryBlockedReceiver) {
    Nonshared_pipe<int> pipe(0);
    std::vector<std::future<int>> receivers;
    for (int i = 0; i < 4; ++i) {
        receivers.push_back(std::async(std::launch::async, [&pipe, i] {
            int out = -7;
            // Even i uses the untimed receive and odd i the timed one, so shutdown must release
            // both kinds of wait; out staying -7 shows nothing was written.
            int rc = i % 2 == 0 ? pipe.eproc_receive(&out) : pipe.eproc_receive_timeout(&out, 600.0);
            EXPECT_EQ(out, -7);
            return rc;
        }));
    }
    // Nothing arrives, so they all stay blocked.
    EXPECT_EQ(receivers[0].wait_for(50ms), std::future_status::timeout);
    // Called while all four are blocked; each must then return c_pipe_shutdown rather than
    // c_pipe_timeout, since 600 s is far away.
    pipe.proc_shutdown();
    for (auto& r : receivers) {
        ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(r.get(), c_pipe_shutdown);
    }
}

// The parameter is the admission limit passed to each eproc_send: 0 leaves the pipe unbounded, and
// 16 makes producers meet c_pipe_full and yield.
class PipeManyToMany : public ::testing::TestWithParam<unsigned> {};

TEST_P(PipeManyToMany, EveryItemOnceAndInOrderPerProducer) {
    constexpr int c_producers = 4;
    constexpr int c_consumers = 4;
    constexpr int c_items = 10000;
    // Real items lie in 0..39999, so -1 cannot be mistaken for one.
    constexpr int c_done = -1;
    unsigned const lim = GetParam();
    Nonshared_pipe<int> pipe(0);

    std::vector<std::future<std::vector<int>>> consumers;
    for (int c = 0; c < c_consumers; ++c) {
        consumers.push_back(std::async(std::launch::async, [&pipe, c] {
            std::vector<int> got;
            for (;;) {
                int item = 0;
                // Half the consumers poll with a short timed receive.
                int rc = c % 2 == 0 ? pipe.eproc_receive(&item) : pipe.eproc_receive_timeout(&item, 0.001);
                // Odd consumers time out every millisecond while the pipe is empty; a timeout is
                // just another poll, not an error.
                if (rc == c_pipe_timeout) continue;
                if (rc != c_pipe_ok) {
                    ADD_FAILURE() << "receive gave " << rc;
                    break;
                }
                if (item == c_done) break;
                got.push_back(item);
            }
            return got;
        }));
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < c_producers; ++p) {
        // Producer p sends p*10000+i with i rising, so producer 2 sends 20000..29999 in that
        // order; on c_pipe_full it retries the same item, which keeps the order.
        producers.emplace_back([&pipe, p, lim] {
            for (int i = 0; i < c_items; ++i) {
                int rc;
                while ((rc = pipe.eproc_send(p * c_items + i, lim)) == c_pipe_full) std::this_thread::yield();
                if (rc != c_pipe_ok) {
                    ADD_FAILURE() << "send gave " << rc;
                    return;
                }
            }
        });
    }
    // All producers must finish before the end markers go in; otherwise a marker could overtake
    // later items and stop a consumer early.
    for (auto& p : producers) p.join();
    // One end marker per consumer; FIFO puts them behind every item.
    for (int c = 0; c < c_consumers; ++c) ASSERT_EQ(pipe.eproc_send(c_done, 0), c_pipe_ok);

    std::vector<int> seen(c_producers * c_items, 0);
    for (auto& consumer : consumers) {
        if (consumer.wait_for(60s) != std::future_status::ready) {
            pipe.proc_shutdown(); // let the stuck consumers go before failing
            FAIL() << "a consumer did not finish";
        }
        std::vector<int> got = consumer.get();
        std::vector<int> last(c_producers, -1);
        for (int item : got) {
            ASSERT_GE(item, 0);
            ASSERT_LT(item, c_producers * c_items);
            int producer = item / c_items;
            // Within one consumer, a later item from the same producer must be larger; last starts
            // at -1, so any first item passes.
            EXPECT_GT(item, last[producer]) << "out of order for producer " << producer;
            last[producer] = item;
            ++seen[item];
        }
    }
    // Counting entries equal to 1 catches both a lost item (count 0) and a duplicated one (2 or
    // more).
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), c_producers * c_items) << "lost or duplicated items";
    // The end markers were consumed as well, so nothing may remain queued.
    EXPECT_EQ(pipe.size(), 0u);
}

// Unbounded, and a small limit that makes producers retry.
INSTANTIATE_TEST_SUITE_P(Limits, PipeManyToMany, ::testing::Values(0u, 16u));

} // namespace

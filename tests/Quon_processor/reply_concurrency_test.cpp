// Reply matching under threads: returns, connection-loss wakes and expiry race with awaits, and
// every record ends exactly once with one of the results those paths give.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "src/Quon/Quon_processor/reply.h"

namespace {

using namespace Quon36;

bool drop_notice(Token notice, Packet*, bool) {
    notice.free();
    return true;
}

Token make_return(unsigned short num, unsigned short port) {
    Token t;
    t.alloc_header_force();
    Packet* p = t.get_header_packet();
    p->initialize_packet(0, steady_clock::now(), 10.0);
    p->initialize_header(0, num, EMsg::call_return, 7, 0);
    p->src = Address(0x0100007F, port);
    return t;
}

TEST(Reply_concurrency, ReturnsWakesAndExpiryRaceWithAwaits) {
    initialize_memory();
    std::size_t const base = gp_memory->get_live_blocks();
    {
        Reply_table table(drop_notice);
        constexpr int c_awaiters = 8;
        constexpr int c_per_awaiter = 200;
        std::atomic<int> ok{0}, lost{0}, timed_out{0}, other{0};
        std::atomic<bool> stop{false};

        // Returns for every request, some of them duplicated, some for keys nobody registered.
        std::thread relay([&] {
            while (!stop.load()) {
                for (int a = 0; a < c_awaiters; ++a) {
                    for (int n = 0; n < c_per_awaiter; n += 3) {
                        table.return_processor(make_return(static_cast<unsigned short>(n), static_cast<unsigned short>(6000 + a)));
                    }
                }
                std::this_thread::yield();
            }
        });
        // Connection losses of one peer and expiry sweeps meanwhile.
        std::thread waker([&] {
            while (!stop.load()) {
                Token lost_notice;
                lost_notice.alloc_header_force();
                lost_notice.get_header_packet()->initialize_header(0, 0, EMsg::ctrl, c_mccr_tcp_disconnected_from_server,
                                                                   QUON_ERR_DISCONNECTED_TCP_);
                table.wake_address(0x0100007F, 6000, lost_notice);
                table.expire(steady_clock::now(), 0.0);
                std::this_thread::yield();
            }
        });
        std::vector<std::thread> awaiters;
        for (int a = 0; a < c_awaiters; ++a) {
            awaiters.emplace_back([&, a] {
                for (int n = 0; n < c_per_awaiter; ++n) {
                    Return_key key(0x0100007F, static_cast<unsigned short>(6000 + a), EMsg::call, 7, static_cast<unsigned short>(n));
                    Return_record record(0.02, nullptr);
                    record.sent = steady_clock::now();
                    if (!table.add_return(key, &record)) {
                        other.fetch_add(1);
                        continue;
                    }
                    Token reply;
                    int result = table.await(key, &record, &reply, nullptr);
                    reply.free();
                    if (result == 0) ok.fetch_add(1);
                    else if (result == QUON_ERR_DISCONNECTED_TCP_) lost.fetch_add(1);
                    else if (result == QUON_ERR_LOCAL_TIMEOUT_) timed_out.fetch_add(1);
                    else other.fetch_add(1);
                }
            });
        }
        for (auto& t : awaiters) t.join();
        stop.store(true);
        relay.join();
        waker.join();

        EXPECT_EQ(ok + lost + timed_out, c_awaiters * c_per_awaiter);
        EXPECT_EQ(other.load(), 0);
        EXPECT_EQ(table.size(), 0u) << "an await left its entry behind";
    }
    EXPECT_EQ(gp_memory->get_live_blocks(), base);
    finalize_memory();
}

// An await whose reply comes after it stopped polling sleeps on its record and is woken by the
// matching, which wakes only awaits that sleep: a missed wake would keep it to its whole budget.
TEST(Reply_concurrency, AReturnWakesAnAwaitAsleepPastItsPoll) {
    initialize_memory();
    std::size_t const base = gp_memory->get_live_blocks();
    {
        Reply_table table(drop_notice);
        constexpr double c_budget = 8.0;
        for (unsigned short n = 1; n <= 5; ++n) {
            Return_key key(0x0100007F, 6100, EMsg::call, 7, n);
            Return_record record(c_budget, nullptr);
            record.sent = steady_clock::now();
            ASSERT_TRUE(table.add_return(key, &record));
            std::atomic<int> result{-1};
            double elapsed = 0;
            std::thread awaiter([&] {
                Token reply;
                result = table.await(key, &record, &reply, &elapsed);
                reply.free();
            });
            auto deadline = steady_clock::now() + std::chrono::seconds(4);
            bool asleep = false;
            while (!asleep && steady_clock::now() < deadline) {
                std::lock_guard<std::mutex> lock(record.event.mutex);
                asleep = record.sleeping;
            }
            if (asleep) table.return_processor(make_return(n, 6100));
            awaiter.join();
            ASSERT_TRUE(asleep) << "the await never went to sleep";
            EXPECT_EQ(result.load(), 0) << "message " << n;
            ASSERT_LT(elapsed, c_budget / 2) << "message " << n << ": the await slept through its reply";
        }
        EXPECT_EQ(table.size(), 0u);
    }
    EXPECT_EQ(gp_memory->get_live_blocks(), base);
    finalize_memory();
}

} // namespace

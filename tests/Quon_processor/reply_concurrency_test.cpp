// Reply matching under threads: returns, connection-loss wakes and expiry race with awaits, and
// every record ends exactly once with one of the results those paths give.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "src/Quon/Quon_processor/reply.h"

namespace {

using namespace Quon36;

// Notice callback for the table in this file: it frees each notice it is handed, so late-return
// notices do not show up as live blocks in the leak check at the end of each test.
bool drop_notice(Token notice, Packet*, bool) {
    notice.free();
    return true;
}

// Builds a call_return header carrying message number num, sent from the same address and with the
// same 7 that the awaiters' keys use, so it matches the request registered for that port and
// number.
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
    // Live blocks before the table exists; the check after the inner scope shows that every token,
    // including replies, notices and unmatched returns, was freed.
    std::size_t const base = gp_memory->get_live_blocks();
    {
        // The table lives in the inner scope so its destructor runs before the live-block count is
        // compared with base.
        Reply_table table(drop_notice);
        constexpr int c_awaiters = 8;
        constexpr int c_per_awaiter = 200;
        // ok, lost and timed_out count the three expected endings; other counts refused
        // registrations and unexpected codes, and must stay zero.
        std::atomic<int> ok{0}, lost{0}, timed_out{0}, other{0};
        std::atomic<bool> stop{false};

        // Returns for every request, some of them duplicated, some for keys nobody registered.
        std::thread relay([&] {
            // Each pass returns message numbers 0, 3, 6 up to 198 on every awaiter's port.
            // Repeated passes give duplicates, and returns for keys not yet or no longer
            // registered are handled as late returns.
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
                // Only port 6000 is woken, so only the first awaiter can end with a connection
                // loss; the others end by reply or timeout.
                table.wake_address(0x0100007F, 6000, lost_notice);
                // Grace 0, so every entry whose budget has passed is expired; this races the
                // awaits that time out on their own.
                table.expire(steady_clock::now(), 0.0);
                std::this_thread::yield();
            }
        });
        std::vector<std::thread> awaiters;
        for (int a = 0; a < c_awaiters; ++a) {
            awaiters.emplace_back([&, a] {
                for (int n = 0; n < c_per_awaiter; ++n) {
                    Return_key key(0x0100007F, static_cast<unsigned short>(6000 + a), EMsg::call, 7, static_cast<unsigned short>(n));
                    // A budget of 0.02 s makes unanswered numbers end quickly with a timeout. The
                    // record is on the stack and must outlive its await, which it does because the
                    // await returns before the next iteration.
                    Return_record record(0.02, nullptr);
                    record.sent = steady_clock::now();
                    // A refusal counts as other, so the final check also proves that no
                    // registration collided or was refused.
                    if (!table.add_return(key, &record)) {
                        other.fetch_add(1);
                        continue;
                    }
                    Token reply;
                    int result = table.await(key, &record, &reply, nullptr);
                    // The reply is freed on every path; a token without a header is passed here
                    // too.
                    reply.free();
                    if (result == 0) ok.fetch_add(1);
                    else if (result == QUON_ERR_DISCONNECTED_TCP_) lost.fetch_add(1);
                    else if (result == QUON_ERR_LOCAL_TIMEOUT_) timed_out.fetch_add(1);
                    else other.fetch_add(1);
                }
            });
        }
        // stop is set only after every awaiter finished, so returns, wakes and sweeps keep racing
        // until the last await.
        for (auto& t : awaiters) t.join();
        stop.store(true);
        relay.join();
        waker.join();

        // 8 awaiters times 200 requests: 1600 awaits, each counted exactly once under one of the
        // three results.
        EXPECT_EQ(ok + lost + timed_out, c_awaiters * c_per_awaiter);
        EXPECT_EQ(other.load(), 0);
        // Returns for unregistered keys must not add entries either, or the size would not reach
        // zero.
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
        // The test passes only if elapsed stays under 4 s, half the budget, so a wake that is
        // never delivered shows as a failure.
        constexpr double c_budget = 8.0;
        for (unsigned short n = 1; n <= 5; ++n) {
            Return_key key(0x0100007F, 6100, EMsg::call, 7, n);
            Return_record record(c_budget, nullptr);
            record.sent = steady_clock::now();
            ASSERT_TRUE(table.add_return(key, &record));
            // Atomic because the awaiter writes it and the main thread reads it after join.
            std::atomic<int> result{-1};
            double elapsed = 0;
            std::thread awaiter([&] {
                Token reply;
                result = table.await(key, &record, &reply, &elapsed);
                reply.free();
            });
            // Spins for up to 4 s until the record reports that its await has stopped polling and
            // sleeps.
            auto deadline = steady_clock::now() + std::chrono::seconds(4);
            bool asleep = false;
            while (!asleep && steady_clock::now() < deadline) asleep = record.asleep();
            // The return is sent only once the await sleeps, so it must take the waking path. If
            // the await never sleeps, no return is sent and the join waits for the whole budget.
            if (asleep) table.return_processor(make_return(n, 6100));
            awaiter.join();
            ASSERT_TRUE(asleep) << "the await never went to sleep";
            EXPECT_EQ(result.load(), 0) << "message " << n;
            // elapsed comes from the await itself; under half the budget means the matching woke
            // it rather than the budget running out.
            ASSERT_LT(elapsed, c_budget / 2) << "message " << n << ": the await slept through its reply";
        }
        EXPECT_EQ(table.size(), 0u);
    }
    EXPECT_EQ(gp_memory->get_live_blocks(), base);
    finalize_memory();
}

// ---------------------------------------------------------------------------------------------
// Completions before, during and after the await's sleep, from many threads, each record freed
// the moment its await returns and the next one allocated at once (most often at the same
// address): a completer must never touch a record once its await may have returned.
// ---------------------------------------------------------------------------------------------
enum class When { before_the_await, racing_the_await, once_asleep };
// reply, connection_loss, teardown and expiry map to the results 0, QUON_ERR_DISCONNECTED_TCP_,
// c_torn_down and QUON_ERR_LOCAL_TIMEOUT_ in want below.
enum class How { reply, connection_loss, teardown, expiry };

struct Completion_case {
    char const* name;
    When when;
    How how;
};
// Lets gtest print a case by its name instead of its bytes.
void PrintTo(Completion_case const& c, std::ostream* os) { *os << c.name; }

// Every When paired with every How: twelve cases.
Completion_case const c_completion_cases[] = {
    {"reply_before_the_await", When::before_the_await, How::reply},
    {"reply_racing_the_await", When::racing_the_await, How::reply},
    {"reply_once_asleep", When::once_asleep, How::reply},
    {"loss_before_the_await", When::before_the_await, How::connection_loss},
    {"loss_racing_the_await", When::racing_the_await, How::connection_loss},
    {"loss_once_asleep", When::once_asleep, How::connection_loss},
    {"teardown_before_the_await", When::before_the_await, How::teardown},
    {"teardown_racing_the_await", When::racing_the_await, How::teardown},
    {"teardown_once_asleep", When::once_asleep, How::teardown},
    {"expiry_before_the_await", When::before_the_await, How::expiry},
    {"expiry_racing_the_await", When::racing_the_await, How::expiry},
    {"expiry_once_asleep", When::once_asleep, How::expiry},
};

class Completion_timing : public ::testing::TestWithParam<Completion_case> {};

TEST_P(Completion_timing, EveryAwaitEndsWithItsCompletionAndNothingTouchesItsRecordAfter) {
    Completion_case const& c = GetParam();
    constexpr int c_pairs = 8;
    constexpr int c_rounds = 150;
    // Long enough that only a missed wake reaches it; a pair stops at its first wrong result.
    constexpr double c_budget = 10.0;
    // How long wait_for spins before giving up and counting the thread as stuck.
    auto const c_patience = std::chrono::seconds(10);
    // The code passed to wake_owner in the teardown case, and the one its await must return.
    constexpr int c_torn_down = QUON_ERR_IS_NOT_CREATED_;
    // Example: How::expiry falls through all three tests and gives QUON_ERR_LOCAL_TIMEOUT_.
    int const want = c.how == How::reply             ? 0
                     : c.how == How::connection_loss ? QUON_ERR_DISCONNECTED_TCP_
                     : c.how == How::teardown        ? c_torn_down
                                                     : QUON_ERR_LOCAL_TIMEOUT_;
    initialize_memory();
    std::size_t const base = gp_memory->get_live_blocks();
    {
        Reply_table table(drop_notice);
        // What an awaiter and its completer share. The completer reads the record only before it
        // sets `hands_off`; the awaiter frees it once its await returned and hands_off is set.
        struct Pair {
            // Only its address is used, as the owner given to the records and to wake_owner; its
            // value is never read.
            int owner = 0;
            // The awaiter publishes each registered record here. The completer takes it with
            // exchange, so each record is taken exactly once.
            std::atomic<Return_record*> offered{nullptr};
            std::atomic<bool> hands_off{false};
            // Set after the completion call returns; the before_the_await case waits for it before
            // starting the await.
            std::atomic<bool> completed{false};
            // Set by the awaiter when it is done, so its completer can leave its wait.
            std::atomic<bool> stop{false};
        };
        // A heap array gives each Pair a fixed address that both threads of the pair capture by
        // reference.
        std::unique_ptr<Pair[]> pairs(new Pair[c_pairs]);
        std::atomic<int> right{0}, wrong{0}, stuck{0};
        // Each slot is written only by its own awaiter and read after the join.
        std::vector<std::string> first_wrong(c_pairs);

        // Spins on ready, yielding after the first 64 turns, and returns false once c_patience has
        // passed.
        auto wait_for = [&](auto ready) {
            auto give_up = steady_clock::now() + c_patience;
            for (unsigned turn = 0; !ready(); ++turn) {
                if (steady_clock::now() > give_up) return false;
                if (turn > 64) std::this_thread::yield();
            }
            return true;
        };
        // Each pair has its own port, so its returns and connection losses reach only its own
        // records.
        auto port_of = [](int i) { return static_cast<unsigned short>(6200 + i); };

        std::vector<std::thread> threads;
        for (int i = 0; i < c_pairs; ++i) {
            Pair& pair = pairs[i];
            threads.emplace_back([&, i] { // the completer
                for (;;) {
                    Return_record* record = nullptr;
                    // False only when patience ran out; the completer counts itself stuck and
                    // ends.
                    if (!wait_for([&] { return pair.stop.load() || (record = pair.offered.exchange(nullptr)) != nullptr; }))
                        return stuck.fetch_add(1), void();
                    // A null record after a successful wait means stop was set with nothing
                    // offered.
                    if (record == nullptr) return;
                    // The number is copied while the record may still be read; after hands_off the
                    // completer uses only num and i.
                    unsigned short const num = record->key.msg_num;
                    // Waits until the await sleeps, or until the record is already completed,
                    // which can happen when another pair's expiry sweep has ended it.
                    if (c.when == When::once_asleep &&
                        !wait_for([&] { return record->asleep() || record->state.load() == Return_record::c_completed; }))
                        stuck.fetch_add(1);
                    // From here on the awaiter may delete the record as soon as its await returns,
                    // so the completion below must not read it.
                    pair.hands_off.store(true);
                    switch (c.how) {
                    case How::reply:
                        table.return_processor(make_return(num, port_of(i)));
                        break;
                    case How::connection_loss: {
                        Token notice;
                        notice.alloc_header_force();
                        notice.get_header_packet()->initialize_header(0, 0, EMsg::ctrl, c_mccr_tcp_disconnected_from_server,
                                                                      QUON_ERR_DISCONNECTED_TCP_);
                        table.wake_address(0x0100007F, port_of(i), notice);
                        break;
                    }
                    case How::teardown:
                        table.wake_owner(&pair.owner, c_torn_down);
                        break;
                    case How::expiry:
                        // An hour past now is far beyond the 10 s budget, with grace 0. The sweep
                        // covers the whole table, so it can also end other pairs' records, which
                        // in this case all expect the same code.
                        table.expire(steady_clock::now() + std::chrono::hours(1), 0.0);
                        break;
                    }
                    pair.completed.store(true);
                }
            });
            threads.emplace_back([&, i] { // the awaiter
                for (int n = 1; n <= c_rounds; ++n) {
                    Return_key key(0x0100007F, port_of(i), EMsg::call, 7, static_cast<unsigned short>(n));
                    // Each record is deleted right after its round and the next one is allocated
                    // at once, so it most often reuses the address.
                    auto* record = new Return_record(c_budget, &pair.owner);
                    record->sent = steady_clock::now();
                    if (!table.add_return(key, record)) {
                        first_wrong[i] = "round " + std::to_string(n) + ": not registered";
                        wrong.fetch_add(1);
                        delete record;
                        break;
                    }
                    // The flags are reset before the record is published, so the completer never
                    // sees a value left from the previous round.
                    pair.hands_off.store(false);
                    pair.completed.store(false);
                    pair.offered.store(record);
                    // In the before case the completion has finished before await is called, so
                    // the result must already be stored.
                    if (c.when == When::before_the_await && !wait_for([&] { return pair.completed.load(); }))
                        stuck.fetch_add(1);
                    Token reply;
                    double elapsed = 0;
                    int result = table.await(key, record, &reply, &elapsed);
                    // A missed wake shows as an await held to its budget (a reply stored by then
                    // still counts).
                    bool ok = result == want && elapsed < c_budget / 2;
                    if (ok && c.how == How::reply)
                        ok = reply.has_header() && reply.get_header_packet()->header.msg_num == n;
                    reply.free();
                    // The completer may still be reading the record in its asleep wait, so
                    // deleting it before hands_off would free memory still in use.
                    if (!wait_for([&] { return pair.hands_off.load(); })) stuck.fetch_add(1);
                    delete record;
                    if (!ok) {
                        first_wrong[i] = "round " + std::to_string(n) + ": result " + std::to_string(result) +
                                         " after " + std::to_string(elapsed) + " s";
                        wrong.fetch_add(1);
                        break;
                    }
                    right.fetch_add(1);
                }
                // Also reached after the first wrong round, so the completer ends instead of
                // waiting for an offer that never comes.
                pair.stop.store(true);
            });
        }
        for (auto& t : threads) t.join();
        for (int i = 0; i < c_pairs; ++i) EXPECT_EQ(first_wrong[i], "") << "pair " << i;
        EXPECT_EQ(wrong.load(), 0);
        // 8 pairs times 150 rounds: 1200 rounds, all right.
        EXPECT_EQ(right.load(), c_pairs * c_rounds);
        EXPECT_EQ(stuck.load(), 0) << "a thread gave up waiting for its partner";
        EXPECT_EQ(table.size(), 0u);
    }
    EXPECT_EQ(gp_memory->get_live_blocks(), base);
    finalize_memory();
}

// Names each instance after its case, as in Completion_timing/All.reply_once_asleep.
INSTANTIATE_TEST_SUITE_P(All, Completion_timing, ::testing::ValuesIn(c_completion_cases),
                         [](::testing::TestParamInfo<Completion_case> const& p) { return std::string(p.param.name); });

} // namespace

// The stub's information endpoint under threads: composers taking turns, periodic ticks against
// posts, links, model changes, stops and the endpoint's destruction, and a lender that holds its
// block while the stub stops or the endpoint goes.
#include "tests/SDK/Stub/information_support.h"

#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "src/Quon/Quon_processor/periodic.h"
#include "tests/support/gate.h"
#include "tests/support/thread_state.h"

namespace stub_test {
namespace {

using Information_concurrency_test = Library_test;

// Every write of every thread goes out once, numbered in the order the stub distributed them.
TEST_F(Information_concurrency_test, ComposersTakeTurnsAndEveryDatumGoesOutOnceInOrder) {
    Info_stub stub;
    uint16_t port = start(stub);
    ASSERT_NE(port, 0);
    Raw_client c = linked_info_client(stub, port, true);
    constexpr int c_threads = 4, c_writes = 50;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < c_threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < c_writes; ++i) {
                std::string text = std::to_string(t) + ":" + std::to_string(i);
                if (i % 2 == 0) {
                    if (stub.write_text(text) != 0) ++failures;
                    continue;
                }
                // The long way round: the block stays this thread's until its post.
                auto* block = static_cast<char*>(stub.get(static_cast<unsigned>(text.size())));
                if (block == nullptr) {
                    ++failures;
                    continue;
                }
                std::memcpy(block, text.data(), text.size());
                if (stub.post(static_cast<unsigned>(text.size())) != 0) ++failures;
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<int> next(c_threads, 0);
    for (int n = 1; n <= c_threads * c_writes; ++n) {
        auto f = next_datum(c);
        ASSERT_TRUE(f) << n;
        EXPECT_EQ(f->msg_num(), n);
        std::string text = text_of(f->data);
        int t = std::stoi(text.substr(0, text.find(':')));
        ASSERT_GE(t, 0);
        ASSERT_LT(t, c_threads);
        EXPECT_EQ(text, std::to_string(t) + ":" + std::to_string(next[t]++)) << "one thread's data in its order";
    }
    EXPECT_TRUE(c.quiet_for(100ms));
}

// Ticks every millisecond while data are posted, proxies link and unlink in both modes, and the
// model changes; at the end the tables agree and nothing is left behind.
TEST_F(Information_concurrency_test, TicksRaceWithPostsLinksAndModelChanges) {
    Info_stub stub;
    uint16_t port = start(stub);
    ASSERT_NE(port, 0);
    Raw_udp member = group_member(port);
    ASSERT_EQ(stub.set_sync_model(c_model_on_timer, 0.001), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 300 && !done; ++i) EXPECT_EQ(stub.write_text("w" + std::to_string(i)), 0);
    });
    std::thread modes([&] {
        for (int i = 0; i < 100 && !done; ++i) {
            EXPECT_EQ(stub.set_sync_model(i % 2 == 0 ? c_model_on_post : c_model_on_timer, 0.001), 0);
            stub.set_history_size(static_cast<unsigned>(i % 4));
            Quon36::History h(stub.see_history(3));
        }
    });
    for (int round = 0; round < 10; ++round) {
        Raw_client tcp = linked_info_client(stub, port, true);
        Raw_client udp = linked_info_client(stub, port, false);
        if (round % 2 == 0) {
            ASSERT_TRUE(udp.send(info_fields(t_info_shutdown_udp, 2)));
            ASSERT_TRUE(tcp.send(info_fields(t_info_shutdown, 2)));
        } else {
            stub.unlink(at(udp));
        }
        // Closing ends whatever link is left.
    }
    done = true;
    writer.join();
    modes.join();
    ASSERT_EQ(stub.set_sync_model(c_model_on_post, 0), 0);
    ASSERT_TRUE(eventually([&] { return stub.tables_empty(); }));
    EXPECT_TRUE(stub.impl->mcast_counts().empty());
}

// A stop while one thread composes and another waits: the waiting get gives up, the composer's
// post is refused and frees its block, and the stub lends again after its restart.
TEST_F(Information_concurrency_test, AStopDuringACompositionEndsItAndTheWaitingGet) {
    Info_stub stub;
    ASSERT_NE(start(stub), 0);
    auto* block = static_cast<char*>(stub.get(16));
    ASSERT_NE(block, nullptr);
    std::atomic<int> waiter_state{0}; // 1 asking, 2 lent, 3 refused
    std::thread waiter([&] {
        waiter_state = 1;
        void* b = stub.get(8);
        waiter_state = b != nullptr ? 2 : 3;
        if (b != nullptr) stub.cancel();
    });
    ASSERT_TRUE(eventually([&] { return waiter_state.load() == 1; }));
    EXPECT_FALSE(eventually([&] { return waiter_state.load() != 1; }, 100ms)) << "the get waits for the block";
    within_deadline("stop", [&] { EXPECT_EQ(stub.stop(), 0); });
    std::memset(block, 'x', 16); // still the composer's
    EXPECT_EQ(stub.post(16), err::is_not_created);
    waiter.join();
    EXPECT_EQ(waiter_state.load(), 3) << "a stopped stub lends nothing";
    ASSERT_NE(start(stub), 0);
    ASSERT_EQ(stub.write_text("again"), 0);
    EXPECT_EQ(stub.history(), (std::vector<std::string>{"again"}));
}

// The endpoint's destruction waits, without the library lock, for the block another thread
// holds; meanwhile the library goes on (another stub starts and stops).
TEST_F(Information_concurrency_test, DestructionWaitsForTheLenderWithoutHoldingTheLibrary) {
    auto stub = std::make_unique<Info_stub>();
    ASSERT_NE(start(*stub), 0);
    std::atomic<bool> lent{false};
    test_support::Gate may_post;
    std::atomic<int> posted{-1};
    std::thread lender([&] {
        void* b = stub->get(4);
        lent = b != nullptr;
        if (b == nullptr) return;
        std::memcpy(b, "late", 4);
        EXPECT_TRUE(may_post.wait());
        posted = stub->post(4);
    });
    ASSERT_TRUE(eventually([&] { return lent.load(); }));
    std::atomic<bool> destroyed{false};
    Info_stub* going = stub.get();
    std::thread destroyer([&] {
        delete going;
        destroyed = true;
    });
    EXPECT_FALSE(eventually([&] { return destroyed.load(); }, 200ms)) << "it did not wait for the lender";
    {
        Info_stub other(7);
        within_deadline("start beside a waiting destruction", [&] { EXPECT_NE(start(other), 0); });
    }
    may_post.open();
    lender.join();
    destroyer.join();
    stub.release();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(posted.load(), err::is_not_created) << "the stop took the block back";
}

// A write waiting for another thread's block goes on when the library shuts down (the stub is
// not started any more) or when the lender's thread ends without posting (its block is given
// back and lent to the write).
TEST_F(Information_concurrency_test, AWriteWaitingForALentBlockGoesOnAtShutDownOrTheLendersEnd) {
    struct Case {
        char const* name;
        bool shut_down;
        int write_result;
    } const cases[] = {{"shut-down", true, err::is_not_created}, {"the lender's end", false, 0}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        if (Quon36::gp_processor == nullptr) Quon36::initialize(threads(), 0, 0, udp_port_);
        Info_stub stub;
        ASSERT_NE(start(stub), 0);
        test_support::Gate lent, end_lender;
        std::thread lender([&] {
            void* b = stub.get(4);
            lent.open();
            if (b != nullptr) std::memcpy(b, "lent", 4);
            EXPECT_TRUE(end_lender.wait()); // then ends holding its block
        });
        ASSERT_TRUE(lent.wait());
        std::atomic<long> tid{0};
        std::future<int> waiter = std::async(std::launch::async, [&] {
            tid = test_support::this_tid();
            return stub.write_text("waiter");
        });
        ASSERT_TRUE(eventually([&] { return tid.load() != 0 && test_support::sleeping(tid.load()); }));
        ASSERT_NE(waiter.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the write did not wait";
        if (c.shut_down) {
            finalize_checked();
        } else {
            end_lender.open();
            lender.join();
        }
        if (waiter.wait_for(c_deadline) != std::future_status::ready) {
            ADD_FAILURE() << "the waiting write still waits";
            std::fprintf(stderr, "the waiting write hung\n");
            std::fflush(nullptr);
            std::_Exit(1);
        }
        EXPECT_EQ(waiter.get(), c.write_result);
        if (c.shut_down) {
            end_lender.open();
            lender.join();
        }
        if (c.write_result == 0) {
            EXPECT_EQ(stub.history(), (std::vector<std::string>{"waiter"}));
        }
    }
}

// Endpoints with a fast periodic distribution and linked proxies go while ticks run.
TEST_F(Information_concurrency_test, EndpointsGoWhileTheirTicksRun) {
    for (int round = 0; round < 20; ++round) {
        Raw_client c;
        {
            Info_stub stub;
            uint16_t port = start(stub);
            ASSERT_NE(port, 0);
            c = linked_info_client(stub, port, round % 2 == 0);
            ASSERT_EQ(stub.set_sync_model(c_model_on_timer, 0.001), 0);
            ASSERT_EQ(stub.write_text("tick"), 0);
            if (round % 2 == 0) {
                ASSERT_TRUE(next_datum(c));
            }
        }
        EXPECT_EQ(Quon36::periodic_timer().scheduled(), 0u);
    }
}

} // namespace
} // namespace stub_test

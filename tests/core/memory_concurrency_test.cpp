// The message store under many threads: allocation, reference changes, release and hand-over of
// tokens between threads must keep every block intact and the totals exact.
#include "core/memory.h"
#include "tests/core/own_store.h"

#include <gtest/gtest.h>

#include <Quon36/Quon>
#include <Sorvelin/_network>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using namespace Quon36;
using Sorvelin::c_pipe_ok;

constexpr int c_threads = 8;

uint8_t pattern(unsigned h, unsigned i) { return static_cast<uint8_t>((h * 2654435761u + i * 40503u) >> 13); }

class Memory_concurrency_test : public ::testing::Test {
protected:
    void SetUp() override {
        initialize_memory();
        ASSERT_NE(gp_memory, nullptr);
        base_total_ = gp_memory->get_total();
        base_live_ = gp_memory->get_live_blocks();
    }
    void TearDown() override {
        EXPECT_EQ(gp_memory->get_total(), base_total_);
        EXPECT_EQ(gp_memory->get_live_blocks(), base_live_);
    }

    uint64_t base_total_ = 0;
    std::size_t base_live_ = 0;
};

// Written once by the allocating thread before the token is shared; only read afterwards.
void stamp(Token t, unsigned len) {
    Packet* p = t.get_header_packet();
    p->header.msg_num = static_cast<uint16_t>(t.header);
    p->header.code = static_cast<uint16_t>(t.data);
    p->header.data_size = len;
    auto* data = static_cast<uint8_t*>(t.get_data());
    for (unsigned i = 0; i < len; ++i) data[i] = pattern(t.data, i);
}

bool intact(Token t) {
    Packet const* p = t.get_header_packet();
    if (p == nullptr || p->header.msg_num != static_cast<uint16_t>(t.header) ||
        p->header.code != static_cast<uint16_t>(t.data))
        return false;
    if (t.data == 0) return p->header.data_size == 0;
    unsigned len = p->header.data_size;
    if (get_data_size(t.data) != len) return false;
    auto const* data = static_cast<uint8_t const*>(t.get_data());
    for (unsigned i = 0; i < len; ++i)
        if (data[i] != pattern(t.data, i)) return false;
    return true;
}

void worker(unsigned seed, int ops, Sorvelin::Nonshared_pipe<Token>& hand, std::atomic<int>& received) {
    std::mt19937 rng(seed);
    std::vector<Token> held; // each entry carries one reference per handle
    auto take = [&](std::size_t i) {
        Token t = held[i];
        held[i] = held.back();
        held.pop_back();
        return t;
    };
    for (int op = 0; op < ops; ++op) {
        unsigned roll = rng() % 100;
        if (roll < 25) {
            Token t;
            ASSERT_EQ(t.alloc_header(), 0);
            unsigned len = 0;
            if (rng() % 2 == 0) {
                len = rng() % 512;
                ASSERT_EQ(t.alloc_data(len), 0);
            }
            stamp(t, len);
            held.push_back(t);
        } else if (held.empty()) {
            continue;
        } else if (roll < 40) {
            Token t = held[rng() % held.size()];
            safe_add_ref_token(t);
            EXPECT_GE(gp_memory->get_ref(t.header), 2);
            held.push_back(t);
        } else if (roll < 65) {
            Token t = take(rng() % held.size());
            ASSERT_TRUE(intact(t));
            t.free();
        } else if (roll < 80) {
            Token t = take(rng() % held.size());
            ASSERT_EQ(hand.eproc_send(t, 0), c_pipe_ok);
            t.reset(); // handed on
        } else if (roll < 95) {
            Token t;
            if (hand.eproc_receive_timeout(&t, 0.0) == c_pipe_ok) {
                ASSERT_TRUE(intact(t));
                held.push_back(t);
                received.fetch_add(1);
            }
        } else {
            // A snapshot and its copy, as an application may hold on any thread.
            auto* env = new Letter_case;
            for (int i = 0; i < 2; ++i) {
                Token t = held[rng() % held.size()];
                safe_add_ref_token(t);
                env->items.push_back(t);
            }
            History h(env);
            History copy(h);
            EXPECT_EQ(copy[1].data, get_data(env->items[1].data));
            EXPECT_GE(gp_memory->get_ref(env->items[0].header), 3);
        }
    }
    for (Token& t : held) {
        EXPECT_TRUE(intact(t));
        t.free();
    }
}

TEST_F(Memory_concurrency_test, RandomOperationsAndHandOverKeepTotals) {
    std::atomic<int> received{0};
    {
        Sorvelin::Nonshared_pipe<Token> hand(0);
        std::vector<std::thread> threads;
        for (int i = 0; i < c_threads; ++i)
            threads.emplace_back([&, i] { worker(1000u + static_cast<unsigned>(i), 20000, hand, received); });
        for (auto& t : threads) t.join();
        // Tokens still in transit go with the queue.
    }
    EXPECT_GT(received.load(), 0) << "no token changed threads";
}

TEST_F(Memory_concurrency_test, SharedBlockCountsStayExact) {
    Token shared;
    ASSERT_EQ(shared.alloc_header(), 0);
    ASSERT_EQ(shared.alloc_data(64), 0);
    stamp(shared, 64);
    std::vector<std::thread> threads;
    for (int i = 0; i < c_threads; ++i) {
        threads.emplace_back([shared] {
            for (int n = 0; n < 20000; ++n) {
                Token mine = shared;
                safe_add_ref_token(mine);
                if (n % 1000 == 0) {
                    EXPECT_TRUE(intact(mine));
                }
                mine.free();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(gp_memory->get_ref(shared.header), 1);
    EXPECT_EQ(gp_memory->get_ref(shared.data), 1);
    EXPECT_TRUE(intact(shared));
    shared.free();
}

TEST_F(Memory_concurrency_test, ConcurrentAllocationsGiveDistinctHandles) {
    constexpr int c_per_thread = 6000; // together they grow the table by several segments
    std::vector<std::vector<unsigned>> handles(c_threads);
    std::vector<std::thread> threads;
    for (int i = 0; i < c_threads; ++i) {
        threads.emplace_back([&handles, i] {
            for (int n = 0; n < c_per_thread; ++n) {
                unsigned h = 0;
                int rc = n % 3 == 0 ? eproc_alloc_data(&h, static_cast<unsigned>(n % 200)) : eproc_alloc_header(&h);
                ASSERT_EQ(rc, 0);
                handles[i].push_back(h);
            }
        });
    }
    for (auto& t : threads) t.join();
    std::unordered_set<unsigned> all;
    for (auto const& list : handles) {
        for (unsigned h : list) {
            EXPECT_NE(h, 0u);
            EXPECT_TRUE(all.insert(h).second) << "handle " << h << " given twice";
            EXPECT_EQ(gp_memory->get_ref(h), 1);
        }
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(c_threads * c_per_thread));
    threads.clear();
    for (int i = 0; i < c_threads; ++i) {
        threads.emplace_back([&handles, i] {
            for (unsigned& h : handles[i]) safe_free_mm(&h);
        });
    }
    for (auto& t : threads) t.join();
}

// Each thread keeps a few free slots and its own counters: what threads that have ended
// allocated or released still counts exactly, and the slots they kept come back to the store.

using memory_support::Own_store;

TEST_F(Memory_concurrency_test, CountsStayExactAcrossThreadsThatHandOverAndEnd) {
    constexpr unsigned c_blocks = 100; // several batches
    std::vector<Token> made(c_threads * c_blocks);
    std::atomic<int> ready{0};
    std::atomic<bool> go_on{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < c_threads; ++i) {
        threads.emplace_back([&, i] {
            for (unsigned n = 0; n < c_blocks; ++n) {
                Token& t = made[i * c_blocks + n];
                ASSERT_EQ(t.alloc_header(), 0);
                ASSERT_EQ(t.alloc_data(n), 0);
                stamp(t, n);
            }
            ready.fetch_add(1);
            while (!go_on.load()) std::this_thread::yield();
        });
    }
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ready.load() < c_threads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(ready.load(), c_threads);
    uint64_t bytes = 0;
    for (unsigned n = 0; n < c_blocks; ++n) bytes += sizeof(Packet) * 2 + n;
    // Read while the allocating threads still hold their counts.
    EXPECT_EQ(gp_memory->get_live_blocks(), base_live_ + 2u * made.size());
    EXPECT_EQ(gp_memory->get_total(), base_total_ + bytes * c_threads);
    go_on.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(gp_memory->get_live_blocks(), base_live_ + 2u * made.size());

    // Released by other threads, which end in turn.
    threads.clear();
    for (int i = 0; i < c_threads; ++i) {
        threads.emplace_back([&, i] {
            for (unsigned n = 0; n < c_blocks; ++n) {
                Token& t = made[((i + 1) % c_threads) * c_blocks + n];
                EXPECT_TRUE(intact(t));
                t.free();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(gp_memory->get_live_blocks(), base_live_);
    EXPECT_EQ(gp_memory->get_total(), base_total_);
}

TEST_F(Memory_concurrency_test, SlotsKeptByThreadsComeBackWhenTheyEnd) {
    Own_store own; // used by the threads below alone
    std::vector<Token> made(c_threads * 200);
    std::vector<std::thread> threads;
    // Each takes batches and releases what others made, and keeps part of both when it ends.
    for (int i = 0; i < c_threads; ++i) {
        threads.emplace_back([&made, i] {
            for (unsigned n = 0; n < 200; ++n) {
                Token& t = made[i * 200 + n];
                ASSERT_EQ(t.alloc_header(), 0);
                if (n % 2 == 0) {
                    ASSERT_EQ(t.alloc_data(n), 0);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    threads.clear();
    for (int i = 0; i < c_threads; ++i) {
        threads.emplace_back([&made, i] {
            for (unsigned n = 0; n < 150; ++n) made[((i + 1) % c_threads) * 200 + n].free();
        });
    }
    for (auto& t : threads) t.join();
    std::size_t const live = gp_memory->get_live_blocks();
    EXPECT_EQ(live, c_threads * 50 * 3 / 2u);
    EXPECT_EQ(gp_memory->get_free_slots() + live, gp_memory->get_table_slots());
    for (Token& t : made) t.free(); // on this thread, whose cache the store's end takes back
}

// Messages of every size class made on some threads and released on others, at once: each block
// arrives whole and no payload is handed out twice while live.
TEST_F(Memory_concurrency_test, BlocksReleasedOnOtherThreadsStayWholeAcrossSizeClasses) {
    constexpr int c_makers = 4;
    constexpr unsigned c_messages = 3000;
    Sorvelin::Nonshared_pipe<Token> hand(256); // bounds what waits, so memory stays small
    std::atomic<int> makers_left{c_makers};
    std::atomic<unsigned> checked{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < c_makers; ++i) {
        threads.emplace_back([&, i] {
            std::mt19937 rng(1234u + static_cast<unsigned>(i));
            for (unsigned n = 0; n < c_messages; ++n) {
                // Mostly small, some of every class up to a few hundred KiB.
                unsigned const roll = rng() % 100;
                unsigned const len = roll < 70 ? rng() % 2048 : roll < 95 ? rng() % (80u << 10) : rng() % (600u << 10);
                Token t;
                ASSERT_EQ(t.alloc_header(), 0);
                ASSERT_EQ(t.alloc_data(len), 0);
                stamp(t, len);
                int sent = hand.eproc_send(t, 0);
                for (; sent == Sorvelin::c_pipe_full; sent = hand.eproc_send(t, 0)) std::this_thread::yield();
                ASSERT_EQ(sent, c_pipe_ok);
            }
            makers_left.fetch_sub(1);
        });
    }
    for (int i = 0; i < c_threads - c_makers; ++i) {
        threads.emplace_back([&] {
            for (;;) {
                bool const last = makers_left.load() == 0;
                Token t;
                if (hand.eproc_receive_timeout(&t, 0.01) == c_pipe_ok) {
                    EXPECT_TRUE(intact(t));
                    EXPECT_TRUE(is_clean_memory(t.data));
                    t.free();
                    checked.fetch_add(1);
                } else if (last) {
                    return; // every maker had finished before this empty look
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(checked.load(), c_makers * c_messages);
}

// After bursts of every size on many threads, released partly on other threads, the store keeps
// no more than its bounds; once it goes, every payload it took from the heap is back.
TEST_F(Memory_concurrency_test, KeptPayloadsStayWithinTheirBoundsAndGoWithTheStore) {
    std::size_t const before = Ref_memory::payload_bytes_in_process();
    std::optional<Own_store> own(std::in_place);
    unsigned const sizes[] = {0, 100, 1000, 5000, 40000, 200000, 1u << 20};
    unsigned const counts[] = {400, 400, 200, 100, 40, 40, 12};
    std::vector<std::vector<unsigned>> made(c_threads);
    std::vector<std::thread> threads;
    for (int i = 0; i < c_threads; ++i) {
        threads.emplace_back([&, i] {
            for (std::size_t s = 0; s < std::size(sizes); ++s)
                for (unsigned n = 0; n < counts[s]; ++n) {
                    unsigned h = 0;
                    ASSERT_EQ(eproc_alloc_data(&h, sizes[s]), 0);
                    made[i].push_back(h);
                }
            // Two oversized blocks (left untouched, so they cost no memory): one at most is kept.
            for (int n = 0; n < 2 && i == 0; ++n) {
                unsigned h = 0;
                ASSERT_EQ(eproc_alloc_data(&h, 70u << 20), 0);
                made[i].push_back(h);
            }
            // This thread releases half of its own.
            for (std::size_t n = 0; n < made[i].size(); n += 2) safe_free_mm(&made[i][n]);
        });
    }
    for (auto& t : threads) t.join();
    threads.clear();
    // The other half, by the next threads, and the first thread's by this one.
    for (int i = 0; i + 1 < c_threads; ++i) {
        threads.emplace_back([&, i] {
            for (unsigned& h : made[i + 1]) safe_free_mm(&h);
        });
    }
    for (unsigned& h : made[0]) safe_free_mm(&h);
    for (auto& t : threads) t.join();
    std::size_t const kept = gp_memory->get_kept_bytes();
    if (Ref_memory::c_keeps_payloads) {
        EXPECT_GT(kept, 0u) << "nothing was kept for later blocks";
    }
    // The threads that ended gave theirs to the store; this one still keeps some.
    EXPECT_LE(kept, Ref_memory::c_thread_kept_bytes + Ref_memory::c_shared_kept_bytes + Ref_memory::c_large_kept_bytes +
                        Ref_memory::payload_capacity((70u << 20) + sizeof(Packet)));
    EXPECT_GE(Ref_memory::payload_bytes_in_process(), before + kept);
    own.reset();
    EXPECT_EQ(Ref_memory::payload_bytes_in_process(), before) << "payloads outlived their store";
}

// Released by a thread-local's destructor that runs after the thread's cache was given back.
struct Late_release {
    Token token;
    ~Late_release() { token.free(); }
};

TEST_F(Memory_concurrency_test, BlockReleasedAfterTheThreadsCacheEndedStillReturns) {
    std::thread([] {
        thread_local Late_release late; // constructed before the store is first used here
        Token first;
        ASSERT_EQ(first.alloc_header(), 0);
        first.free();
        ASSERT_EQ(late.token.alloc_header(), 0);
        ASSERT_EQ(late.token.alloc_data(32), 0);
    }).join();
    EXPECT_EQ(gp_memory->get_live_blocks(), base_live_);
    EXPECT_EQ(gp_memory->get_total(), base_total_);
    // The store still hands out blocks on this thread.
    Token t;
    ASSERT_EQ(t.alloc_header(), 0);
    t.free();
}

} // namespace

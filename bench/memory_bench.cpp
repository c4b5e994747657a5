// Cost of the message store's hot paths: a header block, a 1 KiB data block, and a reference
// taken and given back, each on one thread and on eight contending threads; and messages of a
// header and 64 bytes allocated on one thread and released on another, as the relay's receive
// thread and a listener do, by one pair of threads and by four; and a large data block (256 KiB,
// 1 MiB) allocated, written through and released per call, with the page faults that cost.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/memory.h"

namespace {

using namespace Quon36;

// The store exists before any benchmark runs and for as long as the process lives.
bool const g_store_ready = [] {
    initialize_memory();
    return gp_memory != nullptr;
}();

bool store_ready(benchmark::State& state) {
    if (g_store_ready) return true;
    state.SkipWithError("no message store");
    return false;
}

void BM_header_alloc_free(benchmark::State& state) {
    if (!store_ready(state)) return;
    for (auto _ : state) {
        unsigned h = 0;
        if (eproc_alloc_header(&h) != 0) {
            state.SkipWithError("header allocation failed");
            break;
        }
        benchmark::DoNotOptimize(get_header(h));
        safe_free_mm(&h);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_header_alloc_free)->Threads(1)->Threads(8)->UseRealTime();

void BM_data_1k_alloc_free(benchmark::State& state) {
    if (!store_ready(state)) return;
    for (auto _ : state) {
        unsigned h = 0;
        if (eproc_alloc_data(&h, 1024) != 0) {
            state.SkipWithError("data allocation failed");
            break;
        }
        benchmark::DoNotOptimize(get_data(h));
        safe_free_mm(&h);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_data_1k_alloc_free)->Threads(1)->Threads(8)->UseRealTime();

// Each thread works on a block of its own, as holders of different messages do.
void BM_add_ref_free(benchmark::State& state) {
    if (!store_ready(state)) return;
    unsigned block = 0;
    if (eproc_alloc_header(&block) != 0) {
        state.SkipWithError("header allocation failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(safe_add_ref_mm(block));
        unsigned copy = block;
        safe_free_mm(&copy);
    }
    safe_free_mm(&block);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_add_ref_free)->Threads(1)->Threads(8)->UseRealTime();

// One producer and one consumer: a ring of tokens between them.
struct alignas(64) Hand_ring {
    static constexpr unsigned c_size = 1024;
    alignas(64) std::atomic<uint64_t> head{0}; // next to take
    alignas(64) std::atomic<uint64_t> tail{0}; // next to fill
    Token slots[c_size];
};
Hand_ring g_rings[4];

void BM_message_handover(benchmark::State& state) {
    if (!store_ready(state)) return;
    Hand_ring& ring = g_rings[state.thread_index() / 2];
    bool const producer = state.thread_index() % 2 == 0;
    if (producer) {
        ring.head.store(0);
        ring.tail.store(0);
    }
    // The ring is reset before the first iteration, which starts on every thread together. Each
    // side publishes its index every c_step tokens (the producer also at its last, since every
    // thread runs the same count) and reads the other's only when the one it saw last holds it up.
    constexpr uint64_t c_step = 32;
    uint64_t const last = static_cast<uint64_t>(state.max_iterations);
    uint64_t at = 0;
    uint64_t seen = 0;
    bool failed = false;
    auto wait_until = [&](auto ready) {
        for (int spins = 0; !ready(); ++spins)
            if (spins > 1000) std::this_thread::yield();
    };
    for (auto _ : state) {
        if (producer) {
            Token t;
            if (t.alloc_header() != 0 || t.alloc_data(64) != 0) {
                t.free(); // an empty one still goes, or the consumer would wait for ever
                failed = true;
            }
            if (at - seen >= Hand_ring::c_size)
                wait_until([&] { return at - (seen = ring.head.load(std::memory_order_acquire)) < Hand_ring::c_size; });
            ring.slots[at % Hand_ring::c_size] = t;
            if (++at % c_step == 0 || at == last) ring.tail.store(at, std::memory_order_release);
        } else {
            if (seen == at) wait_until([&] { return (seen = ring.tail.load(std::memory_order_acquire)) != at; });
            Token t = ring.slots[at % Hand_ring::c_size];
            if (++at % c_step == 0) ring.head.store(at, std::memory_order_release);
            benchmark::DoNotOptimize(t.get_data());
            t.free();
        }
    }
    if (failed) state.SkipWithError("allocation failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_message_handover)->Threads(2)->Threads(8)->UseRealTime();

// As a thread that receives a large message per call into a fresh block and releases it after.
void BM_large_alloc_write_free(benchmark::State& state) {
    if (!store_ready(state)) return;
    auto const len = static_cast<unsigned>(state.range(0));
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    for (auto _ : state) {
        unsigned h = 0;
        if (eproc_alloc_data(&h, len) != 0) {
            state.SkipWithError("data allocation failed");
            break;
        }
        std::memset(get_data(h), 0x5A, len);
        benchmark::ClobberMemory();
        safe_free_mm(&h);
    }
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);
    state.counters["faults_per_op"] = benchmark::Counter(static_cast<double>(after.ru_minflt - before.ru_minflt),
                                                         benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
}
BENCHMARK(BM_large_alloc_write_free)->Arg(256 << 10)->Arg(1 << 20);

} // namespace

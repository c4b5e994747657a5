// Cost of the message store's hot paths: a header block, a 1 KiB data block, and a reference
// taken and given back, each on one thread and on eight contending threads.
#include <benchmark/benchmark.h>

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

} // namespace

// Allocating and freeing a page-sized block: the first time pays the page
// faults of fresh memory; later ones reuse a cached block and only clear it.
#include <benchmark/benchmark.h>

#include <cstring>

#include "platform/global_memory.h"

namespace {

// An 8-bit Letter page at 300 dpi: 2552 x 3300 bytes plus header and palette.
constexpr size_t kPageBytes = 2552 * 3300 + 1064;

void TouchAndFree(HGLOBAL h) {
    auto* p = static_cast<uint8_t*>(GlobalLock(h));
    for (size_t i = 0; i < kPageBytes; i += 4096) p[i] = 1;
    GlobalUnlock(h);
    GlobalFree(h);
}

void BM_GlobalAllocFirst(benchmark::State& state) {
    for (auto _ : state) {
        kavrin::GlobalTrimCache();  // no cached block: fresh memory each time
        HGLOBAL h = GlobalAlloc(GHND, kPageBytes);
        TouchAndFree(h);
    }
}
BENCHMARK(BM_GlobalAllocFirst)->Unit(benchmark::kMillisecond);

void BM_GlobalAllocRepeated(benchmark::State& state) {
    TouchAndFree(GlobalAlloc(GHND, kPageBytes));
    for (auto _ : state) {
        HGLOBAL h = GlobalAlloc(GHND, kPageBytes);
        TouchAndFree(h);
    }
    kavrin::GlobalTrimCache();
}
BENCHMARK(BM_GlobalAllocRepeated)->Unit(benchmark::kMillisecond);

}  // namespace

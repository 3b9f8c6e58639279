// Conversions, Otsu binarisation and turns of a Letter page at 300 dpi.
// Every iteration works on a fresh copy of the page, made outside the timing.
#include <benchmark/benchmark.h>

#include <memory>

#include "image/canvas.h"
#include "image/conversion.h"
#include "image/histogram.h"
#include "image/threshold.h"

namespace {

using kavrin::TDIB;

// 2550 x 3300 is Letter at 300 dpi: 8.5 in x 300 = 2550 columns, 11 in x 300 = 3300 rows.
constexpr int32_t kPageWidth = 2550;
constexpr int32_t kPageHeight = 3300;

// A page-like image: light paper with darker strokes and some noise.
std::unique_ptr<TDIB> MakePage(int format) {
    auto page = std::make_unique<TDIB>();
    // The page is always drawn in 24-bit first and converted afterwards, so every format starts
    // from the same pixels.
    page->CreateDIB(kPageWidth, kPageHeight, kavrin::pf24bit, 300, 300);
    // A fixed seed makes the page identical in every run and in every benchmark that builds it.
    uint32_t seed = 12345;
    for (int32_t y = 0; y < kPageHeight; ++y) {
        uint8_t* row = page->Row(y);
        for (int32_t x = 0; x < kPageWidth; ++x) {
            seed = seed * 1103515245u + 12345u;
            // Ink is three rows out of every 40 (rows 0-2, 40-42, ...) plus diagonal strokes
            // wherever x/7 + y/11 is a multiple of 23; at x = 0, y = 0 both tests hold.
            const bool ink = (y % 40 < 3) || ((x / 7 + y / 11) % 23 == 0);
            const uint8_t base = ink ? 40 : 225;
            // The noise adds 0 to 15, taken from bits 16-19 of the seed, so paper lies in 225..240
            // and ink in 40..55.
            const auto v = static_cast<uint8_t>(base + ((seed >> 16) & 15));
            // The channels differ by -3 and +2, which stays in range: 240 + 2 = 242 and 40 - 3 =
            // 37, so no byte wraps.
            row[3 * x] = v;
            row[3 * x + 1] = static_cast<uint8_t>(v - 3);
            row[3 * x + 2] = static_cast<uint8_t>(v + 2);
        }
    }
    if (format != kavrin::pf24bit) kavrin::SetPixelFormat(*page, format);
    return page;
}

template <typename Op>
void RunOnCopies(benchmark::State& state, int format, Op op) {
    const auto source = MakePage(format);
    for (auto _ : state) {
        // The copy is made with timing paused, so only op is measured. Because op gets the copy by
        // reference, whatever it changes is thrown away with the copy, and the next iteration
        // starts from the same source again.
        state.PauseTiming();
        std::unique_ptr<TDIB> page(source->Duplicate());
        state.ResumeTiming();
        op(*page);
        // Reading Bits() keeps op's work observable, so it cannot be dropped as unused.
        benchmark::DoNotOptimize(page->Bits());
    }
}

void BM_Convert24To8(benchmark::State& state) {
    RunOnCopies(state, kavrin::pf24bit, [](TDIB& d) { kavrin::SetPixelFormat(d, kavrin::pf8bit); });
}
BENCHMARK(BM_Convert24To8)->Unit(benchmark::kMillisecond);

void BM_Convert8To1(benchmark::State& state) {
    RunOnCopies(state, kavrin::pf8bit, [](TDIB& d) { kavrin::SetPixelFormat(d, kavrin::pf1bit); });
}
BENCHMARK(BM_Convert8To1)->Unit(benchmark::kMillisecond);

void BM_Histogram8(benchmark::State& state) {
    // A histogram only reads the page, so one page serves every iteration without copies.
    const auto page = MakePage(kavrin::pf8bit);
    kavrin::THistogram h;
    for (auto _ : state) {
        kavrin::GetHistogram(*page, h);
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_Histogram8)->Unit(benchmark::kMillisecond);

void BM_OtsuThreshold8To1(benchmark::State& state) {
    RunOnCopies(state, kavrin::pf8bit, [](TDIB& d) { kavrin::Threshold(d, kavrin::tmOtsu, true, 0, 255); });
}
BENCHMARK(BM_OtsuThreshold8To1)->Unit(benchmark::kMillisecond);

void BM_Rotate180_8(benchmark::State& state) {
    RunOnCopies(state, kavrin::pf8bit, [](TDIB& d) { kavrin::Rotate180(d); });
}
BENCHMARK(BM_Rotate180_8)->Unit(benchmark::kMillisecond);

// Each turn runs at both 1 and 8 bits, so its cost can be compared across depths.
void BM_Rotate180_1(benchmark::State& state) {
    RunOnCopies(state, kavrin::pf1bit, [](TDIB& d) { kavrin::Rotate180(d); });
}
BENCHMARK(BM_Rotate180_1)->Unit(benchmark::kMillisecond);

void BM_RotateClockwise_1(benchmark::State& state) {
    RunOnCopies(state, kavrin::pf1bit, [](TDIB& d) { kavrin::RotateClockwise(d); });
}
BENCHMARK(BM_RotateClockwise_1)->Unit(benchmark::kMillisecond);

void BM_RotateClockwise_8(benchmark::State& state) {
    RunOnCopies(state, kavrin::pf8bit, [](TDIB& d) { kavrin::RotateClockwise(d); });
}
BENCHMARK(BM_RotateClockwise_8)->Unit(benchmark::kMillisecond);

// For scale: one pass over a 1-bit page through the pixel accessors.
void BM_PerPixelPass_1(benchmark::State& state) {
    // The 1-bit page comes from the 24-bit drawing through one conversion, made outside the
    // timing.
    const auto page = MakePage(kavrin::pf1bit);
    for (auto _ : state) {
        uint32_t sum = 0;
        for (int32_t y = 0; y < kPageHeight; ++y)
            for (int32_t x = 0; x < kPageWidth; ++x) sum += page->GetPixel(x, y);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_PerPixelPass_1)->Unit(benchmark::kMillisecond);

}  // namespace

// Page geometry on a 1-bit Letter page at 300 dpi (2550 x 3300) of
// text-like lines turned by 2.5 degrees: skew detection, deskewing, the two
// projection profiles, the 8-to-1 reduction and a change of resolution.
// Where Leptonica is present its nearest operation runs on the same page in
// the same binary, so the two can be read side by side.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "image/dib.h"
#include "image/profile.h"
#include "image/resample.h"
#include "image/shear.h"
#include "image/skew.h"
#include "image/ops2_fixtures.h"

#ifdef KAVRIN_HAVE_LEPTONICA
#include "lept_page.h"
#endif

namespace {

using kavrin::TDIB;

constexpr int32_t kWidth = 2550;
constexpr int32_t kHeight = 3300;
// Every benchmark here works on this single turned page.
constexpr double kTurnDegrees = 2.5;

const TDIB& Page() {
    // The static page is built on the first call and then shared by every benchmark in this file,
    // including the Leptonica copy made by LeptPage.
    static const std::unique_ptr<TDIB> page = kavrin::testing::TextPage(kTurnDegrees, kWidth, kHeight);
    return *page;
}

void BM_DetectSkew(benchmark::State& state) {
    const TDIB& page = Page();
    // Detection only reads the page, so the shared one is used directly.
    for (auto _ : state) benchmark::DoNotOptimize(kavrin::DetectSkew(page, 0, 5.0, 0.1));
}
BENCHMARK(BM_DetectSkew)->Unit(benchmark::kMillisecond);

void BM_AutoDeskew(benchmark::State& state) {
    const TDIB& page = Page();
    for (auto _ : state) {
        // AutoDeskew works on the image it is given, so each iteration takes a fresh duplicate.
        // The duplicate is made inside the timing, so the reported time includes one page copy.
        std::unique_ptr<TDIB> copy(page.Duplicate());
        benchmark::DoNotOptimize(kavrin::AutoDeskew(*copy, true, true, 5.0));
    }
}
BENCHMARK(BM_AutoDeskew)->Unit(benchmark::kMillisecond);

void BM_RowProfile(benchmark::State& state) {
    // The projections take a non-const page, so one private copy is made outside the loop and
    // reused by every iteration.
    std::unique_ptr<TDIB> page(Page().Duplicate());
    for (auto _ : state) benchmark::DoNotOptimize(kavrin::HorizontalProjection(*page, false, 1.0));
}
BENCHMARK(BM_RowProfile)->Unit(benchmark::kMillisecond);

void BM_ColumnProfile(benchmark::State& state) {
    std::unique_ptr<TDIB> page(Page().Duplicate());
    for (auto _ : state) benchmark::DoNotOptimize(kavrin::VerticalProjection(*page, false, 1.0));
}
BENCHMARK(BM_ColumnProfile)->Unit(benchmark::kMillisecond);

void BM_ReduceBy8(benchmark::State& state) {
    const TDIB& page = Page();
    for (auto _ : state) benchmark::DoNotOptimize(kavrin::ReduceBy8(page));
}
BENCHMARK(BM_ReduceBy8)->Unit(benchmark::kMillisecond);

// A page scanned at 200 dpi brought to the 300 dpi of the features.
void BM_ChangeResolution200To300(benchmark::State& state) {
    std::unique_ptr<TDIB> source(Page().Duplicate());
    // 2550 * 2 / 3 = 1700 and 3300 * 2 / 3 = 2200. Marked as 200 dpi, the page is scaled up by 3/2
    // on the way to 300 dpi, back to about 2550 x 3300.
    kavrin::Resize(*source, kWidth * 2 / 3, kHeight * 2 / 3, false);
    source->SetXResolution(200);
    source->SetYResolution(200);
    for (auto _ : state) {
        // ChangeResolution alters its argument, so each iteration starts from a duplicate of the
        // 200-dpi source; the copy is timed as well.
        std::unique_ptr<TDIB> copy(source->Duplicate());
        kavrin::ChangeResolution(*copy, 300, 300, false);
        // Touching the first row keeps the resized result observable.
        benchmark::DoNotOptimize(copy->Row(0));
    }
}
BENCHMARK(BM_ChangeResolution200To300)->Unit(benchmark::kMillisecond);

#ifdef KAVRIN_HAVE_LEPTONICA

PIX* LeptPage() {
    // The page is converted to Leptonica's layout once and kept for the whole run, so no benchmark
    // pays for the conversion.
    static PIX* pix = kavrin::bench::ToPix(Page());
    return pix;
}

void BM_Leptonica_pixFindSkew(benchmark::State& state) {
    PIX* pix = LeptPage();
    for (auto _ : state) {
        l_float32 angle = 0, conf = 0;
        pixFindSkew(pix, &angle, &conf);
        benchmark::DoNotOptimize(angle);
    }
}
BENCHMARK(BM_Leptonica_pixFindSkew)->Unit(benchmark::kMillisecond);

void BM_Leptonica_pixDeskew(benchmark::State& state) {
    PIX* pix = LeptPage();
    for (auto _ : state) {
        // pixDeskew returns a new image. It is destroyed inside the timing, so allocation and
        // freeing are counted, much as the duplicate is counted for AutoDeskew.
        PIX* out = pixDeskew(pix, 0);
        benchmark::DoNotOptimize(out);
        pixDestroy(&out);
    }
}
BENCHMARK(BM_Leptonica_pixDeskew)->Unit(benchmark::kMillisecond);

void BM_Leptonica_pixCountPixelsByRow(benchmark::State& state) {
    PIX* pix = LeptPage();
    for (auto _ : state) {
        // This is the counterpart of HorizontalProjection: black pixels counted per row.
        NUMA* n = pixCountPixelsByRow(pix, nullptr);
        benchmark::DoNotOptimize(n);
        numaDestroy(&n);
    }
}
BENCHMARK(BM_Leptonica_pixCountPixelsByRow)->Unit(benchmark::kMillisecond);

void BM_Leptonica_pixCountPixelsByColumn(benchmark::State& state) {
    PIX* pix = LeptPage();
    for (auto _ : state) {
        NUMA* n = pixCountPixelsByColumn(pix);
        benchmark::DoNotOptimize(n);
        numaDestroy(&n);
    }
}
BENCHMARK(BM_Leptonica_pixCountPixelsByColumn)->Unit(benchmark::kMillisecond);

void BM_Leptonica_pixReduceRankBinaryCascade(benchmark::State& state) {
    PIX* pix = LeptPage();
    for (auto _ : state) {
        // Three levels of 2x rank reduction with threshold 1 (a 2x2 block is black if any of its
        // pixels is), stopped by the trailing 0, give the same 8-to-1 factor as ReduceBy8.
        PIX* out = pixReduceRankBinaryCascade(pix, 1, 1, 1, 0);
        benchmark::DoNotOptimize(out);
        pixDestroy(&out);
    }
}
BENCHMARK(BM_Leptonica_pixReduceRankBinaryCascade)->Unit(benchmark::kMillisecond);

#endif

}  // namespace

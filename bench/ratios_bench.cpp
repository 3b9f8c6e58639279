// Speed as ratios measured side by side in one run, so that a loaded
// machine moves both sides alike. Every iteration runs our operation and
// the yardstick once each; the counters give the median times in
// milliseconds and `ratio`, ours over the yardstick's:
// - DetectSkew1 against Leptonica's pixFindSkew on a 1-bit Letter page;
// - DetectSkew8 and DetectSkew24 against DetectSkew1 on the same page in
//   grey and in colour;
// - reading and identifying a 300-dpi Letter G4 page against 1 and against
//   1,000 distinct templates, against L: Leptonica reading the same file,
//   deskewing it, counting its rows and columns and reducing it 8 to 1 by
//   rank.
#include <benchmark/benchmark.h>

#ifdef KAVRIN_HAVE_LEPTONICA

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "identification/form_identifier.h"
#include "identification/forms.h"
#include "identification/profile_blocks.h"
#include "image/dib.h"
#include "image/ops2_fixtures.h"
#include "image/readers/load.h"
#include "image/skew.h"
#include "lept_page.h"

namespace kavrin {

namespace {

constexpr int kManyTemplates = 1000;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Runs ours and theirs once per iteration and reports both medians and
// their ratio.
template <typename Ours, typename Theirs>
void SideBySide(benchmark::State& state, Ours ours, Theirs theirs) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> a, b;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ours();
        const auto t1 = Clock::now();
        theirs();
        const auto t2 = Clock::now();
        a.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        b.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    const double ma = Median(a), mb = Median(b);
    state.counters["ours_ms"] = ma;
    state.counters["yardstick_ms"] = mb;
    state.counters["ratio"] = mb > 0 ? ma / mb : 0.0;
}

// The skew page: text-like lines turned by 2.5 degrees, 2550 x 3300.
const TDIB& SkewPage() {
    static const std::unique_ptr<TDIB> page = testing::TextPage(2.5);
    return *page;
}

// The skew page in grey (black 20, white 230) or colour.
std::unique_ptr<TDIB> Deeper(int format) {
    const TDIB& page = SkewPage();
    auto d = std::make_unique<TDIB>();
    d->CreateDIB(static_cast<int32_t>(page.GetWidth()), static_cast<int32_t>(page.GetHeight()), format, 300, 300);
    if (format == pf8bit)
        for (int i = 0; i < 256; ++i) d->SetPaletteEntry(i, static_cast<uint32_t>(i * 0x010101));
    for (uint32_t y = 0; y < page.GetHeight(); ++y)
        for (uint32_t x = 0; x < page.GetWidth(); ++x) {
            const bool white = page.GetPixel1(static_cast<int32_t>(x), static_cast<int32_t>(y)) != 0;
            if (format == pf8bit)
                d->SetPixel8(static_cast<int32_t>(x), static_cast<int32_t>(y), white ? 230 : 20);
            else
                d->SetPixel24(static_cast<int32_t>(x), static_cast<int32_t>(y), white ? 0xF0F0F0 : 0x101010);
        }
    return d;
}

void BM_Ratio_DetectSkew1_vs_pixFindSkew(benchmark::State& state) {
    const TDIB& page = SkewPage();
    PIX* pix = bench::ToPix(page);
    SideBySide(
        state, [&] { benchmark::DoNotOptimize(DetectSkew1(page, 0, 5.0, 0.1)); },
        [&] {
            l_float32 angle = 0, conf = 0;
            pixFindSkew(pix, &angle, &conf);
            benchmark::DoNotOptimize(angle);
        });
    pixDestroy(&pix);
}
BENCHMARK(BM_Ratio_DetectSkew1_vs_pixFindSkew)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ratio_DetectSkew8_vs_DetectSkew1(benchmark::State& state) {
    const std::unique_ptr<TDIB> grey = Deeper(pf8bit);
    SideBySide(
        state, [&] { benchmark::DoNotOptimize(DetectSkew8(*grey, 0, 5.0, 0.1)); },
        [&] { benchmark::DoNotOptimize(DetectSkew1(SkewPage(), 0, 5.0, 0.1)); });
}
BENCHMARK(BM_Ratio_DetectSkew8_vs_DetectSkew1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ratio_DetectSkew24_vs_DetectSkew1(benchmark::State& state) {
    const std::unique_ptr<TDIB> colour = Deeper(pf24bit);
    SideBySide(
        state, [&] { benchmark::DoNotOptimize(DetectSkew24(*colour, 0, 5.0, 0.1)); },
        [&] { benchmark::DoNotOptimize(DetectSkew1(SkewPage(), 0, 5.0, 0.1)); });
}
BENCHMARK(BM_Ratio_DetectSkew24_vs_DetectSkew1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 1-bit image of a drawn form, packed a byte at a time.
std::unique_ptr<TDIB> Pack(int32_t width, int32_t height, auto&& black) {
    auto d = std::make_unique<TDIB>();
    d->CreateDIB(width, height, pf1bit, test::kPaperDpi, test::kPaperDpi);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = d->Row(y);
        for (uint32_t i = 0; i < d->Stride(); ++i) row[i] = 0xFF;
        for (int32_t x = 0; x < width; ++x)
            if (black(x, y)) row[x >> 3] = static_cast<uint8_t>(row[x >> 3] & ~(0x80 >> (x & 7)));
    }
    return d;
}

// The identification page (form 3 scanned at 1.3 degrees, moved 17 and -9
// pixels) as a G4 TIFF file, written once by Leptonica.
const std::string& PageFile() {
    static const std::string path = [] {
        const test::Page p =
            test::ScanForm(test::MakeForm(3), test::Scan{.degrees = 1.3, .shiftX = 17, .shiftY = -9});
        const auto dib = Pack(p.width, p.height, [&](int32_t x, int32_t y) { return p.At(x, y) == 0; });
        PIX* pix = bench::ToPix(*dib);
        std::string file = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/kavrin-ratio-") +
                           std::to_string(::getpid()) + ".tif";
        pixWrite(file.c_str(), pix, IFF_TIFF_G4);
        pixDestroy(&pix);
        std::atexit([] { std::remove(PageFile().c_str()); });
        return file;
    }();
    return path;
}

// Templates of forms 0, 1, ... drawn straight on Letter paper.
std::unique_ptr<TFormInfo> Template(int form) {
    const test::Form f = test::MakeForm(form);
    const auto dib = Pack(test::kPaperWidth, test::kPaperHeight, [&](int32_t x, int32_t y) { return f.At(x, y) != 0; });
    auto t = std::make_unique<TFormInfo>();
    double skew;
    TRect rect;
    t->ComputeFeatures(*dib, 300, 300, false, skew, rect);
    t->FName = "form " + std::to_string(form);
    return t;
}

const std::vector<std::unique_ptr<TFormInfo>>& Templates() {
    static const std::vector<std::unique_ptr<TFormInfo>> all = [] {
        std::vector<std::unique_ptr<TFormInfo>> v;
        // Form 3 first: the page's form.
        v.push_back(Template(3));
        for (int k = 0; static_cast<int>(v.size()) < kManyTemplates; ++k)
            if (k != 3) v.push_back(Template(k));
        return v;
    }();
    return all;
}

// L: Leptonica reads the page, deskews it, counts its rows and columns and
// reduces it 8 to 1 by rank.
void Yardstick() {
    PIX* pix = pixRead(PageFile().c_str());
    PIX* straight = pixDeskew(pix, 0);
    NUMA* rows = pixCountPixelsByRow(straight, nullptr);
    NUMA* columns = pixCountPixelsByColumn(straight);
    PIX* reduced = pixReduceRankBinaryCascade(straight, 1, 1, 1, 0);
    benchmark::DoNotOptimize(reduced);
    pixDestroy(&reduced);
    numaDestroy(&columns);
    numaDestroy(&rows);
    pixDestroy(&straight);
    pixDestroy(&pix);
}

void BM_Ratio_Identify_vs_L(benchmark::State& state) {
    setMsgSeverity(L_SEVERITY_ERROR);
    TFormIdentifier set;
    for (int i = 0; i < state.range(0); ++i) {
        auto t = std::make_unique<TFormInfo>();
        t->Assign(*Templates()[static_cast<size_t>(i)]);
        TFormIdentifierAccess::AddTemplate(set, std::move(t));
    }
    set.FFindOffsets = true;
    set.FFindScale = true;
    bool right = true;
    SideBySide(
        state,
        [&] {
            TDIB page;
            LoadFromFile(page, PageFile(), 0);
            set.Identify(page);
            right = right && set.GetResultCount() == 1 && set.GetResult(0).FTemplateIndex == 0;
        },
        Yardstick);
    if (!right) state.SkipWithError("wrong form");
}
BENCHMARK(BM_Ratio_Identify_vs_L)->Arg(1)->Arg(kManyTemplates)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kavrin

#endif

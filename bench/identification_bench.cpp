// Identification: profile matching on reduced and full-resolution Letter
// profiles, identification of a 300-dpi Letter page against 1, 100 and 1,000
// Letter templates, and adding a Letter page as a template.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "identification/form_identifier.h"
#include "identification/forms.h"
#include "identification/profile_blocks.h"
#include "image/dib.h"
#include "platform/floating_point.h"

namespace kavrin {

namespace {

constexpr int kDistinctForms = 20;

std::unique_ptr<TDIB> PageImage(int form, const test::Scan& scan) {
    const test::Page p = test::ScanForm(test::MakeForm(form), scan);
    auto d = std::make_unique<TDIB>();
    d->CreateDIB(p.width, p.height, pf1bit, scan.dpi, scan.dpi);
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x) d->SetPixel1(x, y, p.At(x, y));
    return d;
}

std::unique_ptr<TFormInfo> FeaturesOf(const TDIB& dib) {
    auto f = std::make_unique<TFormInfo>();
    double skew;
    TRect rect;
    f->ComputeFeatures(dib, 300, 300, true, skew, rect);
    return f;
}

// Features of the clean forms and of one skewed page of form 3, made once.
struct Library {
    std::vector<std::unique_ptr<TFormInfo>> forms;
    std::unique_ptr<TDIB> page = PageImage(3, test::Scan{.degrees = 1.3, .shiftX = 17, .shiftY = -9});
    std::unique_ptr<TFormInfo> pageFeatures = FeaturesOf(*page);
    Library() {
        for (int k = 0; k < kDistinctForms; ++k) forms.push_back(FeaturesOf(*PageImage(k, test::Scan{})));
    }
};

Library& Lib() {
    static Library lib;
    return lib;
}

// n Letter templates: the distinct forms, then copies of them with their
// reduced profiles disturbed a little so that no two are alike.
void FillSet(TFormIdentifier& set, int n) {
    std::mt19937 rng(5);
    for (int i = 0; i < n; ++i) {
        auto t = std::make_unique<TFormInfo>();
        // Template 0 is the page's form.
        t->Assign(*Lib().forms[static_cast<size_t>((i + 3) % kDistinctForms)]);
        if (i >= kDistinctForms) {
            for (GlobalBlock* b : {&t->FRowProfile, &t->FColumnProfile}) {
                GlobalLockGuard lock(b->get());
                auto* p = static_cast<int64_t*>(lock.data());
                const size_t count = ::GlobalSize(b->get()) / 8;
                for (size_t k = 0; k < count; ++k) p[k] += static_cast<int64_t>(rng() % 3);
            }
            ProfileMoments(t->FRowProfile.get(), t->FRowMoments);
            ProfileMoments(t->FColumnProfile.get(), t->FColumnMoments);
            t->BuildReversedProfiles();
            ProfileMoments(t->FRowProfileReversed.get(), t->FRowMomentsReversed);
            ProfileMoments(t->FColumnProfileReversed.get(), t->FColumnMomentsReversed);
        }
        t->FName = "form " + std::to_string(i);
        TFormIdentifierAccess::AddTemplate(set, std::move(t));
    }
}

void BM_MatchProfilesReduced(benchmark::State& state) {
    const TFormInfo& t = *Lib().forms[3];
    const TFormInfo& p = *Lib().pageFeatures;
    for (auto _ : state) {
        int32_t a, b, c, d;
        benchmark::DoNotOptimize(MatchProfiles(t.FRowProfile.get(), t.FColumnProfile.get(), p.FRowProfile.get(),
                                               p.FColumnProfile.get(), a, b, c, d, -1, -1, -1, -1));
    }
}
BENCHMARK(BM_MatchProfilesReduced)->Unit(benchmark::kMicrosecond);

// The registration step: full-resolution profiles, offsets and scale.
void BM_MatchProfilesFull(benchmark::State& state) {
    const TFormInfo& t = *Lib().forms[3];
    const TFormInfo& p = *Lib().pageFeatures;
    for (auto _ : state) {
        int32_t a, b, c, d;
        benchmark::DoNotOptimize(MatchProfiles(t.FFullRowProfile.get(), t.FFullColumnProfile.get(),
                                               p.FFullRowProfile.get(), p.FFullColumnProfile.get(), a, b, c, d, -1,
                                               -1, -1, -1));
    }
}
BENCHMARK(BM_MatchProfilesFull)->Unit(benchmark::kMillisecond);

void BM_PageFeatures(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(FeaturesOf(*Lib().page));
}
BENCHMARK(BM_PageFeatures)->Unit(benchmark::kMillisecond);

void BM_Identify(benchmark::State& state) {
    TFormIdentifier set;
    FillSet(set, static_cast<int>(state.range(0)));
    set.FFindOffsets = true;
    set.FFindScale = true;
    for (auto _ : state) {
        set.Identify(*Lib().page);
        if (set.GetResultCount() != 1 || set.GetResult(0).FTemplateIndex % kDistinctForms != 0)
            state.SkipWithError("wrong form");
    }
}
BENCHMARK(BM_Identify)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The same inside the floating-point frame that every export opens around
// its work, with the flag test that ends it.
void BM_IdentifyInExportFrame(benchmark::State& state) {
    TFormIdentifier set;
    FillSet(set, static_cast<int>(state.range(0)));
    set.FFindOffsets = true;
    set.FFindScale = true;
    for (auto _ : state) {
        FloatingPointFrame fp;
        set.Identify(*Lib().page);
        if (TrappedExceptions() != 0 || set.GetResultCount() != 1 ||
            set.GetResult(0).FTemplateIndex % kDistinctForms != 0)
            state.SkipWithError("wrong form");
    }
}
BENCHMARK(BM_IdentifyInExportFrame)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The frame alone: keeping the host's environment aside, masking, testing
// the flags and loading the environment back.
void BM_ExportFrame(benchmark::State& state) {
    for (auto _ : state) {
        FloatingPointFrame fp;
        benchmark::DoNotOptimize(TrappedExceptions());
    }
}
BENCHMARK(BM_ExportFrame);

void BM_AddTemplate(benchmark::State& state) {
    const TDIB& page = *Lib().page;
    for (auto _ : state) {
        TFormIdentifier set;
        set.AddTemplate(page, "page", 1, true);
    }
}
BENCHMARK(BM_AddTemplate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavrin

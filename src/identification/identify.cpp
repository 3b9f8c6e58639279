// Identification of a page against the template set.
//
// The page's features are computed exactly as a template's. A first stage
// screens out templates that cannot be the page (far less ink, another
// shape that may not be turned, another paper size) and ranks the rest by a
// distance between profile moments, which is cheap and does not depend on
// where the form sits on the page. The second stage aligns the reduced
// profiles of every ranked pair and keeps the lowest score; ranking first
// means the likely winner is scored early, which lets every later pair stop
// as soon as it can no longer beat it. When offsets or scale are wanted the
// full-resolution profiles of the winner are aligned once more, which gives
// them in page pixels and the final score.
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <memory>
#include <vector>

#include "identification/form_identifier.h"
#include "identification/profile_match.h"
#include "platform/rounding.h"

namespace kavrin {
namespace {

// Pages and templates are compared at this resolution.
constexpr int32_t kFeatureDpi = 300;
// A score that nothing has beaten yet.
constexpr double kNoMatch = 2147483647.0;
// Screening factors: the page needs at least 90% of the template's ink, and
// its paper must be within 10% of the template's in each direction. They
// are the Extended values nearest to 0.9 and 1.1.
constexpr Extended kLowerFactor = 0.9L;
constexpr Extended kUpperFactor = 1.1L;
// A negative limit lets the matching choose its default range.
constexpr int32_t kDefaultRange = -1;

// One ranked pair of template and page orientation.
struct TFormCandidate {
    Extended Distance = kNoMatch;
    int32_t TemplateIndex = -1;
    int32_t Orientation = 0;
};

// Width and height in inches: full-resolution profile lengths over the
// resolution the features were taken at.
void SizeInInches(const TFormInfo& f, double& width, double& height) {
    const auto entries = [](const GlobalBlock& b) {
        return static_cast<double>(b ? ::GlobalSize(b.get()) / sizeof(int64_t) : 0);
    };
    width = entries(f.FFullColumnProfile) / static_cast<double>(f.FXResolution);
    height = entries(f.FFullRowProfile) / static_cast<double>(f.FYResolution);
}

// Portrait unless wider than high; a size that is not a number counts as
// portrait.
bool IsPortrait(double width, double height) { return !(width >= height); }

bool WithinSize(double page, double templ) {
    if (!std::isfinite(page) || !std::isfinite(templ)) return false;
    return fp53::Mul(kLowerFactor, templ) <= page && page <= fp53::Mul(kUpperFactor, templ);
}

// Sum over the three moments, rows then columns, of |t - p| / (|t| + |p|).
// Two zero moments give 0/0, a distance that is not a number.
Extended MomentDistance(const TFormInfo& templ, const TFormInfo& page, int32_t orientation) {
    TProfileMoments pr;
    TProfileMoments pc;
    page.GetRowMoments(orientation, pr);
    page.GetColumnMoments(orientation, pc);
    const TProfileMoments& tr = templ.FRowMoments;
    const TProfileMoments& tc = templ.FColumnMoments;
    const auto term = [](Extended t, Extended p) {
        return fp53::Div(std::fabs(fp53::Sub(t, p)), fp53::Add(std::fabs(t), std::fabs(p)));
    };
    Extended d = 0.0L;
    d = fp53::Add(d, term(tr.Variance, pr.Variance));
    d = fp53::Add(d, term(tc.Variance, pc.Variance));
    d = fp53::Add(d, term(tr.Moment3, pr.Moment3));
    d = fp53::Add(d, term(tc.Moment3, pc.Moment3));
    d = fp53::Add(d, term(tr.Moment4, pr.Moment4));
    d = fp53::Add(d, term(tc.Moment4, pc.Moment4));
    return d;
}

}  // namespace

void TFormIdentifier::Identify(const TDIB& dib) {
    ClearResults();

    // Page features; an image without pixels fails here.
    auto page = std::make_unique<TFormInfo>();
    double skew = 0.0;
    TRect content;
    page->ComputeFeatures(dib, kFeatureDpi, kFeatureDpi, true, skew, content);
    if (FOnDeskew)
        FOnDeskew(*this, content, static_cast<double>(Round(skew * 100.0)) / 100.0);

    // First stage: screens and moment distances.
    double pw = 0.0;
    double ph = 0.0;
    SizeInInches(*page, pw, ph);
    const bool pagePortrait = IsPortrait(pw, ph);
    std::vector<TFormCandidate> ranking;
    ranking.reserve(static_cast<size_t>(GetTemplateCount()) * 2);
    for (int32_t i = 0; i < GetTemplateCount(); ++i) {
        const TFormInfo& t = GetTemplate(i);
        if (fp53::Mul(kLowerFactor, t.FInkDensity) > page->FInkDensity) continue;
        double tw = 0.0;
        double th = 0.0;
        SizeInInches(t, tw, th);
        int32_t rotation = 0;
        if (IsPortrait(tw, th) != pagePortrait) {
            if (!FAllowRotation) continue;
            std::swap(tw, th);
            rotation = 90;
        }
        if (!WithinSize(pw, tw) || !WithinSize(ph, th)) continue;
        for (int32_t o : {rotation, rotation + 180}) {
            if (o != rotation && !FAllowRotation) break;
            const Extended d = MomentDistance(t, *page, o);
            if (std::isnan(d)) {
                // Never ranked. Placing it would compare a NaN, an invalid
                // operation: a host that traps those sees this one fail.
                std::feraiseexcept(FE_INVALID);
                continue;
            }
            ranking.push_back(TFormCandidate{d, i, o});
        }
    }
    // Ascending distance; equal distances keep the order they were ranked in.
    std::stable_sort(ranking.begin(), ranking.end(),
                     [](const TFormCandidate& a, const TFormCandidate& b) { return a.Distance < b.Distance; });

    // Second stage: the lowest reduced-profile score wins; an equal score
    // keeps the earlier pair. A pair only needs scoring while it could
    // still beat the best so far.
    double best = kNoMatch;
    const TFormCandidate* winner = nullptr;
    for (const TFormCandidate& c : ranking) {
        const TFormInfo& t = GetTemplate(c.TemplateIndex);
        int32_t xs = 0, ys = 0, xd = 0, yd = 0;
        const double score =
            MatchProfiles(t.FRowProfile.get(), t.FColumnProfile.get(), page->GetRowProfile(c.Orientation),
                          page->GetColumnProfile(c.Orientation), xs, ys, xd, yd, kDefaultRange, kDefaultRange,
                          kDefaultRange, kDefaultRange, best);
        if (score < best) {
            best = score;
            winner = &c;
        }
    }
    if (!winner) return;

    const TFormInfo& t = GetTemplate(winner->TemplateIndex);
    const int32_t orientation = winner->Orientation;
    if (FOnMatch) FOnMatch(*this, winner->TemplateIndex, orientation, ScoreConfidence(best));

    // Registration at full resolution.
    int32_t x = 0, y = 0, xScale = 0, yScale = 0;
    if (FFindOffsets || FFindScale) {
        const int32_t shiftLimit = FFindOffsets ? kDefaultRange : 0;
        const int32_t scaleLimit = FFindScale ? kDefaultRange : 0;
        best = MatchProfiles(t.FFullRowProfile.get(), t.FFullColumnProfile.get(),
                             page->GetFullRowProfile(orientation), page->GetFullColumnProfile(orientation), x, y,
                             xScale, yScale, shiftLimit, shiftLimit, scaleLimit, scaleLimit);
        if (FOnAlign) FOnAlign(*this, x, y, xScale, yScale);
    }

    // The result is complete before it joins the list.
    auto result = std::make_unique<TFormIdentified>();
    result->FOrientation = orientation;
    result->FTemplateIndex = winner->TemplateIndex;
    result->FTemplateValue = t.FValue;
    result->FTemplateName = t.FName;
    result->FConfidence = ScoreConfidence(best);
    result->FSkew = skew;
    result->FContentRect = content;
    const double rx = static_cast<double>(dib.GetXResolution()) / static_cast<double>(t.FXResolution);
    const double ry = static_cast<double>(dib.GetYResolution()) / static_cast<double>(t.FYResolution);
    result->FXOffset = Round32(rx * x);
    result->FYOffset = Round32(ry * y);
    result->FXScale = Round32(rx * xScale);
    result->FYScale = Round32(ry * yScale);
    result->FXRatio = rx;
    result->FYRatio = ry;
    FResults.Add(std::move(result));
}

double ScoreConfidence(double score) {
    double c = static_cast<double>(Round((100.0 - score) * 100.0)) / 100.0;
    if (c > 100.0) c = 100.0;
    if (!(c >= 0.0)) c = 0.0;
    return c;
}

}  // namespace kavrin

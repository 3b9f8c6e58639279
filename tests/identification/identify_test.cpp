// Identification on small generated images: the screens, the ranking and
// its ties, orientations, registration, results and events.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "identification/form_identifier.h"
#include "identification/profile_blocks.h"
#include "image/canvas.h"
#include "image/dib.h"

namespace kavrin {
namespace {

// A white 1-bit image with horizontal strokes of varying length, 2 rows
// thick and left-aligned at varying columns, holding exactly `ink` black
// pixels: asymmetric in both directions, so no moment is 0, and without
// skew.
std::unique_ptr<TDIB> StrokeImage(int32_t w, int32_t h, int64_t ink, int32_t dpi = 300) {
    auto d = std::make_unique<TDIB>();
    d->CreateDIB(w, h, pf1bit, dpi, dpi);
    d->FillWhite();
    const int32_t margin = std::max(4, std::min(w, h) / 12);
    int64_t left = ink;
    for (int32_t k = 0; left > 0; ++k) {
        const int32_t y = margin + (k * 5) % (h - 2 * margin);
        const int32_t x0 = margin + (k * 7) % (w / 5);
        const int32_t maxLen = w - margin - x0;
        int32_t len = maxLen / 3 + ((k * 37) % (2 * maxLen / 3 + 1));
        for (int32_t r = 0; r < 2 && left > 0; ++r) {
            for (int32_t x = x0; x < x0 + len && left > 0; ++x) {
                if (d->GetPixel1(x, y + r) == 0) continue;
                d->SetPixel1(x, y + r, 0);
                --left;
            }
        }
    }
    return d;
}

std::unique_ptr<TFormInfo> Features(const TDIB& img, const std::string& name = "", int32_t value = 0) {
    auto f = std::make_unique<TFormInfo>();
    double skew;
    TRect rect;
    f->ComputeFeatures(img, 300, 300, true, skew, rect);
    f->FName = name;
    f->FValue = value;
    return f;
}

TFormInfo& AddFeatures(TFormIdentifier& set, const TDIB& img, const std::string& name = "", int32_t value = 0) {
    return TFormIdentifierAccess::AddTemplate(set, Features(img, name, value));
}

TEST(Identify, ConfidenceOfAScore) {
    struct Case {
        double score, confidence;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& c : {Case{12.3456, 87.65}, Case{0, 100}, Case{150, 0}, Case{100, 0}, Case{-5, 100},
                          Case{nan, 0}, Case{99.995, 0.0}, Case{0.004, 100}})
        EXPECT_EQ(ScoreConfidence(c.score), c.confidence) << c.score;
    // Hundredths that come out as exact halves once (100 - score) x 100 is
    // rounded to 53 bits go to the even neighbour.
    for (const Case& c : {Case{39.995, 60.00}, Case{12.345, 87.66}, Case{1.015, 98.98}})
        EXPECT_EQ(ScoreConfidence(c.score), c.confidence) << c.score;
}

TEST(Identify, EmptySetGivesNoResultButStillFiresOnDeskew) {
    TFormIdentifier set;
    int deskews = 0;
    set.FOnDeskew = [&](TFormIdentifier& s, const TRect& r, double skew) {
        EXPECT_EQ(&s, &set);
        EXPECT_EQ(r, (TRect{0, 0, 199, 149}));
        EXPECT_NEAR(skew * 100, std::nearbyint(skew * 100), 1e-9);  // two decimals
        ++deskews;
    };
    set.Identify(*StrokeImage(200, 150, 2000));
    EXPECT_EQ(deskews, 1);
    EXPECT_EQ(set.GetResultCount(), 0);
}

TEST(Identify, ImagesWithoutPixelsFailAndLeaveNoResult) {
    TFormIdentifier set;
    auto page = StrokeImage(200, 150, 2000);
    AddFeatures(set, *page);
    set.Identify(*page);
    ASSERT_EQ(set.GetResultCount(), 1);
    TDIB empty;
    EXPECT_THROW(set.Identify(empty), EKavrin);
    EXPECT_EQ(set.GetResultCount(), 0);
}

TEST(Identify, InkScreen) {
    struct Case {
        int64_t pagePixels;  // of 200 x 200: 1% each 400 pixels
        bool passes;
    };
    for (const Case& c : {Case{3600, true}, Case{3560, false}, Case{20000, true}}) {
        auto page = StrokeImage(200, 200, c.pagePixels);
        TFormIdentifier set;
        TFormInfo& t = AddFeatures(set, *page);
        if (c.pagePixels < 4000) {
            ASSERT_EQ(t.FInkDensity, c.pagePixels / 400.0);  // measured as drawn
        }
        t.FInkDensity = 10.0;
        set.Identify(*page);
        EXPECT_EQ(set.GetResultCount(), c.passes ? 1 : 0) << c.pagePixels;
    }
}

// A 10-inch template width passes pages of 9 and 11 inches and refuses 8.9
// and 11.1 inches.
TEST(Identify, SizeScreenBoundsAreInclusive) {
    auto templ = StrokeImage(3000, 300, 30000);
    TFormIdentifier set;
    AddFeatures(set, *templ).FInkDensity = 0;
    for (const auto& [width, passes] : {std::pair{2700, true}, {2670, false}, {3300, true}, {3330, false}}) {
        set.Identify(*StrokeImage(width, 300, 30000));
        EXPECT_EQ(set.GetResultCount(), passes ? 1 : 0) << width;
    }
}

// Pages of exactly 0.9 and 1.1 times the template's width, where neither
// the factor nor the width in inches is exact in binary: the products with
// the factors are rounded to 53 bits like every other and meet the page's
// width, so the bound holds.
TEST(Identify, SizeScreenBoundsHoldWhateverTheirBinaryForm) {
    for (const auto& [templWidth, pageWidth] : {std::pair{2200, 1980}, {2200, 2420}, {1000, 900}}) {
        auto templ = StrokeImage(templWidth, 300, 30000);
        TFormIdentifier set;
        AddFeatures(set, *templ).FInkDensity = 0;
        set.Identify(*StrokeImage(pageWidth, 300, 30000));
        EXPECT_EQ(set.GetResultCount(), 1) << templWidth << " against " << pageWidth;
    }
}

TEST(Identify, OrientationsTried) {
    auto portrait = StrokeImage(160, 240, 3000);
    struct Case {
        void (*turn)(TDIB&);
        bool rotation;
        int results;
        int32_t orientation;
    };
    const Case cases[] = {
        {RotateClockwise, false, 0, 0},         // other shape, not allowed to turn
        {RotateClockwise, true, 1, 90},         // seen turned back counter-clockwise
        {RotateCounterClockwise, true, 1, 270},
        {Rotate180, true, 1, 180},
        {Rotate180, false, 1, 0},               // only 0 is tried
    };
    for (const Case& c : cases) {
        TFormIdentifier set;
        AddFeatures(set, *portrait);
        std::unique_ptr<TDIB> page(portrait->Duplicate());
        c.turn(*page);
        set.FAllowRotation = c.rotation;
        set.Identify(*page);
        ASSERT_EQ(set.GetResultCount(), c.results);
        if (c.results) {
            EXPECT_EQ(set.GetResult(0).FOrientation, c.orientation);
            if (c.rotation) {
                EXPECT_GE(set.GetResult(0).FConfidence, 99.0);
            }
        }
    }
}

TEST(Identify, EqualTemplatesGoToTheSmallerNumber) {
    auto page = StrokeImage(200, 150, 2500);
    TFormIdentifier set;
    AddFeatures(set, *StrokeImage(200, 150, 4000), "other");
    AddFeatures(set, *page, "first", 11);
    AddFeatures(set, *page, "second", 22);
    set.Identify(*page);
    ASSERT_EQ(set.GetResultCount(), 1);
    const TFormIdentified& r = set.GetResult(0);
    EXPECT_EQ(r.FTemplateIndex, 1);
    EXPECT_EQ(r.FTemplateName, "first");
    EXPECT_EQ(r.FTemplateValue, 11);
    EXPECT_EQ(r.FConfidence, 100.0);
    EXPECT_EQ(r.FOrientation, 0);
    EXPECT_EQ(r.FXOffset, 0);
    EXPECT_EQ(r.FXScale, 0);
    EXPECT_EQ(r.FXRatio, 1.0);
    EXPECT_EQ(r.FContentRect, (TRect{0, 0, 199, 149}));
}

// Two templates whose moment distance is exactly 0/0 on one term are never
// ranked.
TEST(Identify, NaNDistanceIsNeverRanked) {
    auto page = StrokeImage(200, 150, 2500);
    TFormIdentifier set;
    TFormInfo& t = AddFeatures(set, *page);
    t.FRowMoments.Moment3 = 0;
    set.Identify(*page);
    EXPECT_EQ(set.GetResultCount(), 1);  // the page's Moment3 is not 0
    t.FRowMoments.Moment3 = std::numeric_limits<Extended>::quiet_NaN();
    set.Identify(*page);
    EXPECT_EQ(set.GetResultCount(), 0);
}

TEST(Identify, RegistrationFindsTheOffset) {
    auto templ = StrokeImage(400, 300, 9000);
    auto page = std::make_unique<TDIB>();
    page->CreateDIB(400, 300, pf1bit, 300, 300);
    page->FillWhite();
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x + 12 < 400; ++x)
            if (y >= 7) page->SetPixel1(x + 12, y - 7, templ->GetPixel1(x, y));
    TFormIdentifier set;
    AddFeatures(set, *templ);
    int aligns = 0;
    set.FOnAlign = [&](TFormIdentifier&, int32_t x, int32_t y, int32_t xs, int32_t ys) {
        EXPECT_EQ(x, 12);
        EXPECT_EQ(y, -7);
        EXPECT_EQ(xs, 0);
        EXPECT_EQ(ys, 0);
        ++aligns;
    };
    set.Identify(*page);
    EXPECT_EQ(aligns, 0);
    ASSERT_EQ(set.GetResultCount(), 1);
    EXPECT_EQ(set.GetResult(0).FXOffset, 0);

    set.FFindOffsets = true;
    set.Identify(*page);
    EXPECT_EQ(aligns, 1);
    ASSERT_EQ(set.GetResultCount(), 1);
    EXPECT_EQ(set.GetResult(0).FXOffset, 12);
    EXPECT_EQ(set.GetResult(0).FYOffset, -7);
    EXPECT_EQ(set.GetResult(0).FXScale, 0);
    EXPECT_EQ(set.GetResult(0).FYScale, 0);
}

TEST(Identify, ResolutionRatios) {
    auto templ = StrokeImage(600, 450, 20000);
    TFormIdentifier set;
    AddFeatures(set, *templ).FInkDensity = 0;
    // The same paper at 200 dpi.
    auto page = StrokeImage(400, 300, 9000, 200);
    int matches = 0;
    set.FOnMatch = [&](TFormIdentifier&, int32_t index, int32_t orientation, double confidence) {
        EXPECT_EQ(index, 0);
        EXPECT_EQ(orientation, 0);
        EXPECT_GE(confidence, 0.0);
        ++matches;
    };
    set.Identify(*page);
    ASSERT_EQ(set.GetResultCount(), 1);
    EXPECT_EQ(matches, 1);
    EXPECT_EQ(set.GetResult(0).FXRatio, 200.0 / 300.0);
    EXPECT_EQ(set.GetResult(0).FYRatio, 200.0 / 300.0);
}

}  // namespace
}  // namespace kavrin

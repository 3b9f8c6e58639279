/*
 * Tests TFormInfo: the profiles, ink density, skew and paper rectangle that ComputeFeatures
 * measures from an image, the reversed copies that BuildReversedProfiles makes, and the getters
 * that pick among these blocks by a quarter-turn angle. Images come from White1, and templates
 * with known blocks come from HandMadeTemplate. ReadProfile reads a profile block back as an int64
 * vector. ErrorOf turns a raised error into its message and gives an empty string when the call
 * succeeds.
 */
#include "identification/form_info.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "identification/profile_blocks.h"
#include "image/dib.h"

namespace kavrin {
namespace {

using test::HandMadeTemplate;
using test::MakeProfile;
using test::ReadProfile;

// Both axes get the same resolution, and a dpi of 0 makes an image that has none.
std::unique_ptr<TDIB> White1(int32_t w, int32_t h, int32_t dpi = 300) {
    auto d = std::make_unique<TDIB>();
    d->CreateDIB(w, h, pf1bit, dpi, dpi);
    d->FillWhite();
    return d;
}

using test::ErrorOf;

TEST(FormInfo, OrientationGettersPickTheStoredFeatures) {
    auto t = HandMadeTemplate("t", 0, 5, 7, 3, 4);
    const HGLOBAL r = t->FRowProfile.get(), c = t->FColumnProfile.get();
    const HGLOBAL rr = t->FRowProfileReversed.get(), cr = t->FColumnProfileReversed.get();
    const HGLOBAL fr = t->FFullRowProfile.get(), fc = t->FFullColumnProfile.get();
    const HGLOBAL frr = t->FFullRowProfileReversed.get(), fcr = t->FFullColumnProfileReversed.get();
    struct Case {
        int32_t angle;
        HGLOBAL row, col, fullRow, fullCol;
        const TProfileMoments *rowM, *colM;
    };
    // At 90 the rows are the reversed column profile and the columns are the row profile. At 180
    // both are reversed. At 270 the rows are the column profile and the columns are the reversed
    // rows. 450 is accepted like 90 and -90 like 270, while the loop below refuses 360, 720 and
    // -450.
    const Case cases[] = {
        {0, r, c, fr, fc, &t->FRowMoments, &t->FColumnMoments},
        {90, cr, r, fcr, fr, &t->FColumnMomentsReversed, &t->FRowMoments},
        {180, rr, cr, frr, fcr, &t->FRowMomentsReversed, &t->FColumnMomentsReversed},
        {270, c, rr, fc, frr, &t->FColumnMoments, &t->FRowMomentsReversed},
        {450, cr, r, fcr, fr, &t->FColumnMomentsReversed, &t->FRowMoments},
        {-90, c, rr, fc, frr, &t->FColumnMoments, &t->FRowMomentsReversed},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(t->GetRowProfile(k.angle), k.row) << k.angle;
        EXPECT_EQ(t->GetColumnProfile(k.angle), k.col) << k.angle;
        EXPECT_EQ(t->GetFullRowProfile(k.angle), k.fullRow) << k.angle;
        EXPECT_EQ(t->GetFullColumnProfile(k.angle), k.fullCol) << k.angle;
        TProfileMoments rm, cm;
        t->GetRowMoments(k.angle, rm);
        t->GetColumnMoments(k.angle, cm);
        // Moments are compared byte for byte with the members they should come from.
        EXPECT_EQ(std::memcmp(&rm, k.rowM, sizeof rm), 0) << k.angle;
        EXPECT_EQ(std::memcmp(&cm, k.colM, sizeof cm), 0) << k.angle;
    }
    for (int32_t bad : {360, 720, -450, 45, 1}) {
        EXPECT_EQ(ErrorOf([&] { t->GetRowProfile(bad); }), "Invalid orientation !") << bad;
        TProfileMoments m;
        EXPECT_EQ(ErrorOf([&] { t->GetColumnMoments(bad, m); }), "Invalid orientation !") << bad;
    }
}

// The turned views agree with the profiles of a really turned image.
TEST(FormInfo, QuarterTurnViewsMatchTurnedImages) {
    // The ink is a staircase of rows 2 to 8, each 2y pixels wide from x = 3, plus a short line in
    // row 20. Each quarter turn therefore gives different profiles.
    auto img = White1(40, 24);
    for (int y = 2; y < 9; ++y)
        for (int x = 3; x < 3 + y * 2; ++x) img->SetPixel1(x, y, 0);
    for (int x = 30; x < 38; ++x) img->SetPixel1(x, 20, 0);
    // The same picture turned a quarter counter-clockwise: (x, y) -> (y, W-1-x).
    auto ccw = White1(24, 40);
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 40; ++x) ccw->SetPixel1(y, 39 - x, img->GetPixel1(x, y));
    TFormInfo a, b;
    double skew;
    TRect rect;
    a.ComputeFeatures(*img, 300, 300, false, skew, rect);
    b.ComputeFeatures(*ccw, 300, 300, false, skew, rect);
    // The 90 view of the upright image matches the turned image seen upright. The 270 view of the
    // turned image matches the upright one, so 270 undoes 90.
    EXPECT_EQ(ReadProfile(a.GetFullRowProfile(90)), ReadProfile(b.GetFullRowProfile(0)));
    EXPECT_EQ(ReadProfile(a.GetFullColumnProfile(90)), ReadProfile(b.GetFullColumnProfile(0)));
    EXPECT_EQ(ReadProfile(b.GetFullRowProfile(270)), ReadProfile(a.GetFullRowProfile(0)));
    EXPECT_EQ(ReadProfile(b.GetFullColumnProfile(270)), ReadProfile(a.GetFullColumnProfile(0)));
}

TEST(FormInfo, ReversedProfiles) {
    TFormInfo t;
    // An empty profile stays an empty block of size 0, and a one-entry profile is its own reverse.
    t.FRowProfile = MakeProfile({1, 2, 3});
    t.FColumnProfile = MakeProfile({});
    t.FFullRowProfile = MakeProfile({5});
    t.FFullColumnProfile = MakeProfile({7, 0, 9, 4});
    t.BuildReversedProfiles();
    EXPECT_EQ(ReadProfile(t.FRowProfileReversed.get()), (std::vector<int64_t>{3, 2, 1}));
    EXPECT_EQ(::GlobalSize(t.FColumnProfileReversed.get()), 0u);
    EXPECT_EQ(ReadProfile(t.FFullRowProfileReversed.get()), (std::vector<int64_t>{5}));
    EXPECT_EQ(ReadProfile(t.FFullColumnProfileReversed.get()), (std::vector<int64_t>{4, 9, 0, 7}));
}

TEST(FormInfo, ClearAndAssign) {
    auto src = HandMadeTemplate("src", 42, 6, 9, 4, 8);
    TFormInfo copy;
    copy.Assign(*src);
    EXPECT_EQ(copy.FName, "src");
    EXPECT_EQ(copy.FValue, 42);
    EXPECT_EQ(copy.FInkDensity, src->FInkDensity);
    // Assign gives the copy blocks of its own instead of sharing the source's handles, yet their
    // contents match.
    EXPECT_NE(copy.FRowProfile.get(), src->FRowProfile.get());
    EXPECT_EQ(ReadProfile(copy.FFullColumnProfileReversed.get()),
              ReadProfile(src->FFullColumnProfileReversed.get()));
    EXPECT_EQ(std::memcmp(&copy.FColumnMoments, &src->FColumnMoments, sizeof copy.FColumnMoments), 0);

    copy.Clear();
    EXPECT_TRUE(copy.FName.empty());
    EXPECT_EQ(copy.FValue, 0);
    EXPECT_EQ(copy.FXResolution, 0);
    // Clear releases every block and zeroes the numbers. A second Clear on the emptied template
    // must not fail.
    EXPECT_FALSE(copy.FRowProfile || copy.FFullColumnProfileReversed);
    EXPECT_EQ(copy.FRowMoments.Variance, 0.0L);
    copy.Clear();  // on an empty template
}

TEST(FormInfo, FeaturesOfASmallImage) {
    // One black pixel in 100 x 100: 0.01 percent of ink.
    auto img = White1(100, 100, 200);
    img->SetPixel1(37, 61, 0);
    TFormInfo t;
    double skew = 9;
    TRect rect{5, 5, 5, 5};
    // The output arguments start as 9 and {5,5,5,5} to show that they are overwritten.
    t.ComputeFeatures(*img, 300, 300, false, skew, rect);
    EXPECT_EQ(t.FInkDensity, 0.01);
    EXPECT_EQ(skew, 0.0);
    // With no frame around the ink, the paper rectangle is the whole image, 0..99 on both axes.
    EXPECT_EQ(rect, (TRect{0, 0, 99, 99}));
    EXPECT_EQ(t.FXResolution, 200);
    EXPECT_EQ(t.FYResolution, 200);
    EXPECT_EQ(ReadProfile(t.FFullRowProfile.get()).size(), 100u);
    EXPECT_EQ(ReadProfile(t.FFullRowProfile.get())[61], 1);
    EXPECT_EQ(ReadProfile(t.FFullColumnProfile.get())[37], 1);
    // Reduced at 300 dpi (150 pixels) by 8 to 1: a few entries, with ink.
    const auto reduced = ReadProfile(t.FRowProfile.get());
    EXPECT_GE(reduced.size(), 18u);
    EXPECT_LE(reduced.size(), 19u);
    int64_t sum = 0;
    for (int64_t v : reduced) sum += v;
    EXPECT_GE(sum, 1);
    // The caller's image is unchanged.
    EXPECT_EQ(img->GetPixel1(37, 61), 0u);
    EXPECT_EQ(img->GetXResolution(), 200);

    // Computing again replaces every block: still eight, all filled.
    t.ComputeFeatures(*img, 300, 300, true, skew, rect);
    for (const GlobalBlock* b : {&t.FRowProfile, &t.FColumnProfile, &t.FFullRowProfile, &t.FFullColumnProfile,
                                 &t.FRowProfileReversed, &t.FColumnProfileReversed, &t.FFullRowProfileReversed,
                                 &t.FFullColumnProfileReversed})
        EXPECT_TRUE(GlobalIsValid(b->get()));
}

TEST(FormInfo, ImagesThatCannotBeMeasured) {
    TFormInfo t;
    double skew;
    TRect rect;
    auto noResolution = White1(64, 64, 0);
    noResolution->SetPixel1(3, 3, 0);
    // An image with resolution 0 raises exactly "Integer overflow" when it is scaled to 300 dpi.
    // An image that was never created only has to raise some error.
    EXPECT_EQ(ErrorOf([&] { t.ComputeFeatures(*noResolution, 300, 300, true, skew, rect); }), "Integer overflow");
    TDIB empty;
    EXPECT_NE(ErrorOf([&] { t.ComputeFeatures(empty, 300, 300, true, skew, rect); }), "");
}

TEST(FormInfo, NoInkGivesNaNMoments) {
    auto img = White1(80, 80);
    TFormInfo t;
    double skew;
    TRect rect;
    // A page with no ink has no weight for the moments, so they come out as NaN rather than 0.
    t.ComputeFeatures(*img, 300, 300, true, skew, rect);
    EXPECT_EQ(t.FInkDensity, 0.0);
    EXPECT_TRUE(std::isnan(t.FRowMoments.Variance));
    EXPECT_TRUE(std::isnan(t.FColumnMomentsReversed.Moment4));
}

// A grey image is binarised at Otsu's level before anything is measured.
TEST(FormInfo, GreyImagesAreBinarised) {
    TDIB grey;
    grey.CreateDIB(64, 48, pf8bit, 300, 300);
    // Palette entry i is the grey i, i, i. The dark rectangle covers columns 10..19 and rows
    // 5..24, so after binarisation each of those columns counts 20 ink pixels and every other
    // column counts 0.
    for (int i = 0; i < 256; ++i) grey.SetPaletteEntry(i, static_cast<uint32_t>(i * 0x010101));
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) grey.SetPixel8(x, y, (x >= 10 && x < 20 && y >= 5 && y < 25) ? 40 : 220);
    TFormInfo t;
    double skew;
    TRect rect;
    t.ComputeFeatures(grey, 300, 300, false, skew, rect);
    const auto cols = ReadProfile(t.FFullColumnProfile.get());
    ASSERT_EQ(cols.size(), 64u);
    EXPECT_EQ(cols[9], 0);
    EXPECT_EQ(cols[10], 20);
    EXPECT_EQ(cols[19], 20);
    EXPECT_EQ(cols[20], 0);
    // The caller's image keeps its 8-bit format, so binarisation does not convert the image in
    // place.
    EXPECT_EQ(grey.PixelFormat(), pf8bit);
}

}  // namespace
}  // namespace kavrin

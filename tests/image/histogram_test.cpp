#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "image/histogram.h"
#include "ops1_fixtures.h"
#include "platform/floating_point.h"
#include "test_support.h"

namespace kavrin {
namespace {

THistogram Bins(std::initializer_list<std::pair<int, int64_t>> counts) {
    THistogram h{};
    for (auto [i, n] : counts) h[size_t(i)] += n;
    return h;
}

TEST(Levels, Examples) {
    struct Case {
        THistogram h;
        int32_t mean, otsu, iterative, sigma0;
    };
    const Case cases[] = {
        {Bins({{0, 10}, {255, 30}}), 191, 0, 128, 191},
        {Bins({{77, 5}}), 77, 127, 77, 77},
        {Bins({{0, 3}}), 0, 127, 0, 0},
        {Bins({}), -1, 127, 127, 0},
        {Bins({{2, 1}, {3, 1}}), 2, 2, 2, 2},
        {Bins({{3, 1}, {4, 1}}), 4, 3, 4, 3},
        {Bins({{10, 4}, {20, 4}, {200, 8}}), 108, 20, 108, 107},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MeanLevel(c.h), c.mean);
        EXPECT_EQ(OtsuLevel(c.h), c.otsu);
        EXPECT_EQ(IterativeLevel(c.h), c.iterative);
        EXPECT_EQ(SigmaLevel(c.h, 0.0), c.sigma0);
    }
    EXPECT_EQ(SigmaLevel(Bins({{2, 1}, {3, 1}}), 1.0), 3);
    EXPECT_EQ(SigmaLevel(Bins({{0, 1}, {200, 1}}), -2.0), -100);
}

// Otsu's level is the split of the largest between-class variance; checked
// against that definition over a spread histogram.
TEST(Levels, OtsuMaximisesBetweenClassVariance) {
    THistogram h{};
    for (int i = 0; i < 256; ++i) h[size_t(i)] = (i * 37 % 101) + (i > 180 ? 400 : 0) + (i < 40 ? 300 : 0);
    double best = -1;
    int bestT = -1;
    double n = 0, m = 0;
    for (int i = 0; i < 256; ++i) n += double(h[size_t(i)]), m += double(i) * double(h[size_t(i)]);
    double w0 = 0, m0 = 0;
    for (int t = 0; t < 255; ++t) {
        w0 += double(h[size_t(t)]);
        m0 += double(t) * double(h[size_t(t)]);
        const double mu0 = m0 / w0, mu1 = (m - m0) / (n - w0);
        const double between = w0 * (n - w0) * (mu0 - mu1) * (mu0 - mu1);
        if (between > best * (1 + 1e-12)) best = between, bestT = t;
    }
    EXPECT_EQ(OtsuLevel(h), bestT);
}

TEST(Histograms, ByDepthAndPalette) {
    {
        TDIB d;  // pure white 24-bit: all in bin 254
        d.CreateDIB(3, 2, pf24bit, 0, 0);
        d.FillWhite();
        THistogram h;
        GetHistogram(d, h);
        EXPECT_EQ(h[254], 6);
        EXPECT_EQ(h[255], 0);
    }
    {
        TDIB d;  // 1-bit, 10 wide, padding bits set
        d.CreateDIB(10, 3, pf1bit, 0, 0);
        d.FillBits(0xFF);
        d.SetPixel1(0, 0, 0);
        THistogram h;
        GetHistogram(d, h);
        EXPECT_EQ(h[1], 29);
        EXPECT_EQ(h[0], 1);
        // The palette histogram counts the palette's blue bytes.
        GetPaletteHistogram(d, h);
        EXPECT_EQ(h[255], 29);
        EXPECT_EQ(h[0], 1);
    }
    {
        TDIB d;  // 8-bit identity ramp vs another ramp order
        d.CreateDIB(4, 1, pf8bit, 0, 0);
        testing::SetGreyPalette(d);
        const uint8_t px[] = {1, 1, 2, 250};
        std::memcpy(d.Row(0), px, 4);
        THistogram h;
        GetHistogram(d, h);
        EXPECT_EQ(h[1], 2);
        EXPECT_EQ(h[250], 1);
        for (int i = 0; i < 256; ++i) d.Palette()[i] = TRGBQuad{uint8_t(255 - i), uint8_t(255 - i), uint8_t(255 - i), 0};
        GetHistogram(d, h);
        EXPECT_EQ(h[254], 2);
        EXPECT_EQ(h[253], 1);
        EXPECT_EQ(h[5], 1);
        GetIndexHistogram(d, h);
        EXPECT_EQ(h[1], 2);
    }
    {
        TDIB d;  // 4-bit: palette of CreateDIB (0, 16 ... 240)
        d.CreateDIB(3, 1, pf4bit, 0, 0);
        d.Row(0)[0] = 0x2F;
        d.Row(0)[1] = 0x2F;  // the low nibble is padding
        THistogram h;
        GetHistogram(d, h);
        EXPECT_EQ(h[32], 2);
        EXPECT_EQ(h[240], 1);
    }
    for (int format : {pf16bit, pf32bit}) {
        TDIB d;
        d.CreateDIB(3, 2, format, 0, 0);
        d.FillWhite();
        THistogram h;
        h.fill(9);
        GetHistogram(d, h);
        EXPECT_EQ(h, THistogram{});
        EXPECT_EQ(OtsuLevel(h), 127);
    }
    for (int format : {pf1bit, pf4bit, pf8bit, pf24bit}) {
        TDIB d;
        d.CreateDIB(0, 3, format, 0, 0);
        THistogram h;
        try {
            GetHistogram(d, h);
            ADD_FAILURE();
        } catch (const EKavrin& e) {
            EXPECT_STREQ(e.what(), "Integer overflow");
        }
    }
}

TEST(BlockMomentLevel, UniformAndThinImages) {
    TDIB d;
    d.CreateDIB(6, 4, pf8bit, 0, 0);
    d.FillBits(90);
    EXPECT_EQ(BlockMomentLevel(d), 1);
    TDIB thin;
    thin.CreateDIB(9, 1, pf8bit, 0, 0);
    EXPECT_EQ(BlockMomentLevel(thin), 1);
    TDIB packed;
    packed.CreateDIB(9, 3, pf1bit, 0, 0);
    EXPECT_THROW(BlockMomentLevel(packed), EKavrin);
}

// An empty histogram under a host that traps invalid operations and
// divisions by zero, inside the floating-point frame the exports open:
// Otsu's level is 128 at once and raises nothing, the sigma rule divides 0
// by 0 and fails, the mean and iterative rules divide by nothing.
TEST(Levels, EmptyHistogramUnderTraps) {
    test::HostTraps traps(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
    const THistogram empty{};
    // Otsu never divides when the host would trap the division.
    EXPECT_EQ(OtsuLevel(empty), 128);
    {
        FloatingPointFrame fp;
        EXPECT_EQ(OtsuLevel(empty), 128);
        EXPECT_EQ(MeanLevel(empty), -1);
        EXPECT_EQ(IterativeLevel(empty), 127);
        EXPECT_EQ(TrappedExceptions(), 0);
        SigmaLevel(empty, 0.0);
        EXPECT_EQ(test::ErrorOf(RaiseOnHostTrap), "Invalid floating point operation");
    }
    {
        // A host trapping only division by zero: 0 / 0 is an invalid
        // operation, which it lets pass.
        test::HostTraps zeroDivide(FE_DIVBYZERO);
        FloatingPointFrame fp;
        EXPECT_EQ(OtsuLevel(empty), 127);
        EXPECT_EQ(SigmaLevel(empty, 0.0), 0);
        EXPECT_EQ(TrappedExceptions(), 0);
    }
}

// Without a whole 2 x 2 block the block-moment rule divides 0 by 0: 1 under
// the usual settings, a failure under a host that traps it.
TEST(BlockMomentLevel, NoWholeBlockUnderTraps) {
    TDIB thin;
    thin.CreateDIB(9, 1, pf8bit, 0, 0);
    test::HostTraps traps(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
    {
        FloatingPointFrame fp;
        BlockMomentLevel(thin);
        EXPECT_EQ(test::ErrorOf(RaiseOnHostTrap), "Invalid floating point operation");
    }
    // Whole blocks of one value divide by real counts: no failure.
    TDIB uniform;
    uniform.CreateDIB(6, 4, pf8bit, 0, 0);
    uniform.FillBits(90);
    FloatingPointFrame fp;
    EXPECT_EQ(BlockMomentLevel(uniform), 1);
    EXPECT_EQ(TrappedExceptions(), 0);
}

}  // namespace
}  // namespace kavrin

// Skew detection, shear rotation and deskewing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "image/histogram.h"
#include "image/kernels_internal.h"
#include "image/shear.h"
#include "image/skew.h"
#include "image/tables.h"
#include "ops2_fixtures.h"
#include "platform/rounding.h"

namespace kavrin {
namespace {

using testing::BlackRect;
using testing::RandomImage;
using testing::TextPage;
using testing::White1;

constexpr long double kPi = 3.141592653589793238462643383279502884L;

// The angle arithmetic, every operation rounded once to 53 bits; pi and the
// sine and cosine keep 64-bit significands.
double Radians(double degrees) { return static_cast<double>(fp53::Div(fp53::Mul(degrees, kPi), 180.0L)); }
int64_t ColumnShear(int64_t width, double degrees) {
    return Round(fp53::Mul(width, std::sin(static_cast<long double>(Radians(degrees)))));
}
int64_t RowShear(int64_t height, double degrees) {
    return Round(fp53::Mul(height, std::cos(fp53::Sub(Radians(degrees), kPi / 2))));
}
double SkewDegrees(int64_t shift, int64_t width) {
    const double x = static_cast<double>(shift) / static_cast<double>(width);
    const long double arc = std::atan(static_cast<long double>(x / std::sqrt(1 - x * x)));
    return static_cast<double>(fp53::Div(fp53::Mul(arc, 180), kPi));
}

std::vector<uint8_t> Bytes(const TDIB& d) {
    std::vector<uint8_t> v;
    for (uint32_t y = 0; y < d.GetHeight(); ++y) v.insert(v.end(), d.Row(y), d.Row(y) + d.Stride());
    return v;
}

std::string Message(auto&& f) {
    try {
        f();
    } catch (const EKavrin& e) {
        return e.what();
    }
    return "(no error)";
}

// The shear passes written pixel by pixel, straight from their definition:
// the oracle for the byte-wise 1-bit shear and for the 8- and 24-bit ones.
void ReferenceShear(TDIB& d, bool whiteFill, double angle1, double angle2) {
    if (std::fabs(angle1) < 0.1 && std::fabs(angle2) < 0.1) return;
    const int64_t w = d.GetWidth(), h = d.GetHeight();
    const int64_t v = ColumnShear(w, angle2);
    const int64_t a = RowShear(h, angle1);
    const double sy = std::fabs(static_cast<double>(v) / w), sx = std::fabs(static_cast<double>(a) / h);
    const uint32_t fill = whiteFill ? d.WhiteIndex() : d.BlackIndex();
    auto mix = [&](uint32_t p, uint32_t q, double f, double g) -> uint32_t {
        if (d.PixelFormat() == pf24bit) return BlendColors(p, q, f, g);
        return static_cast<uint32_t>(Round(f * p + g * q)) & 0xFF;
    };
    auto P = [&](int64_t x, int64_t y) { return d.GetPixel(static_cast<int32_t>(x), static_cast<int32_t>(y)); };
    auto S = [&](int64_t x, int64_t y, uint32_t val) { d.SetPixel(static_cast<int32_t>(x), static_cast<int32_t>(y), val); };
    auto split = [](int64_t line, double factor, int64_t& j, double& f, double& g) {
        const double s = line * factor;
        j = static_cast<int64_t>(std::trunc(s));
        f = s - j;
        g = 1.0 - f;
    };
    int64_t j;
    double f, g;
    if (angle1 < 0)
        for (int64_t y = 0; y < h; ++y) {
            split(y, sx, j, f, g);
            if (!j) continue;
            for (int64_t x = w - 1; x >= j; --x) S(x, y, mix(P(x - j, y), P(x - j + 1, y), f, g));
            for (int64_t x = 0; x < j && x < w; ++x) S(x, y, fill);
        }
    if (angle2 < 0)
        for (int64_t x = 0; x < w; ++x) {
            split(x, sy, j, f, g);
            if (!j) continue;
            for (int64_t y = 0; y <= h - 1 - j; ++y) S(x, y, mix(P(x, y + j), P(x, y + j - 1), f, g));
            for (int64_t y = std::max<int64_t>(h - j, 0); y < h; ++y) S(x, y, fill);
        }
    if (angle1 > 0)
        for (int64_t y = 0; y < h; ++y) {
            split(y, sx, j, f, g);
            if (!j) continue;
            for (int64_t x = 0; x <= w - 1 - j; ++x) S(x, y, mix(P(x + j, y), P(x + j - 1, y), f, g));
            for (int64_t x = std::max<int64_t>(w - j, 0); x < w; ++x) S(x, y, fill);
        }
    if (angle2 > 0)
        for (int64_t x = 0; x < w; ++x) {
            split(x, sy, j, f, g);
            if (!j) continue;
            for (int64_t y = h - 1; y >= j; --y) S(x, y, mix(P(x, y - j), P(x, y - j + 1), f, g));
            for (int64_t y = 0; y < j && y < h; ++y) S(x, y, fill);
        }
}

TEST(SumSquaredDeviation, SixtyFourBitSums) {
    const int32_t small[] = {1, 2, 3, 6};  // mean 3
    EXPECT_EQ(SumSquaredDeviation(small, 4), 4 + 1 + 0 + 9);
    const int32_t truncated[] = {0, 1};  // mean 0 (integer division)
    EXPECT_EQ(SumSquaredDeviation(truncated, 2), 1);
    // Squares beyond 32 bits: a wide, inky page no longer overflows.
    const int32_t wide[] = {0, 100000};
    EXPECT_EQ(SumSquaredDeviation(wide, 2), int64_t{5000000000});
    EXPECT_EQ(Message([&] { SumSquaredDeviation(small, 0); }), "Division by zero");
}

// The search written pixel by pixel: every line of every shift counted
// through GetPixel and isDark(value), the spread compared as the search
// defines it.
template <typename IsDark>
double ReferenceSkew(const TDIB& d, int32_t band, double maxAngle, double precision, IsDark isDark) {
    if (std::fabs(maxAngle) < 0.1) return 0.0;
    const int64_t w = d.GetWidth(), h = d.GetHeight();
    int64_t hmax = ColumnShear(w, maxAngle);
    if (hmax >= h) hmax = h;
    if (precision < 0) precision = 0.1;
    int64_t step = hmax / Round(maxAngle / precision);
    if (step < 1) step = 1;
    if (band <= 0) band = Round32(d.GetYResolution() / 2.54 / 20);
    if (band < 2) band = 2;
    auto spread = [](const std::vector<int64_t>& v) {
        int64_t sum = 0, result = 0;
        for (int64_t x : v) sum += x;
        const int64_t mean = sum / static_cast<int64_t>(v.size());
        for (int64_t x : v) result += (x - mean) * (x - mean);
        return static_cast<double>(result);
    };
    double best = 0;
    int64_t shift = 0;
    for (int64_t a = 0; a <= hmax; a += step) {
        const int64_t c = w / (a + 1), lines = (h - a) / band;
        if (lines <= 0) continue;
        std::vector<int64_t> fall(lines), rise(lines);
        for (int64_t i = 0; i < lines; ++i)
            for (int64_t k = 0; k <= a; ++k)
                for (int64_t x = 0; x < c; ++x) {
                    const int32_t y = static_cast<int32_t>(i * band + k);
                    fall[i] += isDark(d.GetPixel(static_cast<int32_t>(k * c + x), y));
                    rise[i] += isDark(d.GetPixel(static_cast<int32_t>(w - k * c - c + x), y));
                }
        if (spread(fall) > best) best = spread(fall), shift = -a;
        if (spread(rise) > best) best = spread(rise), shift = a;
    }
    return SkewDegrees(shift, w);
}

double ReferenceSkew1(const TDIB& d, int32_t band, double maxAngle, double precision) {
    const uint32_t dark = d.BlackIndex();
    return ReferenceSkew(d, band, maxAngle, precision, [dark](uint32_t v) { return v == dark; });
}

// Grey and colour pages: dark is below the histogram's mean level, by value
// on the grey ramp and by weighted luminance in colour.
double ReferenceSkewDeep(const TDIB& d, int32_t band, double maxAngle, double precision) {
    THistogram h{};
    GetHistogram(d, h);
    const uint32_t level = static_cast<uint8_t>(SigmaLevel(h, 0.0));
    if (d.PixelFormat() == pf8bit)
        return ReferenceSkew(d, band, maxAngle, precision, [level](uint32_t v) { return v < level; });
    return ReferenceSkew(d, band, maxAngle, precision, [level](uint32_t v) {
        return Luminance(static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)) < level;
    });
}

TEST(DetectSkew, BinarySearchMatchesThePixelDefinition) {
    struct Case {
        int32_t w, h, dpi, band;
        double lean, maxAngle, precision;
    };
    const Case cases[] = {
        {333, 300, 300, 0, 2.0, 5.0, 0.1},  {333, 300, 100, 0, -3.0, 5.0, 0.1}, {64, 90, 300, 3, 1.0, 5.0, 0.5},
        {65, 40, 300, 7, -4.0, 5.0, 0.1},   {9, 50, 300, 2, 0.0, 45.0, 0.1},    {200, 20, 300, 0, 2.0, 30.0, -1.0},
        {257, 211, 72, 1, -1.5, 8.0, 0.05}, {1, 30, 300, 0, 0.0, 5.0, 0.1},     {130, 3, 300, 2, 1.0, 60.0, 0.1},
    };
    uint32_t seed = 1;
    for (const Case& t : cases) {
        for (bool blackFirst : {true, false}) {
            SCOPED_TRACE(::testing::Message() << t.w << "x" << t.h << " band " << t.band << " lean " << t.lean
                                              << (blackFirst ? "" : " white first"));
            // Lines leaning by `lean` over light noise, padding bits dirty.
            auto d = RandomImage(t.w, t.h, pf1bit, seed++, 0.04);
            d->SetXResolution(t.dpi);
            d->SetYResolution(t.dpi);
            const double slope = std::tan(t.lean * kPi / 180);
            for (int32_t x = 0; x < t.w; ++x)
                for (int32_t y0 = 3; y0 < t.h; y0 += 17) {
                    const int32_t y = y0 + static_cast<int32_t>(std::lround(x * slope));
                    if (y >= 0 && y < t.h) BlackRect(*d, x, y, x, std::min(y + 2, t.h - 1));
                }
            if (!blackFirst) {
                // The same pixels with the palette the other way round.
                for (int32_t y = 0; y < t.h; ++y)
                    for (uint32_t i = 0; i < d->Stride(); ++i) d->Row(y)[i] = static_cast<uint8_t>(~d->Row(y)[i]);
                d->SetPaletteEntry(0, 0xFFFFFF);
                d->SetPaletteEntry(1, 0x000000);
            }
            EXPECT_EQ(DetectSkew1(*d, t.band, t.maxAngle, t.precision),
                      ReferenceSkew1(*d, t.band, t.maxAngle, t.precision));
        }
    }
}

TEST(DetectSkew, GreyAndColourSearchesMatchThePixelDefinition) {
    struct Case {
        int32_t w, h, dpi, band;
        double lean, maxAngle, precision;
    };
    const Case cases[] = {
        {333, 300, 300, 0, 2.0, 5.0, 0.1}, {64, 90, 300, 3, 1.0, 5.0, 0.5}, {65, 40, 300, 7, -4.0, 5.0, 0.1},
        {9, 50, 300, 2, 0.0, 45.0, 0.1},   {200, 20, 300, 0, 2.0, 30.0, -1.0}, {257, 211, 72, 1, -1.5, 8.0, 0.05},
        {1, 30, 300, 0, 0.0, 5.0, 0.1},    {130, 3, 300, 2, 1.0, 60.0, 0.1},
    };
    uint32_t seed = 50;
    for (const Case& t : cases) {
        for (int format : {pf8bit, pf24bit}) {
            SCOPED_TRACE(::testing::Message() << t.w << "x" << t.h << " band " << t.band << " lean " << t.lean
                                              << " depth " << (format == pf8bit ? 8 : 24));
            // Random values (padding bytes too), with dark lines leaning by
            // `lean`; grey images on the grey ramp.
            auto d = RandomImage(t.w, t.h, format, seed++);
            d->SetXResolution(t.dpi);
            d->SetYResolution(t.dpi);
            if (format == pf8bit)
                for (int i = 0; i < 256; ++i) d->SetPaletteEntry(i, static_cast<uint32_t>(i * 0x010101));
            const double slope = std::tan(t.lean * kPi / 180);
            for (int32_t x = 0; x < t.w; ++x)
                for (int32_t y0 = 3; y0 < t.h; y0 += 17) {
                    const int32_t y = y0 + static_cast<int32_t>(std::lround(x * slope));
                    for (int32_t k = 0; k < 3 && y + k < t.h; ++k)
                        if (y >= 0) d->SetPixel(x, y + k, format == pf8bit ? 5 : 0x050A03);
                }
            const double expected = ReferenceSkewDeep(*d, t.band, t.maxAngle, t.precision);
            const double got = format == pf8bit ? DetectSkew8(*d, t.band, t.maxAngle, t.precision)
                                                : DetectSkew24(*d, t.band, t.maxAngle, t.precision);
            if (std::isnan(expected))
                EXPECT_TRUE(std::isnan(got));
            else
                EXPECT_EQ(got, expected);
        }
    }
}

TEST(DetectSkew, WholeMeanLevelComesFromTheHistogram) {
    // The level is the histogram's mean truncated, and a mean that is a
    // whole number can come out just below it in Double: then the level is
    // one less than the exact mean. Here thick lines of that value (mid)
    // rise to the right and thin black lines fall; under the exact mean as
    // level both would be dark and the thick ones would win. (The exact
    // mean is a shortcut for the histogram only where it is not whole.)
    const int32_t w = 240, h = 120;
    auto d = std::make_unique<TDIB>();
    d->CreateDIB(w, h, pf8bit, 300, 300);
    for (int i = 0; i < 256; ++i) d->SetPaletteEntry(i, static_cast<uint32_t>(i * 0x010101));
    auto onMid = [](int32_t x, int32_t y) { return (y + x / 20) % 12 < 6; };
    auto onBlack = [&](int32_t x, int32_t y) { return !onMid(x, y) && (y + 200 - x / 25) % 12 == 7; };
    int64_t mids = 0, blacks = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            mids += onMid(x, y);
            blacks += onBlack(x, y);
        }
    const int64_t n = int64_t{w} * h, whites = n - mids - blacks;
    // Choose mid, the paper's value and light dots of another value on the
    // paper so that the mean is exactly mid + 1 and its Double sum falls
    // short of it.
    int mid = -1, paper = 0, dark = 0;
    int64_t dots = 0;
    for (int m = 2; m < 254 && mid < 0; ++m)
        for (int b = m + 2; b < 256 && mid < 0; ++b)
            for (int v = m + 2; v < 256 && mid < 0; ++v) {
                const int64_t excess = b * whites + m * mids - (m + 1) * n;  // b - v per dot
                if (v == b || excess % (b - v) != 0 || excess / (b - v) <= 0 || excess / (b - v) > whites / 3)
                    continue;
                THistogram histogram{};
                histogram[0] = blacks;
                histogram[static_cast<size_t>(v)] += excess / (b - v);
                histogram[static_cast<size_t>(m)] = mids;
                histogram[static_cast<size_t>(b)] = whites - excess / (b - v);
                if (SigmaLevel(histogram, 0.0) == m) {
                    mid = m;
                    paper = b;
                    dark = v;
                    dots = excess / (b - v);
                }
            }
    ASSERT_GE(mid, 0) << "no whole mean that the Double sum misses";
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const bool dot = !onMid(x, y) && !onBlack(x, y) && dots > 0 && (x + y) % 2 == 0;
            dots -= dot;
            d->SetPixel8(x, y, onMid(x, y) ? static_cast<uint32_t>(mid) : onBlack(x, y) ? 0 : dot ? dark : paper);
        }
    ASSERT_EQ(dots, 0);
    const double expected = ReferenceSkewDeep(*d, 0, 5.0, 0.1);
    EXPECT_LT(expected, 0.0);
    EXPECT_EQ(DetectSkew8(*d, 0, 5.0, 0.1), expected);
}

TEST(DetectSkew, PackingKernelsMatchTheLevelTest) {
    // Every kernel the processor runs, at widths around its steps, with
    // levels at both ends and values on both sides of each level.
    uint32_t state = 7;
    std::vector<uint8_t> values(300);
    for (uint8_t& v : values) v = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 24);
    for (TPackBelowKernel kernel : PackBelowKernels())
        for (uint32_t width : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 255u, 300u})
            for (int level : {0, 1, 0x7F, 0x80, 0x81, 200, 255}) {
                SCOPED_TRACE(::testing::Message() << "width " << width << " level " << level);
                std::vector<uint8_t> bits((width + 7) / 8 + 1, 0xCD);
                kernel(values.data(), width, static_cast<uint8_t>(level), bits.data());
                for (uint32_t x = 0; x < (width + 7) / 8 * 8; ++x) {
                    const bool dark = x < width && values[x] < level;
                    ASSERT_EQ((bits[x / 8] >> (7 - x % 8)) & 1, dark ? 1 : 0) << x;
                }
                ASSERT_EQ(bits.back(), 0xCD) << "written past the row";
            }
}

TEST(DetectSkew, BoundsAndDegenerateImages) {
    auto page = TextPage(2.0);
    EXPECT_EQ(DetectSkew(*page, 0, 0.09, 0.1), 0.0);
    EXPECT_EQ(DetectSkew(*page, 0, -5.0, 0.1), 0.0);
    EXPECT_EQ(Message([&] { DetectSkew(*page, 0, 0.1, 0.3); }), "Division by zero");
    EXPECT_EQ(DetectSkew(*page, 0, 5.0, -1.0), DetectSkew(*page, 0, 5.0, 0.1));
    EXPECT_EQ(DetectSkew(*White1(400, 300), 0, 5.0, 0.1), 0.0);
    for (int format : {pf4bit, pf16bit, pf32bit}) EXPECT_EQ(DetectSkew(*RandomImage(50, 50, format, 4), 0, 5.0, 0.1), 0.0);
    // Every line alike (vertical stripes): no score beats 0.
    auto stripes = White1(400, 300);
    for (int32_t x = 0; x < 400; x += 10) BlackRect(*stripes, x, 0, x + 4, 299);
    EXPECT_EQ(DetectSkew(*stripes, 0, 5.0, 0.1), 0.0);
    EXPECT_EQ(DetectSkew(*White1(400, 0), 0, 5.0, 0.1), 0.0);
    EXPECT_TRUE(std::isnan(DetectSkew(*White1(0, 50), 0, 5.0, 0.1)));
}

TEST(DetectSkew, LetterPageResultsLieOnTheShiftGrid) {
    // Letter at 300 dpi: shifts 0, 4, ..., 220 of 2550 columns.
    for (double angle : {-3.0, 1.3}) {
        const double r = DetectSkew(*TextPage(angle), 0, 5.0, 0.1);
        const double shift = std::sin(r * kPi / 180) * 2550;
        EXPECT_NEAR(shift, std::round(shift), 1e-6);
        EXPECT_EQ(static_cast<int64_t>(std::round(shift)) % 4, 0);
        EXPECT_LE(std::fabs(shift), 220.0);
    }
}

TEST(DetectSkew, AngleArithmeticRoundsTo53Bits) {
    // A Letter page whose lines rise by 64 of its 2550 columns: the angle is
    // arcsin(64 / 2550) in degrees with every operation rounded to 53 bits
    // (rounding the product and quotient to 64 bits first ends one unit in
    // the last place lower).
    EXPECT_EQ(DetectSkew(*TextPage(-1.44), 0, 5.0, 0.1), 0x1.702b6ed4af45ap+0);
    EXPECT_EQ(DetectSkew(*TextPage(1.44), 0, 5.0, 0.1), -0x1.702b6ed4af45ap+0);
}

TEST(ShearRotate, HalfwayShearOfTheDeskewRoundsToEven) {
    // A 2560 x 3300 page turned +1.45 degrees: its lines rise by 64 of 2560
    // columns, so the row shear is 3300 x 64 / 2560 = 82.5, which rounds to
    // the even 82 (a 64-bit evaluation lands just above the half: 83); the
    // column shear is 64. The enlarged canvas shows both.
    auto page = TextPage(-1.45, 2560, 3300);
    const double skew = DetectSkew(*page, 0, 5.0, 0.1);
    EXPECT_EQ(skew, SkewDegrees(64, 2560));
    EXPECT_EQ(RowShear(3300, skew), 82);
    auto blank = White1(2560, 3300);
    ShearRotate(*blank, true, true, skew, skew, true);
    EXPECT_EQ(blank->GetWidth(), 2560u + 82u);
    EXPECT_EQ(blank->GetHeight(), 3300u + 64u);
}

TEST(DetectSkew, MirrorSymmetricImageFavoursFallingLines) {
    // An X of two diagonals scores alike for both families at every shift.
    auto d = White1(400, 400);
    for (int32_t x = 0; x < 400; ++x) {
        const int32_t y = 180 + x / 20;
        BlackRect(*d, x, y, x, y + 1);
        BlackRect(*d, 399 - x, y, 399 - x, y + 1);
    }
    EXPECT_LT(DetectSkew(*d, 0, 5.0, 0.1), 0.0);
}

TEST(DetectSkew, GreyAndColourPagesAgreeWithBinary) {
    auto page = TextPage(-2.0, 800, 600);
    const double binary = DetectSkew(*page, 0, 5.0, 0.1);
    auto grey = std::make_unique<TDIB>();
    grey->CreateDIB(800, 600, pf8bit, 300, 300);
    for (int i = 0; i < 256; ++i) grey->SetPaletteEntry(i, static_cast<uint32_t>(i * 0x010101));
    auto rgb = std::make_unique<TDIB>();
    rgb->CreateDIB(800, 600, pf24bit, 300, 300);
    for (int32_t y = 0; y < 600; ++y)
        for (int32_t x = 0; x < 800; ++x) {
            const bool white = page->GetPixel1(x, y) != 0;
            grey->SetPixel8(x, y, white ? 230 : 20);
            rgb->SetPixel24(x, y, white ? 0xF0F0F0 : 0x101010);
        }
    EXPECT_GT(binary, 1.5);
    EXPECT_EQ(DetectSkew(*grey, 0, 5.0, 0.1), binary);
    EXPECT_EQ(DetectSkew(*rgb, 0, 5.0, 0.1), binary);
}

// Turned pages: the skew is found within one step of the search (about
// 0.09 degree on a Letter page) and the deskewed page measures straight.
// A test line of shift A is made of segments W div (A + 1) pixels long, so
// its true slope is 1 / C for a whole C: near 4.5 degrees the nearest such
// slopes are 1/13 (4.40 degrees) and 1/12 (4.76), and the best shift with
// C = 13 on 2550 columns is 192 (4.32 degrees). Steep pages are therefore
// held to that resolution instead of one step.
class SkewPipeline : public ::testing::TestWithParam<double> {};

TEST_P(SkewPipeline, DetectAndStraighten) {
    const double angle = GetParam();
    const double tolerance = std::fabs(angle) > 4.0 ? 0.2 : 0.1;
    auto page = TextPage(angle);
    const double found = DetectSkew(*page, 0, 5.0, 0.1);
    EXPECT_NEAR(found, -angle, tolerance);
    const double removed = AutoDeskew(*page, true, true, 5.0);
    EXPECT_EQ(removed, found);
    const double residual = DetectSkew(*page, 0, 5.0, 0.1);
    EXPECT_LT(std::fabs(residual), tolerance);
    // What is left leans the same way as before, never further.
    EXPECT_LE(std::fabs(residual), std::fabs(angle + found) + 0.1);
}

INSTANTIATE_TEST_SUITE_P(Angles, SkewPipeline, ::testing::Values(1.0, -1.0, 2.5, -2.5, 4.5, -4.5));

TEST(BlendColors, TiesToEven) {
    EXPECT_EQ(BlendColors(0xFFFFFF, 0, 0.5, 0.5), 0x808080u);
    EXPECT_EQ(BlendColors(0xFFFFFF, 0, 0.25, 0.75), 0x404040u);
    EXPECT_EQ(BlendColors(0xFF123456, 0xFF123456, 0.5, 0.5), 0x123456u);
}

TEST(ShearRotate, SmoothShearsMatchThePixelDefinition) {
    struct Case {
        int32_t w, h;
        int format;
        double a1, a2;
        bool whiteFill;
    };
    const Case cases[] = {
        {257, 190, pf1bit, -1.0, -1.0, true},  {257, 190, pf1bit, 3.0, 3.0, false},
        {61, 100, pf1bit, -2.87, 0.0, true},   {61, 100, pf1bit, 0.0, 4.0, true},
        {130, 77, pf1bit, 5.0, -5.0, true},    {13, 160, pf1bit, -5.0, -5.0, true},
        {1, 1, pf1bit, -5.0, 5.0, true},       {9, 40, pf1bit, -4.9, 2.0, false},
        {120, 90, pf8bit, -2.0, -2.0, true},   {120, 90, pf8bit, 3.5, 1.0, false},
        {70, 50, pf24bit, -4.0, 4.0, true},    {70, 50, pf24bit, 1.5, -0.5, false},
    };
    for (const Case& c : cases) {
        auto mine = RandomImage(c.w, c.h, c.format, static_cast<uint32_t>(c.w * 7 + c.h));
        auto ref = RandomImage(c.w, c.h, c.format, static_cast<uint32_t>(c.w * 7 + c.h));
        ShearRotate(*mine, c.whiteFill, true, c.a1, c.a2, false);
        ReferenceShear(*ref, c.whiteFill, c.a1, c.a2);
        EXPECT_EQ(Bytes(*mine), Bytes(*ref)) << c.w << "x" << c.h << " fmt " << c.format << " " << c.a1 << "/" << c.a2;
    }
}

TEST(ShearRotate, OneBitTieKeepsOnlyCommonInk) {
    // 100 rows, 5 degrees less a little: A = -5, so row 30 moves by exactly
    // 1.5 pixels and each pixel is the AND of its two sources.
    auto d = White1(16, 100);
    for (int32_t x = 0; x < 16; x += 2) d->SetPixel1(x, 30, 0);  // 0,1,0,1,...
    ShearRotate(*d, true, true, -2.87, 0.0, false);
    for (int32_t x = 1; x < 16; ++x) EXPECT_EQ(d->GetPixel1(x, 30), 0u) << x;
    EXPECT_EQ(d->GetPixel1(0, 30), 1u);  // the fill
}

TEST(ShearRotate, LetterPageExample) {
    // v = -45, A = -58 on 2550 x 3300: the rows above 57 are not moved by
    // the horizontal shear, row 57 gains one fill pixel; the vertical shear
    // leaves columns 0..56 and moves the last column by 44 rows.
    auto page = TextPage(1.0);
    auto rowsOnly = TextPage(1.0);
    const auto before = Bytes(*page);
    ShearRotate(*rowsOnly, true, true, -1.0, 0.0, false);
    const auto after = Bytes(*rowsOnly);
    const size_t stride = page->Stride();
    // Stored rows are bottom-up: compare the top rows through Row().
    for (int32_t y = 0; y < 57; ++y) ASSERT_EQ(std::memcmp(page->Row(y), rowsOnly->Row(y), stride), 0) << y;
    EXPECT_NE(before, after);
    auto colsOnly = TextPage(1.0);
    ShearRotate(*colsOnly, false, true, 0.0, -1.0, false);
    for (int32_t y = 0; y < 3300; ++y)
        for (int32_t x = 0; x < 57; ++x) ASSERT_EQ(colsOnly->GetPixel1(x, y), page->GetPixel1(x, y));
    for (int32_t y = 3300 - 44; y < 3300; ++y) ASSERT_EQ(colsOnly->GetPixel1(2549, y), 0u);  // black fill
    EXPECT_EQ(colsOnly->GetPixel1(2549, 3300 - 45), page->GetPixel1(2549, 3299));
}

TEST(ShearRotate, SmallAnglesAndOtherDepthsLeaveTheImage) {
    auto d = RandomImage(40, 30, pf1bit, 9);
    const auto before = Bytes(*d);
    ShearRotate(*d, true, true, 0.09, -0.09, true);
    EXPECT_EQ(Bytes(*d), before);
    for (int format : {pf4bit, pf16bit, pf32bit}) {
        auto e = RandomImage(40, 30, format, 9);
        const auto b = Bytes(*e);
        ShearRotate(*e, true, true, -3.0, -3.0, false);
        EXPECT_EQ(Bytes(*e), b);
    }
    auto white = White1(300, 200);
    const auto w0 = Bytes(*white);
    EXPECT_EQ(AutoDeskew(*white, true, true, 5.0), 0.0);
    EXPECT_EQ(Bytes(*white), w0);
}

TEST(ShearRotate, EnlargeGrowsTheCanvasAndMovesTheContentDown) {
    auto d = White1(200, 120);
    BlackRect(*d, 0, 0, 0, 0);
    const int64_t grow = std::llround(120 * std::sin(2 * 3.14159265358979 / 180));  // 4
    const int64_t down = std::llround(200 * std::sin(2 * 3.14159265358979 / 180));  // 7
    ShearRotate(*d, true, false, -2.0, -2.0, true);
    EXPECT_EQ(d->GetWidth(), 200 + grow);
    EXPECT_EQ(d->GetHeight(), 120 + down);
    // Column 0 is not moved by either shear; the top-left pixel moved down.
    EXPECT_EQ(d->GetPixel1(0, static_cast<int32_t>(down)), 0u);
    EXPECT_EQ(d->GetPixel1(0, 0), 1u);
}

TEST(ShearRotate, ExtremeShapesStayInsideTheImage) {
    // 12 times taller than wide: the lowest rows move further than the width.
    auto tall = RandomImage(20, 240, pf1bit, 5);
    auto ref = RandomImage(20, 240, pf1bit, 5);
    ShearRotate(*tall, true, true, 5.0, 5.0, false);
    ReferenceShear(*ref, true, 5.0, 5.0);
    EXPECT_EQ(Bytes(*tall), Bytes(*ref));
    for (int32_t x = 0; x < 20; ++x) EXPECT_EQ(tall->GetPixel1(x, 239), 1u);
    for (int format : {pf1bit, pf8bit, pf24bit, pf4bit}) {
        auto simple = RandomImage(3, 90, format, 6);
        ShearRotate(*simple, false, false, -5.0, 0.0, true);
        ShearRotate(*simple, true, false, 5.0, 0.0, false);
    }
}

TEST(ShearRotate, SimpleShearMovesWholePixels) {
    // A 24-bit coordinate image: after the row pass, pixel (x, y) holds
    // source (x - Round(y * sx), y) or the fill.
    auto d = std::make_unique<TDIB>();
    d->CreateDIB(50, 60, pf24bit, 300, 300);
    for (int32_t y = 0; y < 60; ++y)
        for (int32_t x = 0; x < 50; ++x) d->SetPixel24(x, y, static_cast<uint32_t>((y << 8) | x));
    ShearRotateSimple(*d, false, false, -4.0);
    const double sx = std::fabs(static_cast<double>(RowShear(60, -4.0)) / 60);
    const double sy = std::fabs(static_cast<double>(ColumnShear(50, -4.0)) / 50);
    for (int32_t x = 0; x < 50; ++x) {
        const int64_t jy = Round(x * sy);
        for (int32_t y = 0; y < 60; ++y) {
            const uint32_t p = d->GetPixel24(x, y);
            if (y + jy >= 60) {
                EXPECT_EQ(p, 0u);
                continue;
            }
            const int64_t srcY = y + jy;
            const int64_t jx = Round(srcY * sx);
            EXPECT_EQ(p, x < jx ? 0u : static_cast<uint32_t>((srcY << 8) | (x - jx))) << x << "," << y;
        }
    }
}

TEST(ShearRotate, ImagesWithoutPixelsFail) {
    for (bool smooth : {true, false}) {
        auto d = White1(0, 10);
        EXPECT_EQ(Message([&] { ShearRotate(*d, true, smooth, -2.0, -2.0, false); }), "Integer overflow");
        auto e = White1(10, 0);
        EXPECT_EQ(Message([&] { ShearRotate(*e, true, smooth, 2.0, 2.0, true); }), "Integer overflow");
    }
}

}  // namespace
}  // namespace kavrin

// Resampling and the 8-to-1 reduction.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "image/resample.h"
#include "ops2_fixtures.h"
#include "platform/rounding.h"

namespace kavrin {
namespace {

using testing::Black;
using testing::RandomImage;
using testing::White1;

// A 24-bit image whose pixel (x, y) holds x in its low 12 bits and y above.
std::unique_ptr<TDIB> Coordinates(int32_t w, int32_t h, int32_t dpi) {
    auto d = std::make_unique<TDIB>();
    d->CreateDIB(w, h, pf24bit, dpi, dpi);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) d->SetPixel24(x, y, static_cast<uint32_t>((y << 12) | x));
    return d;
}
// These decode the stamp made by Coordinates. x takes 12 bits, so widths must stay below 4096.
int32_t SourceX(const TDIB& d, int32_t x, int32_t y) { return static_cast<int32_t>(d.GetPixel24(x, y) & 0xFFF); }
int32_t SourceY(const TDIB& d, int32_t x, int32_t y) { return static_cast<int32_t>(d.GetPixel24(x, y) >> 12); }

// Returns the EKavrin text, or "(no error)" when nothing is thrown, so a test can compare a
// failure by its message.
std::string Message(auto&& f) {
    try {
        f();
    } catch (const EKavrin& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(ChangeResolution, TwoHundredToThreeHundred) {
    // Going from 200 to 300 dpi scales by 1.5: 2480 becomes 3720 and 7 becomes 10. Output column x
    // reads column Round(x * 2480 / 3720), capped at 2479. For example, x = 2 reads 1.333, rounded
    // to 1, and x = 4 reads 2.667, rounded to 3.
    auto d = Coordinates(2480, 7, 200);
    ChangeResolution(*d, 300, 300, false);
    ASSERT_EQ(d->GetWidth(), 3720u);
    ASSERT_EQ(d->GetHeight(), 10u);  // Round(10.5) = 10
    EXPECT_EQ(d->GetXResolution(), 300);
    EXPECT_EQ(d->GetYResolution(), 300);
    const int32_t first[] = {0, 1, 1, 2, 3, 3, 4};
    for (int32_t x = 0; x < 7; ++x) EXPECT_EQ(SourceX(*d, x, 0), first[x]);
    EXPECT_EQ(SourceX(*d, 3719, 9), 2479);
    for (int32_t x = 0; x < 3720; ++x)
        ASSERT_EQ(SourceX(*d, x, 3), std::min<int64_t>(Round(x * (2480.0 / 3720.0)), 2479)) << x;
    for (int32_t y = 0; y < 10; ++y) EXPECT_EQ(SourceY(*d, 100, y), std::min<int64_t>(Round(y * 0.7), 6)) << y;
}

TEST(ChangeResolution, SameResolutionOnlyRecordsIt) {
    auto d = Coordinates(30, 20, 300);
    auto ref = Coordinates(30, 20, 300);
    // When the target matches the current resolution, the pixels must come out unchanged and only
    // the resolution is stored.
    ChangeResolution(*d, 300, 300, false);
    for (int32_t y = 0; y < 20; ++y)
        for (int32_t x = 0; x < 30; ++x) ASSERT_EQ(d->GetPixel24(x, y), ref->GetPixel24(x, y));
    EXPECT_EQ(d->GetXResolution(), 300);
}

TEST(ChangeResolution, ZeroResolutionKeepsNoColumnsAndReductionFails) {
    auto d = White1(64, 64, 0);
    // From 0 dpi the image keeps no rows or columns. ReduceBy8 on that empty image then fails.
    ChangeResolution(*d, 300, 300, false);
    EXPECT_EQ(d->GetWidth(), 0u);
    EXPECT_EQ(d->GetHeight(), 0u);
    EXPECT_EQ(Message([&] { ReduceBy8(*d); }), "Integer overflow");
}

TEST(Resize, NearestNeighbourColumnMaps) {
    struct Case {
        int32_t from, to;
        std::vector<int32_t> sources;
    };
    // Doubling 4 columns picks {0, 0, 1, 2, 2, 2, 3, 3} rather than x / 2. Halving 8 takes every
    // other column.
    const Case cases[] = {
        {4, 8, {0, 0, 1, 2, 2, 2, 3, 3}},
        {10, 30, {}},  // checked below: the last three come from 9
        {8, 4, {0, 2, 4, 6}},
    };
    for (const Case& c : cases) {
        auto d = Coordinates(c.from, 3, 300);
        Resize(*d, c.to, 3, false);
        for (size_t x = 0; x < c.sources.size(); ++x) EXPECT_EQ(SourceX(*d, static_cast<int32_t>(x), 1), c.sources[x]);
        if (c.to == 30) {
            for (int32_t x = 27; x < 30; ++x) EXPECT_EQ(SourceX(*d, x, 1), 9);
        }
    }
    // Every depth moves the same columns as the 24-bit coordinate image;
    // 1-bit images also with little ink, so whole bytes are uniform.
    for (auto [format, ink] : {std::pair{pf1bit, 0.5}, std::pair{pf1bit, 0.03}, std::pair{pf4bit, 0.5},
                               std::pair{pf8bit, 0.5}, std::pair{pf16bit, 0.5}, std::pair{pf24bit, 0.5},
                               std::pair{pf32bit, 0.5}}) {
        // The sizes cover growing, shrinking, one axis only, extreme ratios, and widths either
        // side of 64.
        for (auto [w, nw, h, nh] : {std::array{37, 80, 11, 25}, std::array{80, 37, 25, 11}, std::array{9, 9, 4, 13},
                                    std::array{3, 301, 2, 2}, std::array{301, 7, 2, 2}, std::array{100, 71, 3, 3},
                                    std::array{64, 65, 2, 2}, std::array{65, 64, 2, 2}}) {
            // The same seed gives two identical pages. One is resized, and the other is kept as
            // the reference that the resized coordinate image indexes into.
            auto d = RandomImage(w, h, format, static_cast<uint32_t>(w + format), ink);
            auto src = RandomImage(w, h, format, static_cast<uint32_t>(w + format), ink);
            auto map = Coordinates(w, h, 300);
            Resize(*d, nw, nh, false);
            Resize(*map, nw, nh, false);
            for (int32_t y = 0; y < nh; ++y)
                for (int32_t x = 0; x < nw; ++x)
                    ASSERT_EQ(d->GetPixel(x, y), src->GetPixel(SourceX(*map, x, y), SourceY(*map, x, y)))
                        << "format " << format << " " << x << "," << y;
        }
    }
}

TEST(Resize, HalvingKeepsEvenLinesAndOwnSizeDoesNothing) {
    // Halving keeps the even rows and columns of the source.
    auto d = Coordinates(10, 8, 300);
    Resize(*d, 5, 4, false);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 5; ++x) {
            EXPECT_EQ(SourceX(*d, x, y), 2 * x);
            EXPECT_EQ(SourceY(*d, x, y), 2 * y);
        }
    for (bool smooth : {false, true}) {
        auto e = RandomImage(13, 7, pf1bit, 8);
        auto ref = RandomImage(13, 7, pf1bit, 8);
        Resize(*e, 13, 7, smooth);
        // RandomImage fills the padding with noise, so comparing whole strides also checks that
        // resizing to the same size leaves padding bytes alone.
        for (int32_t y = 0; y < 7; ++y) ASSERT_EQ(std::memcmp(e->Row(y), ref->Row(y), e->Stride()), 0);
    }
}

TEST(Resize, BoxAverage) {
    // 1-bit halved: two set pixels of four average 0.5 -> 0; three -> 1.
    auto d = White1(4, 2);
    d->FillBits(0);
    d->SetPixel1(0, 0, 1);
    d->SetPixel1(1, 1, 1);  // block 0: two ones
    d->SetPixel1(2, 0, 1);
    d->SetPixel1(3, 0, 1);
    d->SetPixel1(3, 1, 1);  // block 1: three ones
    // The 2 x 2 blocks average 0.5 and 0.75, which round to 0 and 1.
    Resize(*d, 2, 1, true);
    EXPECT_EQ(d->GetPixel1(0, 0), 0u);
    EXPECT_EQ(d->GetPixel1(1, 0), 1u);

    // Growing by 2 averages the boxes [0,1], [0,1], [1,2], [1,2], ... lowered
    // at the far edge.
    auto g = std::make_unique<TDIB>();
    g->CreateDIB(3, 1, pf8bit, 300, 300);
    g->SetPixel8(0, 0, 10);
    g->SetPixel8(1, 0, 20);
    g->SetPixel8(2, 0, 41);
    Resize(*g, 6, 1, true);
    // Box [0,1] averages 10 and 20 to 15. Box [1,2] averages 20 and 41 to 30.5, which rounds to
    // 30. At the far edge the box holds only 41.
    const uint32_t expected[] = {15, 15, 30, 30, 41, 41};  // 30.5 -> 30 (ties to even)
    for (int32_t x = 0; x < 6; ++x) EXPECT_EQ(g->GetPixel8(x, 0), expected[x]) << x;

    auto rgb = std::make_unique<TDIB>();
    rgb->CreateDIB(2, 2, pf24bit, 300, 300);
    rgb->SetPixel24(0, 0, 0xFFFFFF);
    rgb->SetPixel24(1, 1, 0xFFFFFF);
    Resize(*rgb, 1, 1, true);
    // Two white and two black pixels average 127.5 per channel, which rounds to 128.
    EXPECT_EQ(rgb->GetPixel24(0, 0), 0x808080u);  // 127.5 -> 128
}

TEST(ReduceBy8, Examples) {
    auto d = White1(20, 20, 300);
    Black(*d, 3, 9);
    for (int32_t y = 0; y < 20; ++y) Black(*d, 17, y);  // only the unexamined columns
    for (int32_t x = 0; x < 20; ++x) Black(*d, x, 18);  // and rows
    d->SetPixel1(17, 9, 1);
    // A 20 x 20 image gives 2 x 2 blocks, so columns and rows 16 to 19 are never read. The ink at
    // (3, 9) makes block (0, 1) ink, and the resolution stays at 300.
    auto t = ReduceBy8(*d);
    ASSERT_EQ(t->GetWidth(), 2u);
    ASSERT_EQ(t->GetHeight(), 2u);
    EXPECT_EQ(t->GetXResolution(), 300);
    EXPECT_EQ(t->GetYResolution(), 300);
    EXPECT_EQ(t->GetPixel1(0, 1), 0u);
    EXPECT_EQ(t->GetPixel1(0, 0), 1u);
    EXPECT_EQ(t->GetPixel1(1, 0), 1u);
    EXPECT_EQ(t->GetPixel1(1, 1), 1u);

    // Palette white (0), black (1): any set bit is ink.
    auto inv = std::make_unique<TDIB>();
    inv->CreateDIB(16, 8, pf1bit, 200, 200);
    inv->SetPaletteEntry(0, 0xFFFFFF);
    inv->SetPaletteEntry(1, 0);
    inv->SetPixel1(9, 7, 1);
    // The ink at (9, 7) lies in block (1, 0). The result still marks ink with 0 and paper with 1,
    // as blocks 0 and 1 show.
    auto ti = ReduceBy8(*inv);
    EXPECT_EQ(ti->GetPixel1(0, 0), 1u);
    EXPECT_EQ(ti->GetPixel1(1, 0), 0u);
}

TEST(ReduceBy8, MatchesBlockDefinition) {
    for (auto [w, h] : {std::pair{203, 77}, std::pair{64, 64}, std::pair{8, 8}, std::pair{130, 9}}) {
        // With 0.3% ink most blocks are paper, so both outcomes occur. The reference rule is that
        // a block is ink if any of its 64 pixels is 0, and sizes that are not multiples of 8 drop
        // their leftover pixels.
        auto d = RandomImage(w, h, pf1bit, static_cast<uint32_t>(w * h), 0.003);
        auto t = ReduceBy8(*d);
        for (int32_t i = 0; i < h / 8; ++i)
            for (int32_t j = 0; j < w / 8; ++j) {
                bool ink = false;
                for (int32_t y = 8 * i; y < 8 * i + 8; ++y)
                    for (int32_t x = 8 * j; x < 8 * j + 8; ++x) ink |= d->GetPixel1(x, y) == 0;
                ASSERT_EQ(t->GetPixel1(j, i), ink ? 0u : 1u) << w << "x" << h << " " << j << "," << i;
            }
    }
}

TEST(ReduceBy8, SizeLimits) {
    // Fewer than 8 rows, or no columns, fails. Fewer than 8 columns with 16 rows gives a 0 x 2
    // image instead.
    EXPECT_EQ(Message([] { ReduceBy8(*White1(20, 7)); }), "Integer overflow");
    EXPECT_EQ(Message([] { ReduceBy8(*White1(0, 8)); }), "Integer overflow");
    auto narrow = ReduceBy8(*White1(7, 16));
    EXPECT_EQ(narrow->GetWidth(), 0u);
    EXPECT_EQ(narrow->GetHeight(), 2u);
}

}  // namespace
}  // namespace kavrin

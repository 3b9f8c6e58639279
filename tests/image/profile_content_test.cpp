// Projection profiles, pixel counters, content rectangle and dark border.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "image/content.h"
#include "image/profile.h"
#include "ops2_fixtures.h"

namespace kavrin {
namespace {

using testing::Black;
using testing::BlackRect;
using testing::RandomImage;
using testing::White1;

// Reads a profile block as 64-bit counts, taking their number from the block size divided by 8,
// and copies them while the lock is held.
std::vector<int64_t> Entries(const GlobalBlock& b) {
    GlobalLockGuard lock(b.get());
    const auto* p = static_cast<const int64_t*>(lock.data());
    return std::vector<int64_t>(p, p + ::GlobalSize(b.get()) / 8);
}

// Exchanges entries 0 and 1 so the same bits mean the opposite colour. This checks that the code
// follows BlackIndex instead of taking 0 as black.
void SwapPalette(TDIB& d) {
    const uint32_t e0 = d.GetPaletteEntry(0);
    d.SetPaletteEntry(0, d.GetPaletteEntry(1));
    d.SetPaletteEntry(1, e0);
}

// Black pixels counted one by one: the oracle for both profiles.
int64_t BlackInRow(const TDIB& d, int32_t y) {
    int64_t c = 0;
    for (uint32_t x = 0; x < d.GetWidth(); ++x) c += d.GetPixel1(static_cast<int32_t>(x), y) == d.BlackIndex();
    return c;
}
int64_t BlackInColumn(const TDIB& d, int32_t x) {
    int64_t c = 0;
    for (uint32_t y = 0; y < d.GetHeight(); ++y) c += d.GetPixel1(x, static_cast<int32_t>(y)) == d.BlackIndex();
    return c;
}

TEST(Profile, MatchesPixelCountsForEveryWidthAndPalette) {
    // Widths round every byte and word boundary; heights cross the 255-row
    // accumulation of the column counts.
    for (int32_t w : {1, 5, 7, 8, 9, 10, 31, 63, 64, 65, 130}) {
        for (bool swapped : {false, true}) {
            // Seeding with the width gives each width its own reproducible page with about 30%
            // ink.
            auto d = RandomImage(w, 600, pf1bit, static_cast<uint32_t>(w), 0.3);
            if (swapped) SwapPalette(*d);
            const auto rows = Entries(HorizontalProjection(*d, false, 1.0));
            const auto cols = Entries(VerticalProjection(*d, false, 1.0));
            ASSERT_EQ(rows.size(), 600u);
            ASSERT_EQ(cols.size(), static_cast<size_t>(w));
            int64_t totalRows = 0, totalCols = 0;
            for (int32_t y = 0; y < 600; ++y) {
                ASSERT_EQ(rows[y], BlackInRow(*d, y)) << "w=" << w << " y=" << y;
                totalRows += rows[y];
            }
            for (int32_t x = 0; x < w; ++x) {
                ASSERT_EQ(cols[x], BlackInColumn(*d, x)) << "w=" << w << " x=" << x;
                totalCols += cols[x];
            }
            // Each black pixel is counted once in its row and once in its column, so both totals
            // must agree.
            EXPECT_EQ(totalRows, totalCols);
            // Cumulative: never decreasing, ending at the total.
            const auto cum = Entries(VerticalProjection(*d, true, 1.0));
            for (size_t i = 1; i < cum.size(); ++i) ASSERT_GE(cum[i], cum[i - 1]);
            EXPECT_EQ(cum.back(), totalCols);
        }
    }
}

TEST(Profile, PaddingBitsDoNotCount) {
    auto d = White1(10, 2);
    BlackRect(*d, 0, 1, 9, 1);
    // Padding bits cleared (black with this palette) must not count.
    d->Row(0)[1] &= 0xC0;
    d->Row(1)[1] &= 0xC0;
    EXPECT_EQ(Entries(HorizontalProjection(*d, false, 1.0)), (std::vector<int64_t>{0, 10}));
    SwapPalette(*d);  // white (0), black (1): set bits are black
    EXPECT_EQ(Entries(HorizontalProjection(*d, false, 1.0)), (std::vector<int64_t>{10, 0}));
}

TEST(Profile, RowProfileSetsThePaddingBitsEvenWithoutEntries) {
    // Width 10 in a stride of 4 bytes: 22 padding bits per row.
    for (double step : {1.0, 20.0}) {
        auto d = White1(10, 5);
        for (int32_t y = 0; y < 5; ++y) {
            d->Row(y)[1] = 0xC0;
            d->Row(y)[2] = d->Row(y)[3] = 0;
        }
        // Step 20 on 5 rows gives no entries, but the padding bits cleared above must still come
        // back as 0xFF bytes.
        const auto entries = Entries(HorizontalProjection(*d, false, step));
        EXPECT_EQ(entries.size(), step == 1.0 ? 5u : 0u);
        for (int32_t y = 0; y < 5; ++y) {
            EXPECT_EQ(d->Row(y)[1], 0xFF) << step;
            EXPECT_EQ(d->Row(y)[2], 0xFF) << step;
            EXPECT_EQ(d->Row(y)[3], 0xFF) << step;
        }
    }
}

TEST(Profile, StepsAndSampling) {
    auto d = White1(4, 5);
    for (int32_t y = 0; y < 5; ++y) BlackRect(*d, 0, y, y % 4, y);  // row y: y % 4 + 1 black
    // The entry count is the height divided by the step, dropped to a whole number: 5 / 2 gives 2
    // (row 4 is never sampled), and 2 / 0.2 gives 10.
    EXPECT_EQ(Entries(HorizontalProjection(*d, false, 2.0)), (std::vector<int64_t>{1, 3}));  // rows 0 and 2
    // Steps below 1 never sample past the last row: height 2, Step 0.2 gives
    // 10 entries, the last one naming row 2, which reads row 1.
    auto e = White1(3, 2);
    BlackRect(*e, 0, 1, 2, 1);
    const auto fine = Entries(HorizontalProjection(*e, false, 0.2));
    ASSERT_EQ(fine.size(), 10u);
    EXPECT_EQ(fine[9], 3);
}

// Depths other than 1 bit give zero-filled profiles of the right length instead of an error. A
// missing dimension fails only in the profile that walks along it and yields an empty block in the
// other.
TEST(Profile, OtherDepthsGiveZerosAndZeroSizesFail) {
    for (int format : {pf4bit, pf24bit, pf32bit}) {
        auto d = RandomImage(7, 3, format, 1);
        EXPECT_EQ(Entries(HorizontalProjection(*d, false, 1.0)), (std::vector<int64_t>(3, 0)));
        EXPECT_EQ(Entries(VerticalProjection(*d, false, 1.0)), (std::vector<int64_t>(7, 0)));
    }
    auto noColumns = White1(0, 3);
    EXPECT_THROW(
        {
            try {
                HorizontalProjection(*noColumns, false, 1.0);
            } catch (const EKavrin& e) {
                EXPECT_STREQ(e.what(), "Integer overflow");
                throw;
            }
        },
        EKavrin);
    EXPECT_TRUE(Entries(VerticalProjection(*noColumns, false, 1.0)).empty());
    auto noRows = White1(3, 0);
    EXPECT_TRUE(Entries(HorizontalProjection(*noRows, false, 1.0)).empty());
    EXPECT_THROW(VerticalProjection(*noRows, false, 1.0), EKavrin);

    auto grey = RandomImage(4, 4, pf8bit, 2);
    try {
        // Row bit counting accepts only 1-bit images and names that rule in its message.
        CountRowBits(*grey, 0);
        FAIL();
    } catch (const EKavrin& e) {
        EXPECT_STREQ(e.what(), "This operation requires 1 bit per pixel bitmap !");
    }
}

TEST(Counters, Runs) {
    auto d = RandomImage(70, 1, pf1bit, 3);
    // Against a pixel-by-pixel count, for runs inside one byte, across two
    // and across many.
    for (int32_t x = 0; x < 70; ++x)
        for (int32_t n = 0; x + n <= 70; ++n) {
            int32_t ones = 0;
            for (int32_t i = x; i < x + n; ++i) ones += static_cast<int32_t>(d->GetPixel1(i, 0));
            // true counts set bits and false counts clear bits, for every start and every length
            // from 0 to the row's end, including runs within one byte and runs across bytes.
            ASSERT_EQ(CountRunPixels1(*d, x, 0, n, true), ones);
            ASSERT_EQ(CountRunPixels1(*d, x, 0, n, false), n - ones);
        }
    auto rgb = std::make_unique<TDIB>();
    rgb->CreateDIB(3, 1, pf24bit, 300, 300);
    rgb->SetPixel24(0, 0, 0xFFFFFF);  // luminance 254
    rgb->SetPixel24(1, 0, 0x000000);
    rgb->SetPixel24(2, 0, 0xFFFFFF);
    // White has luminance 254, so a limit of 255 counts all three pixels. A limit of 254 counts
    // only the black one, because the test is strictly below. Length 0 counts nothing.
    EXPECT_EQ(CountRunBelow24(*rgb, 0, 0, 3, 255), 3);
    EXPECT_EQ(CountRunBelow24(*rgb, 0, 0, 3, 254), 1);
    EXPECT_EQ(CountRunBelow24(*rgb, 0, 0, 0, 254), 0);
}

TEST(Content, BorderedPageIsCroppedToThePaper) {
    auto d = White1(1000, 1000);
    BlackRect(*d, 0, 0, 999, 19);
    BlackRect(*d, 0, 980, 999, 999);
    BlackRect(*d, 0, 0, 19, 999);
    BlackRect(*d, 980, 0, 999, 999);
    EXPECT_TRUE(HasDarkBorder(*d));
    TRect r;
    // Each 20-pixel black side is removed. The rectangle is inclusive, so 979 - 20 + 1 = 960
    // pixels remain each way.
    CropToContent(*d, r, 5.0f);
    EXPECT_EQ(r, (TRect{20, 20, 979, 979}));
    EXPECT_EQ(d->GetWidth(), 960u);
    EXPECT_EQ(d->GetHeight(), 960u);
}

TEST(Content, WhiteAndBlackPages) {
    auto white = White1(50, 40);
    TRect r;
    CropToContent(*white, r, 5.0f);
    EXPECT_EQ(r, (TRect{0, 0, 49, 39}));
    EXPECT_EQ(white->GetWidth(), 50u);

    auto black = White1(50, 40);
    black->FillBits(0);
    // An all-black page has no paper, so the rectangle comes out empty, with Left at the width and
    // Right at -1, and the image keeps its size.
    CropToContent(*black, r, 5.0f);
    EXPECT_EQ(r, (TRect{50, 40, -1, -1}));
    EXPECT_EQ(black->GetWidth(), 50u);
    EXPECT_EQ(black->GetHeight(), 40u);
}

TEST(Content, MinCountBoundary) {
    // Column 0 holds `paper` white pixels, the rest of the image is black:
    // the left edge is 0 when that column is a paper line, else 3.
    struct Case {
        int32_t height;
        int32_t paper;
        bool isPaper;
    };
    // The cases put the paper-line limit between 5 and 6 pixels of 100, between 2 and 3 of 50, and
    // between 4 and 5 of 70.
    for (const Case c : {Case{100, 6, true}, Case{100, 5, false}, Case{50, 3, true}, Case{50, 2, false},
                         Case{70, 5, true}, Case{70, 4, false}}) {
        auto d = White1(3, c.height);
        d->FillBits(0);
        for (int32_t y = 0; y < c.paper; ++y) d->SetPixel1(0, y, 1);
        EXPECT_EQ(FindLeftEdge1(*d, 1, 0, 5.0), c.isPaper ? 0 : 3) << c.height << " " << c.paper;
    }
}

TEST(Content, ToleranceRuns) {
    // Border columns 0..29, with a paper speck of `speck` columns at 10.
    auto page = [](int32_t speck) {
        auto d = White1(200, 50);
        BlackRect(*d, 0, 0, 29, 49);
        for (int32_t x = 10; x < 10 + speck; ++x)
            for (int32_t y = 0; y < 50; ++y) d->SetPixel1(x, y, 1);
        return d;
    };
    struct Case {
        int32_t speck, tolerance, left;
    };
    // A 2-column speck is taken as the paper edge at tolerance 0 and 1, but skipped at tolerance
    // 2. With tolerance -1 the limit falls between specks of 12 and 13 columns.
    for (const Case c : {Case{2, 0, 10}, Case{2, 1, 10}, Case{2, 2, 30}, Case{12, -1, 30}, Case{13, -1, 10}}) {
        auto d = page(c.speck);
        EXPECT_EQ(FindLeftEdge1(*d, 1, c.tolerance, 5.0), c.left) << c.speck << " " << c.tolerance;
    }
    // A border line without a long enough paper run after it: Left > Right.
    auto narrow = White1(6, 10);
    BlackRect(*narrow, 2, 0, 2, 9);
    TRect r{};
    // After the black column at 2, only columns 3 to 5 are paper, which is not more than the
    // tolerance of 3. No left edge is found, and CropToContent leaves the image as it is.
    FindContentRect(*narrow, 3, r, 5.0);
    EXPECT_GT(r.Left, r.Right);
    CropToContent(*narrow, r, 5.0f);
    EXPECT_EQ(narrow->GetWidth(), 6u);
    // All paper columns: the whole width, even when fewer than Tolerance.
    auto paper = White1(4, 4);
    // A page with no border keeps its full width, even with a tolerance wider than the image.
    FindContentRect(*paper, 10, r, 5.0);
    EXPECT_EQ(r, (TRect{0, 0, 3, 3}));
}

TEST(Content, DarkBorderVisits) {
    auto top = White1(100, 100);
    // The perimeter of a 100 x 100 image gives 400 visits. The limit for a dark border lies
    // between 102 and 202 dark visits.
    BlackRect(*top, 0, 0, 99, 0);  // 100 + 2 corner visits = 102 of 400
    EXPECT_FALSE(HasDarkBorder(*top));
    BlackRect(*top, 0, 0, 0, 99);  // 202
    EXPECT_TRUE(HasDarkBorder(*top));
    auto line = White1(5, 1);
    line->FillBits(0);
    // A single all-black row of 5 pixels still counts as a dark border.
    EXPECT_TRUE(HasDarkBorder(*line));
}

TEST(Content, GreyAndColourPaper) {
    auto grey = std::make_unique<TDIB>();
    grey->CreateDIB(20, 10, pf8bit, 300, 300);
    // A grey ramp palette filled with index 255 is all paper, so with tolerance 0 the rectangle is
    // the whole image.
    for (int i = 0; i < 256; ++i) grey->SetPaletteEntry(i, static_cast<uint32_t>(i * 0x010101));
    grey->FillBits(255);
    TRect r;
    FindContentRect(*grey, 0, r, 5.0);
    EXPECT_EQ(r, (TRect{0, 0, 19, 9}));

    auto rgb = std::make_unique<TDIB>();
    rgb->CreateDIB(4, 4, pf24bit, 300, 300);
    rgb->FillBits(0);
    for (int32_t y = 0; y < 4; ++y) {
        rgb->SetPixel24(2, y, 0xFFFFFF);
        rgb->SetPixel24(3, y, 0xFFFFFF);
    }
    // Only columns 2 and 3 are white, and their luminance of 254 lies within 128 to 255, so the
    // left edge is column 2.
    EXPECT_EQ(FindLeftEdge24(*rgb, 128, 255, 5.0, 0), 2);
    // White's luminance of 254 lies within 254 to 254 but outside 255 to 255, so the column counts
    // 4 and then 0.
    EXPECT_EQ(CountColumnInRange24(*rgb, 3, 254, 254), 4);
    EXPECT_EQ(CountColumnInRange24(*rgb, 3, 255, 255), 0);
}

TEST(Content, ImagesWithoutPixelsFail) {
    for (auto [w, h] : {std::pair{0, 5}, std::pair{5, 0}}) {
        auto d = White1(w, h);
        TRect r;
        // The unary plus turns each lambda without captures into a plain function pointer, so all
        // three share one type in the list.
        for (auto op : {+[](TDIB& x, TRect& rr) { FindContentRect(x, 0, rr, 5.0); },
                        +[](TDIB& x, TRect& rr) { CropToContent(x, rr, 5.0f); },
                        +[](TDIB& x, TRect&) { HasDarkBorder(x); }}) {
            try {
                op(*d, r);
                FAIL();
            } catch (const EKavrin& e) {
                // An image without pixels in either direction fails in every content operation,
                // with the same message.
                EXPECT_STREQ(e.what(), "Integer overflow");
            }
        }
    }
}

}  // namespace
}  // namespace kavrin

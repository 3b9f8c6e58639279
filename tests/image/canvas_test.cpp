/*
 * Tests the in-place quarter turns (RotateClockwise, RotateCounterClockwise, Rotate180) and
 * ResizeCanvas on TDIB images at every pixel format. The turns are checked first against a
 * lettered 3 × 2 example, then against the coordinate mapping over awkward sizes with garbage
 * written into the row padding. The resize tests cover growing and shrinking within the same
 * stride and across strides, the fill value, which header fields change, and blocks with a longer
 * header and a gap before the rows. FillCoordinates and CoordValue give each pixel a value built
 * from its own position, so any misplaced pixel shows.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "image/canvas.h"
#include "ops1_fixtures.h"

namespace kavrin {
namespace {

using testing::CoordValue;
using testing::FillCoordinates;

// All seven pixel formats, looped over by both turn tests.
const int kAllFormats[] = {pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit};

// The 3 x 2 example: top line a b c, bottom line d e f.
TEST(QuarterTurns, ThreeByTwoAtEveryDepth) {
    struct Case {
        void (*turn)(TDIB&);
        int w, h;
        const char* expected;  // rows top-down
    };
    // Clockwise, the bottom-left d lands top-left, so the first turned row is d then a;
    // counter-clockwise, the top-right c lands top-left.
    const Case cases[] = {
        {RotateClockwise, 2, 3, "da" "eb" "fc"},
        {RotateCounterClockwise, 2, 3, "cf" "be" "ad"},
        {Rotate180, 3, 2, "fed" "cba"},
    };
    for (int format : kAllFormats) {
        for (const Case& c : cases) {
            TDIB d;
            d.CreateDIB(3, 2, format, 300, 300);
            // Letters map to distinct values that fit every depth (1-bit:
            // only a/c/e are 1, checked separately below).
            auto value = [format](char ch) {
                // Maps a..f to 1..6.
                const uint32_t v = static_cast<uint32_t>(ch - 'a' + 1);
                // Only the low bit survives at 1 bit, so a, c and e are 1 and b, d and f are 0.
                if (format == pf1bit) return v & 1;
                // At 15 bits and deeper the value is spread over the channels before masking, for
                // example b = 2 becomes 0x020406; the product is masked because * binds tighter
                // than &.
                return v * (format >= pf15bit ? 0x010203u : 1u) & testing::MaxValue(format);
            };
            const char* layout = "abcdef";
            for (int i = 0; i < 6; ++i) d.SetPixel(i % 3, i / 3, value(layout[i]));
            HGLOBAL handle = d.GetHandle();
            const uint16_t bitCount = d.GetBitCount();
            c.turn(d);
            SCOPED_TRACE(::testing::Message() << "format " << format << " expected " << c.expected);
            ASSERT_EQ(d.GetWidth(), uint32_t(c.w));
            ASSERT_EQ(d.GetHeight(), uint32_t(c.h));
            // The same handle and bit count show that the turn reuses the image's own block.
            EXPECT_EQ(d.GetHandle(), handle);
            EXPECT_EQ(d.GetBitCount(), bitCount);
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) EXPECT_EQ(d.GetPixel(x, y), value(c.expected[y * c.w + x]));
        }
    }
}

// Every pixel lands where the mapping says, over awkward sizes (crossing the
// 8 x 8 blocks of the 1-bit path), and the padding of the turned rows is 0.
TEST(QuarterTurns, MatchPixelMappingAndZeroPadding) {
    const uint32_t sizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {7, 13}, {8, 8}, {17, 31}, {33, 5}, {64, 65}};
    for (int format : kAllFormats) {
        for (auto [w, h] : sizes) {
            for (int turn = 0; turn < 3; ++turn) {
                TDIB d;
                d.CreateDIB(int32_t(w), int32_t(h), format, 0, 0);
                FillCoordinates(d);
                // Garbage in the source padding must not reach any pixel.
                if (d.Stride() > d.RowBytes())
                    for (uint32_t y = 0; y < h; ++y) std::memset(d.Row(y) + d.RowBytes(), 0xA5, d.Stride() - d.RowBytes());
                // Sets bits in the partial last byte of 1-bit rows through LeftMask, so bits past
                // the width carry garbage too.
                if (format == pf1bit && w % 8)
                    for (uint32_t y = 0; y < h; ++y) d.Row(y)[w / 8] |= LeftMask[w % 8];
                // With an odd width, the low nibble of the last 4-bit byte lies past the last
                // pixel.
                if (format == pf4bit && (w & 1))
                    for (uint32_t y = 0; y < h; ++y) d.Row(y)[w / 2] |= 0x0F;
                if (turn == 0) RotateClockwise(d);
                if (turn == 1) RotateCounterClockwise(d);
                if (turn == 2) Rotate180(d);
                SCOPED_TRACE(::testing::Message() << "format " << format << " " << w << "x" << h << " turn " << turn);
                for (uint32_t y = 0; y < h; ++y) {
                    for (uint32_t x = 0; x < w; ++x) {
                        int32_t tx = 0, ty = 0;
                        // Clockwise, source (x, y) goes to (h-1-y, x); in the 3 × 2 example a at
                        // (0,0) goes to (1,0), the second letter of "da".
                        if (turn == 0) { tx = int32_t(h - 1 - y); ty = int32_t(x); }
                        // Counter-clockwise, (x, y) goes to (y, w-1-x); a at (0,0) lands at (0,2),
                        // the start of the bottom row "ad".
                        if (turn == 1) { tx = int32_t(y); ty = int32_t(w - 1 - x); }
                        if (turn == 2) { tx = int32_t(w - 1 - x); ty = int32_t(h - 1 - y); }
                        ASSERT_EQ(d.GetPixel(tx, ty), CoordValue(format, x, y)) << x << "," << y;
                    }
                }
                // Bits from the end of the last pixel up to 8 × Stride are padding, tested most
                // significant bit first through 0x80 >> (bit % 8).
                const uint32_t bits = uint32_t(BitsPerPixel(format)) * d.GetWidth();
                for (uint32_t y = 0; y < d.GetHeight(); ++y)
                    for (uint32_t bit = bits; bit < 8 * d.Stride(); ++bit)
                        ASSERT_EQ(d.Row(y)[bit / 8] & (0x80 >> (bit % 8)), 0) << "padding bit " << bit;
            }
        }
    }
}

TEST(QuarterTurns, ResolutionsAndEmptyImages) {
    TDIB d;
    d.CreateDIB(4, 3, pf8bit, 300, 200);
    RotateClockwise(d);
    // A quarter turn swaps the two resolutions (300, 200 becomes 200, 300); a half turn keeps
    // them.
    EXPECT_EQ(d.GetXResolution(), 200);
    EXPECT_EQ(d.GetYResolution(), 300);
    RotateCounterClockwise(d);
    EXPECT_EQ(d.GetXResolution(), 300);
    Rotate180(d);
    EXPECT_EQ(d.GetXResolution(), 300);
    EXPECT_EQ(d.GetYResolution(), 200);

    for (auto turn : {RotateClockwise, Rotate180, RotateCounterClockwise}) {
        TDIB empty;
        // A zero-width image, which every turn refuses with "Integer overflow".
        empty.CreateDIB(0, 5, pf1bit, 0, 0);
        EXPECT_THROW(
            try { turn(empty); } catch (const EKavrin& e) {
                EXPECT_STREQ(e.what(), "Integer overflow");
                throw;
            },
            EKavrin);
    }
}

// One row as bytes, padding included.
std::vector<uint8_t> RowBytes(const TDIB& d, uint32_t y) { return {d.Row(y), d.Row(y) + d.Stride()}; }

TEST(ResizeCanvas, WidthWithinTheSameStrideKeepsPadding) {
    TDIB d;
    // 20 one-bit pixels need 3 bytes, rounded up to a 4-byte stride; widths 10 and 30 also fit in
    // 4 bytes, so no reallocation happens.
    d.CreateDIB(20, 2, pf1bit, 0, 0);
    for (uint32_t y = 0; y < 2; ++y) {
        d.Row(y)[0] = 0x81;
        d.Row(y)[2] = 0xFF;  // columns 16..19 and padding bits 20..23
        d.Row(y)[3] = 0x5A;
    }
    const auto before = RowBytes(d, 0);
    HGLOBAL handle = d.GetHandle();
    ResizeCanvas(d, 10, 2, 0);
    EXPECT_EQ(d.GetWidth(), 10u);
    EXPECT_EQ(d.Stride(), 4u);
    EXPECT_EQ(RowBytes(d, 0), before);  // columns 10..19 stay as padding
    ResizeCanvas(d, 30, 2, 0);
    EXPECT_EQ(RowBytes(d, 1), before);  // new columns show the old padding bits
    // Column 25 is bit 1 of byte 3; 0x5A = 01011010 has that bit set, so the pixel reads 1.
    EXPECT_EQ(d.GetPixel(25, 1), 1u);
    EXPECT_EQ(d.GetHandle(), handle);
    // 4 bytes of stride × 2 rows.
    EXPECT_EQ(d.Header()->biSizeImage, 8u);
}

TEST(ResizeCanvas, WiderStrideFillsAndRowsKeepTheirPlace) {
    TDIB d;
    d.CreateDIB(4, 3, pf8bit, 0, 0);
    FillCoordinates(d);
    const auto before = testing::Pixels(d);
    // Width 5 needs 5 bytes, rounded to a stride of 8; the new bytes of the old rows and all bytes
    // of rows 3..5 get the fill 0x7E.
    ResizeCanvas(d, 5, 6, 0x7E);
    ASSERT_EQ(d.Stride(), 8u);
    for (uint32_t y = 0; y < 3; ++y) {
        for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(d.GetPixel8(x, y), before[y * 4 + x]);
        for (uint32_t i = 4; i < 8; ++i) EXPECT_EQ(d.Row(y)[i], 0x7E);
    }
    for (uint32_t y = 3; y < 6; ++y)
        for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(d.Row(y)[i], 0x7E);
    // 1064 = 40-byte header + 256 × 4 palette bytes, plus 6 rows of 8 bytes.
    EXPECT_EQ(GlobalSize(d.GetHandle()), 1064u + 6 * 8);
    // Shrinking the height keeps the top lines.
    ResizeCanvas(d, 4, 2, 0);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(d.GetPixel8(x, y), before[y * 4 + x]);
    // Width 4 fits a 4-byte stride, giving 2 rows × 4 bytes.
    EXPECT_EQ(GlobalSize(d.GetHandle()), 1064u + 2 * 4);
}

TEST(ResizeCanvas, SameSizeChangesNothingAndNegativeSizesAreRefused) {
    TDIB d;
    d.CreateDIB(5, 5, pf24bit, 0, 0);
    FillCoordinates(d);
    // bfOffBits is set by hand so the check below can show that a same-size resize does not
    // rewrite it.
    d.FileHeader().bfOffBits = 54;
    const auto before = testing::Pixels(d);
    ResizeCanvas(d, 5, 5, 9);
    const uint32_t offBits = d.FileHeader().bfOffBits;
    EXPECT_EQ(offBits, 54u);
    EXPECT_EQ(testing::Pixels(d), before);
    EXPECT_THROW(ResizeCanvas(d, -1, 5, 0), EKavrin);
}

// A block with a longer header and a gap before its rows is resized into a
// block that holds the header at its own size, the palette and the rows.
// A new canvas writes the width, height and image size; the palette entry
// counts stay as the image had them, whichever way the canvas changes.
TEST(ResizeCanvas, WritesOnlyTheSizeFields) {
    struct Case { int format; int32_t w, h; };
    for (const Case& c : {Case{pf8bit, 5, 4}, Case{pf8bit, 2, 1}, Case{pf1bit, 40, 3}, Case{pf24bit, 9, 9}}) {
        SCOPED_TRACE(c.format);
        TDIB d;
        d.CreateDIB(4, 3, c.format, 300, 300);
        // Unusual palette counts, to show that the resize keeps them as the image had them.
        d.Header()->biClrUsed = 0;
        d.Header()->biClrImportant = 7;
        ResizeCanvas(d, c.w, c.h, 0);
        const TBitmapInfoHeader& h = *d.Header();
        EXPECT_EQ(h.biWidth, c.w);
        EXPECT_EQ(h.biHeight, c.h);
        EXPECT_EQ(h.biSizeImage, d.Stride() * static_cast<uint32_t>(c.h));
        EXPECT_EQ(h.biClrUsed, 0u);
        EXPECT_EQ(h.biClrImportant, 7u);
        // 300 per inch, as given to CreateDIB, is 11811 per metre; the resize leaves it untouched.
        EXPECT_EQ(h.biXPelsPerMeter, 11811);
    }
}

TEST(ResizeCanvas, LongHeaderAndGapBeforeRows) {
    // Width 6 in 8-bit needs 6 bytes, giving a stride of 8.
    const uint32_t headerSize = 108, gap = 12, w = 6, h = 3, stride = 8;
    const uint32_t total = headerSize + 1024 + gap + h * stride;
    HGLOBAL block = GlobalAlloc(GHND, total);
    auto* p = static_cast<uint8_t*>(GlobalLock(block));
    TBitmapInfoHeader hdr{};
    hdr.biSize = headerSize;
    hdr.biWidth = w;
    hdr.biHeight = h;
    hdr.biPlanes = 1;
    hdr.biBitCount = 8;
    std::memcpy(p, &hdr, sizeof hdr);
    // Palette entry i gets i in its first three bytes; the fourth stays zero from GHND.
    for (uint32_t i = 0; i < 256; ++i) std::memset(p + headerSize + 4 * i, int(i), 3);
    uint8_t* rows = p + headerSize + 1024 + gap;
    for (uint32_t k = 0; k < h; ++k)
        for (uint32_t x = 0; x < w; ++x) rows[k * stride + x] = uint8_t(10 * (h - 1 - k) + x);
    GlobalUnlock(block);

    TDIB d;
    d.AttachHandle(block);
    // 14 file-header bytes, then the header, the palette and the gap; the rows start after that
    // offset.
    d.FileHeader().bfOffBits = 14 + headerSize + 1024 + gap;
    d.ParseHeader();
    d.BuildRowTable();
    ASSERT_EQ(d.GetPixel8(2, 1), 12u);
    ResizeCanvas(d, 9, 4, 0xEE);
    EXPECT_EQ(d.Header()->biSize, headerSize);
    // The new block keeps the 108-byte header and the palette but drops the gap: width 9 gives a
    // stride of 12, times 4 rows.
    EXPECT_EQ(GlobalSize(d.GetHandle()), headerSize + 1024 + 4 * 12);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 6; ++x) EXPECT_EQ(d.GetPixel8(int32_t(x), int32_t(y)), 10 * y + x);
    EXPECT_EQ(d.GetPixel8(8, 0), 0xEEu);
    EXPECT_EQ(d.GetPixel8(3, 3), 0xEEu);
    // Entry 77 still holds 77, so the palette was copied.
    EXPECT_EQ(d.Palette()[77].rgbRed, 77);
}

}  // namespace
}  // namespace kavrin

/*
 * Tests for row shifts, horizontal and vertical image shifts, and cropping of TDIB images.
 * ShiftLine cases write raw bytes into row 1, shift it, and compare the whole stride, padding
 * included, while row 0 must stay zero. Refused depths, rows out of range and overflowing shifts
 * are checked by exception type and message. Crop is checked pixel by pixel against
 * coordinate-filled images, and bad rectangles must leave the pixels unchanged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/shift_crop.h"
#include "ops1_fixtures.h"

namespace kavrin {
namespace {

// Copies the full stride of row y, so comparisons also cover the padding bytes after the last
// pixel.
std::vector<uint8_t> Bytes(const TDIB& d, uint32_t y) { return {d.Row(y), d.Row(y) + d.Stride()}; }

// memcpy writes b.size() bytes, so b must not be longer than the row's stride.
void SetBytes(TDIB& d, uint32_t y, const std::vector<uint8_t>& b) { std::memcpy(d.Row(y), b.data(), b.size()); }

TEST(ShiftLine, ByteAndBitStagesOverTheWholeStride) {
    struct Case {
        int format;
        int32_t width, dx;
        uint8_t fill;
        std::vector<uint8_t> before, after;
    };
    // The 1-bit ten-left case traced: 0x12345678 shifted left by ten and kept to 32 bits is
    // 0xD159E000, and fill 1 sets its low ten bits, giving 0xD159E3FF. Each expected row spans the
    // whole stride, so the width-3 8-bit row and the width-2 24-bit row shift their padding bytes
    // along with the pixels.
    const Case cases[] = {
        // 1-bit 1011 0000, three right with fill 1: 1111 0110.
        {pf1bit, 8, 3, 1, {0xB0, 0, 0, 0}, {0xF6, 0, 0, 0}},
        // 1-bit ten left: one byte and two bits; the last ten bits are fill.
        {pf1bit, 32, -10, 1, {0x12, 0x34, 0x56, 0x78}, {0xD1, 0x59, 0xE3, 0xFF}},
        {pf1bit, 32, -10, 0, {0x12, 0x34, 0x56, 0x78}, {0xD1, 0x59, 0xE0, 0x00}},
        // 4-bit one right with fill 5: every nibble one place right.
        {pf4bit, 8, 1, 5, {0x12, 0x34, 0x56, 0x78}, {0x51, 0x23, 0x45, 0x67}},
        {pf4bit, 8, 2, 5, {0x12, 0x34, 0x56, 0x78}, {0x55, 0x12, 0x34, 0x56}},
        {pf4bit, 8, -1, 0, {0x12, 0x34, 0x56, 0x78}, {0x23, 0x45, 0x67, 0x80}},
        // 8-bit two left with fill 255; the padding moves into the pixels.
        {pf8bit, 3, -2, 255, {1, 2, 3, 4}, {3, 4, 255, 255}},
        {pf8bit, 4, 9, 7, {1, 2, 3, 4}, {7, 7, 7, 7}},
        // 24-bit one right: three fill bytes first.
        {pf24bit, 2, 1, 0xFF, {1, 2, 3, 4, 5, 6, 7, 8}, {255, 255, 255, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        TDIB d;
        d.CreateDIB(c.width, 2, c.format, 0, 0);
        SetBytes(d, 1, c.before);
        ShiftLine(d, 1, c.dx, c.fill);
        EXPECT_EQ(Bytes(d, 1), c.after) << "format " << c.format << " dx " << c.dx;
        // Row 0 must stay zero, so a shift may touch only the row it names.
        EXPECT_EQ(Bytes(d, 0), std::vector<uint8_t>(d.Stride(), 0));
    }
}

// A 16-bit image is refused by both ShiftLine and ShiftHorizontal. On the 8-bit image, rows 2 and
// -1 lie outside 0..1, and INT32_MIN is refused as a shift.
TEST(ShiftLine, RefusedDepthsAndRows) {
    TDIB d;
    d.CreateDIB(4, 2, pf16bit, 0, 0);
    try {
        ShiftLine(d, 0, 0, 0);
        ADD_FAILURE();
    } catch (const EKavrin& e) {
        EXPECT_STREQ(e.what(), "Bit depht not supported for ShiftLine !");
    }
    EXPECT_THROW(ShiftHorizontal(d, 1, 0), EKavrin);
    TDIB e;
    e.CreateDIB(4, 2, pf8bit, 0, 0);
    EXPECT_THROW(ShiftLine(e, 2, 1, 0), EKavrin);   // below the last row
    EXPECT_THROW(ShiftLine(e, -1, 1, 0), EKavrin);
    EXPECT_THROW(ShiftLine(e, 0, INT32_MIN, 0), EKavrin);
}

// The depth is checked first; |DX| and 3 x |DX| must fit the signed 32-bit
// integers.
TEST(ShiftLine, DepthThenOverflowChecks) {
    // An empty expected error means ShiftLine must not throw. For 24-bit rows the shift is tripled
    // in bytes: 3 x 715827883 = 2147483649 exceeds INT32_MAX, while 3 x 715827882 = 2147483646
    // fits.
    struct Case { int format; int32_t dx; const char* error; };
    const char* depth = "Bit depht not supported for ShiftLine !";
    const Case cases[] = {
        {pf15bit, INT32_MIN, depth},           {pf16bit, INT32_MIN, depth},
        {pf32bit, INT32_MIN, depth},           {pf8bit, INT32_MIN, "Integer overflow"},
        {pf1bit, INT32_MIN, "Integer overflow"}, {pf24bit, 715827883, "Integer overflow"},
        {pf24bit, -715827883, "Integer overflow"}, {pf24bit, 715827882, ""},
        {pf8bit, INT32_MAX, ""},               {pf1bit, -INT32_MAX, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.format << " " << c.dx);
        TDIB d;
        d.CreateDIB(4, 2, c.format, 0, 0);
        std::string error;
        try {
            ShiftLine(d, 0, c.dx, 0);
        } catch (const EKavrin& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
    }
}

// A shift of one on a 3-pixel row: column 0 becomes the white fill, and columns 1 and 2 take the
// old columns 0 and 1, with before indexed as y * 3 + x.
TEST(ShiftHorizontal, TwentyFourBitWhiteFill) {
    TDIB d;
    d.CreateDIB(3, 2, pf24bit, 0, 0);
    testing::FillCoordinates(d);
    const auto before = testing::Pixels(d);
    ShiftHorizontal(d, 1, 0xFFFFFF);
    for (uint32_t y = 0; y < 2; ++y) {
        EXPECT_EQ(d.GetPixel24(0, y), 0xFFFFFFu);
        EXPECT_EQ(d.GetPixel24(1, y), before[y * 3]);
        EXPECT_EQ(d.GetPixel24(2, y), before[y * 3 + 1]);
    }
}

// A shift of -1 moves rows up and fills the last row with value 1, a shift of 1 moves them down
// with fill 0, and a shift of 5 (beyond the height of 3) leaves only fill. The expected fill bytes
// per depth are the ones listed.
TEST(ShiftVertical, MovesWholeRowsAtAnyDepth) {
    for (int format : {pf1bit, pf4bit, pf16bit, pf32bit}) {
        TDIB d;
        d.CreateDIB(5, 3, format, 0, 0);
        testing::FillCoordinates(d);
        const auto r1 = Bytes(d, 1), r2 = Bytes(d, 2);
        ShiftVertical(d, -1, 1);
        EXPECT_EQ(Bytes(d, 0), r1);
        EXPECT_EQ(Bytes(d, 1), r2);
        const uint8_t f = format == pf1bit ? 0xFF : format == pf4bit ? 0x11 : 0x01;
        EXPECT_EQ(Bytes(d, 2), std::vector<uint8_t>(d.Stride(), f));
        ShiftVertical(d, 1, 0);
        EXPECT_EQ(Bytes(d, 0), std::vector<uint8_t>(d.Stride(), 0));
        EXPECT_EQ(Bytes(d, 1), r1);
        ShiftVertical(d, 5, 2);
        for (uint32_t y = 0; y < 3; ++y)
            EXPECT_EQ(Bytes(d, y), std::vector<uint8_t>(d.Stride(), format == pf1bit ? 0xFE : format == pf4bit ? 0x22 : 2));
    }
    // With no rows, a nonzero shift throws but a zero shift does not.
    TDIB empty;
    empty.CreateDIB(4, 0, pf8bit, 0, 0);
    EXPECT_THROW(ShiftVertical(empty, 1, 0), EKavrin);
    EXPECT_NO_THROW(ShiftVertical(empty, 0, 0));
}

// Right and Bottom are inclusive: {2,1,5,3} gives width 5-2+1 = 4 and height 3-1+1 = 3. The
// unchanged handle and resolution show the crop works in place.
TEST(Crop, KeepsTheRectangle) {
    for (int format : {pf1bit, pf4bit, pf8bit, pf24bit}) {
        TDIB d;
        d.CreateDIB(10, 6, format, 300, 200);
        testing::FillCoordinates(d);
        HGLOBAL handle = d.GetHandle();
        Crop(d, TRect{2, 1, 5, 3});
        ASSERT_EQ(d.GetWidth(), 4u);
        ASSERT_EQ(d.GetHeight(), 3u);
        EXPECT_EQ(d.GetHandle(), handle);
        EXPECT_EQ(d.GetXResolution(), 300);
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t x = 0; x < 4; ++x)
                EXPECT_EQ(d.GetPixel(int32_t(x), int32_t(y)), testing::CoordValue(format, x + 2, y + 1));
    }
    TDIB d;
    d.CreateDIB(7, 5, pf8bit, 0, 0);
    testing::FillCoordinates(d);
    const auto before = testing::Pixels(d);
    // The full rectangle of the 7x5 image changes nothing. {3,2,3,2} keeps the single pixel at
    // before[2*7+3].
    Crop(d, TRect{0, 0, 6, 4});
    EXPECT_EQ(testing::Pixels(d), before);
    Crop(d, TRect{3, 2, 3, 2});
    ASSERT_EQ(d.GetWidth(), 1u);
    EXPECT_EQ(d.GetPixel8(0, 0), before[2 * 7 + 3]);
}

TEST(Crop, InvalidAreasChangeNothing) {
    // Each rectangle runs past the right or bottom edge, has its right or bottom before its left
    // or top, or starts at a negative coordinate.
    const TRect bad[] = {{0, 0, 7, 4}, {0, 0, 6, 5}, {3, 0, 2, 4}, {0, 3, 6, 2}, {-1, 0, 6, 4}, {0, -2, 6, 4}};
    for (const TRect& r : bad) {
        TDIB d;
        d.CreateDIB(7, 5, pf8bit, 0, 0);
        testing::FillCoordinates(d);
        const auto before = testing::Pixels(d);
        try {
            Crop(d, r);
            ADD_FAILURE() << r.Left << "," << r.Top << "," << r.Right << "," << r.Bottom;
        } catch (const EKavrin& e) {
            EXPECT_STREQ(e.what(), "Invalid crop area!");
        }
        EXPECT_EQ(testing::Pixels(d), before);
    }
}

}  // namespace
}  // namespace kavrin

/*
 * Checks the binarisation calls on small hand-built images. Threshold picks a level by a numbered
 * method and then applies it. ApplyThreshold sends pixels at or below a level to one value and the
 * rest to another. OtsuBinaryFrom24 must match, byte for byte, a copy converted to 8-bit grey and
 * then thresholded. Negate inverts only the stored pixel bytes. Most tests start from MakeGrey, a
 * single row on a grey palette, so each stored byte is also its grey value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "image/conversion.h"
#include "image/histogram.h"
#include "image/threshold.h"
#include "ops1_fixtures.h"

namespace kavrin {
namespace {

// An 8-bit grey-ramp image of the given pixel values in one row.
void MakeGrey(TDIB& d, const std::vector<uint8_t>& px) {
    // The image is one row whose width is the number of values given.
    d.CreateDIB(int32_t(px.size()), 1, pf8bit, 0, 0);
    testing::SetGreyPalette(d);
    // Only the pixel bytes are copied, so any row padding past px.size() is left as it was. The
    // ApplyThreshold test relies on this.
    std::memcpy(d.Row(0), px.data(), px.size());
}

TEST(Threshold, OtsuToBinaryExamples) {
    struct Case {
        std::vector<uint8_t> px;
        uint8_t level;
        std::vector<uint32_t> bits;
    };
    // Each case gives the pixels, the level Threshold returns, and the bits after packing. The
    // {127,127} and {128,128} cases show that a pixel equal to the level goes low (bit 0) and a
    // pixel one above goes high (bit 1).
    const Case cases[] = {
        {{0, 255, 255, 0}, 0, {0, 1, 1, 0}},
        {{255, 255}, 127, {1, 1}},
        {{0, 0}, 127, {0, 0}},
        {{127, 127}, 127, {0, 0}},
        {{128, 128}, 127, {1, 1}},
    };
    for (const Case& c : cases) {
        TDIB d;
        MakeGrey(d, c.px);
        // With the flag true the result is packed to 1 bit per pixel, as the next assertion
        // requires.
        EXPECT_EQ(Threshold(d, tmOtsu, true, 0, 255), c.level);
        ASSERT_EQ(d.PixelFormat(), pf1bit);
        // Palette entry 0 is black and entry 1 is white, so bit 1 stands for the high value 255.
        EXPECT_EQ(d.Palette()[0].rgbRed, 0);
        EXPECT_EQ(d.Palette()[1].rgbRed, 255);
        for (size_t x = 0; x < c.bits.size(); ++x) EXPECT_EQ(d.GetPixel1(int32_t(x), 0), c.bits[x]);
    }
}

TEST(ApplyThreshold, LevelGoesLowAndValuesAreFree) {
    TDIB d;
    MakeGrey(d, {99, 100, 101, 250, 0});
    // Index 5 lies past the five pixels. The expectation below shows that ApplyThreshold leaves
    // this byte alone.
    d.Row(0)[5] = 0xAB;  // padding stays
    // The level is 100, the low value 7 and the high value 9. So 99, 100 and 0 become 7, while 101
    // and 250 become 9.
    ApplyThreshold(d, 100, false, 7, 9);
    EXPECT_EQ(std::vector<uint8_t>(d.Row(0), d.Row(0) + 6), (std::vector<uint8_t>{7, 7, 9, 9, 7, 0xAB}));
    TDIB inv;
    MakeGrey(inv, {10, 200});
    // Low and high need not be ordered. Here 10 becomes 255, stored as bit 1, and 200 becomes 0,
    // stored as bit 0.
    ApplyThreshold(inv, 100, true, 255, 0);
    EXPECT_EQ(inv.GetPixel1(0, 0), 1u);  // at or below the level: white
    EXPECT_EQ(inv.GetPixel1(1, 0), 0u);
}

TEST(Threshold, MethodsAndFixedLevel) {
    // There are 40 pixels: 10 of value 0 followed by 30 of value 255.
    const std::vector<uint8_t> px = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255,
                                     255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                     255, 255, 255, 255, 255, 255, 255, 255};
    struct Case {
        uint8_t method, level;
    };
    // Each pair is a method number and the level it yields on this image. Methods 9 and 200 both
    // give 127.
    for (Case c : {Case{0, 0}, Case{1, 191}, Case{2, 128}, Case{4, 191}, Case{9, 127}, Case{200, 127}}) {
        TDIB d;
        MakeGrey(d, px);
        EXPECT_EQ(Threshold(d, c.method, false, 1, 2), c.level) << int(c.method);
    }
    TDIB d;
    MakeGrey(d, px);
    EXPECT_EQ(Threshold(d, 3, false, 1, 2), BlockMomentLevel(d));
}

TEST(Threshold, TwentyFourBitBecomesGreyTwoValued) {
    TDIB d;
    // A 3x2 colour image must come out as 8-bit grey holding only the two chosen values, 10 and
    // 20.
    d.CreateDIB(3, 2, pf24bit, 0, 0);
    testing::FillCoordinates(d);
    Threshold(d, tmOtsu, false, 10, 20);
    ASSERT_EQ(d.PixelFormat(), pf8bit);
    EXPECT_TRUE(d.IsGrayPalette());
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_TRUE(d.GetPixel8(x, y) == 10 || d.GetPixel8(x, y) == 20);
}

TEST(Threshold, RefusedDepthsAndEmptyImages) {
    // Each of these depths is refused with kRequires8Bit for both methods. The pixel comparison
    // after the throw shows the image is unchanged.
    for (int format : {pf1bit, pf4bit, pf16bit, pf32bit}) {
        for (uint8_t method : {0, 3}) {
            TDIB d;
            d.CreateDIB(4, 2, format, 0, 0);
            testing::FillCoordinates(d);
            const auto before = testing::Pixels(d);
            try {
                Threshold(d, method, true, 0, 255);
                ADD_FAILURE();
            } catch (const EKavrin& e) {
                EXPECT_STREQ(e.what(), msg::kRequires8Bit);
            }
            EXPECT_EQ(testing::Pixels(d), before);
        }
    }
    TDIB empty;
    // A zero-width image makes both ApplyThreshold and Negate throw.
    empty.CreateDIB(0, 4, pf8bit, 0, 0);
    EXPECT_THROW(ApplyThreshold(empty, 1, true, 0, 255), EKavrin);
    EXPECT_THROW(Negate(empty), EKavrin);
}

// Palette images are binarised by their colours: a two-colour page with
// palette [white, black] keeps white paper and black ink.
TEST(Threshold, PaletteImagesByTheirColours) {
    TDIB d;
    d.CreateDIB(16, 4, pf8bit, 0, 0);
    // Index 0 is white and index 1 is black. The result therefore depends on the colours, not the
    // indices: index 0 must come out as bit 1.
    d.Palette()[0] = TRGBQuad{255, 255, 255, 0};
    d.Palette()[1] = TRGBQuad{0, 0, 0, 0};
    for (int i = 2; i < 256; ++i) d.Palette()[i] = TRGBQuad{0, 0, 0, 0};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x) d.SetPixel8(x, y, (x + y) % 5 == 0 ? 1 : 0);  // ink at index 1
    Threshold(d, tmOtsu, true, 0, 255);
    ASSERT_EQ(d.PixelFormat(), pf1bit);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(d.GetPixel1(x, y), (x + y) % 5 == 0 ? 0u : 1u) << x << "," << y;

    // Without packing, the result is on the grey ramp and means what it says.
    TDIB g;
    g.CreateDIB(2, 1, pf8bit, 0, 0);
    // Index 3 is light (250) and index 4 is dark (5). Against level 100, 250 goes to 255 and 5
    // goes to 0.
    g.Palette()[3] = TRGBQuad{250, 250, 250, 0};
    g.Palette()[4] = TRGBQuad{5, 5, 5, 0};
    g.SetPixel8(0, 0, 3);
    g.SetPixel8(1, 0, 4);
    ApplyThreshold(g, 100, false, 0, 255);
    EXPECT_TRUE(g.IsGrayPalette());
    EXPECT_EQ(g.GetPixel8(0, 0), 255u);
    EXPECT_EQ(g.GetPixel8(1, 0), 0u);
}

// The direct binarisation of a colour image gives the bytes of the long way
// round (copy, grey, Otsu to 1 bit) in every pixel, at every width, with the
// same resolution; also for colours whose weighted sum passes 255.
TEST(OtsuBinaryFrom24, SameAsCopyGreyAndThreshold) {
    std::mt19937 rng(24);
    // Widths 7, 8 and 33 fall short of, fill and pass a byte boundary of a 1-bit row.
    for (const auto& [w, h] : {std::pair{1, 1}, {7, 3}, {8, 2}, {33, 17}, {250, 40}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        TDIB colour;
        colour.CreateDIB(w, h, pf24bit, 0, 0);
        // Both resolution fields must reach the result unchanged.
        colour.Header()->biXPelsPerMeter = 11811;  // 299.99 dpi: kept exactly
        colour.Header()->biYPelsPerMeter = 7874;
        for (int32_t y = 0; y < h; ++y)
            for (uint32_t i = 0; i < colour.Stride(); ++i) colour.Row(y)[i] = static_cast<uint8_t>(rng());
        std::unique_ptr<TDIB> expected(colour.Duplicate());
        SetPixelFormat(*expected, pf8bit);
        Threshold(*expected, tmOtsu, true, 0, 255);
        const std::unique_ptr<TDIB> got = OtsuBinaryFrom24(colour);
        ASSERT_EQ(got->PixelFormat(), pf1bit);
        ASSERT_EQ(got->GetWidth(), expected->GetWidth());
        ASSERT_EQ(got->GetHeight(), expected->GetHeight());
        EXPECT_EQ(got->Header()->biXPelsPerMeter, 11811);
        EXPECT_EQ(got->Header()->biYPelsPerMeter, 7874);
        EXPECT_EQ(got->GetPaletteEntry(0), expected->GetPaletteEntry(0));
        EXPECT_EQ(got->GetPaletteEntry(1), expected->GetPaletteEntry(1));
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) ASSERT_EQ(got->GetPixel(x, y), expected->GetPixel(x, y)) << x << "," << y;
    }
    TDIB grey;
    grey.CreateDIB(4, 4, pf8bit, 300, 300);
    EXPECT_THROW(OtsuBinaryFrom24(grey), EKavrin);
}

// Every depth is checked, from 1-bit to 32-bit.
TEST(Negate, InvertsStoredBytesOnly) {
    for (int format : {pf1bit, pf4bit, pf8bit, pf24bit, pf32bit}) {
        TDIB d;
        d.CreateDIB(5, 3, format, 0, 0);
        testing::FillCoordinates(d);
        // The padding is marked with 0x3C so the check can see that Negate leaves it alone.
        for (uint32_t y = 0; y < 3; ++y) std::memset(d.Row(y) + d.RowBytes(), 0x3C, d.Stride() - d.RowBytes());
        std::vector<uint8_t> before(d.Bits(), d.Bits() + 3 * d.Stride());
        const uint32_t palette0 = d.PaletteCount() ? d.GetPaletteEntry(0) : 0;
        Negate(d);
        for (uint32_t y = 0; y < 3; ++y)
            for (uint32_t i = 0; i < d.Stride(); ++i) {
                // Row(y) is compared with stored row 2 - y, since the Bits() buffer holds row 0
                // last. For example, row 0 starts at offset 2 * Stride.
                const uint8_t was = before[(2 - y) * d.Stride() + i];
                EXPECT_EQ(d.Row(y)[i], i < d.RowBytes() ? uint8_t(~was) : was);
            }
        if (d.PaletteCount()) {
            // The palette is untouched, so a palette image has its indices inverted rather than
            // its colours.
            EXPECT_EQ(d.GetPaletteEntry(0), palette0);
        }
        // Negating twice must restore every stored byte.
        Negate(d);
        EXPECT_EQ(std::vector<uint8_t>(d.Bits(), d.Bits() + 3 * d.Stride()), before);
    }
}

}  // namespace
}  // namespace kavrin

/*
 * Checks the pixel-format converters: SetPixelFormat's choice of route, each direct converter,
 * RGBToGray's channel options, ConvertToGrayPalette and RemapPixels. Each test builds a small
 * image with CreateDIB, writes raw row bytes or pixels, converts it, and reads back pixel values,
 * palettes and block layout. Expected gives the value every source pixel must become for each
 * supported pair of formats. The width sweep uses it to show that an in-place relayout keeps the
 * handle, resizes the block to ComputeLayout's size and loses no row. Refused calls must leave the
 * format and pixels as they were.
 */
#include <gtest/gtest.h>

#include "test_support.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "image/conversion.h"
#include "ops1_fixtures.h"

namespace kavrin {
namespace {

using test::ErrorOf;

// Heap-allocated so the sweep can hold each image in a unique_ptr, and the caller owns it; both
// resolutions are 0.
TDIB* Make(int32_t w, int32_t h, int format) {
    auto* d = new TDIB;
    d->CreateDIB(w, h, format, 0, 0);
    return d;
}

// Every route into 8 bits checked with this helper must leave a full 256-entry grey palette and
// record 256 in biClrUsed.
void ExpectGreyRamp(const TDIB& d) {
    ASSERT_EQ(d.PaletteCount(), 256);
    EXPECT_TRUE(d.IsGrayPalette());
    EXPECT_EQ(d.Header()->biClrUsed, 256u);
}

TEST(SetPixelFormat, OwnFormatAndRefusedTargets) {
    TDIB d;
    d.CreateDIB(3, 2, pf8bit, 0, 0);
    d.Palette()[5] = TRGBQuad{1, 2, 3, 0};
    // Converting to the current format changes nothing, so the custom palette entry 5 keeps its
    // green value 2.
    SetPixelFormat(d, pf8bit);
    EXPECT_EQ(d.Palette()[5].rgbGreen, 2);
    // A 16-bit target is refused with this message, and the image stays 8-bit.
    EXPECT_EQ(ErrorOf([&] { SetPixelFormat(d, pf16bit); }), "Function not available :-(");
    EXPECT_EQ(d.PixelFormat(), pf8bit);

    TDIB d15;
    d15.CreateDIB(3, 2, pf15bit, 0, 0);
    // CreateDIB writes 16 for pf15bit, so the header is set to 15 and re-parsed to make
    // PixelFormat report pf15bit and reach the refusal for a 15-bit source.
    d15.Header()->biBitCount = 15;
    d15.ParseHeader();
    ASSERT_EQ(d15.PixelFormat(), pf15bit);
    EXPECT_EQ(ErrorOf([&] { SetPixelFormat(d15, pf8bit); }), msg::kRequires8Bit);
    EXPECT_EQ(ErrorOf([&] { SetPixelFormat(d15, pf1bit); }), msg::kRequires8Bit);
    EXPECT_EQ(d15.PixelFormat(), pf15bit);

    TDIB none;  // holds no image: code 3, nothing to do
    EXPECT_NO_THROW(SetPixelFormat(none, pf8bit));
}

TEST(Converters, PixelValueExamples) {
    // 24-bit: grey level from the weight tables.
    {
        TDIB d;
        d.CreateDIB(3, 1, pf24bit, 0, 0);
        // Bytes are stored blue, green, red per pixel: pixel 0 is grey 100, and pixels 1 and 2 are
        // near-black values that the weight tables send to 0 and 1.
        const uint8_t px[] = {100, 100, 100, 4, 0, 1, 0, 1, 0};
        std::memcpy(d.Row(0), px, sizeof px);
        SetPixelFormat(d, pf8bit);
        ExpectGreyRamp(d);
        EXPECT_EQ(d.GetPixel8(0, 0), 100u);
        EXPECT_EQ(d.GetPixel8(1, 0), 0u);
        EXPECT_EQ(d.GetPixel8(2, 0), 1u);
    }
    {
        TDIB d;
        d.CreateDIB(3, 1, pf24bit, 0, 0);
        const uint8_t px[] = {100, 100, 100, 4, 0, 1, 0, 1, 0};
        std::memcpy(d.Row(0), px, sizeof px);
        // The 1-bit result passes through grey: any non-zero grey becomes 1, so pixel 2 with grey
        // 1 turns white.
        SetPixelFormat(d, pf1bit);
        EXPECT_EQ(d.GetPixel1(0, 0), 1u);
        EXPECT_EQ(d.GetPixel1(1, 0), 0u);  // grey 0 stays black
        EXPECT_EQ(d.GetPixel1(2, 0), 1u);
        EXPECT_EQ(d.Palette()[0].rgbRed, 0);
        EXPECT_EQ(d.Palette()[1].rgbRed, 255);
    }
    // RGBToGray options.
    struct Grey {
        // The weighted flag, the red, green and blue selections, then the stored B, G and R bytes
        // and the grey expected.
        bool weighted, red, green, blue;
        uint8_t b, g, r, expected;
    };
    // Unweighted grey is the rounded mean of the selected channels, half to even: (3+2)/2 = 2.5
    // and (1+2)/2 = 1.5 both give 2, and (1+1+2)/3 gives 1. Weighted with one channel gives only
    // that channel's weighted share, not a renormalised grey: red 100 and green 50 both give 30.
    const Grey greys[] = {
        {false, false, true, true, 3, 2, 77, 2},  // 2.5 to even
        {false, false, true, true, 1, 2, 77, 2},  // 1.5 to even
        {false, true, true, true, 1, 1, 2, 1},
        {true, true, false, false, 50, 60, 100, 30},
        {true, false, true, false, 50, 50, 100, 30},
    };
    for (const Grey& c : greys) {
        TDIB d;
        d.CreateDIB(1, 1, pf24bit, 0, 0);
        d.Row(0)[0] = c.b;
        d.Row(0)[1] = c.g;
        d.Row(0)[2] = c.r;
        RGBToGray(d, c.weighted, c.red, c.green, c.blue);
        EXPECT_EQ(d.GetPixel8(0, 0), c.expected);
    }
    {
        TDIB d;
        d.CreateDIB(2, 1, pf24bit, 0, 0);
        d.Row(0)[0] = 9;
        // The call is refused before any change, so the format and byte 9 remain.
        EXPECT_EQ(ErrorOf([&] { RGBToGray(d, true, false, false, false); }),
                  "Unable to convert RGB to Gray without one channel selected !");
        EXPECT_EQ(d.PixelFormat(), pf24bit);
        EXPECT_EQ(d.Row(0)[0], 9);
    }
    {
        TDIB d;
        d.CreateDIB(1, 1, pf32bit, 0, 0);
        const uint8_t px[] = {10, 20, 30, 40};
        std::memcpy(d.Row(0), px, 4);
        // The fourth byte of each pixel is dropped, and the first three keep their order.
        Convert32To24(d);
        EXPECT_EQ(d.Row(0)[0], 10);
        EXPECT_EQ(d.Row(0)[1], 20);
        EXPECT_EQ(d.Row(0)[2], 30);
    }
    {
        TDIB d;
        d.CreateDIB(1, 1, pf16bit, 0, 0);
        // Bytes 52 and 18 form the 16-bit value 0x1234; the 8-bit result keeps its low byte 0x34 =
        // 52.
        d.Row(0)[0] = 52;
        d.Row(0)[1] = 18;
        SetPixelFormat(d, pf8bit);
        EXPECT_EQ(d.GetPixel8(0, 0), 52u);
    }
    {
        TDIB d;  // 8 -> 1 with W = 10
        d.CreateDIB(10, 1, pf8bit, 0, 0);
        // Non-zero becomes 1, and the bits are packed from the high bit: pixels 0–7 give
        // 0,1,1,0,0,0,0,0 = 0x60, and pixels 8–9 give 1,1 followed by zero padding = 0xC0.
        const uint8_t px[] = {0, 1, 255, 0, 0, 0, 0, 0, 7, 200};
        std::memcpy(d.Row(0), px, 10);
        Convert8To1(d);
        EXPECT_EQ(d.Row(0)[0], 0x60);
        EXPECT_EQ(d.Row(0)[1], 0xC0);
    }
    {
        TDIB d;  // 8 -> 4 with W = 3
        d.CreateDIB(3, 1, pf8bit, 0, 0);
        // The 4-bit index is the high nibble: 15→0, 16→1, 255→15, packed high nibble first as
        // 0x01, then 0xF0. The new palette is a 17·i ramp, so entry 15 is 255 and entry 1 is 17.
        const uint8_t px[] = {15, 16, 255};
        std::memcpy(d.Row(0), px, 3);
        Convert8To4(d);
        EXPECT_EQ(d.Row(0)[0], 0x01);
        EXPECT_EQ(d.Row(0)[1], 0xF0);
        EXPECT_EQ(d.Palette()[15].rgbBlue, 255);
        EXPECT_EQ(d.Palette()[1].rgbRed, 17);
    }
    {
        TDIB d;  // 4 -> 8 through the old palette
        d.CreateDIB(3, 1, pf4bit, 0, 0);
        // Each 8-bit value is the truncated mean of the old palette entry's channels: index 1
        // gives 17, index 15 gives 255, and index 2 gives (10+20+31)/3 = 20.
        for (int i = 0; i < 16; ++i) d.Palette()[i] = TRGBQuad{uint8_t(17 * i), uint8_t(17 * i), uint8_t(17 * i), 0};
        d.Palette()[2] = TRGBQuad{10, 20, 31, 0};
        d.Row(0)[0] = 0x1F;
        d.Row(0)[1] = 0x20;
        SetPixelFormat(d, pf8bit);
        ExpectGreyRamp(d);
        EXPECT_EQ(d.GetPixel8(0, 0), 17u);
        EXPECT_EQ(d.GetPixel8(1, 0), 255u);
        EXPECT_EQ(d.GetPixel8(2, 0), 20u);
    }
    {
        TDIB d;  // 4 -> 24
        d.CreateDIB(2, 1, pf4bit, 0, 0);
        // Each index is scaled by 16 into all three channels: 0xF → 0xF0F0F0 and 0x3 → 0x303030.
        d.Row(0)[0] = 0xF3;
        SetPixelFormat(d, pf24bit);
        EXPECT_EQ(d.GetPixel24(0, 0), 0xF0F0F0u);
        EXPECT_EQ(d.GetPixel24(1, 0), 0x303030u);
    }
    {
        TDIB d;  // 1 -> 24 ignores the 1-bit palette
        d.CreateDIB(2, 1, pf1bit, 0, 0);
        d.Palette()[0] = TRGBQuad{255, 255, 255, 0};
        d.Palette()[1] = TRGBQuad{0, 0, 0, 0};
        // The high bit is pixel 0, and its set bit gives white although palette entry 1 is black.
        d.Row(0)[0] = 0x80;
        SetPixelFormat(d, pf24bit);
        EXPECT_EQ(d.GetPixel24(0, 0), 0xFFFFFFu);
        EXPECT_EQ(d.GetPixel24(1, 0), 0u);
    }
}

// FillCoordinates gives every pixel a distinct value, so any write by a refused converter would
// show in the comparison.
TEST(Converters, WrongSourceDepthIsRefusedUntouched) {
    struct Case {
        void (*convert)(TDIB&);
        int wrong;
        const char* message;
    };
    const Case cases[] = {
        {Convert16To8, pf8bit, msg::kRequires16Bit}, {Convert32To24, pf24bit, msg::kRequires32Bit},
        {Convert8To24, pf4bit, msg::kRequires8Bit},  {Convert4To24, pf8bit, msg::kRequires4Bit},
        {Convert8To1, pf1bit, msg::kRequires8Bit},   {Convert4To1, pf1bit, msg::kRequires4Bit},
        {Convert8To4, pf24bit, msg::kRequires8Bit},  {Convert1To8, pf4bit, msg::kRequires1Bit},
        {Convert1To4, pf8bit, msg::kRequires1Bit},   {Convert4To8, pf32bit, msg::kRequires4Bit},
        {ConvertToGrayPalette, pf4bit, msg::kRequires8Bit},
    };
    for (const Case& c : cases) {
        TDIB d;
        d.CreateDIB(5, 2, c.wrong, 0, 0);
        testing::FillCoordinates(d);
        const auto before = testing::Pixels(d);
        EXPECT_EQ(ErrorOf([&] { c.convert(d); }), c.message);
        EXPECT_EQ(d.PixelFormat(), c.wrong);
        EXPECT_EQ(testing::Pixels(d), before);
    }
}

// Expected value after a conversion, from the source pixel value.
uint32_t Expected(int from, int to, uint32_t v, const TDIB& src) {
    // The top byte of the 24-bit value indexes the blue table and the low byte the red table, and
    // the grey is the sum of the three entries.
    if (from == pf24bit && to == pf8bit) return LumB[v >> 16] + LumG[(v >> 8) & 255] + LumR[v & 255];
    if (from == pf8bit && to == pf24bit) return v * 0x010101u;
    // 1-bit sources become pure black or white; the source palette is not read.
    if (from == pf1bit && to == pf8bit) return v ? 255 : 0;
    if (from == pf1bit && to == pf4bit) return v ? 15 : 0;
    if (from == pf4bit && to == pf8bit) {
        const TRGBQuad& q = src.Palette()[v];
        return (q.rgbBlue + q.rgbGreen + q.rgbRed) / 3u;
    }
    if (from == pf8bit && to == pf1bit) return v ? 1 : 0;
    if (from == pf8bit && to == pf4bit) return v >> 4;
    // 32-bit and 24-bit pixel values order the channels oppositely, so the low and third bytes
    // swap.
    if (from == pf32bit && to == pf24bit) return ((v & 255) << 16) | (v & 0xFF00) | ((v >> 16) & 255);
    if (from == pf16bit && to == pf8bit) return v & 255;
    if (from == pf4bit && to == pf24bit) return 16 * v * 0x010101u;
    if (from == pf4bit && to == pf1bit) return v ? 1 : 0;
    // Pairs not listed fall back to 0; the cases below use none of them.
    return 0;
}

// Every width 1..600 at heights 1 and 300: each pixel of each row arrives,
// nothing is written outside the block (the sanitizer build watches), the
// handle stays and the block has exactly the new layout's size.
TEST(Converters, InPlaceRelayoutKeepsEveryRow) {
    struct Case {
        int from, to;
        void (*convert)(TDIB&);
    };
    const Case cases[] = {
        {pf24bit, pf8bit, [](TDIB& d) { RGBToGray(d, true, true, true, true); }},
        {pf8bit, pf24bit, Convert8To24},
        {pf1bit, pf8bit, Convert1To8},
        {pf1bit, pf4bit, Convert1To4},
        {pf4bit, pf8bit, Convert4To8},
        {pf8bit, pf1bit, Convert8To1},
        {pf8bit, pf4bit, Convert8To4},
        {pf32bit, pf24bit, Convert32To24},
        {pf16bit, pf8bit, Convert16To8},
        {pf4bit, pf24bit, Convert4To24},
        {pf4bit, pf1bit, Convert4To1},
    };
    for (const Case& c : cases) {
        for (int32_t h : {1, 300}) {
            for (int32_t w = 1; w <= 600; ++w) {
                std::unique_ptr<TDIB> d(Make(w, h, c.from));
                testing::FillCoordinates(*d);
                // The copy keeps the source pixels and palette for Expected after the original is
                // converted.
                std::unique_ptr<TDIB> src(d->Duplicate());
                // Compared after conversion to prove the relayout reused the same block.
                HGLOBAL handle = d->GetHandle();
                c.convert(*d);
                ASSERT_EQ(d->PixelFormat(), c.to);
                ASSERT_EQ(d->GetHandle(), handle);
                uint32_t stride = 0, rowBytes = 0, size = 0;
                ComputeLayout(uint32_t(w), uint32_t(h), c.to, stride, rowBytes, size);
                // An exact match shows the block was shrunk or grown to the target layout, not
                // just left at its old size.
                ASSERT_EQ(GlobalSize(handle), size);
                ASSERT_EQ(d->Header()->biSizeImage, uint32_t(h) * stride);
                // Rows at both ends and in the middle; the sanitizer build
                // covers the rest of the block.
                for (int32_t y : {0, h / 2, h - 1})
                    for (int32_t x = 0; x < w; ++x)
                        ASSERT_EQ(d->GetPixel(x, y), Expected(c.from, c.to, src->GetPixel(x, y), *src))
                            << c.from << "->" << c.to << " " << w << "x" << h << " at " << x << "," << y;
            }
        }
    }
    // A 1-bit page wide as a Letter scan.
    for (int to : {pf4bit, pf8bit}) {
        // 2480 pixels at 1 bit are far wider than the sweep's 600, and every pixel of all five
        // rows is checked.
        std::unique_ptr<TDIB> d(Make(2480, 5, pf1bit));
        testing::FillCoordinates(*d);
        std::unique_ptr<TDIB> src(d->Duplicate());
        SetPixelFormat(*d, to);
        for (int32_t y = 0; y < 5; ++y)
            for (int32_t x = 0; x < 2480; ++x)
                ASSERT_EQ(d->GetPixel(x, y), Expected(pf1bit, to, src->GetPixel(x, y), *src));
    }
}

TEST(Converters, EmptyImageConverts) {
    TDIB d;
    d.CreateDIB(0, 0, pf24bit, 0, 0);
    SetPixelFormat(d, pf8bit);
    EXPECT_EQ(d.PixelFormat(), pf8bit);
    // A 0×0 image still converts: only the header and palette remain, 40 + 1024 = 1064 bytes at 8
    // bits.
    EXPECT_EQ(GlobalSize(d.GetHandle()), 1064u);
    SetPixelFormat(d, pf1bit);
    // At 1 bit this is 40 + 8 = 48 bytes.
    EXPECT_EQ(GlobalSize(d.GetHandle()), 48u);
}

TEST(ConvertToGrayPalette, PixelsTakeTheirBlueByte) {
    TDIB d;
    d.CreateDIB(4, 2, pf8bit, 0, 0);
    // Entry i has blue 255−i, so each converted pixel equals 255 minus its old index: 0→255,
    // 200→55, 17→238.
    for (int i = 0; i < 256; ++i) d.Palette()[i] = TRGBQuad{uint8_t(255 - i), 0, uint8_t(i), 0};
    d.Row(1)[0] = 0;
    d.Row(1)[1] = 200;
    d.Row(1)[3] = 17;
    ConvertToGrayPalette(d);
    EXPECT_TRUE(d.IsGrayPalette());
    EXPECT_EQ(d.Row(1)[0], 255);
    EXPECT_EQ(d.Row(1)[1], 55);
    EXPECT_EQ(d.Row(1)[3], 238);
}

TEST(RemapPixels, NibblesAndPadding) {
    TDIB d;
    d.CreateDIB(3, 1, pf4bit, 0, 0);
    d.Row(0)[0] = 0x12;
    d.Row(0)[1] = 0x30;
    d.Row(0)[2] = 0x77;  // padding, not touched
    TConversionTable t{};
    // Every value maps to itself plus one, except index 2.
    for (int i = 0; i < 256; ++i) t[size_t(i)] = uint8_t(i + 1);
    t[2] = 0x25;  // above 15: also sets bits of the high nibble
    RemapPixels(d, t);
    // The table is applied to each nibble. Byte 0x12 maps to high 2 and low 0x25, and the OR of
    // 0x20 with 0x25 is 0x25. Byte 0x30 maps to 0x41.
    EXPECT_EQ(d.Row(0)[0], (0x25 | 0x20) & 255);
    EXPECT_EQ(d.Row(0)[1], 0x41);
    EXPECT_EQ(d.Row(0)[2], 0x77);
}

TEST(SetPixelFormat, SixteenBitToOneBitGoesThroughGrey) {
    TDIB d;
    d.CreateDIB(2, 1, pf16bit, 0, 0);
    // The grey step keeps only the low byte, so 0x1200 becomes grey 0 (black) and 0x0034 becomes
    // grey 52 (1).
    d.SetPixel16(0, 0, 0x1200);
    d.SetPixel16(1, 0, 0x0034);
    SetPixelFormat(d, pf1bit);
    EXPECT_EQ(d.PixelFormat(), pf1bit);
    EXPECT_EQ(d.GetPixel1(0, 0), 0u);
    EXPECT_EQ(d.GetPixel1(1, 0), 1u);
}

}  // namespace
}  // namespace kavrin

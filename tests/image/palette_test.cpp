/*
 * Checks the per-channel grey weight tables, the bit-count table, each luminance row kernel
 * against the scalar Luminance, and TDIB's padding fills, white and black index choice,
 * grey-palette test and loading of a logical palette. Each test builds its own TDIB or buffers, so
 * no state passes between tests.
 */
#include <gtest/gtest.h>

#include <vector>

#include "image/dib.h"
#include "image/kernels_internal.h"
#include "image/tables.h"

namespace kavrin {
namespace {

// Each case pins one entry of a weight table. White's grey is the sum 28 + 150 + 76 = 254, which
// is why Luminance(255, 255, 255) is 254 and not 255.
TEST(Tables, GreyWeights) {
    struct Case { const uint8_t* table; int k; int v; };
    const Case cases[] = {{LumB, 50, 6},  {LumB, 150, 16}, {LumB, 250, 28}, {LumB, 255, 28}, {LumG, 50, 30},
                          {LumG, 150, 88}, {LumG, 250, 148}, {LumG, 255, 150}, {LumR, 5, 2},   {LumR, 15, 4},
                          {LumR, 95, 28}, {LumR, 175, 52}, {LumR, 195, 58}, {LumR, 255, 76}};
    for (const auto& c : cases) EXPECT_EQ(c.table[c.k], c.v) << c.k;
    EXPECT_EQ(Luminance(255, 255, 255), 254u);
    EXPECT_EQ(BitCount[0xFF], 8);
    EXPECT_EQ(BitCount[0x81], 2);
}

TEST(Tables, LuminanceRowOfEveryColour) {
    // Every kernel the processor runs, on every blue, green, red triple,
    // in rows of 256 pixels (blue running fastest), each made in two calls
    // split at a varying column so that rows end anywhere between steps.
    const auto kernels = LuminanceRowKernels();
    for (size_t kernel = 0; kernel < kernels.size(); ++kernel) {
        SCOPED_TRACE(::testing::Message() << "kernel " << kernel);
        // grey has one byte more than the row. That byte holds the marker 0xAB, so a kernel that
        // writes past pixel 255 is caught after each row.
        std::vector<uint8_t> bgr(3 * 256), grey(256 + 1);
        for (int r = 0; r < 256; ++r)
            for (int g = 0; g < 256; ++g) {
                for (int b = 0; b < 256; ++b) {
                    bgr[3 * b] = static_cast<uint8_t>(b);
                    bgr[3 * b + 1] = static_cast<uint8_t>(g);
                    bgr[3 * b + 2] = static_cast<uint8_t>(r);
                }
                // The split runs from 0 to 256, so both an empty first call and an empty second
                // call occur. For example, g = 0, r = 0 gives split 0, and g = 249, r = 1 gives
                // split 256.
                const uint32_t split = static_cast<uint32_t>(g + 7 * r) % 257;
                grey[256] = 0xAB;
                kernels[kernel](bgr.data(), split, grey.data());
                // The second call starts 3 * split bytes into the source, since each pixel is
                // three bytes, but only split bytes into the grey row.
                kernels[kernel](bgr.data() + 3 * split, 256 - split, grey.data() + split);
                for (uint32_t b = 0; b < 256; ++b)
                    ASSERT_EQ(grey[b],
                              Luminance(static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)))
                        << b << " " << g << " " << r;
                ASSERT_EQ(grey[256], 0xAB) << "written past the row";
            }
    }
    // LuminanceRow itself.
    const uint8_t bgr[6] = {255, 255, 255, 150, 150, 15};
    uint8_t grey[2];
    // grey[1] is the sum of the three table entries for blue 150, green 150 and red 15: LumB[150]
    // + LumG[150] + LumR[15] = 108.
    LuminanceRow(bgr, 2, grey);
    EXPECT_EQ(grey[0], 254);
    EXPECT_EQ(grey[1], 16 + 88 + 4);
}

TEST(Fills, RowPadding) {
    struct Case { int32_t w; int bits; };
    // Width 32 fills its 4-byte stride exactly and has no padding bits. Width 33 takes 5 bytes of
    // an 8-byte stride, leaving 64 - 33 = 31 padding bits. Width 10 leaves 32 - 10 = 22.
    // FillRowPadding must set exactly those bits and leave every pixel 0.
    for (const auto& c : {Case{32, 0}, Case{33, 31}, Case{10, 22}}) {
        TDIB d;
        d.CreateDIB(c.w, 2, pf1bit, 0, 0);
        d.FillRowPadding();
        for (uint32_t y = 0; y < 2; ++y) {
            int set = 0;
            for (uint32_t i = 0; i < d.Stride(); ++i) set += BitCount[d.Row(y)[i]];
            EXPECT_EQ(set, c.bits) << c.w;
            for (int32_t x = 0; x < c.w; ++x) EXPECT_EQ(d.GetPixel(x, static_cast<int32_t>(y)), 0u);
        }
    }
}

TEST(Fills, FillWhiteFillsPaddingToo) {
    TDIB d;
    // Width 3 at 8 bits leaves one padding byte in each 4-byte row, and FillWhite must set it to
    // 255 as well.
    d.CreateDIB(3, 2, pf8bit, 0, 0);
    d.FillWhite();
    for (uint32_t i = 0; i < d.Stride() * 2; ++i) EXPECT_EQ(d.Bits()[i], 255);
}

TEST(Palette, WhiteAndBlackIndex) {
    TDIB d;
    d.CreateDIB(4, 1, pf8bit, 0, 0);
    // With every entry the same dark grey, neither index is found by colour, and the results are
    // 255 for white and 0 for black.
    for (int i = 0; i < 256; ++i) d.SetPaletteEntry(i, 0x00101010);
    EXPECT_EQ(d.WhiteIndex(), 255u);
    EXPECT_EQ(d.BlackIndex(), 0u);
    d.SetPaletteEntry(7, 0xFFFFFFFF);
    d.SetPaletteEntry(255, 0x00FFFFFF);
    // Index 7 is reported even though entry 255 is also white in its low three bytes.
    EXPECT_EQ(d.WhiteIndex(), 7u);

    TDIB b;
    // A new 1-bit image has black at 0 and white at 1. After the swap the indices follow the
    // palette. With two greys, the lighter 0x808080 counts as white.
    b.CreateDIB(4, 1, pf1bit, 0, 0);
    EXPECT_EQ(b.WhiteIndex(), 1u);
    EXPECT_EQ(b.BlackIndex(), 0u);
    b.SetPaletteEntry(0, 0xFFFFFF);
    b.SetPaletteEntry(1, 0);
    EXPECT_EQ(b.WhiteIndex(), 0u);
    EXPECT_EQ(b.BlackIndex(), 1u);
    b.SetPaletteEntry(0, 0x808080);
    b.SetPaletteEntry(1, 0x404040);
    EXPECT_EQ(b.WhiteIndex(), 0u);
    EXPECT_EQ(b.BlackIndex(), 1u);

    TDIB c;
    c.CreateDIB(1, 1, pf24bit, 0, 0);
    // Deep formats report pixel values rather than palette indices. A 24-bit image gives 0xFFFFFF
    // and 0, while a 32-bit image gives 0 for white and 1 for black.
    EXPECT_EQ(c.WhiteIndex(), 0xFFFFFFu);
    EXPECT_EQ(c.BlackIndex(), 0u);
    c.CreateDIB(1, 1, pf32bit, 0, 0);
    EXPECT_EQ(c.WhiteIndex(), 0u);
    EXPECT_EQ(c.BlackIndex(), 1u);
}

TEST(Palette, IsGrayPalette) {
    TDIB d;
    // Calling CreateDIB again on the same TDIB replaces its format and palette, so one object
    // serves each case.
    d.CreateDIB(1, 1, pf8bit, 0, 0);
    EXPECT_TRUE(d.IsGrayPalette());
    d.CreateDIB(1, 1, pf4bit, 0, 0);
    EXPECT_FALSE(d.IsGrayPalette());
    d.CreateDIB(1, 1, pf1bit, 0, 0);
    EXPECT_FALSE(d.IsGrayPalette());
    d.SetPaletteEntry(0, 0xFFFFFF);
    d.SetPaletteEntry(1, 0);
    // The default 1-bit palette (black, white) does not count as grey, but after the swap (white,
    // black) it does.
    EXPECT_TRUE(d.IsGrayPalette());
    d.CreateDIB(1, 1, pf24bit, 0, 0);
    EXPECT_TRUE(d.IsGrayPalette());
}

TEST(Palette, FromLogPalette) {
    TDIB d;
    d.CreateDIB(1, 1, pf8bit, 0, 0);
    TLogPalette256 lp{};
    lp.palVersion = 0x300;
    lp.palNumEntries = 2;
    lp.palPalEntry[0] = {1, 2, 3, 9};
    lp.palPalEntry[1] = {4, 5, 6, 9};
    // Each entry is packed as 0x00RRGGBB from the first three fields, and the fourth field (9) is
    // dropped.
    d.SetPaletteFromLogPalette(lp);
    EXPECT_EQ(d.GetPaletteEntry(0), 0x00010203u);
    EXPECT_EQ(d.GetPaletteEntry(1), 0x00040506u);
    // Entry 2 lies past palNumEntries and is expected to read the grey 0x00020202, matching its
    // index.
    EXPECT_EQ(d.GetPaletteEntry(2), 0x00020202u);
}

}  // namespace
}  // namespace kavrin

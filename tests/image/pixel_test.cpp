/*
 * Checks TDIB's pixel accessors at each depth against the raw row bytes: the bit and nibble order
 * within a byte, masking of values that are too large, little-endian word and colour storage,
 * palette lookup for indexed pixels, and bottom-up storage of rows.
 */
#include <gtest/gtest.h>

#include "image/dib.h"

namespace kavrin {
namespace {

TEST(Pixels, OneBit) {
    TDIB d;
    d.CreateDIB(16, 1, pf1bit, 0, 0);
    // A 1-bit pixel stores any non-zero value as 1, most significant bit first. So x = 0 is 0x80
    // of byte 0, and x = 9 is 0x40 of byte 1.
    d.SetPixel(0, 0, 255);
    EXPECT_EQ(d.GetPixel(0, 0), 1u);
    EXPECT_EQ(d.Row(0)[0], 128);
    d.SetPixel(9, 0, 1);
    EXPECT_EQ(d.Row(0)[1], 64);
    d.SetPixel(1, 0, 1);
    d.SetPixel(0, 0, 0);
    EXPECT_EQ(d.Row(0)[0], 64);
}

TEST(Pixels, FourBit) {
    TDIB d;
    d.CreateDIB(8, 1, pf4bit, 0, 0);
    d.Row(0)[0] = 0x07;
    // 0x1F is cut to 15 in the high nibble, which holds even x, and the low nibble 7 is kept.
    d.SetPixel(0, 0, 0x1F);
    EXPECT_EQ(d.Row(0)[0], 0xF7);
    d.SetPixel(3, 0, 2);
    EXPECT_EQ(d.Row(0)[1], 0x02);
    EXPECT_EQ(d.GetPixel(0, 0), 15u);
    EXPECT_EQ(d.GetPixel(1, 0), 7u);
}

TEST(Pixels, WordAndColourDepths) {
    TDIB d16;
    d16.CreateDIB(2, 1, pf16bit, 0, 0);
    // Only the low 16 bits are kept, stored low byte first at byte offset 2 * x.
    d16.SetPixel(1, 0, 0x1ABCD);
    EXPECT_EQ(d16.Row(0)[2], 0xCD);
    EXPECT_EQ(d16.Row(0)[3], 0xAB);
    EXPECT_EQ(d16.GetPixel(1, 0), 0xABCDu);

    TDIB d24;
    d24.CreateDIB(2, 1, pf24bit, 0, 0);
    // The low byte of the value lands in the third byte of the pixel, so GetPixelRGB reads it back
    // as 0xFF0000.
    d24.SetPixel(1, 0, 0xFF);
    EXPECT_EQ(d24.Row(0)[3], 0);
    EXPECT_EQ(d24.Row(0)[4], 0);
    EXPECT_EQ(d24.Row(0)[5], 255);
    EXPECT_EQ(d24.GetPixel(1, 0), 0xFFu);
    EXPECT_EQ(d24.GetPixelRGB(1, 0), 0xFF0000u);

    TDIB d32;
    d32.CreateDIB(1, 1, pf32bit, 0, 0);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    std::copy(bytes, bytes + 4, d32.Row(0));
    EXPECT_EQ(d32.GetPixel(0, 0), 0x04030201u);
    EXPECT_EQ(d32.GetPixelRGB(0, 0), 0x04030201u);
}

TEST(Pixels, PaletteColourOfIndex) {
    TDIB d;
    d.CreateDIB(8, 2, pf8bit, 0, 0);
    d.SetPaletteEntry(7, 0x00030201);
    d.SetPixel(5, 1, 7);
    EXPECT_EQ(d.GetPixelRGB(5, 1), 0x00030201u);
}

TEST(Pixels, RowsAreTopFirst) {
    TDIB d;
    d.CreateDIB(4, 3, pf8bit, 0, 0);
    d.SetPixel(0, 0, 9);
    // The top line is stored last.
    EXPECT_EQ(d.Bits()[2 * d.Stride()], 9);
}

}  // namespace
}  // namespace kavrin

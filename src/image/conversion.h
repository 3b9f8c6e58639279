// Pixel-format conversion in place: the image keeps its handle and block,
// which is re-laid for the new depth without a second copy of the pixels.
#pragma once

#include <array>
#include <cstdint>

#include "image/dib.h"

namespace kavrin {

using TConversionTable = std::array<uint8_t, 256>;

// Converts to pixel format code `target` (pf1bit, pf4bit, pf8bit or
// pf24bit) through the single-step converters. A conversion to 8 bits always
// ends on the grey ramp palette.
void SetPixelFormat(TDIB& dib, int target);

// 24 -> 8 bits. weighted: sum of the grey-weight entries of the selected
// channels; otherwise the rounded average of the selected channels.
void RGBToGray(TDIB& dib, bool weighted, bool red, bool green, bool blue);

void Convert16To8(TDIB& dib);
void Convert32To24(TDIB& dib);
void Convert8To24(TDIB& dib);
void Convert4To24(TDIB& dib);
void Convert8To1(TDIB& dib);
void Convert4To1(TDIB& dib);
void Convert8To4(TDIB& dib);
void Convert1To8(TDIB& dib);
void Convert1To4(TDIB& dib);
void Convert4To8(TDIB& dib);

// 8-bit image re-expressed on the grey ramp: each pixel becomes the blue
// byte of its palette entry.
void ConvertToGrayPalette(TDIB& dib);

// Every pixel byte (4-bit images: every nibble) replaced through the table.
void RemapPixels(TDIB& dib, TConversionTable table);

// 8 -> 1 bit where bit = (bitOf[byte] != 0): one pass doing a byte mapping
// and the packing together. Convert8To1 is this with the identity table.
void Convert8To1Mapped(TDIB& dib, const TConversionTable& bitOf);

}  // namespace kavrin

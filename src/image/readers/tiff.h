// TIFF input over libtiff: one page of a (multi-page) file, read through
// client procedures over the caller's stream.
#pragma once

#include <cstdint>

#include "image/dib.h"
#include "platform/stream.h"

namespace kavrin {

// Compression kinds the TIFF reader reports.
enum TTiffCompressionKind : uint8_t {
    tckOther = 0,
    tckNone = 1,
    tckPackBits = 2,
    tckCCITT1D = 3,
    tckCCITTGroup3_2D = 4,
    tckCCITTGroup4 = 5,
    tckDeflate = 6,
    tckJPEG = 7,
    tckLZW = 8,
};

// The kind for a Compression tag value (and T4Options for Group 3).
uint8_t TiffCompressionKind(uint16_t compression, uint32_t t4Options);

// Reads page index (from 0; a negative index, or one at or past the page
// count, fails) and returns the page's compression kind.
uint8_t LoadTIFF(TDIB& dib, TStream& stream, int32_t index);
uint8_t LoadTIFFFromStream(TDIB& dib, TStream& stream, int32_t index);

}  // namespace kavrin

#pragma once

#include <cstdint>

#include "image/dib.h"
#include "platform/stream.h"

namespace kavrin {

// Run-length data other than RLE8 in an 8-bit file or RLE4 in a 4-bit one.
inline constexpr char kMsgRunLengthDepth[] = "BMP File error: run-length compression does not match the bit count !";

// Decodes run-length coded BMP rows (RLE8 for 8-bit, RLE4 for 4-bit images)
// from at most `size` bytes at the stream's position into the image's rows,
// which must be all index 0 on entry. Nothing is written outside the image.
void DecodeBmpRunLength(TStream& stream, int64_t size, TDIB& dib);

}  // namespace kavrin

// Resampling to a new resolution or size, and the 8-to-1 ink reduction.
#pragma once

#include <cstdint>
#include <memory>

#include "image/dib.h"

namespace kavrin {

// Resamples in place so the size on paper stays the same, then records the
// new resolution.
void ChangeResolution(TDIB& dib, int32_t XDpi, int32_t YDpi, bool Smooth);

// Resamples in place to NewWidth x NewHeight: nearest neighbour, or with
// Smooth the average of the source box under each new pixel. The
// resolution is left as it was.
void Resize(TDIB& dib, int32_t NewWidth, int32_t NewHeight, bool Smooth);

// A new 1-bit image with one pixel per 8 x 8 block of a 1-bit source,
// black when the block holds any ink; same resolution as the source.
std::unique_ptr<TDIB> ReduceBy8(const TDIB& dib);

}  // namespace kavrin

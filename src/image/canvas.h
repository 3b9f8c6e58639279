// Canvas size changes anchored at the top-left corner, and the quarter turns.
#pragma once

#include <cstdint>

#include "image/dib.h"

namespace kavrin {

// Gives the image a new width and height in place, under the same handle.
// The top-left part that still fits is kept; new bytes (whole new rows and
// the row bytes beyond the old stride) take `fill`, a byte rather than a
// pixel value.
void ResizeCanvas(TDIB& dib, int32_t newWidth, int32_t newHeight, uint8_t fill);

// Quarter and half turns; pixel values are copied unchanged and the palette
// is kept. The quarter turns exchange the resolutions.
void RotateClockwise(TDIB& dib);
void Rotate180(TDIB& dib);
void RotateCounterClockwise(TDIB& dib);

}  // namespace kavrin

// Sideways and vertical shifts of the rows inside the existing block, and
// cropping to an inclusive rectangle.
#pragma once

#include <cstdint>

#include "image/dib.h"
#include "image/rect.h"

namespace kavrin {

// Moves image row `row` (0 = top) by dx pixels, right when dx > 0; vacated
// pixels take `fill` (a pixel value; for 24-bit images its low byte goes
// into every vacated byte). 1-, 4-, 8- and 24-bit images only. The whole
// stride takes part, padding included.
void ShiftLine(TDIB& dib, int32_t row, int32_t dx, uint8_t fill);

// ShiftLine for every row.
void ShiftHorizontal(TDIB& dib, int32_t dx, int32_t fill);

// Moves all rows down by dy rows (up when dy < 0); vacated rows take the
// fill byte. Any depth.
void ShiftVertical(TDIB& dib, int32_t dy, int32_t fill);

// Keeps the part inside the inclusive rectangle.
void Crop(TDIB& dib, const TRect& rect);

}  // namespace kavrin

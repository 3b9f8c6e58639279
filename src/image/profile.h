// Projection profiles and the pixel counters they rest on.
//
// A projection profile is a global memory block of signed 64-bit counts, one
// per row (row profile, top row first) or per column (column profile, left
// column first), each the number of black pixels of that line. The caller
// owns the block. The counters below are shared with the content-rectangle
// edge searches and skew detection; none of them checks that its line or
// run lies inside the image, so callers keep their arguments in range.
#pragma once

#include <cstdint>
#include <span>

#include "image/dib.h"
#include "platform/global_memory.h"

namespace kavrin {

// Number of entries of a profile of a line count `lines` sampled every
// `Step` lines: Round(lines / Step). Raises "Integer overflow" for a count
// that is negative or too large for a block.
int32_t ProfileLength(uint32_t lines, double Step);

// The row (horizontal) and column (vertical) profile in a new, unlocked
// block. With Cumulative, entry i is the sum of entries 0..i. A 1-bit row
// profile sets the padding bits of every row to 1 first.
GlobalBlock HorizontalProjection(TDIB& dib, bool Cumulative, double Step);
GlobalBlock VerticalProjection(TDIB& dib, bool Cumulative, double Step);

// Write the entries into Buffer, which must already be zero and hold at
// least ProfileLength entries (a shorter buffer raises before anything is
// written).
void FillHorizontalProjection(TDIB& dib, bool Cumulative, std::span<int64_t> Buffer, double Step);
void FillVerticalProjection(TDIB& dib, bool Cumulative, std::span<int64_t> Buffer, double Step);

// Pixels of value 1 in a row / column of a 1-bit image; other depths raise
// "This operation requires 1 bit per pixel bitmap !".
int32_t CountRowBits(const TDIB& dib, int32_t Row);
int32_t CountColumnBits(const TDIB& dib, int32_t Column);

// Pixels equal to Value (true: 1) among Count pixels of Row from column X,
// the row read as 1-bit pixels.
int32_t CountRunPixels1(const TDIB& dib, int32_t X, int32_t Row, int32_t Count, bool Value);
// Pixels whose byte is below Level, the row read as 8-bit pixels.
int32_t CountRunBelow8(const TDIB& dib, int32_t X, int32_t Row, int32_t Count, uint8_t Level);
// Pixels whose luminance is below Level, the row read as 24-bit pixels.
int32_t CountRunBelow24(const TDIB& dib, int32_t X, int32_t Row, int32_t Count, uint8_t Level);

}  // namespace kavrin

// Skew detection by projection along families of sheared lines.
#pragma once

#include <cstdint>

#include "image/dib.h"

namespace kavrin {

// The lean of the image's horizontal structure in degrees, within
// MaxAngle, found to about Precision: negative when the lines fall to the
// right, positive when they rise. Band is the spacing of the test lines in
// rows (0 or less: half a millimetre at the image's vertical resolution).
// 1-, 8- and 24-bit images are measured; other depths give 0.0.
double DetectSkew(const TDIB& dib, int32_t Band, double MaxAngle, double Precision);
double DetectSkew1(const TDIB& dib, int32_t Band, double MaxAngle, double Precision);
double DetectSkew8(const TDIB& dib, int32_t Band, double MaxAngle, double Precision);
double DetectSkew24(const TDIB& dib, int32_t Band, double MaxAngle, double Precision);

// Sum over the first Count values of (value - mean)^2, mean the integer
// mean truncated toward zero. 64-bit sums, overflow-checked; Count 0 raises
// "Division by zero".
int64_t SumSquaredDeviation(const int32_t* Values, int32_t Count);

}  // namespace kavrin

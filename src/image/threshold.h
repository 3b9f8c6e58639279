// Binarisation: a two-value mapping of the 8-bit pixels around a level, the
// level chosen by one of the histogram rules, and the bitwise negative.
#pragma once

#include <cstdint>
#include <memory>

#include "image/dib.h"

namespace kavrin {

// Level rules that Threshold chooses from.
enum TThresholdMethod : uint8_t {
    tmOtsu = 0,
    tmMean = 1,
    tmIterative = 2,
    tmBlockMoment = 3,
    tmSigma = 4,
};

// Chooses the level by `method`, maps every pixel above it to highValue and
// the rest to lowValue, and, when toBinary, takes the image to 1 bit.
// Returns the level applied.
uint8_t Threshold(TDIB& dib, uint8_t method, bool toBinary, uint8_t lowValue, uint8_t highValue);

// The two-value mapping on its own (24-bit images are made grey first).
void ApplyThreshold(TDIB& dib, uint8_t level, bool toBinary, uint8_t lowValue, uint8_t highValue);

// The 1-bit image that a copy of a 24-bit image gives after
// SetPixelFormat(pf8bit) and Threshold(tmOtsu, true, 0, 255), written
// straight from the colour rows: the grey values are formed a row at a time,
// once for the histogram and once for the packing, so neither a copy of the
// colour page nor a grey page is ever held. Resolutions are kept exactly.
std::unique_ptr<TDIB> OtsuBinaryFrom24(const TDIB& dib);

// Inverts every stored pixel byte; the palette is left as it is.
void Negate(TDIB& dib);

}  // namespace kavrin

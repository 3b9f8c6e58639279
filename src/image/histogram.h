// Histograms of an image's grey levels or palette values, and the rules that
// choose a threshold level from them.
#pragma once

#include <array>
#include <cstdint>

#include "image/dib.h"

namespace kavrin {

// 256 counts, one per value; a level t splits 0..t from t+1..255.
using THistogram = std::array<int64_t, 256>;

// Index histogram for 1-bit, 24-bit and identity-grey 8-bit images; palette
// histogram otherwise.
void GetHistogram(const TDIB& dib, THistogram& histogram);
// Stored values: 1-bit pixel values, 8-bit bytes, 24-bit luminances.
void GetIndexHistogram(const TDIB& dib, THistogram& histogram);
// Blue byte of each pixel's palette entry (1-, 4- and 8-bit images).
void GetPaletteHistogram(const TDIB& dib, THistogram& histogram);

int32_t MeanLevel(const THistogram& histogram);
int32_t OtsuLevel(const THistogram& histogram);
int32_t IterativeLevel(const THistogram& histogram);
int32_t SigmaLevel(const THistogram& histogram, double k);

// Level from the statistics of 2 x 2 pixel blocks of the stored bytes.
int32_t BlockMomentLevel(const TDIB& dib);

}  // namespace kavrin

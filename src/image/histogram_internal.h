// Histogram helpers shared with the binarisation, not part of the image
// operations' public surface.
#pragma once

#include <cstdint>

#include "image/dib.h"

namespace kavrin {

// The block-moment level computed on valueOf[stored byte] instead of the
// stored bytes themselves.
int32_t BlockMomentLevelOf(const TDIB& dib, const uint8_t* valueOf);

}  // namespace kavrin

// The vector kernels behind a few row operations, one per instruction set,
// not part of the image operations' public surface: the tests hold every
// kernel that the processor can run to the definition.
#pragma once

#include <cstdint>
#include <vector>

namespace kavrin {

// LuminanceRow's kernels, the baseline one first.
using TLuminanceRowKernel = void (*)(const uint8_t* bgr, uint32_t width, uint8_t* grey);
std::vector<TLuminanceRowKernel> LuminanceRowKernels();

// The skew search's packing of a row of grey values: bit k of byte j is
// set (the first value in the high bit) when value 8 * j + k is below
// level; bits beyond the row are clear. The baseline kernel first.
using TPackBelowKernel = void (*)(const uint8_t* values, uint32_t width, uint8_t level, uint8_t* bits);
std::vector<TPackBelowKernel> PackBelowKernels();

}  // namespace kavrin

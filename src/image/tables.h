// The image unit's constant tables: bit masks of 1-bit rows, set-bit counts
// of bytes, and the grey-weight tables that turn blue, green and red into a
// grey level (LumB[b] + LumG[g] + LumR[r], 0..254) with three look-ups.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kavrin {

// Pixel k of a byte of a 1-bit row (pixel 0 is the most significant bit).
inline constexpr uint8_t BitMask[8] = {128, 64, 32, 16, 8, 4, 2, 1};
inline constexpr uint8_t InvBitMask[8] = {127, 191, 223, 239, 247, 251, 253, 254};
// Pixels k..7 of a byte, and pixels 0..k.
inline constexpr uint8_t LeftMask[8] = {255, 127, 63, 31, 15, 7, 3, 1};
inline constexpr uint8_t RightMask[8] = {128, 192, 224, 240, 248, 252, 254, 255};

inline constexpr std::array<uint8_t, 256> MakeBitCount() {
    std::array<uint8_t, 256> t{};
    for (int v = 0; v < 256; ++v) {
        int n = 0;
        for (int b = v; b; b >>= 1) n += b & 1;
        t[static_cast<size_t>(v)] = static_cast<uint8_t>(n);
    }
    return t;
}
inline constexpr std::array<uint8_t, 256> BitCount = MakeBitCount();

// Built when the library is loaded: k * 0.11, k * 0.59, k * 0.30 rounded to
// nearest, ties to even.
extern uint8_t LumB[256];
extern uint8_t LumG[256];
extern uint8_t LumR[256];

inline uint32_t Luminance(uint8_t blue, uint8_t green, uint8_t red) {
    return uint32_t{LumB[blue]} + LumG[green] + LumR[red];
}

// The luminances of a row of `width` blue, green, red pixels, each the
// Luminance of its three bytes.
void LuminanceRow(const uint8_t* bgr, uint32_t width, uint8_t* grey);

}  // namespace kavrin

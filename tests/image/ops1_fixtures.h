// Small image generators for the canvas, shift, conversion, histogram and
// threshold tests.
#pragma once

#include <cstdint>
#include <vector>

#include "image/dib.h"
#include "platform/global_memory.h"

namespace kavrin::testing {

// Largest pixel value of a depth code.
inline uint32_t MaxValue(int format) {
    switch (format) {
        case pf1bit: return 1;
        case pf4bit: return 15;
        case pf8bit: return 255;
        case pf15bit:
        case pf16bit: return 0xFFFF;
        case pf24bit: return 0xFFFFFF;
        default: return 0xFFFFFFFF;
    }
}

// A pseudo-random but reproducible value for pixel (x, y): for the deeper
// formats it encodes both coordinates, so a moved pixel shows where it came
// from.
inline uint32_t CoordValue(int format, uint32_t x, uint32_t y) {
    uint32_t v = (x * 2654435761u) ^ (y * 40503u + 0x9E3779B9u);
    v ^= v >> 13;
    if (format >= pf15bit) v = (x & 0xFFF) | ((y & 0xFFF) << 12) | (v & 0xFF000000u);
    return v & MaxValue(format);
}

inline void FillCoordinates(TDIB& d) {
    const uint32_t w = d.GetWidth(), h = d.GetHeight();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            d.SetPixel(static_cast<int32_t>(x), static_cast<int32_t>(y), CoordValue(d.PixelFormat(), x, y));
}

// Snapshot of every pixel value through the accessors.
inline std::vector<uint32_t> Pixels(const TDIB& d) {
    std::vector<uint32_t> out;
    for (uint32_t y = 0; y < d.GetHeight(); ++y)
        for (uint32_t x = 0; x < d.GetWidth(); ++x)
            out.push_back(d.GetPixel(static_cast<int32_t>(x), static_cast<int32_t>(y)));
    return out;
}

inline void SetGreyPalette(TDIB& d) {
    for (int i = 0; i < d.PaletteCount(); ++i) d.Palette()[i] = TRGBQuad{uint8_t(i), uint8_t(i), uint8_t(i), 0};
}

}  // namespace kavrin::testing

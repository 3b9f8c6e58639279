// Small image generators shared by the geometry tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>

#include "image/dib.h"

namespace kavrin::testing {

// A white 1-bit image with the palette black (0), white (1).
inline std::unique_ptr<TDIB> White1(int32_t w, int32_t h, int32_t dpi = 300) {
    auto d = std::make_unique<TDIB>();
    d->CreateDIB(w, h, pf1bit, dpi, dpi);
    d->FillWhite();
    return d;
}

inline void Black(TDIB& d, int32_t x, int32_t y) { d.SetPixel1(x, y, 0); }

inline void BlackRect(TDIB& d, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    for (int32_t y = y0; y <= y1; ++y)
        for (int32_t x = x0; x <= x1; ++x) Black(d, x, y);
}

// Random pixels of the given depth; 1-bit images get about `ink` black.
inline std::unique_ptr<TDIB> RandomImage(int32_t w, int32_t h, int format, uint32_t seed, double ink = 0.5) {
    auto d = std::make_unique<TDIB>();
    d->CreateDIB(w, h, format, 300, 300);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Padding bytes get noise too, so code that must keep or ignore them is
    // exercised.
    for (int32_t y = 0; y < h; ++y)
        for (uint32_t i = 0; i < d->Stride(); ++i) d->Row(y)[i] = static_cast<uint8_t>(rng());
    if (format == pf1bit)
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) d->SetPixel1(x, y, u(rng) < ink ? 0 : 1);
    return d;
}

// A 2550 x 3300, 300 dpi page of text-like lines turned by `degrees`
// about the page centre; positive angles make the lines fall to the right.
inline std::unique_ptr<TDIB> TextPage(double degrees, int32_t w = 2550, int32_t h = 3300) {
    auto d = White1(w, h);
    const double t = degrees * 3.14159265358979323846 / 180.0;
    const double c = std::cos(t), s = std::sin(t);
    const double cx = w / 2.0, cy = h / 2.0;
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = d->Row(y);
        for (int32_t x = 0; x < w; ++x) {
            const double xr = (x - cx) * c + (y - cy) * s + cx;
            const double yr = -(x - cx) * s + (y - cy) * c + cy;
            if (xr < 150 || xr >= w - 150 || yr < 200 || yr >= h - 200) continue;
            const int line = static_cast<int>(yr) % 60;
            if (line >= 24) continue;  // white between the lines
            const int xi = static_cast<int>(xr);
            if (xi % 13 >= 9) continue;        // gaps between letters
            if ((xi / 117) % 6 == 5) continue;  // gaps between words
            row[x >> 3] &= InvBitMask[x & 7];
        }
    }
    return d;
}

}  // namespace kavrin::testing

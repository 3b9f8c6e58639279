// A 1-bit image handed to Leptonica: 1 = black, 32-bit words with pixel 0 in
// the most significant bit, padding bits clear.
#pragma once

#include <leptonica/allheaders.h>

#include <cstdint>

#include "image/dib.h"

namespace kavrin::bench {

inline PIX* ToPix(const TDIB& page) {
    const int32_t w = static_cast<int32_t>(page.GetWidth());
    const int32_t h = static_cast<int32_t>(page.GetHeight());
    PIX* p = pixCreate(w, h, 1);
    const int wpl = pixGetWpl(p);
    l_uint32* data = pixGetData(p);
    const bool blackIsZero = page.BlackIndex() == 0;
    for (int32_t y = 0; y < h; ++y) {
        auto* dst = reinterpret_cast<uint8_t*>(data + static_cast<size_t>(y) * wpl);
        const uint8_t* src = page.Row(y);
        for (uint32_t i = 0; i < page.RowBytes(); ++i)
            dst[i] = blackIsZero ? static_cast<uint8_t>(~src[i]) : src[i];
    }
    pixEndianByteSwap(p);
    pixSetPadBits(p, 0);
    pixSetResolution(p, static_cast<l_int32>(page.GetXResolution()), static_cast<l_int32>(page.GetYResolution()));
    return p;
}

}  // namespace kavrin::bench

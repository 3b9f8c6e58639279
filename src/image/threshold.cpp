// Binarisation.
//
// Negate complements the bytes that hold pixels and leaves both the padding
// up to the stride and the palette alone: it inverts stored values, so an
// image read with the opposite photometric sense can be put right without
// knowing its depth.
#include "image/threshold.h"

#include <cstring>

#include "platform/checked.h"

namespace kavrin {

namespace {

// Width - 1 and Height - 1 in checked unsigned arithmetic: an image with no
// rows or no columns is refused the way the row loops of this unit refuse it.
void RequireNonEmptyExtent(const TDIB& dib) {
    if (dib.Empty()) RaiseEmptyImage();
    (void)CheckedSub<uint32_t>(dib.GetWidth(), 1u);
    (void)CheckedSub<uint32_t>(dib.GetHeight(), 1u);
}

void ComplementBytes(uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        w = ~w;
        std::memcpy(p + i, &w, 8);
    }
    for (; i < n; ++i) p[i] = static_cast<uint8_t>(~p[i]);
}

}  // namespace

void Negate(TDIB& dib) {
    RequireNonEmptyExtent(dib);
    const uint32_t height = dib.GetHeight();
    const uint32_t rowBytes = dib.RowBytes();
    for (uint32_t y = 0; y < height; ++y) ComplementBytes(dib.Row(y), rowBytes);
}

}  // namespace kavrin

// Row shifts and crop.
//
// A sideways shift works on the stored bytes of a row, the padding up to the
// stride included: first whole bytes move, then the remaining bits of a
// packed depth are carried from byte to byte. Reading each neighbour before
// it is rewritten lets both stages run in place in a single pass. A move to
// the left therefore brings the old padding into the last pixels ahead of the
// fill, and a move to the right pushes the last pixels into the padding.
//
// Crop moves the kept rectangle to the top-left corner with the two shifts
// (white fill, which lands only where the canvas is then cut away) and cuts
// the canvas down to the rectangle's size.
#include "image/shift_crop.h"

#include <cstdlib>
#include <cstring>

#include "image/canvas.h"
#include "platform/checked.h"

namespace kavrin {

namespace {

// The fill byte of a packed depth: the pixel value repeated over the byte.
uint8_t PackedFill(int format, uint32_t fill) {
    if (format == pf1bit) {
        uint32_t f = 0;
        for (int k = 0; k < 8; ++k) f |= fill << k;
        return static_cast<uint8_t>(f);
    }
    if (format == pf4bit) return static_cast<uint8_t>((fill << 4) | fill);
    return static_cast<uint8_t>(fill);
}

// |v| in the system's signed 32-bit integers: the most negative value has
// no positive counterpart.
int32_t CheckedAbs(int32_t v) {
    if (v == INT32_MIN) RaiseIntegerOverflow();
    return std::abs(v);
}

}  // namespace

void ShiftLine(TDIB& dib, int32_t row, int32_t dx, uint8_t fill) {
    if (dib.Empty()) RaiseEmptyImage();
    const int format = dib.PixelFormat();
    if (format != pf1bit && format != pf4bit && format != pf8bit && format != pf24bit)
        RaiseError("Bit depht not supported for ShiftLine !");
    const int32_t n = CheckedAbs(dx);
    uint32_t byteShift = 0, bitShift = 0;
    switch (format) {
        case pf1bit: byteShift = static_cast<uint32_t>(n / 8); bitShift = static_cast<uint32_t>(n % 8); break;
        case pf4bit: byteShift = static_cast<uint32_t>(n / 2); bitShift = (n & 1) ? 4 : 0; break;
        case pf8bit: byteShift = static_cast<uint32_t>(n); break;
        default: byteShift = static_cast<uint32_t>(CheckedMul<int32_t>(3, n)); break;
    }
    const uint8_t f = PackedFill(format, fill);
    if (dx == 0) return;
    const uint32_t s = dib.Stride();
    (void)CheckedSub<uint32_t>(s, 1u);
    // The row table only holds the image's rows.
    if (row < 0 || static_cast<uint32_t>(row) >= dib.GetHeight()) RaiseListIndexError(row);
    uint8_t* r = dib.Row(row);

    if (dx > 0) {
        if (byteShift >= s) {
            std::memset(r, f, s);
        } else if (byteShift > 0) {
            std::memmove(r + byteShift, r, s - byteShift);
            std::memset(r, f, byteShift);
        }
        if (bitShift > 0) {
            for (uint32_t i = s; i-- > 0;) {
                const uint8_t c = i > 0 ? r[i - 1] : f;
                r[i] = static_cast<uint8_t>((r[i] >> bitShift) | (c << (8 - bitShift)));
            }
        }
    } else {
        if (byteShift >= s) {
            std::memset(r, f, s);
        } else if (byteShift > 0) {
            std::memmove(r, r + byteShift, s - byteShift);
            std::memset(r + (s - byteShift), f, byteShift);
        }
        if (bitShift > 0) {
            for (uint32_t i = 0; i < s; ++i) {
                const uint8_t c = i + 1 < s ? r[i + 1] : f;
                r[i] = static_cast<uint8_t>((r[i] << bitShift) | (c >> (8 - bitShift)));
            }
        }
    }
}

void ShiftHorizontal(TDIB& dib, int32_t dx, int32_t fill) {
    if (dib.Empty()) RaiseEmptyImage();
    const uint32_t last = CheckedSub<uint32_t>(dib.GetHeight(), 1u);
    for (uint32_t y = 0; y <= last; ++y) ShiftLine(dib, static_cast<int32_t>(y), dx, static_cast<uint8_t>(fill));
}

void ShiftVertical(TDIB& dib, int32_t dy, int32_t fill) {
    if (dib.Empty()) RaiseEmptyImage();
    const uint8_t f = PackedFill(dib.PixelFormat(), static_cast<uint32_t>(fill));
    const uint32_t n = CheckedAbs(dy);
    if (dy == 0) return;
    const uint32_t h = dib.GetHeight();
    (void)CheckedSub<uint32_t>(h, 1u);
    const size_t s = dib.Stride();
    const uint32_t moved = n >= h ? 0 : h - n;
    if (dy < 0) {
        for (uint32_t y = 0; y < moved; ++y) std::memcpy(dib.Row(y), dib.Row(y + n), s);
        for (uint32_t y = moved; y < h; ++y) std::memset(dib.Row(y), f, s);
    } else {
        for (uint32_t y = h; y-- > h - moved;) std::memcpy(dib.Row(y), dib.Row(y - n), s);
        for (uint32_t y = 0; y < h - moved; ++y) std::memset(dib.Row(y), f, s);
    }
}

void Crop(TDIB& dib, const TRect& rect) {
    if (dib.Empty()) RaiseEmptyImage();
    const int64_t w = dib.GetWidth(), h = dib.GetHeight();
    // Rectangles reaching left of or above the image are refused like those
    // reaching past its right or bottom edge.
    if (rect.Right < rect.Left || rect.Top > rect.Bottom || rect.Right >= w || rect.Bottom >= h ||
        rect.Left < 0 || rect.Top < 0)
        RaiseError("Invalid crop area!");
    const auto white = static_cast<int32_t>(dib.WhiteIndex());
    if (rect.Top > 0) ShiftVertical(dib, -rect.Top, white);
    if (rect.Left > 0) ShiftHorizontal(dib, -rect.Left, white);
    const int32_t newWidth = CheckedAdd<int32_t>(CheckedSub<int32_t>(rect.Right, rect.Left), 1);
    const int32_t newHeight = CheckedAdd<int32_t>(CheckedSub<int32_t>(rect.Bottom, rect.Top), 1);
    ResizeCanvas(dib, newWidth, newHeight, 0);
}

}  // namespace kavrin

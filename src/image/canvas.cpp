// Canvas resizing and the quarter turns.
//
// ResizeCanvas keeps the image anchored at its top-left corner. Because the
// rows are stored bottom-up, the top lines are the last stored rows: a lower
// canvas first moves them down to the start of the pixel area, a higher one
// moves the old rows up and fills the band that opens at the bottom. Rows
// that get narrower are packed before the block shrinks, rows that get wider
// are spread after it has grown, each in the order that never overwrites a
// row before it has been moved. New columns inside the old stride keep
// whatever the old padding held; bytes beyond the old stride take the fill.
//
// The turns build the turned rows in a zeroed scratch area and copy them
// over the image, so the padding of the turned rows is zero. 1-bit images
// are turned through 8 x 8 bit-block transposes and byte-wise bit reversal
// rather than pixel by pixel.
#include "image/canvas.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/checked.h"
#include "platform/global_memory.h"

namespace kavrin {

namespace {

// The rows of blocks that came with a longer gap before the rows (a BMP file
// whose pixel offset points past the palette) are first moved to follow the
// palette, so every later step can take the rows as starting right after it.
void MoveRowsAfterPalette(TDIB& dib) {
    const TBitmapInfoHeader& h = *dib.Header();
    const uint64_t canonical = uint64_t{h.biSize} + 4u * static_cast<uint32_t>(dib.PaletteCount());
    const uint64_t current = static_cast<uint64_t>(dib.Bits() - dib.Buffer());
    if (canonical == current) return;
    const uint64_t rowsBytes = uint64_t{dib.GetHeight()} * dib.Stride();
    const uint64_t need = canonical + rowsBytes;
    if (need > kMaxBlockSize) RaiseIntegerOverflow();
    if (::GlobalSize(dib.GetHandle()) < need) dib.ReallocBlock(static_cast<uint32_t>(need));
    std::memmove(dib.Buffer() + canonical, dib.Bits(), static_cast<size_t>(rowsBytes));
    dib.FileHeader() = TBitmapFileHeader{};
    dib.ParseHeader();
    dib.BuildRowTable();
}

struct TBitReverse {
    uint8_t v[256];
    constexpr TBitReverse() : v{} {
        for (int i = 0; i < 256; ++i) {
            int r = 0;
            for (int b = 0; b < 8; ++b)
                if (i & (1 << b)) r |= 0x80 >> b;
            v[i] = static_cast<uint8_t>(r);
        }
    }
};
constexpr TBitReverse kBitReverse;

// dst bit (n - 1 - x) := src bit x for x < n; the bits of dst after bit n - 1
// up to its last byte are 0. src and dst must not overlap.
void ReverseBitRow(const uint8_t* src, uint8_t* dst, uint32_t n) {
    const uint32_t bytes = (n + 7) / 8;
    const uint32_t s = bytes * 8 - n;
    if (s == 0) {
        for (uint32_t i = 0; i < bytes; ++i) dst[i] = kBitReverse.v[src[bytes - 1 - i]];
        return;
    }
    // Reversed byte i of the full bytes is reverse(src[bytes-1-i]); the whole
    // reversed run is then moved s bits towards the start.
    for (uint32_t i = 0; i < bytes; ++i) {
        const uint8_t cur = kBitReverse.v[src[bytes - 1 - i]];
        const uint8_t next = i + 1 < bytes ? kBitReverse.v[src[bytes - 2 - i]] : 0;
        dst[i] = static_cast<uint8_t>((cur << s) | (next >> (8 - s)));
    }
}

// 8 x 8 bit transpose: byte i (from the most significant) is row i, bit 7 - j
// of it is column j; afterwards byte j holds column j with row i at bit 7 - i.
inline uint64_t Transpose8x8(uint64_t x) {
    x = (x & 0xAA55AA55AA55AA55ull) | ((x & 0x00AA00AA00AA00AAull) << 7) | ((x >> 7) & 0x00AA00AA00AA00AAull);
    x = (x & 0xCCCC3333CCCC3333ull) | ((x & 0x0000CCCC0000CCCCull) << 14) | ((x >> 14) & 0x0000CCCC0000CCCCull);
    x = (x & 0xF0F0F0F00F0F0F0Full) | ((x & 0x00000000F0F0F0F0ull) << 28) | ((x >> 28) & 0x00000000F0F0F0F0ull);
    return x;
}

// Writes the transpose of a 1-bit image into `out`: out row x (stride
// outStride) holds bit y = pixel (x, y). Rows of `out` are addressed through
// rowOf(x) so the caller can place them in any order.
template <typename RowOf>
void TransposeBits(const TDIB& dib, uint8_t* out, uint32_t outStride, RowOf rowOf) {
    const uint32_t w = dib.GetWidth(), h = dib.GetHeight();
    const uint32_t srcBytes = (w + 7) / 8;
    for (uint32_t y0 = 0; y0 < h; y0 += 8) {
        const uint8_t* rows[8];
        static const uint8_t kZeroRow[1] = {0};
        for (uint32_t j = 0; j < 8; ++j) rows[j] = y0 + j < h ? dib.Row(y0 + j) : nullptr;
        for (uint32_t bx = 0; bx < srcBytes; ++bx) {
            uint64_t block = 0;
            for (uint32_t j = 0; j < 8; ++j) block = (block << 8) | (rows[j] ? rows[j][bx] : kZeroRow[0]);
            block = Transpose8x8(block);
            const uint32_t xEnd = std::min<uint32_t>(8, w - bx * 8);
            for (uint32_t k = 0; k < xEnd; ++k)
                out[static_cast<size_t>(rowOf(bx * 8 + k)) * outStride + y0 / 8] =
                    static_cast<uint8_t>(block >> (56 - 8 * k));
        }
    }
}

// Reads and writes one pixel of a byte-aligned depth of `bpp` bytes, or a
// nibble of a 4-bit row.
inline uint32_t ReadNibble(const uint8_t* row, uint32_t x) {
    const uint8_t b = row[x >> 1];
    return (x & 1) ? (b & 15u) : (b >> 4);
}
inline void WriteNibble(uint8_t* row, uint32_t x, uint32_t v) {
    uint8_t& b = row[x >> 1];
    if (x & 1) b = static_cast<uint8_t>((b & 0xF0) | v); else b = static_cast<uint8_t>((b & 0x0F) | (v << 4));
}

enum class TTurn { Clockwise, CounterClockwise, Half };

// Turns of the byte-aligned depths, one kernel per pixel size. The quarter
// turns go through 64 x 64 pixel tiles so both sides stay in the cache.
template <uint32_t Bpp>
void TurnBytes(const TDIB& dib, TTurn turn, uint8_t* t, uint32_t ts) {
    constexpr uint32_t kTile = 64;
    const uint32_t w = dib.GetWidth(), h = dib.GetHeight();
    if (turn == TTurn::Half) {
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* src = dib.Row(y);
            uint8_t* dst = t + size_t{h - 1 - y} * ts + size_t{w - 1} * Bpp;
            for (uint32_t x = 0; x < w; ++x, src += Bpp, dst -= Bpp) std::memcpy(dst, src, Bpp);
        }
        return;
    }
    for (uint32_t y0 = 0; y0 < h; y0 += kTile) {
        const uint32_t y1 = std::min(h, y0 + kTile);
        for (uint32_t x0 = 0; x0 < w; x0 += kTile) {
            const uint32_t x1 = std::min(w, x0 + kTile);
            for (uint32_t y = y0; y < y1; ++y) {
                const uint8_t* src = dib.Row(y);
                for (uint32_t x = x0; x < x1; ++x) {
                    uint8_t* dst = turn == TTurn::Clockwise ? t + size_t{x} * ts + size_t{h - 1 - y} * Bpp
                                                            : t + size_t{w - 1 - x} * ts + size_t{y} * Bpp;
                    std::memcpy(dst, src + size_t{x} * Bpp, Bpp);
                }
            }
        }
    }
}

// Fills the scratch rows t (top-down, stride ts) with the turned image.
void TurnInto(const TDIB& dib, TTurn turn, uint8_t* t, uint32_t ts) {
    const uint32_t w = dib.GetWidth(), h = dib.GetHeight();
    const int format = dib.PixelFormat();
    if (format == pf1bit) {
        if (turn == TTurn::Half) {
            for (uint32_t y = 0; y < h; ++y) ReverseBitRow(dib.Row(y), t + static_cast<size_t>(h - 1 - y) * ts, w);
        } else if (turn == TTurn::CounterClockwise) {
            TransposeBits(dib, t, ts, [w](uint32_t x) { return w - 1 - x; });
        } else {
            TransposeBits(dib, t, ts, [](uint32_t x) { return x; });
            std::vector<uint8_t> row(ts);
            for (uint32_t x = 0; x < w; ++x) {
                uint8_t* r = t + static_cast<size_t>(x) * ts;
                std::memcpy(row.data(), r, ts);
                std::memset(r, 0, ts);
                ReverseBitRow(row.data(), r, h);
            }
        }
        return;
    }
    if (format == pf4bit) {
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* src = dib.Row(y);
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t v = ReadNibble(src, x);
                switch (turn) {
                    case TTurn::Clockwise: WriteNibble(t + size_t{x} * ts, h - 1 - y, v); break;
                    case TTurn::CounterClockwise: WriteNibble(t + size_t{w - 1 - x} * ts, y, v); break;
                    case TTurn::Half: WriteNibble(t + size_t{h - 1 - y} * ts, w - 1 - x, v); break;
                }
            }
        }
        return;
    }
    switch (BitsPerPixel(format) / 8) {
        case 1: TurnBytes<1>(dib, turn, t, ts); break;
        case 2: TurnBytes<2>(dib, turn, t, ts); break;
        case 3: TurnBytes<3>(dib, turn, t, ts); break;
        default: TurnBytes<4>(dib, turn, t, ts); break;
    }
}

void Turn(TDIB& dib, TTurn turn) {
    if (dib.Empty()) RaiseEmptyImage();
    const uint32_t w = dib.GetWidth(), h = dib.GetHeight();
    (void)CheckedSub<uint32_t>(w, 1u);
    (void)CheckedSub<uint32_t>(h, 1u);
    const bool quarter = turn != TTurn::Half;
    const uint32_t tw = quarter ? h : w, th = quarter ? w : h;
    uint32_t ts = 0, rowBytes = 0, size = 0;
    ComputeLayout(tw, th, dib.PixelFormat(), ts, rowBytes, size);
    std::vector<uint8_t> t(size_t{ts} * th, 0);
    TurnInto(dib, turn, t.data(), ts);
    if (quarter) {
        const int32_t xDpi = dib.GetXResolution(), yDpi = dib.GetYResolution();
        ResizeCanvas(dib, static_cast<int32_t>(tw), static_cast<int32_t>(th), 0);
        dib.SetXResolution(yDpi);
        dib.SetYResolution(xDpi);
    }
    for (uint32_t y = 0; y < th; ++y) std::memcpy(dib.Row(y), t.data() + size_t{y} * ts, ts);
}

}  // namespace

void ResizeCanvas(TDIB& dib, int32_t newWidth, int32_t newHeight, uint8_t fill) {
    if (dib.Empty()) RaiseEmptyImage();
    if (newWidth < 0 || newHeight < 0) RaiseIntegerOverflow();
    const uint32_t w = dib.GetWidth(), h = dib.GetHeight();
    const uint32_t nw = static_cast<uint32_t>(newWidth), nh = static_cast<uint32_t>(newHeight);
    if (nw == w && nh == h) return;

    uint32_t ns = 0, rowBytes = 0, size40 = 0;
    ComputeLayout(nw, nh, dib.PixelFormat(), ns, rowBytes, size40);
    MoveRowsAfterPalette(dib);
    const uint32_t headerSize = dib.Header()->biSize;
    const uint64_t newSize64 = uint64_t{size40} - 40 + headerSize;
    if (newSize64 > kMaxBlockSize) RaiseIntegerOverflow();
    const auto newSize = static_cast<uint32_t>(newSize64);
    const uint32_t os = dib.Stride();
    const size_t base = static_cast<size_t>(dib.Bits() - dib.Buffer());
    const uint32_t kept = std::min(h, nh);

    uint8_t* bits = dib.Bits();
    if (nh < h) std::memmove(bits, bits + size_t{h - nh} * os, size_t{nh} * os);
    if (os > ns)
        for (uint32_t k = 1; k < kept; ++k) std::memmove(bits + size_t{k} * ns, bits + size_t{k} * os, ns);

    // The header takes the new size while the block is still at least as
    // large as both layouts need: before a shrink, after a growth.
    if (newSize <= ::GlobalSize(dib.GetHandle())) {
        dib.ApplySize(newWidth, newHeight);
        dib.ReallocBlock(newSize);
    } else {
        dib.ReallocBlock(newSize);
        dib.ApplySize(newWidth, newHeight);
    }
    bits = dib.Buffer() + base;

    if (os < ns) {
        for (uint32_t k = kept; k-- > 0;) {
            std::memmove(bits + size_t{k} * ns, bits + size_t{k} * os, os);
            std::memset(bits + size_t{k} * ns + os, fill, ns - os);
        }
    }
    if (nh > h) {
        const size_t band = size_t{nh - h} * ns;
        std::memmove(bits + band, bits, size_t{h} * ns);
        std::memset(bits, fill, band);
    }
}

void RotateClockwise(TDIB& dib) { Turn(dib, TTurn::Clockwise); }
void Rotate180(TDIB& dib) { Turn(dib, TTurn::Half); }
void RotateCounterClockwise(TDIB& dib) { Turn(dib, TTurn::CounterClockwise); }

}  // namespace kavrin

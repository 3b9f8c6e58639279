// Resampling and the 8-to-1 reduction.
//
// Nearest-neighbour resampling works in place. Columns are handled row by
// row: new column x takes source column Round(x * W0 / NewWidth) (ties to
// even), lowered to the last column when growing. Shrinking runs before the
// canvas is cut and growing after it is widened, so every source position
// exists when it is read; since a shrinking map never points left of its
// target and a growing one never right of it, taking each row's source
// pixels from a copy of the row gives the same result as the in-place walk
// and lets each depth move its pixels with plain loads and stores. Rows are
// moved whole, padding included.
//
// The box average reads from a duplicate and writes every new pixel as the
// mean of the source box under it, each term divided by the box size before
// it is added, exactly in that order, so the rounding of the sums is the
// same on every run.
//
// The reduction makes one pixel of every 8 x 8 block of a 1-bit image, black
// when any of the block's eight bytes differs from the white byte; whole
// words of eight bytes are tested at a time.
#include "image/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "image/canvas.h"
#include "platform/checked.h"
#include "platform/rounding.h"

namespace kavrin {
namespace {

// Largest image block, and longest side, that a change of resolution may
// grow an image to (65536 pixels are more than 5 metres at 300 dpi; 64 MiB
// hold a bilevel page of 1.9 x 1.9 metres at 300 dpi). Growth that large
// only comes from a resolution tag far below the image's real one.
constexpr uint32_t kMaxResampledBlock = uint32_t{64} << 20;
constexpr int64_t kMaxResampledSide = 65536;

// Source column of every new column.
std::vector<uint32_t> ColumnMap(uint32_t newWidth, uint32_t oldWidth) {
    std::vector<uint32_t> map(newWidth);
    const double f = static_cast<double>(oldWidth) / static_cast<double>(newWidth);
    for (uint32_t x = 0; x < newWidth; ++x) {
        int64_t s = Round(static_cast<double>(x) * f);
        if (s < 0) s = 0;
        if (s > int64_t{oldWidth} - 1) s = int64_t{oldWidth} - 1;
        map[x] = static_cast<uint32_t>(s);
    }
    return map;
}

// Writes new columns 0..map.size()-1 of every row in rows [0, height) from
// the row's own source columns.
template <typename Pixel>
void RemapColumns(TDIB& dib, uint32_t height, const std::vector<uint32_t>& map, Pixel&& pixel) {
    std::vector<uint8_t> copy(dib.Stride());
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = dib.Row(y);
        std::memcpy(copy.data(), row, copy.size());
        for (uint32_t x = 0; x < map.size(); ++x) pixel(row, x, copy.data(), map[x]);
    }
}

// 1-bit columns a byte at a time. The pixels of new byte j come from
// source pixels map[8j ..]; the map never decreases, so when the first and
// the last of them lie in neighbouring source bytes (always when growing,
// as the map then advances by at most one per pixel) the byte is gathered
// from one 16-bit window of the source row, otherwise pixel by pixel. Bits
// past the last new column keep their value.
void RemapColumns1(TDIB& dib, uint32_t height, const std::vector<uint32_t>& map) {
    struct TGather {
        uint32_t base;     // first source byte
        uint8_t count;     // new pixels in this byte
        bool window;       // all sources within bytes base and base + 1
        uint8_t keep;      // bits of the byte that stay as they are
        uint8_t shift[8];  // source bit b of the window is (window >> shift[b]) & 1
    };
    const size_t n = map.size();
    std::vector<TGather> gather((n + 7) / 8);
    for (size_t j = 0; j < gather.size(); ++j) {
        TGather& g = gather[j];
        g.count = static_cast<uint8_t>(std::min<size_t>(8, n - 8 * j));
        g.base = map[8 * j] >> 3;
        g.window = (map[8 * j + g.count - 1] >> 3) <= g.base + 1;
        g.keep = static_cast<uint8_t>(0xFF >> g.count);
        for (uint32_t b = 0; b < g.count; ++b) g.shift[b] = static_cast<uint8_t>(15 - (map[8 * j + b] - 8 * g.base));
    }
    // One spare byte, so a window may start at the row's last byte.
    std::vector<uint8_t> copy(size_t{dib.Stride()} + 1, 0);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = dib.Row(y);
        std::memcpy(copy.data(), row, dib.Stride());
        for (size_t j = 0; j < gather.size(); ++j) {
            const TGather& g = gather[j];
            uint32_t out = 0;
            if (g.window) {
                const uint32_t w = (uint32_t{copy[g.base]} << 8) | copy[g.base + 1];
                if (w == 0xFFFF) {
                    out = static_cast<uint8_t>(~g.keep);  // a uniform stretch, as most of a page is
                } else if (w != 0) {
                    for (uint32_t b = 0; b < g.count; ++b) out |= ((w >> g.shift[b]) & 1u) << (7 - b);
                }
            } else {
                for (uint32_t b = 0; b < g.count; ++b) {
                    const uint32_t sx = map[8 * j + b];
                    out |= ((uint32_t{copy[sx >> 3]} >> (7 - (sx & 7))) & 1u) << (7 - b);
                }
            }
            row[j] = static_cast<uint8_t>((row[j] & g.keep) | out);
        }
    }
}

void RemapColumnsAnyDepth(TDIB& dib, uint32_t height, const std::vector<uint32_t>& map) {
    if (map.empty() || height == 0) return;
    switch (dib.GetBitCount()) {
        case 1:
            RemapColumns1(dib, height, map);
            break;
        case 4:
            RemapColumns(dib, height, map, [](uint8_t* d, uint32_t x, const uint8_t* s, uint32_t sx) {
                const uint8_t v = (sx & 1) ? (s[sx >> 1] & 15) : (s[sx >> 1] >> 4);
                uint8_t& b = d[x >> 1];
                b = (x & 1) ? static_cast<uint8_t>((b & 0xF0) | v) : static_cast<uint8_t>((b & 0x0F) | (v << 4));
            });
            break;
        case 8:
            RemapColumns(dib, height, map, [](uint8_t* d, uint32_t x, const uint8_t* s, uint32_t sx) { d[x] = s[sx]; });
            break;
        case 16:
            RemapColumns(dib, height, map, [](uint8_t* d, uint32_t x, const uint8_t* s, uint32_t sx) {
                std::memcpy(d + 2 * size_t{x}, s + 2 * size_t{sx}, 2);
            });
            break;
        case 24:
            RemapColumns(dib, height, map, [](uint8_t* d, uint32_t x, const uint8_t* s, uint32_t sx) {
                std::memcpy(d + 3 * size_t{x}, s + 3 * size_t{sx}, 3);
            });
            break;
        case 32:
            RemapColumns(dib, height, map, [](uint8_t* d, uint32_t x, const uint8_t* s, uint32_t sx) {
                std::memcpy(d + 4 * size_t{x}, s + 4 * size_t{sx}, 4);
            });
            break;
        default:
            // Any other depth goes through the object's own accessors.
            for (uint32_t y = 0; y < height; ++y) {
                std::vector<uint32_t> row(dib.GetWidth());
                for (uint32_t x = 0; x < row.size(); ++x) row[x] = dib.GetPixel(static_cast<int32_t>(x), static_cast<int32_t>(y));
                for (uint32_t x = 0; x < map.size(); ++x) dib.SetPixel(static_cast<int32_t>(x), static_cast<int32_t>(y), row[map[x]]);
            }
    }
}

void ResizeNearest(TDIB& dib, uint32_t newWidth, uint32_t newHeight) {
    const uint32_t w0 = dib.GetWidth();
    const uint32_t h0 = dib.GetHeight();
    if (newWidth < w0) RemapColumnsAnyDepth(dib, h0, ColumnMap(newWidth, w0));
    if (newHeight < h0) {
        const double fy = static_cast<double>(h0) / static_cast<double>(newHeight);
        const size_t stride = dib.Stride();
        for (uint32_t y = 0; y < newHeight; ++y) {
            int64_t sy = Round(static_cast<double>(y) * fy);
            if (sy > int64_t{h0} - 1) sy = int64_t{h0} - 1;
            if (sy != y) std::memcpy(dib.Row(y), dib.Row(sy), stride);
        }
    }
    ResizeCanvas(dib, static_cast<int32_t>(newWidth), static_cast<int32_t>(newHeight), 0);
    // Only the rows that hold source lines need their columns spread: every
    // row below them is replaced whole by the vertical pass that follows.
    if (newWidth > w0) RemapColumnsAnyDepth(dib, std::min(h0, newHeight), ColumnMap(newWidth, w0));
    if (newHeight > h0) {
        const double fy = static_cast<double>(h0) / static_cast<double>(newHeight);
        const size_t stride = dib.Stride();
        for (int64_t y = int64_t{newHeight} - 1; y >= 0; --y) {
            int64_t sy = Round(static_cast<double>(y) * fy);
            if (sy > int64_t{h0} - 1) sy = int64_t{h0} - 1;
            if (sy < 0) sy = 0;
            if (sy != y) std::memcpy(dib.Row(y), dib.Row(sy), stride);
        }
    }
}

// One axis of the averaging boxes: first and last source index of new
// index i.
struct TBoxAxis {
    double f;
    double a;
    int64_t last;
    void Range(int64_t i, int64_t& lo, int64_t& hi) const {
        lo = Trunc(static_cast<double>(i) * f);
        hi = Trunc(static_cast<double>(i + 1) * f + a);
        if (hi > last) hi = last;
    }
};

void ResizeBox(TDIB& dib, uint32_t newWidth, uint32_t newHeight) {
    const uint32_t w0 = dib.GetWidth();
    const uint32_t h0 = dib.GetHeight();
    std::unique_ptr<TDIB> source(dib.Duplicate());
    ResizeCanvas(dib, static_cast<int32_t>(newWidth), static_cast<int32_t>(newHeight), 0);
    const TBoxAxis ax{static_cast<double>(w0) / newWidth, newWidth > w0 ? 0.5 : -1.0, int64_t{w0} - 1};
    const TBoxAxis ay{static_cast<double>(h0) / newHeight, newHeight > h0 ? 0.5 : -1.0, int64_t{h0} - 1};
    const bool rgb = dib.PixelFormat() == pf24bit;
    for (int64_t x = 0; x < newWidth; ++x) {
        int64_t x0, x1;
        ax.Range(x, x0, x1);
        for (int64_t y = 0; y < newHeight; ++y) {
            int64_t y0, y1;
            ay.Range(y, y0, y1);
            const int64_t n = CheckedMul(CheckedAdd<int64_t>(CheckedSub(x1, x0), 1), CheckedAdd<int64_t>(CheckedSub(y1, y0), 1));
            const double dn = static_cast<double>(n);
            // A box outside the source (a source without columns or rows)
            // has nothing to read.
            const bool inside = x0 >= 0 && y0 >= 0 && x1 < w0 && y1 < h0;
            uint32_t value;
            if (rgb) {
                double s0 = 0.0, s1 = 0.0, s2 = 0.0;
                for (int64_t i = x0; inside && i <= x1; ++i)
                    for (int64_t j = y0; j <= y1; ++j) {
                        const uint32_t p = source->GetPixel(static_cast<int32_t>(i), static_cast<int32_t>(j));
                        s0 += ((p >> 16) & 255) / dn;
                        s1 += ((p >> 8) & 255) / dn;
                        s2 += (p & 255) / dn;
                    }
                value = (static_cast<uint32_t>(Round32(s0)) << 16) | (static_cast<uint32_t>(Round32(s1)) << 8) |
                        static_cast<uint32_t>(Round32(s2));
            } else {
                double s = 0.0;
                for (int64_t i = x0; inside && i <= x1; ++i)
                    for (int64_t j = y0; j <= y1; ++j)
                        s += source->GetPixel(static_cast<int32_t>(i), static_cast<int32_t>(j)) / dn;
                value = static_cast<uint32_t>(Round32(s));
            }
            dib.SetPixel(static_cast<int32_t>(x), static_cast<int32_t>(y), value);
        }
    }
}

}  // namespace

void ChangeResolution(TDIB& dib, int32_t XDpi, int32_t YDpi, bool Smooth) {
    const int64_t h = dib.GetHeight();
    const int64_t w = dib.GetWidth();
    const int32_t newHeight =
        Round32(static_cast<double>(CheckedMul<int64_t>(h, YDpi)) / static_cast<double>(dib.GetYResolution()));
    const int32_t newWidth =
        Round32(static_cast<double>(CheckedMul<int64_t>(w, XDpi)) / static_cast<double>(dib.GetXResolution()));
    // A small image that states a tiny resolution would grow by the square
    // of the ratio; growth beyond kMaxResampledBlock or kMaxResampledSide
    // is refused.
    if ((newWidth > kMaxResampledSide && newWidth > w) || (newHeight > kMaxResampledSide && newHeight > h))
        RaiseError("Resampled image too large !");
    if (newWidth >= 0 && newHeight >= 0) {
        uint32_t stride = 0, rowBytes = 0, size = 0;
        ComputeLayout(static_cast<uint32_t>(newWidth), static_cast<uint32_t>(newHeight), dib.PixelFormat(), stride,
                      rowBytes, size);
        if (size > kMaxResampledBlock && size > dib.Size()) RaiseError("Resampled image too large !");
    }
    Resize(dib, newWidth, newHeight, Smooth);
    dib.SetXResolution(XDpi);
    dib.SetYResolution(YDpi);
}

void Resize(TDIB& dib, int32_t NewWidth, int32_t NewHeight, bool Smooth) {
    if (dib.Empty()) RaiseEmptyImage();
    if (static_cast<uint32_t>(NewWidth) == dib.GetWidth() && static_cast<uint32_t>(NewHeight) == dib.GetHeight()) return;
    // A negative size cannot be laid out.
    if (NewWidth < 0 || NewHeight < 0) RaiseIntegerOverflow();
    if (Smooth)
        ResizeBox(dib, static_cast<uint32_t>(NewWidth), static_cast<uint32_t>(NewHeight));
    else
        ResizeNearest(dib, static_cast<uint32_t>(NewWidth), static_cast<uint32_t>(NewHeight));
}

std::unique_ptr<TDIB> ReduceBy8(const TDIB& dib) {
    if (dib.Empty()) RaiseEmptyImage();
    const uint32_t width = dib.GetWidth() / 8;
    const uint32_t height = dib.GetHeight() / 8;
    CheckedSub<uint32_t>(height, 1);
    CheckedSub<uint32_t>(dib.RowBytes(), 1);
    auto t = std::make_unique<TDIB>();
    t->CreateDIB(static_cast<int32_t>(width), static_cast<int32_t>(height), pf1bit, dib.GetXResolution(),
                 dib.GetYResolution());
    t->FillWhite();
    const bool blackIsOne = t->BlackIndex() != 0;
    const uint8_t white = dib.WhiteIndex() != 0 ? 0xFF : 0x00;
    const uint64_t white8 = white * 0x0101010101010101ull;
    if (width == 0) return t;  // a source 1 to 7 pixels wide has no whole block
    std::vector<uint8_t> ink(width);
    for (uint32_t i = 0; i < height; ++i) {
        // ink[j] != 0 when byte j of any of the block's eight rows is not white.
        std::memset(ink.data(), 0, ink.size());
        for (uint32_t r = 0; r < 8; ++r) {
            const uint8_t* src = dib.Row(int64_t{i} * 8 + r);
            uint32_t j = 0;
            for (; j + 8 <= width; j += 8) {
                uint64_t s, a;
                std::memcpy(&s, src + j, 8);
                std::memcpy(&a, ink.data() + j, 8);
                a |= s ^ white8;
                std::memcpy(ink.data() + j, &a, 8);
            }
            for (; j < width; ++j) ink[j] |= static_cast<uint8_t>(src[j] ^ white);
        }
        uint8_t* out = t->Row(i);
        for (uint32_t j = 0; j < width; ++j) {
            if (!ink[j]) continue;
            if (blackIsOne) out[j >> 3] |= BitMask[j & 7];
            else out[j >> 3] &= InvBitMask[j & 7];
        }
    }
    return t;
}

}  // namespace kavrin

// Pixel-format conversion in place.
//
// Every converter takes the image from its current layout to the target's
// layout inside the same global memory block, under the same handle, with no
// second copy of the pixels. The block grows before the pixel work when the
// new layout needs more room and shrinks after it otherwise, so its size never
// exceeds the larger of the two layouts.
//
// The order of the pixel work keeps every source byte until it has been read.
// A conversion to fewer bits per pixel converts the stored rows from the first
// (bottom) one upwards, writing row r at r x new stride from the start of the
// old pixel area: since the new stride is not larger than the old one, row r
// never reaches row r + 1's unread bytes. The packed area is then moved to
// where the new palette ends. A conversion to more bits per pixel first moves
// the old area to where the new palette ends and then spreads the rows from
// the last stored one downwards. Each row is read through a one-row scratch
// copy, so a row may be rewritten over itself in any pixel order.
//
// The new palette is written after the pixel work, because it may cover bytes
// where old rows lay.
#include "image/conversion.h"

#include <cstring>
#include <vector>

#include "platform/checked.h"
#include "platform/global_memory.h"
#include "platform/rounding.h"

namespace kavrin {

namespace {

enum class TNewPalette { None, GreyRamp, Ramp16, BlackWhite };

int32_t PaletteEntries(TNewPalette p) {
    switch (p) {
        case TNewPalette::GreyRamp: return 256;
        case TNewPalette::Ramp16: return 16;
        case TNewPalette::BlackWhite: return 2;
        default: return 0;
    }
}

void WritePalette(uint8_t* at, TNewPalette p) {
    auto put = [&](int i, uint8_t g) {
        at[4 * i] = g;
        at[4 * i + 1] = g;
        at[4 * i + 2] = g;
        at[4 * i + 3] = 0;
    };
    switch (p) {
        case TNewPalette::GreyRamp:
            for (int i = 0; i < 256; ++i) put(i, static_cast<uint8_t>(i));
            break;
        case TNewPalette::Ramp16:
            for (int i = 0; i < 16; ++i) put(i, static_cast<uint8_t>(17 * i));
            break;
        case TNewPalette::BlackWhite:
            put(0, 0);
            put(1, 255);
            break;
        default: break;
    }
}

uint16_t BitCountOf(int format) { return static_cast<uint16_t>(BitsPerPixel(format)); }

// Converts one row of `width` pixels from src (a scratch copy) into dst.
using TRowKernel = void (*)(const uint8_t* src, uint8_t* dst, uint32_t width, const void* context);

void Relayout(TDIB& dib, int source, const char* message, int target, TNewPalette palette, TRowKernel kernel,
              const void* context) {
    if (dib.Empty()) RaiseEmptyImage();
    if (dib.PixelFormat() != source) RaiseError(message);
    const uint32_t w = dib.GetWidth(), h = dib.GetHeight();
    uint32_t ns = 0, newRowBytes = 0, size40 = 0;
    ComputeLayout(w, h, target, ns, newRowBytes, size40);
    const uint32_t headerSize = dib.Header()->biSize;
    const uint64_t newOffset = uint64_t{headerSize} + 4u * static_cast<uint32_t>(PaletteEntries(palette));
    const uint64_t newSize64 = newOffset + uint64_t{ns} * h;
    if (newSize64 > kMaxBlockSize) RaiseIntegerOverflow();
    const auto newSize = static_cast<uint32_t>(newSize64);

    const bool grown = ::GlobalSize(dib.GetHandle()) < newSize;
    if (grown) dib.ReallocBlock(newSize);

    const uint32_t os = dib.Stride();
    const uint32_t oldRowBytes = dib.RowBytes();
    uint8_t* const buffer = dib.Buffer();
    uint8_t* const oldBits = dib.Bits();
    uint8_t* const newBits = buffer + newOffset;
    std::vector<uint8_t> scratch(oldRowBytes + 8u);

    if (BitsPerPixel(target) < BitsPerPixel(source)) {
        for (uint32_t r = 0; r < h; ++r) {
            std::memcpy(scratch.data(), oldBits + size_t{r} * os, oldRowBytes);
            kernel(scratch.data(), oldBits + size_t{r} * ns, w, context);
        }
        if (h) std::memmove(newBits, oldBits, size_t{h} * ns);
    } else {
        if (h) std::memmove(newBits, oldBits, size_t{h} * os);
        for (uint32_t r = h; r-- > 0;) {
            std::memcpy(scratch.data(), newBits + size_t{r} * os, oldRowBytes);
            kernel(scratch.data(), newBits + size_t{r} * ns, w, context);
        }
    }
    WritePalette(buffer + headerSize, palette);

    if (grown) {
        dib.ApplyDepth(BitCountOf(target));
    } else {
        // The header takes the new layout while the block still holds the
        // old one's bytes; the block is cut to size afterwards.
        dib.ApplyDepth(BitCountOf(target));
        dib.ReallocBlock(newSize);
    }
}

// ---- row kernels

void Row16To8(const uint8_t* s, uint8_t* d, uint32_t w, const void*) {
    for (uint32_t x = 0; x < w; ++x) d[x] = s[2 * size_t{x}];
}

void Row32To24(const uint8_t* s, uint8_t* d, uint32_t w, const void*) {
    for (uint32_t x = 0; x < w; ++x) {
        d[3 * size_t{x}] = s[4 * size_t{x}];
        d[3 * size_t{x} + 1] = s[4 * size_t{x} + 1];
        d[3 * size_t{x} + 2] = s[4 * size_t{x} + 2];
    }
}

// Grey of a pixel as the sum of three per-channel tables (blue, green, red).
struct TGreyTables {
    uint8_t b[256], g[256], r[256];
};

void Row24To8Weighted(const uint8_t* s, uint8_t* d, uint32_t w, const void* c) {
    const auto& t = *static_cast<const TGreyTables*>(c);
    for (uint32_t x = 0; x < w; ++x, s += 3) d[x] = static_cast<uint8_t>(t.b[s[0]] + t.g[s[1]] + t.r[s[2]]);
}

// Average of the selected channels: a table from their sum to the rounded
// quotient.
struct TAverage {
    bool b, g, r;
    uint8_t bySum[766];
};

void Row24To8Average(const uint8_t* s, uint8_t* d, uint32_t w, const void* c) {
    const auto& t = *static_cast<const TAverage*>(c);
    for (uint32_t x = 0; x < w; ++x, s += 3) {
        const uint32_t sum = (t.b ? s[0] : 0u) + (t.g ? s[1] : 0u) + (t.r ? s[2] : 0u);
        d[x] = t.bySum[sum];
    }
}

void Row8To24(const uint8_t* s, uint8_t* d, uint32_t w, const void*) {
    for (uint32_t x = 0; x < w; ++x, d += 3) d[0] = d[1] = d[2] = s[x];
}

void Row4To24(const uint8_t* s, uint8_t* d, uint32_t w, const void*) {
    for (uint32_t x = 0; x < w; ++x, d += 3) {
        const uint8_t n = (x & 1) ? (s[x >> 1] & 15) : (s[x >> 1] >> 4);
        d[0] = d[1] = d[2] = static_cast<uint8_t>(16 * n);
    }
}

// 8 -> 1 through a table that says which byte values give a set bit.
void Row8To1(const uint8_t* s, uint8_t* d, uint32_t w, const void* c) {
    const uint8_t* bit = static_cast<const TConversionTable*>(c)->data();
    const uint32_t whole = w / 8;
    for (uint32_t i = 0; i < whole; ++i, s += 8)
        d[i] = static_cast<uint8_t>((bit[s[0]] << 7) | (bit[s[1]] << 6) | (bit[s[2]] << 5) | (bit[s[3]] << 4) |
                                    (bit[s[4]] << 3) | (bit[s[5]] << 2) | (bit[s[6]] << 1) | bit[s[7]]);
    if (const uint32_t rest = w % 8) {
        uint8_t b = 0;
        for (uint32_t k = 0; k < rest; ++k) b |= static_cast<uint8_t>(bit[s[k]] << (7 - k));
        d[whole] = b;
    }
}

void Row4To1(const uint8_t* s, uint8_t* d, uint32_t w, const void*) {
    const uint32_t bytes = (w + 7) / 8;
    std::memset(d, 0, bytes);
    for (uint32_t x = 0; x < w; ++x) {
        const uint8_t n = (x & 1) ? (s[x >> 1] & 15) : (s[x >> 1] >> 4);
        if (n) d[x >> 3] |= BitMask[x & 7];
    }
}

void Row8To4(const uint8_t* s, uint8_t* d, uint32_t w, const void*) {
    const uint32_t pairs = w / 2;
    for (uint32_t i = 0; i < pairs; ++i) d[i] = static_cast<uint8_t>((s[2 * i] & 0xF0) | (s[2 * i + 1] >> 4));
    if (w & 1) d[pairs] = static_cast<uint8_t>(s[w - 1] & 0xF0);
}

// 1-bit source bytes expanded through a per-bit value (0 and `one`).
void Row1To8(const uint8_t* s, uint8_t* d, uint32_t w, const void*) {
    for (uint32_t x = 0; x < w; ++x) d[x] = (s[x >> 3] & BitMask[x & 7]) ? 255 : 0;
}

void Row1To4(const uint8_t* s, uint8_t* d, uint32_t w, const void*) {
    const uint32_t bytes = (w + 1) / 2;
    std::memset(d, 0, bytes);
    for (uint32_t x = 0; x < w; ++x)
        if (s[x >> 3] & BitMask[x & 7]) d[x >> 1] |= static_cast<uint8_t>((x & 1) ? 0x0F : 0xF0);
}

void Row4To8(const uint8_t* s, uint8_t* d, uint32_t w, const void* c) {
    const uint8_t* level = static_cast<const uint8_t*>(c);
    for (uint32_t x = 0; x < w; ++x) d[x] = level[(x & 1) ? (s[x >> 1] & 15) : (s[x >> 1] >> 4)];
}

constexpr TConversionTable MakeNonZeroTable() {
    TConversionTable t{};
    for (int v = 1; v < 256; ++v) t[static_cast<size_t>(v)] = 1;
    return t;
}
constexpr TConversionTable kNonZero = MakeNonZeroTable();

}  // namespace

void RGBToGray(TDIB& dib, bool weighted, bool red, bool green, bool blue) {
    if (dib.Empty()) RaiseEmptyImage();
    if (dib.PixelFormat() != pf24bit) RaiseError(msg::kRequires24Bit);
    if (!red && !green && !blue) RaiseError("Unable to convert RGB to Gray without one channel selected !");
    if (weighted) {
        TGreyTables t{};
        for (int k = 0; k < 256; ++k) {
            t.b[k] = blue ? LumB[k] : 0;
            t.g[k] = green ? LumG[k] : 0;
            t.r[k] = red ? LumR[k] : 0;
        }
        Relayout(dib, pf24bit, msg::kRequires24Bit, pf8bit, TNewPalette::GreyRamp, Row24To8Weighted, &t);
    } else {
        TAverage t{blue, green, red, {}};
        const int count = int{blue} + int{green} + int{red};
        for (int sum = 0; sum < 766; ++sum)
            t.bySum[sum] = static_cast<uint8_t>(Round32(static_cast<double>(sum) / count));
        Relayout(dib, pf24bit, msg::kRequires24Bit, pf8bit, TNewPalette::GreyRamp, Row24To8Average, &t);
    }
}

void Convert16To8(TDIB& dib) {
    Relayout(dib, pf16bit, msg::kRequires16Bit, pf8bit, TNewPalette::GreyRamp, Row16To8, nullptr);
}
void Convert32To24(TDIB& dib) {
    Relayout(dib, pf32bit, msg::kRequires32Bit, pf24bit, TNewPalette::None, Row32To24, nullptr);
}
void Convert8To24(TDIB& dib) {
    Relayout(dib, pf8bit, msg::kRequires8Bit, pf24bit, TNewPalette::None, Row8To24, nullptr);
}
void Convert4To24(TDIB& dib) {
    Relayout(dib, pf4bit, msg::kRequires4Bit, pf24bit, TNewPalette::None, Row4To24, nullptr);
}
void Convert8To1(TDIB& dib) { Convert8To1Mapped(dib, kNonZero); }
void Convert8To1Mapped(TDIB& dib, const TConversionTable& bitOf) {
    TConversionTable bits{};
    for (size_t v = 0; v < 256; ++v) bits[v] = bitOf[v] ? 1 : 0;
    Relayout(dib, pf8bit, msg::kRequires8Bit, pf1bit, TNewPalette::BlackWhite, Row8To1, &bits);
}
void Convert4To1(TDIB& dib) {
    Relayout(dib, pf4bit, msg::kRequires4Bit, pf1bit, TNewPalette::BlackWhite, Row4To1, nullptr);
}
void Convert8To4(TDIB& dib) {
    Relayout(dib, pf8bit, msg::kRequires8Bit, pf4bit, TNewPalette::Ramp16, Row8To4, nullptr);
}
void Convert1To8(TDIB& dib) {
    Relayout(dib, pf1bit, msg::kRequires1Bit, pf8bit, TNewPalette::GreyRamp, Row1To8, nullptr);
}
void Convert1To4(TDIB& dib) {
    Relayout(dib, pf1bit, msg::kRequires1Bit, pf4bit, TNewPalette::Ramp16, Row1To4, nullptr);
}
void Convert4To8(TDIB& dib) {
    if (dib.Empty()) RaiseEmptyImage();
    if (dib.PixelFormat() != pf4bit) RaiseError(msg::kRequires4Bit);
    // The grey levels come from the old palette before the pixel work can
    // cover it.
    uint8_t level[16];
    for (int i = 0; i < 16; ++i) {
        const TRGBQuad& q = dib.Palette()[i];
        level[i] = static_cast<uint8_t>((q.rgbBlue + q.rgbGreen + q.rgbRed) / 3);
    }
    Relayout(dib, pf4bit, msg::kRequires4Bit, pf8bit, TNewPalette::GreyRamp, Row4To8, level);
}

void ConvertToGrayPalette(TDIB& dib) {
    if (dib.Empty()) RaiseEmptyImage();
    if (dib.PixelFormat() != pf8bit) RaiseError(msg::kRequires8Bit);
    TConversionTable table{};
    TRGBQuad* palette = dib.Palette();
    bool identity = true;
    for (int i = 0; i < 256; ++i) {
        table[static_cast<size_t>(i)] = palette[i].rgbBlue;
        identity = identity && palette[i].rgbBlue == i;
        const auto g = static_cast<uint8_t>(i);
        palette[i] = TRGBQuad{g, g, g, 0};
    }
    // After a conversion to 8 bits the blue bytes already are the indices;
    // the pixels then stay as they are and need no pass.
    if (!identity) RemapPixels(dib, table);
}

void RemapPixels(TDIB& dib, TConversionTable table) {
    if (dib.Empty()) RaiseEmptyImage();
    const uint32_t h = dib.GetHeight();
    const uint32_t n = dib.RowBytes();
    if (dib.PixelFormat() == pf4bit) {
        // Both nibbles at once: a byte table built from the nibble table.
        TConversionTable both{};
        for (int v = 0; v < 256; ++v)
            both[static_cast<size_t>(v)] = static_cast<uint8_t>((table[v & 15] | (table[v >> 4] << 4)) & 255);
        table = both;
    }
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* r = dib.Row(y);
        for (uint32_t i = 0; i < n; ++i) r[i] = table[r[i]];
    }
}

void SetPixelFormat(TDIB& dib, int target) {
    if (target == dib.PixelFormat()) return;
    if (target != pf1bit && target != pf4bit && target != pf8bit && target != pf24bit)
        RaiseError("Function not available :-(");
    auto step = [&dib](int source, void (*convert)(TDIB&)) {
        if (dib.PixelFormat() == source) convert(dib);
    };
    auto toGrey = [](TDIB& d) { RGBToGray(d, true, true, true, true); };
    // A 15-bit image has no conversion to any of the targets, and a 16-bit
    // one only through its low bytes as grey levels: both are refused or
    // taken to 8 bits first, rather than being left unchanged without a word.
    if (target != pf8bit) {
        if (dib.PixelFormat() == pf15bit) RaiseError(msg::kRequires8Bit);
        if (dib.PixelFormat() == pf16bit) {
            Convert16To8(dib);
            ConvertToGrayPalette(dib);
        }
    }
    switch (target) {
        case pf1bit:
            step(pf32bit, Convert32To24);
            step(pf24bit, toGrey);
            step(pf8bit, Convert8To1);
            step(pf4bit, Convert4To1);
            break;
        case pf4bit:
            step(pf32bit, Convert32To24);
            step(pf24bit, toGrey);
            step(pf8bit, Convert8To4);
            step(pf1bit, Convert1To4);
            break;
        case pf8bit:
            step(pf32bit, Convert32To24);
            step(pf24bit, toGrey);
            step(pf16bit, Convert16To8);
            step(pf1bit, Convert1To8);
            step(pf4bit, Convert4To8);
            ConvertToGrayPalette(dib);
            break;
        case pf24bit:
            step(pf32bit, Convert32To24);
            step(pf1bit, Convert1To8);
            step(pf4bit, Convert4To24);
            step(pf8bit, Convert8To24);
            break;
    }
}

}  // namespace kavrin

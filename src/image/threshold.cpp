// Binarisation.
//
// Threshold picks a level with one of the histogram rules and maps every
// 8-bit pixel above it to the high value and the rest to the low one;
// with toBinary the two-valued result is packed to 1 bit in the same pass
// (a non-zero value becomes a set bit, as the conversion to 1 bit does).
//
// An 8-bit image whose palette is not the identity grey ramp (GIF, palette
// PNG, BMP and TIFF pages) is binarised by its colours: its histogram counts
// the blue byte of each pixel's palette entry, and the mapping compares that
// same value with the level, never the palette index. The result then sits
// on the grey ramp (or on black and white when packed to 1 bit), so a page
// with palette [white, black] keeps white paper and black ink.
//
// Negate complements the bytes that hold pixels and leaves both the padding
// up to the stride and the palette alone: it inverts stored values, so an
// image read with the opposite photometric sense can be put right without
// knowing its depth.
#include "image/threshold.h"

#include <cstring>
#include <vector>

#include "image/conversion.h"
#include "image/histogram.h"
#include "image/histogram_internal.h"
#include "image/tables.h"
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

// The value each stored byte of an 8-bit image stands for: the byte itself on
// the identity grey ramp, the blue byte of its palette entry otherwise.
TConversionTable ValuesOf(const TDIB& dib, bool& grey) {
    TConversionTable values{};
    grey = dib.IsGrayPalette();
    const TRGBQuad* palette = dib.Palette();
    for (size_t v = 0; v < 256; ++v) values[v] = grey ? static_cast<uint8_t>(v) : palette[v].rgbBlue;
    return values;
}

// Level rule of each method number; anything else is a fixed middle level.
constexpr int32_t kDefaultLevel = 127;

}  // namespace

uint8_t Threshold(TDIB& dib, uint8_t method, bool toBinary, uint8_t lowValue, uint8_t highValue) {
    if (dib.Empty()) RaiseEmptyImage();
    int32_t level = kDefaultLevel;
    if (method <= tmSigma) {
        if (method == tmBlockMoment) {
            if (dib.PixelFormat() == pf1bit || dib.PixelFormat() == pf4bit) RaiseError(msg::kRequires8Bit);
            if (dib.PixelFormat() == pf8bit) {
                bool grey = true;
                const TConversionTable values = ValuesOf(dib, grey);
                level = BlockMomentLevelOf(dib, values.data());
            } else {
                level = BlockMomentLevel(dib);
            }
        } else {
            THistogram histogram;
            GetHistogram(dib, histogram);
            switch (method) {
                case tmOtsu: level = OtsuLevel(histogram); break;
                case tmMean: level = MeanLevel(histogram); break;
                case tmIterative: level = IterativeLevel(histogram); break;
                default: level = SigmaLevel(histogram, 0.0); break;
            }
        }
    }
    const auto byteLevel = static_cast<uint8_t>(level);
    ApplyThreshold(dib, byteLevel, toBinary, lowValue, highValue);
    return byteLevel;
}

void ApplyThreshold(TDIB& dib, uint8_t level, bool toBinary, uint8_t lowValue, uint8_t highValue) {
    if (dib.Empty()) RaiseEmptyImage();
    if (dib.PixelFormat() == pf24bit) SetPixelFormat(dib, pf8bit);
    if (dib.PixelFormat() != pf8bit) RaiseError(msg::kRequires8Bit);
    RequireNonEmptyExtent(dib);
    bool grey = true;
    TConversionTable map = ValuesOf(dib, grey);
    for (auto& v : map) v = v > level ? highValue : lowValue;
    if (toBinary) {
        Convert8To1Mapped(dib, map);
        return;
    }
    RemapPixels(dib, map);
    if (!grey) {
        // The bytes are grey values now, no longer indices into the colours.
        TRGBQuad* palette = dib.Palette();
        for (int i = 0; i < 256; ++i) {
            const auto g = static_cast<uint8_t>(i);
            palette[i] = TRGBQuad{g, g, g, 0};
        }
    }
}

std::unique_ptr<TDIB> OtsuBinaryFrom24(const TDIB& dib) {
    if (dib.Empty()) RaiseEmptyImage();
    if (dib.PixelFormat() != pf24bit) RaiseError(msg::kRequires24Bit);
    RequireNonEmptyExtent(dib);
    const uint32_t width = dib.GetWidth();
    const uint32_t height = dib.GetHeight();
    // The weighted grey value of a pixel, wrapped to a byte as the
    // conversion to 8 bits stores it.
    std::vector<uint8_t> grey(width);
    auto greyRow = [&](uint32_t y) {
        const uint8_t* s = dib.Row(static_cast<int32_t>(y));
        for (uint32_t x = 0; x < width; ++x, s += 3)
            grey[x] = static_cast<uint8_t>(LumB[s[0]] + LumG[s[1]] + LumR[s[2]]);
    };
    THistogram histogram{};
    for (uint32_t y = 0; y < height; ++y) {
        greyRow(y);
        for (uint32_t x = 0; x < width; ++x) ++histogram[grey[x]];
    }
    const auto level = static_cast<uint8_t>(OtsuLevel(histogram));

    auto out = std::make_unique<TDIB>();
    out->CreateDIB(static_cast<int32_t>(width), static_cast<int32_t>(height), pf1bit, 0, 0);
    out->Header()->biXPelsPerMeter = dib.Header()->biXPelsPerMeter;
    out->Header()->biYPelsPerMeter = dib.Header()->biYPelsPerMeter;
    for (uint32_t y = 0; y < height; ++y) {
        greyRow(y);
        uint8_t* d = out->Row(static_cast<int32_t>(y));
        for (uint32_t x = 0; x < width; x += 8) {
            uint8_t b = 0;
            for (uint32_t k = 0; k < 8 && x + k < width; ++k)
                b = static_cast<uint8_t>(b | ((grey[x + k] > level ? 1 : 0) << (7 - k)));
            d[x / 8] = b;
        }
    }
    return out;
}

void Negate(TDIB& dib) {
    RequireNonEmptyExtent(dib);
    const uint32_t height = dib.GetHeight();
    const uint32_t rowBytes = dib.RowBytes();
    for (uint32_t y = 0; y < height; ++y) ComplementBytes(dib.Row(y), rowBytes);
}

}  // namespace kavrin

// Histograms and threshold levels.
//
// A histogram counts, per value 0..255, the grey levels of an image: the
// stored bytes of an 8-bit image on the identity grey ramp, the luminances of
// a 24-bit image, the values of a 1-bit image, and for every other image the
// blue byte of the palette entry each pixel selects (the grey level of a grey
// palette). Counting runs a byte at a time: stored values are counted first
// and then carried to the bins of their palette values, and 1-bit rows are
// counted with the set-bit table.
//
// The level rules read a histogram: the rounded mean; Otsu's level, the split
// with the largest between-class variance; the iterative level, the midpoint
// of the two class means repeated until it settles; and the mean plus K
// standard deviations. The block-moment rule reads the pixels themselves: it
// chooses, by bisection, the level where the moments of the sorted 2 x 2
// blocks above it say the upper class begins.
#include "image/histogram.h"

#include <algorithm>
#include <array>
#include <vector>
#include <cfenv>
#include <cmath>
#include <cstring>

#include "image/histogram_internal.h"
#include "platform/checked.h"
#include "platform/floating_point.h"
#include "platform/rounding.h"

namespace kavrin {

namespace {

// Otsu's level of an empty histogram under a host that traps its division.
constexpr int32_t kTrappedOtsuLevel = 128;

// Width - 1 and Height - 1 formed in checked unsigned arithmetic: an image
// without rows or columns has nothing to count and is refused.
void RequireExtent(const TDIB& dib) {
    (void)CheckedSub<uint32_t>(dib.GetWidth(), 1u);
    (void)CheckedSub<uint32_t>(dib.GetHeight(), 1u);
}

// Counts of the stored bytes of an 8-bit image.
void CountBytes(const TDIB& dib, THistogram& counts) {
    const uint32_t w = dib.GetWidth(), h = dib.GetHeight();
    // Four interleaved tables keep neighbouring equal bytes from stalling on
    // the same counter.
    std::vector<uint32_t> sub(4 * 256, 0);
    uint32_t* c0 = sub.data();
    uint32_t* c1 = c0 + 256;
    uint32_t* c2 = c1 + 256;
    uint32_t* c3 = c2 + 256;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* r = dib.Row(y);
        uint32_t x = 0;
        for (; x + 4 <= w; x += 4) {
            ++c0[r[x]];
            ++c1[r[x + 1]];
            ++c2[r[x + 2]];
            ++c3[r[x + 3]];
        }
        for (; x < w; ++x) ++c0[r[x]];
    }
    for (size_t v = 0; v < 256; ++v) counts[v] = int64_t{c0[v]} + c1[v] + c2[v] + c3[v];
}

// Counts of the nibble values of a 4-bit image (left pixel in the high one).
void CountNibbles(const TDIB& dib, int64_t counts[16]) {
    const uint32_t w = dib.GetWidth(), h = dib.GetHeight();
    std::fill(counts, counts + 16, 0);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* r = dib.Row(y);
        for (uint32_t i = 0; i < w / 2; ++i) {
            ++counts[r[i] >> 4];
            ++counts[r[i] & 15];
        }
        if (w & 1) ++counts[r[w / 2] >> 4];
    }
}

// Number of set pixels of a 1-bit image, the padding bits masked off.
uint64_t CountOnes(const TDIB& dib) {
    const uint32_t w = dib.GetWidth(), h = dib.GetHeight();
    const uint32_t whole = w / 8;
    const uint32_t rest = w % 8;
    uint64_t ones = 0;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* r = dib.Row(y);
        for (uint32_t i = 0; i < whole; ++i) ones += BitCount[r[i]];
        if (rest) ones += BitCount[r[whole] & RightMask[rest - 1]];
    }
    return ones;
}

}  // namespace

void GetIndexHistogram(const TDIB& dib, THistogram& histogram) {
    histogram.fill(0);
    if (dib.Empty()) RaiseEmptyImage();
    switch (dib.PixelFormat()) {
        case pf1bit: {
            RequireExtent(dib);
            const auto ones = static_cast<int64_t>(CountOnes(dib));
            const uint32_t total = CheckedMul<uint32_t>(dib.GetWidth(), dib.GetHeight());
            histogram[1] = ones;
            histogram[0] = CheckedSub<int64_t>(int64_t{total}, ones);
            break;
        }
        case pf8bit:
            RequireExtent(dib);
            CountBytes(dib, histogram);
            break;
        case pf24bit: {
            RequireExtent(dib);
            const uint32_t w = dib.GetWidth(), h = dib.GetHeight();
            // Luminances reach 255 at most. Two interleaved 32-bit tables,
            // emptied every row, keep runs of one colour from stalling on
            // one counter.
            uint32_t sub[2][256];
            for (uint32_t y = 0; y < h; ++y) {
                std::memset(sub, 0, sizeof sub);
                const uint8_t* p = dib.Row(y);
                uint32_t x = 0;
                for (; x + 2 <= w; x += 2, p += 6) {
                    ++sub[0][LumB[p[0]] + LumG[p[1]] + LumR[p[2]]];
                    ++sub[1][LumB[p[3]] + LumG[p[4]] + LumR[p[5]]];
                }
                if (x < w) ++sub[0][LumB[p[0]] + LumG[p[1]] + LumR[p[2]]];
                for (size_t v = 0; v < 256; ++v) histogram[v] += int64_t{sub[0][v]} + sub[1][v];
            }
            break;
        }
        default: break;
    }
}

void GetPaletteHistogram(const TDIB& dib, THistogram& histogram) {
    histogram.fill(0);
    if (dib.Empty()) RaiseEmptyImage();
    const TRGBQuad* palette = dib.Palette();
    switch (dib.PixelFormat()) {
        case pf8bit: {
            RequireExtent(dib);
            THistogram counts{};
            CountBytes(dib, counts);
            for (size_t v = 0; v < 256; ++v) histogram[palette[v].rgbBlue] += counts[v];
            break;
        }
        case pf4bit: {
            RequireExtent(dib);
            int64_t counts[16];
            CountNibbles(dib, counts);
            for (int v = 0; v < 16; ++v) histogram[palette[v].rgbBlue] += counts[v];
            break;
        }
        case pf1bit: {
            RequireExtent(dib);
            const auto ones = static_cast<int64_t>(CountOnes(dib));
            const int64_t total = int64_t{dib.GetWidth()} * dib.GetHeight();
            histogram[palette[0].rgbBlue] += total - ones;
            histogram[palette[1].rgbBlue] += ones;
            break;
        }
        default: break;
    }
}

void GetHistogram(const TDIB& dib, THistogram& histogram) {
    histogram.fill(0);
    if (dib.Empty()) RaiseEmptyImage();
    const int format = dib.PixelFormat();
    if (format == pf1bit || format == pf24bit || (format == pf8bit && dib.IsGrayPalette()))
        GetIndexHistogram(dib, histogram);
    else
        GetPaletteHistogram(dib, histogram);
}

int32_t MeanLevel(const THistogram& histogram) {
    int64_t total = 0;
    double sum = 0.0;
    for (int i = 0; i < 256; ++i) {
        total += histogram[static_cast<size_t>(i)];
        sum += static_cast<double>(int64_t{i} * histogram[static_cast<size_t>(i)]);
    }
    const int32_t n = Low32(total);
    if (n == 0) return -1;
    return Round32(sum / n);
}

int32_t OtsuLevel(const THistogram& histogram) {
    int64_t cumulative[256];
    double moment[256];
    int64_t p = 0;
    double m = 0.0;
    for (int t = 0; t < 256; ++t) {
        p += histogram[static_cast<size_t>(t)];
        if (t > 0) m += static_cast<double>(int64_t{t} * histogram[static_cast<size_t>(t)]);
        cumulative[t] = p;
        moment[t] = m;
    }
    const int32_t n = Low32(cumulative[255]);
    // The mean of an empty histogram divides by zero. Where the host's
    // settings trap that division, the level is 128 and nothing is raised.
    if (n == 0 && HostTrapsInDouble(moment[255] == 0.0 ? FE_INVALID : FE_DIVBYZERO)) return kTrappedOtsuLevel;
    const double mean = moment[255] / n;
    double best = 0.0;
    int32_t level = 127;
    for (int t = 0; t < 256; ++t) {
        const int64_t pt = cumulative[t];
        if (pt == 0 || pt == n) continue;
        const double d = static_cast<double>(pt) * mean - moment[t];
        const int64_t q = pt * (int64_t{n} - pt);
        const double score = (d / static_cast<double>(q)) * d;
        if (score > best) {
            best = score;
            level = t;
        }
    }
    return level;
}

int32_t IterativeLevel(const THistogram& histogram) {
    // Prefix sums of the counts and of the first moments, 0..i.
    int64_t count[256], moment[256];
    int64_t n = 0, s = 0;
    for (int i = 0; i < 256; ++i) {
        n = CheckedAdd<int64_t>(n, histogram[static_cast<size_t>(i)]);
        s = CheckedAdd<int64_t>(s, CheckedMul<int64_t>(i, histogram[static_cast<size_t>(i)]));
        count[i] = n;
        moment[i] = s;
    }
    if (n == 0) return 127;
    int64_t g = Round(static_cast<double>(s) / static_cast<double>(n));
    // Round of a finite quotient of non-negative sums stays in 0..255 unless
    // the counts are negative; such a histogram gives no sound split.
    for (;;) {
        if (g < 0 || g > 255) return Low32(g);
        const int64_t n1 = count[g], s1 = moment[g];
        const int64_t n2 = n - n1, s2 = s - s1;
        const double m1 = n1 != 0 ? static_cast<double>(s1) / static_cast<double>(n1) : static_cast<double>(g);
        const double m2 = n2 != 0 ? static_cast<double>(s2) / static_cast<double>(n2) : static_cast<double>(g);
        const int64_t next = Round((m1 + m2) / 2);
        if (next == g) return Low32(g);
        g = next;
    }
}

int32_t SigmaLevel(const THistogram& histogram, double k) {
    int32_t n = 0;
    for (int i = 0; i < 256; ++i)
        n = CheckedAdd<int32_t>(n, static_cast<int32_t>(histogram[static_cast<size_t>(i)]));
    double p[256];
    for (int i = 0; i < 256; ++i)
        p[i] = static_cast<double>(static_cast<int32_t>(histogram[static_cast<size_t>(i)])) / n;
    double mean = 0.0;
    for (int i = 1; i < 256; ++i) mean += i * p[i];
    double variance = 0.0;
    for (int i = 0; i < 256; ++i) variance += (i - mean) * (i - mean) * p[i];
    const double sigma = std::sqrt(variance);
    return Trunc32(k * sigma + mean);
}

int32_t BlockMomentLevelOf(const TDIB& dib, const uint8_t* valueOf) {
    if (dib.Empty()) RaiseEmptyImage();
    // The rule reads Width bytes of every row; rows of packed depths are
    // shorter than that.
    if (dib.PixelFormat() == pf1bit || dib.PixelFormat() == pf4bit) RaiseError(msg::kRequires8Bit);
    int64_t a[257] = {}, b[257] = {}, c[257] = {};
    const uint32_t w = dib.GetWidth(), h = dib.GetHeight();
    for (uint32_t y = 0; y + 1 < h; y += 2) {
        const uint8_t* r0 = dib.Row(y);
        const uint8_t* r1 = dib.Row(y + 1);
        for (uint32_t x = 0; x + 1 < w; x += 2) {
            uint8_t v[4] = {valueOf[r0[x]], valueOf[r0[x + 1]], valueOf[r1[x]], valueOf[r1[x + 1]]};
            // Sorting network for four values.
            auto order = [](uint8_t& p, uint8_t& q) {
                if (q < p) std::swap(p, q);
            };
            order(v[0], v[1]);
            order(v[2], v[3]);
            order(v[0], v[2]);
            order(v[1], v[3]);
            order(v[1], v[2]);
            ++a[v[0]];
            ++a[v[1]];
            ++a[v[2]];
            ++a[v[3]];
            b[v[0]] += 3;
            b[v[1]] += 2;
            b[v[2]] += 1;
            ++c[v[0]];
        }
    }
    for (int i = 255; i >= 0; --i) {
        a[i] += a[i + 1];
        b[i] += b[i + 1];
        c[i] += c[i + 1];
    }
    // The counts are 32-bit: the tail sums at 0 are the largest of each table.
    if (a[0] > INT32_MAX || b[0] > INT32_MAX || c[0] > INT32_MAX) RaiseIntegerOverflow();
    int32_t lo = 0, hi = 255, mid = 0;
    while (lo != hi - 1) {
        mid = (lo + hi) / 2;
        const double fa = static_cast<double>(a[mid + 1]) / static_cast<double>(a[0]);
        const double fb = static_cast<double>(b[mid + 1]) / static_cast<double>(b[0]);
        const double fc = static_cast<double>(c[mid + 1]) / static_cast<double>(c[0]);
        const double denominator = fa * fa - fb;
        const double r = denominator == 0 ? 0.0 : std::sqrt((fb * fb - fc) / denominator);
        // A ratio that is not a number (no blocks, or a negative quotient)
        // counts as below 1.
        if (!(r >= 1.0)) hi = mid; else lo = mid;
    }
    return mid;
}

int32_t BlockMomentLevel(const TDIB& dib) {
    static constexpr auto kIdentity = [] {
        std::array<uint8_t, 256> t{};
        for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
        return t;
    }();
    return BlockMomentLevelOf(dib, kIdentity.data());
}

}  // namespace kavrin

// Skew detection.
//
// Text lines and form rules are long runs of ink separated by white. Lay a
// family of parallel lines across the page at some slope and count the
// dark pixels each line crosses: when the slope matches the page's, some
// lines run along the ink and others along the white between, so the
// counts spread widely; at any other slope every line crosses ink and
// white alike and the counts stay close together. The skew is the slope at
// which the spread (the sum of squared deviations from the mean count) is
// largest.
//
// A line of shift A descends A rows across the page. It is built from A + 1
// horizontal segments of W div (A + 1) pixels, segment k lying k rows below
// the line's first row, so a line's count is a sum of row runs and no pixel
// is ever interpolated. Lines of one family start every `band` rows. Shifts
// are tried from 0 up to the largest one the bound allows, in steps that
// give about MaxAngle / Precision candidates; each shift is tried for lines
// that fall to the right (starting at the left edge) and lines that rise
// (starting at the right edge). A candidate must beat the best so far
// strictly, so ties go to the smaller shift and then to the falling family.
//
// A segment's count is the difference of two prefix counts of its row:
// p[x], the dark pixels before column x. The search visits the rows once,
// in order, for a whole batch of shifts: each row's prefix counts are built
// once (from the packed bytes through a table for 1-bit rows, from the
// level test for 8- and 24-bit rows) and then every line of every shift of
// the batch that crosses the row, falling and rising alike, takes its two
// segments of that row with four loads. The prefix row stays in the first
// level cache and the line counts of a batch are sized to stay in the
// second, so nothing streams from memory but the image itself, once per
// batch. White rows add nothing to any line and are skipped. The counts
// are integers, so the order of the additions changes no result.
//
// On 8- and 24-bit pages a pixel is dark when its grey value (the byte, or
// the luminance) lies below the page's truncated mean, which one pass of
// byte sums gives exactly in all but rare cases (DarkLevelOfSum). A 24-bit
// page is turned into luminances once, in that pass, and then searched as
// an 8-bit page.
#include "image/skew.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "image/histogram.h"
#include "image/kernels_internal.h"
#include "image/profile.h"
#include "image/tables.h"
#include "platform/checked.h"
#include "platform/rounding.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KAVRIN_SKEW_X86 1
#endif

namespace kavrin {
namespace {

constexpr long double kPi = 3.141592653589793238462643383279502884L;
// Bound below which no search is made, and the precision a negative one
// stands for, in degrees.
constexpr double kMinAngle = 0.1;
constexpr double kDefaultPrecision = 0.1;
// The default band is half a millimetre: dpi / 2.54 / 20 rows; never
// closer than two rows.
constexpr double kCmPerInch = 2.54;
constexpr double kBandsPerCm = 20.0;
constexpr int32_t kMinBand = 2;

// kLeadingDark[b][r]: the dark pixels among the first r + 1 pixels of a
// packed byte b (dark pixels as 1, the first pixel in the high bit), as
// 32-bit lanes that add straight onto a prefix row.
struct TLeadingDark {
    int32_t count[256][8];
};
constexpr TLeadingDark kLeadingDark = [] {
    TLeadingDark t{};
    for (int b = 0; b < 256; ++b)
        for (int r = 0; r < 8; ++r) t.count[b][r] = BitCount[b & (0xFF00 >> (r + 1)) & 0xFF];
    return t;
}();

// Widest image whose rows get prefix counts (4 bytes a column); wider ones
// count every segment from the row itself.
constexpr uint32_t kMaxPrefixWidth = uint32_t{1} << 20;
// Line counts (falling and rising) of the shifts searched in one pass over
// the rows: 512 KiB, so that they stay in the second-level cache.
constexpr size_t kBatchCounts = size_t{1} << 17;

struct TSearch {
    int64_t hmax;
    int32_t step;
    int32_t band;
};

// Steps 1 to 5 of the search: the shift range, its step and the band.
// Returns false when the bound is too small to search.
bool Prepare(const TDIB& dib, int32_t Band, double MaxAngle, double Precision, TSearch& s) {
    if (std::fabs(MaxAngle) < kMinAngle) return false;
    const int64_t width = dib.GetWidth();
    const int64_t height = dib.GetHeight();
    const double r = static_cast<double>(fp53::Div(fp53::Mul(MaxAngle, kPi), 180.0L));
    const long double sine = std::sin(static_cast<long double>(r));
    s.hmax = Round(fp53::Mul(static_cast<long double>(width), sine));
    if (s.hmax >= height) s.hmax = height;
    if (Precision < 0) Precision = kDefaultPrecision;
    const int64_t n = Round(MaxAngle / Precision);
    s.step = Low32(CheckedDiv<int64_t>(s.hmax, n));
    // A negative step (a negative bound over a negative precision) would walk
    // away from the bound for ever; the bound is negative then and only
    // shift 0 is tried, as with step 1.
    if (s.step < 1) s.step = 1;
    if (Band > 0) {
        s.band = Band;
    } else {
        s.band = Round32(dib.GetYResolution() / kCmPerInch / kBandsPerCm);
    }
    if (s.band < kMinBand) s.band = kMinBand;
    return true;
}

// One shift of the search: segments of c pixels, `lines` lines per family,
// whose counts sit at `offset` (falling) and `offset + lines` (rising) of
// the batch's count buffer.
struct TShift {
    int32_t a;
    int32_t c;
    int32_t lines;
    size_t offset;
};

// A shift as the row walk uses it: a = qa * band + ra.
struct TRowShift {
    int64_t qa;
    int64_t ra;
    int64_t lines;
    size_t c;
    int32_t* falling;
    int32_t* rising;
};

// The shifts 0, step, 2 * step, ... up to hmax that have lines.
std::vector<TShift> Shifts(const TSearch& s, int32_t width, int32_t height) {
    std::vector<TShift> shifts;
    for (int64_t a = 0; a <= s.hmax; a += s.step) {
        const int32_t segments = CheckedAdd<int32_t>(static_cast<int32_t>(a), 1);
        const int32_t c = width / segments;
        const int32_t lines = CheckedSub<int32_t>(height, static_cast<int32_t>(a)) / s.band;
        if (lines <= 0) continue;
        shifts.push_back(TShift{static_cast<int32_t>(a), c, lines, 0});
    }
    return shifts;
}

// The shared search. count(first, last, counts) fills the dark pixel counts
// of the falling and rising lines of the shifts [first, last) at their
// offsets in counts. Shifts are counted in batches whose counts fit
// kBatchCounts (a single shift may exceed it) and then scored in order.
template <typename Counts>
double Search(const TDIB& dib, const TSearch& s, Counts&& count) {
    const int32_t width = static_cast<int32_t>(dib.GetWidth());
    const int32_t height = static_cast<int32_t>(dib.GetHeight());
    CheckedMul<int32_t>(4, height);  // the byte size of each count array
    std::vector<TShift> shifts = Shifts(s, width, height);
    std::vector<int32_t> counts;
    double best = 0.0;
    int64_t shift = 0;
    for (size_t first = 0; first < shifts.size();) {
        size_t last = first;
        size_t size = 0;
        while (last < shifts.size() && (last == first || size + 2 * size_t(shifts[last].lines) <= kBatchCounts)) {
            shifts[last].offset = size;
            size += 2 * size_t(shifts[last].lines);
            ++last;
        }
        counts.assign(size, 0);
        count(shifts.data() + first, shifts.data() + last, counts.data());
        for (size_t k = first; k < last; ++k) {
            const TShift& t = shifts[k];
            double v = static_cast<double>(SumSquaredDeviation(counts.data() + t.offset, t.lines));
            if (v > best) {
                best = v;
                shift = -int64_t{t.a};
            }
            v = static_cast<double>(SumSquaredDeviation(counts.data() + t.offset + t.lines, t.lines));
            if (v > best) {
                best = v;
                shift = t.a;
            }
        }
        first = last;
    }
    const double x = static_cast<double>(shift) / static_cast<double>(width);
    const long double arc = std::atan(static_cast<long double>(x / std::sqrt(1.0 - x * x)));
    return static_cast<double>(fp53::Div(fp53::Mul(arc, 180.0L), kPi));
}

// The counts line by line, each segment through runs(row, x, count), which
// gives the dark pixels of a run: for images too wide for prefix rows.
template <typename Runs>
auto LineByLine(const TDIB& dib, const TSearch& s, Runs runs) {
    const int64_t width = dib.GetWidth();
    return [band = s.band, width, runs](const TShift* first, const TShift* last, int32_t* counts) {
        for (const TShift* t = first; t != last; ++t) {
            int32_t* falling = counts + t->offset;
            int32_t* rising = falling + t->lines;
            for (int32_t i = 0; i < t->lines; ++i) {
                const int64_t y0 = int64_t{i} * band;
                int64_t fall = 0, rise = 0;
                for (int32_t k = 0; k <= t->a; ++k) {
                    const int64_t y = y0 + k;
                    fall += runs(y, int64_t{k} * t->c, t->c);
                    rise += runs(y, width - int64_t{k} * t->c - t->c, t->c);
                }
                falling[i] = CheckedCast<int32_t>(fall);
                rising[i] = CheckedCast<int32_t>(rise);
            }
        }
    };
}

// The counts row by row from prefix counts. prefix(y, p) fills p[0..W]
// for row y and returns whether the row holds a dark pixel.
//
// Line i takes segment k from row i * band + k (0 <= k <= a), so row y,
// with y = qy * band + ry, serves the lines i = qy - j whose segment
// k = ry + j * band is at most a, that is j <= (a - ry) div band, which is
// a div band, less one when ry > a mod band. Every row touched lies inside
// the image: (lines - 1) * band + a < height.
template <typename Prefix>
auto RowByRow(const TDIB& dib, const TSearch& s, Prefix prefix) {
    return [&dib, band = s.band, prefix](const TShift* first, const TShift* last, int32_t* counts) mutable {
        const size_t width = dib.GetWidth();
        std::vector<int32_t> row(width + 8);
        const int32_t* const p = row.data();
        std::vector<TRowShift> walk;
        int64_t rows = 0;
        for (const TShift* t = first; t != last; ++t) {
            walk.push_back(TRowShift{t->a / band, t->a % band, t->lines, static_cast<size_t>(t->c),
                                     counts + t->offset, counts + t->offset + t->lines});
            rows = std::max(rows, int64_t{t->lines - 1} * band + t->a + 1);
        }
        for (int64_t y = 0; y < rows; ++y) {
            if (!prefix(static_cast<int32_t>(y), row.data())) continue;
            const int64_t qy = y / band;
            const int64_t ry = y % band;
            for (const TRowShift& t : walk) {
                const int64_t j = t.qa - (ry > t.ra ? 1 : 0);
                if (j < 0) continue;  // a < ry: no segment of this row
                const int64_t iFirst = std::max<int64_t>(0, qy - j);
                const int64_t iLast = std::min<int64_t>(t.lines - 1, qy);
                // Segment k = y - iFirst * band starts at column k * c; every
                // further line takes the segment `band` places to the left.
                const size_t c = t.c;
                const size_t segmentStep = static_cast<size_t>(band) * c;
                size_t fs = static_cast<size_t>(y - iFirst * band) * c;
                size_t re = width - fs;
                for (int64_t i = iFirst; i <= iLast; ++i, fs -= segmentStep, re += segmentStep) {
                    t.falling[i] += p[fs + c] - p[fs];
                    t.rising[i] += p[re] - p[re - c];
                }
            }
        }
    };
}

// Prefix counts from packed dark bits (dark pixels as 1, the first pixel in
// the high bit, nothing dark beyond the row): byte j adds its leading dark
// pixels to the count before it, eight columns at a time. Returns whether
// the row holds a dark pixel.
bool PrefixOfBits(const uint8_t* bits, uint32_t bytes, int32_t* p) {
    int32_t sum = 0;
    p[0] = 0;
    for (uint32_t j = 0; j < bytes; ++j) {
        const uint8_t b = bits[j];
        const int32_t* lead = kLeadingDark.count[b];
        int32_t* q = p + 8 * size_t{j} + 1;
        for (int r = 0; r < 8; ++r) q[r] = sum + lead[r];
        sum += BitCount[b];
    }
    return sum != 0;
}

// Prefix counts of a 1-bit row.
class TPrefix1 {
public:
    TPrefix1(const TDIB& dib, bool darkIsOne)
        : dib_(&dib), flip_(darkIsOne ? 0x00 : 0xFF), bytes_(dib.RowBytes()),
          lastMask_(bytes_ ? static_cast<uint8_t>(0xFF00 >> (dib.GetWidth() - (bytes_ - 1) * 8)) : 0),
          bits_(bytes_) {}

    bool operator()(int32_t y, int32_t* p) {
        const uint8_t* row = dib_->Row(y);
        for (uint32_t j = 0; j < bytes_; ++j) bits_[j] = static_cast<uint8_t>(row[j] ^ flip_);
        if (bytes_) bits_[bytes_ - 1] &= lastMask_;  // padding is never dark
        return PrefixOfBits(bits_.data(), bytes_, p);
    }

private:
    const TDIB* dib_;
    uint8_t flip_;
    uint32_t bytes_;
    uint8_t lastMask_;
    std::vector<uint8_t> bits_;
};

// kReversed[b]: byte b with its bit order reversed.
constexpr std::array<uint8_t, 256> kReversed = [] {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b)
        for (int k = 0; k < 8; ++k)
            if (b & (1 << k)) t[static_cast<size_t>(b)] = static_cast<uint8_t>(t[static_cast<size_t>(b)] | (0x80 >> k));
    return t;
}();

// Packs the values of a row below level as dark bits, the first value in
// the high bit of the first byte; bits beyond the row stay clear.
void PackBelowGeneric(const uint8_t* v, uint32_t width, uint8_t level, uint8_t* bits) {
    uint32_t x = 0;
#if defined(__SSE2__)
    // Unsigned v < level as a signed comparison of both with the top bit
    // flipped; the mask holds pixel k in bit k, so each byte is reversed.
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i limit = _mm_set1_epi8(static_cast<char>(level ^ 0x80));
    for (; x + 16 <= width; x += 16) {
        const __m128i p = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x)), bias);
        const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmplt_epi8(p, limit)));
        bits[x / 8] = kReversed[mask & 0xFF];
        bits[x / 8 + 1] = kReversed[mask >> 8];
    }
#endif
    for (; x < width; x += 8) {
        uint32_t b = 0;
        for (uint32_t k = 0; k < 8 && x + k < width; ++k) b |= (v[x + k] < level ? 0x80u : 0u) >> k;
        bits[x / 8] = static_cast<uint8_t>(b);
    }
}

#if KAVRIN_SKEW_X86
// 32 values a step: each group of eight is put in reverse order first, so
// that the comparison mask holds the first of them in the high bit of its
// byte, the packed layout itself.
__attribute__((target("avx2"))) void PackBelowAvx2(const uint8_t* v, uint32_t width, uint8_t level, uint8_t* bits) {
    const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                                             7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i limit = _mm256_set1_epi8(static_cast<char>(level ^ 0x80));
    uint32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i p = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + x)), reverse);
        const auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(limit, _mm256_xor_si256(p, bias))));
        std::memcpy(bits + x / 8, &mask, sizeof mask);
    }
    PackBelowGeneric(v + x, width - x, level, bits + x / 8);
}
#endif

TPackBelowKernel ChoosePackKernel() {
#if KAVRIN_SKEW_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return PackBelowAvx2;
#endif
    return PackBelowGeneric;
}

const TPackBelowKernel kPackBelow = ChoosePackKernel();

// Prefix counts of a row of grey values: the dark pixels, values below the
// level, are packed to bits first, eight to a byte, and counted as a 1-bit
// row is. rowOf(y) gives the values of row y.
template <typename RowOf>
class TPrefixBelow {
public:
    TPrefixBelow(RowOf rowOf, uint32_t width, uint8_t level)
        : rowOf_(rowOf), width_(width), level_(level), bits_((size_t{width} + 7) / 8) {}

    bool operator()(int32_t y, int32_t* p) {
        kPackBelow(rowOf_(y), width_, level_, bits_.data());
        return PrefixOfBits(bits_.data(), static_cast<uint32_t>(bits_.size()), p);
    }

private:
    RowOf rowOf_;
    uint32_t width_;
    uint8_t level_;
    std::vector<uint8_t> bits_;
};

THistogram HistogramOf(const TDIB& dib) {
    THistogram histogram{};
    GetHistogram(dib, histogram);
    return histogram;
}

uint8_t DarkLevel(const TDIB& dib) { return static_cast<uint8_t>(SigmaLevel(HistogramOf(dib), 0.0)); }

// The sum of a row of bytes.
uint64_t SumOfBytes(const uint8_t* v, uint32_t width) {
    uint64_t sum = 0;
    uint32_t x = 0;
#if defined(__SSE2__)
    __m128i lanes = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= width; x += 16)
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x)), zero));
    uint64_t halves[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), lanes);
    sum = halves[0] + halves[1];
#endif
    for (; x < width; ++x) sum += v[x];
    return sum;
}

// The dark level of a page of grey values (rowOf(y) gives row y; the values
// are what GetHistogram counts) from their sum alone where that is exact.
//
// The level is SigmaLevel with K 0: the mean of the histogram, computed in
// Double from its 256 bins, truncated. Its rounding error is below 1.5e-11
// (at most 257 roundings on a mean below 256), while a mean of n values
// that is not a whole number lies at least 1 / n from every whole number,
// more than 4.6e-10 for n < 2^31. So unless the mean is whole, the level is
// the exact sum div n, and one pass of byte sums replaces the histogram.
// A whole mean, which the Double sum may miss from below, takes the
// histogram (`histogram()` makes it), and so does a page of 2^31 pixels or
// more, which SigmaLevel refuses.
template <typename RowOf, typename Histogram>
uint8_t DarkLevelOfSum(uint32_t width, uint32_t height, RowOf rowOf, Histogram histogram) {
    const uint64_t n = uint64_t{width} * height;
    uint64_t sum = 0;
    for (uint32_t y = 0; y < height; ++y) sum += SumOfBytes(rowOf(y), width);  // every row, whatever n
    if (n > 0 && n <= uint64_t{INT32_MAX} && sum % n != 0) return static_cast<uint8_t>(sum / n);
    return static_cast<uint8_t>(SigmaLevel(histogram(), 0.0));
}

// Pages this wide or wider are searched line by line (kMaxPrefixWidth) and
// never packed.
bool SearchedByRows(const TDIB& dib) { return dib.GetWidth() <= kMaxPrefixWidth; }

}  // namespace

std::vector<TPackBelowKernel> PackBelowKernels() {
    std::vector<TPackBelowKernel> kernels{PackBelowGeneric};
#if KAVRIN_SKEW_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) kernels.push_back(PackBelowAvx2);
#endif
    return kernels;
}

double DetectSkew(const TDIB& dib, int32_t Band, double MaxAngle, double Precision) {
    switch (dib.PixelFormat()) {
        case pf1bit: return DetectSkew1(dib, Band, MaxAngle, Precision);
        case pf8bit: return DetectSkew8(dib, Band, MaxAngle, Precision);
        case pf24bit: return DetectSkew24(dib, Band, MaxAngle, Precision);
        default: return 0.0;
    }
}

double DetectSkew1(const TDIB& dib, int32_t Band, double MaxAngle, double Precision) {
    TSearch s{};
    if (!Prepare(dib, Band, MaxAngle, Precision, s)) return 0.0;
    const bool darkIsOne = dib.BlackIndex() == 1;
    if (dib.GetWidth() > kMaxPrefixWidth) {
        return Search(dib, s, LineByLine(dib, s, [&](int64_t y, int64_t x, int32_t n) {
            return CountRunPixels1(dib, static_cast<int32_t>(x), static_cast<int32_t>(y), n, darkIsOne);
        }));
    }
    return Search(dib, s, RowByRow(dib, s, TPrefix1(dib, darkIsOne)));
}

double DetectSkew8(const TDIB& dib, int32_t Band, double MaxAngle, double Precision) {
    TSearch s{};
    if (!Prepare(dib, Band, MaxAngle, Precision, s)) return 0.0;
    const auto rowOf = [&dib](int32_t y) -> const uint8_t* { return dib.Row(y); };
    // The bytes of an image on a grey palette are the values the histogram
    // counts; on any other palette the level is a mean of palette values.
    const uint8_t level =
        SearchedByRows(dib) && !dib.Empty() && dib.IsGrayPalette()
            ? DarkLevelOfSum(dib.GetWidth(), dib.GetHeight(), rowOf, [&dib] { return HistogramOf(dib); })
            : DarkLevel(dib);
    if (!SearchedByRows(dib)) {
        return Search(dib, s, LineByLine(dib, s, [&](int64_t y, int64_t x, int32_t n) {
            return CountRunBelow8(dib, static_cast<int32_t>(x), static_cast<int32_t>(y), n, level);
        }));
    }
    return Search(dib, s, RowByRow(dib, s, TPrefixBelow(rowOf, dib.GetWidth(), level)));
}

double DetectSkew24(const TDIB& dib, int32_t Band, double MaxAngle, double Precision) {
    TSearch s{};
    if (!Prepare(dib, Band, MaxAngle, Precision, s)) return 0.0;
    if (!SearchedByRows(dib) || dib.Empty()) {
        const uint8_t level = DarkLevel(dib);  // an image without a block fails here
        return Search(dib, s, LineByLine(dib, s, [&](int64_t y, int64_t x, int32_t n) {
            return CountRunBelow24(dib, static_cast<int32_t>(x), static_cast<int32_t>(y), n, level);
        }));
    }
    // The page's luminances are made once, summed for the level as each
    // row is made, and then searched as an 8-bit page. (Making them again
    // in the search costs more: it reads the colour page twice.)
    const uint32_t width = dib.GetWidth();
    const size_t size = CheckedMul<size_t>(width, dib.GetHeight());
    const std::unique_ptr<uint8_t[]> grey(new uint8_t[size]);  // every byte is written before it is read
    const auto rowOf = [&grey, width](int32_t y) -> const uint8_t* { return grey.get() + size_t(y) * width; };
    const uint8_t level = DarkLevelOfSum(
        width, dib.GetHeight(),
        [&](int32_t y) -> const uint8_t* {
            uint8_t* row = grey.get() + size_t(y) * width;
            LuminanceRow(dib.Row(y), width, row);
            return row;
        },
        [&dib] { return HistogramOf(dib); });
    return Search(dib, s, RowByRow(dib, s, TPrefixBelow(rowOf, width, level)));
}

int64_t SumSquaredDeviation(const int32_t* Values, int32_t Count) {
    if (Count == 0) RaiseError("Division by zero");
    int64_t sum = 0;
    for (int32_t i = 0; i < Count; ++i) sum = CheckedAdd<int64_t>(sum, Values[i]);
    const int64_t mean = CheckedDiv<int64_t>(sum, Count);
    int64_t result = 0;
    for (int32_t i = 0; i < Count; ++i) {
        const int64_t d = CheckedSub<int64_t>(Values[i], mean);
        result = CheckedAdd(result, CheckedMul(d, d));
    }
    return result;
}

}  // namespace kavrin

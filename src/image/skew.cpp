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
// On 1-bit images a run count is the difference of two prefix counts. Every
// row gets a table whose entry j packs the dark pixels before byte j (high
// 24 bits) with byte j itself (low 8 bits, dark pixels as 1), so a prefix
// at any pixel position is one load and one look-up in a small table of
// leading-bit counts, whatever the run length. The 1-bit search then
// visits the rows in order and adds each row's runs to the lines that
// cross it, so the tables stream through the cache once per shift; integer
// sums make the order of the additions irrelevant.
#include "image/skew.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "image/histogram.h"
#include "image/profile.h"
#include "image/tables.h"
#include "platform/checked.h"
#include "platform/rounding.h"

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

// kLeadingDark[n][b]: the set bits among the top n bits of byte b, that is
// the dark pixels before position n of a packed byte.
struct TLeadingDark {
    uint8_t count[8][256];
};
constexpr TLeadingDark kLeadingDark = [] {
    TLeadingDark t{};
    for (int n = 0; n < 8; ++n)
        for (int b = 0; b < 256; ++b) t.count[n][b] = BitCount[b & (0xFF00 >> n) & 0xFF];
    return t;
}();
// Prefix counts must fit the 24 high bits of a packed table entry.
constexpr uint32_t kMaxPackedWidth = (1u << 24) - 1;

// Dark-pixel prefix tables of a 1-bit image, one row of RowBytes + 1
// packed entries per image row.
class TPrefix1 {
public:
    TPrefix1(const TDIB& dib, bool darkIsOne) : stride_(size_t{dib.RowBytes()} + 1) {
        const uint32_t height = dib.GetHeight();
        const uint32_t bytes = dib.RowBytes();
        const uint32_t width = dib.GetWidth();
        table_.resize(stride_ * height);
        const uint8_t flip = darkIsOne ? 0x00 : 0xFF;
        const uint32_t lastBits = width - (bytes - 1) * 8;  // pixels of the last byte
        const uint8_t lastMask = bytes ? static_cast<uint8_t>(0xFF00 >> lastBits) : 0;
        for (uint32_t y = 0; y < height; ++y) {
            const uint8_t* row = dib.Row(y);
            uint32_t* q = &table_[stride_ * y];
            uint32_t sum = 0;
            for (uint32_t j = 0; j < bytes; ++j) {
                uint8_t b = static_cast<uint8_t>(row[j] ^ flip);
                if (j + 1 == bytes) b &= lastMask;  // padding is never dark
                q[j] = (sum << 8) | b;
                sum += BitCount[b];
            }
            q[bytes] = sum << 8;
        }
    }

    const uint32_t* Data() const { return table_.data(); }
    size_t Stride() const { return stride_; }

    // The dark pixels before position x of the row whose entries start at q.
    [[gnu::always_inline]] static uint32_t At(const uint32_t* q, uint32_t x) {
        const uint32_t e = q[x >> 3];
        return (e >> 8) + kLeadingDark.count[x & 7][e & 0xFF];
    }

private:
    size_t stride_;
    std::vector<uint32_t> table_;
};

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

// The shared search. count(a, c, lines, falling, rising) fills the dark
// pixel counts of the first `lines` falling and rising lines of shift a,
// whose a + 1 segments are c pixels long.
template <typename Counts>
double Search(const TDIB& dib, const TSearch& s, Counts&& count) {
    const int32_t width = static_cast<int32_t>(dib.GetWidth());
    const int32_t height = static_cast<int32_t>(dib.GetHeight());
    CheckedMul<int32_t>(4, height);  // the byte size of each count array
    std::vector<int32_t> falling(static_cast<size_t>(height));
    std::vector<int32_t> rising(static_cast<size_t>(height));
    double best = 0.0;
    int64_t shift = 0;
    for (int64_t a = 0; a <= s.hmax; a += s.step) {
        const int32_t segments = CheckedAdd<int32_t>(static_cast<int32_t>(a), 1);
        const int32_t c = width / segments;
        const int32_t lines = CheckedSub<int32_t>(height, static_cast<int32_t>(a)) / s.band;
        if (lines <= 0) continue;
        count(static_cast<int32_t>(a), c, lines, falling.data(), rising.data());
        double v = static_cast<double>(SumSquaredDeviation(falling.data(), lines));
        if (v > best) {
            best = v;
            shift = -a;
        }
        v = static_cast<double>(SumSquaredDeviation(rising.data(), lines));
        if (v > best) {
            best = v;
            shift = a;
        }
    }
    const double x = static_cast<double>(shift) / static_cast<double>(width);
    const long double arc = std::atan(static_cast<long double>(x / std::sqrt(1.0 - x * x)));
    return static_cast<double>(fp53::Div(fp53::Mul(arc, 180.0L), kPi));
}

// The counts line by line, each segment through runs(row, x, count), which
// gives the dark pixels of a run.
template <typename Runs>
auto LineByLine(const TDIB& dib, const TSearch& s, Runs runs) {
    const int64_t width = dib.GetWidth();
    return [band = s.band, width, runs](int32_t a, int32_t c, int32_t lines, int32_t* falling, int32_t* rising) {
        for (int32_t i = 0; i < lines; ++i) {
            const int64_t y0 = int64_t{i} * band;
            int64_t fall = 0, rise = 0;
            for (int32_t k = 0; k <= a; ++k) {
                const int64_t y = y0 + k;
                fall += runs(y, int64_t{k} * c, c);
                rise += runs(y, width - int64_t{k} * c - c, c);
            }
            falling[i] = CheckedCast<int32_t>(fall);
            rising[i] = CheckedCast<int32_t>(rise);
        }
    };
}

// The 1-bit counts from prefix tables, row by row. Line i takes segment k
// from row i * band + k, so row y serves the lines i with
// 0 <= y - i * band <= a, each with segment k = y - i * band. Walking the
// rows in order reads every table once per shift, front to back, and only
// the accumulators of the lines that cross the current row are live.
// Every row touched lies inside the image: lines * band <= height - a.
class TSegmentCounts1 {
public:
    TSegmentCounts1(const TDIB& dib, const TSearch& s, bool darkIsOne)
        : prefix_(dib, darkIsOne), width_(dib.GetWidth()), band_(s.band),
          fall_(dib.GetHeight()), rise_(dib.GetHeight()) {}

    void operator()(int32_t a, int32_t c, int32_t lines, int32_t* falling, int32_t* rising) {
        const int64_t n = lines;
        std::fill_n(fall_.begin(), n, 0);
        std::fill_n(rise_.begin(), n, 0);
        if (c > 0) {
            const int64_t band = band_;
            const int64_t rows = (n - 1) * band + a + 1;
            const uint32_t* q = prefix_.Data();
            const uint32_t segmentStep = static_cast<uint32_t>(band_) * static_cast<uint32_t>(c);
            int64_t* fall = fall_.data();
            int64_t* rise = rise_.data();
            const size_t last = prefix_.Stride() - 1;  // the entry holding the row's total
            for (int64_t y = 0; y < rows; ++y, q += prefix_.Stride()) {
                if (q[last] == 0) continue;  // a white row adds nothing to any line
                const int64_t first = y > a ? (y - a + band - 1) / band : 0;
                const int64_t final = std::min(n - 1, y / band);
                // Segment k = y - first * band starts at column k * c; every
                // further line takes the segment `band` places to the left.
                uint32_t fs = static_cast<uint32_t>(y - first * band) * static_cast<uint32_t>(c);
                for (int64_t i = first; i <= final; ++i, fs -= segmentStep) {
                    const uint32_t fe = fs + static_cast<uint32_t>(c);
                    fall[i] += TPrefix1::At(q, fe) - TPrefix1::At(q, fs);
                    rise[i] += TPrefix1::At(q, width_ - fs) - TPrefix1::At(q, width_ - fe);
                }
            }
        }
        for (int64_t i = 0; i < n; ++i) {
            falling[i] = CheckedCast<int32_t>(fall_[i]);
            rising[i] = CheckedCast<int32_t>(rise_[i]);
        }
    }

private:
    TPrefix1 prefix_;
    uint32_t width_;
    int32_t band_;
    std::vector<int64_t> fall_, rise_;
};

uint8_t DarkLevel(const TDIB& dib) {
    THistogram histogram{};
    GetHistogram(dib, histogram);
    return static_cast<uint8_t>(SigmaLevel(histogram, 0.0));
}

}  // namespace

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
    if (dib.GetWidth() > kMaxPackedWidth) {
        return Search(dib, s, LineByLine(dib, s, [&](int64_t y, int64_t x, int32_t n) {
            return CountRunPixels1(dib, static_cast<int32_t>(x), static_cast<int32_t>(y), n, darkIsOne);
        }));
    }
    TSegmentCounts1 counts(dib, s, darkIsOne);
    return Search(dib, s, counts);
}

double DetectSkew8(const TDIB& dib, int32_t Band, double MaxAngle, double Precision) {
    TSearch s{};
    if (!Prepare(dib, Band, MaxAngle, Precision, s)) return 0.0;
    const uint8_t level = DarkLevel(dib);
    return Search(dib, s, LineByLine(dib, s, [&](int64_t y, int64_t x, int32_t n) {
        return CountRunBelow8(dib, static_cast<int32_t>(x), static_cast<int32_t>(y), n, level);
    }));
}

double DetectSkew24(const TDIB& dib, int32_t Band, double MaxAngle, double Precision) {
    TSearch s{};
    if (!Prepare(dib, Band, MaxAngle, Precision, s)) return 0.0;
    const uint8_t level = DarkLevel(dib);
    return Search(dib, s, LineByLine(dib, s, [&](int64_t y, int64_t x, int32_t n) {
        return CountRunBelow24(dib, static_cast<int32_t>(x), static_cast<int32_t>(y), n, level);
    }));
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

// Rotation by shears, and deskewing.
//
// A small rotation is well approximated by two shears: a horizontal one
// that slides row y sideways by y * sx pixels and a vertical one that slides
// column x up or down by x * sy pixels. Each pass works in place along its
// lines. A line moved by s pixels (j whole pixels and a fraction f) takes at
// every written position the blend of the source pixels j and j - 1 places
// back against the direction of movement, with weights f and 1 - f; the j
// positions uncovered at the line's start take the fill value. The writes
// run in the direction of movement's opposite, so every blend reads pixels
// the pass has not yet written.
//
// On 1-bit images the blend of two pixel values 0 and 1 rounds to one of
// them or to 0, and which one it is depends only on f: the pixel j back wins
// when f > 0.5, the pixel j - 1 back when 1 - f > 0.5, and when neither
// weight exceeds a half (f exactly 0.5) only two set pixels give 1. So a
// row pass is a whole-row bit shift by j or j - 1 (or the AND of both), and
// a column pass copies, for every row, each column's bits from the row j or
// j - 1 away (or their AND). Both work on bytes and give exactly the values
// the per-pixel blend gives.
#include "image/shear.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "image/canvas.h"
#include "image/shift_crop.h"
#include "image/skew.h"
#include "platform/checked.h"
#include "platform/rounding.h"

namespace kavrin {
namespace {

constexpr long double kPi = 3.141592653589793238462643383279502884L;
// Angles smaller than this, in degrees, are not worth a shear.
constexpr double kMinShearAngle = 0.1;
// Skew search precision of the deskew, in degrees.
constexpr double kDeskewPrecision = 0.1;

double Radians(double degrees) { return static_cast<double>(fp53::Div(fp53::Mul(degrees, kPi), 180.0L)); }

// The two shears of one rotation.
struct TShear {
    int64_t v = 0;      // rows the rightmost column moves (vertical shear)
    double sy = 0.0;    // rows per column
    int64_t a = 0;      // columns the bottom row moves (horizontal shear)
    double sx = 0.0;    // columns per row
    uint32_t fill = 0;  // pixel value of uncovered positions
};

TShear MakeShear(const TDIB& dib, bool whiteFill, double angle1, double angle2) {
    TShear s;
    const int64_t w = dib.GetWidth();
    const int64_t h = dib.GetHeight();
    s.v = Round(fp53::Mul(static_cast<long double>(w), std::sin(static_cast<long double>(Radians(angle2)))));
    s.a = Round(fp53::Mul(static_cast<long double>(h), std::cos(fp53::Sub(Radians(angle1), kPi / 2))));
    // A shear of no pixels is a factor of 0, also for an image without
    // columns (rows), where the quotient would not be a number.
    s.sy = s.v == 0 ? 0.0 : std::fabs(static_cast<double>(s.v) / static_cast<double>(w));
    s.sx = s.a == 0 ? 0.0 : std::fabs(static_cast<double>(s.a) / static_cast<double>(h));
    s.fill = whiteFill ? dib.WhiteIndex() : dib.BlackIndex();
    return s;
}

// Grows the canvas so the sheared content fits, and places the content so
// that it moves into the new area.
void EnlargeFor(TDIB& dib, const TShear& s) {
    const uint8_t fillByte = dib.PixelFormat() == pf1bit ? (s.fill ? 0xFF : 0x00) : static_cast<uint8_t>(s.fill);
    const int64_t absA = s.a < 0 ? -s.a : s.a;
    const int64_t absV = s.v < 0 ? -s.v : s.v;
    const int32_t newW = CheckedCast<int32_t>(CheckedAdd<int64_t>(dib.GetWidth(), absA));
    const int32_t newH = CheckedCast<int32_t>(CheckedAdd<int64_t>(dib.GetHeight(), absV));
    ResizeCanvas(dib, newW, newH, fillByte);
    if (s.v < 0) ShiftVertical(dib, static_cast<int32_t>(absV), static_cast<int32_t>(s.fill));
    if (s.a > 0) ShiftHorizontal(dib, static_cast<int32_t>(s.a), static_cast<int32_t>(s.fill));
}

// Shared start of every shear: the size checks once the canvas is final.
void CheckShearSize(const TDIB& dib) {
    CheckedSub<uint32_t>(dib.GetWidth(), 1);
    CheckedSub<uint32_t>(dib.GetHeight(), 1);
}

// Whole pixels and fraction of a line's shift.
struct TLineShift {
    int64_t j;
    double f;
    double g;
};

TLineShift LineShift(int64_t line, double factor) {
    const double s = static_cast<double>(line) * factor;
    const int64_t j = Trunc(s);
    const double f = s - static_cast<double>(j);
    return {j, f, 1.0 - f};
}

// ---------------------------------------------------------------- 8 and 24 bits

struct TPixel8 {
    static uint32_t Get(const uint8_t* row, int64_t x) { return row[x]; }
    static void Set(uint8_t* row, int64_t x, uint32_t v) { row[x] = static_cast<uint8_t>(v); }
    static uint32_t Mix(uint32_t a, uint32_t b, double f, double g) {
        return static_cast<uint32_t>(Round(f * a + g * b)) & 0xFF;
    }
};

struct TPixel24 {
    static uint32_t Get(const uint8_t* row, int64_t x) {
        const uint8_t* p = row + 3 * x;
        return p[2] | (uint32_t{p[1]} << 8) | (uint32_t{p[0]} << 16);
    }
    static void Set(uint8_t* row, int64_t x, uint32_t v) {
        uint8_t* p = row + 3 * x;
        p[0] = static_cast<uint8_t>(v >> 16);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v);
    }
    static uint32_t Mix(uint32_t a, uint32_t b, double f, double g) { return BlendColors(a, b, f, g); }
};

template <typename Px>
void SmoothPasses(TDIB& dib, const TShear& s, double angle1, double angle2) {
    const int64_t w = dib.GetWidth();
    const int64_t h = dib.GetHeight();
    if (angle1 < 0) {  // rows move right
        for (int64_t y = 0; y < h; ++y) {
            const TLineShift l = LineShift(y, s.sx);
            if (l.j == 0) continue;
            uint8_t* row = dib.Row(y);
            for (int64_t x = w - 1; x >= l.j; --x)
                Px::Set(row, x, Px::Mix(Px::Get(row, x - l.j), Px::Get(row, x - l.j + 1), l.f, l.g));
            for (int64_t x = 0; x < std::min(l.j, w); ++x) Px::Set(row, x, s.fill);
        }
    }
    std::vector<TLineShift> cols(static_cast<size_t>(w));
    for (int64_t x = 0; x < w; ++x) cols[static_cast<size_t>(x)] = LineShift(x, s.sy);
    if (angle2 < 0) {  // columns move up; rows are walked downwards
        for (int64_t y = 0; y < h; ++y) {
            uint8_t* row = dib.Row(y);
            for (int64_t x = 0; x < w; ++x) {
                const TLineShift& l = cols[static_cast<size_t>(x)];
                if (l.j == 0) continue;
                if (y <= h - 1 - l.j)
                    Px::Set(row, x, Px::Mix(Px::Get(dib.Row(y + l.j), x), Px::Get(dib.Row(y + l.j - 1), x), l.f, l.g));
                else
                    Px::Set(row, x, s.fill);
            }
        }
    }
    if (angle1 > 0) {  // rows move left
        for (int64_t y = 0; y < h; ++y) {
            const TLineShift l = LineShift(y, s.sx);
            if (l.j == 0) continue;
            uint8_t* row = dib.Row(y);
            for (int64_t x = 0; x <= w - 1 - l.j; ++x)
                Px::Set(row, x, Px::Mix(Px::Get(row, x + l.j), Px::Get(row, x + l.j - 1), l.f, l.g));
            for (int64_t x = std::max<int64_t>(w - l.j, 0); x < w; ++x) Px::Set(row, x, s.fill);
        }
    }
    if (angle2 > 0) {  // columns move down; rows are walked upwards
        for (int64_t y = h - 1; y >= 0; --y) {
            uint8_t* row = dib.Row(y);
            for (int64_t x = 0; x < w; ++x) {
                const TLineShift& l = cols[static_cast<size_t>(x)];
                if (l.j == 0) continue;
                if (y >= l.j)
                    Px::Set(row, x, Px::Mix(Px::Get(dib.Row(y - l.j), x), Px::Get(dib.Row(y - l.j + 1), x), l.f, l.g));
                else
                    Px::Set(row, x, s.fill);
            }
        }
    }
}

// ---------------------------------------------------------------- 1 bit

// Which source pixels a 1-bit blend keeps.
enum class TPick : uint8_t { Far, Near, Both };  // j back, j - 1 back, AND of the two

TPick Pick(const TLineShift& l) {
    if (l.f > 0.5) return TPick::Far;
    if (l.g > 0.5) return TPick::Near;
    return TPick::Both;
}

// out bit x := in bit (x - d) (d > 0: towards higher x) or in bit (x + |d|);
// bits from outside the n bytes are 0.
void ShiftBits(const uint8_t* in, uint8_t* out, size_t n, int64_t d) {
    const bool right = d > 0;
    const uint64_t ad = static_cast<uint64_t>(right ? d : -d);
    const uint64_t byteShift = ad >> 3;
    const unsigned bitShift = static_cast<unsigned>(ad & 7);
    auto at = [&](int64_t i) -> unsigned { return (i >= 0 && static_cast<uint64_t>(i) < n) ? in[i] : 0u; };
    for (size_t i = 0; i < n; ++i) {
        const int64_t k = static_cast<int64_t>(i);
        const int64_t b = static_cast<int64_t>(std::min<uint64_t>(byteShift, n + 1));
        if (right) {
            const unsigned hi = at(k - b), lo = at(k - b - 1);
            out[i] = static_cast<uint8_t>(bitShift ? (hi >> bitShift) | (lo << (8 - bitShift)) : hi);
        } else {
            const unsigned hi = at(k + b), lo = at(k + b + 1);
            out[i] = static_cast<uint8_t>(bitShift ? (hi << bitShift) | (lo >> (8 - bitShift)) : hi);
        }
    }
}

// Sets pixels [from, to) of a packed row to bit.
void SetBits(uint8_t* row, int64_t from, int64_t to, bool bit) {
    for (int64_t x = from; x < to;) {
        if ((x & 7) == 0 && x + 8 <= to) {
            row[x >> 3] = bit ? 0xFF : 0x00;
            x += 8;
        } else {
            if (bit) row[x >> 3] |= BitMask[x & 7];
            else row[x >> 3] &= InvBitMask[x & 7];
            ++x;
        }
    }
}

// Copies pixels 0..width-1 of src over row, keeping row's padding bits.
void StorePixels(uint8_t* row, const uint8_t* src, int64_t width) {
    const size_t whole = static_cast<size_t>(width >> 3);
    std::memcpy(row, src, whole);
    if (width & 7) {
        const uint8_t m = RightMask[(width & 7) - 1];
        row[whole] = static_cast<uint8_t>((row[whole] & ~m) | (src[whole] & m));
    }
}

// A row pass: right (d > 0) or left.
void RowPass1(TDIB& dib, const TShear& s, bool right) {
    const int64_t w = dib.GetWidth();
    const int64_t h = dib.GetHeight();
    const size_t n = dib.RowBytes();
    std::vector<uint8_t> a(n), b(n);
    const bool fillBit = s.fill != 0;
    for (int64_t y = 0; y < h; ++y) {
        const TLineShift l = LineShift(y, s.sx);
        if (l.j == 0) continue;
        uint8_t* row = dib.Row(y);
        const int64_t sign = right ? 1 : -1;
        const TPick p = Pick(l);
        ShiftBits(row, a.data(), n, sign * (p == TPick::Near ? l.j - 1 : l.j));
        if (p == TPick::Both) {
            ShiftBits(row, b.data(), n, sign * (l.j - 1));
            for (size_t i = 0; i < n; ++i) a[i] &= b[i];
        }
        const int64_t j = std::min(l.j, w);
        if (right) SetBits(a.data(), 0, j, fillBit);
        else SetBits(a.data(), w - j, w, fillBit);
        StorePixels(row, a.data(), w);
    }
}

// A run of columns of one byte that share their shift.
struct TColumnGroup {
    uint32_t byte;
    uint8_t mask;
    TPick pick;
    int64_t j;
};

std::vector<TColumnGroup> ColumnGroups(int64_t w, double sy) {
    std::vector<TColumnGroup> groups;
    for (int64_t x = 0; x < w; ++x) {
        const TLineShift l = LineShift(x, sy);
        if (l.j == 0) continue;
        const TPick p = Pick(l);
        const uint32_t byte = static_cast<uint32_t>(x >> 3);
        if (!groups.empty()) {
            TColumnGroup& g = groups.back();
            if (g.byte == byte && g.j == l.j && g.pick == p) {
                g.mask |= BitMask[x & 7];
                continue;
            }
        }
        groups.push_back({byte, BitMask[x & 7], p, l.j});
    }
    return groups;
}

// A column pass: up (rows walked downwards) or down.
void ColumnPass1(TDIB& dib, const TShear& s, bool up) {
    const int64_t h = dib.GetHeight();
    const std::vector<TColumnGroup> groups = ColumnGroups(dib.GetWidth(), s.sy);
    const uint8_t fillByte = s.fill ? 0xFF : 0x00;
    const int64_t dir = up ? 1 : -1;
    for (int64_t step = 0; step < h; ++step) {
        const int64_t y = up ? step : h - 1 - step;
        uint8_t* row = dib.Row(y);
        for (const TColumnGroup& g : groups) {
            uint8_t v;
            const bool inside = up ? y <= h - 1 - g.j : y >= g.j;
            if (!inside) {
                v = fillByte;
            } else {
                const uint8_t farByte = dib.Row(y + dir * g.j)[g.byte];
                const uint8_t nearByte = dib.Row(y + dir * (g.j - 1))[g.byte];
                v = g.pick == TPick::Far ? farByte : g.pick == TPick::Near ? nearByte : static_cast<uint8_t>(farByte & nearByte);
            }
            row[g.byte] = static_cast<uint8_t>((row[g.byte] & ~g.mask) | (v & g.mask));
        }
    }
}

bool BelowShearAngle(double angle) { return std::fabs(angle) < kMinShearAngle; }

// Steps 1 to 3 of the smoothing variants; false when nothing is to be done.
bool StartSmooth(TDIB& dib, bool whiteFill, bool enlarge, double angle1, double angle2, TShear& s) {
    if (BelowShearAngle(angle1) && BelowShearAngle(angle2)) return false;
    s = MakeShear(dib, whiteFill, angle1, angle2);
    if (enlarge) EnlargeFor(dib, s);
    CheckShearSize(dib);
    return true;
}

}  // namespace

uint32_t BlendColors(uint32_t Color1, uint32_t Color2, double Weight1, double Weight2) {
    uint32_t result = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const double c1 = (Color1 >> shift) & 0xFF;
        const double c2 = (Color2 >> shift) & 0xFF;
        result |= (static_cast<uint32_t>(Round(c1 * Weight1 + c2 * Weight2)) & 0xFF) << shift;
    }
    return result;
}

void ShearRotate1Smooth(TDIB& dib, bool WhiteFill, bool Enlarge, double Angle1, double Angle2) {
    TShear s;
    if (!StartSmooth(dib, WhiteFill, Enlarge, Angle1, Angle2, s)) return;
    if (Angle1 < 0) RowPass1(dib, s, true);
    if (Angle2 < 0) ColumnPass1(dib, s, true);
    if (Angle1 > 0) RowPass1(dib, s, false);
    if (Angle2 > 0) ColumnPass1(dib, s, false);
}

void ShearRotate8Smooth(TDIB& dib, bool WhiteFill, bool Enlarge, double Angle1, double Angle2) {
    TShear s;
    if (!StartSmooth(dib, WhiteFill, Enlarge, Angle1, Angle2, s)) return;
    SmoothPasses<TPixel8>(dib, s, Angle1, Angle2);
}

void ShearRotate24Smooth(TDIB& dib, bool WhiteFill, bool Enlarge, double Angle1, double Angle2) {
    TShear s;
    if (!StartSmooth(dib, WhiteFill, Enlarge, Angle1, Angle2, s)) return;
    SmoothPasses<TPixel24>(dib, s, Angle1, Angle2);
}

void ShearRotateSimple(TDIB& dib, bool WhiteFill, bool Enlarge, double Angle) {
    if (BelowShearAngle(Angle)) return;
    const TShear s = MakeShear(dib, WhiteFill, Angle, Angle);
    if (Enlarge) EnlargeFor(dib, s);
    CheckShearSize(dib);
    const int64_t w = dib.GetWidth();
    const int64_t h = dib.GetHeight();
    auto get = [&](int64_t x, int64_t y) { return dib.GetPixel(static_cast<int32_t>(x), static_cast<int32_t>(y)); };
    auto set = [&](int64_t x, int64_t y, uint32_t v) { dib.SetPixel(static_cast<int32_t>(x), static_cast<int32_t>(y), v); };
    auto whole = [](int64_t line, double factor) { return Round(static_cast<double>(line) * factor); };
    if (Angle < 0) {
        for (int64_t y = 0; y < h; ++y) {
            const int64_t j = whole(y, s.sx);
            if (j == 0) continue;
            for (int64_t x = w - 1; x >= j; --x) set(x, y, get(x - j, y));
            for (int64_t x = 0; x < std::min(j, w); ++x) set(x, y, s.fill);
        }
        for (int64_t x = 0; x < w; ++x) {
            const int64_t j = whole(x, s.sy);
            if (j == 0) continue;
            for (int64_t y = 0; y <= h - 1 - j; ++y) set(x, y, get(x, y + j));
            for (int64_t y = std::max<int64_t>(h - j, 0); y < h; ++y) set(x, y, s.fill);
        }
    } else {
        for (int64_t y = 0; y < h; ++y) {
            const int64_t j = whole(y, s.sx);
            if (j == 0) continue;
            for (int64_t x = 0; x <= w - 1 - j; ++x) set(x, y, get(x + j, y));
            for (int64_t x = std::max<int64_t>(w - j, 0); x < w; ++x) set(x, y, s.fill);
        }
        for (int64_t x = 0; x < w; ++x) {
            const int64_t j = whole(x, s.sy);
            if (j == 0) continue;
            for (int64_t y = h - 1; y >= j; --y) set(x, y, get(x, y - j));
            for (int64_t y = 0; y < std::min(j, h); ++y) set(x, y, s.fill);
        }
    }
}

void ShearRotate(TDIB& dib, bool WhiteFill, bool Smooth, double Angle1, double Angle2, bool Enlarge) {
    if (!Smooth) {
        ShearRotateSimple(dib, WhiteFill, Enlarge, Angle1);
        return;
    }
    switch (dib.PixelFormat()) {
        case pf1bit: ShearRotate1Smooth(dib, WhiteFill, Enlarge, Angle1, Angle2); break;
        case pf8bit: ShearRotate8Smooth(dib, WhiteFill, Enlarge, Angle1, Angle2); break;
        case pf24bit: ShearRotate24Smooth(dib, WhiteFill, Enlarge, Angle1, Angle2); break;
        default: break;
    }
}

double AutoDeskew(TDIB& dib, bool WhiteFill, bool Smooth, double MaxAngle) {
    const double a = DetectSkew(dib, 0, MaxAngle, kDeskewPrecision);
    ShearRotate(dib, WhiteFill, Smooth, a, a, false);
    return a;
}

}  // namespace kavrin

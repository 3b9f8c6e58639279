// Floating-point rounding: the one precision rule, and float-to-integer
// conversions.
//
// Precision. Every floating-point operation (+, -, *, /, square root) rounds
// its exact result once to 53 significant bits, to nearest with ties to
// even: the precision hosts run the floating-point unit at, and that of a
// Double. Where every operand is a Double, plain double arithmetic is this
// rule. Extended (80-bit long double) values keep their 64-bit significands
// only where they are held as Extended: the profile moments and moment
// distances, the constants pi, 0.9, 1.1, 2.54 and 0.0254, and the results of the
// transcendental functions (sinl, cosl, atanl), which the unit delivers at
// full precision whatever its precision setting. An operation with such an
// operand goes through fp53 below, which rounds the exact result once to
// 53 bits; doing it in long double arithmetic would round to 64 bits first
// and could land on the other side of a half, where a later Round decides.
// The one deliberate 64-bit product is the hundredths of a result measure,
// which is exact.
//
// Conversions to integers follow the x87 semantics the system is defined
// by: round to nearest with ties to even, and the "integer indefinite" value
// (INT64_MIN) for NaN, infinities and values outside the 64-bit range.
// Never a plain C++ cast, whose out-of-range behaviour is undefined.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kavrin {

inline constexpr int64_t kIntegerIndefinite = INT64_MIN;

// Round to nearest, ties to even, into 64 bits.
inline int64_t Round(long double v) {
    if (!(v >= -9223372036854775808.0L && v < 9223372036854775808.0L)) return kIntegerIndefinite;
    return static_cast<int64_t>(std::nearbyintl(v));  // default mode: nearest-even
}

// Truncation toward zero into 64 bits, with the same out-of-range rule.
inline int64_t Trunc(long double v) {
    if (!(v > -9223372036854775809.0L && v < 9223372036854775808.0L)) return kIntegerIndefinite;
    return static_cast<int64_t>(v);
}

// The low 32 bits of a 64-bit result, as a store of a 64-bit conversion into
// a 32-bit variable keeps them.
inline int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

inline int32_t Round32(long double v) { return Low32(Round(v)); }
inline int32_t Trunc32(long double v) { return Low32(Trunc(v)); }

// Operations on Extended operands (64-bit integers among them, which convert
// exactly), each rounded once to 53 significant bits. The result keeps the
// Extended exponent range, as the unit's registers do; a Double takes it
// exactly whenever it lies in the Double's range.
//
// The long double operation gives the result rounded to 64 bits together
// with the sign of its rounding error (exact error terms: Knuth's two-sum,
// Dekker's two-product). Moving a 64-bit result that was rounded to an
// even significand one step towards the exact value gives the result
// rounded to odd, which keeps every bit that decides the rounding to 53
// bits, so that last rounding is exactly the single one of the rule.
namespace fp53 {
namespace detail {

static_assert(LDBL_MANT_DIG == 64, "the 53-bit operations need the x87 80-bit long double");

inline int Sign(long double v) { return (v > 0) - (v < 0); }

// r, the exact value rounded to 64 bits, rounded to odd instead; direction
// is the sign of (exact value - r).
inline long double RoundedToOdd(long double r, int direction) {
    if (direction == 0) return r;
    uint64_t significand = 0;
    std::memcpy(&significand, &r, sizeof significand);  // bytes 0..7: the significand
    if (significand & 1) return r;
    return std::nextafterl(r, direction > 0 ? HUGE_VALL : -HUGE_VALL);
}

// v rounded to 53 significant bits, its exponent kept.
inline long double To53(long double v) {
    if (!std::isfinite(v) || v == 0) return v;
    int exponent = 0;
    const long double m = std::frexp(v, &exponent);  // 0.5 <= |m| < 1
    return std::ldexp(static_cast<long double>(static_cast<double>(m)), exponent);
}

// The exact a * b - p for p = a * b rounded to 64 bits: each factor is split
// into two 32-bit halves, whose products are exact.
inline long double ProductError(long double a, long double b, long double p) {
    constexpr long double kSplitter = 4294967297.0L;  // 2^32 + 1
    const auto split = [](long double x, long double& hi, long double& lo) {
        const long double t = kSplitter * x;
        hi = t - (t - x);
        lo = x - hi;
    };
    long double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    return ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

}  // namespace detail

inline long double Add(long double a, long double b) {
    const long double s = a + b;
    if (!std::isfinite(s)) return s;
    const long double bv = s - a;
    const long double error = (a - (s - bv)) + (b - bv);
    return detail::To53(detail::RoundedToOdd(s, detail::Sign(error)));
}

inline long double Sub(long double a, long double b) { return Add(a, -b); }

inline long double Mul(long double a, long double b) {
    const long double p = a * b;
    if (!std::isfinite(p) || p == 0) return p;
    return detail::To53(detail::RoundedToOdd(p, detail::Sign(detail::ProductError(a, b, p))));
}

inline long double Div(long double a, long double b) {
    const long double q = a / b;
    if (!std::isfinite(q) || q == 0 || !std::isfinite(b)) return q;
    // a - q * b is exact: q * b = p + e exactly, and p lies within a factor
    // of two of a.
    const long double p = q * b;
    const long double remainder = (a - p) - detail::ProductError(q, b, p);
    return detail::To53(detail::RoundedToOdd(q, detail::Sign(remainder) * detail::Sign(b)));
}

}  // namespace fp53

}  // namespace kavrin

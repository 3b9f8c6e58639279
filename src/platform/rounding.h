// Float-to-integer conversions with the x87 semantics the system is defined
// by: round to nearest with ties to even, and the "integer indefinite" value
// (INT64_MIN) for NaN, infinities and values outside the 64-bit range.
// Never a plain C++ cast, whose out-of-range behaviour is undefined.
#pragma once

#include <cmath>
#include <cstdint>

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

}  // namespace kavrin

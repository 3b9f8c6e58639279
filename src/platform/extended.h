// 80-bit extended floating-point values: long double in memory (x87 format
// on x86-64), exactly 10 bytes on disk, little-endian.
#pragma once

#include <cfloat>
#include <cstdint>
#include <cstring>

#include "platform/stream.h"

namespace kavrin {

// The byte copies below rely on the 10-byte x87 layout, which only a 64-bit mantissa long double
// has.
static_assert(LDBL_MANT_DIG == 64, "extended values need the x87 80-bit long double");

using Extended = long double;

inline constexpr int kExtendedBytes = 10;

// Keeps the first 10 bytes of the value's storage, the mantissa then sign and exponent on
// little-endian x86-64; trailing padding is dropped.
inline void ExtendedToBytes(Extended v, uint8_t out[kExtendedBytes]) {
    uint8_t raw[sizeof(Extended)] = {};
    std::memcpy(raw, &v, sizeof v);
    std::memcpy(out, raw, kExtendedBytes);
}

// The zeroed buffer supplies the padding bytes past the 10 read, so the value is fully defined.
inline Extended ExtendedFromBytes(const uint8_t in[kExtendedBytes]) {
    uint8_t raw[sizeof(Extended)] = {};
    std::memcpy(raw, in, kExtendedBytes);
    Extended v;
    std::memcpy(&v, raw, sizeof v);
    return v;
}

// Always exactly 10 bytes go to the stream, whatever sizeof(Extended) is.
inline void WriteExtended(TStream& s, Extended v) {
    uint8_t b[kExtendedBytes];
    ExtendedToBytes(v, b);
    s.WriteBuffer(b, kExtendedBytes);
}

inline Extended ReadExtended(TStream& s) {
    uint8_t b[kExtendedBytes];
    s.ReadBuffer(b, kExtendedBytes);
    return ExtendedFromBytes(b);
}

}  // namespace kavrin

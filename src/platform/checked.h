// Overflow-checked integer arithmetic.
//
// Wherever the image and identification code computes a size, an offset or
// a count that could exceed its type, it goes through these helpers, which
// raise "Integer overflow" instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

#include "platform/error.h"

namespace kavrin {

template <typename T>
inline T CheckedAdd(T a, T b) {
    T r;
    if (__builtin_add_overflow(a, b, &r)) RaiseIntegerOverflow();
    return r;
}

template <typename T>
inline T CheckedSub(T a, T b) {
    T r;
    if (__builtin_sub_overflow(a, b, &r)) RaiseIntegerOverflow();
    return r;
}

template <typename T>
inline T CheckedMul(T a, T b) {
    T r;
    if (__builtin_mul_overflow(a, b, &r)) RaiseIntegerOverflow();
    return r;
}

// Converts between integer types, raising when the value does not fit.
template <typename To, typename From>
inline To CheckedCast(From v) {
    static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
    To r;
    if (__builtin_add_overflow(v, From{0}, &r)) RaiseIntegerOverflow();
    return r;
}

// Integer division that raises instead of trapping on a zero divisor or on
// INT_MIN / -1.
template <typename T>
inline T CheckedDiv(T a, T b) {
    if (b == 0) RaiseError("Division by zero");
    if constexpr (std::is_signed_v<T>) {
        if (a == std::numeric_limits<T>::min() && b == T(-1)) RaiseIntegerOverflow();
    }
    return a / b;
}

template <typename T>
inline T CheckedMod(T a, T b) {
    if (b == 0) RaiseError("Division by zero");
    if constexpr (std::is_signed_v<T>) {
        if (b == T(-1)) return 0;
    }
    return a % b;
}

}  // namespace kavrin

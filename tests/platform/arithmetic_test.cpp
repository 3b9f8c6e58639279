/*
 * Checks the platform arithmetic helpers. Checked integer operations throw EKavrin "Integer
 * overflow". Round ties to even and yields kIntegerIndefinite for NaN, infinity and out-of-range
 * values. On x86, the fp53 operations must match, bit for bit, the x87 unit run at 53-bit
 * precision. TObjectList must reject bad indices with a message that names the index.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "platform/checked.h"
#include "platform/error.h"
#include "platform/object_list.h"
#include "platform/rounding.h"

namespace kavrin {
namespace {

TEST(Checked, RaisesIntegerOverflow) {
    // 46340 squared is 2147395600, which fits under INT32_MAX (2147483647). 46341 squared is
    // 2147488281, which does not.
    EXPECT_EQ(CheckedMul<int32_t>(46340, 46340), 2147395600);
    try {
        CheckedMul<int32_t>(46341, 46341);
        FAIL();
    } catch (const EKavrin& e) {
        EXPECT_STREQ(e.what(), "Integer overflow");
    }
    EXPECT_THROW(CheckedSub<uint32_t>(0, 1), EKavrin);
    EXPECT_THROW(CheckedAdd<int64_t>(INT64_MAX, 1), EKavrin);
    EXPECT_THROW(CheckedDiv<int32_t>(1, 0), EKavrin);
    // INT32_MIN / -1 would be 2147483648, one past INT32_MAX.
    EXPECT_THROW(CheckedDiv<int32_t>(INT32_MIN, -1), EKavrin);
    EXPECT_THROW((CheckedCast<int32_t, int64_t>(int64_t{1} << 40)), EKavrin);
}

TEST(Rounding, TiesToEvenAndIndefinite) {
    struct Case { long double v; int64_t r; };
    // Exact halves go to the even neighbour: 2.5 gives 2, 12.5 gives 12 and -1.5 gives -2.
    const Case cases[] = {{0.5L, 0}, {1.5L, 2}, {2.5L, 2}, {-0.5L, 0}, {-1.5L, -2}, {8734.9999L, 8735},
                          {12.5L, 12}, {-123.4L, -123}};
    for (const auto& c : cases) EXPECT_EQ(Round(c.v), c.r) << static_cast<double>(c.v);
    EXPECT_EQ(Round(std::numeric_limits<long double>::quiet_NaN()), kIntegerIndefinite);
    EXPECT_EQ(Round(std::numeric_limits<long double>::infinity()), kIntegerIndefinite);
    // 1e30 lies beyond the int64 range.
    EXPECT_EQ(Round(1e30L), kIntegerIndefinite);
    EXPECT_EQ(Round32(std::nan("")), 0);  // low 32 bits of the indefinite value
    EXPECT_EQ(Trunc(-2.9L), -2);
    // Round32 keeps the low 32 bits, so 2^32 + 5 gives 5.
    EXPECT_EQ(Round32(4294967296.0L + 5), 5);
}

#if defined(__x86_64__) || defined(__i386__)
// The floating-point unit itself with its precision control at 53 bits: the
// reference the fp53 operations must agree with bit for bit. The operations
// are opaque calls between the control word switches, so the compiler
// cannot move them out.
enum class Op { Add, Sub, Mul, Div };

[[gnu::noipa]] long double UnitOp(Op op, long double a, long double b) {
    switch (op) {
        case Op::Add: return a + b;
        case Op::Sub: return a - b;
        case Op::Mul: return a * b;
        case Op::Div: return a / b;
    }
    return 0;
}

long double UnitAt53(Op op, long double a, long double b) {
    uint16_t saved = 0;
    asm volatile("fnstcw %0" : "=m"(saved) : : "memory");
    // Bits 8 and 9 of the x87 control word are precision control, and 0x200 selects the 53-bit
    // significand. All other bits keep their saved values.
    const uint16_t at53 = static_cast<uint16_t>((saved & ~0x300) | 0x200);
    asm volatile("fldcw %0" : : "m"(at53) : "memory");
    const long double r = UnitOp(op, a, b);
    // Restoring the saved word returns later code to the caller's precision.
    asm volatile("fldcw %0" : : "m"(saved) : "memory");
    return r;
}

long double Fp53(Op op, long double a, long double b) {
    switch (op) {
        case Op::Add: return fp53::Add(a, b);
        case Op::Sub: return fp53::Sub(a, b);
        case Op::Mul: return fp53::Mul(a, b);
        case Op::Div: return fp53::Div(a, b);
    }
    return 0;
}

bool SameBits(long double a, long double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    // Only the 10 bytes of the 80-bit extended value are compared; any bytes beyond them in the
    // long double are ignored. Any two NaNs count as equal.
    return std::memcmp(&a, &b, 10) == 0;
}

// A value with a random 64-bit significand.
long double RandomExtended(std::mt19937_64& rng, int minExp, int maxExp) {
    // Setting the top bit keeps the significand normalised. Scaling by e - 63 then puts |v| in
    // [2^e, 2^(e+1)); for example, a significand of 2^63 gives exactly 2^e.
    const uint64_t bits = rng() | (uint64_t{1} << 63);
    const int e = std::uniform_int_distribution<int>(minExp, maxExp)(rng);
    const long double v = std::ldexp(static_cast<long double>(bits), e - 63);
    return (rng() & 1) ? -v : v;
}

TEST(Fp53, AgreesWithTheUnitAtDoublePrecision) {
    std::mt19937_64 rng(20261214);
    // This counts inputs where rounding the extended result to double differs from the unit's
    // direct 53-bit result. The final EXPECT_GT requires enough such inputs.
    int doubleRoundings = 0;  // cases where 64 bits and then 53 would differ
    for (Op op : {Op::Add, Op::Sub, Op::Mul, Op::Div}) {
        for (int i = 0; i < 200000; ++i) {
            long double a, b;
            switch (i % 4) {
                case 0:  // full 64-bit significands
                    a = RandomExtended(rng, -20, 20);
                    b = RandomExtended(rng, -20, 20);
                    break;
                case 1:  // a Double and an Extended, as pi times an angle
                    a = static_cast<double>(RandomExtended(rng, -10, 10));
                    b = RandomExtended(rng, -3, 3);
                    break;
                case 2:  // 64-bit integers beyond a Double's exact range
                    // b is at least 1, so the division case never divides by zero.
                    a = static_cast<long double>(static_cast<int64_t>(rng() >> 1) >> (rng() % 12));
                    b = static_cast<long double>(static_cast<int64_t>(rng() >> (2 + rng() % 40)) + 1);
                    break;
                default:  // close operands, for cancellation
                    a = RandomExtended(rng, 0, 1);
                    // b is a's neighbour one unit in the last place above or below, with a random
                    // sign, so either Add or Sub cancels nearly all bits.
                    b = std::nextafterl(a, (rng() & 1) ? HUGE_VALL : 0.0L) * ((rng() & 1) ? 1 : -1);
                    break;
            }
            const long double want = UnitAt53(op, a, b);
            ASSERT_TRUE(SameBits(Fp53(op, a, b), want))
                << static_cast<int>(op) << " " << static_cast<double>(a) << " " << static_cast<double>(b);
            if (!SameBits(static_cast<long double>(static_cast<double>(UnitOp(op, a, b))), want)) ++doubleRoundings;
        }
    }
    // The test set holds cases that rounding to 64 bits first gets wrong.
    EXPECT_GT(doubleRoundings, 50);
}

TEST(Fp53, SpecialValuesPassThrough) {
    const long double inf = HUGE_VALL;
    EXPECT_TRUE(std::isnan(fp53::Div(0.0L, 0.0L)));
    EXPECT_EQ(fp53::Div(1.0L, 0.0L), inf);
    EXPECT_EQ(fp53::Div(1.0L, inf), 0.0L);
    EXPECT_TRUE(std::isnan(fp53::Sub(inf, inf)));
    EXPECT_EQ(fp53::Mul(0.0L, 3.0L), 0.0L);
    // The Extended exponent range is kept, as in the unit's registers.
    EXPECT_EQ(fp53::Mul(1e300L, 1e300L), UnitAt53(Op::Mul, 1e300L, 1e300L));
    EXPECT_TRUE(std::isfinite(fp53::Mul(1e300L, 1e300L)));
}
#endif

TEST(ObjectList, IndexErrorsAndOrder) {
    TObjectList<int> list;
    try {
        list.Get(0);
        FAIL();
    } catch (const EKavrin& e) {
        EXPECT_STREQ(e.what(), "List index out of bounds (0)");
    }
    for (int i = 0; i < 3; ++i) list.Add(std::make_unique<int>(i));
    // Deleting index 0 shifts the rest down to 1 and 2. With two items left, index 2 is out of
    // bounds.
    list.Delete(0);
    EXPECT_EQ(list.Get(0), 1);
    EXPECT_EQ(list.Get(1), 2);
    EXPECT_THROW(list.Delete(2), EKavrin);
    EXPECT_THROW(list.Get(-1), EKavrin);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
}

}  // namespace
}  // namespace kavrin

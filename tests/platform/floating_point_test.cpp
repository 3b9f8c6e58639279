#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/floating_point.h"
#include "test_support.h"

namespace kavrin {
namespace {

// The settings fegetenv reports: x87 control word, x87 flags (exceptions,
// stack fault, error summary), x87 tags and MXCSR.
struct Settings {
    unsigned control, flags, tags, mxcsr;
    bool operator==(const Settings&) const = default;
};

Settings Now() {
    std::fenv_t e;
    std::fegetenv(&e);
    return {e.__control_word, e.__status_word & 0xFFu, e.__tags, e.__mxcsr};
}

// Operands the compiler cannot fold.
volatile double gZero = 0.0;
volatile double gOne = 1.0;
volatile double gLarge = DBL_MAX;
volatile long double gZeroX = 0.0L;
volatile long double gOneX = 1.0L;
volatile long double gThreeX = 3.0L;

// Results go to memory, so that no operation is dropped as unused.
volatile long double gResult;
template <typename T>
T Kept(T v) {
    gResult = v;
    return v;
}

double DoubleZeroByZero() { return Kept(gZero / gZero); }
double DoubleOneByZero() { return Kept(gOne / gZero); }
double DoubleOverflow() { return Kept(gLarge * 4.0); }
double DoubleRootOfMinusOne() { return Kept(std::sqrt(-gOne)); }
long double ExtendedZeroByZero() { return Kept(gZeroX / gZeroX); }

TEST(FloatingPointFrame, TrappedExceptionsFailInsteadOfSignalling) {
    struct Case {
        double (*work)();
        int exception;
        const char* message;
    };
    const Case cases[] = {
        {DoubleZeroByZero, FE_INVALID, "Invalid floating point operation"},
        {DoubleRootOfMinusOne, FE_INVALID, "Invalid floating point operation"},
        {DoubleOneByZero, FE_DIVBYZERO, "Floating point division by zero"},
        {DoubleOverflow, FE_OVERFLOW, "Floating point overflow"},
    };
    test::HostTraps traps(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
    const Settings before = Now();
    for (const Case& c : cases) {
        {
            FloatingPointFrame fp;
            EXPECT_EQ(TrappedExceptions(), 0);
            c.work();
            EXPECT_EQ(TrappedExceptions() & ~FE_INEXACT, c.exception);
            EXPECT_EQ(test::ErrorOf(RaiseOnHostTrap), c.message);
        }
        EXPECT_EQ(Now(), before) << c.message;
    }
    // Outside a frame nothing is pending to report.
    EXPECT_EQ(TrappedExceptions(), 0);
    EXPECT_EQ(test::ErrorOf(RaiseOnHostTrap), "");
}

TEST(FloatingPointFrame, MaskedExceptionsAreNoFailure) {
    test::HostTraps traps(FE_OVERFLOW);
    const Settings before = Now();
    {
        FloatingPointFrame fp;
        EXPECT_TRUE(std::isnan(DoubleZeroByZero()));
        EXPECT_TRUE(std::isinf(DoubleOneByZero()));
        EXPECT_TRUE(std::isnan(ExtendedZeroByZero()));
        EXPECT_EQ(TrappedExceptions(), 0);
        EXPECT_EQ(test::ErrorOf(RaiseOnHostTrap), "");
    }
    EXPECT_EQ(Now(), before);
}

// The host's flags stay as they were: those it had stay set, and those the
// work raised do not reach it.
TEST(FloatingPointFrame, HostFlagsKeptAndNoneAdded) {
    test::HostTraps traps(FE_DIVBYZERO);
    std::feraiseexcept(FE_INVALID | FE_UNDERFLOW);
    const Settings before = Now();
    {
        FloatingPointFrame fp;
        EXPECT_EQ(TrappedExceptions(), 0);  // the host's own flags are not the work's
        DoubleZeroByZero();
        DoubleOverflow();
        ExtendedZeroByZero();
        EXPECT_EQ(TrappedExceptions(), 0);
    }
    EXPECT_EQ(Now(), before);
    EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), FE_INVALID | FE_UNDERFLOW);
}

// The work runs under the host's rounding and x87 precision.
TEST(FloatingPointFrame, RoundingAndPrecisionAreTheHosts) {
    test::HostTraps traps(FE_INVALID);
    std::fesetround(FE_UPWARD);
    std::fenv_t e;
    std::fegetenv(&e);
    e.__control_word = static_cast<unsigned short>((e.__control_word & ~0x300u) | 0x200u);  // 53-bit x87
    std::fesetenv(&e);
    const Settings before = Now();
    {
        FloatingPointFrame fp;
        EXPECT_EQ(std::fegetround(), FE_UPWARD);
        EXPECT_EQ(_MM_GET_ROUNDING_MODE(), _MM_ROUND_UP);
        const long double third = gOneX / gThreeX;
        EXPECT_EQ(static_cast<double>(third), third);  // carried at 53 bits
    }
    EXPECT_EQ(Now(), before);
}

// Each unit traps by its own masks: double work by MXCSR, long double work
// by the x87 control word.
TEST(FloatingPointFrame, EachUnitByItsOwnMasks) {
    test::HostTraps none(0);
    {
        _mm_setcsr(_mm_getcsr() & ~_MM_MASK_INVALID);  // SSE only
        const Settings before = Now();
        {
            FloatingPointFrame fp;
            ExtendedZeroByZero();
            EXPECT_EQ(TrappedExceptions(), 0);
            DoubleZeroByZero();
            EXPECT_EQ(TrappedExceptions(), FE_INVALID);
            EXPECT_TRUE(HostTrapsInDouble(FE_INVALID));
        }
        EXPECT_EQ(Now(), before);
        _mm_setcsr(_mm_getcsr() | _MM_MASK_INVALID);
    }
    {
        std::fenv_t e;  // x87 only
        std::fegetenv(&e);
        e.__control_word = static_cast<unsigned short>(e.__control_word & ~FE_INVALID);
        std::fesetenv(&e);
        const Settings before = Now();
        {
            FloatingPointFrame fp;
            DoubleZeroByZero();
            EXPECT_EQ(TrappedExceptions(), 0);
            EXPECT_FALSE(HostTrapsInDouble(FE_INVALID));
            ExtendedZeroByZero();
            EXPECT_EQ(TrappedExceptions(), FE_INVALID);
        }
        EXPECT_EQ(Now(), before);
    }
}

// A frame inside another leaves the environment and the flags to the outer
// one, so nothing the inner work raised is lost.
TEST(FloatingPointFrame, InnerFrameLeavesAllToTheOuter) {
    test::HostTraps traps(FE_DIVBYZERO);
    const Settings before = Now();
    {
        FloatingPointFrame outer;
        {
            FloatingPointFrame inner;
            DoubleOneByZero();
            EXPECT_EQ(TrappedExceptions(), FE_DIVBYZERO);
        }
        EXPECT_EQ(TrappedExceptions(), FE_DIVBYZERO);
        EXPECT_TRUE(HostTrapsInDouble(FE_DIVBYZERO));
    }
    EXPECT_EQ(Now(), before);
}

TEST(FloatingPointFrame, HostTrapsInDoubleOutsideAFrame) {
    EXPECT_FALSE(HostTrapsInDouble(FE_INVALID | FE_DIVBYZERO));
    test::HostTraps traps(FE_DIVBYZERO);
    EXPECT_TRUE(HostTrapsInDouble(FE_INVALID | FE_DIVBYZERO));
    EXPECT_FALSE(HostTrapsInDouble(FE_INVALID));
}

}  // namespace
}  // namespace kavrin

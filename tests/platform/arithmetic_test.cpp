#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/checked.h"
#include "platform/error.h"
#include "platform/object_list.h"
#include "platform/rounding.h"

namespace kavrin {
namespace {

TEST(Checked, RaisesIntegerOverflow) {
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
    EXPECT_THROW(CheckedDiv<int32_t>(INT32_MIN, -1), EKavrin);
    EXPECT_THROW((CheckedCast<int32_t, int64_t>(int64_t{1} << 40)), EKavrin);
}

TEST(Rounding, TiesToEvenAndIndefinite) {
    struct Case { long double v; int64_t r; };
    const Case cases[] = {{0.5L, 0}, {1.5L, 2}, {2.5L, 2}, {-0.5L, 0}, {-1.5L, -2}, {8734.9999L, 8735},
                          {12.5L, 12}, {-123.4L, -123}};
    for (const auto& c : cases) EXPECT_EQ(Round(c.v), c.r) << static_cast<double>(c.v);
    EXPECT_EQ(Round(std::numeric_limits<long double>::quiet_NaN()), kIntegerIndefinite);
    EXPECT_EQ(Round(std::numeric_limits<long double>::infinity()), kIntegerIndefinite);
    EXPECT_EQ(Round(1e30L), kIntegerIndefinite);
    EXPECT_EQ(Round32(std::nan("")), 0);  // low 32 bits of the indefinite value
    EXPECT_EQ(Trunc(-2.9L), -2);
    EXPECT_EQ(Round32(4294967296.0L + 5), 5);
}

TEST(ObjectList, IndexErrorsAndOrder) {
    TObjectList<int> list;
    try {
        list.Get(0);
        FAIL();
    } catch (const EKavrin& e) {
        EXPECT_STREQ(e.what(), "List index out of bounds (0)");
    }
    for (int i = 0; i < 3; ++i) list.Add(std::make_unique<int>(i));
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

/*
 * Checks TFormIdentifier without any image: an empty set reports zero templates and results and
 * raises EKavrin for any index, a file that cannot be read leaves the set as it was, and
 * CompareResults orders two results by their confidence.
 */
#include "identification/form_identifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavrin {
namespace {

TEST(FormIdentifier, NewSetIsEmpty) {
    TFormIdentifier set;
    EXPECT_EQ(set.GetTemplateCount(), 0);
    EXPECT_EQ(set.GetResultCount(), 0);
    EXPECT_THROW(set.GetTemplate(0), EKavrin);
    EXPECT_THROW(set.GetResult(0), EKavrin);
    EXPECT_THROW(set.DeleteTemplate(0), EKavrin);
    set.ClearTemplates();
    set.ClearResults();
    EXPECT_FALSE(set.FAllowRotation || set.FFindOffsets || set.FFindScale);
}

TEST(FormIdentifier, AddFromMissingFileLeavesTheSetUnchanged) {
    TFormIdentifier set;
    EXPECT_THROW(set.AddTemplateFromFile("/nonexistent/kavrin/page.tif", 0, "a", 1, true), EKavrin);
    EXPECT_EQ(set.GetTemplateCount(), 0);
}

TEST(FormIdentifier, CompareResults) {
    TFormIdentified a, b;
    struct Case { double x, y; int r; };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Lower confidence first gives -1, higher gives 1 and equal gives 0; a NaN on either side
    // gives -1, so the answer is -1 whichever way round the pair is passed.
    for (const auto& c : {Case{50, 80, -1}, Case{80, 50, 1}, Case{70, 70, 0}, Case{nan, 1, -1}, Case{1, nan, -1}}) {
        a.FConfidence = c.x;
        b.FConfidence = c.y;
        EXPECT_EQ(TFormIdentifier::CompareResults(a, b), c.r);
    }
}

}  // namespace
}  // namespace kavrin

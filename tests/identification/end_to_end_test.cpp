// Identification through the exported functions, as a host uses them: a set
// of ten synthetic forms added from G4 TIFF files, then scanned pages of
// those forms (skewed, turned, rescanned at 200 dpi, in a dark frame, with
// salt-and-pepper noise, shifted) written by ImageMagick as G4 TIFF, PNG,
// JPEG and BMP, each identified by file, and one by an in-memory bitmap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "identification/forms.h"
#include "image/dib.h"
#include "kavrin.h"
#include "readers/fixtures.h"

namespace kavrin {
namespace {

using test::Form;
using test::Page;
using test::Scan;

constexpr int kForms = 10;

std::string WritePage(const Page& p, const std::string& name) {
    return test::WritePbm(name + ".pbm", p.width, p.height, [&](uint32_t x, uint32_t y) { return p.At(x, y); });
}

enum class Format { G4Tiff, Png, Jpeg, Bmp };

std::string Encode(const std::string& pbm, int dpi, Format f, const std::string& name) {
    const std::string in = "'" + pbm + "' -density " + std::to_string(dpi) + " -units PixelsPerInch ";
    switch (f) {
        case Format::G4Tiff: return test::Convert(in + "-compress Group4", name + ".tif");
        case Format::Png: return test::Convert(in, name + ".png");
        case Format::Jpeg: return test::Convert(in + "-colorspace Gray -quality 85", name + ".jpg");
        case Format::Bmp: {
            const std::string out = test::FixturePath(name + ".bmp");
            test::Run("convert-im6.q16 " + in + "-type bilevel 'BMP3:" + out + "'");
            return out;
        }
    }
    return "";
}

int32_t Measure(KAVRIN_SESSION s, int32_t m) {
    int32_t v = -12345;
    EXPECT_EQ(KAVRIN_GetResult(s, m, &v), 4) << m;
    return v;
}

class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        session_ = KAVRIN_Init(nullptr, nullptr);
        ASSERT_NE(session_, nullptr);
        for (int k = 0; k < kForms; ++k) {
            const Page clean = test::ScanForm(test::MakeForm(k), Scan{});
            const std::string file = Encode(WritePage(clean, "form" + std::to_string(k)), 300, Format::G4Tiff,
                                            "form" + std::to_string(k));
            ASSERT_EQ(KAVRIN_AddFile(session_, file.c_str(), 0, ("form " + std::to_string(k)).c_str(), 100 + k), k);
        }
    }
    static void TearDownTestSuite() {
        KAVRIN_Done(session_);
        session_ = nullptr;
    }
    static KAVRIN_SESSION session_;
};
KAVRIN_SESSION EndToEnd::session_ = nullptr;

struct PageCase {
    const char* what;
    int form;
    Scan scan;
    Format format;
    bool rotation;
    bool offsets;
    int32_t orientation;
    double skewTolerance;  // degrees
};

// Skew is measured along staircase lines of whole-pixel segments; at 3 to
// 4 degrees neighbouring candidate slopes share one segment length and the
// measure gets coarser than the 0.09-degree grid of small angles.
constexpr double kSmallSkewTolerance = 0.1;
constexpr double kLargeSkewTolerance = 0.15;
constexpr double kNoisySkewTolerance = 0.25;
// A dark frame is straight whatever the paper's skew and holds the
// measure near 0: only identity, orientation and the paper's rectangle are
// checked there.
constexpr double kFramed = 99;

TEST_F(EndToEnd, ScannedPagesAreIdentified) {
    const PageCase cases[] = {
        {"skewed +4", 0, {.degrees = 4.0}, Format::G4Tiff, false, false, 0, kLargeSkewTolerance},
        {"skewed -4", 1, {.degrees = -4.0}, Format::Png, false, false, 0, kLargeSkewTolerance},
        {"turned 180", 2, {.turned180 = true}, Format::Bmp, true, false, 180, kSmallSkewTolerance},
        {"200 dpi", 3, {.dpi = 200, .degrees = 1.5}, Format::Jpeg, false, false, 0, kSmallSkewTolerance},
        {"dark border", 4, {.degrees = -2.0, .border = 60}, Format::G4Tiff, false, false, 0, kFramed},
        {"noise", 5, {.degrees = 2.5, .noise = 0.002, .seed = 5}, Format::Png, false, false, 0,
         kNoisySkewTolerance},
        {"noise, turned", 6, {.degrees = -1.0, .turned180 = true, .noise = 0.002, .seed = 6}, Format::Bmp, true,
         false, 180, kNoisySkewTolerance},
        {"jpeg", 7, {.degrees = -3.2}, Format::Jpeg, true, false, 0, kLargeSkewTolerance},
        {"clean", 8, {}, Format::G4Tiff, true, true, 0, kSmallSkewTolerance},
        {"slight skew", 9, {.degrees = 0.7}, Format::Bmp, false, false, 0, kSmallSkewTolerance},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Page page = test::ScanForm(test::MakeForm(c.form), c.scan);
        const std::string name = std::string("page-") + std::to_string(c.form);
        const std::string file = Encode(WritePage(page, name), c.scan.dpi, c.format, name);
        ASSERT_EQ(KAVRIN_ProcessFile(session_, file.c_str(), 0, c.rotation, c.offsets, 0), 1);
        EXPECT_EQ(Measure(session_, KAVRIN_rmTemplateIndex), c.form);
        EXPECT_EQ(Measure(session_, KAVRIN_rmOrientation), c.orientation);
        if (c.skewTolerance != kFramed) {
            EXPECT_NEAR(Measure(session_, KAVRIN_rmSkew) / 100.0, c.scan.degrees, c.skewTolerance);
        }
        EXPECT_GT(Measure(session_, KAVRIN_rmConfidence), 0);
        const int32_t ratio = c.scan.dpi == 200 ? 67 : 100;
        EXPECT_EQ(Measure(session_, KAVRIN_rmXRatio), ratio);
        EXPECT_EQ(Measure(session_, KAVRIN_rmYRatio), ratio);
        if (c.scan.border > 0) {
            // The paper inside the frame.
            EXPECT_NEAR(Measure(session_, KAVRIN_rmLeft), c.scan.border, 12);
            EXPECT_NEAR(Measure(session_, KAVRIN_rmTop), c.scan.border, 12);
            EXPECT_NEAR(Measure(session_, KAVRIN_rmRight), page.width - c.scan.border - 1, 12);
            EXPECT_NEAR(Measure(session_, KAVRIN_rmBottom), page.height - c.scan.border - 1, 12);
        }
    }
}

TEST_F(EndToEnd, ShiftedPageReportsItsOffset) {
    for (const auto& [dx, dy] : {std::pair{24, -18}, {-40, 33}}) {
        const Page page = test::ScanForm(test::MakeForm(3), Scan{.shiftX = dx, .shiftY = dy});
        const std::string file = Encode(WritePage(page, "shifted"), 300, Format::Png, "shifted");
        ASSERT_EQ(KAVRIN_ProcessFile(session_, file.c_str(), 0, 0, 1, 0), 1);
        EXPECT_EQ(Measure(session_, KAVRIN_rmTemplateIndex), 3);
        EXPECT_NEAR(Measure(session_, KAVRIN_rmXOffset), dx, 2);
        EXPECT_NEAR(Measure(session_, KAVRIN_rmYOffset), dy, 2);
        EXPECT_EQ(Measure(session_, KAVRIN_rmXScale), 0);
        EXPECT_EQ(Measure(session_, KAVRIN_rmYScale), 0);
    }
}

// The in-memory path: a packed DIB in the caller's block, left as it was.
TEST_F(EndToEnd, InMemoryPageLeavesTheCallersBlock) {
    const Page page = test::ScanForm(test::MakeForm(7), Scan{.degrees = -1.25});
    TDIB dib;
    dib.CreateDIB(page.width, page.height, pf1bit, 300, 300);
    for (int32_t y = 0; y < page.height; ++y)
        for (int32_t x = 0; x < page.width; ++x) dib.SetPixel1(x, y, page.At(x, y));
    const HGLOBAL h = dib.GetHandle();
    const size_t size = GlobalSize(h);
    std::vector<uint8_t> before(size);
    std::memcpy(before.data(), GlobalLock(h), size);
    GlobalUnlock(h);

    ASSERT_EQ(KAVRIN_ProcessImage(session_, h, 0, 0, 0), 1);
    EXPECT_EQ(Measure(session_, KAVRIN_rmTemplateIndex), 7);
    EXPECT_NEAR(Measure(session_, KAVRIN_rmSkew), -125, 10);
    EXPECT_EQ(std::memcmp(before.data(), GlobalLock(h), size), 0);
    GlobalUnlock(h);

    // A set saved and loaded again identifies the same way.
    const std::string path = test::FixturePath("forms.set");
    ASSERT_EQ(KAVRIN_Save(session_, path.c_str()), kForms);
    KAVRIN_SESSION other = KAVRIN_Init("", "");
    ASSERT_EQ(KAVRIN_Load(other, path.c_str()), kForms);
    ASSERT_EQ(KAVRIN_ProcessImage(other, h, 0, 0, 0), 1);
    for (int32_t m = 0; m < 14; ++m) EXPECT_EQ(Measure(other, m), Measure(session_, m)) << m;
    char name[16] = {};
    int32_t value = 0;
    EXPECT_EQ(KAVRIN_GetTemplateInfo(other, 7, name, &value), 6);
    EXPECT_STREQ(name, "form 7");
    EXPECT_EQ(value, 107);
    KAVRIN_Done(other);
}

}  // namespace
}  // namespace kavrin

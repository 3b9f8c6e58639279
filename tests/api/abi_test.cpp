// The integer and string arguments of the exports at their extremes: file
// names that name no readable file, page numbers below zero or far past the
// last page, measures outside 0..13 and option flags of any value. Every
// call gives its documented result (-1 on failure, 0 or 4 from
// KAVRIN_GetResult) and the session stays usable.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kavrin.h"
#include "readers/fixtures.h"

namespace {

using kavrin::test::Convert;
using kavrin::test::FixtureDir;
using kavrin::test::FixturePath;
using kavrin::test::Run;

struct Session {
    KAVRIN_SESSION s = KAVRIN_Init(nullptr, nullptr);
    ~Session() { KAVRIN_Done(s); }
};

// A small form: black bars on white at 100 dpi, sized per page so that the
// pages of one file can be told apart by their templates' shapes.
std::string Form(const std::string& name, int w, int h) {
    return Convert("-size " + std::to_string(w) + "x" + std::to_string(h) +
                       " xc:white -fill black -draw 'rectangle 5,5 " + std::to_string(w - 6) +
                       ",12' -draw 'rectangle 10,40 " + std::to_string(w / 2) + "," + std::to_string(h - 20) +
                       "' -units PixelsPerInch -density 100 -type bilevel -depth 1",
                   name);
}

struct Files {
    std::string png, tiff3, pdf2;
};

const Files& Fixtures() {
    static const Files files = [] {
        Files f;
        f.png = Form("abi_form.png", 120, 160);
        const std::string a = Form("abi_a.tif", 120, 160), b = Form("abi_b.tif", 160, 120),
                          c = Form("abi_c.tif", 140, 140);
        f.tiff3 = FixturePath("abi_three.tif");
        Run("tiffcp -c packbits '" + a + "' '" + b + "' '" + c + "' '" + f.tiff3 + "'");
        f.pdf2 = FixturePath("abi_two.pdf");
        Run("img2pdf -o '" + f.pdf2 + "' '" + f.png + "' '" + Form("abi_p2.png", 160, 120) + "'");
        return f;
    }();
    return files;
}

// Names that open nothing readable.
std::vector<std::pair<std::string, std::string>> BadNames() {
    std::string garbage;
    for (int i = 1; i < 256; ++i)
        if (i != '/') garbage.push_back(static_cast<char>(i));  // every byte but NUL and the separator
    return {
        {"empty", ""},
        {"garbage bytes", garbage},
        {"garbage in a missing folder", "/nonexistent-kavrin/" + garbage.substr(0, 100)},
        {"very long", std::string(5000, 'a')},
        {"very long path", "/" + std::string(2000, 'b') + "/" + std::string(3000, 'c')},
        {"root folder", "/"},
        {"a folder", FixtureDir()},
        {"missing file", FixtureDir() + "/no-such-file.tif"},
        {"trailing separator", Fixtures().png + "/"},
    };
}

TEST(Abi, FileNamesThatNameNoReadableFile) {
    Session session;
    ASSERT_NE(session.s, nullptr);
    ASSERT_EQ(KAVRIN_AddFile(session.s, Fixtures().png.c_str(), 0, "form", 7), 0);
    ASSERT_EQ(KAVRIN_ProcessFile(session.s, Fixtures().png.c_str(), 0, 0, 0, 0), 1);
    int32_t before = -5;
    ASSERT_EQ(KAVRIN_GetResult(session.s, KAVRIN_rmTemplateIndex, &before), 4);

    for (const auto& [what, name] : BadNames()) {
        SCOPED_TRACE(what);
        EXPECT_EQ(KAVRIN_AddFile(session.s, name.c_str(), 0, "x", 0), -1);
        EXPECT_EQ(KAVRIN_ProcessFile(session.s, name.c_str(), 0, 1, 1, 1), -1);
        EXPECT_EQ(KAVRIN_Load(session.s, name.c_str()), -1);
        // Nothing changed: the set and the last result stand.
        EXPECT_EQ(KAVRIN_Count(session.s), 1);
        int32_t v = -5;
        EXPECT_EQ(KAVRIN_GetResult(session.s, KAVRIN_rmTemplateIndex, &v), 4);
        EXPECT_EQ(v, before);
    }
    // A null name is the empty string.
    EXPECT_EQ(KAVRIN_AddFile(session.s, nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(KAVRIN_ProcessFile(session.s, nullptr, 0, 0, 0, 0), -1);
    EXPECT_EQ(KAVRIN_Load(session.s, nullptr), -1);
    EXPECT_EQ(KAVRIN_Save(session.s, nullptr), -1);

    // Saving to a name that cannot be created.
    for (const std::string& name :
         {std::string(), std::string("/"), FixtureDir(), std::string(5000, 'a'), std::string("/nonexistent-kavrin/set.kset")}) {
        SCOPED_TRACE(name.substr(0, 40));
        EXPECT_EQ(KAVRIN_Save(session.s, name.c_str()), -1);
    }
    EXPECT_EQ(KAVRIN_Count(session.s), 1);
}

// Page numbers: a TIFF fails for a negative number or one at or past its
// page count (65536 and beyond included: the number is not folded into 16
// bits), as a PDF does for a number outside its images; other formats
// ignore the number.
TEST(Abi, PageIndexAtTheExtremes) {
    const Files& f = Fixtures();
    struct Case {
        const char* what;
        std::string file;
        int32_t page;
        int32_t added;  // KAVRIN_AddFile's result on an empty set
    };
    const Case cases[] = {
        {"tiff first page", f.tiff3, 0, 0},
        {"tiff last page", f.tiff3, 2, 0},
        {"tiff past the last page", f.tiff3, 3, -1},
        {"tiff -1", f.tiff3, -1, -1},
        {"tiff 65535", f.tiff3, 65535, -1},
        {"tiff 65536", f.tiff3, 65536, -1},
        {"tiff 65537", f.tiff3, 65537, -1},
        {"tiff INT_MIN", f.tiff3, INT_MIN, -1},
        {"tiff INT_MAX", f.tiff3, INT_MAX, -1},
        {"pdf second image", f.pdf2, 1, 0},
        {"pdf past the last image", f.pdf2, 2, -1},
        {"pdf -1", f.pdf2, -1, -1},
        {"pdf INT_MIN", f.pdf2, INT_MIN, -1},
        {"pdf INT_MAX", f.pdf2, INT_MAX, -1},
        {"png ignores -1", f.png, -1, 0},
        {"png ignores INT_MIN", f.png, INT_MIN, 0},
        {"png ignores INT_MAX", f.png, INT_MAX, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session session;
        EXPECT_EQ(KAVRIN_AddFile(session.s, c.file.c_str(), c.page, "p", 0), c.added);
        EXPECT_EQ(KAVRIN_Count(session.s), c.added < 0 ? 0 : 1);
        // Against its own template, or against none: one result or none.
        const int32_t found = KAVRIN_ProcessFile(session.s, c.file.c_str(), c.page, 0, 0, 0);
        EXPECT_EQ(found, c.added < 0 ? -1 : 1);
    }

    // Each page of its own.
    auto widthOf = [&](int32_t page) {
        Session session;
        if (KAVRIN_AddFile(session.s, f.tiff3.c_str(), page, "p", 0) != 0) return -1;
        if (KAVRIN_ProcessFile(session.s, f.tiff3.c_str(), page, 0, 0, 0) != 1) return -1;
        int32_t right = -1;
        KAVRIN_GetResult(session.s, KAVRIN_rmRight, &right);
        return right;
    };
    EXPECT_NE(widthOf(0), -1);
    EXPECT_NE(widthOf(1), -1);
    EXPECT_NE(widthOf(1), widthOf(0));
}

TEST(Abi, IndexAndMeasureOutOfRange) {
    Session session;
    const int32_t indices[] = {-1, 1, 2, INT_MIN, INT_MAX};
    const int32_t outside[] = {-1, 14, 15, 100, INT_MIN, INT_MAX};

    // No result yet: a measure 0..13 with a place to write fails and writes
    // nothing; without one it answers 4; any other measure answers 0.
    for (int32_t m = 0; m <= 13; ++m) {
        int32_t v = 12345;
        EXPECT_EQ(KAVRIN_GetResult(session.s, m, &v), -1) << m;
        EXPECT_EQ(v, 12345);
        EXPECT_EQ(KAVRIN_GetResult(session.s, m, nullptr), 4) << m;
        EXPECT_EQ(KAVRIN_GetResult(nullptr, m, nullptr), 4) << m;
    }
    for (int32_t m : outside) {
        int32_t v = 12345;
        EXPECT_EQ(KAVRIN_GetResult(session.s, m, &v), 0) << m;
        EXPECT_EQ(KAVRIN_GetResult(nullptr, m, &v), 0) << m;
        EXPECT_EQ(v, 12345);
    }

    ASSERT_EQ(KAVRIN_AddFile(session.s, Fixtures().png.c_str(), 0, "form", 3), 0);
    ASSERT_EQ(KAVRIN_ProcessFile(session.s, Fixtures().png.c_str(), 0, 0, 0, 0), 1);
    for (int32_t m = 0; m <= 13; ++m) {
        int32_t v = 12345;
        EXPECT_EQ(KAVRIN_GetResult(session.s, m, &v), 4) << m;
    }
    for (int32_t m : outside) {
        int32_t v = 12345;
        EXPECT_EQ(KAVRIN_GetResult(session.s, m, &v), 0) << m;
        EXPECT_EQ(v, 12345);
    }
    for (int32_t i : indices) {
        SCOPED_TRACE(i);
        char name[8] = "xxxxxxx";
        int32_t value = 999;
        EXPECT_EQ(KAVRIN_GetTemplateInfo(session.s, i, name, &value), -1);
        EXPECT_STREQ(name, "xxxxxxx");
        EXPECT_EQ(value, 999);
        EXPECT_EQ(KAVRIN_Delete(session.s, i), -1);
        EXPECT_EQ(KAVRIN_Count(session.s), 1);
    }
}

// Any nonzero flag is true: every value gives the result that 1 gives.
TEST(Abi, FlagsOfAnyValue) {
    // The page is the template shifted, so offsets and scale have work.
    const std::string page = Convert("'" + Fixtures().png + "' -background white -gravity southeast -splice 6x4 "
                                     "-gravity northwest -chop 6x4 -type bilevel -depth 1",
                                     "abi_page.png");
    Session session;
    ASSERT_EQ(KAVRIN_AddFile(session.s, Fixtures().png.c_str(), 0, "form", 0), 0);
    auto measures = [&](int32_t rot, int32_t off, int32_t scale) {
        std::vector<int32_t> out;
        out.push_back(KAVRIN_ProcessFile(session.s, page.c_str(), 0, rot, off, scale));
        for (int32_t m = 0; m <= 13; ++m) {
            int32_t v = INT_MIN;
            KAVRIN_GetResult(session.s, m, &v);
            out.push_back(v);
        }
        return out;
    };
    const int32_t values[] = {1, 2, -1, 255, 256, 0x10000, INT_MIN, INT_MAX};
    const auto off = measures(0, 0, 0);
    const auto all = measures(1, 1, 1);
    ASSERT_EQ(all[0], 1);
    for (int32_t v : values) {
        SCOPED_TRACE(v);
        EXPECT_EQ(measures(v, v, v), all);
        EXPECT_EQ(measures(0, v, 0), measures(0, 1, 0));
        EXPECT_EQ(measures(v, 0, 0), measures(1, 0, 0));
        EXPECT_EQ(measures(0, 0, v), measures(0, 0, 1));
    }
    EXPECT_EQ(measures(0, 0, 0), off);
}

}  // namespace

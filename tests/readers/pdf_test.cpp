// PDF input: images found by number, decoded by their filters, put the way
// the page shows them. Documents are made at test time by real producers
// (tiff2pdf, img2pdf, qpdf, ImageMagick for the source images) or, for the
// cases no producer writes, by a small generator below.
#include <gtest/gtest.h>

#include "readers/fixtures.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "image/dib.h"
#include "image/pdf_input.h"
#include "image/readers/load.h"
#include "platform/error.h"
#include "platform/pdf_kit.h"
#include "platform/stream.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;

// Each test process gets a directory of its own: the test runner starts
// the tests of this file as parallel processes that make the same fixtures.
std::string Dir() {
    static const std::string dir = [] {
        fs::create_directories(KAVRIN_TEST_TMP);
        std::string d = std::string(KAVRIN_TEST_TMP) + "/pdf-XXXXXX";
        if (!::mkdtemp(d.data())) throw std::runtime_error("cannot make a fixture directory");
        return d;
    }();
    return dir;
}

std::string PathOf(const std::string& name) { return Dir() + "/" + name; }

void Shell(const std::string& cmd) {
    const std::string full = "cd '" + Dir() + "' && ( " + cmd + " ) >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}

std::string ReadText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteText(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

// ---- source images

using Pattern = std::function<uint8_t(uint32_t x, uint32_t y)>;

// Writes a PBM (1 = black) or PGM file from a pattern.
void WritePnm(const std::string& name, uint32_t w, uint32_t h, bool bilevel, const Pattern& p) {
    std::string out = (bilevel ? "P4\n" : "P5\n") + std::to_string(w) + " " + std::to_string(h) + "\n" +
                      (bilevel ? "" : "255\n");
    for (uint32_t y = 0; y < h; ++y) {
        if (bilevel) {
            std::string row((w + 7) / 8, '\0');
            for (uint32_t x = 0; x < w; ++x)
                if (p(x, y)) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
            out += row;
        } else {
            for (uint32_t x = 0; x < w; ++x) out += static_cast<char>(p(x, y));
        }
    }
    WriteText(PathOf(name), out);
}

// Ink of page k in the three-page scans: a band layout that differs per page.
uint8_t PageInk(int k, uint32_t x, uint32_t y) { return ((x / 8 + y / 5 + static_cast<uint32_t>(k)) % 3 == 0) ? 1 : 0; }

// Grey value that tells its own coordinates apart (images up to 7 x 7).
uint8_t CoordGrey(uint32_t x, uint32_t y) { return static_cast<uint8_t>(10 + x * 7 + y * 31); }

// ---- PDF helpers

struct TLoaded {
    TDIB dib;
    int32_t type = 0;
};

int32_t LoadPdf(const std::string& bytes, TDIB& dib, int32_t index) {
    TMemoryStream m(bytes.data(), bytes.size());
    return LoadFromStream(dib, m, index);
}

int32_t LoadPdfFile(const std::string& name, TDIB& dib, int32_t index) { return LoadPdf(ReadText(PathOf(name)), dib, index); }

// Rewrites a document through qpdf's editable form: each (from, to) is
// replaced everywhere, then fix-qdf repairs lengths and offsets.
void EditPdf(const std::string& src, const std::string& dst, const std::vector<std::pair<std::string, std::string>>& edits) {
    Shell("qpdf --qdf --object-streams=disable --stream-data=preserve " + src + " edit.qdf");
    std::string text = ReadText(PathOf("edit.qdf"));
    for (const auto& [from, to] : edits) {
        size_t at = 0;
        bool any = false;
        while ((at = text.find(from, at)) != std::string::npos) {
            text.replace(at, from.size(), to);
            at += to.size();
            any = true;
        }
        ASSERT_TRUE(any) << from;
    }
    WriteText(PathOf("edit2.qdf"), text);
    Shell("fix-qdf edit2.qdf > " + dst);
}

// Minimal document writer for images no producer makes: one page per
// image, each page with its own MediaBox and extra entries.
struct TPageSpec {
    std::string imageDict;  // without /Type, /Subtype, /Length
    std::string data;
    std::string mediaBox = "0 0 792 612";  // landscape, like the test images
    std::string pageExtra;
};

using test::BuildPdf;

std::string StreamObj(const std::string& dict, const std::string& data) {
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

std::string MakePdf(const std::vector<TPageSpec>& pages) {
    std::vector<std::string> objs(2);
    std::string kids;
    for (size_t i = 0; i < pages.size(); ++i) {
        const size_t page = 3 + 3 * i, image = page + 1, content = page + 2;
        kids += std::to_string(page) + " 0 R ";
        objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + pages[i].mediaBox + "] /Resources << /XObject << /Im0 " +
                       std::to_string(image) + " 0 R >> >> /Contents " + std::to_string(content) + " 0 R " +
                       pages[i].pageExtra + " >>");
        objs.push_back(StreamObj("/Type /XObject /Subtype /Image " + pages[i].imageDict, pages[i].data));
        // Drawn over the page, so that other readers (poppler) find it too.
        objs.push_back(StreamObj("", "q 100 0 0 100 0 0 cm /Im0 Do Q"));
    }
    objs[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    return BuildPdf(objs);
}

std::string GreyData(uint32_t w, uint32_t h) {
    std::string d;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) d += static_cast<char>(CoordGrey(x, y));
    return d;
}

uint32_t Grey(const TDIB& d, uint32_t x, uint32_t y) { return d.GetPixelRGB(int32_t(x), int32_t(y)) & 0xFF; }
bool Dark(const TDIB& d, uint32_t x, uint32_t y) { return (d.GetPixelRGB(int32_t(x), int32_t(y)) & 0xFFFFFF) == 0; }

// ---- the three-page fax scan

class ScannedPdf : public ::testing::Test {
protected:
    static constexpr uint32_t kW = 120, kH = 90;  // landscape pages
    static void SetUpTestSuite() {
        for (int k = 0; k < 3; ++k)
            WritePnm("page" + std::to_string(k) + ".pbm", kW, kH, true, [k](uint32_t x, uint32_t y) { return PageInk(k, x, y); });
        Shell("convert-im6.q16 page0.pbm page1.pbm page2.pbm -units PixelsPerInch -density 150 -compress Group4 scan.tif");
        Shell("tiff2pdf -o scan.pdf scan.tif");
    }
    static void ExpectPage(const TDIB& d, int k, bool inverted) {
        ASSERT_EQ(d.PixelFormat(), pf1bit);
        ASSERT_EQ(d.GetWidth(), kW);
        ASSERT_EQ(d.GetHeight(), kH);
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x)
                ASSERT_EQ(Dark(d, x, y), (PageInk(k, x, y) != 0) != inverted) << x << "," << y;
    }
};

TEST_F(ScannedPdf, ImageNumberPicksThePageAndPageSizeGivesResolution) {
    for (int k = 0; k < 3; ++k) {
        TDIB dib;
        EXPECT_EQ(LoadPdfFile("scan.pdf", dib, k), 5);
        ExpectPage(dib, k, false);
        // tiff2pdf sized each page from the scan's 150 dpi.
        EXPECT_EQ(dib.GetXResolution(), 150);
        EXPECT_EQ(dib.GetYResolution(), 150);
    }
}

TEST_F(ScannedPdf, NumberOutsideTheImagesLoadsNothingAndRaisesNothing) {
    for (int32_t index : {3, -1, 1000}) {
        TDIB dib;
        EXPECT_EQ(LoadPdfFile("scan.pdf", dib, index), 5);
        EXPECT_TRUE(dib.Empty()) << index;
    }
    TDIB dib;
    TMemoryStream m;
    m.LoadFromFile(PathOf("scan.pdf"));
    EXPECT_EQ(LoadPdfImage(m, dib, 3), 3);  // the images found
}

TEST_F(ScannedPdf, InvertingDecodeArrayNegatesOneBitImages) {
    EditPdf("scan.pdf", "decode10.pdf", {{"/BitsPerComponent 1\n", "/BitsPerComponent 1\n  /Decode [1 0]\n"}});
    EditPdf("scan.pdf", "decode01.pdf", {{"/BitsPerComponent 1\n", "/BitsPerComponent 1\n  /Decode [0 1]\n"}});
    TDIB inverted, plain;
    LoadPdfFile("decode10.pdf", inverted, 1);
    ExpectPage(inverted, 1, true);
    // [0 1] is the identity mapping: the image stays as stored.
    LoadPdfFile("decode01.pdf", plain, 1);
    ExpectPage(plain, 1, false);
}

TEST_F(ScannedPdf, KitHandsOutCcittDataAsTiffWithTheStreamParameters) {
    struct TCase {
        std::string parms;  // inserted into DecodeParms
        int compression;    // expected TIFF Compression
        bool inverted;      // the decoded bits are the page's ink inverted
        bool exact;         // every row holds page 2
    } cases[] = {
        {"", 4, false, true},
        // Coded black runs are the page's white: decoded here and inverted.
        {"/BlackIs1 true\n", 1, true, true},
        // The G4 rows are not byte-aligned: decoded here as far as they go.
        {"/EncodedByteAlign true\n", 1, false, false},
    };
    for (const auto& c : cases) {
        EditPdf("scan.pdf", "ccitt.pdf", {{"/K -1\n", "/K -1\n" + c.parms}});
        TPdfKit kit;
        TMemoryStream in;
        in.LoadFromFile(PathOf("ccitt.pdf"));
        kit.LoadFromStream(in);
        ASSERT_EQ(kit.FindImages(), 3);
        ASSERT_EQ(kit.SelectImage(kit.ImageID(2)), 1);
        TMemoryStream out;
        kit.SaveImageToStream(out);
        out.SaveToFile(PathOf("kit.tif"));
        TIFF* t = TIFFOpen(PathOf("kit.tif").c_str(), "r");
        ASSERT_NE(t, nullptr);
        uint16_t comp = 0, photo = 9;
        uint32_t w = 0, h = 0;
        TIFFGetField(t, TIFFTAG_COMPRESSION, &comp);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo);
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        EXPECT_EQ(comp, c.compression);
        EXPECT_EQ(photo, 0);  // 1 is black, whatever the document's polarity
        EXPECT_EQ(w, kW);
        EXPECT_EQ(h, kH);
        std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(t)));
        bool same = true;
        for (uint32_t y = 0; y < h && same; ++y) {
            same = TIFFReadScanline(t, row.data(), y, 0) == 1;
            for (uint32_t x = 0; x < w && same; ++x)
                same = (((row[x / 8] >> (7 - x % 8)) & 1) != 0) == ((PageInk(1, x, y) != 0) != c.inverted);
        }
        TIFFClose(t);
        EXPECT_EQ(same, c.exact) << c.parms;
        EXPECT_EQ(kit.ImageHorizontalResolution(), 0);
    }
}

// ---- page rotation and the orientation fix

enum class Turn { None, Ccw, Half, Cw };

// Checks that `d` is the W x H coordinate image turned as named.
void ExpectTurned(const TDIB& d, uint32_t w, uint32_t h, Turn turn) {
    const bool swap = turn == Turn::Ccw || turn == Turn::Cw;
    ASSERT_EQ(d.GetWidth(), swap ? h : w);
    ASSERT_EQ(d.GetHeight(), swap ? w : h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t tx = x, ty = y;
            switch (turn) {
                case Turn::None: break;
                case Turn::Ccw: tx = y; ty = w - 1 - x; break;
                case Turn::Cw: tx = h - 1 - y; ty = x; break;
                case Turn::Half: tx = w - 1 - x; ty = h - 1 - y; break;
            }
            ASSERT_EQ(Grey(d, tx, ty), CoordGrey(x, y)) << x << "," << y;
        }
}

TEST(PdfOrientation, PageRotateAndOrientationFix) {
    struct TCase {
        uint32_t w, h;
        std::string mediaBox;
        std::string rotate;  // qpdf --rotate argument, or a raw /Rotate value
        Turn expected;
    } cases[] = {
        {7, 5, "landscape", "", Turn::None},
        {7, 5, "landscape", "90", Turn::Half},   // turned back, then fixed: a half turn
        {7, 5, "landscape", "180", Turn::Half},
        {7, 5, "landscape", "270", Turn::None},  // the two turns cancel
        {5, 7, "landscape", "", Turn::Ccw},      // portrait image on a landscape page
        {5, 7, "portrait", "90", Turn::Half},
        {5, 7, "portrait", "270", Turn::None},
        {7, 5, "portrait", "270", Turn::Cw},     // turned to portrait, then it agrees
        {5, 5, "landscape", "", Turn::None},     // square images never follow the page
        {5, 7, "portrait", "raw:-90", Turn::None},
        {5, 7, "portrait", "raw:360", Turn::None},
        {5, 7, "portrait", "raw:45", Turn::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.mediaBox + " " + c.rotate);
        const std::string base = "coord" + std::to_string(c.w) + "x" + std::to_string(c.h) + c.mediaBox;
        if (!fs::exists(PathOf(base + ".pdf"))) {
            WritePnm(base + ".pgm", c.w, c.h, false, CoordGrey);
            const std::string size = c.mediaBox == "landscape" ? "792ptx612pt" : "612ptx792pt";
            Shell("convert-im6.q16 " + base + ".pgm " + base + ".png && img2pdf --pagesize " + size + " --fit fill " +
                  base + ".png -o " + base + ".pdf");
        }
        std::string file = base + ".pdf";
        if (c.rotate.rfind("raw:", 0) == 0) {
            EditPdf(file, "rot.pdf", {{"/Type /Page\n", "/Type /Page\n  /Rotate " + c.rotate.substr(4) + "\n"}});
            file = "rot.pdf";
        } else if (!c.rotate.empty()) {
            Shell("qpdf --rotate=" + c.rotate + ":1 " + file + " rot.pdf");
            file = "rot.pdf";
        }
        TDIB dib;
        LoadPdfFile(file, dib, 0);
        ExpectTurned(dib, c.w, c.h, c.expected);
    }
}

// ---- resolution from the page size

TEST(PdfResolution, FromImageSizeOverPageSize) {
    struct TCase {
        uint32_t w, h;
        std::string mediaBox;
        int32_t xRes, yRes;
    } cases[] = {
        {2550, 3300, "0 0 612 792", 300, 300},
        {2480, 3508, "0 0 595.28 841.89", 300, 300},  // 299.96 and 300.01
        {2480, 3508, "595.28 841.89 0 0", 300, 300},  // corners in either order
        {1275, 1650, "0 0 612 792", 150, 150},
        {2550, 3300, "0 0 0 792", 0, 300},            // no width: no resolution
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mediaBox);
        TPageSpec page;
        page.imageDict = "/Width " + std::to_string(c.w) + " /Height " + std::to_string(c.h) +
                         " /ColorSpace /DeviceGray /BitsPerComponent 1";
        page.data.assign(static_cast<size_t>((c.w + 7) / 8) * c.h, '\xFF');
        page.mediaBox = c.mediaBox;
        TDIB dib;
        LoadPdf(MakePdf({page}), dib, 0);
        EXPECT_EQ(dib.GetWidth(), c.w);
        EXPECT_EQ(dib.GetXResolution(), c.xRes);
        EXPECT_EQ(dib.GetYResolution(), c.yRes);
    }
}

// ---- filters and colour spaces

std::string Hex(const std::string& data) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out + ">";
}

// RunLength in literal runs of up to 128 bytes.
std::string RunLength(const std::string& data) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += 128) {
        const size_t n = std::min<size_t>(128, data.size() - i);
        out += static_cast<char>(n - 1);
        out += data.substr(i, n);
    }
    return out + '\x80';
}

TEST(PdfFormats, ProducerDocumentsReadBackTheirPixels) {
    // Grey and colour PNGs (Flate with PNG predictors), palette PNG
    // (Indexed), bilevel PNG, all through img2pdf.
    WritePnm("g.pgm", 7, 5, false, CoordGrey);
    Shell("convert-im6.q16 g.pgm -depth 8 g.png && img2pdf g.png -o g.pdf");
    Shell("convert-im6.q16 -size 16x12 plasma:fractal -seed 7 -depth 8 rgb.png && img2pdf rgb.png -o rgb.pdf");
    Shell("convert-im6.q16 rgb.png -colors 5 -type Palette pal.png && img2pdf pal.png -o pal.pdf");
    WritePnm("bw.pbm", 37, 11, true, [](uint32_t x, uint32_t y) { return PageInk(2, x, y); });
    Shell("convert-im6.q16 bw.pbm bw.png && img2pdf bw.png -o bw.pdf");
    struct TCase {
        std::string pdf, reference;
    } cases[] = {{"g.pdf", "g.png"}, {"rgb.pdf", "rgb.png"}, {"pal.pdf", "pal.png"}, {"bw.pdf", "bw.png"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pdf);
        // Reference pixels through ImageMagick's own decoder.
        Shell("convert-im6.q16 " + c.reference + " -depth 8 rgb:ref.rgb");
        const std::string ref = ReadText(PathOf("ref.rgb"));
        TDIB dib;
        LoadPdfFile(c.pdf, dib, 0);
        ASSERT_EQ(size_t{dib.GetWidth()} * dib.GetHeight() * 3, ref.size());
        for (uint32_t y = 0; y < dib.GetHeight(); ++y)
            for (uint32_t x = 0; x < dib.GetWidth(); ++x) {
                const size_t i = (size_t{y} * dib.GetWidth() + x) * 3;
                const uint32_t rgb = dib.GetPixelRGB(int32_t(x), int32_t(y));
                ASSERT_EQ(rgb & 0xFFFFFF, uint32_t(uint8_t(ref[i + 2])) | uint32_t(uint8_t(ref[i + 1])) << 8 |
                                              uint32_t(uint8_t(ref[i])) << 16)
                    << x << "," << y;
            }
    }
}

TEST(PdfFormats, JpegImagesMatchTheJpegReader) {
    Shell("convert-im6.q16 -size 33x17 plasma:fractal -seed 3 ppm:c.ppm && cjpeg -quality 80 c.ppm > c.jpg");
    Shell("cjpeg -grayscale -quality 80 c.ppm > cg.jpg");
    for (const std::string name : {"c", "cg"}) {
        SCOPED_TRACE(name);
        Shell("img2pdf " + name + ".jpg -o " + name + ".pdf");
        TDIB fromPdf, fromJpeg;
        LoadPdfFile(name + ".pdf", fromPdf, 0);
        LoadFromFile(fromJpeg, PathOf(name + ".jpg"), 0);
        ASSERT_EQ(fromPdf.GetWidth(), fromJpeg.GetWidth());
        ASSERT_EQ(fromPdf.GetHeight(), fromJpeg.GetHeight());
        for (uint32_t y = 0; y < fromPdf.GetHeight(); ++y)
            for (uint32_t x = 0; x < fromPdf.GetWidth(); ++x)
                ASSERT_EQ(fromPdf.GetPixelRGB(int32_t(x), int32_t(y)) & 0xFFFFFF,
                          fromJpeg.GetPixelRGB(int32_t(x), int32_t(y)) & 0xFFFFFF);
    }
}

TEST(PdfFormats, Jpeg2000ImagesDecode) {
    Shell("convert-im6.q16 -size 24x16 gradient:white-black -depth 8 -quality 100 j.jp2 && img2pdf j.jp2 -o j.pdf");
    TDIB dib;
    LoadPdfFile("j.pdf", dib, 0);
    ASSERT_EQ(dib.GetWidth(), 24u);
    ASSERT_EQ(dib.GetHeight(), 16u);
    // A top-to-bottom white-to-black ramp, near enough for a lossy codec.
    EXPECT_GT(Grey(dib, 12, 0), 230u);
    EXPECT_LT(Grey(dib, 12, 15), 25u);
}

TEST(PdfFormats, GeneratedFilterAndColourCombinations) {
    const std::string grey = GreyData(7, 5);
    struct TCase {
        std::string name, dict, data;
        std::function<uint32_t(uint32_t x, uint32_t y)> expected;  // 0xRRGGBB
    };
    auto g = [](uint32_t v) { return v | v << 8 | v << 16; };
    std::string grey16, cmyk, indexed2;
    for (char c : grey) grey16 += std::string{c, '\x55'};
    // CMYK pixels: white, cyan, black, half black, repeating.
    const char* inks[4] = {"\0\0\0\0", "\xFF\0\0\0", "\0\0\0\xFF", "\0\0\0\x80"};
    const uint32_t inkRgb[4] = {0xFFFFFF, 0x00FFFF, 0x000000, 0x7F7F7F};
    for (uint32_t i = 0; i < 35; ++i) cmyk += std::string(inks[i % 4], 4);
    // 2-bit indices over a 4-colour RGB table, one 7-pixel row per line.
    for (uint32_t y = 0; y < 5; ++y) {
        uint16_t bits = 0;
        for (uint32_t x = 0; x < 7; ++x) bits = static_cast<uint16_t>(bits | ((x + y) % 4) << (14 - 2 * x));
        indexed2 += static_cast<char>(bits >> 8);
        indexed2 += static_cast<char>(bits & 0xFF);
    }
    const uint32_t table[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0x102030};
    const TCase cases[] = {
        {"ASCIIHex grey", "/Width 7 /Height 5 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /ASCIIHexDecode",
         Hex(grey), [&](uint32_t x, uint32_t y) { return g(CoordGrey(x, y)); }},
        {"RunLength grey, abbreviated", "/Width 7 /Height 5 /ColorSpace /G /BitsPerComponent 8 /Filter [/RL]",
         RunLength(grey), [&](uint32_t x, uint32_t y) { return g(CoordGrey(x, y)); }},
        {"16-bit grey", "/Width 7 /Height 5 /ColorSpace /DeviceGray /BitsPerComponent 16", grey16,
         [&](uint32_t x, uint32_t y) { return g(CoordGrey(x, y)); }},
        {"inverted 8-bit grey", "/Width 7 /Height 5 /ColorSpace /DeviceGray /BitsPerComponent 8 /Decode [1 0]", grey,
         [&](uint32_t x, uint32_t y) { return g(255 - CoordGrey(x, y)); }},
        {"CMYK", "/Width 7 /Height 5 /ColorSpace /DeviceCMYK /BitsPerComponent 8", cmyk,
         [&](uint32_t x, uint32_t y) { return inkRgb[(y * 7 + x) % 4]; }},
        {"2-bit Indexed", "/Width 7 /Height 5 /ColorSpace [/Indexed /DeviceRGB 3 <FF000000FF000000FF102030>] /BitsPerComponent 2",
         indexed2, [&](uint32_t x, uint32_t y) { return table[(x + y) % 4]; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TPageSpec page;
        page.imageDict = c.dict;
        page.data = c.data;
        TDIB dib;
        LoadPdf(MakePdf({page}), dib, 0);
        ASSERT_EQ(dib.GetWidth(), 7u);
        ASSERT_EQ(dib.GetHeight(), 5u);
        for (uint32_t y = 0; y < 5; ++y)
            for (uint32_t x = 0; x < 7; ++x) {
                const uint32_t rgb = dib.GetPixelRGB(int32_t(x), int32_t(y)) & 0xFFFFFF;
                ASSERT_EQ(rgb, c.expected(x, y)) << x << "," << y;
            }
    }
}

// A JBIG2 embedded stream holding one generic region coded with MMR (the
// Group 4 code), built around a Group 4 payload that libtiff encodes.
std::string Jbig2FromG4(uint32_t w, uint32_t h, const std::string& g4) {
    auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    auto segment = [&](uint32_t number, uint8_t type, const std::string& body) {
        // number, flags (type), referred-to count 0, page association 1, length
        return be32(number) + char(type) + '\0' + '\x01' + be32(uint32_t(body.size())) + body;
    };
    const std::string pageInfo = be32(w) + be32(h) + be32(0) + be32(0) + '\0' + std::string{'\0', '\0'};
    const std::string region = be32(w) + be32(h) + be32(0) + be32(0) + '\0' + '\x01' + g4;  // MMR
    return segment(0, 48, pageInfo) + segment(1, 38, region) + segment(2, 49, "");
}

std::string G4Payload(uint32_t w, uint32_t h, const Pattern& ink) {
    const std::string path = PathOf("payload.tif");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    std::vector<uint8_t> row((w + 7) / 8);
    for (uint32_t y = 0; y < h; ++y) {
        std::fill(row.begin(), row.end(), 0);
        for (uint32_t x = 0; x < w; ++x)
            if (ink(x, y)) row[x / 8] = uint8_t(row[x / 8] | (0x80 >> (x % 8)));
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    TIFFClose(t);
    t = TIFFOpen(path.c_str(), "r");
    std::string raw(static_cast<size_t>(TIFFRawStripSize(t, 0)), '\0');
    TIFFReadRawStrip(t, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
    TIFFClose(t);
    return raw;
}

TEST(PdfFormats, Jbig2GenericRegion) {
    const uint32_t w = 45, h = 20;
    auto ink = [](uint32_t x, uint32_t y) -> uint8_t { return PageInk(0, x, y); };
    TPageSpec page;
    page.imageDict = "/Width 45 /Height 20 /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode";
    page.data = Jbig2FromG4(w, h, G4Payload(w, h, ink));
    TDIB dib;
    LoadPdf(MakePdf({page}), dib, 0);
    ASSERT_EQ(dib.PixelFormat(), pf1bit);
    ASSERT_EQ(dib.GetWidth(), w);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(Dark(dib, x, y), ink(x, y) != 0) << x << "," << y;
}

TEST(PdfFormats, ImageMasksAndImagesInsideFormsAreFound) {
    // Page 1: a form whose resources hold an image mask and the form itself
    // (a loop); page 2 refers to the same image again.
    std::string mask;  // 12 x 5 stencil: the 4 left columns paint (0)
    for (int y = 0; y < 5; ++y) mask += "\x0F\xFF";
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 792 612] /Resources << /XObject << /Fm0 4 0 R >> >> >>",
        StreamObj("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /Me 4 0 R /Mask 5 0 R >> >>", ""),
        StreamObj("/Type /XObject /Subtype /Image /Width 12 /Height 5 /ImageMask true", mask),
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Again 5 0 R >> >> >>",
    };
    TPdfKit kit;
    const std::string pdf = BuildPdf(objs);
    TMemoryStream in(pdf.data(), pdf.size());
    EXPECT_EQ(kit.LoadFromStream(in), 1);
    EXPECT_EQ(kit.FindImages(), 1);
    TDIB dib;
    LoadPdf(pdf, dib, 0);
    ASSERT_EQ(dib.PixelFormat(), pf1bit);
    for (uint32_t x = 0; x < 12; ++x) EXPECT_EQ(Dark(dib, x, 2), x < 4) << x;
}

TEST(PdfFormats, DataLongerThanTheImageKeepsTheRowsItNeeds) {
    // A 400 x 400 grey Flate image, exact and with trailing bytes.
    WritePnm("big.pgm", 400, 400, false, [](uint32_t x, uint32_t y) { return static_cast<uint8_t>(x * 3 + y * 7); });
    const std::string pgm = ReadText(PathOf("big.pgm"));
    const std::string samples = pgm.substr(pgm.size() - 400 * 400);
    auto flatePdf = [](const std::string& data) {
        TPageSpec page;
        page.imageDict = "/Width 400 /Height 400 /ColorSpace /DeviceGray /BitsPerComponent 8";
        page.data = data;
        // qpdf compresses the stream with Flate.
        WriteText(PathOf("plain.pdf"), MakePdf({page}));
        Shell("qpdf --compress-streams=y --recompress-flate plain.pdf flate.pdf");
        return ReadText(PathOf("flate.pdf"));
    };
    const std::string exact = flatePdf(samples);
    const std::string longer = flatePdf(samples + "\x55");
    const std::string muchLonger = flatePdf(samples + std::string(5000, '\x11'));
    ASSERT_NE(exact.find("/FlateDecode"), std::string::npos);
    TDIB a, b, c;
    LoadPdf(exact, a, 0);
    LoadPdf(longer, b, 0);
    LoadPdf(muchLonger, c, 0);
    ASSERT_EQ(a.GetWidth(), 400u);
    ASSERT_EQ(b.GetWidth(), 400u);
    ASSERT_EQ(c.GetWidth(), 400u);
    for (uint32_t y = 0; y < 400; ++y)
        for (uint32_t x = 0; x < 400; ++x) {
            ASSERT_EQ(Grey(a, x, y), static_cast<uint8_t>(x * 3 + y * 7)) << x << "," << y;
            ASSERT_EQ(Grey(b, x, y), Grey(a, x, y)) << x << "," << y;
            ASSERT_EQ(Grey(c, x, y), Grey(a, x, y)) << x << "," << y;
        }
    // One byte short still fails.
    TDIB d;
    try {
        LoadPdf(flatePdf(samples.substr(1)), d, 0);
        ADD_FAILURE() << "no error";
    } catch (const EKavrin& e) {
        EXPECT_STREQ(e.what(), "PDF image data is incomplete");
    }
}

// ---- CCITT fax images in every parameter combination

// Long and short runs of both colours, an all-black and an all-white row,
// a diagonal; wider than 1728 so the long make-up codes are used too.
uint8_t FaxInk(uint32_t x, uint32_t y) {
    if (y == 3) return 1;
    if (y == 4) return 0;
    if (y > 20 && x > 40 && x < 1900) return y % 7 == 0;
    return ((x / 9 + y / 4) % 3 == 0 || x == 2 * y) ? 1 : 0;
}

// Where a writer puts EOL codes (11 zeros and a 1) in Group 4 data, which
// has none of its own.
enum class TG4Eols { None, BeforeEachRow, BeforeFirstRow, AfterEachRow, BeforeEachRowThenEndOfBlock };

struct TFaxCase {
    std::string name;
    int k;
    bool eolCodes, byteAlign;  // how the data is laid out
    std::string parms;         // what the DecodeParms say
    bool passThrough;          // handed to the TIFF reader still coded (Group 4 only)
    bool poppler = true;       // poppler reads it (it trusts /EndOfLine)
    TG4Eols g4Eols = TG4Eols::None;
};

// Group 4 data of the image with EOL codes laid out as `eols` says.
test::Bytes G4DataWithEols(uint32_t w, uint32_t h, const Pattern& black, TG4Eols eols) {
    const std::vector<test::Bits> rows = test::G4Rows(w, h, black);
    test::Bits bits;
    auto eol = [&bits] {
        bits.insert(bits.end(), 11, 0);
        bits.push_back(1);
    };
    for (size_t y = 0; y < rows.size(); ++y) {
        if (eols == TG4Eols::BeforeEachRow || eols == TG4Eols::BeforeEachRowThenEndOfBlock ||
            (eols == TG4Eols::BeforeFirstRow && y == 0))
            eol();
        bits.insert(bits.end(), rows[y].begin(), rows[y].end());
        if (eols == TG4Eols::AfterEachRow) eol();
    }
    if (eols == TG4Eols::BeforeEachRowThenEndOfBlock) eol(), eol();
    return test::PackBitString(bits);
}

const TFaxCase kFaxCases[] = {
    {"G4", -1, false, false, "/K -1", true},
    {"G4 /EndOfBlock false", -1, false, false, "/K -1 /EndOfBlock false", true},
    {"K0 /EndOfLine", 0, true, false, "/K 0 /EndOfLine true", false},
    {"K0 with EOL codes, no /EndOfLine", 0, true, false, "/K 0", false},
    {"K0 without EOL codes", 0, false, false, "/K 0", false},
    {"scanner defaults, no /K", 0, false, false, "", false},
    {"K0 /EndOfBlock false", 0, false, false, "/K 0 /EndOfBlock false", false},
    {"K0 /EndOfLine, no EOL codes", 0, false, false, "/K 0 /EndOfLine true", false, false},
    {"K4 /EndOfLine", 4, true, false, "/K 4 /EndOfLine true", false},
    {"K4 with EOL codes, no /EndOfLine", 4, true, false, "/K 4", false},
    {"K4 without EOL codes", 4, false, false, "/K 4", false},
    {"K0 /EncodedByteAlign", 0, false, true, "/K 0 /EncodedByteAlign true", false},
    {"K0 /EncodedByteAlign with EOL codes, no /EndOfLine", 0, true, true, "/K 0 /EncodedByteAlign true", false},
    {"K0 /EncodedByteAlign /EndOfLine", 0, true, true, "/K 0 /EncodedByteAlign true /EndOfLine true", false},
    {"K4 /EncodedByteAlign", 4, false, true, "/K 4 /EncodedByteAlign true", false},
    {"K4 /EncodedByteAlign with EOL codes, no /EndOfLine", 4, true, true, "/K 4 /EncodedByteAlign true", false},
    {"K4 /EncodedByteAlign /EndOfLine", 4, true, true, "/K 4 /EncodedByteAlign true /EndOfLine true", false},
    // Group 4 data with EOL codes, as some writers make it, whether or not
    // /EndOfLine says so: decoded by the kit, since the TIFF codec takes none.
    // poppler reads all but a lone EOL code before row 0.
    {"G4 /EndOfLine, EOL codes before the rows", -1, true, false, "/K -1 /EndOfLine true", false, true,
     TG4Eols::BeforeEachRow},
    {"G4 with EOL codes before the rows, no /EndOfLine", -1, true, false, "/K -1", false, true,
     TG4Eols::BeforeEachRow},
    {"G4 /EndOfLine, one EOL code before row 0", -1, true, false, "/K -1 /EndOfLine true", false, false,
     TG4Eols::BeforeFirstRow},
    {"G4 with one EOL code before row 0, no /EndOfLine", -1, true, false, "/K -1", false, false,
     TG4Eols::BeforeFirstRow},
    {"G4 /EndOfLine, EOL codes after the rows", -1, true, false, "/K -1 /EndOfLine true", false, true,
     TG4Eols::AfterEachRow},
    {"G4 with EOL codes after the rows, no /EndOfLine", -1, true, false, "/K -1", false, true,
     TG4Eols::AfterEachRow},
    {"G4 /EndOfLine, EOL codes before the rows, end-of-block", -1, true, false, "/K -1 /EndOfLine true", false, true,
     TG4Eols::BeforeEachRowThenEndOfBlock},
    {"G4 with EOL codes before the rows, end-of-block, no /EndOfLine", -1, true, false, "/K -1", false, true,
     TG4Eols::BeforeEachRowThenEndOfBlock},
};

// One page wrapping fax data of FaxInk; with blackIs1 the data codes the
// page's white as its black runs, as tiff2pdf does for min-is-black scans.
std::string FaxPdf(const TFaxCase& c, uint32_t w, uint32_t h, bool blackIs1, bool decode10) {
    const Pattern ink = [&](uint32_t x, uint32_t y) -> uint8_t { return FaxInk(x, y) != blackIs1; };
    const test::Bytes data = c.g4Eols != TG4Eols::None ? G4DataWithEols(w, h, ink, c.g4Eols)
                                                        : test::FaxData(w, h, ink, c.k, c.eolCodes, c.byteAlign);
    TPageSpec page;
    page.imageDict = "/Width " + std::to_string(w) + " /Height " + std::to_string(h) +
                     " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << " + c.parms +
                     " /Columns " + std::to_string(w) + " /Rows " + std::to_string(h) + (blackIs1 ? " /BlackIs1 true" : "") +
                     " >>" + (decode10 ? " /Decode [1 0]" : "");
    page.data.assign(data.begin(), data.end());
    return MakePdf({page});
}

void ExpectFaxInk(const TDIB& d, uint32_t w, uint32_t h, bool inverted) {
    ASSERT_EQ(d.PixelFormat(), pf1bit);
    ASSERT_EQ(d.GetWidth(), w);
    ASSERT_EQ(d.GetHeight(), h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(Dark(d, x, y), (FaxInk(x, y) != 0) != inverted) << x << "," << y;
}

TEST(PdfCcitt, EveryParameterCombinationAndPolarityLoadsAsTheViewerShowsIt) {
    const uint32_t w = 1950, h = 41;
    for (const TFaxCase& c : kFaxCases)
        for (bool blackIs1 : {false, true})
            for (bool decode10 : {false, true}) {
                SCOPED_TRACE(c.name + (blackIs1 ? ", /BlackIs1 true" : "") + (decode10 ? ", /Decode [1 0]" : ""));
                const std::string pdf = FaxPdf(c, w, h, blackIs1, decode10);
                TDIB dib;
                ASSERT_EQ(LoadPdf(pdf, dib, 0), 5);
                ExpectFaxInk(dib, w, h, decode10);
                if (decode10 || !c.poppler) continue;
                // poppler reads the same pixels.
                WriteText(PathOf("fax.pdf"), pdf);
                Shell("rm -f fax-*.png && pdfimages -png fax.pdf fax");
                TDIB ref;
                TMemoryStream png;
                png.LoadFromFile(PathOf("fax-000.png"));
                LoadFromStream(ref, png, 0);
                for (uint32_t y = 0; y < h; ++y)
                    for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(Dark(ref, x, y), Dark(dib, x, y)) << x << "," << y;
                // What leaves the kit still coded, and what it decoded.
                TPdfKit kit;
                TMemoryStream in(pdf.data(), pdf.size());
                kit.LoadFromStream(in);
                kit.FindImages();
                kit.SelectImage(kit.ImageID(1));
                TMemoryStream out;
                kit.SaveImageToStream(out);
                out.SaveToFile(PathOf("kit.tif"));
                TIFF* t = TIFFOpen(PathOf("kit.tif").c_str(), "r");
                ASSERT_NE(t, nullptr);
                uint16_t comp = 0;
                TIFFGetField(t, TIFFTAG_COMPRESSION, &comp);
                TIFFClose(t);
                EXPECT_EQ(comp != COMPRESSION_NONE, c.passThrough && !blackIs1);
            }
}

// The Compression of the TIFF file the kit makes of the document's first
// image: still coded for the TIFF reader, or decoded by the kit (1).
uint16_t KitTiffCompression(const std::string& pdf) {
    TPdfKit kit;
    TMemoryStream in(pdf.data(), pdf.size());
    kit.LoadFromStream(in);
    kit.FindImages();
    kit.SelectImage(kit.ImageID(1));
    TMemoryStream out;
    kit.SaveImageToStream(out);
    out.SaveToFile(PathOf("kit.tif"));
    TIFF* t = TIFFOpen(PathOf("kit.tif").c_str(), "r");
    if (!t) return 0;
    uint16_t comp = 0;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &comp);
    TIFFClose(t);
    return comp;
}

// Group 4 rows go to the TIFF codec only when no EOL code (11 zeros and a 1)
// stands among them: the rows of this image hold a run of 10 zeros (a white
// run of 3, coded 1000, before a black make-up code of 1792, coded
// 00000001000), one short of an EOL code, and still go; 11 or 12 zeros
// before the first row or an EOL code after the last send them to the
// kit's decoder; the end-of-block mark (two EOL codes) does not.
TEST(PdfCcitt, Group4DataGoesToTheTiffCodecOnlyWithoutEolCodes) {
    const uint32_t w = 1800, h = 9;
    const Pattern ink = [](uint32_t x, uint32_t y) -> uint8_t { return y == 0 ? x >= 3 : FaxInk(x, y); };
    const std::vector<test::Bits> rows = test::G4Rows(w, h, ink);
    test::Bits plain;
    for (const test::Bits& r : rows) plain.insert(plain.end(), r.begin(), r.end());
    // The longest run of zeros ended by a 1 in the rows alone.
    size_t longest = 0;
    for (size_t i = 0, run = 0; i < plain.size(); ++i) {
        if (plain[i]) longest = std::max(longest, run);
        run = plain[i] ? 0 : run + 1;
    }
    ASSERT_EQ(longest, 10u);
    auto zerosThenOne = [](size_t zeros) {
        test::Bits b(zeros, 0);
        b.push_back(1);
        return b;
    };
    const test::Bits eol = zerosThenOne(11);
    test::Bits endOfBlock = eol;
    endOfBlock.insert(endOfBlock.end(), eol.begin(), eol.end());
    struct Case {
        std::string name;
        test::Bits before, after;
        bool passThrough;
    } const cases[] = {
        {"rows alone", {}, {}, true},
        {"rows and end-of-block", {}, endOfBlock, true},
        {"11 zeros and a 1 before row 0", zerosThenOne(11), {}, false},
        {"12 zeros and a 1 before row 0", zerosThenOne(12), {}, false},
        {"an EOL code after the last row", {}, eol, false},
        {"an EOL code before row 0, end-of-block", eol, endOfBlock, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Bits bits = c.before;
        bits.insert(bits.end(), plain.begin(), plain.end());
        bits.insert(bits.end(), c.after.begin(), c.after.end());
        const test::Bytes data = test::PackBitString(bits);
        TPageSpec page;
        page.imageDict = "/Width 1800 /Height 9 /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode "
                         "/DecodeParms << /K -1 /Columns 1800 >>";
        page.data.assign(data.begin(), data.end());
        const std::string pdf = MakePdf({page});
        TDIB dib;
        ASSERT_EQ(LoadPdf(pdf, dib, 0), 5);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(Dark(dib, x, y), ink(x, y) != 0) << x << "," << y;
        EXPECT_EQ(KitTiffCompression(pdf), c.passThrough ? COMPRESSION_CCITTFAX4 : COMPRESSION_NONE);
    }
}

TEST(PdfCcitt, RowsTheDataDoesNotReachStayWhite) {
    const uint32_t w = 300, h = 40;
    for (const TFaxCase& c : {kFaxCases[4], kFaxCases[10], kFaxCases[14]}) {
        for (bool blackIs1 : {false, true}) {
            SCOPED_TRACE(c.name + (blackIs1 ? ", /BlackIs1 true" : ""));
            // The first half of the rows, coded alone, under a full-height dictionary.
            const test::Bytes half = test::FaxData(
                w, h / 2, [&](uint32_t x, uint32_t y) -> uint8_t { return FaxInk(x, y) != blackIs1; }, c.k, c.eolCodes,
                c.byteAlign);
            TPageSpec page;
            page.imageDict = "/Width 300 /Height 40 /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode "
                             "/DecodeParms << " + c.parms + " /Columns 300" + (blackIs1 ? " /BlackIs1 true" : "") + " >>";
            page.data.assign(half.begin(), half.end());
            TDIB dib;
            LoadPdf(MakePdf({page}), dib, 0);
            ASSERT_EQ(dib.GetHeight(), h);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(Dark(dib, x, y), y < h / 2 && FaxInk(x, y)) << x << "," << y;
        }
    }
}

// Fax data whose layout its flags do not fully tell, an Indexed colour
// space that swaps black and white, and rows coded wider than the image:
// each loads as poppler shows it.
TEST(PdfCcitt, LayoutsAndDictionariesTheFlagsDoNotTell) {
    const uint32_t w = 300, h = 30;
    auto ink = [](uint32_t x, uint32_t y) -> uint8_t { return FaxInk(x, y); };
    // An EOL code (11 zeros and a 1) put in front of unaligned data.
    auto withEol = [](const test::Bytes& data) {
        test::Bytes out(data.size() + 2, 0);
        out[1] = 0x10;  // 0000 0000 0001 then the data's bits
        for (size_t i = 0; i < data.size(); ++i) {
            out[i + 1] = static_cast<uint8_t>(out[i + 1] | (data[i] >> 4));
            out[i + 2] = static_cast<uint8_t>(data[i] << 4);
        }
        return out;
    };
    // Byte-aligned rows each followed by an EOL code: the aligned data with
    // EOL codes in front of each row, less the first one (two bytes).
    test::Bytes eolAfter = test::FaxData(w, h, ink, 0, true, true);
    eolAfter.erase(eolAfter.begin(), eolAfter.begin() + 2);
    const std::string gray = "/ColorSpace /DeviceGray", inverting = "/ColorSpace [/Indexed /DeviceGray 1 <FF00>]";
    struct Case {
        std::string name;
        test::Bytes data;
        std::string parms, colourSpace;
        uint32_t columns;
        bool inverted = false;
        bool poppler = true;  // poppler reads it (it trusts /EndOfLine)
    } const cases[] = {
        {"K0 /EncodedByteAlign, EOL codes after the rows", eolAfter, "/K 0 /EncodedByteAlign true", gray, w, false,
         false},
        {"K0 /EndOfLine, one EOL code before row 0", withEol(test::FaxData(w, h, ink, 0, false, false)),
         "/K 0 /EndOfLine true", gray, w, false, false},
        {"G4, inverting palette", test::FaxData(w, h, ink, -1, false, false), "/K -1", inverting, w, true},
        {"K4 /EndOfLine, inverting palette", test::FaxData(w, h, ink, 4, true, false), "/K 4 /EndOfLine true",
         inverting, w, true},
        {"G4 /BlackIs1, inverting palette", test::FaxData(w, h, ink, -1, false, false), "/K -1 /BlackIs1 true",
         inverting, w, false},
        // The rows come from the decoded byte stream one after another, so
        // they drift; only poppler tells these.
        {"G4, /Columns wider than /Width", test::FaxData(w + 21, h, ink, -1, false, false), "/K -1", gray, w + 21},
        {"G4 /BlackIs1, /Columns wider than /Width", test::FaxData(w + 21, h, ink, -1, false, false),
         "/K -1 /BlackIs1 true", gray, w + 21},
        {"K0, inverting palette, /Columns wider than /Width", test::FaxData(w + 21, h, ink, 0, true, false), "/K 0",
         inverting, w + 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPageSpec page;
        page.imageDict = "/Width " + std::to_string(w) + " /Height " + std::to_string(h) + " " + c.colourSpace +
                         " /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << " + c.parms + " /Columns " +
                         std::to_string(c.columns) + " /Rows " + std::to_string(h) + " >>";
        page.data.assign(c.data.begin(), c.data.end());
        const std::string pdf = MakePdf({page});
        TDIB dib;
        ASSERT_EQ(LoadPdf(pdf, dib, 0), 5);
        if (c.columns == w) ExpectFaxInk(dib, w, h, c.inverted);
        if (!c.poppler) continue;
        WriteText(PathOf("fax.pdf"), pdf);
        Shell("rm -f fax-*.png && pdfimages -png fax.pdf fax");
        TDIB ref;
        TMemoryStream png;
        png.LoadFromFile(PathOf("fax-000.png"));
        LoadFromStream(ref, png, 0);
        ASSERT_EQ(ref.GetWidth(), w);
        ASSERT_EQ(dib.GetWidth(), w);
        uint32_t differ = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) differ += Dark(ref, x, y) != Dark(dib, x, y);
        EXPECT_EQ(differ, 0u) << "pixels unlike poppler's";
    }
}

TEST(PdfCcitt, DataThatDecodesToNoRowFails) {
    for (const char* parms : {"/K 0", "/K 4", "/K -1 /BlackIs1 true", "/K 4 /EncodedByteAlign true"}) {
        SCOPED_TRACE(parms);
        TPageSpec page;
        page.imageDict = "/Width 64 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode "
                         "/DecodeParms << " + std::string(parms) + " /Columns 64 >>";
        // Seven zeros and a 1, over and over: too long a run for one
        // dimension, an unsupported extension code for two.
        page.data = "\x01\x01\x01\x01";
        TDIB dib;
        try {
            LoadPdf(MakePdf({page}), dib, 0);
            ADD_FAILURE() << "no error";
        } catch (const EKavrin& e) {
            EXPECT_STREQ(e.what(), "PDF CCITT image cannot be decoded");
        }
    }
}

TEST(PdfCcitt, ConverterDocumentsOfMinIsBlackAndMinIsWhiteScans) {
    const uint32_t w = 97, h = 61;
    WritePnm("fax.pbm", w, h, true, [](uint32_t x, uint32_t y) { return FaxInk(x, y); });
    Shell("convert-im6.q16 fax.pbm -compress Group4 miniswhite.tif && tiffcp -c g4 miniswhite.tif mw.tif");
    // Min-is-black: 1 is white.
    test::TiffPage page;
    page.width = w;
    page.height = h;
    page.bitsPerSample = 1;
    page.photometric = 1;
    page.row = [&](uint32_t y) {
        std::vector<uint8_t> white;
        for (uint32_t x = 0; x < w; ++x) white.push_back(FaxInk(x, y) ? 0 : 1);
        return test::PackBits1(white);
    };
    Shell("tiffcp -c g4 '" + test::WriteTiff("minisblack-raw.tif", {page}) + "' minisblack.tif");
    Shell("tiff2pdf -o t2p-mw.pdf mw.tif && tiff2pdf -o t2p-mb.pdf minisblack.tif && img2pdf -o img2pdf-mb.pdf minisblack.tif");
    EXPECT_NE(ReadText(PathOf("t2p-mb.pdf")).find("/BlackIs1 true"), std::string::npos);
    EXPECT_NE(ReadText(PathOf("img2pdf-mb.pdf")).find("/BlackIs1 true"), std::string::npos);
    for (const std::string name : {"t2p-mw.pdf", "t2p-mb.pdf", "img2pdf-mb.pdf"}) {
        SCOPED_TRACE(name);
        TDIB dib;
        LoadPdfFile(name, dib, 0);
        ExpectFaxInk(dib, w, h, false);
    }
}

// ---- damaged, hostile and protected documents

TEST(PdfMalformed, ClearErrorOrNoImage) {
    const std::string grey = GreyData(7, 5);
    auto single = [](const std::string& dict, const std::string& data) {
        TPageSpec p;
        p.imageDict = dict;
        p.data = data;
        return MakePdf({p});
    };
    const std::string good = single("/Width 7 /Height 5 /ColorSpace /DeviceGray /BitsPerComponent 8", grey);
    std::string badXref = good;
    badXref.replace(badXref.rfind("startxref\n") + 10, 3, "999");
    struct TCase {
        std::string name, pdf;
        std::string error;  // empty: no image and no error; "ok": loads
    } cases[] = {
        {"garbage after the header", "%PDF-1.4\n\x01\x02 not a document at all", ""},
        {"broken xref offset, recovered", badXref, "ok"},
        {"data shorter than the size needs",
         single("/Width 7 /Height 50 /ColorSpace /DeviceGray /BitsPerComponent 8", grey), "PDF image data is incomplete"},
        {"absurd size", single("/Width 100000 /Height 100000 /ColorSpace /DeviceRGB /BitsPerComponent 8", grey),
         "PDF image is too large"},
        {"zero width", single("/Width 0 /Height 5 /ColorSpace /DeviceGray /BitsPerComponent 8", grey),
         "PDF image has an invalid size"},
        {"huge fax page from a few bytes",
         single("/Width 60000 /Height 60000 /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode "
                "/DecodeParms << /K -1 /Columns 60000 >>",
                "\x00\x10\x01"),
         "Image too large for its compressed data !"},
        {"unknown colour space", single("/Width 7 /Height 5 /ColorSpace /Lab /BitsPerComponent 8", grey),
         "PDF image colour space not supported"},
        {"odd bit depth", single("/Width 7 /Height 5 /ColorSpace /DeviceGray /BitsPerComponent 3", grey),
         "PDF image bit depth not supported"},
        {"corrupt DCT data", single("/Width 7 /Height 5 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode", grey),
         "PDF DCT image cannot be decoded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TDIB dib;
        if (c.error.empty() || c.error == "ok") {
            EXPECT_EQ(LoadPdf(c.pdf, dib, 0), 5);
            EXPECT_EQ(dib.Empty(), c.error.empty());
            continue;
        }
        try {
            LoadPdf(c.pdf, dib, 0);
            ADD_FAILURE() << "no error";
        } catch (const EKavrin& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
    }
}

// Documents built to make a reader work without end. Each is answered
// with an image, no image or an error; the reading budget and the
// once-per-object walk keep them quick (measured outside the tests).
struct THostile {
    std::string name, pdf;
    std::string outcome;  // "image", "none", or the error message
};

std::vector<THostile> HostileDocuments() {
    const std::string image = StreamObj("/Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray "
                                        "/BitsPerComponent 8",
                                        std::string(64, '\x80'));
    const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
    std::vector<THostile> out;
    {
        // 5000 form XObjects, each inside the one before; the image at the bottom.
        const int n = 5000;
        std::vector<std::string> objs = {catalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject "
                                         "<< /F 4 0 R >> >> >>"};
        for (int i = 0; i < n; ++i)
            objs.push_back(StreamObj("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /F " +
                                         std::to_string(5 + i) + " 0 R >> >>",
                                     ""));
        objs.push_back(image);
        out.push_back({"nested forms", BuildPdf(objs), "none"});
    }
    {
        // 2000 pages and 2000 forms sharing one resource dictionary that
        // names every form and the image.
        const int n = 2000;
        std::string names;
        for (int i = 0; i < n; ++i) names += "/F" + std::to_string(i) + " " + std::to_string(5 + i) + " 0 R ";
        std::string kids;
        for (int i = 0; i < n; ++i) kids += std::to_string(6 + n + i) + " 0 R ";
        std::vector<std::string> objs = {catalog, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>",
                                         "<< " + names + "/Im " + std::to_string(5 + n) + " 0 R >>", "<< /XObject 3 0 R >>"};
        for (int i = 0; i < n; ++i)
            objs.push_back(StreamObj("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources 4 0 R", ""));
        objs.push_back(image);
        objs.push_back("");  // unused number
        for (int i = 0; i < n; ++i) objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources 4 0 R >>");
        out.push_back({"shared resources", BuildPdf(objs), "image"});
    }
    {
        // One page named 60000 times, and a page tree whose every node
        // names the next one twice (2^40 paths).
        std::string kids;
        for (int i = 0; i < 60000; ++i) kids += "3 0 R ";
        out.push_back({"one page named 60000 times",
                       BuildPdf({catalog, "<< /Type /Pages /Kids [" + kids + "] /Count 60000 >>",
                                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im 4 0 R "
                                 ">> >> >>",
                                 image}),
                       "image"});
        std::vector<std::string> objs = {catalog};
        for (int i = 0; i < 40; ++i)
            objs.push_back("<< /Type /Pages /Kids [" + std::to_string(3 + i) + " 0 R " + std::to_string(3 + i) +
                           " 0 R] /Count 2 >>");
        objs.push_back("<< /Type /Page /MediaBox [0 0 612 792] /Resources << /XObject << /Im 43 0 R >> >> >>");
        objs.push_back(image);
        out.push_back({"page tree of shared nodes", BuildPdf(objs), "image"});
    }
    {
        // 20000 objects whose cross-reference entries each point into the
        // middle of the next one.
        std::vector<std::string> objs = {catalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << "
                                         "/Im 4 0 R >> >> >>",
                                         image};
        const int m = 20000;
        for (int i = 0; i < m; ++i)
            objs.push_back("<< /A " + std::to_string(5 + (i + 1) % m) + " 0 R /B [" + std::to_string(5 + (i * 7) % m) +
                           " 0 R] >>");
        std::string pdf = BuildPdf(objs);
        // Every offset off by a line, as after a change of line ends:
        // recovered.
        std::string shifted = pdf;
        shifted.insert(shifted.find('\n') + 1, "% one more line\n");
        out.push_back({"every cross-reference offset shifted", shifted, "image"});
        std::vector<size_t> starts;
        for (size_t at = pdf.find(" 0 obj\n"); at != std::string::npos; at = pdf.find(" 0 obj\n", at + 1))
            starts.push_back(pdf.rfind('\n', at) + 1);
        size_t entry = pdf.find("0000000000 65535 f \n") + 20;
        for (size_t i = 0; i < starts.size(); ++i, entry += 20) {
            char line[21];
            std::snprintf(line, sizeof line, "%010zu", starts[(i + 1) % starts.size()] + 4);
            pdf.replace(entry, 10, line);
        }
        out.push_back({"cross-reference entries pointing into each other", pdf, "PDF document takes too much work to read"});
    }
    {
        // No cross-reference table, and 1.9 MB of streams whose Length runs
        // past the end of the file, or of unterminated arrays: recovery
        // searches the rest of the file again for every object.
        std::string names;
        for (int i = 0; i < 30000; ++i) names += "/X" + std::to_string(i) + " " + std::to_string(10 + i) + " 0 R ";
        const std::string head = "%PDF-1.4\n1 0 obj " + catalog +
                                 " endobj\n2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n3 0 obj << /Type /Page "
                                 "/Parent 2 0 R /Resources << /XObject << " +
                                 names + ">> >> >> endobj\n";
        for (const std::string body : {"<< /Length 999999 >> stream\nxx\n", "[[[[[[[[[[[[[[[[[[[[ endobj\n"}) {
            std::string pdf = head;
            for (int i = 10; pdf.size() < 1900000; ++i) pdf += std::to_string(i) + " 0 obj " + body;
            pdf += "trailer << /Root 1 0 R >>\n%%EOF\n";
            out.push_back({"recovery through " + body.substr(0, 12), pdf, "PDF document takes too much work to read"});
        }
    }
    return out;
}

TEST(PdfMalformed, HostileDocumentsAreAnsweredWithBoundedWork) {
    for (const THostile& h : HostileDocuments()) {
        SCOPED_TRACE(h.name);
        TDIB dib;
        std::string got;
        try {
            LoadPdf(h.pdf, dib, 0);
            got = dib.Empty() ? "none" : "image";
        } catch (const EKavrin& e) {
            got = e.what();
        }
        EXPECT_EQ(got, h.outcome);
    }
}

TEST_F(ScannedPdf, TruncatedDocumentsNeverCrash) {
    const std::string pdf = ReadText(PathOf("scan.pdf"));
    for (size_t cut : {pdf.size() / 4, pdf.size() / 2, pdf.size() - 40, pdf.size() - 5}) {
        TDIB dib;
        try {
            LoadPdf(pdf.substr(0, cut), dib, 0);
        } catch (const EKavrin&) {
        }
        if (!dib.Empty()) {
            EXPECT_EQ(dib.GetWidth(), kW);
        }
    }
}

TEST_F(ScannedPdf, EncryptedDocuments) {
    Shell("qpdf --encrypt '' owner 256 -- scan.pdf open.pdf");
    Shell("qpdf --encrypt secret owner 256 -- scan.pdf locked.pdf");
    TDIB dib;
    LoadPdfFile("open.pdf", dib, 2);
    ExpectPage(dib, 2, false);
    TDIB locked;
    try {
        LoadPdfFile("locked.pdf", locked, 0);
        ADD_FAILURE() << "no error";
    } catch (const EKavrin& e) {
        EXPECT_STREQ(e.what(), "PDF document is protected by a password");
    }
}

}  // namespace
}  // namespace kavrin

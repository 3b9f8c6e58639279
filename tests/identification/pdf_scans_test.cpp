// Identification of scanned forms delivered as PDF documents, as converters
// and office scanners write them: CCITT images of either polarity (tiff2pdf
// writes /BlackIs1 true for min-is-black scans), Flate images (img2pdf), and
// a three-page scanner document whose fax data carries the filter's default
// parameters only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identification/forms.h"
#include "kavrin.h"
#include "readers/fixtures.h"

namespace kavrin {
namespace {

using test::Page;
using test::Scan;

// Reads result measure m from the session and expects the call to return 4. v starts at -12345, so
// a call that leaves it unwritten shows up as that number in the failing comparison.
int32_t Measure(KAVRIN_SESSION s, int32_t m) {
    int32_t v = -12345;
    EXPECT_EQ(KAVRIN_GetResult(s, m, &v), 4) << m;
    return v;
}

// Writes the page to a PBM fixture, taking each pixel from Page::At. The returned path is what the
// Convert steps below read.
std::string PagePbm(const Page& p, const std::string& name) {
    return test::WritePbm(name + ".pbm", p.width, p.height, [&](uint32_t x, uint32_t y) { return p.At(x, y); });
}

// A min-is-black G4 TIFF of the page (1 = white), at 300 dpi.
std::string MinIsBlackTiff(const Page& p, const std::string& name) {
    // A one-page, 1-bit TIFF described for WriteTiff. Photometric 1 is min-is-black, so a set bit
    // is white, and resolution unit 2 is inches.
    test::TiffPage t;
    t.width = static_cast<uint32_t>(p.width);
    t.height = static_cast<uint32_t>(p.height);
    t.bitsPerSample = 1;
    t.photometric = 1;
    t.xResolution = t.yResolution = 300;
    t.resolutionUnit = 2;
    // Builds one row as a byte per pixel from Page::At, then packs it to 1 bit. The lambda holds p
    // and t by reference, so it must not outlive this function; WriteTiff calls it before
    // returning.
    t.row = [&](uint32_t y) {
        std::vector<uint8_t> white(static_cast<size_t>(p.width));
        for (uint32_t x = 0; x < t.width; ++x) white[x] = p.At(x, y);
        return test::PackBits1(white);
    };
    // The TIFF is written uncompressed first, under a "-raw" name so the two files stay apart, and
    // then recompressed to G4 by tiffcp.
    const std::string raw = test::WriteTiff(name + "-raw.tif", {t});
    return test::Tiffcp("-c g4", raw, name + ".tif");
}

// The three PDF encodings this file produces, each built by a different external tool chain.
enum class Kind { BlackIs1, G4, Flate };

// The page as a one-page PDF of the given kind.
std::string PagePdf(const Page& p, Kind kind, const std::string& name) {
    // Every fixture name carries name, so each template and page gets its own files. Paths are
    // single-quoted in the shell commands.
    const std::string pdf = test::FixturePath(name + ".pdf");
    switch (kind) {
        case Kind::BlackIs1:
            test::Run("tiff2pdf -o '" + pdf + "' '" + MinIsBlackTiff(p, name) + "'");
            break;
        // PBM to a Group 4 TIFF at 300 dpi, then tiff2pdf.
        case Kind::G4:
            test::Run("tiff2pdf -o '" + pdf + "' '" +
                      test::Convert("'" + PagePbm(p, name) + "' -density 300 -units PixelsPerInch -compress Group4",
                                    name + ".tif") +
                      "'");
            break;
        // PBM to PNG at 300 dpi, then img2pdf.
        case Kind::Flate:
            test::Run("img2pdf -o '" + pdf + "' '" +
                      test::Convert("'" + PagePbm(p, name) + "' -density 300 -units PixelsPerInch", name + ".png") + "'");
            break;
    }
    return pdf;
}

// Two forms cross-identified between /BlackIs1 documents and each other encoding, in both
// directions: four sessions in all.
TEST(PdfScans, BlackIs1DocumentsAndOtherEncodingsIdentifyEachOther) {
    const int forms[] = {0, 4};
    const Kind others[] = {Kind::G4, Kind::Flate};
    // Templates from the /BlackIs1 true documents, pages in the other
    // encodings; then the other way round.
    for (bool blackIs1Templates : {true, false}) {
        for (Kind other : others) {
            SCOPED_TRACE(std::string(blackIs1Templates ? "BlackIs1 templates" : "BlackIs1 pages") +
                         (other == Kind::G4 ? ", G4" : ", Flate"));
            // A fresh session for each combination, so templates from an earlier pass cannot be
            // matched. KAVRIN_Done below ends it.
            KAVRIN_SESSION s = KAVRIN_Init("", "");
            ASSERT_NE(s, nullptr);
            const Kind templateKind = blackIs1Templates ? Kind::BlackIs1 : other;
            const Kind pageKind = blackIs1Templates ? other : Kind::BlackIs1;
            // KAVRIN_AddFile returns the new template's index, so the templates are 0 and 1 in the
            // order of forms.
            for (size_t i = 0; i < 2; ++i) {
                const Page clean = test::ScanForm(test::MakeForm(forms[i]), Scan{});
                const std::string file = PagePdf(clean, templateKind, "tpl" + std::to_string(i));
                ASSERT_EQ(KAVRIN_AddFile(s, file.c_str(), 0, "form", 1), static_cast<int32_t>(i));
            }
            for (size_t i = 0; i < 2; ++i) {
                // The pages are scanned at 0.8 degrees, so they only match after deskewing, while
                // the templates are straight.
                const Page scan = test::ScanForm(test::MakeForm(forms[i]), Scan{.degrees = 0.8});
                const std::string file = PagePdf(scan, pageKind, "page" + std::to_string(i));
                ASSERT_EQ(KAVRIN_ProcessFile(s, file.c_str(), 0, 0, 0, 0), 1);
                EXPECT_EQ(Measure(s, KAVRIN_rmTemplateIndex), static_cast<int32_t>(i));
                EXPECT_GT(Measure(s, KAVRIN_rmConfidence), 9000);
            }
            KAVRIN_Done(s);
        }
    }
}

// PDF stream object text with /Length set to the data's byte count. std::string holds the binary
// fax bytes as they are.
std::string Stream(const std::string& dict, const std::string& data) {
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// Builds a three-page PDF by hand. objs[k] becomes object k+1, as the references here assume, so
// page i uses objects 3+3i (page), 4+3i (image) and 5+3i (content).
TEST(PdfScans, ThreePageScannerDocumentWithDefaultFaxParameters) {
    // One-dimensional fax rows with EOL codes, yet DecodeParms of only
    // Columns and Rows, as several office scanners write them.
    const int forms[] = {2, 5, 8};
    // Two placeholders for the catalog (1) and page tree (2), filled in after the loop once the
    // Kids list is known.
    std::vector<std::string> objs(2);
    std::string kids;
    for (int i = 0; i < 3; ++i) {
        // Skews of -0.6, -0.1 and 0.4 degrees, one per page.
        const Page p = test::ScanForm(test::MakeForm(forms[i]), Scan{.degrees = -0.6 + 0.5 * i});
        // The pixel callback inverts Page::At for the fax encoder.
        const test::Bytes data = test::FaxData(
            static_cast<uint32_t>(p.width), static_cast<uint32_t>(p.height),
            [&](uint32_t x, uint32_t y) -> uint8_t { return p.At(x, y) ? 0 : 1; }, 0, true, false);
        const std::string w = std::to_string(p.width), h = std::to_string(p.height);
        const size_t page = 3 + 3 * i;
        kids += std::to_string(page) + " 0 R ";
        // MediaBox in points, at 72 per inch from 300 dpi pixels. A 2550-pixel width, for example,
        // gives 612.
        objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(p.width * 72.0 / 300) + " " +
                       std::to_string(p.height * 72.0 / 300) + "] /Resources << /XObject << /Im0 " +
                       std::to_string(page + 1) + " 0 R >> >> /Contents " + std::to_string(page + 2) + " 0 R >>");
        // With only Columns and Rows given, the PDF defaults apply: K is 0 (one-dimensional),
        // EndOfLine is false and BlackIs1 is false, although the data carries EOL codes.
        objs.push_back(Stream("/Type /XObject /Subtype /Image /Width " + w + " /Height " + h +
                                  " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << "
                                  "/Columns " +
                                  w + " /Rows " + h + " >>",
                              std::string(data.begin(), data.end())));
        // The content stream scales the unit image square to the full media box and draws Im0.
        objs.push_back(Stream("", "q " + std::to_string(p.width * 72.0 / 300) + " 0 0 " +
                                      std::to_string(p.height * 72.0 / 300) + " 0 0 cm /Im0 Do Q"));
    }
    objs[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count 3 >>";
    const std::string pdf = test::FixturePath("scanner.pdf");
    const std::string bytes = test::BuildPdf(objs);
    test::WriteFileBytes(pdf, test::Bytes(bytes.begin(), bytes.end()));

    // Every page makes a template, and every page is identified against
    // templates made from clean G4 TIFF scans of the forms.
    KAVRIN_SESSION fromPdf = KAVRIN_Init("", "");
    // Each PDF page, chosen by its page number, must become a template whose index is its page
    // number. The session is only ended, not used further.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(KAVRIN_AddFile(fromPdf, pdf.c_str(), i, "page", i), i);
    KAVRIN_Done(fromPdf);

    // Templates come from clean G4 TIFFs of the same forms, added in form order, so page i of the
    // PDF should match template i.
    KAVRIN_SESSION s = KAVRIN_Init("", "");
    for (int i = 0; i < 3; ++i) {
        const Page clean = test::ScanForm(test::MakeForm(forms[i]), Scan{});
        const std::string tif = test::Convert("'" + PagePbm(clean, "clean" + std::to_string(i)) +
                                                  "' -density 300 -units PixelsPerInch -compress Group4",
                                              "clean" + std::to_string(i) + ".tif");
        ASSERT_EQ(KAVRIN_AddFile(s, tif.c_str(), 0, "form", i), i);
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The second argument selects the PDF page.
        ASSERT_EQ(KAVRIN_ProcessFile(s, pdf.c_str(), i, 0, 0, 0), 1);
        EXPECT_EQ(Measure(s, KAVRIN_rmTemplateIndex), i);
        EXPECT_GT(Measure(s, KAVRIN_rmConfidence), 9000);
    }
    KAVRIN_Done(s);
}

}  // namespace
}  // namespace kavrin

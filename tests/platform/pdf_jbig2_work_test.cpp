// The work budget of a JBIG2 image in a PDF: segment headers walked as
// jbig2dec walks them, every region and dictionary counted (globals
// included) before the decoder runs. The JBIG2 data is built here segment
// by segment; coded data is FFh bytes, which jbig2dec's arithmetic decoder
// reads like the padding it reads past a region's end.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/dib.h"
#include "image/readers/load.h"
#include "platform/stream.h"
#include "readers/fixtures.h"
#include "test_support.h"

namespace kavrin {
namespace {

using test::Bytes;
using test::PutBE16;
using test::PutBE32;

const std::string kTooMuchWork = "PDF JBIG2 image takes too much work to decode";
const std::string kTooShort = "PDF JBIG2 image cannot be decoded: segment too short";

// The budget's rule, in units of one generic-region pixel.
constexpr uint64_t kPageWork = 8;
constexpr uint64_t kWorkPerByte = 128;
constexpr uint64_t kInstanceWork = 16;
constexpr uint64_t kSymbolWork = 16;
constexpr uint64_t kRefinementPixelWork = 4;
constexpr uint64_t kCellWork = 4;
constexpr uint64_t kLookupWork = 1;  // per referred segment and segment before it

void Fill(Bytes& b, size_t n) { b.insert(b.end(), n, 0xFF); }

// A segment: its type, its data, the segments it refers to and how its
// header states them.
struct TSeg {
    uint8_t type;
    Bytes data;
    std::vector<uint32_t> referred = {};
    bool longForm = false;    // the referred-to count in four bytes
    bool unknownLength = false;  // data length FFFFFFFFh
    bool widePage = false;       // the page association in four bytes
};

// Segment headers as jbig2dec reads them: the short form holds a count of
// 0 to 6 in its top three bits; the long form a 29-bit count, followed by
// (count + 1) / 8 bytes of retain flags. Referred-to numbers take 1, 2 or 4
// bytes by the segment's own number; the page association one byte, or
// four with flag 40h.
Bytes Segments(const std::vector<TSeg>& segs, uint32_t first = 0) {
    Bytes b;
    uint32_t number = first;
    for (const TSeg& s : segs) {
        PutBE32(b, number);
        b.push_back(static_cast<uint8_t>(s.type | (s.widePage ? 0x40 : 0)));
        const uint32_t count = static_cast<uint32_t>(s.referred.size());
        if (s.longForm) {
            PutBE32(b, 0xE0000000u | count);
            b.insert(b.end(), (count + 1) / 8, 0x00);
        } else {
            b.push_back(static_cast<uint8_t>(count << 5));
        }
        const int size = number <= 256 ? 1 : number <= 65536 ? 2 : 4;
        for (uint32_t r : s.referred) {
            if (size == 4) PutBE32(b, r);
            if (size == 2) PutBE16(b, r);
            if (size == 1) b.push_back(static_cast<uint8_t>(r));
        }
        if (s.widePage) PutBE32(b, 1);
        if (!s.widePage) b.push_back(0x01);  // page 1
        PutBE32(b, s.unknownLength ? 0xFFFFFFFFu : static_cast<uint32_t>(s.data.size()));
        b.insert(b.end(), s.data.begin(), s.data.end());
        ++number;
    }
    return b;
}

Bytes RegionInfo(uint32_t w, uint32_t h, uint32_t y = 0) {
    Bytes d;
    PutBE32(d, w), PutBE32(d, h), PutBE32(d, 0), PutBE32(d, y);
    d.push_back(0x00);  // combination operator OR
    return d;
}

// A page; of unknown height (FFFFFFFFh) it is striped, in stripes of
// `stripe` rows.
TSeg PageInfo(uint32_t w, uint32_t h, uint32_t stripe = 0) {
    Bytes d = RegionInfo(w, h);  // width, height, two resolutions, flags
    PutBE16(d, stripe ? 0x8000 | stripe : 0);
    return {48, d};
}
TSeg EndOfStripe(uint32_t lastRow) {
    Bytes d;
    PutBE32(d, lastRow);
    return {50, d};
}
TSeg EndOfPage() { return {49, {}}; }

// An immediate text region coded with the arithmetic coder, without symbol
// dictionaries.
TSeg TextRegion(uint32_t w, uint32_t h, uint32_t instances, size_t coded) {
    Bytes d = RegionInfo(w, h);
    PutBE16(d, 0x0010);  // reference corner top left
    PutBE32(d, instances);
    Fill(d, coded);
    return {6, d};
}

// An immediate generic region, template 0 with its four adaptive pixels.
TSeg GenericRegion(uint32_t w, uint32_t h, size_t coded, uint8_t type = 38, uint32_t y = 0) {
    Bytes d = RegionInfo(w, h, y);
    d.push_back(0x00);
    d.insert(d.end(), {0x03, 0xFF, 0xFD, 0xFF, 0x02, 0xFE, 0xFE, 0xFE});
    Fill(d, coded);
    return {type, d};
}

// An immediate lossless refinement region over the page, template 0.
TSeg RefinementRegion(uint32_t w, uint32_t h, size_t coded) {
    Bytes d = RegionInfo(w, h);
    d.push_back(0x00);
    d.insert(d.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    Fill(d, coded);
    return {43, d};
}

// A pattern dictionary of `patterns` patterns of w x h, template 0.
TSeg PatternDictionary(uint8_t w, uint8_t h, uint32_t patterns, size_t coded) {
    Bytes d{0x00, w, h};
    PutBE32(d, patterns - 1);
    Fill(d, coded);
    return {16, d};
}

// An immediate halftone region over w x h whose grid of gw x gh cells, one
// pixel apart, takes its patterns from the segments `dictionaries`.
TSeg HalftoneRegion(uint32_t w, uint32_t h, uint32_t gw, uint32_t gh, std::vector<uint32_t> dictionaries,
                    size_t coded) {
    Bytes d = RegionInfo(w, h);
    d.push_back(0x00);
    PutBE32(d, gw), PutBE32(d, gh), PutBE32(d, 0), PutBE32(d, 0);
    PutBE16(d, 0x0100), PutBE16(d, 0);
    Fill(d, coded);
    return {22, d, dictionaries};
}

// A symbol dictionary, arithmetic coding, template 0, its coded data
// `coded` bytes of `fill`.
TSeg SymbolDictionary(uint32_t exported, uint32_t fresh, size_t coded, uint8_t fill = 0xFF) {
    Bytes d;
    PutBE16(d, 0x0000);
    d.insert(d.end(), {0x03, 0xFF, 0xFD, 0xFF, 0x02, 0xFE, 0xFE, 0xFE});
    PutBE32(d, exported), PutBE32(d, fresh);
    d.insert(d.end(), coded, fill);
    return {0, d};
}

// A one-page document whose image is `data` (w x h), with `globals` as its
// JBIG2Globals stream when there are any.
std::string Jbig2Pdf(uint32_t w, uint32_t h, const Bytes& data, const Bytes& globals = {}) {
    const std::string stream(data.begin(), data.end());
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 4 0 R >> >> >>",
        "<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
            " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode" +
            (globals.empty() ? "" : " /DecodeParms << /JBIG2Globals 5 0 R >>") +
            " /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
    };
    if (!globals.empty())
        objects.push_back("<< /Length " + std::to_string(globals.size()) + " >>\nstream\n" +
                          std::string(globals.begin(), globals.end()) + "\nendstream");
    return test::BuildPdf(objects);
}

// "WxH" of the image loaded, or the error.
std::string Outcome(const std::string& pdf) {
    const Bytes bytes(pdf.begin(), pdf.end());
    TMemoryStream stream(bytes.data(), bytes.size());
    TDIB dib;
    const std::string error = test::ErrorOf([&] { LoadFromStream(dib, stream, 0); });
    return error.empty() ? std::to_string(dib.GetWidth()) + "x" + std::to_string(dib.GetHeight()) : error;
}

// The six shapes that bought seconds to minutes of decoding from a few
// hundred bytes to a few KB, all on a 2000 x 2000 page, and three more of
// their kind.
TEST(Jbig2Work, CraftedShapesAreRefused) {
    struct Case {
        const char* what;
        std::vector<TSeg> segs;
    };
    std::vector<Case> cases;
    {
        // A short-form referred-to count of 5 (jbig2dec reads 5 and 6 as
        // they stand), then two billion instances.
        TSeg extension{62, {0x00, 0x00, 0x00, 0x00}, {0, 0, 0, 0, 0}};
        cases.push_back({"extension with five referred segments before a text region",
                         {PageInfo(2000, 2000), extension, TextRegion(2000, 2000, 2113929220u, 64), EndOfPage()}});
    }
    {
        // The long form with eight referred segments: one byte of retain
        // flags for jbig2dec, not two. Read a byte late, the count would
        // be 1279 (00 00 04 FF) and the length past the data.
        TSeg text = TextRegion(2000, 2000, 0x7C000004u, 64);
        text.referred = {0, 0, 0, 0, 0, 0, 0, 0};
        text.longForm = true;
        cases.push_back({"text region with a long-form referred-to count", {PageInfo(2000, 2000), text, EndOfPage()}});
    }
    {
        std::vector<TSeg> segs{PageInfo(2000, 2000)};
        for (int i = 0; i < 3000; ++i) segs.push_back(TextRegion(2000, 2000, 65536 + 8 * 16, 16));
        segs.push_back(EndOfPage());
        cases.push_back({"3000 text regions each at a per-region allowance", segs});
    }
    {
        std::vector<TSeg> segs{PageInfo(2000, 2000)};
        for (int i = 0; i < 100; ++i) segs.push_back(RefinementRegion(2000, 2000, 16));
        segs.push_back(EndOfPage());
        cases.push_back({"100 refinement regions over the page", segs});
    }
    {
        std::vector<TSeg> segs{PageInfo(2000, 2000)};
        for (int i = 0; i < 200; ++i) segs.push_back(GenericRegion(2000, 2000, 16));
        segs.push_back(EndOfPage());
        cases.push_back({"200 generic regions over the page", segs});
    }
    {
        std::vector<TSeg> segs{PageInfo(2000, 2000), PatternDictionary(1, 1, 2, 64)};
        for (int i = 0; i < 20; ++i) segs.push_back(HalftoneRegion(2000, 2000, 4000, 4000, {1}, 1000));
        segs.push_back(EndOfPage());
        cases.push_back({"20 halftone regions with 4000 x 4000 grids", segs});
    }
    {
        // Generic regions of unstated length, each ended by its marker
        // and row count.
        std::vector<TSeg> segs{PageInfo(2000, 2000)};
        for (int i = 0; i < 200; ++i) {
            TSeg g = GenericRegion(2000, 2000, 16);
            g.data.insert(g.data.end(), {0xFF, 0xAC, 0x00, 0x00, 0x07, 0xD0});
            g.unknownLength = true;
            segs.push_back(g);
        }
        segs.push_back(EndOfPage());
        cases.push_back({"200 generic regions of unknown length", segs});
    }
    {
        // The last segment's length unknown: the page's completion decodes
        // it with the data that remains.
        TSeg text = TextRegion(2000, 2000, 2113929220u, 64);
        text.unknownLength = true;
        cases.push_back({"text region of unknown length at the end", {PageInfo(2000, 2000), text}});
    }
    {
        // jbig2dec looks each referred number up among all the segments
        // before: 200000 references after 10000 segments cost it a second.
        std::vector<TSeg> segs{PageInfo(2000, 2000)};
        segs.resize(10001, TSeg{62, {0, 0, 0, 0}});
        TSeg text = TextRegion(2000, 2000, 10, 16);
        text.referred = std::vector<uint32_t>(200000, 5);
        text.longForm = true;
        segs.push_back(text);
        segs.push_back(EndOfPage());
        cases.push_back({"text region referring to 200000 segments after 10000", segs});
    }
    for (const Case& c : cases) {
        const Bytes data = Segments(c.segs);
        EXPECT_EQ(Outcome(Jbig2Pdf(2000, 2000, data)), kTooMuchWork) << c.what << " (" << data.size() << " bytes)";
    }
}

// A text region referring 300 times to the page information, after 100
// extension segments: jbig2dec looks each referred number up among the
// 101 segments before it.
std::vector<TSeg> Lookups() {
    std::vector<TSeg> segs(100, TSeg{62, {0, 0, 0, 0}});
    TSeg text = TextRegion(48, 64, 10, 32);
    text.referred = std::vector<uint32_t>(300, 0);
    text.longForm = true;
    segs.push_back(text);
    return segs;
}

// Each kind of work at the budget loads and one unit beyond it is refused.
// The budget is kPageWork per page pixel plus kWorkPerByte per byte of
// JBIG2 data (globals included); a generic region one pixel wide, whose
// height is its work, takes the total to the budget exactly (jbig2dec
// decodes only its rows on the page).
TEST(Jbig2Work, EachKindOfWorkAtTheBudget) {
    const uint32_t w = 48, h = 64;  // portrait, as the page's media box
    struct Case {
        const char* what;
        std::vector<TSeg> page;  // between the page information and the filler
        uint64_t work;           // what they cost
        std::vector<TSeg> globals;
    };
    const Case cases[] = {
        {"nothing but the page", {}, 0, {}},
        {"text region instances", {TextRegion(w, h, 1000, 32)}, w * h + 1000 * kInstanceWork, {}},
        {"generic region pixels", {GenericRegion(w, 700, 32)}, w * 700, {}},
        {"refinement region pixels", {RefinementRegion(w, h, 32)}, kRefinementPixelWork * w * h, {}},
        {"pattern dictionary and halftone grid",
         {PatternDictionary(4, 3, 4, 32), HalftoneRegion(w, h, 40, 30, {1}, 32)},
         4 * (4 * 3 + kSymbolWork) + w * h + 40 * 30 * (kCellWork + 2 + 4 * 3) + 1 * 2 * kLookupWork,
         {}},
        // Two pixels and one plane against twelve pixels and two planes.
        {"halftone grid over the larger of two dictionaries",
         {PatternDictionary(1, 2, 2, 32), PatternDictionary(4, 3, 4, 32), HalftoneRegion(w, h, 40, 30, {1, 2}, 32)},
         2 * (1 * 2 + kSymbolWork) + 4 * (4 * 3 + kSymbolWork) + w * h + 40 * 30 * (kCellWork + 2 + 4 * 3) +
             2 * 3 * kLookupWork,
         {}},
        {"referred segments looked up", Lookups(), w * h + 10 * kInstanceWork + 300 * 101 * kLookupWork, {}},
        {"symbol dictionary in the globals", {}, 2 + 1000 * kSymbolWork, {SymbolDictionary(2, 1000, 32)}},
        {"text region in the globals", {}, 10 * 10 + 1000 * kInstanceWork, {TextRegion(10, 10, 1000, 32)}},
    };
    for (const Case& c : cases) {
        const Bytes globals = c.globals.empty() ? Bytes{} : Segments(c.globals, 100);
        for (const int beyond : {0, 1}) {
            // The filler's height does not change the data's size, so the
            // budget is known before it is chosen.
            std::vector<TSeg> segs{PageInfo(w, h)};
            segs.insert(segs.end(), c.page.begin(), c.page.end());
            segs.push_back(GenericRegion(1, 0, 32));
            segs.push_back(EndOfPage());
            const uint64_t bytes = Segments(segs).size() + globals.size();
            const uint64_t budget = kPageWork * w * h + kWorkPerByte * bytes;
            ASSERT_LE(c.work, budget) << c.what;
            TSeg& filler = segs[segs.size() - 2];
            const uint32_t rows = static_cast<uint32_t>(budget - c.work + beyond);
            for (int i = 0; i < 4; ++i) filler.data[4 + i] = static_cast<uint8_t>(rows >> (24 - 8 * i));
            EXPECT_EQ(Outcome(Jbig2Pdf(w, h, Segments(segs), globals)),
                      beyond ? kTooMuchWork : std::to_string(w) + "x" + std::to_string(h))
                << c.what << (beyond ? ", one beyond" : ", at the budget");
        }
    }
}

// The walk reads each header field as jbig2dec does, so the data it costs
// is the data jbig2dec decodes; a region too short for the header fields
// that tell its work is refused rather than passed on unchecked.
TEST(Jbig2Work, HeadersAreReadAsTheDecoderReadsThem) {
    struct Case {
        const char* what;
        std::vector<TSeg> segs;
        std::string outcome;
    };
    TSeg shortText = TextRegion(48, 64, 10, 0);
    shortText.data.resize(20);
    TSeg longFormSmall = TextRegion(48, 64, 10, 16);
    longFormSmall.referred = std::vector<uint32_t>(9, 0);
    longFormSmall.longForm = true;
    TSeg sixReferred = TextRegion(48, 64, 2113929220u, 16);
    sixReferred.referred = std::vector<uint32_t>(6, 0);
    TSeg lastUnknown = GenericRegion(48, 64, 16);
    lastUnknown.unknownLength = true;  // no end marker: decoded with the rest
    TSeg unknownNotLast = TextRegion(48, 64, 2113929220u, 16);
    unknownNotLast.unknownLength = true;
    TSeg bigRefinement = RefinementRegion(2000, 2000, 16);
    TSeg widePage = TextRegion(48, 64, 2113929220u, 16);
    widePage.widePage = true;
    const Case cases[] = {
        {"text region cut inside its instance count", {PageInfo(48, 64), shortText}, kTooShort},
        {"long form, nine referred segments", {PageInfo(48, 64), longFormSmall, EndOfPage()}, "48x64"},
        {"short form, six referred segments", {PageInfo(48, 64), sixReferred, EndOfPage()}, kTooMuchWork},
        {"page association in four bytes", {PageInfo(48, 64), widePage, EndOfPage()}, kTooMuchWork},
        {"generic region of unknown length at the end", {PageInfo(48, 64), lastUnknown}, "48x64"},
        {"text region of unknown length before others",
         {PageInfo(48, 64), unknownNotLast, GenericRegion(48, 64, 16), EndOfPage()},
         kTooMuchWork},
        // A page larger than the region keeps the budget: 8 x 4M against
        // 4 x 4M.
        {"refinement region over a large page", {PageInfo(2000, 2000), bigRefinement, EndOfPage()}, "2000x2000"},
        // A side beyond what the kit hands out fails once decoded; the page
        // counts only 131072 of its million columns.
        {"page a million pixels wide",
         {PageInfo(1000000, 10), RefinementRegion(1000000, 10, 16), EndOfPage()},
         kTooMuchWork},
        // A page of unknown height is as high as its stripes end and its
        // regions reach: here 64 rows in two stripes.
        {"striped page",
         {PageInfo(48, 0xFFFFFFFF, 32), GenericRegion(48, 32, 16), EndOfStripe(31), GenericRegion(48, 32, 16, 38, 32),
          EndOfStripe(63), EndOfPage()},
         "48x64"},
        // A stripe that ends far below any region does not grow the page:
        // it is 100 rows, not 100000 (2000 x 100 x 8 against 4 x 2000 x 100
        // x 10 for the refinements).
        {"end of stripe far below the regions",
         [] {
             std::vector<TSeg> segs{PageInfo(2000, 0xFFFFFFFF, 100), GenericRegion(2000, 100, 16), EndOfStripe(99999)};
             segs.resize(segs.size() + 10, RefinementRegion(2000, 100, 16));
             segs.push_back(EndOfPage());
             return segs;
         }(),
         kTooMuchWork},
    };
    for (const Case& c : cases) EXPECT_EQ(Outcome(Jbig2Pdf(48, 64, Segments(c.segs))), c.outcome) << c.what;
}

// A segment whose number needs two or four bytes refers to others in as
// many bytes; the walk follows the header to the count behind it.
TEST(Jbig2Work, ReferredNumbersTakeTheSizeOfTheSegmentNumber) {
    for (const uint32_t first : {250u, 300u, 70000u}) {
        TSeg text = TextRegion(48, 64, 2113929220u, 16);
        text.referred = {first, first};
        const Bytes data = Segments({PageInfo(48, 64), text, EndOfPage()}, first);
        EXPECT_EQ(Outcome(Jbig2Pdf(48, 64, data)), kTooMuchWork) << "numbers from " << first;
    }
}

// The sizes of symbol bitmaps are coded in a dictionary's data, where no
// header walk sees them: 64 bytes of 55h make jbig2dec decode symbols of
// some 19 MB, while its budget is some 4 MB of bitmaps. What jbig2dec
// allocates over the decode is held to the budget (a byte for every 8
// units) plus 4 MiB. FFh bytes decode to an invalid height at once, and
// the page loads without the dictionary.
TEST(Jbig2Work, SymbolBitmapsAreHeldByWhatTheDecoderAllocates) {
    struct Case {
        uint8_t fill;
        std::string outcome;
    } const cases[] = {
        {0x55, kTooMuchWork},
        {0xFF, "2000x2000"},
    };
    for (const Case& c : cases) {
        const Bytes data = Segments({PageInfo(2000, 2000), SymbolDictionary(1000, 1000, 64, c.fill), EndOfPage()});
        EXPECT_EQ(Outcome(Jbig2Pdf(2000, 2000, data)), c.outcome) << int(c.fill);
    }
}

}  // namespace
}  // namespace kavrin

// The work and memory bounds of JPEG data on its three roads: a JPEG file,
// a PDF DCT image, and JPEG strips inside a TIFF page (decoded by libtiff's
// own codec, so checked from their markers beforehand), with the floor of
// the decoding budget that lets a blank page load however tightly its
// encoder packs it. Each bound is met at its limit and one step past it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "image/dib.h"
#include "image/readers/load.h"
#include "platform/decode_limits.h"
#include "platform/jpeg_work.h"
#include "platform/stream.h"
#include "readers/fixtures.h"
#include "test_support.h"

namespace kavrin {
namespace {

using test::Bytes;
using test::PutBE16;
using test::PutLE16;
using test::PutLE32;
using test::ErrorOf;

const std::string kTooMuchWork = kMsgJpegTooMuchWork;
const std::string kPdfTooMuchWork = "PDF DCT image takes too much work to decode";
const std::string kExceedsCap = kMsgImageExceedsCap;


// "WxH" when the bytes load, else the error.
std::string Outcome(const Bytes& bytes) {
    TMemoryStream stream(bytes.data(), bytes.size());
    TDIB dib;
    const std::string error = ErrorOf([&] { LoadFromStream(dib, stream, 0); });
    return error.empty() ? std::to_string(dib.GetWidth()) + "x" + std::to_string(dib.GetHeight()) : error;
}

std::string Size(uint32_t w, uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// ---- JPEG streams scan by scan

struct TScan {
    uint8_t ss, se, ah, al;
    std::vector<uint8_t> comps = {1};
};

// A JPEG of `comps` components (no subsampling) with the given frame marker
// (C0 sequential, C2 progressive, C9 and CA their arithmetic-coded forms)
// and scans, each without coded data: the decoder still visits every block
// of a scan's components, and an arithmetic decoder takes its decisions
// from the padding that follows.
Bytes ScanJpeg(uint16_t width, uint16_t height, uint8_t comps, uint8_t sof, const std::vector<TScan>& scans) {
    Bytes b{0xFF, 0xD8};
    auto marker = [&b](uint8_t m, const Bytes& body) {
        b.insert(b.end(), {0xFF, m});
        PutBE16(b, static_cast<uint32_t>(body.size() + 2));
        b.insert(b.end(), body.begin(), body.end());
    };
    Bytes dqt{0x00};
    dqt.resize(65, 1);
    marker(0xDB, dqt);
    Bytes frame{8};
    PutBE16(frame, height);
    PutBE16(frame, width);
    frame.push_back(comps);
    for (uint8_t i = 1; i <= comps; ++i) frame.insert(frame.end(), {i, 0x11, 0});
    marker(sof, frame);
    if (sof == 0xC0 || sof == 0xC2) {
        // DC table 0 of one symbol (category 0); AC table 0 as in any file.
        marker(0xC4, {0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});
        Bytes dht{0x10, 0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        dht.insert(dht.end(), {0x00, 0x01, 0x02, 0x11, 0x21, 0x03, 0x31, 0x12, 0xF0, 0x41, 0x22, 0x04, 0x51, 0x13, 0x61});
        marker(0xC4, dht);
    }
    for (const TScan& s : scans) {
        Bytes sos{static_cast<uint8_t>(s.comps.size())};
        for (uint8_t c : s.comps) sos.insert(sos.end(), {c, 0x00});
        sos.insert(sos.end(), {s.ss, s.se, static_cast<uint8_t>(s.ah << 4 | s.al)});
        marker(0xDA, sos);
    }
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// A grey progressive script that follows on as an encoder's does: the DC
// scan, the first scan of AC coefficients 1..63 down to bit L (L the number
// of levels), then one refinement per level, bit L - 1 down to bit 0, each
// over coefficients 1..63 in `pairs` bands of two coefficients and single
// coefficients for the rest, or in one scan when `pairs` is kWholeBand.
// Arithmetic-coded, a block costs 8 visits for the DC difference (its 32
// decisions), 16 for the first AC scan and 63 - pairs for each level (16 for
// a whole band).
constexpr int kWholeBand = -1;
std::vector<TScan> InOrderScript(const std::vector<int>& pairsPerLevel) {
    const uint8_t levels = static_cast<uint8_t>(pairsPerLevel.size());
    std::vector<TScan> s = {{0, 0, 0, 0}, {1, 63, 0, levels}};
    for (uint8_t level = 0; level < levels; ++level) {
        const uint8_t bit = static_cast<uint8_t>(levels - 1 - level);
        if (pairsPerLevel[level] == kWholeBand) {
            s.push_back({1, 63, uint8_t(bit + 1), bit});
            continue;
        }
        uint8_t k = 1;
        for (int p = 0; p < pairsPerLevel[level]; ++p, k += 2) s.push_back({k, static_cast<uint8_t>(k + 1), uint8_t(bit + 1), bit});
        for (; k <= 63; ++k) s.push_back({k, k, uint8_t(bit + 1), bit});
    }
    return s;
}

// Twelve whole-band levels and one of `pairs` pairs: 24 + 192 + 63 - pairs
// visits a block, 256 for 23 pairs.
std::vector<int> FloorLevels(int pairs) {
    std::vector<int> levels(12, kWholeBand);
    levels.push_back(pairs);
    return levels;
}

// A script that codes coefficients again: the DC scan down to bit `dcBits`
// and its refinements, the first AC scan of 1..63, and a second first scan
// of coefficients 1..`again`. Arithmetic-coded, a block costs
// 8 + dcBits + 16 + 8 x again visits (a coefficient coded again counts the
// 32 decisions its magnitude may take).
std::vector<TScan> CodedAgainScript(uint8_t dcBits, uint8_t again) {
    std::vector<TScan> s = {{0, 0, 0, dcBits}};
    for (uint8_t bit = dcBits; bit > 0; --bit) s.push_back({0, 0, bit, uint8_t(bit - 1)});
    s.push_back({1, 63, 0, 0});
    s.push_back({1, again, 0, 0});
    return s;
}

// Whole-band refinements of bit 0 repeated `copies` times after the first
// scans: from the second on, each refines a bit already refined.
std::vector<TScan> RepeatedRefinementScript(int copies) {
    std::vector<TScan> s = {{0, 0, 0, 0}, {1, 63, 0, 1}};
    for (int i = 0; i < copies; ++i) s.push_back({1, 63, 1, 0});
    return s;
}

// ---- the same data as a PDF image and inside a TIFF page

std::string PdfOutcome(uint32_t width, uint32_t height, const std::string& colourSpace, const std::string& filter,
                       const Bytes& data) {
    const std::string stream(data.begin(), data.end());
    const std::string pdf = test::BuildPdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 4 0 R >> >> >>",
        "<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " + std::to_string(height) +
            " /ColorSpace /" + colourSpace + " /BitsPerComponent 8 /Filter /" + filter + " /Length " +
            std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
    });
    return Outcome(Bytes(pdf.begin(), pdf.end()));
}

// A TIFF page of `strips` strips of `rowsPerStrip` rows, every strip the
// same JPEG data (stored once), under `compression` (7 JPEG, 6 the old
// style), the file padded to at least `fileSize` bytes: grey, or YCbCr
// subsampled 2 x 2 (as cjpeg codes colour) for 3 `samples`.
Bytes JpegTiff(uint32_t width, uint32_t rowsPerStrip, uint32_t strips, const Bytes& jpeg, uint16_t compression = 7,
               size_t fileSize = 0, uint16_t samples = 1) {
    Bytes b{'I', 'I', 42, 0};
    Bytes data = jpeg;
    if (data.size() % 2) data.push_back(0);
    const uint32_t arrays = 8 + static_cast<uint32_t>(data.size());
    const uint32_t bitsAt = arrays + 8 * strips;
    const uint32_t ifd = bitsAt + (samples == 1 ? 0 : 8);
    PutLE32(b, ifd);
    b.insert(b.end(), data.begin(), data.end());
    for (uint32_t i = 0; i < strips; ++i) PutLE32(b, 8);
    for (uint32_t i = 0; i < strips; ++i) PutLE32(b, static_cast<uint32_t>(jpeg.size()));
    if (samples != 1) PutLE16(b, 8), PutLE16(b, 8), PutLE16(b, 8), PutLE16(b, 0);
    struct Tag {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const uint32_t offsets = strips == 1 ? 8 : arrays;
    const uint32_t counts = strips == 1 ? static_cast<uint32_t>(jpeg.size()) : arrays + 4 * strips;
    std::vector<Tag> tags = {{256, 4, 1, width},
                             {257, 4, 1, rowsPerStrip * strips},
                             {258, 3, samples, samples == 1 ? 8 : bitsAt},
                             {259, 3, 1, compression},
                             {262, 3, 1, samples == 1 ? 1u : 6u},
                             {273, 4, strips, offsets},
                             {277, 3, 1, samples},
                             {278, 4, 1, rowsPerStrip},
                             {279, 4, strips, counts}};
    if (samples != 1) tags.push_back({530, 3, 2, 0x00020002});  // YCbCrSubsampling 2, 2
    PutLE16(b, static_cast<uint32_t>(tags.size()));
    for (const Tag& t : tags) {
        PutLE16(b, t.tag);
        PutLE16(b, t.type);
        PutLE32(b, t.count);
        if (t.type == 3 && t.count == 1) PutLE16(b, t.value), PutLE16(b, 0);
        else PutLE32(b, t.value);
    }
    PutLE32(b, 0);
    if (b.size() < fileSize) b.resize(fileSize, 0);
    return b;
}

// Arithmetic-coded progressive scans cost a visit for every four
// coefficients of their band, a DC first scan 8 (the 32 decisions of a DC
// difference), and a scan that codes coefficients again 8 for each (2 for a
// refinement); Huffman-coded ones a visit per block, DC scans included. A
// grey page of 2048 x 2048 (65536 blocks) may take 72 visits a block, one
// of 1024 x 1024 the floor of 4 Mi visits (256 a block: twelve refinements
// of the whole band and one of 40 bands). Each file loads at its bound and
// is refused one visit a block past it, as a file, as a PDF DCT image and
// as the strip of a TIFF page (where libtiff reads at most 99 scans).
TEST(JpegLimits, ArithmeticScansCountTheirBand) {
    struct Case {
        const char* what;
        uint16_t side;
        uint8_t sof;
        std::vector<TScan> script;
        bool refused;
    } const cases[] = {
        {"72 visits a block in order", 2048, 0xCA, InOrderScript({15}), false},
        {"73 visits a block in order", 2048, 0xCA, InOrderScript({14}), true},
        {"the floor, 256 visits a block", 1024, 0xCA, InOrderScript(FloorLevels(23)), false},
        {"one past the floor", 1024, 0xCA, InOrderScript(FloorLevels(22)), true},
        {"72 visits a block, 6 coefficients coded again", 2048, 0xCA, CodedAgainScript(0, 6), false},
        {"73 visits a block, 6 coefficients coded again", 2048, 0xCA, CodedAgainScript(1, 6), true},
        {"nine DC first scans", 2048, 0xCA, std::vector<TScan>(9, TScan{0, 0, 0, 0}), false},
        {"ten DC first scans", 2048, 0xCA, std::vector<TScan>(10, TScan{0, 0, 0, 0}), true},
        {"72 DC first scans Huffman-coded", 2048, 0xC2, std::vector<TScan>(72, TScan{0, 0, 0, 0}), false},
        {"73 DC first scans Huffman-coded", 2048, 0xC2, std::vector<TScan>(73, TScan{0, 0, 0, 0}), true},
        {"the whole band refined twice", 2048, 0xCA, RepeatedRefinementScript(2), true},
        {"70 empty refinements of the whole band", 2048, 0xCA, RepeatedRefinementScript(70), true},
        {"the same 72 scans Huffman-coded", 2048, 0xC2, RepeatedRefinementScript(70), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes jpeg = ScanJpeg(c.side, c.side, 1, c.sof, c.script);
        const std::string loaded = Size(c.side, c.side);
        EXPECT_EQ(Outcome(jpeg), c.refused ? kTooMuchWork : loaded);
        EXPECT_EQ(PdfOutcome(c.side, c.side, "DeviceGray", "DCTDecode", jpeg), c.refused ? kPdfTooMuchWork : loaded);
        EXPECT_EQ(Outcome(JpegTiff(c.side, c.side, 1, jpeg)), c.refused ? kTooMuchWork : loaded);
    }
}

// A sequential arithmetic-coded scan decodes a DC difference and 63
// coefficients: 8 + 16 visits, 512 for a component decoded again (32
// decisions for each coefficient). A colour page of non-interleaved scans,
// 2048 x 2048 (196608 blocks, 72 visits each), takes its three components
// at the bound, and refuses one of them again.
TEST(JpegLimits, SequentialArithmeticScansCountTheWholeBlock) {
    for (const auto& [scans, refused] : {std::pair{3, false}, std::pair{4, true}}) {
        SCOPED_TRACE(std::to_string(scans) + " scans");
        std::vector<TScan> script;
        for (int i = 0; i < scans; ++i) script.push_back({0, 63, 0, 0, {static_cast<uint8_t>(1 + i % 3)}});
        const Bytes jpeg = ScanJpeg(2048, 2048, 3, 0xC9, script);
        EXPECT_EQ(Outcome(jpeg), refused ? kTooMuchWork : "2048x2048");
        EXPECT_EQ(PdfOutcome(2048, 2048, "DeviceRGB", "DCTDecode", jpeg), refused ? kPdfTooMuchWork : "2048x2048");
    }
}

// The marker reading counts what the decoder's monitor counts.
TEST(JpegLimits, MarkersTellTheWorkOfTheScans) {
    const Bytes inOrder = ScanJpeg(2048, 2048, 1, 0xCA, InOrderScript({15}));
    const TJpegDemand arithmetic = MeasureJpegWork(inOrder.data(), inOrder.size());
    EXPECT_TRUE(arithmetic.frame);
    EXPECT_EQ(arithmetic.blocks, 65536u);
    EXPECT_EQ(arithmetic.scans, 50);
    EXPECT_EQ(arithmetic.visits, 72u * 65536);
    EXPECT_EQ(arithmetic.bufferBytes, 65536u * 128);
    const Bytes codedAgain = ScanJpeg(2048, 2048, 1, 0xCA, CodedAgainScript(0, 6));
    EXPECT_EQ(MeasureJpegWork(codedAgain.data(), codedAgain.size()).visits, 72u * 65536);
    const Bytes sequential = ScanJpeg(2048, 2048, 3, 0xC9, {{0, 63, 0, 0, {1, 2, 3}}});
    const TJpegDemand single = MeasureJpegWork(sequential.data(), sequential.size());
    EXPECT_EQ(single.visits, 24u * 3 * 65536);
    EXPECT_EQ(single.bufferBytes, 0u);  // one interleaved scan: no whole-image buffers
    // A band beyond the block (libjpeg refuses the scan) is read within it.
    const Bytes outside = ScanJpeg(2048, 2048, 1, 0xCA, {{0, 0, 0, 0}, {255, 255, 0, 0}, {200, 100, 15, 14}});
    EXPECT_EQ(MeasureJpegWork(outside.data(), outside.size()).visits, (8u + 1u + 2u) * 65536);
    const Bytes notJpeg = {0x00, 0xD8, 0xFF, 0xC0};
    EXPECT_FALSE(MeasureJpegWork(notJpeg.data(), notJpeg.size()).frame);
}

// The strips of a TIFF page count as one image: 1024 x 64 strips of 256
// visits a block each are far below the floor alone, and sixteen of them
// make the page's 4 Mi; the seventeenth is refused.
TEST(JpegLimits, TiffStripsCountAsOnePage) {
    const Bytes strip = ScanJpeg(1024, 64, 1, 0xCA, InOrderScript(FloorLevels(23)));
    EXPECT_EQ(Outcome(JpegTiff(1024, 64, 16, strip)), "1024x1024");
    EXPECT_EQ(Outcome(JpegTiff(1024, 64, 17, strip)), kTooMuchWork);
}

// A progressive image is held as coefficients, two bytes a sample, for the
// whole page while its scans are read; those buffers count with the image.
// A sequential image of the same size needs none and loads.
TEST(JpegLimits, CoefficientBuffersCountAgainstTheBudget) {
    // File and PDF: a 6000 x 6000 grey page (36 MB) fits the 64 MiB floor,
    // its coefficients (72 MB) do not.
    const Bytes progressive = ScanJpeg(6000, 6000, 1, 0xC2, {{0, 0, 0, 0}});
    const Bytes sequential = ScanJpeg(6000, 6000, 1, 0xC0, {{0, 63, 0, 0}});
    EXPECT_EQ(Outcome(progressive), kExceedsCap);
    EXPECT_EQ(Outcome(sequential), "6000x6000");
    EXPECT_EQ(PdfOutcome(6000, 6000, "DeviceGray", "DCTDecode", progressive), kExceedsCap);
    EXPECT_EQ(PdfOutcome(6000, 6000, "DeviceGray", "DCTDecode", sequential), "6000x6000");
    // TIFF: a 5000 x 5000 grey page decoded row by row into its image
    // (25 MB) with the coefficients (50 MB) passes the floor, though each
    // alone fits.
    const Bytes tiffProgressive = ScanJpeg(5000, 5000, 1, 0xC2, {{0, 0, 0, 0}});
    const Bytes tiffSequential = ScanJpeg(5000, 5000, 1, 0xC0, {{0, 63, 0, 0}});
    EXPECT_EQ(Outcome(JpegTiff(5000, 5000, 1, tiffProgressive)), kExceedsCap);
    EXPECT_EQ(Outcome(JpegTiff(5000, 5000, 1, tiffSequential)), "5000x5000");
}

// ---- encoders' files

// The offsets of the scans (SOS marker to the next marker) in a JPEG file.
std::vector<std::pair<size_t, size_t>> ScanSpans(const Bytes& d) {
    std::vector<std::pair<size_t, size_t>> spans;
    size_t i = 2;
    while (i + 3 < d.size()) {
        if (d[i] != 0xFF || d[i + 1] == 0 || d[i + 1] == 0xFF || (d[i + 1] >= 0xD0 && d[i + 1] <= 0xD7)) {
            ++i;
            continue;
        }
        if (d[i + 1] == 0xD9) break;
        const size_t next = i + 2 + (size_t{d[i + 2]} << 8 | d[i + 3]);
        if (d[i + 1] != 0xDA) {
            i = next;
            continue;
        }
        size_t j = next;
        while (j + 1 < d.size() && !(d[j] == 0xFF && d[j + 1] != 0 && !(d[j + 1] >= 0xD0 && d[j + 1] <= 0xD7))) ++j;
        spans.emplace_back(i, j);
        i = j;
    }
    return spans;
}

// cjpeg's arithmetic progressive file of a grey page whose every block is
// the last basis pattern (one coefficient, the last in zigzag order): its
// DC scan, its first AC scan, and its refinement scan repeated `copies`
// times. Each refinement decides every coefficient of every block, in a
// few bytes.
Bytes RefinementBomb(uint32_t side, int copies) {
    const std::string pgm = test::WritePgm("basis.pgm", side, side, [](uint32_t x, uint32_t y) {
        const double v = 128 + 120 * std::cos((2 * (x % 8) + 1) * 7 * M_PI / 16) * std::cos((2 * (y % 8) + 1) * 7 * M_PI / 16);
        return static_cast<uint16_t>(std::lround(v));
    });
    const std::string script = test::FixturePath("refinement.txt");
    std::ofstream(script) << "0: 0 0 0 0;\n0: 1 63 0 1;\n0: 1 63 1 0;\n";
    const Bytes encoded = test::ReadFileBytes(test::Cjpeg("-arithmetic -quality 50 -scans '" + script + "'", pgm, "basis.jpg"));
    const auto spans = ScanSpans(encoded);
    EXPECT_EQ(spans.size(), 3u);
    if (spans.size() != 3) return {};
    const auto [from, to] = spans.back();
    Bytes out(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(from));
    for (int i = 0; i < copies; ++i) out.insert(out.end(), encoded.begin() + static_cast<std::ptrdiff_t>(from), encoded.begin() + static_cast<std::ptrdiff_t>(to));
    out.insert(out.end(), encoded.begin() + static_cast<std::ptrdiff_t>(to), encoded.end());
    return out;
}

// The encoder's file loads; with its refinement scan repeated (a second
// copy already refines a bit refined) it is refused on every road, and so
// are seventy copies, old-style JPEG strips (which libtiff's codec would
// not decode) included.
TEST(JpegLimits, RepeatedRefinementFromAnEncoder) {
    const Bytes one = RefinementBomb(2048, 1);
    const Bytes two = RefinementBomb(2048, 2);
    const Bytes seventy = RefinementBomb(2048, 70);
    ASSERT_FALSE(one.empty());
    // Each copy of the refinement is a few bytes for the page's 65536 blocks.
    EXPECT_LT((seventy.size() - one.size()) / 69, 64u);
    for (const Bytes* refused : {&two, &seventy}) {
        EXPECT_EQ(Outcome(*refused), kTooMuchWork);
        EXPECT_EQ(PdfOutcome(2048, 2048, "DeviceGray", "DCTDecode", *refused), kPdfTooMuchWork);
        EXPECT_EQ(Outcome(JpegTiff(2048, 2048, 1, *refused)), kTooMuchWork);
        EXPECT_EQ(Outcome(JpegTiff(2048, 2048, 1, *refused, 6)), kTooMuchWork);
    }
    EXPECT_EQ(Outcome(one), "2048x2048");
    EXPECT_EQ(PdfOutcome(2048, 2048, "DeviceGray", "DCTDecode", one), "2048x2048");
    EXPECT_EQ(Outcome(JpegTiff(2048, 2048, 1, one)), "2048x2048");
}

// cjpeg's arithmetic progressive file, at quality 100, of a grey page of
// 8 x 8 blocks alternately black and white: every block's DC difference is
// the largest a page can have (2040), decided bit by bit. Its DC scan is
// taken `copies` times, `between` after the first, then its AC scan.
Bytes DcBomb(uint32_t side, int copies, const Bytes& between = {}) {
    const std::string pgm = test::WritePgm("blocks.pgm", side, side, [](uint32_t x, uint32_t y) {
        return static_cast<uint16_t>((x / 8 + y / 8) % 2 ? 255 : 0);
    });
    const std::string script = test::FixturePath("dc-first.txt");
    std::ofstream(script) << "0: 0 0 0 0;\n0: 1 63 0 0;\n";
    const Bytes encoded = test::ReadFileBytes(test::Cjpeg("-arithmetic -quality 100 -scans '" + script + "'", pgm, "blocks.jpg"));
    const auto spans = ScanSpans(encoded);
    EXPECT_EQ(spans.size(), 2u);
    if (spans.size() != 2) return {};
    const auto from = static_cast<std::ptrdiff_t>(spans.front().first), to = static_cast<std::ptrdiff_t>(spans.front().second);
    Bytes out(encoded.begin(), encoded.begin() + from);
    for (int i = 0; i < copies; ++i) {
        out.insert(out.end(), encoded.begin() + from, encoded.begin() + to);
        if (i == 0) out.insert(out.end(), between.begin(), between.end());
    }
    out.insert(out.end(), encoded.begin() + to, encoded.end());
    return out;
}

// An arithmetic-coded DC first scan decides a whole DC difference in every
// block, 8 visits: the file above loads with its DC scan taken seven times
// (8 x 7 + 16 visits a block) and is refused with eight, on every road.
// The markers are all read before the first scan is decoded: a damaged
// segment after the first copy, where libjpeg stops once it has decoded
// that scan, does not come first.
TEST(JpegLimits, RepeatedDcScansFromAnEncoder) {
    Bytes badTable = {0xFF, 0xDB, 0x00, 0x43, 0x07};  // a quantisation table numbered 7
    badTable.resize(badTable.size() + 64, 1);
    ASSERT_EQ(Outcome(DcBomb(2048, 2, badTable)), "Bogus DQT index 7");
    struct Case {
        const char* what;
        Bytes jpeg;
        bool refused;
    } const cases[] = {
        {"the DC scan once", DcBomb(2048, 1), false},
        {"seven times", DcBomb(2048, 7), false},
        {"eight times", DcBomb(2048, 8), true},
        {"eight times, a damaged segment after the first", DcBomb(2048, 8, badTable), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.jpeg.empty());
        const std::string loaded = "2048x2048";
        EXPECT_EQ(Outcome(c.jpeg), c.refused ? kTooMuchWork : loaded);
        EXPECT_EQ(PdfOutcome(2048, 2048, "DeviceGray", "DCTDecode", c.jpeg), c.refused ? kPdfTooMuchWork : loaded);
        EXPECT_EQ(Outcome(JpegTiff(2048, 2048, 1, c.jpeg)), c.refused ? kTooMuchWork : loaded);
    }
}

// Encoders' progressive files, Huffman- and arithmetic-coded, load on the
// file and PDF roads, and a grey one inside a TIFF page; so does a script
// that codes every coefficient in a scan of its own.
TEST(JpegLimits, EncodersProgressiveFilesLoad) {
    const std::string grey = test::WritePgm("enc.pgm", 900, 1200, test::GreyPattern);
    const std::string colour = test::WritePpm("enc.ppm", 900, 1200, test::RgbPattern);
    const std::string script = test::FixturePath("per-coefficient.txt");
    {
        std::ofstream out(script);
        out << "0: 0 0 0 0;\n";
        for (int k = 1; k < 64; ++k) out << "0: " << k << " " << k << " 0 0;\n";
    }
    const std::string arithmeticGrey = test::Cjpeg("-arithmetic -progressive", grey, "enc-ag.jpg");
    test::Run("jpegtran -arithmetic -progressive -outfile '" + test::FixturePath("enc-tran.jpg") + "' '" +
              test::Cjpeg("", colour, "enc-c.jpg") + "'");
    struct Case {
        std::string file;
        bool grey;
    } const cases[] = {
        {test::Cjpeg("-progressive", grey, "enc-pg.jpg"), true},
        {arithmeticGrey, true},
        {test::Cjpeg("-arithmetic -progressive", colour, "enc-ac.jpg"), false},
        {test::Cjpeg("-arithmetic -progressive -sample 1x1", colour, "enc-ac444.jpg"), false},
        {test::FixturePath("enc-tran.jpg"), false},
        {test::Cjpeg("-arithmetic -scans '" + script + "'", grey, "enc-per-coefficient.jpg"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes jpeg = test::ReadFileBytes(c.file);
        EXPECT_EQ(Outcome(jpeg), "900x1200");
        EXPECT_EQ(PdfOutcome(900, 1200, c.grey ? "DeviceGray" : "DeviceRGB", "DCTDecode", jpeg), "900x1200");
        if (c.grey) {
            EXPECT_EQ(Outcome(JpegTiff(900, 1200, 1, jpeg)), "900x1200");
        }
    }
}

// The samples a load gives, top row first, red, green, blue for a colour
// image and one grey level for an 8-bit one; the error when it fails.
std::string LoadSamples(const Bytes& bytes, Bytes& samples) {
    TMemoryStream stream(bytes.data(), bytes.size());
    TDIB dib;
    const std::string error = ErrorOf([&] { LoadFromStream(dib, stream, 0); });
    if (!error.empty()) return error;
    for (uint32_t y = 0; y < dib.GetHeight(); ++y) {
        const uint8_t* row = dib.Row(y);
        for (uint32_t x = 0; x < dib.GetWidth(); ++x) {
            if (dib.PixelFormat() == pf24bit) samples.insert(samples.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
            else if (dib.PixelFormat() == pf8bit) samples.push_back(dib.Palette()[row[x]].rgbRed);
            else return "unexpected pixel format";
        }
    }
    return {};
}

// djpeg's samples of a JPEG file (its PGM or PPM output after the header).
Bytes DjpegSamples(const std::string& jpeg) {
    const std::string pnm = jpeg + ".pnm";
    test::Run("djpeg -pnm -outfile '" + pnm + "' '" + jpeg + "' 2>/dev/null");
    const Bytes file = test::ReadFileBytes(pnm);
    size_t at = 0;
    for (int field = 0; field < 4; ++field) {  // magic, width, height, maximum
        while (at < file.size() && std::isspace(file[at])) ++at;
        while (at < file.size() && !std::isspace(file[at])) ++at;
    }
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1, file.size())), file.end());
}

// Encoders' files, Huffman- and arithmetic-coded, progressive and
// sequential, give djpeg's very samples on every road: as a file, as a PDF
// DCT image (portrait, as its page, so that it is not turned) and as the
// strip of a TIFF page (decoded by libtiff's codec, YCbCr turned into RGB),
// grey and colour.
TEST(JpegLimits, EncodersFilesDecodeAsDjpeg) {
    const std::string grey = test::WritePgm("dj.pgm", 416, 600, test::GreyPattern);
    const std::string colour = test::WritePpm("dj.ppm", 416, 600, test::RgbPattern);
    test::Run("jpegtran -arithmetic -progressive -outfile '" + test::FixturePath("dj-tran.jpg") + "' '" +
              test::Cjpeg("", colour, "dj-c.jpg") + "'");
    struct Case {
        std::string file;
        bool grey;
    } const cases[] = {
        {test::Cjpeg("-progressive", grey, "dj-pg.jpg"), true},
        {test::Cjpeg("-progressive", colour, "dj-pc.jpg"), false},
        {test::Cjpeg("-arithmetic -progressive", grey, "dj-ag.jpg"), true},
        {test::Cjpeg("-arithmetic -progressive", colour, "dj-ac.jpg"), false},
        {test::FixturePath("dj-tran.jpg"), false},
        {test::Cjpeg("-arithmetic", colour, "dj-sc.jpg"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes jpeg = test::ReadFileBytes(c.file);
        const Bytes expected = DjpegSamples(c.file);
        ASSERT_EQ(expected.size(), 416u * 600 * (c.grey ? 1 : 3));
        const std::string stream(jpeg.begin(), jpeg.end());
        const std::string pdf = test::BuildPdf({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 4 0 R >> >> >>",
            std::string("<< /Type /XObject /Subtype /Image /Width 416 /Height 600 /ColorSpace /") +
                (c.grey ? "DeviceGray" : "DeviceRGB") + " /BitsPerComponent 8 /Filter /DCTDecode /Length " +
                std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
        });
        const struct {
            const char* road;
            Bytes bytes;
        } roads[] = {
            {"file", jpeg},
            {"PDF", Bytes(pdf.begin(), pdf.end())},
            {"TIFF", JpegTiff(416, 600, 1, jpeg, 7, 0, c.grey ? 1 : 3)},
        };
        for (const auto& r : roads) {
            SCOPED_TRACE(r.road);
            Bytes samples;
            EXPECT_EQ(LoadSamples(r.bytes, samples), "");
            EXPECT_TRUE(samples == expected);
        }
    }
}

// libtiff's own JPEG pages, in strips and in tiles, grey and colour, have
// their markers read before libtiff decodes them, and load.
TEST(JpegLimits, LibtiffJpegPagesLoad) {
    const std::string grey = test::Convert("-size 300x200 gradient:black-white -depth 8", "lt-grey.tif");
    const std::string colour = test::Convert("-size 300x200 gradient:red-blue -depth 8 -type truecolor", "lt-colour.tif");
    const std::string cases[] = {
        test::Tiffcp("-c jpeg -r 16", grey, "lt-grey-strips.tif"),
        test::Tiffcp("-c jpeg -t -w 64 -l 64", grey, "lt-grey-tiles.tif"),
        test::Tiffcp("-c jpeg:r -r 32", colour, "lt-colour-rgb.tif"),
        test::Tiffcp("-c jpeg -t -w 128 -l 64", colour, "lt-colour-tiles.tif"),
    };
    for (const std::string& file : cases) {
        SCOPED_TRACE(file);
        EXPECT_EQ(Outcome(test::ReadFileBytes(file)), "300x200");
    }
}

// ---- blank pages and the floor

// A white A4 page at 300 dpi packs into a couple of hundred bytes, far
// beyond 4096 to 1; it loads as a file, as a PDF DCT image and as a PDF JPX
// image, grey and in colour.
TEST(JpegLimits, BlankPagesLoad) {
    const std::string grey = test::WritePgm("a4.pgm", 2480, 3508, [](uint32_t, uint32_t) { return 255; });
    const std::string colour = test::WritePpm("a4.ppm", 2480, 3508, [](uint32_t, uint32_t) { return test::Rgb{255, 255, 255}; });
    for (const auto& [source, space] : {std::pair{grey, "DeviceGray"}, std::pair{colour, "DeviceRGB"}}) {
        SCOPED_TRACE(space);
        const Bytes jpeg = test::ReadFileBytes(test::Cjpeg("-arithmetic", source, "a4.jpg"));
        const std::string j2k = test::FixturePath("a4.j2k");
        test::Run("opj_compress -i '" + source + "' -o '" + j2k + "' >/dev/null");
        const Bytes jpx = test::ReadFileBytes(j2k);
        ASSERT_LT(jpeg.size(), 300u);
        ASSERT_LT(jpx.size(), 400u);
        EXPECT_EQ(Outcome(jpeg), "2480x3508");
        EXPECT_EQ(PdfOutcome(2480, 3508, space, "DCTDecode", jpeg), "2480x3508");
        EXPECT_EQ(PdfOutcome(2480, 3508, space, "JPXDecode", jpx), "2480x3508");
    }
}

// So does a white A3 page at 300 dpi, grey and in colour, on every road: a
// TIFF page's JPEG strip is decoded row by row into the image, without a
// copy of the page at four bytes a pixel, which would pass the floor.
TEST(JpegLimits, BlankA3PagesLoadOnEveryRoad) {
    const std::string grey = test::WritePgm("a3.pgm", 3508, 4961, [](uint32_t, uint32_t) { return 255; });
    const std::string colour = test::WritePpm("a3.ppm", 3508, 4961, [](uint32_t, uint32_t) { return test::Rgb{255, 255, 255}; });
    for (const auto& [source, samples] : {std::pair{grey, uint16_t{1}}, std::pair{colour, uint16_t{3}}}) {
        SCOPED_TRACE(samples);
        const Bytes jpeg = test::ReadFileBytes(test::Cjpeg("-arithmetic", source, "a3.jpg"));
        ASSERT_LT(jpeg.size(), 400u);
        EXPECT_EQ(Outcome(jpeg), "3508x4961");
        EXPECT_EQ(PdfOutcome(3508, 4961, samples == 1 ? "DeviceGray" : "DeviceRGB", "DCTDecode", jpeg), "3508x4961");
        EXPECT_EQ(Outcome(JpegTiff(3508, 4961, 1, jpeg, 7, 0, samples)), "3508x4961");
    }
}

// The floor of the budget, 64 MiB, at its edge: the tallest 4096-wide grey
// JPEG whose image block and row table fit loads, one row more is refused;
// a PDF DCT or JPX image of 8192 x 8192 grey samples loads and one of
// 8192 x 8193 is refused. The white page is coded once and its frame (or
// image and tile size) rewritten; data that ends early decodes as padding.
TEST(JpegLimits, FloorOfTheBudget) {
    auto fits = [](uint32_t height) {
        uint32_t stride = 0, rowBytes = 0, blockSize = 0;
        ComputeLayout(4096, height, pf8bit, stride, rowBytes, blockSize);
        return uint64_t{blockSize} + uint64_t{height} * sizeof(void*) <= kDecodeAllowance;
    };
    uint32_t tallest = 16000;
    while (fits(tallest + 1)) ++tallest;
    ASSERT_TRUE(fits(tallest));

    const std::string white = test::WritePgm("white8k.pgm", 8192, 8192, [](uint32_t, uint32_t) { return 255; });
    const Bytes jpeg = test::ReadFileBytes(test::Cjpeg("-arithmetic", white, "white8k.jpg"));
    auto reframed = [&jpeg](uint16_t width, uint16_t height) {
        Bytes b = jpeg;
        for (size_t i = 2; i + 8 < b.size(); ++i)
            if (b[i] == 0xFF && b[i + 1] == 0xC9) {
                b[i + 5] = static_cast<uint8_t>(height >> 8), b[i + 6] = static_cast<uint8_t>(height);
                b[i + 7] = static_cast<uint8_t>(width >> 8), b[i + 8] = static_cast<uint8_t>(width);
                return b;
            }
        ADD_FAILURE() << "no frame header";
        return b;
    };
    EXPECT_EQ(Outcome(reframed(4096, static_cast<uint16_t>(tallest))), Size(4096, tallest));
    EXPECT_EQ(Outcome(reframed(4096, static_cast<uint16_t>(tallest + 1))), kExceedsCap);
    EXPECT_EQ(PdfOutcome(8192, 8192, "DeviceGray", "DCTDecode", jpeg), "8192x8192");
    EXPECT_EQ(PdfOutcome(8192, 8193, "DeviceGray", "DCTDecode", reframed(8192, 8193)), kExceedsCap);

    const std::string j2k = test::FixturePath("white8k.j2k");
    test::Run("opj_compress -i '" + white + "' -o '" + j2k + "' >/dev/null");
    const Bytes jpx = test::ReadFileBytes(j2k);
    EXPECT_EQ(PdfOutcome(8192, 8192, "DeviceGray", "JPXDecode", jpx), "8192x8192");
    // The codestream's SIZ segment follows its first marker: the image
    // height at byte 12, the tile height at byte 28.
    Bytes taller = jpx;
    ASSERT_TRUE(taller.size() > 40 && taller[2] == 0xFF && taller[3] == 0x51);
    for (size_t at : {size_t{12}, size_t{28}}) {
        taller[at] = 0, taller[at + 1] = 0, taller[at + 2] = 0x20, taller[at + 3] = 0x01;
    }
    EXPECT_EQ(PdfOutcome(8192, 8193, "DeviceGray", "JPXDecode", taller), kExceedsCap);
}

}  // namespace
}  // namespace kavrin

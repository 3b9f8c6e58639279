/*
 * Tests the image loaders behind LoadFromStream and LoadFromFile: how a format is detected from
 * its signature, which type code each load returns, and how TIFF, JPEG, PNG, GIF and BMP files
 * become a TDIB. Most tests build fixtures on the fly, either through external converters called
 * by the test helpers or as hand-built byte vectors. Each fixture is loaded into a fresh TDIB and
 * every pixel is compared with the pattern function that made it: GreyPattern, RgbPattern or
 * BilevelPattern. Hand-built files are patched byte by byte to reach edge cases such as bad
 * offsets, cut data, odd headers and page indices at integer bounds. Failures are checked through
 * the message string that ErrorOf returns for a call, and an empty string stands for a load that
 * raised no error.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <jpeglib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include "image/dib.h"
#include "image/readers/jpeg.h"
#include "image/readers/load.h"
#include "image/readers/tiff.h"
#include "platform/global_memory.h"
#include "readers/fixtures.h"

namespace kavrin {
namespace {

using test::Bytes;
using test::FixturePath;
using test::Rgb;

using test::ErrorOf;

// Loads bytes built in the test through a TMemoryStream instead of a file. index selects the page,
// counted from 0 as PageSelection checks. The result is the type code compared in TypeCodes, for
// example 2 for BMP and 4 for PNG.
int32_t LoadBytes(TDIB& dib, const Bytes& bytes, int32_t index = 0) {
    TMemoryStream s(bytes.data(), bytes.size());
    return LoadFromStream(dib, s, index);
}

// File counterpart of LoadBytes, used wherever a fixture was written to disk. An open failure
// surfaces as the "Cannot open file" message that OpenFailuresAndExclusiveAccess checks.
int32_t LoadPath(TDIB& dib, const std::string& path, int32_t index = 0) { return LoadFromFile(dib, path, index); }

// Grey value of pixel (x, y) through the palette (blue byte of the entry).
uint8_t GreyAt(const TDIB& d, int x, int y) { return static_cast<uint8_t>(d.GetPaletteEntry(static_cast<int32_t>(d.GetPixel(x, y)))); }

// Checks the size, the 8-bit format and the grey of every pixel through the palette. The ASSERTs
// end only this helper at the first mismatch, so the caller's later checks still run, and the x,y
// streamed into the message locate the bad pixel.
void ExpectGreyPattern(const TDIB& d, uint32_t w, uint32_t h) {
    ASSERT_EQ(d.GetWidth(), w);
    ASSERT_EQ(d.GetHeight(), h);
    ASSERT_EQ(d.PixelFormat(), pf8bit);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            ASSERT_EQ(GreyAt(d, x, y), test::GreyPattern(x, y)) << x << "," << y;
}

// Leaves the pixel format to the caller and compares through GetPixelRGB masked to 24 bits, so a
// fourth byte in a 32-bit result does not matter. For example, a pattern colour r=1, g=2, b=3 must
// read 0x010203.
void ExpectRgbPattern(const TDIB& d, uint32_t w, uint32_t h) {
    ASSERT_EQ(d.GetWidth(), w);
    ASSERT_EQ(d.GetHeight(), h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const Rgb c = test::RgbPattern(x, y);
            // GetPixelRGB: blue in the low byte.
            ASSERT_EQ(d.GetPixelRGB(x, y) & 0xFFFFFF, c.b | (uint32_t{c.g} << 8) | (uint32_t{c.r} << 16)) << x << "," << y;
        }
}

// 1 = white in the image, through its palette.
void ExpectBilevelPattern(const TDIB& d, uint32_t w, uint32_t h) {
    ASSERT_EQ(d.GetWidth(), w);
    ASSERT_EQ(d.GetHeight(), h);
    ASSERT_EQ(d.PixelFormat(), pf1bit);
    // With entry 0 black and entry 1 white, a pixel index equals the pattern value, so the loop
    // below compares GetPixel directly with BilevelPattern. A file stored white-is-zero therefore
    // has to be inverted on load for this to hold.
    EXPECT_EQ(d.GetPaletteEntry(0) & 0xFFFFFF, 0u);
    EXPECT_EQ(d.GetPaletteEntry(1) & 0xFFFFFF, 0xFFFFFFu);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(d.GetPixel(x, y), test::BilevelPattern(x, y)) << x << "," << y;
}

// ---------------------------------------------------------------- dispatch

TEST(Signatures, PdfHeaderWithinTheFirstKilobyteBeforeAnyZero) {
    // Puts the PDF header after offset bytes of filler, then pads with spaces to 2048 bytes. Each
    // case thus differs only in where the header starts and what comes before it.
    auto withPdfAt = [](size_t offset, char filler) {
        Bytes b(offset, static_cast<uint8_t>(filler));
        const char* h = "%PDF-1.4\n";
        b.insert(b.end(), h, h + 9);
        b.resize(2048, ' ');
        return b;
    };
    struct Case {
        size_t offset;
        char filler;
        bool found;
    } cases[] = {{0, ' ', true}, {1019, ' ', true}, {1020, ' ', false}, {10, '\0', false}};
    for (const Case& c : cases) {
        const Bytes b = withPdfAt(c.offset, c.filler);
        TMemoryStream s(b.data(), b.size());
        EXPECT_EQ(IsPDFStream(s), c.found) << c.offset;
        // IsPDFStream must leave the stream where it started, here 0, because the signature tests
        // probe the same stream one after another.
        EXPECT_EQ(s.GetPosition(), 0);
    }
    TDIB d;
    // With the header just past the window, the file matches no signature at all, so the load ends
    // in the generic format error rather than a PDF one.
    EXPECT_EQ(ErrorOf([&] { LoadBytes(d, withPdfAt(1020, ' ')); }), "Invalid file format !");
}

// Each reader is chosen by a few leading bytes and then reports its own error on the short stream.
// "BM" gives the bitmap message, "MM" or "II" reach TIFFOpen, three JPEG bytes reach libjpeg and
// "GIF" reaches the GIF decoder. A PNG signature cut to four bytes, a lone "B" or an empty stream
// match no reader.
TEST(Signatures, OrderAndShortStreams) {
    struct Case {
        Bytes bytes;
        std::string error;
    } cases[] = {
        {{'B', 'M'}, msg::kInvalidBitmapFile},           // BMP however short
        {{'M', 'M', 0, 0x2B, 1}, "TIFFOpen"},            // "MM" goes to the TIFF reader
        {{'I', 'I'}, "TIFFOpen"},
        {{0xFF, 0xD8, 0xFF}, "JPEG datastream contains no image"},
        {{'G', 'I', 'F'}, "GIF error: "},
        {{0x89, 'P', 'N', 'G'}, "Invalid file format !"},  // signature cut short
        {{'B'}, "Invalid file format !"},
        {{}, "Invalid file format !"},
    };
    for (const Case& c : cases) {
        TDIB d;
        // Compares only the leading part of the message, because library errors may add details
        // after the prefix kept in each case.
        EXPECT_EQ(ErrorOf([&] { LoadBytes(d, c.bytes); }).substr(0, c.error.size()), c.error);
    }
}

TEST(Signatures, EachTestLeavesThePositionAndReadersStartThere) {
    const std::string png = test::Convert("-size 7x5 xc:gray40", "pos.png");
    Bytes b = {1, 2, 3};
    const Bytes file = test::ReadFileBytes(png);
    b.insert(b.end(), file.begin(), file.end());
    TMemoryStream s(b.data(), b.size());
    // Three junk bytes sit before the PNG. Probing from position 3 checks that each Is*Stream test
    // reads from the current position and puts it back there, rather than at 0.
    s.SetPosition(3);
    for (auto test : {IsBMPStream, IsTIFFStream, IsGIFStream, IsJPEGStream, IsPDFStream}) {
        EXPECT_FALSE(test(s));
        EXPECT_EQ(s.GetPosition(), 3);
    }
    EXPECT_TRUE(IsPNGStream(s));
    TDIB d;
    // The load must also start at position 3. 4 is the PNG type code, and width 7 comes from the
    // converted 7x5 picture.
    EXPECT_EQ(LoadFromStream(d, s, 0), 4);
    EXPECT_EQ(d.GetWidth(), 7u);
}

// One 9x6 grey picture is converted to every format and TIFF compression, so the cases differ only
// in the type code returned. The TIFF variants are all recompressed with tiffcp from the same
// uncompressed file.
TEST(TypeCodes, EveryFormat) {
    test::WritePgm("tc.pgm", 9, 6, test::GreyPattern);
    const std::string pgm = FixturePath("tc.pgm");
    // Paths are wrapped in single quotes because the helpers pass them on a shell command line, as
    // the explicit Run commands further down show.
    const std::string tif = test::Convert("'" + pgm + "' -compress None", "tc.tif");
    struct Case {
        std::string path;
        int32_t code;
    } cases[] = {
        {test::Convert("'" + pgm + "'", "tc.bmp"), 2},
        {tif, 0x10001},
        {test::Tiffcp("-c lzw", tif, "tc-lzw.tif"), 0x80001},
        {test::Tiffcp("-c packbits", tif, "tc-pb.tif"), 0x20001},
        {test::Tiffcp("-c jpeg", tif, "tc-jpeg.tif"), 0x70001},
        {test::Tiffcp("-c zip", tif, "tc-zip.tif"), 0x00001},  // Adobe's Deflate code is "other"
        {test::Convert("'" + pgm + "'", "tc.png"), 4},
        {test::Convert("'" + pgm + "'", "tc.gif"), 6},
        {test::Cjpeg("-grayscale", pgm, "tc.jpg"), 0x70003},
    };
    for (const Case& c : cases) {
        TDIB d;
        EXPECT_EQ(LoadPath(d, c.path), c.code) << c.path;
        EXPECT_EQ(d.GetWidth(), 9u) << c.path;
        EXPECT_EQ(d.GetHeight(), 6u) << c.path;
    }
}

TEST(LoadFromFile, OpenFailuresAndExclusiveAccess) {
    TDIB d;
    // rfind with position 0 is a prefix test: it returns 0 only when the message starts with the
    // given text.
    EXPECT_EQ(ErrorOf([&] { LoadPath(d, FixturePath("missing.bmp")); }).rfind("Cannot open file \"", 0), 0u);
    const std::string bmp = test::Convert("-size 4x4 xc:white", "held.bmp");
    {
        // A second handle keeps the file open while the load inside this block runs, and the test
        // expects that load to fail with the open error.
        TFileStream holder(bmp, fmOpenRead | fmShareDenyWrite);
        EXPECT_EQ(ErrorOf([&] { LoadPath(d, bmp); }).rfind("Cannot open file \"", 0), 0u);
    }
    EXPECT_EQ(LoadPath(d, bmp), 2);  // closed after the failed and the good load
    EXPECT_EQ(LoadPath(d, bmp), 2);
}

// ---------------------------------------------------------------- TIFF

TEST(Tiff, CompressionKindTable) {
    struct Case {
        uint16_t compression;
        uint32_t t4;
        uint8_t kind;
    } cases[] = {{1, 0, 1}, {2, 0, 3}, {3, 0, 3}, {3, 1, 4}, {4, 0, 5}, {5, 0, 8}, {6, 0, 7},
                 {7, 0, 7}, {32771, 0, 3}, {32773, 0, 2}, {32946, 0, 6}, {8, 0, 0}, {34712, 0, 0}};
    // TiffCompressionKind maps a TIFF compression code plus its T4 options to a reader kind. For
    // example, code 3 gives kind 3 with options 0 but kind 4 with options 1, and unlisted codes
    // such as 8 or 34712 give 0.
    for (const Case& c : cases) EXPECT_EQ(TiffCompressionKind(c.compression, c.t4), c.kind) << c.compression;
}

// An uncompressed bilevel page stored white-is-zero, as fax pages are.
test::TiffPage WhiteIsZeroPage(uint32_t w, uint32_t h) {
    test::TiffPage p;
    p.width = w;
    p.height = h;
    p.bitsPerSample = 1;
    // Photometric 0 is white-is-zero in TIFF, so each stored bit is the inverse of the
    // BilevelPattern value the loaded image must show.
    p.photometric = 0;
    p.row = [w](uint32_t y) {
        std::vector<uint8_t> v(w);
        for (uint32_t x = 0; x < w; ++x) v[x] = test::BilevelPattern(x, y) ? 0 : 1;  // stored 1 = black
        return test::PackBits1(v);
    };
    return p;
}

// Writes one 45x23 white-is-zero page and recompresses it with tiffcp into each bilevel scheme.
// Whatever the codec, ExpectBilevelPattern must see the same pixels and palette; only the type
// code changes.
TEST(Tiff, BilevelCompressionsAllReadTheSamePixels) {
    const std::string base = test::WriteTiff("bw.tif", {WhiteIsZeroPage(45, 23)});
    struct Case {
        std::string options;
        int32_t code;
    } cases[] = {{"-c none", 0x10001},   {"-c g3", 0x30001},  {"-c g3:2d", 0x40001}, {"-c g4", 0x50001},
                 {"-c packbits", 0x20001}, {"-c lzw", 0x80001}, {"-c zip", 0x00001}};
    int i = 0;
    for (const Case& c : cases) {
        const std::string path = test::Tiffcp(c.options, base, "bw" + std::to_string(i++) + ".tif");
        TDIB d;
        EXPECT_EQ(LoadPath(d, path), c.code) << c.options;
        ExpectBilevelPattern(d, 45, 23);
    }
    // The Deflate code 32946 is decoded by the same codec and has its own kind.
    const std::string deflate = test::Tiffcp("-c zip", base, "bw-deflate.tif");
    // tiffset rewrites the compression tag (259) in place, relabelling the file that tiffcp wrote
    // with its zip codec as 32946.
    test::Run("tiffset -s 259 32946 '" + deflate + "'");
    TDIB d;
    EXPECT_EQ(LoadPath(d, deflate), 0x60001);
    ExpectBilevelPattern(d, 45, 23);
}

TEST(Tiff, FaxPagesAreWhiteIsZeroWhateverTheirPhotometric) {
    const std::string g4 = test::Tiffcp("-c g4", test::WriteTiff("fax0.tif", {WhiteIsZeroPage(40, 17)}), "fax.tif");
    TDIB white;
    LoadPath(white, g4);
    ExpectBilevelPattern(white, 40, 17);
    // Black-is-zero stated on a fax page: read as white-is-zero all the same.
    test::Run("tiffset -s 262 1 '" + g4 + "'");
    TDIB black;
    // The page is stored white-is-zero but now labelled black-is-zero, so reading the label
    // literally would invert every pixel. The expected pattern stays the same.
    EXPECT_EQ(LoadPath(black, g4), 0x50001);
    ExpectBilevelPattern(black, 40, 17);
}

// An 8-bit grey page of GreyPattern. For photometric 0 (white-is-zero) the stored bytes are 255
// minus the pattern, so once the reader converts them the loaded greys equal the pattern whatever
// the photometric.
test::TiffPage GreyPage(uint32_t w, uint32_t h, uint16_t photometric) {
    test::TiffPage p;
    p.width = w;
    p.height = h;
    p.photometric = photometric;
    p.row = [w, photometric](uint32_t y) {
        Bytes r(w);
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t v = test::GreyPattern(x, y);
            r[x] = photometric == 0 ? static_cast<uint8_t>(255 - v) : v;
        }
        return r;
    };
    return p;
}

TEST(Tiff, WhiteIsZeroIsTurnedIntoBlackIsZero) {
    // Uncompressed 1-bit white-is-zero: white pixels become 1.
    test::TiffPage bw = WhiteIsZeroPage(21, 9);
    TDIB d1;
    EXPECT_EQ(LoadPath(d1, test::WriteTiff("wz1.tif", {bw})), 0x10001);
    ExpectBilevelPattern(d1, 21, 9);

    // 8-bit white-is-zero by strips is inverted; tiled it goes through
    // libtiff's conversion, which already gives the grey levels.
    TDIB strips;
    // By strips, the reader inverts the bytes itself; a missing inversion would show up as 255
    // minus each pattern value.
    LoadPath(strips, test::WriteTiff("wz8.tif", {GreyPage(37, 20, 0)}));
    ExpectGreyPattern(strips, 37, 20);
    test::TiffPage tiled = GreyPage(37, 20, 0);
    // A tile size of 16 splits 37x20 into 3 tiles across and 2 down, the right and bottom ones
    // only partly filled.
    tiled.tileSize = 16;
    TDIB tiles;
    LoadPath(tiles, test::WriteTiff("wz8t.tif", {tiled}));
    ExpectGreyPattern(tiles, 37, 20);

    // 1-bit tiled pages also come out as proper black and white.
    bw.tileSize = 16;
    TDIB d1t;
    LoadPath(d1t, test::WriteTiff("wz1t.tif", {bw}));
    ExpectBilevelPattern(d1t, 21, 9);
}

TEST(Tiff, SixteenBitGreyKeepsTheHighByte) {
    // Black-is-zero keeps the stored 16-bit value and white-is-zero stores its complement. In both
    // cases only the high byte, as grey, must reach the 8-bit image.
    for (uint16_t photometric : {1, 0}) {
        test::TiffPage p;
        p.width = 19;
        p.height = 7;
        p.bitsPerSample = 16;
        p.photometric = photometric;
        p.row = [photometric](uint32_t y) {
            Bytes r;
            for (uint32_t x = 0; x < 19; ++x) {
                // The high byte is the pattern grey and the low byte is noise that must be
                // dropped. For example, grey 100 at x = 1 gives 0x641F; inverted it is 0x9BE0,
                // whose high byte 155 is 255 - 100.
                uint16_t v = static_cast<uint16_t>(test::GreyPattern(x, y) << 8 | (x * 31 & 255));
                if (photometric == 0) v = static_cast<uint16_t>(~v);
                r.push_back(static_cast<uint8_t>(v));  // little-endian file, machine order
                r.push_back(static_cast<uint8_t>(v >> 8));
            }
            return r;
        };
        TDIB d;
        LoadPath(d, test::WriteTiff("g16-" + std::to_string(photometric) + ".tif", {p}));
        ExpectGreyPattern(d, 19, 7);
    }
}

// A classic little-endian TIFF of `pages` pages, each one row of 8-bit
// grey pixels, page i (i % 251) + 1 pixels wide; all pages share one strip.
// Written byte by byte: libtiff would take long over 65537 directories.
test::Bytes ManyPageTiff(uint32_t pages) {
    // Each directory has 8 entries, so 2 + 12 x 8 + 4 = 102 bytes. The 252-byte strip starts at
    // offset 8 and the first directory at 260, so 65537 pages make 260 + 65537 x 102 = 6,685,034
    // bytes.
    constexpr uint32_t kEntries = 8, kIfdBytes = 2 + 12 * kEntries + 4, kStrip = 8, kStripBytes = 252;
    const uint32_t firstIfd = kStrip + kStripBytes;
    test::Bytes b(firstIfd + size_t{pages} * kIfdBytes, 0);
    // Little-endian writers matching the "II" byte order. put32 writes the low half first, so a
    // SHORT value stored in a 4-byte value field lands in its first two bytes, where TIFF reads
    // it.
    auto put16 = [&b](size_t at, uint32_t v) { b[at] = static_cast<uint8_t>(v), b[at + 1] = static_cast<uint8_t>(v >> 8); };
    auto put32 = [&](size_t at, uint32_t v) { put16(at, v & 0xFFFF), put16(at + 2, v >> 16); };
    b[0] = b[1] = 'I';
    put16(2, 42);
    put32(4, firstIfd);
    // The shared strip holds row 0 of GreyPattern. The widest page, 251 pixels, still fits in its
    // 252 bytes, so every page reads the first width bytes of the same row.
    for (uint32_t i = 0; i < kStripBytes; ++i) b[kStrip + i] = test::GreyPattern(i, 0);
    for (uint32_t i = 0; i < pages; ++i) {
        const size_t at = firstIfd + size_t{i} * kIfdBytes;
        // Taking i % 251 + 1 gives neighbouring pages different widths, so a loaded width tells
        // which directory was read: page 0 gives 1, page 65535 gives 25 and page 65536 gives 26.
        const uint32_t width = i % 251 + 1;
        // Each entry is a tag, a TIFF type (3 SHORT, 4 LONG) and a value: the width, height 1, 8
        // bits per sample, no compression, black-is-zero, strip offset 8, one row per strip, and a
        // byte count equal to the width.
        const uint32_t tags[kEntries][3] = {{256, 3, width}, {257, 3, 1},      {258, 3, 8},      {259, 3, 1},
                                            {262, 3, 1},     {273, 4, kStrip}, {278, 3, 1},      {279, 4, width}};
        put16(at, kEntries);
        for (uint32_t e = 0; e < kEntries; ++e) {
            put16(at + 2 + 12 * e, tags[e][0]);
            put16(at + 4 + 12 * e, tags[e][1]);
            // Every entry holds a single value, so its count is 1 and the value sits inline in the
            // entry.
            put32(at + 6 + 12 * e, 1);
            put32(at + 10 + 12 * e, tags[e][2]);
        }
        // Each directory links to the one written right after it, and the last link is 0, which
        // ends the chain.
        put32(at + 2 + 12 * kEntries, i + 1 < pages ? static_cast<uint32_t>(at + kIfdBytes) : 0);
    }
    return b;
}

// Pages are counted from 0, the index taken whole: an index at or past the
// pages libtiff can reach fails, also when a broken link ends the chain of
// directories early, and 65536 is no alias of page 0. Each bound at -1, 0
// and +1: the page count, the 16-bit boundary, the sign.
TEST(Tiff, PageSelection) {
    std::vector<test::TiffPage> pages;
    for (uint32_t i = 0; i < 3; ++i) pages.push_back(GreyPage(10 + i, 4, 1));
    const std::string path = test::Tiffcp("-c lzw", test::WriteTiff("pages0.tif", pages), "pages.tif");
    // The same file with the link from page 1 to page 2 pointing past its end.
    test::Bytes cut = test::ReadFileBytes(path);
    ASSERT_EQ(cut[0], 'I');
    auto le32 = [&cut](size_t at) { return uint32_t{cut[at]} | uint32_t{cut[at + 1]} << 8 | uint32_t{cut[at + 2]} << 16 | uint32_t{cut[at + 3]} << 24; };
    // Follows the chain. The header's link gives page 0's directory, the link after its entries
    // gives page 1's, and link ends up as the offset of page 1's next-directory pointer.
    uint32_t ifd = le32(4);
    ifd = le32(ifd + 2 + 12 * (cut[ifd] | cut[ifd + 1] << 8));
    const size_t link = ifd + 2 + 12 * (cut[ifd] | cut[ifd + 1] << 8);
    // Pointing 1000 bytes past the end of the file makes page 2 unreachable, while pages 0 and 1
    // still load.
    const uint32_t beyond = static_cast<uint32_t>(cut.size() + 1000);
    for (int k = 0; k < 4; ++k) cut[link + k] = static_cast<uint8_t>(beyond >> (8 * k));
    test::WriteFileBytes(FixturePath("pages-cut.tif"), cut);
    // Pages 0 to 65536: the last one exists.
    test::WriteFileBytes(FixturePath("pages-65537.tif"), ManyPageTiff(65537));

    struct Case {
        std::string file;
        int32_t index;
        uint32_t width;  // 0: the load fails
        // The default of 4 fits the three GreyPage(10 + i, 4) pages; the pages of the 65537-page
        // file are one row high.
        uint32_t height = 4;
    } cases[] = {{"pages.tif", 0, 10},
                 {"pages.tif", 1, 11},
                 {"pages.tif", 2, 12},
                 {"pages.tif", 3, 0},
                 {"pages.tif", 4, 0},
                 {"pages.tif", 5, 0},
                 {"pages.tif", 65535, 0},
                 {"pages.tif", 65536, 0},
                 {"pages.tif", 65536 + 1, 0},
                 {"pages.tif", 65536 + 2, 0},
                 {"pages.tif", INT32_MAX, 0},
                 {"pages.tif", -1, 0},
                 {"pages.tif", INT32_MIN, 0},
                 {"pages-cut.tif", 1, 11},
                 {"pages-cut.tif", 2, 0},
                 {"pages-65537.tif", 0, 1, 1},
                 {"pages-65537.tif", 65535, 65535 % 251 + 1, 1},
                 {"pages-65537.tif", 65536, 65536 % 251 + 1, 1},
                 {"pages-65537.tif", 65537, 0},
                 {"pages-65537.tif", 65538, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " page " + std::to_string(c.index));
        TDIB d;
        const std::string error = test::ErrorOf([&] { LoadPath(d, FixturePath(c.file), c.index); });
        // Every refused index must give the TIFFSetDirectory message and leave the TDIB empty,
        // whether the index is negative, past the last page or beyond the cut link.
        if (c.width == 0) {
            EXPECT_EQ(error, "TIFFSetDirectory");
            EXPECT_TRUE(d.Empty());
            continue;
        }
        EXPECT_EQ(error, "");
        EXPECT_EQ(d.GetWidth(), c.width);
        ExpectGreyPattern(d, c.width, c.height);
    }
}

// Unit 3 is centimetres and is converted: 118.11 x 2.54 = 300.0, and 78.74 x 2.54 = 199.99, which
// rounds to 200. Units 1 and 0 keep the stored values as dots per inch, and zero values give 0.
TEST(Tiff, Resolutions) {
    struct Case {
        float x, y;
        uint16_t unit;
        int32_t dpi_x, dpi_y;
    } cases[] = {{300, 200, 2, 300, 200}, {118.11f, 78.74f, 3, 300, 200}, {72, 72, 1, 72, 72}, {0, 0, 0, 0, 0},
                 {300, 300, 0, 300, 300}};
    int i = 0;
    for (const Case& c : cases) {
        test::TiffPage p = GreyPage(5, 5, 1);
        p.xResolution = c.x;
        p.yResolution = c.y;
        p.resolutionUnit = c.unit;
        TDIB d;
        LoadPath(d, test::WriteTiff("res" + std::to_string(i++) + ".tif", {p}));
        EXPECT_EQ(d.GetXResolution(), c.dpi_x);
        EXPECT_EQ(d.GetYResolution(), c.dpi_y);
    }
}

// The same 33x14 RGB picture is stored as strips of 3 rows (5 strips, the last holding 2), with a
// predictor, as separate planes and as 16x16 tiles. Each must come out 24-bit in the blue, green,
// red pattern.
TEST(Tiff, RgbStripsAndContiguityCases) {
    test::WritePpm("rgb.ppm", 33, 14, test::RgbPattern);
    const std::string tif = test::Convert("'" + FixturePath("rgb.ppm") + "' -compress None", "rgb.tif");
    struct Case {
        std::string options;
        int32_t code;
    } cases[] = {{"-c none", 0x10001}, {"-c lzw -r 3", 0x80001}, {"-c lzw:2", 0x80001}, {"-p separate", 0x10001},
                 {"-t -w 16 -l 16", 0x10001}};
    int i = 0;
    for (const Case& c : cases) {
        TDIB d;
        EXPECT_EQ(LoadPath(d, test::Tiffcp(c.options, tif, "rgb" + std::to_string(i++) + ".tif")), c.code) << c.options;
        EXPECT_EQ(d.PixelFormat(), pf24bit);
        ExpectRgbPattern(d, 33, 14);
    }
}

TEST(Tiff, PalettePages) {
    // 16-bit colour map values are scaled; maps whose values stay below 256
    // are taken as 8-bit values.
    for (bool wide : {true, false}) {
        test::TiffPage p;
        p.width = 13;
        p.height = 5;
        p.photometric = 3;
        p.bitsPerSample = 8;
        p.colormap.assign(3 * 256, 0);
        for (int i = 0; i < 256; ++i) {
            // Red falls, green climbs at half speed and blue equals the index, so each expected
            // entry is easy to rebuild. In the wide map, blue is b x 257 - 1, just under the exact
            // scale, to show that the scaling truncates.
            const uint16_t r = static_cast<uint16_t>(255 - i), g = static_cast<uint16_t>(i / 2), b = static_cast<uint16_t>(i);
            p.colormap[i] = wide ? static_cast<uint16_t>(r * 257) : r;
            p.colormap[256 + i] = wide ? static_cast<uint16_t>(g * 257) : g;
            p.colormap[512 + i] = wide ? static_cast<uint16_t>(b * 257 - (b ? 1 : 0)) : b;
        }
        p.row = [](uint32_t y) {
            Bytes r(13);
            for (uint32_t x = 0; x < 13; ++x) r[x] = test::GreyPattern(x, y);
            return r;
        };
        TDIB d;
        LoadPath(d, test::WriteTiff(wide ? "pal16.tif" : "pal8.tif", {p}));
        ASSERT_EQ(d.PixelFormat(), pf8bit);
        for (uint32_t y = 0; y < 5; ++y)
            for (uint32_t x = 0; x < 13; ++x) ASSERT_EQ(d.GetPixel(x, y), test::GreyPattern(x, y));
        for (int i = 0; i < 256; ++i) {
            // (v * 255) div 65535: 255*257 - 1 gives 254.
            const uint32_t b = wide && i ? static_cast<uint32_t>(i - 1) : static_cast<uint32_t>(i);
            // Entries hold blue in the low byte, then green, then red. For example, index 10 reads
            // 10 | 5 << 8 | 245 << 16 from the 8-bit map, but blue is 9 from the wide map, since
            // 2569 x 255 / 65535 = 9.996 truncates to 9.
            ASSERT_EQ(d.GetPaletteEntry(i), b | (uint32_t(i / 2) << 8) | (uint32_t(255 - i) << 16)) << i;
        }
    }
}

TEST(Tiff, NarrowPalettePagesKeepTheirIndices) {
    // 1- and 2-bit palette pages become 4-bit images holding the same
    // indices, by strips and by tiles.
    for (uint16_t bits : {1, 2})
        for (uint32_t tile : {0u, 16u}) {
            test::TiffPage p;
            p.width = 27;
            p.height = 18;
            p.photometric = 3;
            p.bitsPerSample = bits;
            p.tileSize = tile;
            const int n = 1 << bits;
            for (int c = 0; c < 3; ++c)
                for (int i = 0; i < n; ++i) p.colormap.push_back(static_cast<uint16_t>((i * 80 + c * 30) * 257));
            p.row = [bits](uint32_t y) {
                // Pixels are packed high bits first. A 27-pixel row takes 4 bytes at 1 bit and 7
                // at 2 bits, and pixel x sits 8 - bits - (x x bits) % 8 bits up; for example, the
                // shift is 4 for x = 1 at 2 bits.
                Bytes r((27 * bits + 7) / 8, 0);
                for (uint32_t x = 0; x < 27; ++x) {
                    const uint32_t v = (x + y) % (1u << bits);
                    r[x * bits / 8] |= static_cast<uint8_t>(v << (8 - bits - (x * bits) % 8));
                }
                return r;
            };
            TDIB d;
            LoadPath(d, test::WriteTiff("np" + std::to_string(bits) + "-" + std::to_string(tile) + ".tif", {p}));
            // The test expects a 4-bit image for both 1-bit and 2-bit sources, with the indices
            // unchanged, by strips and by tiles alike.
            ASSERT_EQ(d.PixelFormat(), pf4bit);
            for (uint32_t y = 0; y < 18; ++y)
                for (uint32_t x = 0; x < 27; ++x) ASSERT_EQ(d.GetPixel(x, y), (x + y) % (1u << bits)) << bits << " " << tile;
            EXPECT_EQ(d.GetPaletteEntry(1) & 0xFFFFFF, uint32_t{80 + 60} | (80 + 30) << 8 | 80 << 16);
        }
}

TEST(Tiff, ExtraSamplesNeverOverrunARow) {
    // Grey plus alpha: the rows are wider than the image's; the reader takes
    // libtiff's conversion instead of copying them. libtiff converts the
    // 8-bit kind and refuses the 4-bit one, which is then an error.
    for (uint16_t bits : {4, 8}) {
        test::TiffPage p;
        p.width = 15;
        p.height = 6;
        p.bitsPerSample = bits;
        p.samplesPerPixel = 2;
        p.photometric = 1;
        p.row = [bits](uint32_t y) {
            Bytes r;
            for (uint32_t x = 0; x < 15; ++x) {
                const uint8_t g = bits == 8 ? test::GreyPattern(x, y) : static_cast<uint8_t>((x + y) % 16);
                // 8-bit rows interleave grey with an alpha of 255, so a 15-pixel row is 30 bytes.
                // 4-bit rows pack grey and alpha into one byte per pixel.
                if (bits == 8) r.insert(r.end(), {g, 255});
                else r.push_back(static_cast<uint8_t>(g << 4 | 15));
            }
            return r;
        };
        TDIB d;
        const std::string path = test::WriteTiff("ga" + std::to_string(bits) + ".tif", {p});
        // The 4-bit kind must fail with the TIFFReadRGBAImage message, so the pixel check below
        // only runs for 8 bits.
        if (bits == 4) {
            EXPECT_EQ(ErrorOf([&] { LoadPath(d, path); }), "TIFFReadRGBAImage");
            continue;
        }
        LoadPath(d, path);
        for (uint32_t y = 0; y < 6; ++y)
            for (uint32_t x = 0; x < 15; ++x) {
                const uint32_t want = bits == 8 ? test::GreyPattern(x, y) : (x + y) % 16 * 17;
                ASSERT_EQ(GreyAt(d, x, y), want) << bits << " " << x << "," << y;
            }
    }
}

// Two single-strip files. The first is written without setting a rows-per-strip value in the page.
// The second sets 11 rows per strip, equal to its height, and tiffset then rewrites tag 278 to 0.
TEST(Tiff, OneStripWithoutRowsPerStripAndZeroRowsPerStrip) {
    const std::string a = test::WriteTiff("nostrip.tif", {GreyPage(23, 11, 1)});
    TDIB d;
    LoadPath(d, a);
    ExpectGreyPattern(d, 23, 11);
    test::TiffPage p = GreyPage(23, 11, 1);
    p.rowsPerStrip = 11;
    const std::string b = test::WriteTiff("rps0.tif", {p});
    test::Run("tiffset -s 278 0 '" + b + "'");
    TDIB e;
    LoadPath(e, b);  // must end; libtiff may refuse or read one strip
    ExpectGreyPattern(e, 23, 11);
}

TEST(Tiff, OldStyleJpegFromEasyIsDecodedAsJpeg) {
    // Hand-built: header, the JPEG stream, then one directory.
    const std::string jpg = test::Cjpeg("-grayscale -quality 100",
                                        test::WritePgm("easy.pgm", 24, 16, [](uint32_t x, uint32_t) { return x < 12 ? 40 : 200; }),
                                        "easy.jpg");
    const Bytes jpeg = test::ReadFileBytes(jpg);
    // Layout: the 8-byte header, the JPEG stream at offset 8, the software string, a pad byte to
    // an even offset, and then the directory, whose offset is written back into bytes 4 to 7.
    Bytes f = {'I', 'I', 42, 0, 0, 0, 0, 0};
    f.insert(f.end(), jpeg.begin(), jpeg.end());
    const char software[] = "Easy Writer";
    const uint32_t softwareAt = static_cast<uint32_t>(f.size());
    f.insert(f.end(), software, software + sizeof software);
    // TIFF requires a directory to start on a word boundary, that is, at an even offset.
    if (f.size() & 1) f.push_back(0);
    const uint32_t ifd = static_cast<uint32_t>(f.size());
    std::memcpy(&f[4], &ifd, 4);
    auto put16 = [&](uint16_t v) { f.insert(f.end(), {uint8_t(v), uint8_t(v >> 8)}); };
    auto put32 = [&](uint32_t v) { f.insert(f.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); };
    // Entries in tag order: the 24x16 size, 8 bits, compression 6 (old-style JPEG), black-is-zero,
    // and one strip of 16 rows at offset 8 holding the whole JPEG stream. Last comes the software
    // name, an ASCII value stored at softwareAt because it is longer than four bytes.
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    } entries[] = {{256, 4, 1, 24}, {257, 4, 1, 16}, {258, 3, 1, 8}, {259, 3, 1, 6}, {262, 3, 1, 1},
                   {273, 4, 1, 8},  {277, 3, 1, 1},  {278, 4, 1, 16}, {279, 4, 1, uint32_t(jpeg.size())},
                   {305, 2, uint32_t(sizeof software), softwareAt}};
    put16(static_cast<uint16_t>(std::size(entries)));
    for (const Entry& e : entries) {
        put16(e.tag);
        put16(e.type);
        put32(e.count);
        put32(e.value);
    }
    // A zero next-directory link ends the chain after this single page.
    put32(0);
    TDIB d;
    EXPECT_EQ(LoadBytes(d, f), 0x70001);
    ASSERT_EQ(d.GetWidth(), 24u);
    ASSERT_EQ(d.PixelFormat(), pf8bit);
    // JPEG is lossy, so the two halves (40 left of x = 12, 200 from there on) are compared with a
    // tolerance of 2.
    EXPECT_NEAR(int(d.GetPixel(3, 3)), 40, 2);
    EXPECT_NEAR(int(d.GetPixel(20, 3)), 200, 2);
}

// Sets the value of a one-value tag in the first directory of a
// little-endian file.
void PatchTag(Bytes& f, uint16_t tag, uint32_t value) {
    // Walks the 12-byte entries of the first directory. The matching entry is retyped LONG (4) and
    // gets the new value, its count left as it is, so values such as 3000000000 fit even in width
    // and height tags. A tag that is not found throws rather than leaving the file unchanged.
    uint32_t ifd;
    std::memcpy(&ifd, &f[4], 4);
    uint16_t n;
    std::memcpy(&n, &f[ifd], 2);
    for (uint16_t i = 0; i < n; ++i) {
        uint8_t* e = &f[ifd + 2 + 12 * i];
        uint16_t t, type;
        std::memcpy(&t, e, 2);
        std::memcpy(&type, e + 2, 2);
        if (t != tag) continue;
        const uint16_t asLong = 4;
        std::memcpy(e + 2, &asLong, 2);
        std::memcpy(e + 8, &value, 4);
        return;
    }
    throw std::runtime_error("tag not found");
}

TEST(Tiff, HostilePages) {
    test::TiffPage page = GreyPage(16, 8, 1);
    page.rowsPerStrip = 8;
    const Bytes good = test::ReadFileBytes(test::WriteTiff("hostile.tif", {page}));
    struct Case {
        uint16_t tag;
        uint32_t value;
        std::string error;  // empty: refused or read, but never outside a buffer
    } cases[] = {
        {273, 100000, "TIFFReadEncodedStrip"},      // strip offset past the end
        {279, 4000000000u, ""},                     // strip byte count lies
        {256, 3000000000u, ""},                     // width beyond any block
        {257, 3000000000u, ""},                     // height likewise
        {256, 70000, ""},                           // rows longer than the data
        {258, 9, ""},                               // grey of 9 bits
        {262, 3, ""},                               // palette without a colour map
        {278, 0, ""},                               // no rows per strip
        {277, 3, ""},                               // samples that are not there
    };
    for (const Case& c : cases) {
        Bytes f = good;
        PatchTag(f, c.tag, c.value);
        TDIB d;
        const std::string e = ErrorOf([&] { LoadBytes(d, f); });
        // Cases with an empty message accept either outcome, refused or loaded; the check is that
        // the load runs to an end.
        if (!c.error.empty()) {
            EXPECT_EQ(e, c.error) << c.tag;
        }
    }
    // A deep palette page needs libtiff's conversion, which refuses it: the
    // failure is reported, never a blank page.
    test::TiffPage p;
    p.width = 8;
    p.height = 2;
    p.photometric = 3;
    p.bitsPerSample = 16;
    // A 16-bit palette needs 3 x 65536 map values, one per index and channel. Each 8-pixel row is
    // 16 bytes of 16-bit indices.
    p.colormap.assign(3 * 65536, 0);
    p.row = [](uint32_t) { return Bytes(16, 1); };
    TDIB d;
    EXPECT_EQ(ErrorOf([&] { LoadPath(d, test::WriteTiff("pal-deep.tif", {p})); }), "TIFFReadRGBAImage");
}

// ---------------------------------------------------------------- JPEG

Bytes WithJfifDensity(Bytes jpeg, uint8_t unit, uint16_t x, uint16_t y) {
    // cjpeg writes the JFIF segment first: units at 13, densities at 14, 16.
    EXPECT_EQ(std::memcmp(&jpeg[6], "JFIF", 4), 0);
    // The densities are 16-bit big-endian values, high byte first.
    jpeg[13] = unit;
    jpeg[14] = uint8_t(x >> 8), jpeg[15] = uint8_t(x);
    jpeg[16] = uint8_t(y >> 8), jpeg[17] = uint8_t(y);
    return jpeg;
}

TEST(Jpeg, DensityUnits) {
    const Bytes jpg = test::ReadFileBytes(
        test::Cjpeg("-grayscale", test::WritePgm("dens.pgm", 8, 8, test::GreyPattern), "dens.jpg"));
    struct Case {
        uint8_t unit;
        uint16_t x, y;
        int32_t dpiX, dpiY;
    } cases[] = {{0, 1, 1, 0, 0}, {1, 300, 200, 300, 200}, {2, 118, 79, 300, 201}, {3, 300, 300, 0, 0}};
    // Unit 2 is dots per centimetre: 118 x 2.54 = 299.72 rounds to 300, and 79 x 2.54 = 200.66
    // rounds to 201. Unit 0 gives only an aspect ratio and unit 3 is not defined in JFIF; both
    // must read as 0.
    for (const Case& c : cases) {
        TDIB d;
        EXPECT_EQ(LoadBytes(d, WithJfifDensity(jpg, c.unit, c.x, c.y)), 0x70003);
        EXPECT_EQ(d.GetXResolution(), c.dpiX) << int(c.unit);
        EXPECT_EQ(d.GetYResolution(), c.dpiY) << int(c.unit);
    }
}

// Decodes with bare libjpeg, RGB or grey rows top first.
Bytes BareJpeg(const Bytes& data, int& w, int& h, int& comps) {
    // The reference decode uses libjpeg's standard error manager, a memory source and one scanline
    // per call. Output stays grey for a grey stream and is RGB otherwise, with rows stored top
    // first in out.
    jpeg_decompress_struct ci{};
    jpeg_error_mgr err{};
    ci.err = jpeg_std_error(&err);
    jpeg_create_decompress(&ci);
    jpeg_mem_src(&ci, data.data(), data.size());
    jpeg_read_header(&ci, TRUE);
    // Anything that is not grey is asked for as RGB, the order the test then reverses to compare
    // with the TDIB's blue, green, red bytes.
    ci.out_color_space = ci.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&ci);
    w = ci.output_width, h = ci.output_height, comps = ci.output_components;
    Bytes out(size_t(w) * h * comps);
    while (ci.output_scanline < ci.output_height) {
        JSAMPROW row = out.data() + size_t(ci.output_scanline) * w * comps;
        jpeg_read_scanlines(&ci, &row, 1);
    }
    jpeg_finish_decompress(&ci);
    jpeg_destroy_decompress(&ci);
    return out;
}

TEST(Jpeg, MatchesBareLibjpegInBlueGreenRedOrder) {
    test::WritePpm("jc.ppm", 45, 31, test::RgbPattern);
    test::WritePgm("jg.pgm", 45, 31, test::GreyPattern);
    for (const std::string& path : {test::Cjpeg("", FixturePath("jc.ppm"), "jc.jpg"),
                                    test::Cjpeg("-grayscale", FixturePath("jg.pgm"), "jg.jpg")}) {
        const Bytes data = test::ReadFileBytes(path);
        int w = 0, h = 0, comps = 0;
        const Bytes ref = BareJpeg(data, w, h, comps);
        TDIB d;
        LoadBytes(d, data);
        ASSERT_EQ(d.PixelFormat(), comps == 1 ? pf8bit : pf24bit);
        // Grey must load as 8-bit with palette entry i equal to i x 0x10101. RGB must load as
        // 24-bit, with TDIB byte c of a pixel taken from reference channel 2 - c.
        if (comps == 1) {
            for (int i = 0; i < 256; ++i) ASSERT_EQ(d.GetPaletteEntry(i), uint32_t(i) * 0x10101u);
        }
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = d.Row(y);
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < comps; ++c)
                    ASSERT_EQ(row[x * comps + c], ref[(size_t(y) * w + x) * comps + (comps == 3 ? 2 - c : c)]);
        }
    }
    uint8_t px[7] = {10, 20, 30, 1, 2, 3, 9};
    // SwapRedBlue swaps the first and third byte of each whole 3-byte pixel within the given
    // length. The seventh byte is not part of a whole pixel and stays 9.
    SwapRedBlue(px, 7);
    EXPECT_EQ(Bytes(px, px + 7), (Bytes{30, 20, 10, 3, 2, 1, 9}));
}

TEST(Jpeg, FailuresAndCutFiles) {
    test::WritePpm("cm.ppm", 16, 16, test::RgbPattern);
    TDIB d;
    // A CMYK JPEG must give libjpeg's own conversion message, passed on unchanged as the error.
    EXPECT_EQ(ErrorOf([&] { LoadPath(d, test::Convert("'" + FixturePath("cm.ppm") + "' -colorspace CMYK", "cmyk.jpg")); }),
              "Unsupported color conversion request");
    const Bytes full = test::ReadFileBytes(test::Cjpeg("", test::WritePpm("cut.ppm", 64, 64, test::RgbPattern), "cut.jpg"));
    // Cut inside the scan data: loads, no error.
    const Bytes cut(full.begin(), full.begin() + static_cast<long>(full.size() * 2 / 3));
    TDIB c;
    // Two thirds of the file still hold all the headers, so the load must succeed with the JPEG
    // code and the full width even though the scan data is incomplete.
    EXPECT_EQ(LoadBytes(c, cut), 0x70003);
    EXPECT_EQ(c.GetWidth(), 64u);
    // Cut inside the headers: libjpeg's error.
    EXPECT_NE(ErrorOf([&] { LoadBytes(d, Bytes(full.begin(), full.begin() + 40)); }), "");
}

// ---------------------------------------------------------------- PNG

Bytes WithPhys(const Bytes& png, uint32_t x, uint32_t y, uint32_t length = 9) {
    // After the signature and IHDR (8 + 25 bytes).
    Bytes chunk = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length), 'p', 'H', 'Y', 'S'};
    // Turns the type "pHYS" into "pHYs". Because the CRC is computed for whatever length is
    // written, only the length itself can make the reader refuse the chunk.
    chunk[7] = 's';
    const uint8_t data[9] = {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x),
                             uint8_t(y >> 24), uint8_t(y >> 16), uint8_t(y >> 8), uint8_t(y), 1};
    // Takes at most 9 data bytes, so length 8 makes a chunk that is complete but one byte short of
    // the pHYs size. The ninth byte, 1, selects the metre unit.
    chunk.insert(chunk.end(), data, data + std::min<uint32_t>(length, 9));
    // The CRC covers the type and the data but not the 4 length bytes, and is appended big-endian
    // as PNG requires.
    const uint32_t crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), chunk.data() + 4, static_cast<uInt>(chunk.size() - 4)));
    chunk.insert(chunk.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
    Bytes out(png.begin(), png.begin() + 33);
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + 33, png.end());
    return out;
}

TEST(Png, PhysResolutions) {
    const Bytes png = test::ReadFileBytes(test::Convert("-size 6x4 xc:gray50 -strip", "phys.png"));
    struct Case {
        uint32_t x, y;
        int32_t dpiX, dpiY;
    } cases[] = {{11811, 11811, 300, 300}, {3780, 2835, 96, 72}, {1, 1, 0, 0}};
    // Pixels per metre times 0.0254: 11811 gives 299.9994, which rounds to 300; 3780 gives 96.01
    // and 2835 gives 72.01; 1 gives 0.0254, which rounds to 0.
    for (const Case& c : cases) {
        TDIB d;
        EXPECT_EQ(LoadBytes(d, WithPhys(png, c.x, c.y)), 4);
        EXPECT_EQ(d.GetXResolution(), c.dpiX);
        EXPECT_EQ(d.GetYResolution(), c.dpiY);
    }
    TDIB none;
    LoadBytes(none, png);
    // Without a pHYs chunk, the resolution must read 0.
    EXPECT_EQ(none.GetXResolution(), 0);
    EXPECT_EQ(ErrorOf([&] { LoadBytes(none, WithPhys(png, 1, 1, 8)); }).rfind("Portable Network Graphics format handler error", 0), 0u);
}

Bytes Joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Repeated(const Bytes& part, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The first pHYs chunk of the file gives the resolution wherever it
// stands, before the image data or after it, and later ones are ignored;
// every pHYs chunk must still be 9 bytes long.
TEST(Png, FirstPhysChunkOfTheFile) {
    const Bytes p96 = test::PhysChunk(3780, 2835), p300 = test::PhysChunk(11811, 11811);
    // A pHYs chunk with 8 data bytes, one short of the 9 required, used to check that every pHYs
    // chunk is validated and not only the first.
    const Bytes shortPhys = test::PngChunk("pHYs", Bytes(8, 0));
    struct Case {
        const char* what;
        Bytes before, after;
        std::string result;
    } cases[] = {
        {"none", {}, {}, "0x0"},
        {"before the image data", p96, {}, "96x72"},
        {"after the image data", {}, p96, "96x72"},
        {"two before the image data", Joined({p96, p300}), {}, "96x72"},
        {"one before and one after", p300, p96, "300x300"},
        {"two after", {}, Joined({p300, p96}), "300x300"},
        {"a text chunk between", Joined({test::PngChunk("tEXt", {'a', 0, 'b'}), p96}), {}, "96x72"},
        {"forty of them", Joined({p96, Repeated(p300, 39)}), {}, "96x72"},
        {"an 8-byte one first", shortPhys, {}, "Portable Network Graphics format handler error: pHYs: invalid"},
        {"an 8-byte one second", Joined({p96, shortPhys}), {},
         "Portable Network Graphics format handler error: pHYs: invalid"},
        {"an 8-byte one after the image data", p96, shortPhys,
         "Portable Network Graphics format handler error: pHYs: invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TDIB d;
        // The expected-code check runs inside ErrorOf. When the load throws, that check is skipped
        // and the captured message is compared with result instead of the resolution string.
        const std::string error = ErrorOf([&] { EXPECT_EQ(LoadBytes(d, test::GreyPatternPng(9, 5, c.before, c.after)), 4); });
        if (!error.empty()) {
            EXPECT_EQ(error, c.result);
            continue;
        }
        EXPECT_EQ(std::to_string(d.GetXResolution()) + "x" + std::to_string(d.GetYResolution()), c.result);
        ExpectGreyPattern(d, 9, 5);
    }
}

// Pixels per metre times 0.0254 is rounded to Double precision before the
// rounding to an integer: exact halves (2500 pixels per metre is 63.5 dots
// per inch) go to the even neighbour.
TEST(Png, PhysConversionAtDoublePrecision) {
    struct Case {
        uint32_t perMetre;
        int32_t dpi;
    } cases[] = {{2500, 64}, {7500, 190}, {12500, 318}, {11811, 300}, {3780, 96}, {2835, 72}, {19, 0}, {20, 1}};
    // Besides 2500, 7500 gives 190.5, which rounds to 190, and 12500 gives 317.5, which rounds to
    // 318. 19 (0.48) and 20 (0.508) bracket the step from 0 to 1 dpi.
    for (const Case& c : cases) {
        TDIB d;
        LoadBytes(d, test::GreyPatternPng(3, 2, test::PhysChunk(c.perMetre, c.perMetre)));
        EXPECT_EQ(d.GetXResolution(), c.dpi) << c.perMetre;
        EXPECT_EQ(d.GetYResolution(), c.dpi) << c.perMetre;
    }
}

// The pixel format follows the colour type, not the sample size. 8-bit and 16-bit RGB, interlaced
// or not, must load as 24-bit, and grey at both depths as 8-bit.
TEST(Png, DepthsFollowTheFile) {
    test::WritePpm("p.ppm", 29, 11, test::RgbPattern);
    test::WritePgm("p.pgm", 29, 11, test::GreyPattern);
    const std::string ppm = "'" + FixturePath("p.ppm") + "'", pgm = "'" + FixturePath("p.pgm") + "'";
    struct Case {
        std::string args;
        int format;
    } cases[] = {{ppm + " -define png:color-type=2", pf24bit},
                 {ppm + " -define png:color-type=2 -interlace PNG", pf24bit},
                 {ppm + " -depth 16 -define png:color-type=2", pf24bit},
                 {pgm + " -define png:color-type=0", pf8bit},
                 {pgm + " -depth 16 -define png:color-type=0", pf8bit}};
    int i = 0;
    for (const Case& c : cases) {
        TDIB d;
        LoadPath(d, test::Convert(c.args, "depth" + std::to_string(i++) + ".png"));
        ASSERT_EQ(d.PixelFormat(), c.format) << c.args;
        if (c.format == pf24bit) ExpectRgbPattern(d, 29, 11);
        else ExpectGreyPattern(d, 29, 11);
    }
    // RGBA keeps its fourth byte.
    TDIB a;
    LoadPath(a, test::Convert(ppm + " -alpha set -channel A -evaluate set 50% +channel -define png:color-type=6", "rgba.png"));
    ASSERT_EQ(a.PixelFormat(), pf32bit);
    // An alpha of 50% is stored as 128 and must land in the top byte of the 32-bit pixel. The
    // colour below it is in red, green, blue order from high byte to low.
    EXPECT_EQ(a.GetPixel(3, 2) >> 24, 128u);
    EXPECT_EQ(a.GetPixel(3, 2) & 0xFFFFFF, (uint32_t{test::RgbPattern(3, 2).r} << 16) | (test::RgbPattern(3, 2).g << 8) | test::RgbPattern(3, 2).b);
    // Bilevel grey: 1 bit, black then white.
    TDIB b;
    LoadPath(b, test::Convert("'" + test::WritePbm("p.pbm", 29, 11, test::BilevelPattern) + "' -define png:bit-depth=1 -define png:color-type=0", "bw.png"));
    ExpectBilevelPattern(b, 29, 11);
}

TEST(Png, ShortPaletteKeepsTheGreyRampBeyondIt) {
    const std::string path = test::Convert(
        "'" + test::WritePpm("pal20.ppm", 20, 3, [](uint32_t x, uint32_t) { return Rgb{uint8_t(x * 12), 7, uint8_t(200 - x)}; }) +
            "' -define png:color-type=3 -define png:bit-depth=8",
        "pal20.png");
    // The encoder's own PLTE, entry by entry.
    const Bytes file = test::ReadFileBytes(path);
    Bytes plte;
    // Walks the chunks from byte 8. Each chunk is 4 big-endian length bytes, 4 type bytes, the
    // data and a 4-byte CRC, hence the step of 12 + n; the PLTE data is kept as the encoder's
    // palette.
    for (size_t i = 8; i + 8 <= file.size();) {
        const uint32_t n = uint32_t(file[i]) << 24 | file[i + 1] << 16 | file[i + 2] << 8 | file[i + 3];
        if (std::memcmp(&file[i + 4], "PLTE", 4) == 0) plte.assign(file.begin() + long(i + 8), file.begin() + long(i + 8 + n));
        i += 12 + n;
    }
    const int entries = int(plte.size() / 3);
    // The picture's 20 colours need at least 20 entries, and having fewer than 256 leaves entries
    // over for the grey ramp check.
    ASSERT_GE(entries, 20);
    ASSERT_LT(entries, 256);
    TDIB d;
    LoadPath(d, path);
    ASSERT_EQ(d.PixelFormat(), pf8bit);
    for (uint32_t x = 0; x < 20; ++x) EXPECT_EQ(d.GetPixelRGB(x, 1) & 0xFFFFFF, uint32_t(200 - x) | 7 << 8 | (x * 12) << 16);
    for (int i = 0; i < entries; ++i)
        ASSERT_EQ(d.GetPaletteEntry(i), uint32_t(plte[3 * i + 2]) | plte[3 * i + 1] << 8 | plte[3 * i] << 16);
    // Entries past the file's palette must hold the grey ramp; for example, entry 200 reads
    // 0xC8C8C8.
    for (int i = entries; i < 256; ++i) ASSERT_EQ(d.GetPaletteEntry(i), uint32_t(i) * 0x10101u);
}

TEST(Png, TwoBitPalettesAreWidenedToFourBits) {
    const std::string path = test::Convert(
        "'" + test::WritePpm("pal4.ppm", 13, 5, [](uint32_t x, uint32_t y) { const uint8_t v = uint8_t((x + y) % 4 * 80); return Rgb{v, v, 0}; }) +
            "' -define png:color-type=3 -define png:bit-depth=2",
        "pal2bit.png");
    TDIB d;
    LoadPath(d, path);
    ASSERT_EQ(d.PixelFormat(), pf4bit);
    // Red and green are equal levels of 80 and blue is 0, so GetPixelRGB must give v x 0x10100;
    // where (x + y) % 4 is 3 that is 0xF0F000. The test expects the 2-bit indices in a 4-bit
    // image.
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 13; ++x) ASSERT_EQ(d.GetPixelRGB(x, y) & 0xFFFFFF, ((x + y) % 4 * 80) * 0x10100u) << x << "," << y;
}

// Two-bit pixels are widened in place in the image rows, for every row
// width modulo four, interlaced or not; the padding nibble of an odd row
// stays 0.
TEST(Png, TwoBitGreyWidenedInPlace) {
    // Levels 0, 85, 170 and 255 are the four 2-bit greys. level / 85 is therefore the index each
    // pixel must hold, and palette entry i must be i x 85 in every channel.
    const auto level = [](uint32_t x, uint32_t y) { return uint16_t((x * 3 + y) % 4 * 85); };
    for (uint32_t width : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 17u}) {
        for (const char* interlace : {"None", "PNG"}) {
            SCOPED_TRACE(std::to_string(width) + " wide, interlace " + interlace);
            const std::string name = "grey2-" + std::to_string(width) + interlace;
            const std::string path = test::Convert("'" + test::WritePgm(name + ".pgm", width, 9, level) +
                                                       "' -define png:color-type=0 -define png:bit-depth=2 -interlace " +
                                                       interlace,
                                                   name + ".png");
            TDIB d;
            LoadPath(d, path);
            ASSERT_EQ(d.PixelFormat(), pf4bit);
            ASSERT_EQ(d.GetWidth(), width);
            for (uint32_t y = 0; y < 9; ++y) {
                for (uint32_t x = 0; x < width; ++x) ASSERT_EQ(d.GetPixel(x, y), level(x, y) / 85u) << x << "," << y;
                // An odd width leaves half of the last byte unused. At width 5, byte 2 holds pixel
                // 4 in its high nibble, and the low nibble must be 0.
                if (width & 1) {
                    EXPECT_EQ(d.Row(y)[width / 2] & 0x0F, 0) << y;
                }
            }
            for (int i = 0; i < 4; ++i) EXPECT_EQ(d.GetPaletteEntry(i) & 0xFFFFFF, uint32_t(i * 85) * 0x10101u);
        }
    }
}

// ---------------------------------------------------------------- GIF

TEST(Gif, FirstFramePaletteAnd72Dpi) {
    // Four reds, four greens and one blue make 16 colours, so the GIF palette can hold them all
    // and every pixel is compared exactly.
    auto colour = [](uint32_t x, uint32_t y) { return Rgb{uint8_t((x % 4) * 60), uint8_t((y % 4) * 50), 90}; };
    const std::string ppm = test::WritePpm("g.ppm", 35, 21, colour);
    // Each picture is checked plain and interlaced; the two file names differ by the length of
    // extra.
    for (const std::string& extra : {std::string(), std::string(" -interlace GIF")}) {
        TDIB d;
        EXPECT_EQ(LoadPath(d, test::Convert("'" + ppm + "'" + extra, "g" + std::to_string(extra.size()) + ".gif")), 6);
        ASSERT_EQ(d.PixelFormat(), pf8bit);
        EXPECT_EQ(d.GetXResolution(), 72);
        EXPECT_EQ(d.GetYResolution(), 72);
        for (uint32_t y = 0; y < 21; ++y)
            for (uint32_t x = 0; x < 35; ++x) {
                const Rgb c = colour(x, y);
                ASSERT_EQ(d.GetPixelRGB(x, y) & 0xFFFFFF, c.b | uint32_t(c.g) << 8 | uint32_t(c.r) << 16) << x << "," << y;
            }
    }
    // Frames after the first are not read.
    const std::string anim = test::Convert("-size 5x5 xc:red -size 5x5 xc:blue", "anim.gif");
    TDIB a;
    LoadPath(a, anim);
    // The two-frame file's first frame is red, so a red pixel shows that the first frame was read.
    EXPECT_EQ(a.GetPixelRGB(2, 2) & 0xFFFFFF, 0xFF0000u);
}

TEST(Gif, WithoutFramesOrCutShort) {
    // A GIF header and colour table followed by the trailer byte 0x3B, with no image between them.
    const Bytes noFrames = {'G', 'I', 'F', '8', '9', 'a', 4, 0, 4, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255, 0x3B};
    TDIB d;
    EXPECT_EQ(ErrorOf([&] { LoadBytes(d, noFrames); }), "GIF image has no frames !");
    const Bytes full = test::ReadFileBytes(test::Convert("'" + test::WritePpm("gc.ppm", 40, 40, test::RgbPattern) + "'", "gc.gif"));
    // Half of a 40x40 GIF cuts inside the frame data, which must give a message starting with the
    // GIF prefix.
    EXPECT_EQ(ErrorOf([&] { LoadBytes(d, Bytes(full.begin(), full.begin() + static_cast<long>(full.size() / 2))); }).rfind("GIF error: ", 0), 0u);
}

// A GIF that cannot be decoded leaves the object with the image it held.
TEST(Gif, FailedLoadKeepsThePreviousImage) {
    TDIB d;
    ASSERT_EQ(LoadPath(d, test::Convert("'" + test::WritePgm("keep.pgm", 13, 7, test::GreyPattern) + "' +dither -type Palette", "keep.bmp")), 2);
    // The handle and buffer bytes are recorded after a good BMP load. After each failed GIF load,
    // the handle, those bytes and a lock count of 1 must all be found unchanged.
    const HGLOBAL handle = d.GetHandle();
    const Bytes before(d.Buffer(), d.Buffer() + d.Size());

    const Bytes gif = test::ReadFileBytes(test::Convert("'" + test::WritePpm("kc.ppm", 40, 40, test::RgbPattern) + "'", "kc.gif"));
    const Bytes cut(gif.begin(), gif.begin() + static_cast<long>(gif.size() / 2));  // the frame's data cut short
    const Bytes noFrames = {'G', 'I', 'F', '8', '9', 'a', 4, 0, 4, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255, 0x3B};
    for (const Bytes* bad : {&cut, &noFrames}) {
        EXPECT_NE(ErrorOf([&] { LoadBytes(d, *bad); }), "");
        EXPECT_EQ(d.GetHandle(), handle);
        EXPECT_EQ(d.LockCount(), 1);
        ASSERT_EQ(d.Size(), before.size());
        EXPECT_EQ(Bytes(d.Buffer(), d.Buffer() + d.Size()), before);
        ExpectGreyPattern(d, 13, 7);
    }
    // The whole file replaces it.
    EXPECT_EQ(LoadBytes(d, gif), 6);
    EXPECT_EQ(d.GetWidth(), 40u);
    EXPECT_EQ(d.LockCount(), 1);
}

// ---------------------------------------------------------------- BMP

// A hand-built BMP: file header, information header of headerSize bytes,
// palette entries, then rows at bfOffBits (0: right after the palette).
struct BmpSpec {
    // The defaults describe a valid bottom-up 8-bit 5x3 file with a full 256-entry palette; each
    // case changes only the fields it is about.
    int32_t width = 5, height = 3;
    uint16_t bits = 8;
    uint32_t headerSize = 40;
    uint32_t compression = 0;
    uint32_t clrUsed = 0;
    // The number of palette entries actually written, separate from clrUsed, so a file can hold
    // more entries than it declares.
    uint32_t paletteEntries = 256;
    uint32_t gap = 0;  // bytes between palette and rows
    int64_t bfSize = -1;  // -1: the true size
    int64_t bfOffBits = -1;  // -1: where the rows are
    std::vector<uint32_t> masks;  // written after a 40-byte header or into a longer one
    // 11811 pixels per metre is 300 dots per inch (11811 x 0.0254 = 299.99), the resolution that
    // HeadersOffsetsAndPalettesAreNormalised expects.
    int32_t pelsPerMeter = 11811;
};

// Writes the file header, the info header, the masks, the palette, the gap and then the rows,
// bottom row first. Each row is stride bytes taken from pixelByte(byte, y, byte), with y counted
// from the top.
Bytes MakeBmp(const BmpSpec& s, const std::function<uint8_t(uint32_t x, uint32_t y, uint32_t byte)>& pixelByte) {
    // Rows are padded to whole 32-bit words: width 5 takes 8 bytes at 8 bits and 16 at 24 bits,
    // and width 37 takes 8 bytes at 1 bit.
    const uint32_t stride = ((uint32_t(std::abs(s.width)) * s.bits + 31) / 32) * 4;
    Bytes info(s.headerSize, 0);
    auto at32 = [](Bytes& b, size_t o, uint32_t v) { std::memcpy(&b[o], &v, 4); };
    // Header fields go at their BITMAPINFOHEADER offsets: size, width, height, planes 1, bit
    // count, compression, both resolutions and colours used. Every other field stays 0.
    at32(info, 0, s.headerSize);
    at32(info, 4, uint32_t(s.width));
    at32(info, 8, uint32_t(s.height));
    info[12] = 1;
    info[14] = uint8_t(s.bits);
    at32(info, 16, s.compression);
    at32(info, 24, uint32_t(s.pelsPerMeter));
    at32(info, 28, uint32_t(s.pelsPerMeter));
    at32(info, 32, s.clrUsed);
    Bytes after;
    // A header of 52 bytes or more has room for the masks at offset 40, as in the longer header
    // layouts. Shorter headers get the masks as separate words before the palette.
    if (s.headerSize >= 52)
        for (size_t i = 0; i < s.masks.size() && 40 + 4 * i + 4 <= s.headerSize; ++i) at32(info, 40 + 4 * i, s.masks[i]);
    else
        for (uint32_t m : s.masks) after.insert(after.end(), {uint8_t(m), uint8_t(m >> 8), uint8_t(m >> 16), uint8_t(m >> 24)});
    // Entry i is blue i, green 255 - i and red i / 2, so each index has a distinct colour to
    // check.
    for (uint32_t i = 0; i < s.paletteEntries; ++i) after.insert(after.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2), 0});
    after.insert(after.end(), s.gap, 0xEE);
    const uint32_t rowsAt = 14 + s.headerSize + uint32_t(after.size());
    Bytes rows;
    const uint32_t h = uint32_t(std::abs(s.height));
    // File order is bottom row first: row r of the file is image row h - 1 - r.
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t b = 0; b < stride; ++b) rows.push_back(pixelByte(b, h - 1 - r, b));
    const uint32_t total = rowsAt + uint32_t(rows.size());
    Bytes f = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // bfSize and bfOffBits default to their true values, so a case can put any other value there.
    at32(f, 2, s.bfSize < 0 ? total : uint32_t(s.bfSize));
    at32(f, 10, s.bfOffBits < 0 ? rowsAt : uint32_t(s.bfOffBits));
    f.insert(f.end(), info.begin(), info.end());
    f.insert(f.end(), after.begin(), after.end());
    f.insert(f.end(), rows.begin(), rows.end());
    return f;
}

// Each byte's value encodes its position as b x 16 + y, so a byte read from the wrong row or
// offset shows up; for example, row 2, byte 3 holds 50.
uint8_t BmpByte(uint32_t, uint32_t y, uint32_t b) { return uint8_t(b * 16 + y); }

// Compares rowBytes bytes of each TDIB row, top row first, with BmpByte.
void ExpectBmpRows(const TDIB& d, uint32_t rowBytes) {
    for (uint32_t y = 0; y < d.GetHeight(); ++y)
        for (uint32_t b = 0; b < rowBytes; ++b) ASSERT_EQ(d.Row(y)[b], BmpByte(0, y, b)) << y << " " << b;
}

// Whatever the file's header version or compression, the TDIB must hold a 40-byte uncompressed
// header with the palette right after it and the bits after the palette. All of this must lie in a
// global block at least Size bytes long.
void ExpectSystemLayout(const TDIB& d) {
    const TBitmapInfoHeader& h = *d.Header();
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biCompression, 0u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(d.Palette()), d.Buffer() + 40);
    EXPECT_EQ(d.Bits(), d.Buffer() + 40 + 4 * d.PaletteCount());
    EXPECT_GE(GlobalSize(d.GetHandle()), d.Size());
    // A duplicate (byte copy of the block) shows the same pixels.
    std::unique_ptr<TDIB> copy(d.Duplicate());
    // Equal rows in the copy show that nothing the pixels need lies outside the Size bytes of the
    // block.
    for (uint32_t y = 0; y < d.GetHeight(); ++y) ASSERT_EQ(std::memcmp(copy->Row(y), d.Row(y), d.RowBytes()), 0);
}

TEST(Bmp, HeadersOffsetsAndPalettesAreNormalised) {
    struct Case {
        const char* name;
        BmpSpec spec;
    } cases[] = {
        {"plain", {}},
        {"v4 header", [] { BmpSpec s; s.headerSize = 108; return s; }()},
        {"v5 header", [] { BmpSpec s; s.headerSize = 124; return s; }()},
        {"gap before rows", [] { BmpSpec s; s.gap = 64; return s; }()},
        {"bfOffBits 0", [] { BmpSpec s; s.bfOffBits = 0; return s; }()},
        {"short palette", [] { BmpSpec s; s.clrUsed = 16; s.paletteEntries = 16; return s; }()},
        {"bfSize larger", [] { BmpSpec s; s.bfSize = 0xFFFFFFFF; return s; }()},
        {"bfSize smaller", [] { BmpSpec s; s.bfSize = 60; return s; }()},
        {"bfOffBits into the palette", [] { BmpSpec s; s.bfOffBits = 100; return s; }()},
        {"24 bit", [] { BmpSpec s; s.bits = 24; s.paletteEntries = 0; return s; }()},
        {"1 bit", [] { BmpSpec s; s.bits = 1; s.width = 37; s.paletteEntries = 2; return s; }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TDIB d;
        // "bfOffBits into the palette" points at byte 100, inside the 1024-byte palette that
        // starts at 54, and "bfOffBits 0" points at the file start. Both must still read the rows
        // that follow the palette.
        ASSERT_EQ(LoadBytes(d, MakeBmp(c.spec, BmpByte)), 2);
        EXPECT_EQ(d.GetWidth(), uint32_t(c.spec.width));
        EXPECT_EQ(d.GetHeight(), uint32_t(c.spec.height));
        EXPECT_EQ(d.GetXResolution(), 300);
        ExpectBmpRows(d, d.RowBytes());
        for (uint32_t i = 0; i < c.spec.paletteEntries; ++i)
            ASSERT_EQ(d.GetPaletteEntry(int32_t(i)), i | (255 - i) << 8 | (i / 2) << 16);
        // Entries past the file's palette, up to the count for the depth, must be 0; for "short
        // palette" that is entries 16 to 255.
        for (int32_t i = int32_t(c.spec.paletteEntries); i < d.PaletteCount(); ++i) ASSERT_EQ(d.GetPaletteEntry(i), 0u);
        ExpectSystemLayout(d);
    }
}

TEST(Bmp, RealEncoderFiles) {
    const std::string ppm = test::WritePpm("b.ppm", 23, 9, test::RgbPattern);
    const std::string pgm = test::WritePgm("b.pgm", 23, 9, test::GreyPattern);
    for (const std::string kind : {"BMP3", "BMP"}) {
        TDIB c, g;
        const std::string cPath = FixturePath("bc-" + kind + ".bmp"), gPath = FixturePath("bg-" + kind + ".bmp");
        // BMP3 and BMP make the encoder write two different header versions. Both the true-colour
        // file and the palette file must load in the system layout.
        test::Run("convert-im6.q16 '" + ppm + "' -type TrueColor " + kind + ":'" + cPath + "'");
        test::Run("convert-im6.q16 '" + pgm + "' +dither -type Palette -compress None " + kind + ":'" + gPath + "'");
        LoadPath(c, cPath);
        ASSERT_EQ(c.PixelFormat(), pf24bit);
        ExpectRgbPattern(c, 23, 9);
        ExpectSystemLayout(c);
        LoadPath(g, gPath);
        ASSERT_EQ(g.PixelFormat(), pf8bit);
        for (uint32_t y = 0; y < 9; ++y)
            for (uint32_t x = 0; x < 23; ++x) ASSERT_EQ(g.GetPixelRGB(x, y) & 0xFFFFFF, test::GreyPattern(x, y) * 0x10101u);
        ExpectSystemLayout(g);
    }
    // The encoder's run-length palette file gives the same pixels.
    const std::string rle = FixturePath("rle.bmp");
    // The run-length palette file is compared by colour, since its indices depend on the encoder's
    // palette order.
    test::Run("convert-im6.q16 '" + pgm + "' +dither -type Palette -compress RLE BMP3:'" + rle + "'");
    TDIB r;
    LoadPath(r, rle);
    ASSERT_EQ(r.PixelFormat(), pf8bit);
    for (uint32_t y = 0; y < 9; ++y)
        for (uint32_t x = 0; x < 23; ++x) ASSERT_EQ(r.GetPixelRGB(x, y) & 0xFFFFFF, test::GreyPattern(x, y) * 0x10101u);
    ExpectSystemLayout(r);
}

TEST(Bmp, BitFieldsAreRewrittenToTheSystemLayout) {
    // 5-6-5 words become 5-5-5 words; a 32-bit file with its channels in
    // another order becomes blue, green, red, alpha bytes.
    BmpSpec s16;
    s16.bits = 16, s16.compression = 3, s16.paletteEntries = 0, s16.width = 2, s16.height = 1;
    s16.masks = {0xF800, 0x07E0, 0x001F};
    // In 5-6-5 packing, pixel 0 is red 31, green 63, blue 0, and pixel 1 is red 0, green 32, blue
    // 31.
    const uint16_t px565[2] = {uint16_t(31 << 11 | 63 << 5 | 0), uint16_t(0 << 11 | 32 << 5 | 31)};
    // Bytes 0 to 3 of the 4-byte row are the two words, low byte first; any later byte is 0.
    auto byte16 = [&](uint32_t, uint32_t, uint32_t b) { return b < 4 ? uint8_t(px565[b / 2] >> (8 * (b % 2))) : uint8_t(0); };
    TDIB d;
    LoadBytes(d, MakeBmp(s16, byte16));
    // Green loses its low bit in 5-5-5, so 63 becomes 31 and 32 becomes 16, while red and blue
    // move across unchanged.
    EXPECT_EQ(d.GetPixel(0, 0), uint32_t(31 << 10 | 31 << 5 | 0));
    EXPECT_EQ(d.GetPixel(1, 0), uint32_t(0 << 10 | 16 << 5 | 31));
    ExpectSystemLayout(d);
    // The 32-bit case is tried with the masks after a 40-byte header and with them inside a
    // 124-byte one.
    for (uint32_t headerSize : {40u, 124u}) {
        BmpSpec s32 = s16;
        s32.bits = 32, s32.headerSize = headerSize, s32.width = 1;
        s32.masks = {0x000000FF, 0x0000FF00, 0x00FF0000};  // red in the low byte
        TDIB e;
        // The row bytes are 10, 20, 30 and 40. By the masks, red is 10 in byte 0, green 20 and
        // blue 30, and 40 sits in the unmasked top byte.
        LoadBytes(e, MakeBmp(s32, [](uint32_t, uint32_t, uint32_t b) { return uint8_t(10 * (b + 1)); }));
        EXPECT_EQ(e.GetPixel(0, 0), 10u << 16 | 20u << 8 | 30u);  // bytes 30, 20, 10, 0
    }
}

// ---------------------------------------------------------------- run-length BMP

// Run-length data written code by code, for 8-bit (RLE8) or 4-bit (RLE4)
// pixels.
struct RleCodes {
    int bits;
    Bytes bytes;
    explicit RleCodes(int b = 8) : bits(b) {}
    // `count` pixels of `value`; in 4-bit data they alternate with `other`
    // (by default the same value).
    RleCodes& Run(uint8_t count, uint8_t value, int other = -1) {
        // In 8-bit data the byte after the count is the value. In 4-bit data it holds two pixels,
        // high nibble first, so Run(5, 12, 3) decodes as 12, 3, 12, 3, 12.
        return Add({count, bits == 8 ? value : uint8_t(value << 4 | (other < 0 ? value : other))});
    }
    // A stored run, padded to an even number of bytes.
    RleCodes& Stored(const std::vector<uint8_t>& pixels) {
        // An escape byte 0 is followed by the pixel count. Counts 0, 1 and 2 would read as the
        // end-of-line, end-of-bitmap and delta codes, so callers pass at least 3 pixels.
        Add({0, uint8_t(pixels.size())});
        size_t used = 0;
        // used counts the bytes written: one per pixel at 8 bits, one per pair at 4 bits, where an
        // odd last pixel is paired with 0.
        for (size_t i = 0; i < pixels.size(); i += bits == 8 ? 1 : 2, ++used) {
            const uint8_t next = i + 1 < pixels.size() ? pixels[i + 1] : 0;
            bytes.push_back(bits == 8 ? pixels[i] : uint8_t(pixels[i] << 4 | next));
        }
        // Stored data must end on an even byte. Stored({1, 2, 3}) writes 0, 3, 1, 2, 3 and a pad 0
        // at 8 bits, but 0, 3, 0x12, 0x30 with no pad at 4 bits.
        if (used % 2) bytes.push_back(0);
        return *this;
    }
    RleCodes& EndOfLine() { return Add({0, 0}); }
    RleCodes& EndOfBitmap() { return Add({0, 1}); }
    // A delta moves dx pixels right and dy rows up, with rows counted from the bottom as the data
    // is stored.
    RleCodes& Delta(uint8_t dx, uint8_t dy) { return Add({0, 2, dx, dy}); }
    RleCodes& Add(std::initializer_list<uint8_t> b) {
        bytes.insert(bytes.end(), b);
        return *this;
    }
};

// A run-length BMP (RLE8 for 8 bits, RLE4 for 4 bits unless `compression`
// says otherwise) with a grey palette: entry i is i for 8 bits, i x 17 for
// 4 bits, so a decoded grey value names its index.
Bytes RleBmp(int32_t width, int32_t height, uint16_t bits, const Bytes& data, uint32_t compression = 0) {
    BmpSpec s;
    // Height 0 makes MakeBmp write no rows, and paletteEntries 0 no palette. The real height, the
    // palette and the run-length data are added below.
    s.width = width, s.height = 0, s.bits = bits, s.paletteEntries = 0;
    s.compression = compression ? compression : (bits == 8 ? 1 : 2);
    Bytes f = MakeBmp(s, BmpByte);
    // Offset 22 is biHeight (the 14-byte file header plus 8), written after MakeBmp so that no
    // uncompressed rows were generated.
    std::memcpy(&f[22], &height, 4);
    const uint32_t entries = 1u << bits;
    for (uint32_t i = 0; i < entries; ++i) {
        // The grey is i for 8 bits and i x 17 for 4 bits, so index 15 maps to 255 and every index
        // has its own grey.
        const uint8_t g = uint8_t(bits == 8 ? i : i * 17);
        f.insert(f.end(), {g, g, g, 0});
    }
    // bfOffBits, bfSize and biSizeImage are set to match the data actually appended.
    const uint32_t offBits = uint32_t(f.size()), size = offBits + uint32_t(data.size());
    const uint32_t dataSize = uint32_t(data.size());
    std::memcpy(&f[10], &offBits, 4);
    std::memcpy(&f[2], &size, 4);
    std::memcpy(&f[14 + 20], &dataSize, 4);  // biSizeImage: the data's size
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// A plain run-length encoder: runs where a value (for 4 bits a pair of
// values) repeats, stored runs elsewhere, an end of line after each row and
// an end of bitmap. rows[0] is the top row.
Bytes EncodeRle(const std::vector<std::vector<uint8_t>>& rows, int bits) {
    RleCodes c(bits);
    // Rows are emitted bottom row first, as BMP stores them.
    for (auto r = rows.rbegin(); r != rows.rend(); ++r) {
        const std::vector<uint8_t>& p = *r;
        const size_t w = p.size();
        // Gives the length of the run at x, at most 255. At 8 bits it counts pixels equal to p[x];
        // at 4 bits it counts pixels alternating p[x] and p[x + 1], so 5, 7, 5, 7, 5 is one run of
        // 5.
        auto runAt = [&](size_t x) {
            size_t n = 1;
            while (x + n < w && n < 255 && p[x + n] == (bits == 8 || n % 2 == 0 ? p[x] : p[x + 1])) ++n;
            return n;
        };
        size_t x = 0;
        while (x < w) {
            const size_t run = runAt(x);
            // Runs of 3 or more are coded as runs, and so is anything within the last two pixels,
            // because a stored run shorter than 3 would clash with the escape codes 0 to 2.
            if (run >= 3 || w - x < 3) {
                c.Run(uint8_t(run), p[x], run > 1 ? p[x + 1] : 0);
                x += run;
                continue;
            }
            // A stored stretch takes at least 3 pixels. It stops before the next run of 3 or more,
            // or at 255 pixels.
            size_t n = 0;
            while (x + n < w && n < 255 && (n < 3 || runAt(x + n) < 3)) ++n;
            c.Stored(std::vector<uint8_t>(p.begin() + long(x), p.begin() + long(x + n)));
            x += n;
        }
        c.EndOfLine();
    }
    c.EndOfBitmap();
    return c.bytes;
}

// Palette indices as ImageMagick decodes the file (top row first), read
// back from its grey output through the palette of RleBmp.
std::vector<uint8_t> ImageMagickIndices(const Bytes& file, const std::string& name, int bits) {
    // Writes the file and lets the converter decode it to raw 8-bit greys, top row first. The
    // greys are then mapped back to indices through RleBmp's palette; at 4 bits, a grey of 51 is
    // index 3.
    const std::string bmp = FixturePath(name + ".bmp"), grey = FixturePath(name + ".gray");
    test::WriteFileBytes(bmp, file);
    test::Run("convert-im6.q16 '" + bmp + "' -depth 8 gray:'" + grey + "'");
    std::vector<uint8_t> v = test::ReadFileBytes(grey);
    // At 4 bits the palette greys are i x 17, so dividing by 17 gives the index back exactly.
    if (bits == 4)
        for (uint8_t& g : v) g = uint8_t(g / 17);
    return v;
}

// Returns the indices top row first, the same order as ImageMagickIndices and the expected
// vectors.
std::vector<uint8_t> OurIndices(const TDIB& d) {
    std::vector<uint8_t> v;
    for (uint32_t y = 0; y < d.GetHeight(); ++y)
        for (uint32_t x = 0; x < d.GetWidth(); ++x) v.push_back(uint8_t(d.GetPixel(int32_t(x), int32_t(y))));
    return v;
}

// The files come from the converter's own run-length encoder, and the converter's decode to raw
// RGB is the reference. Comparing colours therefore covers indices, palette and the handling of
// row padding together.
TEST(BmpRunLength, ImageMagickFilesMatchItsOwnDecode) {
    struct Case {
        const char* name;
        std::string source;  // convert-im6.q16 arguments that make the picture
    } cases[] = {
        // Stored runs of every length, split at 255 pixels on wide rows.
        {"grey ramp", "'" + test::WritePgm("rle-grey.pgm", 300, 7, test::GreyPattern) + "'"},
        // Long runs of few colours, split at 255 pixels.
        {"form", "-size 600x40 xc:white -fill black -draw 'rectangle 10,10 500,20' -draw 'rectangle 3,25 4,39'"},
        // Odd widths: the encoder codes each row's padding pixels too.
        {"colour", "'" + test::WritePpm("rle-colour.ppm", 41, 13, test::RgbPattern) + "' -colors 200"},
        {"one pixel", "-size 1x1 xc:gray50"},
        {"three wide", "-size 3x5 gradient:red-blue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bmp = FixturePath(std::string("im-") + c.name + ".bmp");
        test::Run("convert-im6.q16 " + c.source + " -type Palette -compress RLE BMP3:'" + bmp + "'");
        const Bytes file = test::ReadFileBytes(bmp);
        // Byte 28 is biBitCount and byte 30 is biCompression. The test requires the encoder to
        // have written RLE8, or the run-length path would not be exercised.
        ASSERT_EQ(file[14 + 14], 8);   // biBitCount
        ASSERT_EQ(file[14 + 16], 1);   // biCompression: RLE8
        test::Run("convert-im6.q16 '" + bmp + "' -depth 8 rgb:'" + bmp + ".rgb'");
        const Bytes rgb = test::ReadFileBytes(bmp + ".rgb");
        TDIB d;
        ASSERT_EQ(LoadPath(d, bmp), 2);
        ASSERT_EQ(d.PixelFormat(), pf8bit);
        // The reference holds 3 bytes per pixel, so its size also checks that the width and height
        // agree.
        ASSERT_EQ(rgb.size(), size_t{3} * d.GetWidth() * d.GetHeight());
        for (uint32_t y = 0, i = 0; y < d.GetHeight(); ++y)
            for (uint32_t x = 0; x < d.GetWidth(); ++x, i += 3)
                ASSERT_EQ(d.GetPixelRGB(int32_t(x), int32_t(y)) & 0xFFFFFF,
                          uint32_t(rgb[i + 2]) | uint32_t(rgb[i + 1]) << 8 | uint32_t(rgb[i]) << 16) << x << "," << y;
        ExpectSystemLayout(d);
    }
}

TEST(BmpRunLength, EncodedPatternsAtBothDepthsMatchImageMagick) {
    // Coordinate-encoded stretches between stretches that repeat a value
    // and stretches that alternate two (runs of pairs in 4-bit data).
    for (int bits : {8, 4}) {
        for (uint32_t w : {1u, 2u, 7u, 64u, 301u}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, width " + std::to_string(w));
            const uint32_t h = 6, levels = 1u << bits;
            std::vector<std::vector<uint8_t>> rows(h);
            // Stretches of 20 pixels cycle through three kinds: values that rarely repeat, two
            // alternating values, and one constant value. From width 64 on, all three kinds appear
            // in each row.
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x)
                    rows[y].push_back(uint8_t((x / 20) % 3 == 0   ? (x * 7 + y * 13) % levels
                                              : (x / 20) % 3 == 1 ? (x % 2 ? y : 2 * y + 1)
                                                                  : y + 3));
            // RleBmp wraps the EncodeRle output into a complete file. Both the loader and the
            // converter must give back exactly the generated rows.
            const Bytes file = RleBmp(int32_t(w), int32_t(h), uint16_t(bits), EncodeRle(rows, bits));
            TDIB d;
            ASSERT_EQ(LoadBytes(d, file), 2);
            ASSERT_EQ(d.PixelFormat(), bits == 8 ? pf8bit : pf4bit);
            std::vector<uint8_t> expected;
            for (const auto& r : rows) expected.insert(expected.end(), r.begin(), r.end());
            EXPECT_EQ(OurIndices(d), expected);
            EXPECT_EQ(ImageMagickIndices(file, "enc" + std::to_string(bits) + "-" + std::to_string(w), bits), expected);
            ExpectSystemLayout(d);
        }
    }
}

// Every kind of code on a 7 x 4 image (a stored row holds 8 pixels), at both
// depths: ours against ImageMagick's decode, and against the indices the
// codes spell out.
TEST(BmpRunLength, EveryCodeMatchesImageMagick) {
    struct Case {
        const char* name;
        // codes receives an empty RleCodes of the case's depth and returns it with the codes
        // appended, so one description yields both the RLE8 and the RLE4 file.
        std::function<RleCodes(RleCodes)> codes;
        std::vector<uint8_t> expected;  // top row first
    } cases[] = {
        {"runs, stored runs with padding, end of line",
         [](RleCodes c) {
             return c.Run(3, 5).Stored({1, 2, 3}).Run(1, 9).EndOfLine().Stored({4, 5, 6, 7, 8}).Run(2, 3).EndOfLine()
                 .Stored({9, 10, 11, 12, 13, 14, 15}).EndOfLine().Run(7, 2).EndOfBitmap();
         },
         {2, 2, 2, 2, 2, 2, 2,  9, 10, 11, 12, 13, 14, 15,  4, 5, 6, 7, 8, 3, 3,  5, 5, 5, 1, 2, 3, 9}},
        {"deltas skip pixels and rows, which stay 0",
         [](RleCodes c) {
             // From the bottom row: 4, 4 at x 0 and 1, a delta to x 5, then 6, 6. After the end of
             // line, a delta of 4 right and 1 up skips the second row from the bottom and writes
             // 1, 2, 3 at x 4 to 6 of the third. The last delta reaches x 6 of the top row.
             return c.Run(2, 4).Delta(3, 0).Run(2, 6).EndOfLine().Delta(4, 1).Stored({1, 2, 3}).EndOfLine()
                 .Delta(6, 0).Run(1, 8).EndOfBitmap();
         },
         {0, 0, 0, 0, 0, 0, 8,  0, 0, 0, 0, 1, 2, 3,  0, 0, 0, 0, 0, 0, 0,  4, 4, 0, 0, 0, 6, 6}},
        {"runs into the row padding, as ImageMagick writes them",
         [](RleCodes c) {
             return c.Run(5, 6).Stored({1, 2, 3}).EndOfLine().Stored({1, 2, 3, 4, 5, 6, 7, 8}).EndOfLine()
                 .Run(8, 15).EndOfLine().Run(7, 4).Run(1, 9).EndOfBitmap();
         },
         {4, 4, 4, 4, 4, 4, 4,  15, 15, 15, 15, 15, 15, 15,  1, 2, 3, 4, 5, 6, 7,  6, 6, 6, 6, 6, 1, 2}},
        {"data stops at end of bitmap mid-image",
         [](RleCodes c) { return c.Run(4, 1).EndOfBitmap().Run(7, 3); },
         {0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0,  1, 1, 1, 1, 0, 0, 0}},
        {"a delta to the image's top-right corner, then the end",
         [](RleCodes c) { return c.Run(1, 1).Delta(6, 4).EndOfLine().EndOfBitmap(); },
         {0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0,  1, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        for (int bits : {8, 4}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(bits) + " bits");
            // With width 7, each stored row is padded to 8 pixels at both depths: 8 bytes at 8
            // bits, or 4 bytes of two pixels each at 4 bits.
            const Bytes file = RleBmp(7, 4, uint16_t(bits), c.codes(RleCodes(bits)).bytes);
            TDIB d;
            ASSERT_EQ(LoadBytes(d, file), 2);
            EXPECT_EQ(OurIndices(d), c.expected);
            // Pixels coded into a row's padding are dropped.
            for (uint32_t y = 0; y < 4; ++y) ASSERT_EQ(d.GetPixel(7, int32_t(y)), 0u) << y;
            // ImageMagick wants the file to go on past the end of bitmap.
            Bytes padded = file;
            // Two zero bytes after the data, with bfSize raised to match, satisfy the converter
            // without changing the codes.
            padded.insert(padded.end(), {0, 0});
            const uint32_t size = uint32_t(padded.size());
            std::memcpy(&padded[2], &size, 4);
            EXPECT_EQ(ImageMagickIndices(padded, "codes" + std::to_string(bits), bits), c.expected);
        }
    }
    // A 4-bit run alternates its two pixels.
    TDIB d;
    // At 4 bits, Run(5, 12, 3) alternates 12 and 3 for five pixels; the two pixels the run does
    // not reach stay 0.
    LoadBytes(d, RleBmp(7, 1, 4, RleCodes(4).Run(5, 12, 3).EndOfBitmap().bytes));
    EXPECT_EQ(OurIndices(d), (std::vector<uint8_t>{12, 3, 12, 3, 12, 0, 0}));
}

// On this 7x4 image the cases set the limits at x 8 and at row 4 counted from the bottom. A delta
// may reach either limit, writing a pixel there is a row or top error, and a delta beyond them is
// the delta error.
TEST(BmpRunLength, MalformedData) {
    const std::string pastRow = "BMP File error: run-length data runs past the end of a row !";
    const std::string pastTop = "BMP File error: run-length data runs past the last row !";
    const std::string delta = "BMP File error: run-length delta moves outside the image !";
    const std::string depth = "BMP File error: run-length compression does not match the bit count !";
    const std::string compressed = "BMP File error: compressed bitmaps are not supported !";
    struct Case {
        const char* name;
        RleCodes codes;
        std::string error;
        uint32_t compression = 0;  // 0: as the depth calls for
        std::vector<uint8_t> bottomRow = {};  // of a file that loads; the rows above stay 0
    } cases[] = {
        // Width 7: a stored row holds 8 pixels at both depths.
        {"8-bit run one past the stored row", RleCodes(8).Run(9, 1), pastRow},
        {"4-bit run one past the stored row", RleCodes(4).Run(4, 1).Run(5, 2), pastRow},
        {"8-bit stored run past the stored row", RleCodes(8).Run(5, 1).Stored({1, 2, 3, 4}), pastRow},
        {"4-bit stored run past the stored row", RleCodes(4).Stored({1, 2, 3, 4, 5, 6, 7, 8, 9}), pastRow},
        {"a run after a delta to the row end", RleCodes(8).Delta(8, 0).Run(1, 1), pastRow},
        {"a run above the top row", RleCodes(8).EndOfLine().EndOfLine().EndOfLine().EndOfLine().Run(1, 1), pastTop},
        {"a stored run above the top row", RleCodes(4).Delta(0, 4).Stored({1, 2, 3}), pastTop},
        {"delta past the right edge", RleCodes(8).Run(2, 1).Delta(7, 0), delta},
        {"delta past the top", RleCodes(4).Delta(0, 5), delta},
        {"delta right after a full row", RleCodes(4).Run(8, 1).Delta(1, 1), delta},
        {"RLE8 in a 4-bit file", RleCodes(4).EndOfBitmap(), depth, 1},
        {"RLE4 in an 8-bit file", RleCodes(8).EndOfBitmap(), depth, 2},
        {"RLE8 in a 24-bit file", RleCodes(24).EndOfBitmap(), depth, 1},
        {"embedded JPEG", RleCodes(24).Add({0xFF, 0xD8}), compressed, 4},
        {"embedded PNG", RleCodes(24).Add({0x89, 'P'}), compressed, 5},
        // Data that ends before its end of bitmap is a file cut short: what
        // was decoded stays, the rest is index 0.
        {"no end of bitmap", RleCodes(8).Run(2, 9).EndOfLine(), "", 0, {9, 9}},
        {"stored run past the end of the data", RleCodes(8).Run(2, 9).Add({0, 5, 7, 7}), "", 0, {9, 9, 7, 7}},
        {"cut inside a delta", RleCodes(4).Run(2, 9).Add({0, 2, 3}), "", 0, {9, 9}},
        {"cut inside a code", RleCodes(8).Run(3, 9).Add({4}), "", 0, {9, 9, 9}},
        {"no data at all", RleCodes(8), "", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file;
        // bits 24 marks cases whose file is a 24-bit MakeBmp file with the case's compression.
        // Such a file has no palette, so the codes are appended right after its header.
        if (c.codes.bits == 24) {
            BmpSpec s;
            s.bits = 24, s.paletteEntries = 0, s.compression = c.compression, s.width = 7, s.height = 0;
            file = MakeBmp(s, BmpByte);
            const int32_t h = 4;
            std::memcpy(&file[22], &h, 4);
            file.insert(file.end(), c.codes.bytes.begin(), c.codes.bytes.end());
        } else {
            file = RleBmp(7, 4, uint16_t(c.codes.bits), c.codes.bytes, c.compression);
        }
        TDIB d;
        EXPECT_EQ(ErrorOf([&] { LoadBytes(d, file); }), c.error);
        if (!c.error.empty()) continue;
        // A file that loads is compared whole: 28 indices, top row first, all 0 except the bottom
        // row, which starts at index 21 = 3 x 7.
        std::vector<uint8_t> expected(28, 0);
        std::copy(c.bottomRow.begin(), c.bottomRow.end(), expected.begin() + 21);
        EXPECT_EQ(OurIndices(d), expected);
    }
}

TEST(Bmp, HostileFiles) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    } cases[] = {
        {"not BM", [] { Bytes b = MakeBmp({}, BmpByte); b[1] = 'X'; b[0] = 'B'; return b; }(), "Invalid file format !"},
        {"file header cut", {'B', 'M', 1, 2, 3}, msg::kInvalidBitmapFile},
        {"bfSize below 54", MakeBmp([] { BmpSpec s; s.bfSize = 53; return s; }(), BmpByte), "BMP File error: file size below the size of its headers !"},
        {"biSize 39", MakeBmp([] { BmpSpec s; s.headerSize = 39; return s; }(), BmpByte), "BMP File error: invalid BitmapInfoHeader size !"},
        {"biSize past the file", [] { Bytes b = MakeBmp({}, BmpByte); b[14 + 3] = 0x7F; return b; }(), "BMP File error: invalid BitmapInfoHeader size !"},
        {"info header cut", [] { Bytes b = MakeBmp({}, BmpByte); b.resize(30); return b; }(), "BMP File error: invalid BitmapInfoHeader size !"},
        {"top-down", MakeBmp([] { BmpSpec s; s.height = -3; return s; }(), BmpByte), "BMP File error: top-down bitmaps are not supported !"},
        {"negative width", MakeBmp([] { BmpSpec s; s.width = -5; return s; }(), BmpByte), "BMP File error: negative image width !"},
        {"JPEG inside", MakeBmp([] { BmpSpec s; s.compression = 4; s.bits = 24; s.paletteEntries = 0; return s; }(), BmpByte), "BMP File error: compressed bitmaps are not supported !"},
        {"2 bits", MakeBmp([] { BmpSpec s; s.bits = 2; s.paletteEntries = 4; return s; }(), BmpByte), "Bit depht not allowed"},
        {"block beyond 32 bits", MakeBmp([] { BmpSpec s; s.bits = 24; s.paletteEntries = 0; s.width = 70000; s.height = 1; return s; }(),
                                          BmpByte), ""},
        {"masks cut", [] { BmpSpec s; s.bits = 16; s.compression = 3; s.paletteEntries = 0; s.height = 0; Bytes b = MakeBmp(s, BmpByte); b.resize(58); return b; }(),
         "BMP File error: bit field masks are missing !"},
    };
    // Each case changes one field of an otherwise valid MakeBmp file or cuts it short. "biSize
    // past the file" sets biSize's top byte to 0x7F, and "masks cut" leaves only 4 zero bytes
    // after a 40-byte header where bit fields need three 4-byte masks.
    for (const Case& c : cases) {
        TDIB d;
        const std::string e = ErrorOf([&] { LoadBytes(d, c.bytes); });
        if (!c.error.empty()) {
            EXPECT_EQ(e, c.error) << c.name;
        }
    }
    // Width x height beyond what a block can hold, from a tiny file.
    BmpSpec huge;
    huge.bits = 24, huge.paletteEntries = 0, huge.width = 70000, huge.height = 70000;
    Bytes f = MakeBmp([] { BmpSpec s; s.bits = 24; s.paletteEntries = 0; return s; }(), BmpByte);
    // Offsets 18 and 22 are biWidth and biHeight. Only these are patched, so a 102-byte file
    // claims 70000 x 70000 pixels.
    std::memcpy(&f[18], &huge.width, 4);
    std::memcpy(&f[22], &huge.height, 4);
    TDIB d;
    // Rows of (70000 x 24 + 31) / 32 x 4 = 210000 bytes, times 70000 rows, make 14,700,000,000
    // bytes. That is above 2^32, so the test expects the overflow message.
    EXPECT_EQ(ErrorOf([&] { LoadBytes(d, f); }), msg::kIntegerOverflow);
    // Rows cut short: the rest of the image stays zero.
    BmpSpec s;
    s.height = 4;
    const Bytes full = MakeBmp(s, BmpByte);
    TDIB cut;
    // Height 4 at width 5 gives four 8-byte rows. Cutting 10 bytes removes the whole top row,
    // which is stored last, plus 2 bytes of the row below it.
    LoadBytes(cut, Bytes(full.begin(), full.end() - 10));
    EXPECT_EQ(cut.Row(0)[0], 0);           // the top row was last in the file
    // Row 3, the bottom row, comes first in the file and must be intact.
    EXPECT_EQ(cut.Row(3)[1], BmpByte(0, 3, 1));
}

// ---------------------------------------------------------------- all formats

TEST(Hostile, TruncatedFilesOfEveryFormatNeverCrash) {
    // Nine files in different formats and codecs are cut at fixed and relative lengths. Each load
    // may succeed or throw EKavrin; any other exception fails the test.
    test::WritePpm("t.ppm", 40, 30, test::RgbPattern);
    const std::string ppm = "'" + FixturePath("t.ppm") + "'";
    const std::string tif = test::Convert(ppm + " -compress None", "t.tif");
    const std::vector<std::string> files = {
        test::Convert(ppm, "t.bmp"), tif, test::Tiffcp("-c lzw", tif, "t-lzw.tif"), test::Tiffcp("-c jpeg", tif, "t-jpg.tif"),
        test::Tiffcp("-c g4", test::Convert("'" + test::WritePbm("t.pbm", 40, 30, test::BilevelPattern) + "' -compress None", "tb.tif"), "t-g4.tif"),
        test::Convert(ppm, "t.png"), test::Convert(ppm + " -interlace PNG", "ti.png"), test::Convert(ppm, "t.gif"), test::Cjpeg("", FixturePath("t.ppm"), "t.jpg")};
    for (const std::string& path : files) {
        const Bytes full = test::ReadFileBytes(path);
        for (size_t cut : {size_t{1}, size_t{7}, size_t{14}, size_t{30}, size_t{60}, full.size() / 3, full.size() / 2, full.size() - 5}) {
            // Small files can be shorter than a fixed cut point, and such cuts are skipped rather
            // than loading the whole file.
            if (cut >= full.size()) continue;
            TDIB d;
            try {
                LoadBytes(d, Bytes(full.begin(), full.begin() + static_cast<long>(cut)));
            } catch (const EKavrin&) {
            }
            // Whatever was loaded is a sound image.
            if (!d.Empty() && d.GetHeight() > 0) {
                // Reading one byte of the last row through a volatile forces a real access into
                // the pixel block of whatever was loaded.
                volatile uint8_t sink = d.Row(d.GetHeight() - 1)[0];
                (void)sink;
            }
        }
    }
}

}  // namespace
}  // namespace kavrin

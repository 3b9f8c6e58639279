// Declared image sizes against the data that backs them: a header that
// claims more rows than a stored file holds, or a compressed stream far too
// small for the page it declares, is refused before the image memory is
// committed; honest files of the same kinds still load.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/dib.h"
#include "image/readers/load.h"
#include "image/resample.h"
#include "platform/decode_limits.h"
#include "platform/stream.h"
#include "readers/fixtures.h"
#include "test_support.h"

namespace kavrin {
namespace {

using test::Bytes;
using test::PutBE32;
using test::PutLE16;
using test::PutLE32;
using test::ErrorOf;

const std::string kExceedsFile = kMsgImageExceedsFile;
const std::string kExceedsCap = kMsgImageExceedsCap;


std::string LoadError(const Bytes& bytes) {
    return ErrorOf([&] {
        TMemoryStream stream(bytes.data(), bytes.size());
        TDIB dib;
        LoadFromStream(dib, stream, 0);
    });
}

// A BMP with a 40-byte header, no palette above 8 bits, and `stored` bytes
// of rows after the headers, whatever the header claims.
Bytes Bmp(int32_t width, int32_t height, uint16_t bits, size_t stored) {
    const uint32_t palette = bits <= 8 ? 4u << bits : 0;
    Bytes b{'B', 'M'};
    PutLE32(b, static_cast<uint32_t>(54 + palette + stored));
    PutLE32(b, 0);
    PutLE32(b, 54 + palette);
    PutLE32(b, 40);
    PutLE32(b, static_cast<uint32_t>(width));
    PutLE32(b, static_cast<uint32_t>(height));
    PutLE16(b, 1);
    PutLE16(b, bits);
    for (int i = 0; i < 6; ++i) PutLE32(b, 0);
    b.resize(b.size() + palette + stored, 0x55);
    return b;
}

TEST(Limits, StoredBmpRowsMustBeInTheFile) {
    struct Case {
        const char* what;
        Bytes file;
        std::string error;
    };
    // 100 x 100 at 24 bits: 300-byte rows, 30000 bytes of rows.
    const Case cases[] = {
        {"every row present", Bmp(100, 100, 24, 30000), ""},
        {"cut short by a third", Bmp(100, 100, 24, 20000), ""},
        {"exactly half present", Bmp(100, 100, 24, 15000), ""},
        {"less than half present", Bmp(100, 100, 24, 14999), kExceedsFile},
        {"1-bit page of 24 x 402 million rows in a kilobyte", Bmp(24, 402653314, 1, 1000), kExceedsFile},
        {"32-bit page of 24 x 15 million rows", Bmp(24, 15138816, 32, 100), kExceedsFile},
        {"2 million pixels wide, 30 rows", Bmp(2097192, 30, 1, 60), kExceedsFile},
        {"block beyond 2 GiB", Bmp(70000, 70000, 24, 100), "Integer overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LoadError(c.file), c.error);
    }
}

// Run-length data: its image may expand from the file's data as far as any
// compressed data may, and no further.
TEST(Limits, RunLengthBmpAgainstItsData) {
    auto rle = [](int32_t width, int32_t height, uint16_t bits, const Bytes& data) {
        Bytes b = Bmp(width, height, bits, 0);
        b[30] = bits == 8 ? 1 : 2;  // biCompression
        b.insert(b.end(), data.begin(), data.end());
        const uint32_t size = static_cast<uint32_t>(b.size());
        std::memcpy(&b[2], &size, 4);
        return b;
    };
    const Bytes endOfBitmap = {0, 1};
    auto linesOf = [](int32_t rows, const Bytes& line) {
        Bytes data;
        for (int32_t y = 0; y < rows; ++y) data.insert(data.end(), line.begin(), line.end());
        data.insert(data.end(), {0, 1});
        return data;
    };
    Bytes fullRow;  // 4000 pixels in runs of 255, then an end of line
    for (int x = 0; x < 4000; x += 255) fullRow.insert(fullRow.end(), {static_cast<uint8_t>(std::min(255, 4000 - x)), 7});
    fullRow.insert(fullRow.end(), {0, 0});

    struct Case {
        const char* what;
        Bytes file;
        std::string error;
    };
    const Case cases[] = {
        {"3000 x 2000 page, within the allowance, from an end of bitmap", rle(3000, 2000, 8, endOfBitmap), ""},
        {"20000 x 20000 page from an end of bitmap", rle(20000, 20000, 8, endOfBitmap), kExceedsCap},
        {"20000 x 20000 page of empty lines", rle(20000, 20000, 8, linesOf(20000, {0, 0})), kExceedsCap},
        {"40000 x 40000 4-bit page of empty lines", rle(40000, 40000, 4, linesOf(40000, {0, 0})), kExceedsCap},
        {"4000 x 4000 page of full runs", rle(4000, 4000, 8, linesOf(4000, fullRow)), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LoadError(c.file), c.error);
    }
}

// A little-endian TIFF with one strip holding `data`.
Bytes Tiff(uint32_t width, uint32_t height, uint16_t bits, uint16_t compression, const Bytes& data) {
    Bytes b{'I', 'I', 42, 0};
    PutLE32(b, 8 + static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    struct Tag {
        uint16_t tag, type;
        uint32_t value;
    };
    const Tag tags[] = {{256, 4, width}, {257, 4, height}, {258, 3, bits}, {259, 3, compression},
                        {262, 3, bits == 1 ? 0u : 1u}, {273, 4, 8}, {277, 3, 1}, {278, 4, height},
                        {279, 4, static_cast<uint32_t>(data.size())}};
    PutLE16(b, sizeof tags / sizeof tags[0]);
    for (const Tag& t : tags) {
        PutLE16(b, t.tag);
        PutLE16(b, t.type);
        PutLE32(b, 1);
        if (t.type == 3) PutLE16(b, t.value), PutLE16(b, 0);
        else PutLE32(b, t.value);
    }
    PutLE32(b, 0);
    return b;
}

Bytes Deflated(const Bytes& raw) {
    uLongf size = compressBound(raw.size());
    Bytes out(size);
    compress2(out.data(), &size, raw.data(), raw.size(), 9);
    out.resize(size);
    return out;
}

TEST(Limits, TiffPagesAgainstTheirData) {
    struct Case {
        const char* what;
        Bytes file;
        std::string error;
    };
    const Case cases[] = {
        {"stored 8-bit page, all rows", Tiff(200, 150, 8, 1, Bytes(30000, 7)), ""},
        {"stored 8-bit 30000 x 30000 in 100 bytes", Tiff(30000, 30000, 8, 1, Bytes(100, 7)), kExceedsFile},
        {"Deflate 20000 x 20000 grey from a tiny stream", Tiff(20000, 20000, 8, 8, Deflated(Bytes(1000, 0))),
         kExceedsCap},
        {"G4 100000 x 100000 from ten bytes", Tiff(100000, 100000, 1, 4, Bytes(10, 0)), kExceedsCap},
        {"PackBits 1-bit 40000 x 40000", Tiff(40000, 40000, 1, 32773, Bytes{0x81, 0x00}), kExceedsCap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LoadError(c.file), c.error);
    }
}

// A stored little-endian TIFF page with its directory first and its strips
// (or square tiles) after it in order, as scanners write them, so that a
// file cut short loses the last rows. Every byte of the rows is a pattern of
// its place that is never zero; bytes of tiles beyond the page are zero.
// 1-bit pages are white-is-zero, 8-bit ones black-is-zero, and pages of
// three samples RGB.
Bytes DirectoryFirstTiff(uint32_t width, uint32_t height, uint16_t bits, uint32_t rowsPerStrip, uint32_t tile,
                         uint16_t samples = 1) {
    const uint32_t pixelBits = uint32_t{bits} * samples;
    const uint32_t rowBytes = (width * pixelBits + 7) / 8;
    auto pattern = [](uint32_t i, uint32_t y) { return static_cast<uint8_t>(1 + (i * 7 + y * 13) % 255); };
    std::vector<Bytes> pieces;
    if (tile == 0) {
        for (uint32_t y0 = 0; y0 < height; y0 += rowsPerStrip) {
            Bytes piece;
            for (uint32_t y = y0; y < std::min(height, y0 + rowsPerStrip); ++y)
                for (uint32_t i = 0; i < rowBytes; ++i) piece.push_back(pattern(i, y));
            pieces.push_back(piece);
        }
    } else {
        const uint32_t tileRowBytes = tile * pixelBits / 8;
        for (uint32_t ty = 0; ty < height; ty += tile)
            for (uint32_t tx = 0; tx < width; tx += tile) {
                Bytes piece;
                for (uint32_t y = ty; y < ty + tile; ++y)
                    for (uint32_t j = 0; j < tileRowBytes; ++j) {
                        const uint32_t i = tx * pixelBits / 8 + j;
                        piece.push_back(y < height && i < rowBytes ? pattern(i, y) : 0);
                    }
                pieces.push_back(piece);
            }
    }
    const auto n = static_cast<uint32_t>(pieces.size());
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        Bytes value;  // inline when 4 bytes or fewer
    };
    auto shortValue = [](uint32_t v, uint32_t count = 1) {
        Bytes b;
        for (uint32_t i = 0; i < count; ++i) PutLE16(b, v);
        return b;
    };
    auto longValue = [](uint32_t v) { Bytes b; PutLE32(b, v); return b; };
    auto rational = [] { Bytes b; PutLE32(b, 300); PutLE32(b, 1); return b; };
    const bool strips = tile == 0;
    const uint32_t entries = strips ? 12 : 13;
    const uint32_t extra = (n > 1 ? 8 * n : 0) + 16 + (samples > 2 ? 2 * samples : 0);
    uint32_t dataAt = 8 + 2 + 12 * entries + 4 + extra;
    Bytes offsets, counts;
    for (const Bytes& piece : pieces) {
        PutLE32(offsets, dataAt);
        PutLE32(counts, static_cast<uint32_t>(piece.size()));
        dataAt += static_cast<uint32_t>(piece.size());
    }
    std::vector<Entry> list = {{256, 4, 1, longValue(width)},
                               {257, 4, 1, longValue(height)},
                               {258, 3, samples, shortValue(bits, samples)},
                               {259, 3, 1, shortValue(1)},
                               {262, 3, 1, shortValue(samples == 3 ? 2 : bits == 1 ? 0 : 1)}};
    if (strips) list.push_back({273, 4, n, offsets});
    list.push_back({277, 3, 1, shortValue(samples)});
    if (strips) {
        list.push_back({278, 4, 1, longValue(rowsPerStrip)});
        list.push_back({279, 4, n, counts});
    }
    list.push_back({282, 5, 1, rational()});
    list.push_back({283, 5, 1, rational()});
    list.push_back({296, 3, 1, shortValue(2)});
    if (!strips) {
        list.push_back({322, 4, 1, longValue(tile)});
        list.push_back({323, 4, 1, longValue(tile)});
        list.push_back({324, 4, n, offsets});
        list.push_back({325, 4, n, counts});
    }
    EXPECT_EQ(list.size(), entries);

    Bytes b{'I', 'I', 42, 0};
    PutLE32(b, 8);
    PutLE16(b, entries);
    Bytes outside;
    const uint32_t outsideAt = 8 + 2 + 12 * entries + 4;
    for (const Entry& e : list) {
        PutLE16(b, e.tag);
        PutLE16(b, e.type);
        PutLE32(b, e.count);
        if (e.value.size() <= 4) {
            Bytes v = e.value;
            v.resize(4, 0);
            b.insert(b.end(), v.begin(), v.end());
        } else {
            PutLE32(b, outsideAt + static_cast<uint32_t>(outside.size()));
            outside.insert(outside.end(), e.value.begin(), e.value.end());
        }
    }
    PutLE32(b, 0);
    EXPECT_EQ(outside.size(), extra);
    b.insert(b.end(), outside.begin(), outside.end());
    for (const Bytes& piece : pieces) b.insert(b.end(), piece.begin(), piece.end());
    EXPECT_EQ(b.size(), dataAt);
    return b;
}

// The image bytes of a load, every row's, or why it failed.
struct TLoaded {
    Bytes rows;
    std::string error;
};
// From memory, or from a file of those bytes when fileName is given.
TLoaded LoadRows(const Bytes& file, const std::string& fileName = "") {
    TLoaded loaded;
    loaded.error = ErrorOf([&] {
        TDIB dib;
        if (fileName.empty()) {
            TMemoryStream stream(file.data(), file.size());
            LoadFromStream(dib, stream, 0);
        } else {
            test::WriteFileBytes(test::FixturePath(fileName), file);
            LoadFromFile(dib, test::FixturePath(fileName), 0);
        }
        for (uint32_t y = 0; y < dib.GetHeight(); ++y)
            loaded.rows.insert(loaded.rows.end(), dib.Row(y), dib.Row(y) + dib.RowBytes());
    });
    return loaded;
}

// The first percent of full loads, from memory and from a file, exactly as
// full with the bytes after them zeroed; returns that zero-padded load.
TLoaded ExpectCutLoadsAsZeroPadded(const Bytes& full, int percent) {
    SCOPED_TRACE(std::to_string(percent) + "% of the file");
    const size_t kept = full.size() * percent / 100;
    const Bytes cut(full.begin(), full.begin() + static_cast<long>(kept));
    Bytes zeroed = full;
    std::fill(zeroed.begin() + static_cast<long>(kept), zeroed.end(), 0);
    const TLoaded expected = LoadRows(zeroed);
    EXPECT_EQ(expected.error, "");
    for (const char* file : {"", "cut.tif"}) {
        SCOPED_TRACE(*file ? "from a file" : "from memory");
        const TLoaded got = LoadRows(cut, file);
        EXPECT_EQ(got.error, "");
        EXPECT_TRUE(got.rows == expected.rows);
    }
    return expected;
}

// A stored TIFF cut short loads as a stored BMP does: the rows present as
// they are, the bytes missing from the file as zero data (so white on a
// white-is-zero page), and a file that holds less than half of the rows
// fails on its declared size.
TEST(Limits, StoredTiffCutShortLoadsTheRowsPresent) {
    struct Layout {
        const char* what;
        uint32_t rowsPerStrip, tile;
    };
    const Layout layouts[] = {
        {"one strip", 300, 0}, {"strips of 100 rows", 100, 0}, {"strips of 7 rows", 7, 0}, {"tiles of 64", 0, 64}};
    for (const uint16_t bits : {uint16_t{1}, uint16_t{8}}) {
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(std::to_string(bits) + "-bit, " + layout.what);
            const Bytes full = DirectoryFirstTiff(400, 300, bits, layout.rowsPerStrip, layout.tile);
            const TLoaded whole = LoadRows(full);
            ASSERT_EQ(whole.error, "");
            for (const int percent : {99, 90, 60})
                EXPECT_NE(ExpectCutLoadsAsZeroPadded(full, percent).rows, whole.rows) << percent << "%";
            const Bytes tooShort(full.begin(), full.begin() + static_cast<long>(full.size() * 40 / 100));
            EXPECT_EQ(LoadRows(tooShort).error, kExceedsFile);
        }
    }
}

// Sets the value of a one-count LONG or SHORT entry in the first directory
// of a little-endian TIFF.
void SetTag(Bytes& file, uint16_t tag, uint32_t value) {
    const uint32_t ifd = file[4] | file[5] << 8 | file[6] << 16 | uint32_t{file[7]} << 24;
    const uint32_t entries = file[ifd] | file[ifd + 1] << 8;
    for (uint32_t e = 0; e < entries; ++e) {
        uint8_t* entry = &file[ifd + 2 + 12 * e];
        if ((entry[0] | entry[1] << 8) != tag) continue;
        for (int i = 0; i < 4; ++i) entry[8 + i] = static_cast<uint8_t>(value >> (8 * i));
        return;
    }
    ADD_FAILURE() << "no tag " << tag;
}

// Tiles on the right and bottom edges of a stored page hold filler beyond
// it: a 100 x 80 page in one 256 x 256 tile keeps all its rows in the first
// third of the tile. A file cut short, inside a tile or before whole tiles,
// loads exactly as its zero-padded bytes do however much filler it lost; its
// own rows must still be half present, and a header whose tile dwarfs its
// page and every decode's allowance has no filler made up for it.
TEST(Limits, StoredTiffTilesCutShortLoadLikeTheZeroPaddedFile) {
    struct Page {
        const char* what;
        uint32_t width, height;
        uint16_t bits, samples;
        uint32_t tile;
    };
    const Page pages[] = {
        {"100 x 80 grey in one 256 x 256 tile", 100, 80, 8, 1, 256},
        {"100 x 80 bilevel in one 256 x 256 tile", 100, 80, 1, 1, 256},
        {"100 x 80 RGB in one 256 x 256 tile", 100, 80, 8, 3, 256},
        {"300 x 300 grey in 2 x 2 tiles of 256", 300, 300, 8, 1, 256},
        {"100 x 80 RGB in 2 x 2 tiles of 64", 100, 80, 8, 3, 64},
    };
    for (const Page& page : pages) {
        SCOPED_TRACE(page.what);
        const Bytes full = DirectoryFirstTiff(page.width, page.height, page.bits, 0, page.tile, page.samples);
        ASSERT_EQ(LoadRows(full).error, "");
        for (const int percent : {30, 50, 87}) ExpectCutLoadsAsZeroPadded(full, percent);
        const Bytes tooShort(full.begin(), full.begin() + static_cast<long>(full.size() * 5 / 100));
        EXPECT_EQ(LoadRows(tooShort).error, kExceedsFile);
    }

    // One pixel in a 16 x 16 tile, then the tile claimed larger: 16 MiB of
    // filler is made up, 256 MiB is not and the tile cannot be read.
    const Bytes stamp = DirectoryFirstTiff(1, 1, 8, 0, 16);
    for (const uint32_t side : {4096u, 16384u}) {
        SCOPED_TRACE("tile of " + std::to_string(side));
        Bytes claimed = stamp;
        SetTag(claimed, 322, side);
        SetTag(claimed, 323, side);
        SetTag(claimed, 325, side * side);
        const TLoaded got = LoadRows(claimed);
        if (side == 4096) {
            Bytes zeroed = claimed;
            zeroed.resize(claimed.size() - 256 + size_t{side} * side, 0);
            EXPECT_EQ(got.error, "");
            EXPECT_TRUE(got.rows == LoadRows(zeroed).rows);
        } else {
            EXPECT_EQ(got.error, "TIFFReadRGBAImage");
        }
    }
}

// A real fax encoder's blank page: the codes of identical white rows are a
// bit each, so a page larger than the allowance fits in a few kilobytes.
TEST(Limits, FaxBombFromLibtiff) {
    auto blank = [](uint32_t side) {
        test::TiffPage p;
        p.width = side;
        p.height = side;
        p.bitsPerSample = 1;
        p.photometric = 0;
        p.compression = 4;
        p.row = [side](uint32_t) { return Bytes((side + 7) / 8, 0); };
        return test::ReadFileBytes(test::WriteTiff("blank" + std::to_string(side) + ".tif", {p}));
    };
    const Bytes small = blank(8000);  // 8 MB of pixels, inside the allowance
    EXPECT_EQ(LoadError(small), "");
    const Bytes bomb = blank(25000);  // 78 MB of pixels
    ASSERT_LT(DecodeBudget(bomb.size()), uint64_t{25000} * 25000 / 8);
    EXPECT_EQ(LoadError(bomb), kExceedsCap);
}

void Chunk(Bytes& png, const char* type, const Bytes& data) {
    const Bytes chunk = test::PngChunk(type, data);
    png.insert(png.end(), chunk.begin(), chunk.end());
}

// A PNG of the given rows (filter bytes included), not interlaced; 8-bit
// grey unless said otherwise.
Bytes Png(uint32_t width, uint32_t height, const Bytes& rows, uint8_t bitDepth = 8, uint8_t colorType = 0) {
    Bytes png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    PutBE32(ihdr, width);
    PutBE32(ihdr, height);
    ihdr.insert(ihdr.end(), {bitDepth, colorType, 0, 0, 0});
    Chunk(png, "IHDR", ihdr);
    Chunk(png, "IDAT", Deflated(rows));
    Chunk(png, "IEND", {});
    return png;
}

TEST(Limits, PngAndGifScreensAgainstTheirData) {
    Bytes rows;
    for (int y = 0; y < 20; ++y) {
        rows.push_back(0);
        rows.resize(rows.size() + 30, static_cast<uint8_t>(y * 10));
    }
    EXPECT_EQ(LoadError(Png(30, 20, rows)), "");
    EXPECT_EQ(LoadError(Png(20000, 20000, rows)), kExceedsCap);

    // ImageMagick's GIF, then with its logical screen widened to 40000 x
    // 40000 around the same small frame.
    Bytes gif = test::ReadFileBytes(test::Convert("-size 8x6 gradient:black-white -colors 4", "limit.gif"));
    EXPECT_EQ(LoadError(gif), "");
    gif[6] = 0x40, gif[7] = 0x9C, gif[8] = 0x40, gif[9] = 0x9C;
    EXPECT_EQ(LoadError(gif), kExceedsCap);
}

// PNG pages are as wide or tall as an image block can hold, not limited by
// libpng's default of a million pixels; libpng's row buffers count with
// the block against the compressed data.
TEST(Limits, PngSidesUpToTheBlock) {
    const uint32_t widest = 0x7FFFFFFF;
    Bytes bilevelRows;
    for (int y = 0; y < 2; ++y) {
        bilevelRows.push_back(0);
        bilevelRows.resize(bilevelRows.size() + 1200000 / 8, 0xF0);
    }
    struct Case {
        const char* what;
        Bytes file;
        std::string error;
    };
    const Case cases[] = {
        {"1-bit, 1.2 million pixels wide", Png(1200000, 2, bilevelRows, 1, 0), ""},
        {"1-bit, 2^31 - 1 pixels wide from a few bytes", Png(widest, 1, Bytes(100, 0), 1, 0), kExceedsCap},
        {"16-bit RGBA, 2^31 - 1 pixels wide", Png(widest, 1, Bytes(100, 0), 16, 6), "Integer overflow"},
        {"8-bit grey, 100 million rows", Png(1, 100000000, Bytes(100, 0)), kExceedsCap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LoadError(c.file), c.error);
    }
}

// A kilobyte count from /proc/self/status ("VmRSS", "VmHWM").
uint64_t StatusKb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    return 0;
}

struct TMeasuredLoad {
    std::string result;     // "WxH", or the error
    uint64_t peakGrowthKb;  // how far the load raised the resident set's high-water mark
};

// Loads the file in a child process, so that neither the test's own heap
// nor an earlier test counts: the child resets its high-water mark
// (/proc/self/clear_refs), loads, and reports how far the mark rose.
TMeasuredLoad LoadInChild(const Bytes& bytes) {
    int fds[2];
    if (pipe(fds) != 0) return {"pipe failed", 0};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string report = "clear_refs failed";
        TMemoryStream stream(bytes.data(), bytes.size());  // a copy, made before the mark is reset
        if (std::ofstream("/proc/self/clear_refs") << "5") {
            const uint64_t before = StatusKb("VmRSS");
            TDIB dib;
            std::string result = ErrorOf([&] { LoadFromStream(dib, stream, 0); });
            if (result.empty()) result = std::to_string(dib.GetWidth()) + "x" + std::to_string(dib.GetHeight());
            report = std::to_string(StatusKb("VmHWM") - before) + "\n" + result;
        }
        const ssize_t written = write(fds[1], report.data(), report.size());
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string report;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const size_t newline = report.find('\n');
    if (newline == std::string::npos) return {"child failed: " + report, 0};
    return {report.substr(newline + 1), std::stoull(report.substr(0, newline))};
}

// A PNG chunk header that declares `length` bytes of data which the file
// does not hold: the kind of chunk libpng would read into a buffer of
// that size.
Bytes LyingChunk(const std::string& type, uint32_t length) {
    Bytes b;
    PutBE32(b, length);
    b.insert(b.end(), type.begin(), type.end());
    b.insert(b.end(), {'k', 0, 'v', 0, 0, 0, 0, 0});
    return b;
}

// Ancillary chunks the reader has no use for are skipped without reading
// them into memory: a file of a few dozen bytes whose text, palette
// suggestion, calibration or scale chunk declares 1 or 2 GiB, before or
// after the image data, is answered within a few megabytes, as is a real
// 32 MiB text chunk.
TEST(Limits, PngChunksDeclaringGigabytes) {
    const std::string truncated = "Portable Network Graphics format handler error: unexpected end of file";
    const uint32_t gib = uint32_t{1} << 30, largest = 0x7FFFFFFF;
    struct Case {
        std::string what;
        Bytes file;
        std::string result;
    };
    std::vector<Case> cases;
    for (const char* kind : {"tEXt", "zTXt", "iTXt", "sPLT", "pCAL", "sCAL", "iCCP", "eXIf", "abCd"}) {
        for (uint32_t length : {gib, largest}) {
            const std::string size = std::to_string(length);
            cases.push_back({std::string(kind) + " of " + size + " before the image data",
                             test::GreyPatternPng(1, 1, LyingChunk(kind, length)), truncated});
            Bytes after = test::GreyPatternPng(1, 1);
            after.resize(after.size() - 12);  // IEND off: the lying chunk ends the file
            const Bytes lying = LyingChunk(kind, length);
            after.insert(after.end(), lying.begin(), lying.end());
            cases.push_back({std::string(kind) + " of " + size + " after the image data", after, "1x1"});
        }
    }
    cases.push_back({"a real text chunk of 32 MiB",
                     test::GreyPatternPng(4, 3, test::PngChunk("tEXt", Bytes(32u << 20, 'a'))), "4x3"});
    ASSERT_LT(test::GreyPatternPng(1, 1, LyingChunk("tEXt", gib)).size(), 100u);

    constexpr uint64_t kAllowedGrowthKb = 8 << 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TMeasuredLoad load = LoadInChild(c.file);
        EXPECT_EQ(load.result, c.result);
        EXPECT_LT(load.peakGrowthKb, kAllowedGrowthKb);
    }
}

// cjpeg's file with its frame header rewritten to a far larger page.
TEST(Limits, JpegFrameLargerThanItsData) {
    const std::string ppm = test::WritePpm("limit.ppm", 16, 16, test::RgbPattern);
    Bytes jpeg = test::ReadFileBytes(test::Cjpeg("", ppm, "limit.jpg"));
    EXPECT_EQ(LoadError(jpeg), "");
    size_t sof = 0;
    for (size_t i = 0; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            sof = i;
            break;
        }
    ASSERT_NE(sof, 0u);
    jpeg[sof + 5] = 0x4E, jpeg[sof + 6] = 0x20;  // height 20000
    jpeg[sof + 7] = 0x4E, jpeg[sof + 8] = 0x20;  // width 20000
    EXPECT_EQ(LoadError(jpeg), kExceedsCap);
}


// A one-page document whose only image is `data` under `filter`.
std::string ImagePdf(uint32_t width, uint32_t height, const std::string& colourAndBits, const std::string& filter,
                     const Bytes& data) {
    const std::string stream(data.begin(), data.end());
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 4 0 R >> >> "
        "/Contents 5 0 R >>",
        "<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " + std::to_string(height) +
            " " + colourAndBits + " /Filter " + filter + " /Length " + std::to_string(stream.size()) +
            " >>\nstream\n" + stream + "\nendstream",
        "<< /Length 0 >>\nstream\n\nendstream",
    };
    return test::BuildPdf(objects);
}

// Embedded JBIG2 data: a page information segment (the page's size), the
// segments in `between` (type and data), an end of page.
Bytes Jbig2Data(uint32_t width, uint32_t height, const std::vector<std::pair<uint8_t, Bytes>>& between = {}) {
    Bytes seg;
    uint32_t number = 0;
    auto segment = [&seg, &number](uint8_t type, const Bytes& data) {
        PutBE32(seg, number++);
        seg.insert(seg.end(), {type, 0x00, 0x01});  // no referred segments, page 1
        PutBE32(seg, static_cast<uint32_t>(data.size()));
        seg.insert(seg.end(), data.begin(), data.end());
    };
    Bytes info;
    PutBE32(info, width);
    PutBE32(info, height);
    PutBE32(info, 0), PutBE32(info, 0);
    info.insert(info.end(), {0x00, 0x00, 0x00});  // flags, no striping
    segment(48, info);
    for (const auto& [type, data] : between) segment(type, data);
    segment(49, {});
    return seg;
}

std::string Jbig2Pdf(uint32_t width, uint32_t height, const std::vector<std::pair<uint8_t, Bytes>>& between = {}) {
    return ImagePdf(width, height, "/ColorSpace /DeviceGray /BitsPerComponent 1", "/JBIG2Decode",
                    Jbig2Data(width, height, between));
}

// An immediate text region (segment type 6) covering the page, coded with
// the arithmetic coder, without symbol dictionaries, declaring `instances`
// symbol instances, followed by `coded` bytes of FFh: once past its data
// jbig2dec's arithmetic decoder reads padding of the same value, so the
// region never runs out of instances to decode.
std::pair<uint8_t, Bytes> TextRegion(uint32_t width, uint32_t height, uint32_t instances, size_t coded) {
    Bytes d;
    PutBE32(d, width);
    PutBE32(d, height);
    PutBE32(d, 0), PutBE32(d, 0);
    d.push_back(0x00);                 // combination operator OR
    d.insert(d.end(), {0x00, 0x10});   // text region flags: reference corner top left
    PutBE32(d, instances);
    d.insert(d.end(), coded, 0xFF);
    return {6, d};
}

std::string LoadPdfOutcome(const std::string& pdf) {
    const Bytes bytes(pdf.begin(), pdf.end());
    TMemoryStream stream(bytes.data(), bytes.size());
    TDIB dib;
    const std::string error = ErrorOf([&] { LoadFromStream(dib, stream, 0); });
    return error.empty() ? std::to_string(dib.GetWidth()) + "x" + std::to_string(dib.GetHeight()) : error;
}

// JBIG2 states its page size in one segment: a blank page costs a few
// dozen bytes however large. A small page decodes; a 60000 x 60000 page
// (450 MB) is refused by the decoder's allocator, held to the document's
// decode budget, and says so as every road does.
TEST(Limits, Jbig2PageFromAFewBytes) {
    EXPECT_EQ(LoadPdfOutcome(Jbig2Pdf(200, 300)), "200x300");
    EXPECT_EQ(LoadPdfOutcome(Jbig2Pdf(60000, 60000)), kExceedsCap);
}

// A text region decodes its instances one by one, so their declared count
// is work; a count far beyond what the image's budget allows (8 units per
// page pixel and 128 per byte of JBIG2 data, 16 for each instance and one
// for each pixel of the region) is refused before decoding, while one
// within it decodes (its symbols, here none, are then jbig2dec's affair).
// The data is 75 bytes plus the region's coded bytes: at 4096 of them the
// budget is 8 x 238 x 548 + 128 x 4171 = 1577280, the region's pixels take
// 130424 and 90428 instances the rest but 8.
TEST(Limits, Jbig2TextRegionInstancesAgainstItsData) {
    const std::string refused = "PDF JBIG2 image takes too much work to decode";
    struct Case {
        uint32_t instances;
        size_t coded;
        std::string outcome;
    } const cases[] = {
        {2113929220u, 64, refused},       // two billion instances in 64 bytes
        {70000, 64, refused},             // past the budget of a page this size
        {1000, 64, "238x548"},
        {90428, 4096, "238x548"},         // at the bound
        {90429, 4096, refused},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoadPdfOutcome(Jbig2Pdf(238, 548, {TextRegion(238, 548, c.instances, c.coded)})), c.outcome)
            << c.instances << " instances in " << c.coded << " bytes";
}

// A progressive JPEG of `comps` components (no subsampling) whose scans are
// `scans` AC scans taking the components in turn, each `coded` bytes of an
// arbitrary pattern; there is no DC scan (libjpeg only warns). A scan with
// no bytes is empty: libjpeg still passes over every block of its
// component.
Bytes ManyScanJpeg(uint16_t width, uint16_t height, uint8_t comps, int scans, size_t coded) {
    Bytes b{0xFF, 0xD8};
    auto marker = [&b](uint8_t m, const Bytes& body) {
        b.insert(b.end(), {0xFF, m, static_cast<uint8_t>((body.size() + 2) >> 8), static_cast<uint8_t>(body.size() + 2)});
        b.insert(b.end(), body.begin(), body.end());
    };
    Bytes dqt{0x00};
    dqt.resize(65, 1);
    marker(0xDB, dqt);
    Bytes sof{8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height), static_cast<uint8_t>(width >> 8),
              static_cast<uint8_t>(width), comps};
    for (uint8_t i = 1; i <= comps; ++i) sof.insert(sof.end(), {i, 0x11, 0});
    marker(0xC2, sof);
    // AC table 0: fifteen symbols coded in four bits each.
    Bytes dht{0x10, 0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    dht.insert(dht.end(), {0x00, 0x01, 0x02, 0x11, 0x21, 0x03, 0x31, 0x12, 0xF0, 0x41, 0x22, 0x04, 0x51, 0x13, 0x61});
    marker(0xC4, dht);
    for (int s = 0; s < scans; ++s) {
        marker(0xDA, {1, static_cast<uint8_t>(1 + s % comps), 0x00, 1, 63, 0});
        for (size_t i = 0; i < coded; ++i) b.push_back(static_cast<uint8_t>((s * 31 + i * 7) % 255));
    }
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// Each scan of a progressive JPEG passes over the blocks of its
// components, however few bytes it holds. Files from an encoder load; a
// file whose scans add up to far more passes over the page than any
// encoder writes, or has more than a thousand scans, is refused, as a file
// and as a PDF image alike.
TEST(Limits, ProgressiveJpegWork) {
    const std::string refused = "JPEG image takes too much work to decode !";
    const std::string grey = test::WritePgm("progressive.pgm", 300, 200, test::GreyPattern);
    const std::string colour = test::WritePpm("progressive.ppm", 300, 200, test::RgbPattern);
    EXPECT_EQ(LoadError(test::ReadFileBytes(test::Cjpeg("-progressive", grey, "progressive-grey.jpg"))), "");
    EXPECT_EQ(LoadError(test::ReadFileBytes(test::Cjpeg("-progressive", colour, "progressive-colour.jpg"))), "");
    // The most passes an encoder's script gives: every coefficient of a grey
    // page in a scan of its own, 64 passes over the page's blocks (a page
    // large enough that the bound is not the floor of small images).
    const std::string large = test::WritePgm("progressive-large.pgm", 2200, 2100, test::GreyPattern);
    const std::string script = test::FixturePath("scan-per-coefficient.txt");
    {
        std::ofstream out(script);
        out << "0: 0 0 0 0;\n";
        for (int k = 1; k < 64; ++k) out << "0: " << k << " " << k << " 0 0;\n";
    }
    EXPECT_EQ(LoadError(test::ReadFileBytes(test::Cjpeg("-scans '" + script + "'", large, "scan-per-coefficient.jpg"))), "");
    struct Case {
        uint16_t width, height;
        uint8_t comps;
        int scans;
        size_t coded;
        std::string error;
    } const cases[] = {
        {8000, 8000, 1, 5000, 0, refused},  // 50 KB of empty scans over a million blocks
        {4096, 4096, 1, 72, 600, ""},  // 72 passes over 262144 blocks
        {4096, 4096, 1, 73, 600, refused},
        {65000, 169, 3, 830, 40, refused},
        {64, 64, 1, 1000, 8, ""},
        {64, 64, 1, 1001, 8, refused},
        {64, 64, 3, 7210, 100, refused},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoadError(ManyScanJpeg(c.width, c.height, c.comps, c.scans, c.coded)), c.error)
            << c.width << "x" << c.height << ", " << c.scans << " scans";

    const Bytes bomb = ManyScanJpeg(8000, 8000, 1, 5000, 0);
    EXPECT_EQ(LoadPdfOutcome(ImagePdf(8000, 8000, "/ColorSpace /DeviceGray /BitsPerComponent 8", "/DCTDecode", bomb)),
              "PDF DCT image takes too much work to decode");
}

// Features are taken at 300 dpi: a small image that states 1 dpi grows by
// 300 in each direction, up to a 64 MiB block or 65536 pixels a side.
TEST(Limits, ChangeOfResolutionGrowsOnlySoFar) {
    auto grow = [](int32_t side) {
        TDIB dib;
        dib.CreateDIB(side, side, pf1bit, 1, 1);
        dib.FillWhite();
        const std::string error = ErrorOf([&] { ChangeResolution(dib, 300, 300, false); });
        return error.empty() ? "grown to " + std::to_string(dib.GetWidth()) : error;
    };
    EXPECT_EQ(grow(50), "grown to 15000");                 // 27 MiB
    EXPECT_EQ(grow(80), "Resampled image too large !");   // 69 MiB
    // A long strip stays small in bytes but not in length.
    TDIB strip;
    strip.CreateDIB(2368, 48, pf1bit, 1, 16);
    strip.FillWhite();
    EXPECT_EQ(ErrorOf([&] { ChangeResolution(strip, 300, 300, false); }), "Resampled image too large !");
    // An image already that long is left as it is.
    TDIB wide;
    wide.CreateDIB(70000, 8, pf1bit, 300, 300);
    EXPECT_EQ(ErrorOf([&] { ChangeResolution(wide, 300, 300, false); }), "");
}

}  // namespace
}  // namespace kavrin

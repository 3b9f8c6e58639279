// Test fixtures for the image readers, made at test time: pixel generators
// (coordinate-encoded, so a misplaced pixel shows where it came from),
// third-party encoders (ImageMagick, libtiff's tiffcp, libjpeg's cjpeg) run
// on generated images, and a small libtiff writer for pages whose tags are
// the point. Shared with the tests of the PDF input and identification.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kavrin::test {

using Bytes = std::vector<uint8_t>;

// Appends v to b in the byte order the name gives (little- or big-endian).
inline void PutLE16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutLE32(Bytes& b, uint32_t v) {
    PutLE16(b, v & 0xFFFF);
    PutLE16(b, v >> 16);
}
inline void PutBE16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void PutBE32(Bytes& b, uint32_t v) {
    PutBE16(b, v >> 16);
    PutBE16(b, v & 0xFFFF);
}

// A private directory for this process's fixtures (made on first use).
const std::string& FixtureDir();
std::string FixturePath(const std::string& name);

// Runs a shell command; throws std::runtime_error with the command and its
// output when it fails.
void Run(const std::string& command);

Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);

// Coordinate-encoded patterns.
inline uint8_t GreyPattern(uint32_t x, uint32_t y) { return static_cast<uint8_t>(x * 7 + y * 13); }
struct Rgb {
    uint8_t r, g, b;
};
inline Rgb RgbPattern(uint32_t x, uint32_t y) {
    return Rgb{static_cast<uint8_t>(x * 5), static_cast<uint8_t>(y * 3), static_cast<uint8_t>(x + 2 * y)};
}
// Bilevel: 1 = white, 0 = black; blocks and a diagonal.
inline uint8_t BilevelPattern(uint32_t x, uint32_t y) { return ((x / 3 + y / 5) % 2 == 0 || x == y) ? 0 : 1; }

// Binary PGM (P5, 8 or 16 bits) and PPM (P6) files from a pixel function.
std::string WritePgm(const std::string& name, uint32_t w, uint32_t h, const std::function<uint16_t(uint32_t, uint32_t)>& f,
                     bool sixteen = false);
std::string WritePpm(const std::string& name, uint32_t w, uint32_t h, const std::function<Rgb(uint32_t, uint32_t)>& f);
// PBM (P4): 1 in the function = white (PBM stores 1 = black).
std::string WritePbm(const std::string& name, uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t, uint32_t)>& f);

// convert-im6.q16 <args> <out>; returns the output path.
std::string Convert(const std::string& args, const std::string& outName);
// tiffcp <options> <in> <out>; returns the output path.
std::string Tiffcp(const std::string& options, const std::string& in, const std::string& outName);
// cjpeg <options> -outfile <out> <in>; returns the output path.
std::string Cjpeg(const std::string& options, const std::string& in, const std::string& outName);

// A TIFF page written with libtiff, every tag under the test's control.
struct TiffPage {
    uint32_t width = 16;
    uint32_t height = 8;
    uint16_t bitsPerSample = 8;
    uint16_t samplesPerPixel = 1;
    uint16_t photometric = 1;
    uint16_t compression = 1;
    uint16_t planar = 1;
    uint32_t rowsPerStrip = 0;   // 0: tag left out
    uint32_t tileSize = 0;       // nonzero: tiled with square tiles of this size
    float xResolution = 0;       // 0: tag left out
    float yResolution = 0;
    uint16_t resolutionUnit = 0; // 0: tag left out
    std::vector<uint16_t> colormap;  // red, green, blue arrays one after another
    std::string software;
    // Raw sample bytes of row y, as stored (packed rows, contiguous samples).
    std::function<Bytes(uint32_t y)> row;
};
// Writes the pages to one file and returns its path.
std::string WriteTiff(const std::string& name, const std::vector<TiffPage>& pages);

// Packs 1-bit values (nonzero = bit set) into a row, most significant first.
Bytes PackBits1(const std::vector<uint8_t>& values);

// PNG files chunk by chunk, for files whose chunk order or lengths are the
// point. A chunk: its length, type, data and CRC (zlib's crc32).
Bytes PngChunk(const std::string& type, const Bytes& data);
// A pHYs chunk: pixels per unit in x and y, the unit byte 1 (metre).
Bytes PhysChunk(uint32_t x, uint32_t y);
// An 8-bit grey PNG of GreyPattern: the signature, IHDR, the chunks in
// `before`, one IDAT, the chunks in `after`, IEND.
Bytes GreyPatternPng(uint32_t w, uint32_t h, const Bytes& before = {}, const Bytes& after = {});
// CCITT fax data of a bilevel image (the function gives 1 for black) as a
// PDF CCITTFaxDecode stream holds it, coded by libtiff's encoder: k < 0
// Group 4 (then eolCodes and byteAlign must be false); k = 0 one-dimensional
// and k > 0 two-dimensional Group 3 rows, each with or without an EOL code in
// front and, when byteAlign, padded so that the row (or its EOL code) ends a
// byte. Group 3 data ends in RTC when eolCodes, else with the last row.
Bytes FaxData(uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t, uint32_t)>& black, int k, bool eolCodes,
              bool byteAlign);

// Coded bits, one per element, first bit first.
using Bits = std::vector<uint8_t>;
// The Group 4 coding of a bilevel image (the function gives 1 for black),
// by libtiff's encoder, cut into its rows: element y holds row y's codes,
// so that writers' layouts (EOL codes before or after rows) can be made.
std::vector<Bits> G4Rows(uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t, uint32_t)>& black);
// The bits packed most significant first, the last byte filled with zeros.
Bytes PackBitString(const Bits& bits);

// A PDF file of the given objects (numbered from 1, object 1 the catalog)
// with a cross-reference table and trailer.
std::string BuildPdf(const std::vector<std::string>& objects);

}  // namespace kavrin::test

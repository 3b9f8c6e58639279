// Windows BMP files.
//
// The file's rows are stored bottom-up with the same 4-byte padding as the
// image block, so they are read in one piece straight into the block. The
// block is always written in the system's own layout (a 40-byte header,
// a full palette, the rows right after it) whatever the file looked like:
// a longer header, bit-field masks, a short palette or a gap before the
// rows. Every later operation can then rely on that layout, and nothing the
// file states about its own size or offsets is trusted for an address: the
// header, masks and palette must be present in the stream, and missing row
// bytes (a file cut short) simply stay zero; a file that holds less than
// half of its declared rows is refused before the block is made (see
// platform/decode_limits.h).
//
// Run-length coded 8- and 4-bit files (bmp_rle.cpp) are decoded into the
// same layout; their data runs from the rows' offset to the end of the
// file, and the image they may expand into is bounded like any other
// compressed data. Rows stored as embedded JPEG or PNG data are refused.
#include "image/readers/bmp.h"

#include <algorithm>
#include <cstring>

#include "image/readers/bmp_rle.h"
#include "platform/checked.h"
#include "platform/decode_limits.h"

namespace kavrin {
namespace {

constexpr uint16_t kBitmapSignature = 0x4D42;  // "BM"
constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
// Smallest file that can hold both headers.
constexpr uint32_t kMinFileSize = kFileHeaderSize + kInfoHeaderSize;
// The largest header known (BITMAPV5HEADER); bytes beyond are skipped.
constexpr uint32_t kMaxKnownHeader = 124;

constexpr uint32_t kBiRGB = 0;
constexpr uint32_t kBiRLE8 = 1;
constexpr uint32_t kBiRLE4 = 2;
constexpr uint32_t kBiBitFields = 3;
constexpr uint32_t kBiAlphaBitFields = 6;

// Bit masks of a channel in a 16- or 32-bit pixel.
struct TChannelMask {
    uint32_t mask = 0;
    int shift = 0;
    uint32_t max = 0;  // largest channel value under the mask

    explicit TChannelMask(uint32_t m) : mask(m) {
        if (m == 0) return;
        shift = __builtin_ctz(m);
        max = m >> shift;
    }
    // The channel of pixel v scaled to 0..targetMax, rounded.
    uint32_t Take(uint32_t v, uint32_t targetMax) const {
        if (max == 0) return 0;
        const uint64_t c = (v & mask) >> shift;
        return static_cast<uint32_t>((c * targetMax + max / 2) / max);
    }
};

void ReadExactly(TStream& stream, void* buffer, int64_t count, const char* message) {
    if (stream.Read(buffer, count) != count) RaiseError(message);
}

uint32_t LoadLE32(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24); }

// Rewrites 16- or 32-bit pixels stored under arbitrary channel masks into
// the layouts the image operations read: 5-5-5 words, or blue, green, red
// and alpha bytes.
void NormaliseBitFields(TDIB& dib, uint32_t red, uint32_t green, uint32_t blue, uint32_t alpha) {
    const uint16_t bits = dib.GetBitCount();
    const bool standard = bits == 32 ? (red == 0xFF0000 && green == 0xFF00 && blue == 0xFF &&
                                        (alpha == 0 || alpha == 0xFF000000u))
                                     : (red == 0x7C00 && green == 0x03E0 && blue == 0x001F && alpha == 0);
    if (standard) return;
    const TChannelMask r(red), g(green), b(blue), a(alpha);
    const uint32_t width = dib.GetWidth(), height = dib.GetHeight();
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* p = dib.Row(y);
        if (bits == 32) {
            for (uint32_t x = 0; x < width; ++x, p += 4) {
                const uint32_t v = LoadLE32(p);
                p[0] = static_cast<uint8_t>(b.Take(v, 255));
                p[1] = static_cast<uint8_t>(g.Take(v, 255));
                p[2] = static_cast<uint8_t>(r.Take(v, 255));
                p[3] = static_cast<uint8_t>(a.Take(v, 255));
            }
        } else {
            for (uint32_t x = 0; x < width; ++x, p += 2) {
                const uint32_t v = p[0] | (uint32_t{p[1]} << 8);
                const uint32_t w = b.Take(v, 31) | (g.Take(v, 31) << 5) | (r.Take(v, 31) << 10);
                p[0] = static_cast<uint8_t>(w);
                p[1] = static_cast<uint8_t>(w >> 8);
            }
        }
    }
}

}  // namespace

void LoadBMPFromStream(TDIB& dib, TStream& stream) {
    dib.FreeDIB();
    const int64_t start = stream.GetPosition();
    const int64_t available = stream.GetSize() - start;

    TBitmapFileHeader fileHeader{};
    ReadExactly(stream, &fileHeader, kFileHeaderSize, msg::kInvalidBitmapFile);
    if (fileHeader.bfType != kBitmapSignature) RaiseError(msg::kInvalidBitmapFile);
    if (fileHeader.bfSize < kMinFileSize) RaiseError("BMP File error: file size below the size of its headers !");

    // The information header: its first 40 bytes are the fields every
    // version shares; longer versions carry the channel masks next.
    uint8_t raw[kMaxKnownHeader] = {};
    ReadExactly(stream, raw, 4, "BMP File error: invalid BitmapInfoHeader size !");
    const uint32_t headerSize = LoadLE32(raw);
    if (headerSize < kInfoHeaderSize || headerSize > available - kFileHeaderSize)
        RaiseError("BMP File error: invalid BitmapInfoHeader size !");
    const uint32_t known = std::min(headerSize, kMaxKnownHeader);
    ReadExactly(stream, raw + 4, known - 4, "BMP File error: invalid BitmapInfoHeader size !");
    TBitmapInfoHeader header{};
    std::memcpy(&header, raw, sizeof header);

    const int pixelFormat = PixelFormatOfBitCount(header.biBitCount);
    if (pixelFormat == 0) RaiseError("Bit depht not allowed");
    if (header.biWidth < 0) RaiseError("BMP File error: negative image width !");
    if (header.biHeight < 0) RaiseError("BMP File error: top-down bitmaps are not supported !");

    const bool bitFields = header.biCompression == kBiBitFields || header.biCompression == kBiAlphaBitFields;
    const bool runLength = header.biCompression == kBiRLE8 || header.biCompression == kBiRLE4;
    const bool maskedDepth = header.biBitCount == 16 || header.biBitCount == 32;
    if (header.biCompression != kBiRGB && !runLength && !(bitFields && maskedDepth))
        RaiseError("BMP File error: compressed bitmaps are not supported !");
    if (runLength && header.biBitCount != (header.biCompression == kBiRLE8 ? 8 : 4)) RaiseError(kMsgRunLengthDepth);

    // Channel masks: inside a header of 52 bytes or more, else right after
    // a 40-byte header (three masks, four with an alpha mask).
    uint32_t masks[4] = {};
    uint32_t masksAfterHeader = 0;
    if (bitFields) {
        if (headerSize >= 52) {
            for (int i = 0; i < 3; ++i) masks[i] = LoadLE32(raw + 40 + 4 * i);
            if (headerSize >= 56) masks[3] = LoadLE32(raw + 52);
        } else {
            masksAfterHeader = header.biCompression == kBiAlphaBitFields ? 16 : 12;
            stream.SetPosition(start + kFileHeaderSize + headerSize);
            ReadExactly(stream, masks, masksAfterHeader, "BMP File error: bit field masks are missing !");
        }
    }

    // The palette holds biClrUsed entries when that is fewer than the
    // depth allows; the image always gets the full table.
    const int32_t entries = header.biBitCount <= 8 ? IntPow(2, header.biBitCount) : 0;
    const uint32_t fileEntries =
        header.biClrUsed > 0 && header.biClrUsed < static_cast<uint32_t>(entries) ? header.biClrUsed : entries;
    const uint64_t paletteOffset = uint64_t{kFileHeaderSize} + headerSize + masksAfterHeader;
    const uint64_t paletteEnd = paletteOffset + 4ull * fileEntries;

    // The rows begin where bfOffBits says when that lies past the palette;
    // an offset pointing into the headers or palette is not believed.
    uint64_t rowsOffset = paletteEnd;
    if (fileHeader.bfOffBits != 0 && fileHeader.bfOffBits >= paletteEnd) rowsOffset = fileHeader.bfOffBits;

    // The new image in the system's layout; its size is checked against
    // the largest block, and against the rows (or run-length data) the
    // file really holds, before anything is allocated.
    uint32_t stride = 0, rowLength = 0, blockSize = 0;
    ComputeLayout(static_cast<uint32_t>(header.biWidth), static_cast<uint32_t>(header.biHeight), pixelFormat, stride,
                  rowLength, blockSize);
    const uint64_t dataBytes = rowsOffset < static_cast<uint64_t>(available) ? available - rowsOffset : 0;
    if (runLength)
        CheckDecodedSize(uint64_t{blockSize} + static_cast<uint64_t>(header.biHeight) * sizeof(void*), dataBytes);
    else
        CheckStoredSize(uint64_t{stride} * static_cast<uint32_t>(header.biHeight), dataBytes);
    dib.CreateDIB(header.biWidth, header.biHeight, pixelFormat, 0, 0);

    TBitmapInfoHeader& h = *dib.Header();
    const uint16_t writtenBits = h.biBitCount;
    h = header;
    h.biSize = kInfoHeaderSize;
    h.biBitCount = header.biBitCount == 15 ? header.biBitCount : writtenBits;
    h.biCompression = kBiRGB;
    h.biSizeImage = dib.GetHeight() * dib.Stride();
    h.biClrUsed = static_cast<uint32_t>(entries);
    h.biClrImportant = static_cast<uint32_t>(entries);

    if (entries > 0) {
        // Entries the file does not give stay zero; a palette cut short by
        // the end of the file leaves zeros too.
        std::memset(dib.Palette(), 0, 4u * static_cast<uint32_t>(entries));
        stream.SetPosition(start + static_cast<int64_t>(paletteOffset));
        stream.Read(dib.Palette(), 4ll * fileEntries);
    }

    const uint64_t rowBytes = uint64_t{dib.GetHeight()} * dib.Stride();
    if (rowBytes > 0 && dataBytes > 0) {
        stream.SetPosition(start + static_cast<int64_t>(rowsOffset));
        if (runLength)
            DecodeBmpRunLength(stream, static_cast<int64_t>(dataBytes), dib);
        else
            stream.Read(dib.Bits(), static_cast<int64_t>(rowBytes));
    }

    if (bitFields) NormaliseBitFields(dib, masks[0], masks[1], masks[2], masks[3]);
}

}  // namespace kavrin

// TIFF files over libtiff.
//
// One page is read: the page's tags decide the image's depth and palette,
// and the pixels come by one of four roads. Bilevel fax pages are read row
// by row, 16-bit grey pages row by row keeping each sample's high byte,
// pages that libtiff must convert (tiled, JPEG, YCbCr, separated, planar,
// deep or odd samples) through libtiff's whole-image RGBA conversion, and
// everything else strip by strip. A row is copied as libtiff delivers it
// only when its size is exactly the image row's pixel bytes; a page whose
// rows have another shape goes the RGBA road instead, so no copy can run
// past an image row. Palette pages of 1 or 2 bits have their indices
// widened to the image's 4 bits. White-is-zero data is inverted at the end
// into the system's black-is-zero form.
//
// libtiff is C: its error and warning handlers only record the first
// message, the client procedures never let an exception out, and failures
// are raised once libtiff has returned.
#include "image/readers/tiff.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "image/readers/jpeg.h"
#include "image/threshold.h"
#include "platform/checked.h"
#include "platform/decode_limits.h"
#include "platform/global_memory.h"
#include "platform/jpeg_work.h"
#include "platform/rounding.h"

namespace kavrin {
namespace {

// Centimetres per inch, for resolutions in pixels per centimetre: the
// Extended value nearest to 2.54.
constexpr long double kCmPerInch = 2.54L;
// The RGBA copy of a page is four bytes per pixel; beyond this it is not
// made (the image block itself cannot exceed 2 GiB).
constexpr uint64_t kMaxRasterBytes = uint64_t{4} << 30;
// Offset of the data after the 8-byte TIFF header, where old-style JPEG
// writers put the complete JPEG stream.
constexpr int64_t kTiffHeaderSize = 8;

struct TiffClient {
    TMemoryStream* stream = nullptr;
    std::string message;  // libtiff's first error, kept for diagnosis only
};

tmsize_t ReadProc(thandle_t h, void* buffer, tmsize_t size) {
    try {
        return static_cast<tmsize_t>(static_cast<TiffClient*>(h)->stream->Read(buffer, size));
    } catch (...) {
        return -1;
    }
}

// Pages are only read; a write would move the mapped memory.
tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekProc(thandle_t h, toff_t offset, int whence) {
    const SeekOrigin origin =
        whence == SEEK_SET ? SeekOrigin::Beginning : whence == SEEK_CUR ? SeekOrigin::Current : SeekOrigin::End;
    if (whence == SEEK_SET && offset > static_cast<toff_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<toff_t>(-1);
    try {
        return static_cast<toff_t>(static_cast<TiffClient*>(h)->stream->Seek(static_cast<int64_t>(offset), origin));
    } catch (...) {
        return static_cast<toff_t>(-1);
    }
}

toff_t SizeProc(thandle_t h) {
    try {
        return static_cast<toff_t>(static_cast<TiffClient*>(h)->stream->GetSize());
    } catch (...) {
        return 0;
    }
}

int CloseProc(thandle_t) { return 0; }
// The file is handed to libtiff as one mapped piece of memory: libtiff then
// reads strips and tiles in place, and its unmapped tile reading (which
// refuses uncompressed tiles in the whole-image conversion) is never used.
int MapProc(thandle_t h, void** base, toff_t* size) {
    TMemoryStream* stream = static_cast<TiffClient*>(h)->stream;
    if (stream->Size() == 0) return 0;
    *base = stream->Memory();
    *size = static_cast<toff_t>(stream->Size());
    return 1;
}
void UnmapProc(thandle_t, void*, toff_t) {}

int ErrorHandler(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    auto* client = static_cast<TiffClient*>(user);
    if (client->message.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, ap);
        try {
            client->message = text;
        } catch (...) {
        }
    }
    return 1;  // handled: nothing reaches libtiff's process-wide handler
}

int WarningHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

TiffPtr OpenClient(TiffClient& client) {
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) RaiseError("TIFFOpen");
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), ErrorHandler, &client);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), WarningHandler, &client);
    // No single allocation by libtiff beyond the largest image block, so
    // lying strip sizes cannot make it reserve absurd amounts.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxBlockSize));
    return TiffPtr(TIFFClientOpenExt("", "r", &client, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc, MapProc,
                                     UnmapProc, options.get()));
}

// Selects the page. A page that exists but whose directory libtiff cannot
// read fails, and so does an index at or past the pages that libtiff can
// reach: a host that reads pages until a load fails then stops after the
// last one, as it does with a PDF. The index is taken whole: folded into
// 16 bits, page 65536 of a short file would read page 0 as if it were the
// page asked for. A negative index names no page.
void SelectPage(TIFF* tif, int32_t index) {
    if (index < 0) RaiseError("TIFFSetDirectory");
    const tdir_t page = static_cast<tdir_t>(index);
    if (TIFFSetDirectory(tif, page)) return;
    if (page < TIFFNumberOfDirectories(tif)) RaiseError("TIFFReadDirectory");
    RaiseError("TIFFSetDirectory");
}

// A stored (uncompressed) page of a file cut short: the size to which the
// file is padded with zero bytes so that the strips or tiles it declares lie
// in it, and the rows missing from the file load as zero data like those of
// a stored BMP cut short. Padded by at most the page's declared rows (no
// more than the image block costs), and only for a page of which the file
// can hold half (a page that claims more fails on its declared size before
// any pixel is read); fileBytes when nothing needs padding.
//
// Tiles cover the page in whole tiles, and those on its right and bottom
// edges carry filler beyond the page: a 100 x 80 page in one 256 x 256 tile
// is mostly filler, and a cut that keeps every row of the page may still
// lose most of the tile. A tiled page is padded up to its whole tile grid
// when the filler, with the tile buffer libtiff reads into, is no more than
// the page's own rows or than the allowance any decode may commit, so the
// last tiles present, and those after them, load as the zero-padded file
// does. A header whose tiles dwarf both its page and the allowance gets no
// more padding than its rows.
uint64_t PaddedSize(TIFF* tif, uint64_t fileBytes) {
    uint16_t compression = COMPRESSION_NONE, planar = PLANARCONFIG_CONTIG, samples = 1;
    uint32_t height = 0;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    if (compression != COMPRESSION_NONE || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) return fileBytes;
    TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const uint64_t scanline = static_cast<uint64_t>(std::max<tmsize_t>(TIFFScanlineSize(tif), 0));
    const uint64_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    uint64_t declared = 0;
    if (__builtin_mul_overflow(scanline, uint64_t{height}, &declared) ||
        __builtin_mul_overflow(declared, planes, &declared) || declared == 0 || declared / 2 > fileBytes)
        return fileBytes;
    const bool tiled = TIFFIsTiled(tif) != 0;
    const uint64_t striles = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    uint64_t padding = declared;
    if (tiled) {
        const uint64_t tile = TIFFTileSize64(tif);
        uint64_t grid = 0, filler = 0;
        if (!__builtin_mul_overflow(tile, striles, &grid) && grid > declared &&
            !__builtin_add_overflow(grid - declared, tile, &filler) && filler <= std::max(declared, kDecodeAllowance))
            padding = grid;
    }
    // Every strip or tile the file places takes at least two bytes of its
    // offsets, which bounds the scan by the file's size.
    const uint64_t count = std::min<uint64_t>(striles, fileBytes / 2);
    uint64_t extent = fileBytes;
    for (uint64_t i = 0; i < count; ++i) {
        int offsetError = 0, countError = 0;
        const auto strile = static_cast<uint32_t>(i);
        const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, strile, &offsetError);
        const uint64_t bytes = TIFFGetStrileByteCountWithErr(tif, strile, &countError);
        if (offsetError || countError || bytes == 0 || offset > UINT64_MAX - bytes) continue;
        extent = std::max(extent, offset + bytes);
    }
    return std::min(extent, fileBytes + padding);
}

bool IsCCITTCompression(uint16_t c) {
    return c == COMPRESSION_CCITTRLE || c == COMPRESSION_CCITTFAX3 || c == COMPRESSION_CCITTFAX4 ||
           c == COMPRESSION_CCITTRLEW;
}

// A resolution tag in dots per inch, held in 16 bits like the page's
// other small values.
int32_t ResolutionDpi(bool present, float value, uint16_t unit) {
    if (!present) return 0;
    const long double v = unit == RESUNIT_NONE || unit == RESUNIT_INCH ? static_cast<long double>(value)
                                                                        : fp53::Mul(value, kCmPerInch);
    return static_cast<uint16_t>(static_cast<uint64_t>(Round(v)));
}

TLogPalette256 GreyLogPalette(int entries) {
    TLogPalette256 log{};
    log.palVersion = 0x300;
    log.palNumEntries = static_cast<uint16_t>(entries);
    const int step = 255 / (entries - 1);
    for (int i = 0; i < entries; ++i) {
        const auto g = static_cast<uint8_t>(i * step);
        log.palPalEntry[i] = TPaletteEntry{g, g, g, 0};
    }
    return log;
}

uint8_t Scale16To8(uint16_t v) { return static_cast<uint8_t>(uint32_t{v} * 255 / 65535); }

// The page's colour map, at most 256 entries. Maps whose values all stay
// below 256 were written with 8-bit values and are taken as they are.
TLogPalette256 ReadTIFFColormap(TIFF* tif, uint16_t bitsPerSample) {
    TLogPalette256 log{};
    log.palVersion = 0x300;
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (bitsPerSample > 16 || !TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
        return log;
    const uint32_t total = uint32_t{1} << bitsPerSample;
    bool wide = false;
    for (uint32_t i = 0; i < total && !wide; ++i) wide = red[i] >= 256 || green[i] >= 256 || blue[i] >= 256;
    const uint32_t n = std::min<uint32_t>(total, 256);
    log.palNumEntries = static_cast<uint16_t>(n);
    for (uint32_t i = 0; i < n; ++i) {
        log.palPalEntry[i] = wide ? TPaletteEntry{Scale16To8(red[i]), Scale16To8(green[i]), Scale16To8(blue[i]), 0}
                                  : TPaletteEntry{static_cast<uint8_t>(red[i]), static_cast<uint8_t>(green[i]),
                                                  static_cast<uint8_t>(blue[i]), 0};
    }
    return log;
}

struct TPage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    uint16_t compression = COMPRESSION_NONE;
    uint16_t bitsPerSample = 1;
    uint16_t samplesPerPixel = 1;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint32_t rowsPerStrip = 0;
    uint32_t t4Options = 0;
    bool tiled = false;
    uint64_t scanlineSize = 0;
    uint64_t sourceBytes = 0;  // the whole file, which bounds what decoding may commit
    uint64_t jpegBuffers = 0;  // libjpeg's whole-image buffers for the largest JPEG strip or tile
};

// ---- the read roads

// Fax pages, row by row. A row libtiff cannot decode keeps what the buffer
// held before, as the format's readers customarily do.
void ReadTIFFScanlines(TIFF* tif, TDIB& dib, const TPage& page) {
    std::vector<uint8_t> buffer(page.scanlineSize);
    for (uint32_t row = 0; row < page.height; ++row) {
        TIFFReadScanline(tif, buffer.data(), row, 0);
        std::memcpy(dib.Row(row), buffer.data(), buffer.size());
    }
}

// 16-bit grey: the high byte of each pixel's first sample.
void ReadTIFFScanlines16(TIFF* tif, TDIB& dib, const TPage& page) {
    std::vector<uint8_t> buffer(page.scanlineSize);
    const size_t step = page.samplesPerPixel;
    for (uint32_t row = 0; row < page.height; ++row) {
        TIFFReadScanline(tif, buffer.data(), row, 0);
        uint8_t* out = dib.Row(row);
        const uint8_t* in = buffer.data();
        for (uint32_t x = 0; x < page.width; ++x) {
            uint16_t v;
            std::memcpy(&v, in + 2 * step * x, 2);
            out[x] = static_cast<uint8_t>(v >> 8);
        }
    }
}

// Palette pages of 1 or 2 bits: each index widened to a 4-bit pixel.
void ReadTIFFIndicesWidened(TIFF* tif, TDIB& dib, const TPage& page) {
    std::vector<uint8_t> buffer(page.scanlineSize);
    const int bits = page.bitsPerSample;
    const int perByte = 8 / bits;
    const uint8_t mask = static_cast<uint8_t>((1 << bits) - 1);
    for (uint32_t row = 0; row < page.height; ++row) {
        if (TIFFReadScanline(tif, buffer.data(), row, 0) < 0) RaiseError("TIFFReadScanline");
        uint8_t* out = dib.Row(row);
        for (uint32_t x = 0; x < page.width; ++x) {
            const int shift = 8 - bits * (static_cast<int>(x % perByte) + 1);
            const uint8_t v = static_cast<uint8_t>((buffer[x / perByte] >> shift) & mask);
            if (x & 1) out[x >> 1] |= v; else out[x >> 1] = static_cast<uint8_t>(v << 4);
        }
    }
}

// Nearest palette entry of an RGB colour; exact matches first.
class TPaletteMatcher {
public:
    explicit TPaletteMatcher(const TDIB& dib) : dib_(dib) {
        for (int32_t i = dib.PaletteCount() - 1; i >= 0; --i) cache_[Key(dib.Palette()[i])] = static_cast<uint8_t>(i);
    }
    uint8_t Index(uint8_t r, uint8_t g, uint8_t b) {
        const uint32_t key = r | (uint32_t{g} << 8) | (uint32_t{b} << 16);
        if (auto it = cache_.find(key); it != cache_.end()) return it->second;
        int best = 0;
        int64_t bestDistance = std::numeric_limits<int64_t>::max();
        for (int32_t i = 0; i < dib_.PaletteCount(); ++i) {
            const TRGBQuad& q = dib_.Palette()[i];
            const int64_t dr = int64_t{q.rgbRed} - r, dg = int64_t{q.rgbGreen} - g, db = int64_t{q.rgbBlue} - b;
            const int64_t d = dr * dr + dg * dg + db * db;
            if (d < bestDistance) bestDistance = d, best = i;
        }
        return cache_[key] = static_cast<uint8_t>(best);
    }

private:
    static uint32_t Key(const TRGBQuad& q) {
        return q.rgbRed | (uint32_t{q.rgbGreen} << 8) | (uint32_t{q.rgbBlue} << 16);
    }
    const TDIB& dib_;
    std::unordered_map<uint32_t, uint8_t> cache_;
};

// Whole page through libtiff's RGBA conversion. The raster's first row is
// the bottom image line. 24-bit images take the colour, 8-bit grey images
// the red byte, palette images the matching entry, 4-bit grey images the
// nearest of their 16 levels and 1-bit images black or white by luminance.
void ReadTIFFRGBA(TIFF* tif, TDIB& dib, const TPage& page, bool paletteTarget) {
    const uint64_t rasterBytes = CheckedMul<uint64_t>(CheckedMul<uint64_t>(page.width, page.height), 4);
    if (rasterBytes > kMaxRasterBytes) RaiseError("TIFFReadRGBAImage");
    CheckDecodedSize(rasterBytes + dib.Size() + page.jpegBuffers, page.sourceBytes);
    std::vector<uint32_t> raster(static_cast<size_t>(rasterBytes / 4));
    if (!TIFFReadRGBAImage(tif, page.width, page.height, raster.data(), 1)) RaiseError("TIFFReadRGBAImage");

    const int format = dib.PixelFormat();
    std::unique_ptr<TPaletteMatcher> matcher;
    if (paletteTarget) matcher = std::make_unique<TPaletteMatcher>(dib);
    for (uint32_t r = 0; r < page.height; ++r) {
        const uint32_t* in = raster.data() + static_cast<size_t>(r) * page.width;
        uint8_t* out = dib.Row(page.height - 1 - r);
        for (uint32_t x = 0; x < page.width; ++x) {
            const uint32_t v = in[x];
            const uint8_t red = static_cast<uint8_t>(TIFFGetR(v)), green = static_cast<uint8_t>(TIFFGetG(v)),
                          blue = static_cast<uint8_t>(TIFFGetB(v));
            switch (format) {
                case pf24bit:
                    out[3 * x] = blue;
                    out[3 * x + 1] = green;
                    out[3 * x + 2] = red;
                    break;
                case pf8bit: out[x] = paletteTarget ? matcher->Index(red, green, blue) : red; break;
                case pf4bit: {
                    const uint8_t n = paletteTarget ? matcher->Index(red, green, blue)
                                                    : static_cast<uint8_t>((Luminance(blue, green, red) + 8) / 17);
                    if (x & 1) out[x >> 1] |= n; else out[x >> 1] = static_cast<uint8_t>(n << 4);
                    break;
                }
                case pf1bit:
                    if (Luminance(blue, green, red) >= 128) out[x >> 3] |= BitMask[x & 7];
                    else out[x >> 3] &= InvBitMask[x & 7];
                    break;
                default: RaiseError("Bit depht not allowed");
            }
        }
    }
}

// JPEG pages in strips of grey (black-is-zero), RGB or YCbCr samples,
// stored top row first: libtiff's codec decodes them row by row straight
// into the image, YCbCr turned into RGB by libjpeg, as the whole-image
// conversion would have them. Only the image, libjpeg's own buffers and one
// row are held, where the conversion would also hold four bytes a pixel
// and the decoded strip: so a blank A3 colour page, a few hundred bytes of
// JPEG, stays within the floor of the decoding budget on this road too.
bool IsTIFFJpegRowsPage(TIFF* tif, const TPage& page) {
    if (page.compression != COMPRESSION_JPEG || page.tiled || page.planar != PLANARCONFIG_CONTIG ||
        page.bitsPerSample != 8)
        return false;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    if (orientation != ORIENTATION_TOPLEFT) return false;
    return (page.photometric == PHOTOMETRIC_MINISBLACK && page.samplesPerPixel == 1) ||
           ((page.photometric == PHOTOMETRIC_RGB || page.photometric == PHOTOMETRIC_YCBCR) &&
            page.samplesPerPixel == 3);
}

void ReadTIFFJpegRows(TIFF* tif, TDIB& dib, const TPage& page) {
    if (page.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    const uint64_t samples = page.samplesPerPixel;
    const tmsize_t scanline = TIFFScanlineSize(tif);
    if (scanline <= 0 || static_cast<uint64_t>(scanline) != samples * page.width) RaiseError("TIFFReadRGBAImage");
    CheckDecodedSize(static_cast<uint64_t>(scanline) + dib.Size() + page.jpegBuffers, page.sourceBytes);
    std::vector<uint8_t> buffer(static_cast<size_t>(scanline));
    const bool to24 = dib.PixelFormat() == pf24bit;
    for (uint32_t row = 0; row < page.height; ++row) {
        if (TIFFReadScanline(tif, buffer.data(), row, 0) < 0) RaiseError("TIFFReadRGBAImage");
        uint8_t* out = dib.Row(row);
        const uint8_t* in = buffer.data();
        if (!to24) {
            // An 8-bit image keeps the first sample of each pixel.
            for (uint32_t x = 0; x < page.width; ++x, in += samples) out[x] = *in;
        } else if (samples == 3) {
            for (uint32_t x = 0; x < page.width; ++x, in += 3, out += 3) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
            }
        } else {
            for (uint32_t x = 0; x < page.width; ++x, ++in, out += 3) out[0] = out[1] = out[2] = *in;
        }
    }
}

// Strip by strip. Rows of 3-byte pixels are turned from red, green, blue
// into the image's order; others are copied as they stand.
void ReadTIFFStrips(TIFF* tif, TDIB& dib, const TPage& page, int bytesPerPixel) {
    const uint64_t scanline = page.scanlineSize;
    const uint32_t rowsPerStrip = std::min(page.rowsPerStrip, page.height);
    const uint64_t needed = CheckedMul<uint64_t>(rowsPerStrip, scanline);
    const uint64_t stripSize = std::max<uint64_t>(static_cast<uint64_t>(std::max<tmsize_t>(TIFFStripSize(tif), 0)), needed);
    if (stripSize > kMaxBlockSize) RaiseError("TIFFReadEncodedStrip");
    if (page.compression != COMPRESSION_NONE)
        CheckDecodedSize(stripSize + dib.Size() + page.jpegBuffers, page.sourceBytes);
    std::vector<uint8_t> buffer(static_cast<size_t>(stripSize));
    const bool rgb = bytesPerPixel == 3 || bytesPerPixel == 4;
    const bool to24 = dib.PixelFormat() == pf24bit;

    for (uint32_t row = 0; row < page.height; row += rowsPerStrip) {
        const uint32_t n = std::min(rowsPerStrip, page.height - row);
        const tmsize_t want = static_cast<tmsize_t>(uint64_t{n} * scanline);
        if (TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, row, 0), buffer.data(), want) == -1)
            RaiseError("TIFFReadEncodedStrip");
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* in = buffer.data() + i * scanline;
            uint8_t* out = dib.Row(row + i);
            if (!rgb) {
                std::memcpy(out, in, scanline);
            } else if (to24) {
                for (uint32_t x = 0; x < page.width; ++x, in += bytesPerPixel, out += 3) {
                    out[0] = in[2];
                    out[1] = in[1];
                    out[2] = in[0];
                }
            } else {
                // An 8-bit target keeps the red byte of each pixel.
                for (uint32_t x = 0; x < page.width; ++x, in += bytesPerPixel) out[x] = *in;
            }
        }
    }
}

// JPEG strips and tiles are decoded by libtiff's own libjpeg decompressor,
// which the work monitor cannot watch and whose memory cannot be capped.
// Their markers are read first with the JPEG reader's rule instead: the
// strips of a page count as one image (their scans' weighted block visits
// against the blocks of all their frames), and libjpeg's whole-image
// coefficient buffers of the largest progressive strip are returned, to be
// counted with the page's other buffers. A strip met again at the same
// place is read once; strips that overlap one another, which no writer
// makes, may be read up to twice the file's size in all.
uint64_t CheckTiffJpegWork(TIFF* tif, const TMemoryStream& memory, const TPage& page, const TDIB& dib) {
    const uint32_t count = page.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const uint8_t* base = memory.Memory();
    const uint64_t size = memory.Size();
    std::map<std::pair<uint64_t, uint64_t>, TJpegDemand> measured;
    uint64_t blocks = 0, visits = 0, buffers = 0, read = 0;
    for (uint32_t i = 0; i < count; ++i) {
        int error = 0;
        const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &error);
        const uint64_t bytes = TIFFGetStrileByteCountWithErr(tif, i, &error);
        if (error || offset >= size || bytes == 0) continue;
        const uint64_t length = std::min(bytes, size - offset);
        auto [it, fresh] = measured.try_emplace({offset, length});
        if (fresh) {
            read += length;
            if (read > 2 * size) RaiseError(kMsgJpegTooMuchWork);
            it->second = MeasureJpegWork(base + offset, static_cast<size_t>(length));
        }
        const TJpegDemand& d = it->second;
        blocks += d.blocks;
        visits += d.visits;
        buffers = std::max(buffers, d.bufferBytes);
        if (d.scans > kMaxJpegScans || visits > kMaxJpegVisits) RaiseError(kMsgJpegTooMuchWork);
    }
    if (visits > JpegVisitAllowance(blocks)) RaiseError(kMsgJpegTooMuchWork);
    CheckDecodedSize(dib.Size() + buffers, page.sourceBytes);
    return buffers;
}

bool IsOldStyleJpegFromEasy(TIFF* tif, const TPage& page) {
    if (page.compression != COMPRESSION_OJPEG || page.rowsPerStrip != page.height) return false;
    const char* software = nullptr;
    return TIFFGetField(tif, TIFFTAG_SOFTWARE, &software) && software && std::strncmp(software, "Easy", 4) == 0;
}

}  // namespace

uint8_t TiffCompressionKind(uint16_t compression, uint32_t t4Options) {
    switch (compression) {
        case COMPRESSION_NONE: return tckNone;
        case COMPRESSION_CCITTRLE: return tckCCITT1D;
        case COMPRESSION_CCITTFAX3: return (t4Options & GROUP3OPT_2DENCODING) ? tckCCITTGroup3_2D : tckCCITT1D;
        case COMPRESSION_CCITTFAX4: return tckCCITTGroup4;
        case COMPRESSION_LZW: return tckLZW;
        case COMPRESSION_OJPEG:
        case COMPRESSION_JPEG: return tckJPEG;
        case COMPRESSION_CCITTRLEW: return tckCCITT1D;
        case COMPRESSION_PACKBITS: return tckPackBits;
        case 32946: return tckDeflate;  // the Deflate code that predates Adobe's
        default: return tckOther;
    }
}

uint8_t LoadTIFF(TDIB& dib, TStream& stream, int32_t index) {
    const int64_t start = stream.GetPosition();
    // libtiff works on a memory image of the whole stream (offsets in a TIFF
    // file count from the stream's start); a memory stream is used as it is.
    std::unique_ptr<TMemoryStream> copy;
    TMemoryStream* memory = dynamic_cast<TMemoryStream*>(&stream);
    if (!memory) {
        copy = std::make_unique<TMemoryStream>();
        copy->LoadFromStream(stream);
        copy->SetPosition(start);
        memory = copy.get();
    }
    TiffClient client;
    client.stream = memory;
    int64_t openedAt = start;
    TiffPtr tif = OpenClient(client);
    if (!tif) {
        // libtiff seeks to absolute offsets: a file that does not begin at
        // the stream's current position may still begin at its start.
        openedAt = 0;
        memory->SetPosition(0);
        client.message.clear();
        tif = OpenClient(client);
        if (!tif) RaiseError("TIFFOpen");
    }
    SelectPage(tif.get(), index);
    // libtiff refuses a stored strip or tile that runs past the end of the
    // file; a file cut short is read from a copy padded with zero bytes, the
    // page opened again on it.
    const uint64_t fileBytes = memory->Size();
    if (const uint64_t padded = PaddedSize(tif.get(), fileBytes); padded > fileBytes) {
        tif.reset();
        if (!copy) {
            copy = std::make_unique<TMemoryStream>(memory->Memory(), memory->Size());
            memory = copy.get();
            client.stream = memory;
        }
        memory->SetSize(static_cast<size_t>(padded));
        memory->SetPosition(openedAt);
        client.message.clear();
        tif = OpenClient(client);
        if (!tif) RaiseError("TIFFOpen");
        SelectPage(tif.get(), index);
    }
    TIFF* t = tif.get();

    TPage page;
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &page.width) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &page.height))
        RaiseError("TIFFReadDirectory");
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &page.photometric);
    TIFFGetField(t, TIFFTAG_COMPRESSION, &page.compression);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &page.bitsPerSample);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &page.samplesPerPixel);
    TIFFGetField(t, TIFFTAG_PLANARCONFIG, &page.planar);
    uint16_t unit = RESUNIT_INCH;
    TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    float xTag = 0, yTag = 0;
    const bool hasX = TIFFGetField(t, TIFFTAG_XRESOLUTION, &xTag) != 0;
    const bool hasY = TIFFGetField(t, TIFFTAG_YRESOLUTION, &yTag) != 0;
    if (page.compression == COMPRESSION_CCITTFAX3) TIFFGetField(t, TIFFTAG_GROUP3OPTIONS, &page.t4Options);
    const bool ccitt = IsCCITTCompression(page.compression);

    const int32_t xRes = ResolutionDpi(hasX, xTag, unit);
    const int32_t yRes = ResolutionDpi(hasY, yTag, unit);
    page.tiled = TIFFIsTiled(t) != 0;
    page.scanlineSize = static_cast<uint64_t>(std::max<tmsize_t>(TIFFScanlineSize(t), 0));
    int64_t bytesPerPixel = Round(static_cast<double>(page.scanlineSize) / static_cast<double>(page.width));
    if (bytesPerPixel <= 0) bytesPerPixel = 1;
    const int32_t sampleBits = CheckedMul<int32_t>(CheckedCast<int32_t>(bytesPerPixel), page.bitsPerSample);
    const bool wholeImage = page.compression == COMPRESSION_JPEG || page.tiled ||
                            page.photometric == PHOTOMETRIC_SEPARATED || page.photometric == PHOTOMETRIC_YCBCR ||
                            page.bitsPerSample > 8 || page.planar > PLANARCONFIG_CONTIG ||
                            !(sampleBits == 1 || sampleBits == 4 || sampleBits == 8 || sampleBits == 24);

    uint16_t photometric = page.photometric;
    if (photometric == PHOTOMETRIC_MINISBLACK && ccitt) photometric = PHOTOMETRIC_MINISWHITE;

    // Depth, palette and the two flags, rule by rule (later rules win).
    int format = pf24bit;
    TLogPalette256 palette{};
    bool hasPalette = false, invert = false, scan16 = false;
    const uint16_t bps = page.bitsPerSample;
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    const bool whiteIsZero = photometric == PHOTOMETRIC_MINISWHITE;
    if (grey && (bps == 1 || bps == 4 || bps == 8)) {
        format = bps == 1 ? pf1bit : bps == 4 ? pf4bit : pf8bit;
        palette = GreyLogPalette(bps == 1 ? 2 : bps == 4 ? 16 : 256);
        hasPalette = true;
        invert = whiteIsZero && (bps != 8 || !wholeImage);
    }
    if (photometric == PHOTOMETRIC_PALETTE) {
        format = bps <= 4 ? pf4bit : pf8bit;
        palette = ReadTIFFColormap(t, bps);
        hasPalette = true;
        scan16 = sampleBits == 16;
    }
    if (grey && bps == 16) {
        format = pf8bit;
        palette = GreyLogPalette(256);
        hasPalette = true;
        invert = whiteIsZero;
        scan16 = true;
    }
    if (whiteIsZero && page.compression == COMPRESSION_JPEG) invert = true;

    // The declared page against the data: stored rows must be in the file,
    // compressed ones may not decode into more than their budget. Checked
    // before the block is made.
    page.sourceBytes = fileBytes;
    {
        uint32_t stride = 0, rowLength = 0, blockSize = 0;
        ComputeLayout(page.width, page.height, format, stride, rowLength, blockSize);
        if (page.compression == COMPRESSION_NONE) {
            const uint64_t planes = page.planar == PLANARCONFIG_SEPARATE ? page.samplesPerPixel : 1;
            CheckStoredSize(page.scanlineSize * page.height * planes, page.sourceBytes);
        }
        CheckDecodedSize(uint64_t{blockSize} + uint64_t{page.height} * sizeof(void*), page.sourceBytes);
    }
    dib.CreateDIB(CheckedCast<int32_t>(page.width), CheckedCast<int32_t>(page.height), format, xRes, yRes);
    if (hasPalette && palette.palNumEntries > 0) dib.SetPaletteFromLogPalette(palette);

    TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &page.rowsPerStrip);
    // A missing tag, the "whole page" value 2^32 - 1 and a meaningless 0
    // all mean one strip for the page.
    if (page.rowsPerStrip == 0 || page.rowsPerStrip == UINT32_MAX) page.rowsPerStrip = page.height;
    const uint8_t kind = TiffCompressionKind(page.compression, page.t4Options);

    if (IsOldStyleJpegFromEasy(t, page)) {
        // These writers put a complete JPEG stream right after the header;
        // it is decoded instead of the page's own strips.
        memory->SetPosition(start + kTiffHeaderSize);
        LoadJPEG(dib, *memory);
    } else if (page.width > 0 && page.height > 0) {
        if (page.compression == COMPRESSION_JPEG || page.compression == COMPRESSION_OJPEG)
            page.jpegBuffers = CheckTiffJpegWork(t, *memory, page, dib);
        const uint64_t rowBytes = dib.RowBytes();
        const bool contiguousRows = !page.tiled && page.planar == PLANARCONFIG_CONTIG;
        const bool widenIndices = photometric == PHOTOMETRIC_PALETTE && (bps == 1 || bps == 2) &&
                                  page.samplesPerPixel == 1 && contiguousRows;
        const bool scan16Fits = scan16 && bps == 16 && format == pf8bit && contiguousRows &&
                                page.scanlineSize >= 2ull * page.samplesPerPixel * page.width;
        const bool ccittFits = ccitt && contiguousRows && page.scanlineSize == rowBytes;
        const bool stripFits = !wholeImage && ((bytesPerPixel == 3 && page.scanlineSize >= 3ull * page.width &&
                                                (format == pf24bit || format == pf8bit)) ||
                                               page.scanlineSize == rowBytes);
        if (scan16Fits) {
            ReadTIFFScanlines16(t, dib, page);
        } else if (ccittFits) {
            ReadTIFFScanlines(t, dib, page);
        } else if (widenIndices) {
            ReadTIFFIndicesWidened(t, dib, page);
        } else if (stripFits) {
            ReadTIFFStrips(t, dib, page, static_cast<int>(bytesPerPixel));
        } else if (IsTIFFJpegRowsPage(t, page)) {
            ReadTIFFJpegRows(t, dib, page);
        } else {
            // libtiff's conversion already turns white-is-zero data into
            // colours; only JPEG pages keep the inversion their rule asks.
            ReadTIFFRGBA(t, dib, page, photometric == PHOTOMETRIC_PALETTE);
            invert = whiteIsZero && page.compression == COMPRESSION_JPEG;
        }
    }

    if (invert) Negate(dib);
    return kind;
}

uint8_t LoadTIFFFromStream(TDIB& dib, TStream& stream, int32_t index) { return LoadTIFF(dib, stream, index); }

}  // namespace kavrin

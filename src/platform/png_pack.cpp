#include "platform/png_pack.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/global_memory.h"

namespace kavrin {

// libpng reports failures by calling the error function, which must not
// return; it leaves through png_longjmp back into the function that armed
// setjmp. Those functions (the *Core functions below) therefore hold no
// object with a destructor: everything they touch lives in Impl, and the
// exception is raised only after control is back in ordinary C++ frames.
struct TPngDecoder::Impl {
    png_structp png = nullptr;
    png_infop info = nullptr;
    TStream* stream = nullptr;
    std::string message;
    bool widen = false;       // 2-bit samples, widened to 4 bits in place after decoding
    bool interlaced = false;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    size_t decodedRowBytes = 0;

    ~Impl() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

namespace {

constexpr const char* kPngError = "Portable Network Graphics format handler error";

// The only chunk read besides those libpng needs for the pixels (IHDR,
// PLTE, tRNS, IDAT, IEND); libpng keeps each one in the info structure, in
// file order.
constexpr png_byte kPhysName[5] = {'p', 'H', 'Y', 's', '\0'};
constexpr size_t kPhysLength = 9;
// The largest chunk libpng may keep: a pHYs chunk is 9 bytes, so anything
// near this is a lie, refused before it is read.
constexpr png_alloc_size_t kChunkMallocMax = 64 * 1024;
// How many chunks libpng may keep (only pHYs chunks are kept). Beyond it
// libpng warns and keeps no more, which is harmless: the first is kept.
constexpr png_uint_32 kChunkCacheMax = 32;
constexpr char kCacheFullWarning[] = "no space in chunk cache";
// Width and height as far as an image block could hold them (a row of 1-bit
// pixels of the widest PNG is 256 MiB; every row takes at least 4 bytes):
// the image block's own check gives the exact answer.
constexpr png_uint_32 kMaxWidth = PNG_UINT_31_MAX;
constexpr png_uint_32 kMaxHeight = static_cast<png_uint_32>(kMaxBlockSize / 4);

using Impl = TPngDecoder::Impl;

bool IsPhysMessage(png_const_charp text) { return text && std::strncmp(text, "pHYs", 4) == 0; }

void OnError(png_structp png, png_const_charp text) {
    auto* impl = static_cast<Impl*>(png_get_error_ptr(png));
    try {
        impl->message = text ? text : "";
    } catch (...) {
    }
    png_longjmp(png, 1);
}

// Warnings are ignored, except that a pHYs chunk libpng refuses (too long
// to keep, a bad CRC) fails the load: the resolution it should give cannot
// be trusted.
void OnWarning(png_structp png, png_const_charp text) {
    if (IsPhysMessage(text) && !std::strstr(text, kCacheFullWarning)) png_error(png, text);
}

void ReadFromStream(png_structp png, png_bytep data, size_t length) {
    auto* impl = static_cast<Impl*>(png_get_io_ptr(png));
    int64_t got = 0;
    try {
        got = impl->stream->Read(data, static_cast<int64_t>(length));
    } catch (...) {
        got = -1;
    }
    if (got != static_cast<int64_t>(length)) png_error(png, "unexpected end of file");
}

struct InfoOut {
    int bitsPerPixel;
    int colorType;
    int bitDepth;
};

bool ReadInfoCore(Impl* p, InfoOut* out) {
    if (setjmp(png_jmpbuf(p->png))) return false;
    png_set_read_fn(p->png, p, ReadFromStream);
    png_set_user_limits(p->png, kMaxWidth, kMaxHeight);
    png_set_chunk_malloc_max(p->png, kChunkMallocMax);
    png_set_chunk_cache_max(p->png, kChunkCacheMax);
    // Every ancillary and unknown chunk skipped unread (a critical unknown
    // chunk still fails), pHYs kept as it stands.
    png_set_keep_unknown_chunks(p->png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_keep_unknown_chunks(p->png, PNG_HANDLE_CHUNK_ALWAYS, kPhysName, 1);
    png_read_info(p->png, p->info);

    int bitDepth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(p->png, p->info, &p->width, &p->height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
    out->colorType = colorType;
    out->bitDepth = bitDepth;

    switch (colorType) {
        case PNG_COLOR_TYPE_PALETTE:
        case PNG_COLOR_TYPE_GRAY:
            if (bitDepth == 2) {
                p->widen = true;
                out->bitsPerPixel = 4;
            } else if (bitDepth == 16) {
                png_set_strip_16(p->png);
                out->bitsPerPixel = 8;
            } else {
                out->bitsPerPixel = bitDepth;
            }
            break;
        case PNG_COLOR_TYPE_RGB:
            png_set_strip_16(p->png);
            png_set_bgr(p->png);
            out->bitsPerPixel = 24;
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            png_set_strip_16(p->png);
            png_set_gray_to_rgb(p->png);
            png_set_bgr(p->png);
            out->bitsPerPixel = 32;
            break;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            png_set_strip_16(p->png);
            png_set_bgr(p->png);
            out->bitsPerPixel = 32;
            break;
        default: png_error(p->png, "unsupported colour type");
    }
    p->interlaced = interlace != PNG_INTERLACE_NONE;
    if (p->interlaced) png_set_interlace_handling(p->png);
    return true;
}

// libpng allocates its row buffers here, so this runs only once the caller
// has accepted the image's size.
bool UpdateInfoCore(Impl* p) {
    if (setjmp(png_jmpbuf(p->png))) return false;
    png_read_update_info(p->png, p->info);
    p->decodedRowBytes = png_get_rowbytes(p->png, p->info);
    return true;
}

// Interlaced files need every row at once.
bool ReadRowsCore(Impl* p, png_bytepp rows) {
    if (setjmp(png_jmpbuf(p->png))) return false;
    if (p->interlaced) {
        png_read_image(p->png, rows);
    } else {
        for (png_uint_32 y = 0; y < p->height; ++y) png_read_row(p->png, rows[y], nullptr);
    }
    return true;
}

// The chunks after the image data, up to IEND.
bool ReadEndCore(Impl* p) {
    if (setjmp(png_jmpbuf(p->png))) return false;
    png_read_end(p->png, p->info);
    return true;
}

// libpng's two row buffers: a row of the widest pixel the transforms pass
// through (grey with alpha becomes four channels), its width rounded up to
// eight pixels, each with a small margin.
uint64_t RowBufferBytes(png_uint_32 width, int bitDepth, int colorType) {
    int channels = 1;
    switch (colorType) {
        case PNG_COLOR_TYPE_RGB: channels = 3; break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
        case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
        default: break;
    }
    const uint64_t pixels = (uint64_t{width} + 7) & ~uint64_t{7};
    const uint64_t row = (pixels * static_cast<uint64_t>(channels * bitDepth) + 7) / 8;
    return 2 * (row + 64);
}

// Two-bit pixels, packed as decoded, widened in place to four bits (high
// nibble first). Output byte j takes the two pixels of input byte j / 2
// that it covers; going from the last byte down, no input byte is
// overwritten before it has been read.
void WidenTwoBitRow(uint8_t* row, size_t width) {
    const size_t outBytes = (width + 1) / 2;
    for (size_t j = outBytes; j-- > 0;) {
        const int shift = (j & 1) ? 0 : 4;  // the pair's bits in the input byte
        const uint8_t pair = static_cast<uint8_t>((row[j / 2] >> shift) & 0x0F);
        row[j] = static_cast<uint8_t>(((pair >> 2) << 4) | (pair & 3));
    }
    if (width & 1) row[outBytes - 1] &= 0xF0;  // the padding pixel stays 0
}

}  // namespace

TPngDecoder::TPngDecoder(TStream& stream) : impl_(std::make_unique<Impl>()) {
    Impl& p = *impl_;
    p.stream = &stream;
    p.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &p, OnError, OnWarning);
    if (!p.png) RaiseError(std::string(kPngError) + ": out of memory");
    p.info = png_create_info_struct(p.png);
    if (!p.info) RaiseError(std::string(kPngError) + ": out of memory");

    InfoOut out{};
    if (!ReadInfoCore(&p, &out)) RaiseError(std::string(kPngError) + ": " + p.message);

    width_ = p.width;
    height_ = p.height;
    bitsPerPixel_ = out.bitsPerPixel;
    workingBytes_ = RowBufferBytes(p.width, out.bitDepth, out.colorType);
    TakePhys();

    if (out.colorType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp colors = nullptr;
        int count = 0;
        if (png_get_PLTE(p.png, p.info, &colors, &count) && colors) {
            for (int i = 0; i < count && i < 256; ++i)
                palette_.push_back(TPngColor{colors[i].red, colors[i].green, colors[i].blue});
        }
    } else if (out.colorType == PNG_COLOR_TYPE_GRAY) {
        // Grey levels spread evenly over 0..255 for the file's bit depth.
        const int levels = out.bitDepth >= 8 ? 256 : 1 << out.bitDepth;
        const int step = 255 / (levels - 1);
        for (int i = 0; i < levels; ++i) {
            const auto g = static_cast<uint8_t>(i * step);
            palette_.push_back(TPngColor{g, g, g});
        }
    }
}

TPngDecoder::~TPngDecoder() = default;

// The first pHYs chunk libpng has kept so far; every one kept must be
// 9 bytes long.
void TPngDecoder::TakePhys() {
    Impl& p = *impl_;
    png_unknown_chunkp chunks = nullptr;
    const int count = png_get_unknown_chunks(p.png, p.info, &chunks);
    hasPhys_ = false;
    for (int i = 0; i < count; ++i) {
        const png_unknown_chunk& chunk = chunks[i];
        if (std::memcmp(chunk.name, kPhysName, 4) != 0) continue;
        if (chunk.size != kPhysLength || !chunk.data) RaiseError(std::string(kPngError) + ": pHYs: invalid");
        if (hasPhys_) continue;
        hasPhys_ = true;
        physX_ = png_get_uint_32(chunk.data);
        physY_ = png_get_uint_32(chunk.data + 4);
    }
}

void TPngDecoder::ReadRows(uint8_t* const* rows) {
    Impl& p = *impl_;
    if (!UpdateInfoCore(&p)) RaiseError(std::string(kPngError) + ": " + p.message);
    const size_t bits = p.widen ? 2 : static_cast<size_t>(bitsPerPixel_);
    if (p.decodedRowBytes != (static_cast<size_t>(p.width) * bits + 7) / 8)
        RaiseError(std::string(kPngError) + ": unexpected row size");

    // libpng takes a row table it may write; the caller's is const.
    std::vector<png_bytep> rowPointers(rows, rows + p.height);
    if (!ReadRowsCore(&p, rowPointers.data())) RaiseError(std::string(kPngError) + ": " + p.message);
    if (p.widen)
        for (png_uint_32 y = 0; y < p.height; ++y) WidenTwoBitRow(rows[y], p.width);

    if (!ReadEndCore(&p) && IsPhysMessage(p.message.c_str())) RaiseError(std::string(kPngError) + ": " + p.message);
    TakePhys();
}

}  // namespace kavrin

#include "platform/png_pack.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "platform/error.h"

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
    bool widen = false;       // 2-bit samples delivered one per byte, packed to 4 bits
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

using Impl = TPngDecoder::Impl;

void OnError(png_structp png, png_const_charp text) {
    auto* impl = static_cast<Impl*>(png_get_error_ptr(png));
    try {
        impl->message = text ? text : "";
    } catch (...) {
    }
    png_longjmp(png, 1);
}

// Warnings are ignored, except that a pHYs chunk libpng refuses (wrong
// length, duplicate) fails the load: the resolution it should give cannot
// be trusted.
void OnWarning(png_structp png, png_const_charp text) {
    if (text && std::strncmp(text, "pHYs", 4) == 0) png_error(png, text);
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
    int hasPhys;
    png_uint_32 physX;
    png_uint_32 physY;
};

bool ReadInfoCore(Impl* p, InfoOut* out) {
    if (setjmp(png_jmpbuf(p->png))) return false;
    png_set_read_fn(p->png, p, ReadFromStream);
    png_read_info(p->png, p->info);

    int bitDepth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(p->png, p->info, &p->width, &p->height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
    out->colorType = colorType;
    out->bitDepth = bitDepth;

    switch (colorType) {
        case PNG_COLOR_TYPE_PALETTE:
        case PNG_COLOR_TYPE_GRAY:
            if (bitDepth == 2) {
                png_set_packing(p->png);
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
    png_read_update_info(p->png, p->info);
    p->decodedRowBytes = png_get_rowbytes(p->png, p->info);

    png_uint_32 x = 0, y = 0;
    int unit = 0;
    out->hasPhys = png_get_pHYs(p->png, p->info, &x, &y, &unit) != 0;
    out->physX = x;
    out->physY = y;
    return true;
}

// rows: the destination rows, or (when widening) rows of the temporary
// one-index-per-byte image; interlaced files need every row at once.
bool ReadRowsCore(Impl* p, png_bytepp rows) {
    if (setjmp(png_jmpbuf(p->png))) return false;
    if (p->interlaced) {
        png_read_image(p->png, rows);
    } else {
        for (png_uint_32 y = 0; y < p->height; ++y) png_read_row(p->png, rows[y], nullptr);
    }
    return true;
}

// Four-bit pixels from one index per byte, high nibble first.
void PackNibbles(const uint8_t* in, uint8_t* out, size_t width) {
    size_t i = 0;
    for (; i + 1 < width; i += 2) *out++ = static_cast<uint8_t>((in[i] << 4) | (in[i + 1] & 15));
    if (i < width) *out = static_cast<uint8_t>(in[i] << 4);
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
    hasPhys_ = out.hasPhys != 0;
    physX_ = out.physX;
    physY_ = out.physY;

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

void TPngDecoder::ReadRows(uint8_t* const* rows) {
    Impl& p = *impl_;
    const size_t targetRowBytes = (static_cast<size_t>(p.width) * static_cast<size_t>(bitsPerPixel_) + 7) / 8;
    const size_t expected = p.widen ? static_cast<size_t>(p.width) : targetRowBytes;
    if (p.decodedRowBytes != expected) RaiseError(std::string(kPngError) + ": unexpected row size");

    std::vector<png_bytep> rowPointers;
    std::vector<uint8_t> temp;
    if (p.widen) {
        // One index per byte for the whole image, packed afterwards; 2-bit
        // files are rare and small enough for the extra copy.
        temp.resize(expected * p.height);
        rowPointers.resize(p.height);
        for (png_uint_32 y = 0; y < p.height; ++y) rowPointers[y] = temp.data() + expected * y;
    } else {
        rowPointers.assign(rows, rows + p.height);
    }
    if (!ReadRowsCore(&p, rowPointers.data())) RaiseError(std::string(kPngError) + ": " + p.message);
    if (p.widen)
        for (png_uint_32 y = 0; y < p.height; ++y) PackNibbles(rowPointers[y], rows[y], p.width);
}

}  // namespace kavrin

#include "image/readers/load.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "image/readers/bmp.h"
#include "image/readers/gif.h"
#include "image/readers/jpeg.h"
#include "image/readers/png.h"
#include "image/readers/tiff.h"

#if __has_include("image/pdf_input.h")
#include "image/pdf_input.h"
#define KAVRIN_HAVE_PDF_INPUT 1
#endif

namespace kavrin {
namespace {

// How far into a stream the PDF header may start.
constexpr int64_t kPdfSearchBytes = 1024;

// Stream positions are kept as 32-bit values by the signature tests.
constexpr int64_t kMaxStreamPosition = INT32_MAX;

// Reads up to count bytes at the current position and sets the position
// back; the result is how many bytes arrived.
int64_t Peek(TStream& stream, void* buffer, int64_t count) {
    const int64_t pos = stream.GetPosition();
    if (pos > kMaxStreamPosition) RaiseIntegerOverflow();
    int64_t got = 0;
    try {
        got = stream.Read(buffer, count);
    } catch (...) {
        stream.SetPosition(pos);
        throw;
    }
    stream.SetPosition(pos);
    return got;
}

bool StartsWith(TStream& stream, const void* signature, int64_t length) {
    uint8_t buffer[8] = {};
    return Peek(stream, buffer, length) == length && std::memcmp(buffer, signature, static_cast<size_t>(length)) == 0;
}

#ifndef KAVRIN_HAVE_PDF_INPUT
void LoadPdfImage(TStream&, TDIB&, int32_t) { RaiseError("PDF input is not available"); }
#endif

}  // namespace

bool IsBMPStream(TStream& stream) { return StartsWith(stream, "BM", 2); }

bool IsTIFFStream(TStream& stream) {
    uint8_t b[4] = {};
    // Only the byte order mark is compared; the version number after it is
    // the TIFF reader's business.
    if (Peek(stream, b, 4) < 2) return false;
    return (b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M');
}

bool IsPNGStream(TStream& stream) {
    static constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    return StartsWith(stream, kSignature, 8);
}

bool IsGIFStream(TStream& stream) { return StartsWith(stream, "GIF", 3); }

bool IsJPEGStream(TStream& stream) {
    static constexpr uint8_t kSignature[2] = {0xFF, 0xD8};
    return StartsWith(stream, kSignature, 2);
}

bool IsPDFStream(TStream& stream) {
    char buffer[kPdfSearchBytes];
    const int64_t got = Peek(stream, buffer, kPdfSearchBytes);
    if (got <= 0) return false;
    // The header counts only before the first zero byte: binary files with a
    // stray "%PDF-" further on are not documents.
    std::string_view text(buffer, static_cast<size_t>(got));
    text = text.substr(0, text.find('\0'));
    return text.find("%PDF-") != std::string_view::npos;
}

int32_t LoadFromStream(TDIB& dib, TStream& stream, int32_t index) {
    if (IsBMPStream(stream)) {
        LoadBMPFromStream(dib, stream);
        return kTypeBMP;
    }
    if (IsTIFFStream(stream)) {
        const uint8_t kind = LoadTIFFFromStream(dib, stream, index);
        return ((kind & 0x7F) << 16) + kTypeTIFF;
    }
    if (IsPNGStream(stream)) {
        LoadPNGFromStream(dib, stream);
        return kTypePNG;
    }
    if (IsGIFStream(stream)) {
        LoadGIFFromStream(dib, stream);
        return kTypeGIF;
    }
    if (IsJPEGStream(stream)) {
        LoadJPEGFromStream(dib, stream);
        return (7 << 16) + kTypeJPEG;
    }
    if (IsPDFStream(stream)) {
        LoadPdfImage(stream, dib, index);
        return kTypePDF;
    }
    RaiseError("Invalid file format !");
}

int32_t LoadFromFile(TDIB& dib, const std::string& fileName, int32_t index) {
    TFileStream file(fileName, fmOpenRead | fmShareExclusive);
    return LoadFromStream(dib, file, index);
}

}  // namespace kavrin

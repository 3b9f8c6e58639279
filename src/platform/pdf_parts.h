// What the parts of the PDF kit share: the limits every decoder works
// under, the reading of dictionary entries, the filter pipeline, the colour
// model and the decoded-sample buffer. Only the kit's own files include it.
//
// The kit is split by topic:
//   pdf_kit.cpp      the document, its pages and its image list; hands the
//                    selected image to the part that writes it out
//   pdf_filters.cpp  dictionary entries, qpdf's filter pipeline under byte
//                    caps, colour spaces, Decode arrays, sample buffers
//   pdf_bmp.cpp      decoded samples written as a BMP file
//   pdf_fax.cpp      CCITT fax data written as a TIFF file
//   pdf_codecs.cpp   the codecs qpdf lacks: DCT, JBIG2, JPX
//   pdf_jbig2_work.cpp  the work a JBIG2 image asks of its decoder
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// qpdf's smart-pointer transition: we use std::shared_ptr throughout.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "platform/decode_limits.h"
#include "platform/error.h"
#include "platform/stream.h"

namespace kavrin::pdf {

// Longest side of an image the kit hands out, in pixels (a 1200-dpi scan
// of a 2-metre drawing still fits).
inline constexpr int64_t kMaxDimension = 1 << 17;
// Cap on decoded samples held at once, and on what any decoder may allocate.
inline constexpr uint64_t kMaxDecodedBytes = uint64_t{1} << 30;

// The cap that applies to the document being read: kMaxDecodedBytes, or
// less for a small document, whose data cannot honestly decode into more
// than its budget (platform/decode_limits.h). Set when a document is
// loaded; documents are read one at a time, like every image file.
uint64_t DecodedCap();
void SetDecodedCap(uint64_t cap);

inline constexpr uint32_t kBmpFileHeaderSize = 14;
inline constexpr uint32_t kBmpInfoHeaderSize = 40;

[[noreturn]] inline void RaiseTooLarge() { RaiseError("PDF image is too large"); }
// A decode that would commit `bytes` beyond the cap: past the document's
// budget it is refused as every reader refuses data that decodes beyond
// its budget, past kMaxDecodedBytes as too large for any document. Where
// the amount is unknown, DecodedCap() + 1 names whichever cap applies.
[[noreturn]] inline void RaiseBeyondCap(uint64_t bytes) {
    if (bytes > kMaxDecodedBytes) RaiseTooLarge();
    RaiseError(kMsgImageExceedsCap);
}
[[noreturn]] inline void RaiseBadSize() { RaiseError("PDF image has an invalid size"); }
[[noreturn]] inline void RaiseIncomplete() { RaiseError("PDF image data is incomplete"); }
[[noreturn]] inline void RaiseColourSpace() { RaiseError("PDF image colour space not supported"); }

// ---------------------------------------------------------------- objects

// An integer entry; integral reals are accepted, anything else gives def.
int64_t IntOf(QPDFObjectHandle obj, int64_t def);
bool BoolOf(QPDFObjectHandle obj, bool def);
std::string NameOf(QPDFObjectHandle obj);

struct TFilter {
    std::string name;  // canonical: abbreviations spelt out
    QPDFObjectHandle parms;
};

std::vector<TFilter> FiltersOf(QPDFObjectHandle dict);

// The stream's data with qpdf's decodable filters applied, at most `cap`
// bytes. `full` says the cap was reached (the rest was not decoded).
struct TPiped {
    std::vector<uint8_t> data;
    bool full = false;
    bool ok = false;
};

TPiped PipeDecoded(QPDFObjectHandle stream, size_t cap);

// The data of an image whose last filter is one the kit decodes itself
// (CCITT, DCT, JBIG2, JPX): the filters before it undone, the last one not.
std::vector<uint8_t> EncodedPayload(QPDF& qpdf, QPDFObjectHandle stream, const std::vector<TFilter>& filters);

// ------------------------------------------------------------ colour model

enum class TFamily { Gray, RGB, CMYK, Indexed };

struct TColour {
    TFamily family = TFamily::Gray;
    int comps = 1;                 // samples per pixel
    std::vector<uint8_t> palette;  // Indexed: RGB triples, hival + 1 of them
};

void CmykToRgb(uint8_t c, uint8_t m, uint8_t y, uint8_t k, uint8_t* rgb);
TColour ResolveColour(QPDFObjectHandle cs);

// The Decode array as numbers, or empty when absent or malformed.
std::vector<double> DecodeArray(QPDFObjectHandle dict, size_t comps);

// ----------------------------------------------------------------- samples

// Decoded image samples, rows top-down, each row packed and byte-aligned.
struct TSamples {
    uint32_t width = 0;
    uint32_t height = 0;
    int comps = 1;
    int bpc = 8;
    size_t rowBytes = 0;
    std::vector<uint8_t> data;
};

size_t RowBytesFor(uint32_t width, int comps, int bpc);
// Bytes of a whole image; raises when beyond the decoding cap.
size_t ImageBytes(uint32_t width, uint32_t height, int comps, int bpc);
// A width or height from the file, raised when outside 1..kMaxDimension.
uint32_t Dimension(int64_t v);

// One sample of a packed row; 16-bit samples give their high byte.
inline uint32_t SampleAt(const uint8_t* row, size_t i, int bpc) {
    switch (bpc) {
        case 8: return row[i];
        case 16: return row[2 * i];
        case 1: return (row[i >> 3] >> (7 - (i & 7))) & 1u;
        case 2: return (row[i >> 2] >> (6 - 2 * (i & 3))) & 3u;
        case 4: return (row[i >> 1] >> (4 - 4 * (i & 1))) & 15u;
        default: return 0;
    }
}

// Lookup from a stored sample to an 8-bit intensity (colour components) or
// to a palette index (Indexed), with the Decode array applied.
struct TLut {
    uint8_t v[256];
};

TLut MakeLut(int bpc, bool indexed, size_t hival, const std::vector<double>& decode, size_t comp);

// -------------------------------------------------------------- writers

void Put16(uint8_t* p, uint16_t v);
void Put32(uint8_t* p, uint32_t v);

// The BMP file header and a 40-byte information header at h.
void PutBmpHeaders(uint8_t* h, uint64_t fileSize, uint64_t offBits, uint32_t width, uint32_t height, int bits,
                   uint64_t imageBytes);

// Writes decoded samples in the BMP form their colour space calls for.
void SamplesToBmp(const TSamples& s, const TColour& c, const std::vector<double>& decode, TStream& out);

// Writes CCITT fax data (the stream's last filter) as a TIFF file.
void CcittToTiff(const std::vector<uint8_t>& data, QPDFObjectHandle dict, QPDFObjectHandle parms, TStream& out);

// --------------------------------------------------------------- codecs

// A grey or RGB JPEG straight into a BMP file at the end of a memory
// stream. false (and the stream as it was) when the image needs the
// general path; raises when the data cannot be decoded.
bool DctToBmp(const std::vector<uint8_t>& payload, int64_t colorTransform, int comps, TMemoryStream& out);
// A JPEG decoded to 8-bit samples; raises when it cannot be decoded.
TSamples DecodeDct(const std::vector<uint8_t>& payload, int64_t colorTransform);
// JBIG2 as 1-bit samples, 0 for black.
TSamples DecodeJbig2(const std::vector<uint8_t>& data, QPDFObjectHandle parms);
// Walks a JBIG2 image's segments (its globals, when it has them, then its
// own) as jbig2dec will, and raises when they ask for more work than the
// image's budget or when a segment is too short for the header fields that
// tell its work. Returns the image's budget, in units of work.
uint64_t CheckJbig2Work(const std::vector<uint8_t>* globals, const std::vector<uint8_t>& data);
// JPX as 8-bit samples; `cmyk` in: the document says CMYK, out: the samples are.
TSamples DecodeJpx(const std::vector<uint8_t>& data, bool& cmyk);

}  // namespace kavrin::pdf

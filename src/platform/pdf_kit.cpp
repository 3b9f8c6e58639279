// The PDF toolkit: qpdf parses the document and undoes the general-purpose
// filters; the image codecs that qpdf does not provide come from libjpeg
// (DCT), jbig2dec (JBIG2) and openjpeg (JPX).
//
// How an image leaves the kit:
//   CCITTFaxDecode  TIFF file, the coded data untouched, K / Columns /
//                   EncodedByteAlign / EndOfLine in Compression and
//                   T4Options, BlackIs1 in PhotometricInterpretation.
//   everything else BMP file:
//                   1-bit grey, image masks, JBIG2  1 bpp, black/white
//                   1-bit Indexed                   1 bpp, its two colours
//                   2/4-bit Indexed                 4 bpp, its palette
//                   8-bit Indexed                   8 bpp, its palette
//                   other grey                      8 bpp grey ramp
//                   RGB, CMYK (converted)           24 bpp
// The stored samples of 1-bit output are kept as they are: whether a Decode
// array inverts them is the caller's business (ReverseImage). Deeper output
// has its Decode array applied here, since nobody downstream could.
//
// Every figure the file states (width, height, bits, palette size, data
// length) is checked against fixed limits and against what the data really
// holds before memory is committed; decoders run behind byte caps.
#include "platform/pdf_kit.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// qpdf's smart-pointer transition: we use std::shared_ptr throughout.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <jpeglib.h>
#include <openjpeg.h>
extern "C" {
#include <jbig2.h>
}

#include "platform/checked.h"
#include "platform/decode_limits.h"
#include "platform/error.h"
#include "platform/global_memory.h"
#include "platform/rounding.h"

namespace kavrin {

namespace {

// Longest side of an image the kit hands out, in pixels (a 1200-dpi scan
// of a 2-metre drawing still fits).
constexpr int64_t kMaxDimension = 1 << 17;
// Cap on decoded samples held at once, and on what any decoder may allocate.
constexpr uint64_t kMaxDecodedBytes = uint64_t{1} << 30;
// The cap that applies to the document being read: the fixed cap above, or
// less for a small document, whose data cannot honestly decode into more
// than its budget (platform/decode_limits.h). Set when a document is
// loaded; documents are read one at a time, like every image file.
uint64_t gDecodedCap = kMaxDecodedBytes;
inline uint64_t DecodedCap() { return gDecodedCap; }
// Form XObjects nested deeper than this are not searched for images.
constexpr int kMaxFormDepth = 32;
// Page size of the blank document and of pages without a usable MediaBox:
// US Letter, in points.
constexpr double kDefaultPageWidth = 612.0;
constexpr double kDefaultPageHeight = 792.0;

constexpr uint32_t kBmpFileHeaderSize = 14;
constexpr uint32_t kBmpInfoHeaderSize = 40;

[[noreturn]] void RaiseTooLarge() { RaiseError("PDF image is too large"); }
[[noreturn]] void RaiseBadSize() { RaiseError("PDF image has an invalid size"); }
[[noreturn]] void RaiseIncomplete() { RaiseError("PDF image data is incomplete"); }
[[noreturn]] void RaiseColourSpace() { RaiseError("PDF image colour space not supported"); }

// ---------------------------------------------------------------- objects

// An integer entry; integral reals are accepted, anything else gives def.
int64_t IntOf(QPDFObjectHandle obj, int64_t def) {
    if (obj.isInteger()) return obj.getIntValue();
    if (obj.isReal()) {
        const double v = obj.getNumericValue();
        if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15) return static_cast<int64_t>(v);
    }
    return def;
}

bool BoolOf(QPDFObjectHandle obj, bool def) { return obj.isBool() ? obj.getBoolValue() : def; }

std::string NameOf(QPDFObjectHandle obj) { return obj.isName() ? obj.getName() : std::string(); }

std::string CanonicalFilter(const std::string& name) {
    if (name == "/AHx") return "/ASCIIHexDecode";
    if (name == "/A85") return "/ASCII85Decode";
    if (name == "/LZW") return "/LZWDecode";
    if (name == "/Fl") return "/FlateDecode";
    if (name == "/RL") return "/RunLengthDecode";
    if (name == "/CCF") return "/CCITTFaxDecode";
    if (name == "/DCT") return "/DCTDecode";
    return name;
}

struct TFilter {
    std::string name;
    QPDFObjectHandle parms;
};

std::vector<TFilter> FiltersOf(QPDFObjectHandle dict) {
    std::vector<TFilter> out;
    QPDFObjectHandle f = dict.getKey("/Filter");
    QPDFObjectHandle p = dict.getKey("/DecodeParms");
    if (f.isNull()) return out;
    if (f.isName()) {
        out.push_back({CanonicalFilter(f.getName()), p.isArray() ? p.getArrayItem(0) : p});
        return out;
    }
    if (!f.isArray()) RaiseError("PDF image filter not supported");
    const int n = f.getArrayNItems();
    for (int i = 0; i < n; ++i) {
        QPDFObjectHandle item = f.getArrayItem(i);
        if (!item.isName()) RaiseError("PDF image filter not supported");
        QPDFObjectHandle parms = p.isArray() ? p.getArrayItem(i) : (n == 1 ? p : QPDFObjectHandle::newNull());
        out.push_back({CanonicalFilter(item.getName()), parms});
    }
    return out;
}

// Collects piped bytes up to a cap. Reaching the cap stops the producer (by
// an exception that qpdf turns into an unsuccessful pipe), so a small
// compressed stream can never expand into unbounded memory.
class TCappedSink : public Pipeline {
public:
    explicit TCappedSink(size_t cap) : Pipeline("kavrin capped sink", nullptr), FCap(cap) {}
    void write(unsigned char const* data, size_t len) override {
        const size_t room = FCap - FData.size();
        if (len > room) {
            FData.insert(FData.end(), data, data + room);
            FFull = true;
            throw std::length_error("capped");
        }
        FData.insert(FData.end(), data, data + len);
    }
    void finish() override {}

    std::vector<uint8_t> FData;
    bool FFull = false;

private:
    size_t FCap;
};

// The stream's data with qpdf's decodable filters applied. `Applied` says
// whether qpdf could undo every filter of the chain; when not, the bytes are
// the raw ones.
struct TPiped {
    std::vector<uint8_t> data;
    bool full = false;
    bool ok = false;
};

TPiped PipeDecoded(QPDFObjectHandle stream, size_t cap) {
    TCappedSink sink(cap);
    bool attempted = false;
    const bool ok = stream.pipeStreamData(&sink, &attempted, 0, qpdf_dl_specialized, true, false);
    if (!attempted && !stream.getDict().getKey("/Filter").isNull()) {
        // qpdf knew no way to undo a filter in the chain.
        const auto filters = FiltersOf(stream.getDict());
        for (const auto& f : filters) {
            if (f.name != "/ASCIIHexDecode" && f.name != "/ASCII85Decode" && f.name != "/LZWDecode" &&
                f.name != "/FlateDecode" && f.name != "/RunLengthDecode")
                RaiseError("PDF image filter not supported: " + f.name.substr(1));
        }
        RaiseError("PDF image filter parameters not supported");
    }
    TPiped out;
    out.full = sink.FFull;
    out.ok = ok || sink.FFull;
    out.data = std::move(sink.FData);
    return out;
}

// The data of an image whose last filter is one the kit decodes itself
// (CCITT, DCT, JBIG2, JPX): the filters before it undone, the last one not.
std::vector<uint8_t> EncodedPayload(QPDF& qpdf, QPDFObjectHandle stream, const std::vector<TFilter>& filters) {
    const std::shared_ptr<Buffer> raw = stream.getRawStreamData();
    const uint8_t* bytes = raw ? raw->getBuffer() : nullptr;
    const size_t size = raw ? raw->getSize() : 0;
    if (filters.size() <= 1) return std::vector<uint8_t>(bytes, bytes + size);
    // Re-wrap the raw bytes in a scratch stream carrying only the leading
    // filters and let qpdf undo them.
    QPDFObjectHandle names = QPDFObjectHandle::newArray();
    QPDFObjectHandle parms = QPDFObjectHandle::newArray();
    for (size_t i = 0; i + 1 < filters.size(); ++i) {
        names.appendItem(QPDFObjectHandle::newName(filters[i].name));
        QPDFObjectHandle p = filters[i].parms;
        parms.appendItem(p.isDictionary() ? p : QPDFObjectHandle::newNull());
    }
    QPDFObjectHandle scratch = qpdf.newStream();
    scratch.replaceStreamData(std::string(reinterpret_cast<const char*>(bytes), size), names, parms);
    TPiped piped = PipeDecoded(scratch, DecodedCap());
    if (piped.full) RaiseTooLarge();
    return std::move(piped.data);
}

// ------------------------------------------------------------ colour model

enum class TFamily { Gray, RGB, CMYK, Indexed };

struct TColour {
    TFamily family = TFamily::Gray;
    int comps = 1;                 // samples per pixel
    std::vector<uint8_t> palette;  // Indexed: RGB triples, hival + 1 of them
};

TFamily DeviceFamily(const std::string& name, bool& known) {
    known = true;
    if (name == "/DeviceGray" || name == "/G" || name == "/CalGray") return TFamily::Gray;
    if (name == "/DeviceRGB" || name == "/RGB" || name == "/CalRGB") return TFamily::RGB;
    if (name == "/DeviceCMYK" || name == "/CMYK") return TFamily::CMYK;
    known = false;
    return TFamily::Gray;
}

int CompsOf(TFamily f) { return f == TFamily::RGB ? 3 : f == TFamily::CMYK ? 4 : 1; }

uint8_t Mul255(int a, int b) { return static_cast<uint8_t>((a * b + 127) / 255); }

void CmykToRgb(uint8_t c, uint8_t m, uint8_t y, uint8_t k, uint8_t* rgb) {
    rgb[0] = Mul255(255 - c, 255 - k);
    rgb[1] = Mul255(255 - m, 255 - k);
    rgb[2] = Mul255(255 - y, 255 - k);
}

// A colour space without the Indexed layer.
TFamily BaseFamily(QPDFObjectHandle cs, int depth) {
    if (depth > 4) RaiseColourSpace();
    bool known = false;
    if (cs.isName()) {
        const TFamily f = DeviceFamily(cs.getName(), known);
        if (known) return f;
        RaiseColourSpace();
    }
    if (cs.isArray() && cs.getArrayNItems() >= 1) {
        const std::string head = NameOf(cs.getArrayItem(0));
        if (head == "/CalGray" || head == "/CalRGB") return DeviceFamily(head, known);
        if (head == "/ICCBased") {
            QPDFObjectHandle icc = cs.getArrayItem(1);
            if (icc.isStream()) {
                const int64_t n = IntOf(icc.getDict().getKey("/N"), 0);
                if (n == 1) return TFamily::Gray;
                if (n == 3) return TFamily::RGB;
                if (n == 4) return TFamily::CMYK;
                QPDFObjectHandle alt = icc.getDict().getKey("/Alternate");
                if (!alt.isNull()) return BaseFamily(alt, depth + 1);
            }
        }
    }
    RaiseColourSpace();
}

TColour ResolveColour(QPDFObjectHandle cs) {
    TColour c;
    if (cs.isArray() && cs.getArrayNItems() == 4 && (NameOf(cs.getArrayItem(0)) == "/Indexed" || NameOf(cs.getArrayItem(0)) == "/I")) {
        const TFamily base = BaseFamily(cs.getArrayItem(1), 0);
        const int64_t hival = IntOf(cs.getArrayItem(2), -1);
        if (hival < 0 || hival > 255) RaiseColourSpace();
        const size_t baseComps = static_cast<size_t>(CompsOf(base));
        const size_t needed = static_cast<size_t>(hival + 1) * baseComps;
        std::vector<uint8_t> lookup;
        QPDFObjectHandle table = cs.getArrayItem(3);
        if (table.isString()) {
            const std::string s = table.getStringValue();
            lookup.assign(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), needed)));
        } else if (table.isStream()) {
            lookup = PipeDecoded(table, needed).data;
        } else {
            RaiseColourSpace();
        }
        // A short table leaves the entries it lacks black.
        lookup.resize(needed, base == TFamily::CMYK ? 255 : 0);
        c.family = TFamily::Indexed;
        c.comps = 1;
        c.palette.resize(static_cast<size_t>(hival + 1) * 3);
        for (size_t i = 0; i <= static_cast<size_t>(hival); ++i) {
            const uint8_t* e = &lookup[i * baseComps];
            uint8_t* rgb = &c.palette[i * 3];
            if (base == TFamily::Gray) rgb[0] = rgb[1] = rgb[2] = e[0];
            else if (base == TFamily::RGB) std::memcpy(rgb, e, 3);
            else CmykToRgb(e[0], e[1], e[2], e[3], rgb);
        }
        return c;
    }
    c.family = BaseFamily(cs, 0);
    c.comps = CompsOf(c.family);
    return c;
}

// The Decode array as numbers, or empty when absent or malformed.
std::vector<double> DecodeArray(QPDFObjectHandle dict, size_t comps) {
    std::vector<double> out;
    QPDFObjectHandle d = dict.getKey("/Decode");
    if (!d.isArray() || static_cast<size_t>(d.getArrayNItems()) != 2 * comps) return out;
    for (int i = 0; i < d.getArrayNItems(); ++i) {
        QPDFObjectHandle v = d.getArrayItem(i);
        if (!v.isNumber()) return {};
        out.push_back(v.getNumericValue());
    }
    return out;
}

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

size_t RowBytesFor(uint32_t width, int comps, int bpc) {
    const uint64_t bits = CheckedMul<uint64_t>(CheckedMul<uint64_t>(width, static_cast<uint64_t>(comps)), static_cast<uint64_t>(bpc));
    return static_cast<size_t>((bits + 7) / 8);
}

size_t ImageBytes(uint32_t width, uint32_t height, int comps, int bpc) {
    const uint64_t total = CheckedMul<uint64_t>(RowBytesFor(width, comps, bpc), height);
    if (total > DecodedCap()) RaiseTooLarge();
    return static_cast<size_t>(total);
}

uint32_t Dimension(int64_t v) {
    if (v < 1 || v > kMaxDimension) RaiseBadSize();
    return static_cast<uint32_t>(v);
}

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

TLut MakeLut(int bpc, bool indexed, size_t hival, const std::vector<double>& decode, size_t comp) {
    TLut lut{};
    const int bits = bpc == 16 ? 8 : bpc;
    const double maxv = static_cast<double>((1 << bits) - 1);
    const double range = indexed ? maxv : 1.0;
    const double dmin = decode.empty() ? 0.0 : decode[2 * comp];
    const double dmax = decode.empty() ? range : decode[2 * comp + 1];
    for (int s = 0; s <= static_cast<int>(maxv); ++s) {
        const double x = dmin + s * (dmax - dmin) / maxv;
        if (indexed) {
            const double clamped = std::fmin(std::fmax(x, 0.0), static_cast<double>(hival));
            lut.v[s] = static_cast<uint8_t>(Round(clamped));
        } else {
            const double clamped = std::fmin(std::fmax(x, 0.0), 1.0);
            lut.v[s] = static_cast<uint8_t>(Round(clamped * 255.0));
        }
    }
    return lut;
}

// -------------------------------------------------------------------- BMP

void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void Put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }

// The file header and a 40-byte information header (no resolution: a
// document image carries none) at h; the palette follows them.
void PutBmpHeaders(uint8_t* h, uint64_t fileSize, uint64_t offBits, uint32_t width, uint32_t height, int bits,
                   uint64_t imageBytes) {
    h[0] = 'B';
    h[1] = 'M';
    Put32(h + 2, static_cast<uint32_t>(fileSize));
    Put32(h + 10, static_cast<uint32_t>(offBits));
    uint8_t* ih = h + kBmpFileHeaderSize;
    Put32(ih + 0, kBmpInfoHeaderSize);
    Put32(ih + 4, width);
    Put32(ih + 8, height);
    Put16(ih + 12, 1);
    Put16(ih + 14, static_cast<uint16_t>(bits));
    Put32(ih + 20, static_cast<uint32_t>(imageBytes));
}

// Writes a bottom-up BMP file; rowOut(y, row) fills image row y (0 = top).
template <typename RowFn>
void WriteBmp(TStream& out, uint32_t width, uint32_t height, int bits, const std::vector<uint8_t>& paletteRgb,
              RowFn rowOut) {
    const uint32_t entries = bits <= 8 ? (1u << bits) : 0;
    const uint64_t stride = ((uint64_t{width} * static_cast<uint64_t>(bits) + 31) / 32) * 4;
    const uint64_t offBits = kBmpFileHeaderSize + kBmpInfoHeaderSize + 4ull * entries;
    const uint64_t fileSize = offBits + stride * height;
    // The BMP reader takes the whole file into one memory block.
    if (fileSize - kBmpFileHeaderSize > kMaxBlockSize) RaiseTooLarge();

    std::vector<uint8_t> head(static_cast<size_t>(offBits), 0);
    PutBmpHeaders(head.data(), fileSize, offBits, width, height, bits, stride * height);
    for (uint32_t i = 0; i < entries; ++i) {
        uint8_t* q = &head[kBmpFileHeaderSize + kBmpInfoHeaderSize + 4 * i];
        if (3 * i + 2 < paletteRgb.size()) {
            q[0] = paletteRgb[3 * i + 2];
            q[1] = paletteRgb[3 * i + 1];
            q[2] = paletteRgb[3 * i];
        }
    }
    auto* mem = dynamic_cast<TMemoryStream*>(&out);
    if (mem && static_cast<size_t>(mem->GetPosition()) == mem->Size()) {
        // Straight into the memory stream's buffer: one allocation, rows
        // written in place, padding left zero.
        std::vector<uint8_t>& bytes = mem->Bytes();
        const size_t start = bytes.size();
        bytes.resize(start + static_cast<size_t>(fileSize));
        std::memcpy(bytes.data() + start, head.data(), head.size());
        uint8_t* rows = bytes.data() + start + head.size();
        for (uint32_t k = 0; k < height; ++k) rowOut(height - 1 - k, rows + k * static_cast<size_t>(stride));
        mem->SetPosition(static_cast<int64_t>(bytes.size()));
        return;
    }
    out.WriteBuffer(head.data(), static_cast<int64_t>(head.size()));
    std::vector<uint8_t> row(static_cast<size_t>(stride), 0);
    for (uint32_t k = 0; k < height; ++k) {
        rowOut(height - 1 - k, row.data());
        out.WriteBuffer(row.data(), static_cast<int64_t>(row.size()));
    }
}

std::vector<uint8_t> BlackWhite() { return {0, 0, 0, 255, 255, 255}; }

std::vector<uint8_t> GreyRamp() {
    std::vector<uint8_t> p(256 * 3);
    for (int i = 0; i < 256; ++i) p[3 * i] = p[3 * i + 1] = p[3 * i + 2] = static_cast<uint8_t>(i);
    return p;
}

// Writes decoded samples in the BMP form their colour space calls for.
void SamplesToBmp(const TSamples& s, const TColour& c, const std::vector<double>& decode, TStream& out) {
    const uint32_t w = s.width;
    const size_t pixels = w;
    auto src = [&](uint32_t y) { return s.data.data() + static_cast<size_t>(y) * s.rowBytes; };
    const size_t bitRowBytes = (pixels + 7) / 8;

    if (c.comps == 1 && s.bpc == 1) {
        // Stored bits as they are: 0 is the first colour.
        std::vector<uint8_t> pal = BlackWhite();
        if (c.family == TFamily::Indexed) {
            pal.assign(6, 0);
            for (size_t i = 0; i < 2; ++i) {
                const size_t e = std::min(i, c.palette.size() / 3 - 1);
                std::memcpy(&pal[3 * i], &c.palette[3 * e], 3);
            }
        }
        WriteBmp(out, w, s.height, 1, pal, [&](uint32_t y, uint8_t* row) { std::memcpy(row, src(y), bitRowBytes); });
        return;
    }
    if (c.family == TFamily::Indexed) {
        const size_t hival = c.palette.size() / 3 - 1;
        const TLut lut = MakeLut(s.bpc, true, hival, decode, 0);
        if (s.bpc == 2 || s.bpc == 4) {
            WriteBmp(out, w, s.height, 4, c.palette, [&](uint32_t y, uint8_t* row) {
                const uint8_t* r = src(y);
                for (size_t x = 0; x < pixels; ++x) {
                    const uint8_t v = lut.v[SampleAt(r, x, s.bpc)] & 15;
                    row[x >> 1] = (x & 1) ? static_cast<uint8_t>(row[x >> 1] | v) : static_cast<uint8_t>(v << 4);
                }
            });
            return;
        }
        if (s.bpc != 8) RaiseColourSpace();
        WriteBmp(out, w, s.height, 8, c.palette, [&](uint32_t y, uint8_t* row) {
            const uint8_t* r = src(y);
            for (size_t x = 0; x < pixels; ++x) row[x] = lut.v[r[x]];
        });
        return;
    }
    if (c.family == TFamily::Gray) {
        const TLut lut = MakeLut(s.bpc, false, 0, decode, 0);
        WriteBmp(out, w, s.height, 8, GreyRamp(), [&](uint32_t y, uint8_t* row) {
            const uint8_t* r = src(y);
            if (s.bpc == 8)
                for (size_t x = 0; x < pixels; ++x) row[x] = lut.v[r[x]];
            else
                for (size_t x = 0; x < pixels; ++x) row[x] = lut.v[SampleAt(r, x, s.bpc)];
        });
        return;
    }
    const int n = c.comps;
    std::vector<TLut> luts;
    for (int i = 0; i < n; ++i) luts.push_back(MakeLut(s.bpc, false, 0, decode, static_cast<size_t>(i)));
    WriteBmp(out, w, s.height, 24, {}, [&](uint32_t y, uint8_t* row) {
        const uint8_t* r = src(y);
        uint8_t v[4];
        uint8_t rgb[3];
        for (size_t x = 0; x < pixels; ++x) {
            if (s.bpc == 8)
                for (int i = 0; i < n; ++i) v[i] = luts[i].v[r[x * n + i]];
            else
                for (int i = 0; i < n; ++i) v[i] = luts[i].v[SampleAt(r, x * n + i, s.bpc)];
            if (n == 4) CmykToRgb(v[0], v[1], v[2], v[3], rgb);
            else std::memcpy(rgb, v, 3);
            row[3 * x] = rgb[2];
            row[3 * x + 1] = rgb[1];
            row[3 * x + 2] = rgb[0];
        }
    });
}

// ------------------------------------------------------------------- CCITT

// The coded data goes out unchanged in a one-strip TIFF whose tags say how
// it is coded, for the TIFF reader's fax codec.
void CcittToTiff(const std::vector<uint8_t>& data, QPDFObjectHandle dict, QPDFObjectHandle parms, TStream& out) {
    if (!parms.isDictionary()) parms = QPDFObjectHandle::newDictionary();
    const int64_t k = IntOf(parms.getKey("/K"), 0);
    const bool byteAlign = BoolOf(parms.getKey("/EncodedByteAlign"), false);
    const bool endOfLine = BoolOf(parms.getKey("/EndOfLine"), false);
    const bool blackIs1 = BoolOf(parms.getKey("/BlackIs1"), false);
    const uint32_t columns = Dimension(IntOf(parms.getKey("/Columns"), IntOf(dict.getKey("/Width"), 1728)));
    int64_t rowsValue = IntOf(dict.getKey("/Height"), 0);
    if (rowsValue <= 0) rowsValue = IntOf(parms.getKey("/Rows"), 0);
    const uint32_t rows = Dimension(rowsValue);
    ImageBytes(columns, rows, 1, 1);
    // Every coded row takes at least one bit.
    if (uint64_t{rows} > uint64_t{data.size()} * 8) RaiseIncomplete();

    uint16_t compression = 0;
    uint32_t t4Options = 0;
    if (k < 0 && !byteAlign) {
        compression = 4;  // Group 4
    } else if (k >= 0 && endOfLine) {
        compression = 3;  // Group 3 with EOL codes; fill bits make them byte-aligned
        t4Options = (k > 0 ? 1u : 0u) | (byteAlign ? 4u : 0u);
    } else if (k == 0 && byteAlign) {
        compression = 2;  // modified Huffman, rows byte-aligned, no EOL codes
    } else {
        RaiseError("PDF CCITT image parameters not supported");
    }
    if (data.size() > kMaxBlockSize) RaiseTooLarge();

    struct TEntry {
        uint16_t tag, type;
        uint32_t value;
    };
    std::vector<TEntry> entries = {
        {256, 4, columns},
        {257, 4, rows},
        {258, 3, 1},
        {259, 3, compression},
        // Coded black runs decode as 1s: white-is-zero unless the document
        // says its black is 1.
        {262, 3, blackIs1 ? 1u : 0u},
        {273, 4, 0},  // strip offset, set below
        {277, 3, 1},
        {278, 4, rows},
        {279, 4, static_cast<uint32_t>(data.size())},
    };
    if (compression == 3) entries.push_back({292, 4, t4Options});
    const uint32_t ifdSize = 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    const uint32_t dataOffset = 8 + ifdSize;
    entries[5].value = dataOffset;

    std::vector<uint8_t> head(dataOffset, 0);
    head[0] = 'I';
    head[1] = 'I';
    Put16(&head[2], 42);
    Put32(&head[4], 8);
    Put16(&head[8], static_cast<uint16_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* e = &head[10 + 12 * i];
        Put16(e, entries[i].tag);
        Put16(e + 2, entries[i].type);
        Put32(e + 4, 1);
        if (entries[i].type == 3) Put16(e + 8, static_cast<uint16_t>(entries[i].value));
        else Put32(e + 8, entries[i].value);
    }
    out.WriteBuffer(head.data(), static_cast<int64_t>(head.size()));
    if (!data.empty()) out.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
}

// -------------------------------------------------------------------- DCT

struct TJpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

extern "C" void JpegErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<TJpegError*>(cinfo->err);
    cinfo->err->format_message(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings (a truncated scan, say) are not errors: the decoder pads.
extern "C" void JpegQuiet(j_common_ptr, int) {}

// Where decoded JPEG rows go. The decoder's error jump may cross these
// calls' callers, so they never throw: a refusal is a null pointer.
class TJpegTarget {
public:
    virtual ~TJpegTarget() = default;
    virtual uint8_t* Prepare(uint32_t width, uint32_t height, int comps) noexcept = 0;
    virtual uint8_t* RowPtr(uint32_t y) noexcept = 0;
    virtual void RowDone(uint32_t) noexcept {}
};

// Rows into a TSamples buffer.
class TSamplesTarget : public TJpegTarget {
public:
    explicit TSamplesTarget(TSamples& s) : FSamples(s) {}
    uint8_t* Prepare(uint32_t width, uint32_t height, int comps) noexcept override {
        FSamples.width = width;
        FSamples.height = height;
        FSamples.comps = comps;
        FSamples.bpc = 8;
        FSamples.rowBytes = static_cast<size_t>(width) * static_cast<size_t>(comps);
        try {
            FSamples.data.resize(FSamples.rowBytes * height);
        } catch (...) {
            return nullptr;
        }
        return FSamples.data.data();
    }
    uint8_t* RowPtr(uint32_t y) noexcept override { return FSamples.data.data() + y * FSamples.rowBytes; }

private:
    TSamples& FSamples;
};

// Plain C-style body: nothing with a destructor lives in this frame, so the
// decoder's error jump skips no cleanup. false with a message on failure.
bool DecodeJpeg(const uint8_t* data, size_t size, int64_t colorTransform, TJpegTarget& target, std::string& error) {
    jpeg_decompress_struct cinfo;
    TJpegError jerr;
    cinfo.err = jpeg_std_error(&jerr.mgr);
    jerr.mgr.error_exit = JpegErrorExit;
    jerr.mgr.emit_message = JpegQuiet;
    jerr.message[0] = 0;
    if (setjmp(jerr.jump)) {
        jpeg_destroy_decompress(&cinfo);
        error = jerr.message;
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, const_cast<unsigned char*>(data), static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    const int comps = cinfo.num_components;
    if (comps == 3 && colorTransform == 0) cinfo.jpeg_color_space = JCS_RGB;
    if (comps == 3 && colorTransform == 1) cinfo.jpeg_color_space = JCS_YCbCr;
    if (comps == 4 && colorTransform == 0) cinfo.jpeg_color_space = JCS_CMYK;
    if (comps == 4 && colorTransform == 1) cinfo.jpeg_color_space = JCS_YCCK;
    cinfo.out_color_space = comps == 1 ? JCS_GRAYSCALE : comps == 3 ? JCS_RGB : JCS_CMYK;
    const bool sizeOk = (comps == 1 || comps == 3 || comps == 4) && cinfo.image_width >= 1 &&
                        cinfo.image_height >= 1 && cinfo.image_width <= kMaxDimension &&
                        cinfo.image_height <= kMaxDimension &&
                        uint64_t{cinfo.image_width} * cinfo.image_height * static_cast<uint64_t>(comps) <= DecodedCap();
    if (!sizeOk || !target.Prepare(cinfo.image_width, cinfo.image_height, comps)) {
        jpeg_destroy_decompress(&cinfo);
        error = sizeOk ? "refused" : "image size or components not supported";
        return false;
    }
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
        const uint32_t y = cinfo.output_scanline;
        JSAMPROW row = target.RowPtr(y);
        jpeg_read_scanlines(&cinfo, &row, 1);
        target.RowDone(y);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// Rows straight into a BMP file in a memory stream, for grey and RGB images
// that need no Decode mapping: no intermediate copy of the image.
class TBmpTarget : public TJpegTarget {
public:
    TBmpTarget(TMemoryStream& out, int wantComps) : FOut(out), FWantComps(wantComps) {}
    uint8_t* Prepare(uint32_t width, uint32_t height, int comps) noexcept override {
        if (comps != FWantComps || (comps != 1 && comps != 3)) return nullptr;
        const int bits = comps == 1 ? 8 : 24;
        FStride = ((size_t{width} * static_cast<size_t>(bits) + 31) / 32) * 4;
        FWidth = width;
        FHeight = height;
        FComps = comps;
        const uint32_t entries = comps == 1 ? 256 : 0;
        const size_t offBits = kBmpFileHeaderSize + kBmpInfoHeaderSize + 4 * size_t{entries};
        const uint64_t fileSize = offBits + uint64_t{FStride} * height;
        if (fileSize - kBmpFileHeaderSize > kMaxBlockSize) return nullptr;
        std::vector<uint8_t>& bytes = FOut.Bytes();
        const size_t start = bytes.size();
        try {
            bytes.resize(start + static_cast<size_t>(fileSize));
        } catch (...) {
            return nullptr;
        }
        uint8_t* h = bytes.data() + start;
        PutBmpHeaders(h, fileSize, offBits, width, height, bits, uint64_t{FStride} * height);
        uint8_t* ih = h + kBmpFileHeaderSize;
        for (uint32_t i = 0; i < entries; ++i) {
            uint8_t* q = ih + kBmpInfoHeaderSize + 4 * i;
            q[0] = q[1] = q[2] = static_cast<uint8_t>(i);
        }
        FRows = h + offBits;
        FEnd = bytes.size();
        return FRows;
    }
    uint8_t* RowPtr(uint32_t y) noexcept override { return FRows + (FHeight - 1 - y) * FStride; }
    void RowDone(uint32_t y) noexcept override {
        if (FComps != 3) return;
        uint8_t* p = RowPtr(y);
        for (uint32_t x = 0; x < FWidth; ++x, p += 3) std::swap(p[0], p[2]);
    }
    void Commit() { FOut.SetPosition(static_cast<int64_t>(FEnd)); }

private:
    TMemoryStream& FOut;
    int FWantComps;
    int FComps = 0;
    size_t FStride = 0;
    uint32_t FWidth = 0;
    uint32_t FHeight = 0;
    uint8_t* FRows = nullptr;
    size_t FEnd = 0;
};

// ------------------------------------------------------------------ JBIG2

// jbig2dec's memory goes through this allocator, which refuses to exceed
// the kit's decoding cap.
struct TJbig2Allocator {
    Jbig2Allocator base;  // first, so the library's pointer is ours
    size_t used = 0;
};

constexpr size_t kAllocHeader = 16;

extern "C" void* Jbig2Alloc(Jbig2Allocator* a, size_t size) {
    auto* self = reinterpret_cast<TJbig2Allocator*>(a);
    if (size > DecodedCap() || self->used + size > DecodedCap()) return nullptr;
    auto* p = static_cast<uint8_t*>(std::malloc(size + kAllocHeader));
    if (!p) return nullptr;
    std::memcpy(p, &size, sizeof size);
    self->used += size;
    return p + kAllocHeader;
}

extern "C" void Jbig2Free(Jbig2Allocator* a, void* q) {
    if (!q) return;
    auto* self = reinterpret_cast<TJbig2Allocator*>(a);
    uint8_t* p = static_cast<uint8_t*>(q) - kAllocHeader;
    size_t size;
    std::memcpy(&size, p, sizeof size);
    self->used -= size;
    std::free(p);
}

extern "C" void* Jbig2Realloc(Jbig2Allocator* a, void* q, size_t size) {
    if (!q) return Jbig2Alloc(a, size);
    auto* self = reinterpret_cast<TJbig2Allocator*>(a);
    uint8_t* p = static_cast<uint8_t*>(q) - kAllocHeader;
    size_t old;
    std::memcpy(&old, p, sizeof old);
    if (size > DecodedCap() || self->used - old + size > DecodedCap()) return nullptr;
    auto* np = static_cast<uint8_t*>(std::realloc(p, size + kAllocHeader));
    if (!np) return nullptr;
    std::memcpy(np, &size, sizeof size);
    self->used = self->used - old + size;
    return np + kAllocHeader;
}

extern "C" void Jbig2Message(void* data, const char* msg, Jbig2Severity severity, uint32_t) {
    if (severity == JBIG2_SEVERITY_FATAL && data && msg) *static_cast<std::string*>(data) = msg;
}

struct TJbig2Session {
    TJbig2Allocator alloc{{Jbig2Alloc, Jbig2Free, Jbig2Realloc}, 0};
    std::string error;
    Jbig2GlobalCtx* global = nullptr;
    Jbig2Ctx* ctx = nullptr;
    Jbig2Image* page = nullptr;
    ~TJbig2Session() {
        if (page) jbig2_release_page(ctx, page);
        if (ctx) jbig2_ctx_free(ctx);
        if (global) jbig2_global_ctx_free(global);
    }
};

// JBIG2 marks black with 1; the image as the document stores it has 0 for
// black, like every other 1-bit grey image, so the bits are flipped.
TSamples DecodeJbig2(const std::vector<uint8_t>& data, QPDFObjectHandle parms) {
    TJbig2Session s;
    if (parms.isDictionary()) {
        QPDFObjectHandle g = parms.getKey("/JBIG2Globals");
        if (g.isStream()) {
            TPiped piped = PipeDecoded(g, DecodedCap());
            if (piped.full) RaiseTooLarge();
            Jbig2Ctx* gctx = jbig2_ctx_new(&s.alloc.base, JBIG2_OPTIONS_EMBEDDED, nullptr, Jbig2Message, &s.error);
            if (!gctx) RaiseError("PDF JBIG2 image cannot be decoded");
            jbig2_data_in(gctx, piped.data.data(), piped.data.size());
            s.global = jbig2_make_global_ctx(gctx);
        }
    }
    s.ctx = jbig2_ctx_new(&s.alloc.base, JBIG2_OPTIONS_EMBEDDED, s.global, Jbig2Message, &s.error);
    if (!s.ctx) RaiseError("PDF JBIG2 image cannot be decoded");
    jbig2_data_in(s.ctx, data.data(), data.size());
    jbig2_complete_page(s.ctx);
    s.page = jbig2_page_out(s.ctx);
    if (!s.page) RaiseError("PDF JBIG2 image cannot be decoded" + (s.error.empty() ? std::string() : ": " + s.error));
    TSamples out;
    out.width = Dimension(s.page->width);
    out.height = Dimension(s.page->height);
    out.comps = 1;
    out.bpc = 1;
    out.rowBytes = (out.width + 7) / 8;
    out.data.resize(ImageBytes(out.width, out.height, 1, 1));
    for (uint32_t y = 0; y < out.height; ++y) {
        const uint8_t* r = s.page->data + static_cast<size_t>(y) * s.page->stride;
        uint8_t* d = out.data.data() + static_cast<size_t>(y) * out.rowBytes;
        for (size_t i = 0; i < out.rowBytes; ++i) d[i] = static_cast<uint8_t>(~r[i]);
    }
    return out;
}

// -------------------------------------------------------------------- JPX

struct TOpjSource {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

extern "C" OPJ_SIZE_T OpjRead(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* s = static_cast<TOpjSource*>(user);
    if (s->pos >= s->size) return static_cast<OPJ_SIZE_T>(-1);
    const size_t k = std::min(n, s->size - s->pos);
    std::memcpy(buffer, s->data + s->pos, k);
    s->pos += k;
    return k;
}

extern "C" OPJ_OFF_T OpjSkip(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<TOpjSource*>(user);
    if (n < 0) {
        const size_t back = std::min(s->pos, static_cast<size_t>(-n));
        s->pos -= back;
        return -static_cast<OPJ_OFF_T>(back);
    }
    const size_t k = std::min(static_cast<size_t>(n), s->size - s->pos);
    s->pos += k;
    return static_cast<OPJ_OFF_T>(k);
}

extern "C" OPJ_BOOL OpjSeek(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<TOpjSource*>(user);
    if (n < 0 || static_cast<uint64_t>(n) > s->size) return OPJ_FALSE;
    s->pos = static_cast<size_t>(n);
    return OPJ_TRUE;
}

extern "C" void OpjQuiet(const char*, void*) {}

struct TOpjSession {
    opj_stream_t* stream = nullptr;
    opj_codec_t* codec = nullptr;
    opj_image_t* image = nullptr;
    ~TOpjSession() {
        if (image) opj_image_destroy(image);
        if (codec) opj_destroy_codec(codec);
        if (stream) opj_stream_destroy(stream);
    }
};

uint8_t JpxTo8(int32_t v, const opj_image_comp_t& c) {
    int64_t x = v;
    if (c.sgnd) x += int64_t{1} << (c.prec - 1);
    const int64_t maxv = (int64_t{1} << c.prec) - 1;
    x = std::clamp<int64_t>(x, 0, maxv);
    if (c.prec > 8) return static_cast<uint8_t>(x >> (c.prec - 8));
    return static_cast<uint8_t>((x * 255 + maxv / 2) / maxv);
}

// Decodes to 8-bit samples; sets `family` from the codestream when the
// document names no colour space.
TSamples DecodeJpx(const std::vector<uint8_t>& data, bool& cmyk) {
    if (data.size() < 4) RaiseIncomplete();
    const bool rawCodestream = data[0] == 0xFF && data[1] == 0x4F && data[2] == 0xFF && data[3] == 0x51;
    TOpjSource src{data.data(), data.size(), 0};
    TOpjSession s;
    s.stream = opj_stream_default_create(OPJ_TRUE);
    s.codec = opj_create_decompress(rawCodestream ? OPJ_CODEC_J2K : OPJ_CODEC_JP2);
    if (!s.stream || !s.codec) RaiseError("PDF JPX image cannot be decoded");
    opj_stream_set_user_data(s.stream, &src, nullptr);
    opj_stream_set_user_data_length(s.stream, data.size());
    opj_stream_set_read_function(s.stream, OpjRead);
    opj_stream_set_skip_function(s.stream, OpjSkip);
    opj_stream_set_seek_function(s.stream, OpjSeek);
    opj_set_error_handler(s.codec, OpjQuiet, nullptr);
    opj_set_warning_handler(s.codec, OpjQuiet, nullptr);
    opj_set_info_handler(s.codec, OpjQuiet, nullptr);
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    if (!opj_setup_decoder(s.codec, &params) || !opj_read_header(s.stream, s.codec, &s.image) || !s.image)
        RaiseError("PDF JPX image cannot be decoded");
    const uint32_t w = Dimension(int64_t{s.image->x1} - s.image->x0);
    const uint32_t h = Dimension(int64_t{s.image->y1} - s.image->y0);
    const uint32_t nc = s.image->numcomps;
    if (nc < 1 || nc > 4) RaiseColourSpace();
    // openjpeg holds every component as 32-bit integers.
    if (uint64_t{w} * h * nc * 4 > DecodedCap()) RaiseTooLarge();
    if (!opj_decode(s.codec, s.stream, s.image) || !opj_end_decompress(s.codec, s.stream))
        RaiseError("PDF JPX image cannot be decoded");
    for (uint32_t i = 0; i < nc; ++i) {
        const opj_image_comp_t& c = s.image->comps[i];
        if (c.w != w || c.h != h || !c.data || c.prec < 1 || c.prec > 31) RaiseError("PDF JPX image layout not supported");
    }
    // Colour components only; an alpha channel is dropped.
    int colour = nc >= 3 ? 3 : 1;
    if (nc == 4 && (cmyk || s.image->color_space == OPJ_CLRSPC_CMYK) && !s.image->comps[3].alpha) colour = 4;
    cmyk = colour == 4;
    const bool ycc = s.image->color_space == OPJ_CLRSPC_SYCC && colour == 3;
    TSamples out;
    out.width = w;
    out.height = h;
    out.comps = colour;
    out.bpc = 8;
    out.rowBytes = static_cast<size_t>(w) * static_cast<size_t>(colour);
    out.data.resize(ImageBytes(w, h, colour, 8));
    const size_t pixels = static_cast<size_t>(w) * h;
    for (size_t p = 0; p < pixels; ++p) {
        uint8_t* d = out.data.data() + p * static_cast<size_t>(colour);
        for (int i = 0; i < colour; ++i) d[i] = JpxTo8(s.image->comps[i].data[p], s.image->comps[i]);
        if (ycc) {
            const double y = d[0], cb = d[1] - 128.0, cr = d[2] - 128.0;
            const double rgb[3] = {y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb};
            for (int i = 0; i < 3; ++i) d[i] = static_cast<uint8_t>(Round(std::fmin(std::fmax(rgb[i], 0.0), 255.0)));
        }
    }
    return out;
}

}  // namespace

// =================================================================== kit

struct TPdfKit::TImpl {
    // Declaration order is destruction order in reverse: handles go before
    // the document, the document before the bytes it was parsed from.
    std::vector<char> bytes;
    std::unique_ptr<QPDF> qpdf;
    std::vector<QPDFObjectHandle> pages;
    std::vector<QPDFObjectHandle> images;
    std::set<QPDFObjGen> seenImages;
    std::set<QPDFObjGen> seenForms;
    int32_t selectedImage = 0;  // 1-based, 0 = none
    int32_t currentPage = 1;    // 1-based

    void Collect(QPDFObjectHandle resources, int depth) {
        if (!resources.isDictionary()) return;
        QPDFObjectHandle xobjects = resources.getKey("/XObject");
        if (!xobjects.isDictionary()) return;
        for (const std::string& key : xobjects.getKeys()) {
            QPDFObjectHandle obj = xobjects.getKey(key);
            if (!obj.isStream()) continue;
            QPDFObjectHandle dict = obj.getDict();
            const std::string subtype = NameOf(dict.getKey("/Subtype"));
            if (subtype == "/Image") {
                if (seenImages.insert(obj.getObjGen()).second) images.push_back(obj);
            } else if (subtype == "/Form" && depth < kMaxFormDepth) {
                if (seenForms.insert(obj.getObjGen()).second) Collect(dict.getKey("/Resources"), depth + 1);
            }
        }
    }

    QPDFObjectHandle Selected() const {
        if (selectedImage < 1 || static_cast<size_t>(selectedImage) > images.size()) RaiseError("No PDF image selected");
        return images[static_cast<size_t>(selectedImage) - 1];
    }

    void Save(TStream& out) {
        QPDFObjectHandle stream = Selected();
        QPDFObjectHandle dict = stream.getDict();
        const std::vector<TFilter> filters = FiltersOf(dict);
        const std::string last = filters.empty() ? std::string() : filters.back().name;
        QPDFObjectHandle lastParms = filters.empty() ? QPDFObjectHandle::newNull() : filters.back().parms;
        const bool mask = BoolOf(dict.getKey("/ImageMask"), false);

        if (last == "/CCITTFaxDecode") {
            CcittToTiff(EncodedPayload(*qpdf, stream, filters), dict, lastParms, out);
            return;
        }

        TColour colour;
        QPDFObjectHandle cs = dict.getKey("/ColorSpace");
        const bool haveColour = !mask && !cs.isNull();
        if (haveColour) colour = ResolveColour(cs);
        else if (!mask && last != "/JPXDecode") RaiseColourSpace();

        TSamples samples;
        std::vector<double> decode;
        if (last == "/DCTDecode") {
            const std::vector<uint8_t> payload = EncodedPayload(*qpdf, stream, filters);
            const int64_t transform = lastParms.isDictionary() ? IntOf(lastParms.getKey("/ColorTransform"), -1) : -1;
            std::string error;
            // Grey or RGB without a Decode array go straight into the file.
            auto* mem = dynamic_cast<TMemoryStream*>(&out);
            if (mem && static_cast<size_t>(mem->GetPosition()) == mem->Size() && !mask &&
                (colour.family == TFamily::Gray || colour.family == TFamily::RGB) &&
                DecodeArray(dict, static_cast<size_t>(colour.comps)).empty()) {
                const size_t start = mem->Size();
                TBmpTarget direct(*mem, colour.comps);
                if (DecodeJpeg(payload.data(), payload.size(), transform, direct, error)) {
                    direct.Commit();
                    return;
                }
                mem->SetSize(start);
                if (error != "refused") RaiseError("PDF DCT image cannot be decoded: " + error);
            }
            TSamplesTarget target(samples);
            if (!DecodeJpeg(payload.data(), payload.size(), transform, target, error))
                RaiseError("PDF DCT image cannot be decoded: " + error);
            if (mask || colour.family == TFamily::Indexed || colour.comps != samples.comps) {
                if (colour.family != TFamily::Indexed || samples.comps != 1) {
                    colour = TColour{};
                    colour.family = samples.comps == 1 ? TFamily::Gray : samples.comps == 3 ? TFamily::RGB : TFamily::CMYK;
                    colour.comps = samples.comps;
                }
            }
            decode = DecodeArray(dict, static_cast<size_t>(colour.comps));
        } else if (last == "/JBIG2Decode") {
            samples = DecodeJbig2(EncodedPayload(*qpdf, stream, filters), lastParms);
            if (colour.family != TFamily::Indexed) colour = TColour{};
        } else if (last == "/JPXDecode") {
            bool cmyk = haveColour && colour.family == TFamily::CMYK;
            samples = DecodeJpx(EncodedPayload(*qpdf, stream, filters), cmyk);
            if (!(haveColour && colour.family == TFamily::Indexed && samples.comps == 1)) {
                colour = TColour{};
                colour.family = samples.comps == 1 ? TFamily::Gray : cmyk ? TFamily::CMYK : TFamily::RGB;
                colour.comps = samples.comps;
            }
            // The codestream's own sample ranges stand; Decode is not applied.
        } else {
            samples.width = Dimension(IntOf(dict.getKey("/Width"), 0));
            samples.height = Dimension(IntOf(dict.getKey("/Height"), 0));
            samples.comps = mask ? 1 : colour.comps;
            samples.bpc = mask ? 1 : static_cast<int>(IntOf(dict.getKey("/BitsPerComponent"), 0));
            if (samples.bpc != 1 && samples.bpc != 2 && samples.bpc != 4 && samples.bpc != 8 && samples.bpc != 16)
                RaiseError("PDF image bit depth not supported");
            if (colour.family == TFamily::Indexed && samples.bpc == 16) RaiseColourSpace();
            samples.rowBytes = RowBytesFor(samples.width, samples.comps, samples.bpc);
            const size_t needed = ImageBytes(samples.width, samples.height, samples.comps, samples.bpc);
            TPiped piped = PipeDecoded(stream, needed);
            if (piped.data.size() < needed) RaiseIncomplete();
            samples.data = std::move(piped.data);
            decode = DecodeArray(dict, static_cast<size_t>(samples.comps));
        }
        SamplesToBmp(samples, colour, decode, out);
    }

    int32_t Reverse() {
        QPDFObjectHandle dict = Selected().getDict();
        QPDFObjectHandle d = dict.getKey("/Decode");
        if (!d.isArray()) return 0;
        size_t comps = 1;
        if (!BoolOf(dict.getKey("/ImageMask"), false)) {
            QPDFObjectHandle cs = dict.getKey("/ColorSpace");
            if (!cs.isNull()) {
                try {
                    comps = static_cast<size_t>(ResolveColour(cs).comps);
                } catch (const EKavrin&) {
                    return 0;
                }
            }
        }
        const std::vector<double> values = DecodeArray(dict, comps);
        if (values.empty()) return 0;
        for (size_t i = 0; i < values.size(); i += 2)
            if (values[i] != 1.0 || values[i + 1] != 0.0) return 0;
        // Every pair inverts: record the flip in our copy of the document.
        QPDFObjectHandle flipped = QPDFObjectHandle::newArray();
        for (size_t i = 0; i < comps; ++i) {
            flipped.appendItem(QPDFObjectHandle::newInteger(0));
            flipped.appendItem(QPDFObjectHandle::newInteger(1));
        }
        dict.replaceKey("/Decode", flipped);
        return 1;
    }

    QPDFObjectHandle Page() const {
        if (pages.empty()) return QPDFObjectHandle::newNull();
        return pages[static_cast<size_t>(currentPage) - 1];
    }

    // MediaBox width or height; the box may name any two opposite corners.
    double MediaBoxExtent(int axis) const {
        QPDFObjectHandle page = Page();
        const double fallback = axis == 0 ? kDefaultPageWidth : kDefaultPageHeight;
        if (!page.isDictionary()) return fallback;
        QPDFObjectHandle box = QPDFPageObjectHelper(page).getAttribute("/MediaBox", false);
        if (!box.isArray() || box.getArrayNItems() != 4) return fallback;
        for (int i = 0; i < 4; ++i)
            if (!box.getArrayItem(i).isNumber()) return fallback;
        return std::fabs(box.getArrayItem(2 + axis).getNumericValue() - box.getArrayItem(axis).getNumericValue());
    }
};

namespace {

// qpdf's own failures become ours; ours pass as they are.
template <typename Fn>
auto Guarded(Fn fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const EKavrin&) {
        throw;
    } catch (const std::bad_alloc&) {
        RaiseError("Out of memory");
    } catch (const std::exception& e) {
        RaiseError(std::string("PDF error: ") + e.what());
    }
}

}  // namespace

TPdfKit::TPdfKit() : FImpl(std::make_unique<TImpl>()) {}
TPdfKit::~TPdfKit() = default;

int32_t TPdfKit::LoadFromStream(TStream& stream) {
    const int64_t position = stream.GetPosition();
    const int64_t size = stream.GetSize();
    const int64_t length = size > position ? size - position : 0;
    if (static_cast<uint64_t>(length) > kMaxBlockSize) RaiseError("PDF document is too large");
    gDecodedCap = std::min(kMaxDecodedBytes, DecodeBudget(static_cast<uint64_t>(length)));

    auto impl = std::make_unique<TImpl>();
    impl->bytes.resize(static_cast<size_t>(length));
    const int64_t got = length ? stream.Read(impl->bytes.data(), length) : 0;
    impl->bytes.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    try {
        impl->qpdf = std::make_unique<QPDF>();
        impl->qpdf->setSuppressWarnings(true);
        impl->qpdf->processMemoryFile("PDF document", impl->bytes.data(), impl->bytes.size(), "");
        impl->pages = impl->qpdf->getAllPages();
    } catch (const QPDFExc& e) {
        if (e.getErrorCode() == qpdf_e_password) RaiseError("PDF document is protected by a password");
        return 0;  // not a document we can read: the blank one stays
    } catch (const std::bad_alloc&) {
        RaiseError("Out of memory");
    } catch (const std::exception&) {
        return 0;
    }
    FImpl = std::move(impl);
    return 1;
}

int32_t TPdfKit::FindImages() {
    if (!FImpl->qpdf) return 0;
    return Guarded([&] {
        const size_t before = FImpl->images.size();
        for (QPDFObjectHandle& page : FImpl->pages) {
            if (!page.isDictionary()) continue;
            FImpl->Collect(QPDFPageObjectHelper(page).getAttribute("/Resources", false), 0);
        }
        return CheckedCast<int32_t>(FImpl->images.size() - before);
    });
}

int32_t TPdfKit::ImageCount() const { return static_cast<int32_t>(std::min<size_t>(FImpl->images.size(), INT32_MAX)); }

int32_t TPdfKit::ImageID(int32_t n) const { return n >= 1 && n <= ImageCount() ? n : 0; }

int32_t TPdfKit::SelectImage(int32_t id) {
    if (id < 1 || id > ImageCount()) return 0;
    FImpl->selectedImage = id;
    return 1;
}

int32_t TPdfKit::SaveImageToStream(TStream& stream) {
    Guarded([&] { FImpl->Save(stream); });
    return 1;
}

int32_t TPdfKit::ReverseImage(int32_t) {
    return Guarded([&] { return FImpl->Reverse(); });
}

int32_t TPdfKit::SelectPage(int32_t n) {
    const size_t count = FImpl->qpdf ? FImpl->pages.size() : 1;
    if (n < 1 || static_cast<size_t>(n) > count) return 0;
    FImpl->currentPage = n;
    return 1;
}

int32_t TPdfKit::PageRotation() const {
    return Guarded([&]() -> int32_t {
        QPDFObjectHandle page = FImpl->Page();
        if (!page.isDictionary()) return 0;
        // Only the page's own entry counts; values outside 32 bits or
        // fractional ones are no rotation.
        const int64_t r = IntOf(page.getKey("/Rotate"), 0);
        return r >= INT32_MIN && r <= INT32_MAX ? static_cast<int32_t>(r) : 0;
    });
}

double TPdfKit::PageWidth() const {
    return Guarded([&] { return FImpl->MediaBoxExtent(0); });
}

double TPdfKit::PageHeight() const {
    return Guarded([&] { return FImpl->MediaBoxExtent(1); });
}

int32_t TPdfKit::ImageHorizontalResolution() const { return 0; }
int32_t TPdfKit::ImageVerticalResolution() const { return 0; }

}  // namespace kavrin

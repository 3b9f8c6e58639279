// Stream filters and colour conversion for the PDF kit: reading dictionary
// entries, undoing the general-purpose filters through qpdf behind a byte
// cap, resolving colour spaces (Indexed palettes included) and Decode
// arrays, and the sizes of decoded sample buffers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/pdf_parts.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>

#include "platform/checked.h"
#include "platform/rounding.h"

namespace kavrin::pdf {

namespace {

// Process-wide cap on decoded bytes, read through DecodedCap by every capped decode below; it
// outlives any one document until SetDecodedCap sets it again.
uint64_t gDecodedCap = kMaxDecodedBytes;

}  // namespace

uint64_t DecodedCap() { return gDecodedCap; }
void SetDecodedCap(uint64_t cap) { gDecodedCap = cap; }

// ---------------------------------------------------------------- objects

// An integer entry; integral reals are accepted, anything else gives def.
int64_t IntOf(QPDFObjectHandle obj, int64_t def) {
    // Integers pass as they are. A real is accepted only when it is finite, whole and below
    // 9.0e15, which keeps it inside the range of integers a double holds exactly: 3.0 gives 3,
    // while 3.5 or 1e300 give def.
    if (obj.isInteger()) return obj.getIntValue();
    if (obj.isReal()) {
        const double v = obj.getNumericValue();
        if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15) return static_cast<int64_t>(v);
    }
    return def;
}

bool BoolOf(QPDFObjectHandle obj, bool def) { return obj.isBool() ? obj.getBoolValue() : def; }

std::string NameOf(QPDFObjectHandle obj) { return obj.isName() ? obj.getName() : std::string(); }

// Maps the abbreviated filter names to their full names; any other name, including an unknown one,
// comes back unchanged.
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

// Pairs each filter with its parameters. A single name takes the first item of an array of
// parameters. An array of names takes parameters by position, or a lone parameter dictionary only
// when there is exactly one name. Anything else gets null parameters.
std::vector<TFilter> FiltersOf(QPDFObjectHandle dict) {
    std::vector<TFilter> out;
    QPDFObjectHandle f = dict.getKey("/Filter");
    QPDFObjectHandle p = dict.getKey("/DecodeParms");
    if (f.isNull()) return out;
    if (f.isName()) {
        out.push_back({CanonicalFilter(f.getName()), p.isArray() ? p.getArrayItem(0) : p});
        return out;
    }
    // A /Filter that is neither null, a name nor an array of names is refused outright.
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
        // write never leaves FData longer than FCap, so this subtraction cannot wrap. For example,
        // with a cap of 10 and 8 bytes held, writing 5 keeps 2, marks the sink full and throws. A
        // write that exactly fills the cap does not set FFull; only the next non-empty write does.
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

TPiped PipeDecoded(QPDFObjectHandle stream, size_t cap) {
    TCappedSink sink(cap);
    bool attempted = false;
    // Undoes filters up to qpdf's specialized decode level, with warnings suppressed, and reports
    // through attempted whether qpdf could filter at all.
    const bool ok = stream.pipeStreamData(&sink, &attempted, 0, qpdf_dl_specialized, true, false);
    // A full sink stopped the pipeline on purpose (qpdf then reports the
    // filtering as not attempted): the data simply goes on past the cap.
    if (!attempted && !sink.FFull && !stream.getDict().getKey("/Filter").isNull()) {
        // qpdf knew no way to undo a filter in the chain.
        const auto filters = FiltersOf(stream.getDict());
        // When every filter in the chain is one qpdf can undo, the failure must lie in the
        // parameters. Otherwise the first filter it cannot undo is named in the error.
        for (const auto& f : filters) {
            if (f.name != "/ASCIIHexDecode" && f.name != "/ASCII85Decode" && f.name != "/LZWDecode" &&
                f.name != "/FlateDecode" && f.name != "/RunLengthDecode")
                RaiseError("PDF image filter not supported: " + f.name.substr(1));
        }
        RaiseError("PDF image filter parameters not supported");
    }
    TPiped out;
    out.full = sink.FFull;
    // A pipe cut short by the cap still counts as a success; callers look at full or at the data
    // length instead.
    out.ok = ok || sink.FFull;
    out.data = std::move(sink.FData);
    return out;
}

// Returns the stream's bytes with every filter undone except the last one. For example,
// [/ASCII85Decode /DCTDecode] yields the DCT data, while a single filter or none yields the raw
// bytes.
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
        // Only dictionaries are carried over as parameters; any other value becomes null.
        parms.appendItem(p.isDictionary() ? p : QPDFObjectHandle::newNull());
    }
    QPDFObjectHandle scratch = qpdf.newStream();
    scratch.replaceStreamData(std::string(reinterpret_cast<const char*>(bytes), size), names, parms);
    TPiped piped = PipeDecoded(scratch, DecodedCap());
    // Reports a size one past the cap, because the true decoded size is unknown once the sink has
    // filled.
    if (piped.full) RaiseBeyondCap(DecodedCap() + 1);
    return std::move(piped.data);
}

// ------------------------------------------------------------ colour model

TFamily DeviceFamily(const std::string& name, bool& known) {
    // known is cleared for names that are not device or Cal names; Gray is then returned only as a
    // placeholder.
    known = true;
    if (name == "/DeviceGray" || name == "/G" || name == "/CalGray") return TFamily::Gray;
    if (name == "/DeviceRGB" || name == "/RGB" || name == "/CalRGB") return TFamily::RGB;
    if (name == "/DeviceCMYK" || name == "/CMYK") return TFamily::CMYK;
    known = false;
    return TFamily::Gray;
}

int CompsOf(TFamily f) { return f == TFamily::RGB ? 3 : f == TFamily::CMYK ? 4 : 1; }

// Computes a*b/255 rounded to nearest. For example, 128*255 gives (32640+127)/255 = 128.
uint8_t Mul255(int a, int b) { return static_cast<uint8_t>((a * b + 127) / 255); }

// Each RGB channel is its complementary ink times the black complement. For example, c=0 with
// k=255 gives 0, so full black always yields black.
void CmykToRgb(uint8_t c, uint8_t m, uint8_t y, uint8_t k, uint8_t* rgb) {
    rgb[0] = Mul255(255 - c, 255 - k);
    rgb[1] = Mul255(255 - m, 255 - k);
    rgb[2] = Mul255(255 - y, 255 - k);
}

// A colour space without the Indexed layer.
TFamily BaseFamily(QPDFObjectHandle cs, int depth) {
    // Bounds recursion through /Alternate entries, which could otherwise refer back to themselves.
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
                // /N decides the family; any other count falls back to /Alternate when one is
                // present, and raises otherwise.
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
    // Only a four-item array headed /Indexed or /I is a palette; every other form resolves as a
    // base space.
    if (cs.isArray() && cs.getArrayNItems() == 4 && (NameOf(cs.getArrayItem(0)) == "/Indexed" || NameOf(cs.getArrayItem(0)) == "/I")) {
        const TFamily base = BaseFamily(cs.getArrayItem(1), 0);
        const int64_t hival = IntOf(cs.getArrayItem(2), -1);
        // Palette entries are addressed by one byte, so hival must lie in 0..255.
        if (hival < 0 || hival > 255) RaiseColourSpace();
        const size_t baseComps = static_cast<size_t>(CompsOf(base));
        // Bytes of lookup data the palette needs; for example, hival 15 over RGB needs 16*3 = 48.
        const size_t needed = static_cast<size_t>(hival + 1) * baseComps;
        std::vector<uint8_t> lookup;
        QPDFObjectHandle table = cs.getArrayItem(3);
        if (table.isString()) {
            const std::string s = table.getStringValue();
            lookup.assign(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), needed)));
        } else if (table.isStream()) {
            // A stream lookup is decoded only as far as needed.
            lookup = PipeDecoded(table, needed).data;
        } else {
            RaiseColourSpace();
        }
        // A short table leaves the entries it lacks black.
        lookup.resize(needed, base == TFamily::CMYK ? 255 : 0);
        c.family = TFamily::Indexed;
        c.comps = 1;
        // The palette is always stored as RGB triples, whatever the base family.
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
    // Accepted only with exactly two numbers per component; a single non-number discards the whole
    // array.
    if (!d.isArray() || static_cast<size_t>(d.getArrayNItems()) != 2 * comps) return out;
    for (int i = 0; i < d.getArrayNItems(); ++i) {
        QPDFObjectHandle v = d.getArrayItem(i);
        if (!v.isNumber()) return {};
        out.push_back(v.getNumericValue());
    }
    return out;
}

// ----------------------------------------------------------------- samples

size_t RowBytesFor(uint32_t width, int comps, int bpc) {
    // Bits per row are computed with overflow checked, then rounded up to whole bytes. For
    // example, a width of 100 with 3 components at 1 bit is 300 bits, giving 38 bytes.
    const uint64_t bits = CheckedMul<uint64_t>(CheckedMul<uint64_t>(width, static_cast<uint64_t>(comps)), static_cast<uint64_t>(bpc));
    return static_cast<size_t>((bits + 7) / 8);
}

size_t ImageBytes(uint32_t width, uint32_t height, int comps, int bpc) {
    const uint64_t total = CheckedMul<uint64_t>(RowBytesFor(width, comps, bpc), height);
    // Refuses any image whose decoded size would exceed the current cap before memory is
    // committed.
    if (total > DecodedCap()) RaiseBeyondCap(total);
    return static_cast<size_t>(total);
}

uint32_t Dimension(int64_t v) {
    // Accepts only sizes from 1 to kMaxDimension; zero, a negative or an oversized value raises.
    if (v < 1 || v > kMaxDimension) RaiseBadSize();
    return static_cast<uint32_t>(v);
}

// Builds a table mapping each sample value to an output byte through the Decode range. Sixteen-bit
// samples get an 8-bit table. Indexed samples map to palette indices clamped to hival; other
// samples map to 0..1 scaled by 255. For example, at 4 bits with no Decode array, sample 8 gives
// 8/15*255, about 136. With Decode [1 0], sample 0 gives 255.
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

}  // namespace kavrin::pdf

// The PDF kit's document side: qpdf parses the document; the kit lists the
// image XObjects of its pages, answers for pages (rotation, MediaBox) and
// hands the selected image to the part that writes it out as a file:
//   CCITTFaxDecode   a TIFF file (pdf_fax.cpp)
//   everything else  a BMP file of the decoded samples (pdf_bmp.cpp), the
//                    filters undone by qpdf (pdf_filters.cpp) or by the
//                    codecs qpdf lacks (pdf_codecs.cpp)
//
// Every figure the file states (width, height, bits, palette size, data
// length) is checked against fixed limits and against what the data really
// holds before memory is committed; decoders run behind byte caps.
#include "platform/pdf_kit.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "platform/pdf_parts.h"

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/InputSource.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "platform/checked.h"
#include "platform/decode_limits.h"
#include "platform/global_memory.h"

namespace kavrin {

using namespace pdf;

namespace {

// Form XObjects nested deeper than this are not searched for images.
constexpr int kMaxFormDepth = 32;
// Page size of the blank document and of pages without a usable MediaBox:
// US Letter, in points.
constexpr double kDefaultPageWidth = 612.0;
constexpr double kDefaultPageHeight = 792.0;
// Page tree nodes nested deeper than this are not followed.
constexpr int kMaxPageTreeDepth = 64;
// Most pages listed; a document of this many pages is no scan.
constexpr size_t kMaxPages = size_t{1} << 20;

// How much reading qpdf may do for one document. A sound document is read
// about once, plus its image; a damaged one makes qpdf search for object
// ends, stream ends and object headers, and some damage makes it search the
// rest of the file again for every object (hundreds of times the file). The
// budget counts bytes read, with a fixed charge per call so that many tiny
// reads count too, and allows kReadFactor times the document plus a margin.
constexpr uint64_t kReadFactor = 16;
constexpr uint64_t kReadMargin = uint64_t{16} << 20;
constexpr uint64_t kCallCharge = 64;

constexpr char kMsgTooMuchWork[] = "PDF document takes too much work to read";

// The document's bytes for qpdf, metered. Past the budget every call
// throws, so whatever qpdf does with the first failure, it can make no more
// progress and the load ends soon after.
class TMeteredSource : public InputSource {
public:
    TMeteredSource(const std::vector<char>& bytes, uint64_t budget)
        : FBuffer(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())), bytes.size()),
          FSource("PDF document", &FBuffer, false),
          FLeft(budget) {}

    bool Exceeded() const { return FExceeded; }

    qpdf_offset_t findAndSkipNextEOL() override {
        const qpdf_offset_t from = FSource.tell();
        Charge(0);
        const qpdf_offset_t to = FSource.findAndSkipNextEOL();
        Charge(to > from ? static_cast<uint64_t>(to - from) : 0);
        return to;
    }
    std::string const& getName() const override { return FSource.getName(); }
    qpdf_offset_t tell() override { return FSource.tell(); }
    void seek(qpdf_offset_t offset, int whence) override {
        Charge(0);
        FSource.seek(offset, whence);
    }
    void rewind() override { FSource.rewind(); }
    size_t read(char* buffer, size_t length) override {
        Charge(length);
        const size_t got = FSource.read(buffer, length);
        last_offset = FSource.getLastOffset();
        return got;
    }
    void unreadCh(char ch) override { FSource.unreadCh(ch); }

private:
    void Charge(uint64_t bytes) {
        const uint64_t cost = bytes + kCallCharge;
        if (FExceeded || cost > FLeft) {
            FExceeded = true;
            throw std::runtime_error(kMsgTooMuchWork);
        }
        FLeft -= cost;
    }

    Buffer FBuffer;
    BufferInputSource FSource;
    uint64_t FLeft;
    bool FExceeded = false;
};

}  // namespace

// =================================================================== kit

struct TPdfKit::TImpl {
    // Declaration order is destruction order in reverse: handles go before
    // the document, the document before its source and the bytes.
    std::vector<char> bytes;
    std::shared_ptr<TMeteredSource> source;
    std::unique_ptr<QPDF> qpdf;
    std::vector<QPDFObjectHandle> pages;
    std::vector<QPDFObjectHandle> images;
    std::set<QPDFObjGen> seenImages;
    // Page tree nodes, pages, forms and resource dictionaries already
    // walked: each object is looked at once, however often it is named.
    std::set<QPDFObjGen> seenNodes;
    std::set<QPDFObjGen> seenPages;
    std::set<QPDFObjGen> seenForms;
    std::set<QPDFObjGen> seenDicts;
    int32_t selectedImage = 0;  // 1-based, 0 = none
    int32_t currentPage = 1;    // 1-based

    bool FirstVisit(std::set<QPDFObjGen>& seen, QPDFObjectHandle obj) {
        return !obj.isIndirect() || seen.insert(obj.getObjGen()).second;
    }

    // The pages in document order. A node with Kids is an inner node, any
    // other dictionary a page; an inner node named twice is walked once (a
    // page named twice counts twice, as it shows twice).
    void ListPages(QPDFObjectHandle node, int depth) {
        if (!node.isDictionary() || depth > kMaxPageTreeDepth || pages.size() >= kMaxPages) return;
        QPDFObjectHandle kids = node.getKey("/Kids");
        if (!kids.isArray()) {
            pages.push_back(node);
            return;
        }
        if (!FirstVisit(seenNodes, node)) return;
        const int n = kids.getArrayNItems();
        for (int i = 0; i < n && pages.size() < kMaxPages; ++i) ListPages(kids.getArrayItem(i), depth + 1);
    }

    void Collect(QPDFObjectHandle resources, int depth) {
        if (!resources.isDictionary() || !FirstVisit(seenDicts, resources)) return;
        QPDFObjectHandle xobjects = resources.getKey("/XObject");
        if (!xobjects.isDictionary() || !FirstVisit(seenDicts, xobjects)) return;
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
            // Grey or RGB without a Decode array go straight into the file.
            auto* mem = dynamic_cast<TMemoryStream*>(&out);
            if (mem && static_cast<size_t>(mem->GetPosition()) == mem->Size() && !mask &&
                (colour.family == TFamily::Gray || colour.family == TFamily::RGB) &&
                DecodeArray(dict, static_cast<size_t>(colour.comps)).empty() &&
                DctToBmp(payload, transform, colour.comps, *mem))
                return;
            samples = DecodeDct(payload, transform);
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

// qpdf's own failures become ours; ours pass as they are. Objects are
// read as they are needed, so the reading budget can run out here too; qpdf
// takes an object it fails to read for null, so the budget is looked at
// after success as well.
template <typename Fn>
auto Guarded(const std::shared_ptr<TMeteredSource>& source, Fn fn) -> decltype(fn()) {
    try {
        auto result = fn();
        if (source && source->Exceeded()) RaiseError(kMsgTooMuchWork);
        return result;
    } catch (const EKavrin&) {
        throw;
    } catch (const std::bad_alloc&) {
        RaiseError("Out of memory");
    } catch (const std::exception& e) {
        if (source && source->Exceeded()) RaiseError(kMsgTooMuchWork);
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
    SetDecodedCap(std::min(kMaxDecodedBytes, DecodeBudget(static_cast<uint64_t>(length))));

    auto impl = std::make_unique<TImpl>();
    impl->bytes.resize(static_cast<size_t>(length));
    const int64_t got = length ? stream.Read(impl->bytes.data(), length) : 0;
    impl->bytes.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    const uint64_t budget = CheckedAdd<uint64_t>(CheckedMul<uint64_t>(impl->bytes.size(), kReadFactor), kReadMargin);
    impl->source = std::make_shared<TMeteredSource>(impl->bytes, budget);
    try {
        impl->qpdf = std::make_unique<QPDF>();
        impl->qpdf->setSuppressWarnings(true);
        impl->qpdf->processInputSource(impl->source);
        impl->ListPages(impl->qpdf->getRoot().getKey("/Pages"), 0);
        if (impl->source->Exceeded()) RaiseError(kMsgTooMuchWork);
    } catch (const EKavrin&) {
        throw;
    } catch (const QPDFExc& e) {
        if (impl->source->Exceeded()) RaiseError(kMsgTooMuchWork);
        if (e.getErrorCode() == qpdf_e_password) RaiseError("PDF document is protected by a password");
        return 0;  // not a document we can read: the blank one stays
    } catch (const std::bad_alloc&) {
        RaiseError("Out of memory");
    } catch (const std::exception&) {
        if (impl->source->Exceeded()) RaiseError(kMsgTooMuchWork);
        return 0;
    }
    FImpl = std::move(impl);
    return 1;
}

int32_t TPdfKit::FindImages() {
    if (!FImpl->qpdf) return 0;
    return Guarded(FImpl->source, [&] {
        const size_t before = FImpl->images.size();
        for (QPDFObjectHandle& page : FImpl->pages) {
            if (!page.isDictionary() || !FImpl->FirstVisit(FImpl->seenPages, page)) continue;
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
    return Guarded(FImpl->source, [&] {
        FImpl->Save(stream);
        return 1;
    });
}

int32_t TPdfKit::ReverseImage(int32_t) {
    return Guarded(FImpl->source, [&] { return FImpl->Reverse(); });
}

int32_t TPdfKit::SelectPage(int32_t n) {
    const size_t count = FImpl->qpdf ? FImpl->pages.size() : 1;
    if (n < 1 || static_cast<size_t>(n) > count) return 0;
    FImpl->currentPage = n;
    return 1;
}

int32_t TPdfKit::PageRotation() const {
    return Guarded(FImpl->source, [&]() -> int32_t {
        QPDFObjectHandle page = FImpl->Page();
        if (!page.isDictionary()) return 0;
        // Only the page's own entry counts; values outside 32 bits or
        // fractional ones are no rotation.
        const int64_t r = IntOf(page.getKey("/Rotate"), 0);
        return r >= INT32_MIN && r <= INT32_MAX ? static_cast<int32_t>(r) : 0;
    });
}

double TPdfKit::PageWidth() const {
    return Guarded(FImpl->source, [&] { return FImpl->MediaBoxExtent(0); });
}

double TPdfKit::PageHeight() const {
    return Guarded(FImpl->source, [&] { return FImpl->MediaBoxExtent(1); });
}

int32_t TPdfKit::ImageHorizontalResolution() const { return 0; }
int32_t TPdfKit::ImageVerticalResolution() const { return 0; }

}  // namespace kavrin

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
    SetDecodedCap(std::min(kMaxDecodedBytes, DecodeBudget(static_cast<uint64_t>(length))));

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

// The work a JBIG2 image asks of jbig2dec, counted from its segment headers
// before jbig2dec sees a byte of it.
//
// JBIG2 states its page, its regions and its dictionaries in a few header
// bytes each, and jbig2dec does what they declare: once a region's coded
// data is used up its arithmetic decoder goes on reading padding, so a file
// of a few hundred bytes can ask for billions of symbol instances or pixels.
// The walk below reads the segment headers exactly as jbig2dec reads them
// (version 0.19: jbig2_parse_segment_header, the body loop of
// jbig2_data_in, and jbig2_complete_page's last segment of unknown length),
// so that it sees every segment the decoder will decode, and adds up what
// each one costs. The whole image (its globals included) gets one budget.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "platform/pdf_parts.h"

namespace kavrin::pdf {

namespace {

constexpr char kTooMuchWork[] = "PDF JBIG2 image takes too much work to decode";
constexpr char kTooShort[] = "PDF JBIG2 image cannot be decoded: segment too short";

// Work is counted in units of about one pixel of a generic region decoded
// with the arithmetic coder; the other steps are weighed by what jbig2dec
// spends on them against that.
constexpr uint64_t kRefinementPixelWork = 4;  // a refinement pixel reads two images
constexpr uint64_t kInstanceWork = 16;        // a text region's symbol instance
constexpr uint64_t kSymbolWork = 16;          // a new symbol of a dictionary, beyond its pixels
constexpr uint64_t kCellWork = 4;             // placing a halftone grid cell, beyond its pattern
// A region or dictionary looks each segment it refers to up among all the
// segments before it, one by one (a text region once more for each of its
// custom Huffman tables, each look far cheaper than a pixel): a unit for
// each referred segment and each segment before it.
constexpr uint64_t kLookupWork = 1;

// The budget: kPageWork units per pixel of the page (a page coded as a
// generic region, or as a text region with its symbols, and refined over
// its whole area, costs about six), plus kWorkPerByte per byte of coded
// data, which lets a text region carry kWorkPerByte / kInstanceWork = 8
// instances per byte: encoders spend several bits on each.
constexpr uint64_t kPageWork = 8;
constexpr uint64_t kWorkPerByte = 128;

constexpr unsigned kTypeSymbolDictionary = 0;
constexpr unsigned kTypePatternDictionary = 16;
constexpr unsigned kTypePageInfo = 48;
constexpr unsigned kTypeEndOfStripe = 50;
constexpr unsigned kTypeImmediateGeneric = 38;
constexpr uint32_t kUnknownLength = 0xFFFFFFFF;

// Counts saturate: a header may declare 2^32 x 2^32 pixels.
constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
uint64_t Sum(uint64_t a, uint64_t b) { return a > kAll - b ? kAll : a + b; }
uint64_t Product(uint64_t a, uint64_t b) { return a != 0 && b > kAll / a ? kAll : a * b; }

uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t Be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

// A segment already walked, as far as later segments look it up.
struct TSegment {
    unsigned type;
    uint64_t patterns = 0;  // a pattern dictionary's GRAYMAX + 1
    uint32_t patternPixels = 0;
};

// The segments of one decoding context: the latest of each number, and
// how many there are.
struct TContext {
    std::unordered_map<uint32_t, TSegment> latest;
    uint64_t count = 0;
};

// A page as far as the budget counts it. A page of unknown height starts
// with one stripe's rows and grows as regions are placed below; encoders
// end each stripe with its last row. Its extent is where both agree.
struct TPage {
    uint64_t width = 0;
    uint64_t rows = 0;  // the height, or a stripe's rows when unknown
    bool growing = false;
    uint64_t stripesEnd = 0;
    uint64_t regionsEnd = 0;

    // A page is counted as far as an image the kit hands out can reach: a
    // longer side fails once decoded.
    uint64_t Pixels() const {
        const uint64_t height = growing ? std::max(rows, std::min(stripesEnd, regionsEnd)) : rows;
        return std::min<uint64_t>(width, kMaxDimension) * std::min<uint64_t>(height, kMaxDimension);
    }
};

// A segment header as jbig2dec reads it.
struct THeader {
    uint32_t number = 0;
    unsigned type = 0;
    uint64_t referred = 0;
    uint32_t referredSize = 1;
    const uint8_t* referredAt = nullptr;
    uint32_t length = 0;
    size_t size = 0;  // bytes of the header
};

uint32_t ReferredNumber(const THeader& h, uint64_t i) {
    const uint8_t* p = h.referredAt + i * h.referredSize;
    return h.referredSize == 1 ? p[0] : h.referredSize == 2 ? Be16(p) : Be32(p);
}

// jbig2_parse_segment_header: false where jbig2dec stops (it asks for more
// data, which never comes, or refuses the header).
bool ParseHeader(const uint8_t* p, size_t avail, THeader& h) {
    if (avail < 11) return false;
    h.number = Be32(p);
    if (h.number == 0xFFFFFFFF) return false;
    const uint8_t flags = p[4];
    h.type = flags & 0x3F;
    uint64_t offset;
    if ((p[5] & 0xE0) == 0xE0) {
        h.referred = Be32(p + 5) & 0x1FFFFFFF;
        offset = 5 + 4 + (h.referred + 1) / 8;  // the retain flags, as jbig2dec counts them
    } else {
        h.referred = p[5] >> 5;  // 0 to 6: jbig2dec takes 5 and 6 as they stand
        offset = 5 + 1;
    }
    h.referredSize = h.number <= 256 ? 1 : h.number <= 65536 ? 2 : 4;
    const uint64_t pageSize = (flags & 0x40) ? 4 : 1;
    const uint64_t total = offset + h.referred * h.referredSize + pageSize + 4;
    if (total > avail) return false;
    h.referredAt = p + offset;
    h.length = Be32(p + total - 4);
    h.size = static_cast<size_t>(total);
    return true;
}

class TJbig2Walk {
public:
    explicit TJbig2Walk(uint64_t pageCap) : FPageCap(pageCap) {}

    // Walks one context's data. `globals` are the segments of the global
    // context, for the page's own. Only the page's context is `completed`,
    // which decodes a last segment of unknown length with what data
    // remains.
    void Walk(const std::vector<uint8_t>& data, TContext& context, const TContext* globals, bool completed) {
        FContext = &context;
        FGlobals = globals;
        FBytes = Sum(FBytes, data.size());
        const uint8_t* p = data.data();
        const size_t size = data.size();
        size_t at = 0;
        THeader h;
        while (ParseHeader(p + at, size - at, h)) {
            at += h.size;
            const size_t avail = size - at;
            const uint8_t* d = p + at;
            uint32_t rows = kUnknownLength;
            uint64_t length = h.length;
            bool whole = true;
            if (h.length == kUnknownLength && h.type == kTypeImmediateGeneric) {
                // An immediate generic region of unstated length ends at
                // its end marker (FF AC, or 00 00 for MMR data), searched
                // from its 18th byte, and a four-byte row count.
                whole = false;
                if (avail >= 18) {
                    const uint8_t m0 = (d[17] & 1) ? 0x00 : 0xFF, m1 = (d[17] & 1) ? 0x00 : 0xAC;
                    for (size_t k = 18; k + 2 <= avail; ++k) {
                        if (d[k] != m0 || d[k + 1] != m1) continue;
                        if (avail - (k + 2) >= 4) {
                            rows = Be32(d + k + 2);
                            length = k + 2 + 4;
                            whole = true;
                        }
                        break;
                    }
                }
            } else if (h.length > avail) {
                whole = false;
            }
            if (!whole) {
                // The segment waits for data that never comes; completing
                // the page decodes it with the rest when its length is
                // unknown, and drops it otherwise.
                if (completed && h.length == kUnknownLength) Cost(h, d, avail, kUnknownLength);
                return;
            }
            Cost(h, d, static_cast<size_t>(length), rows);
            at += static_cast<size_t>(length);
        }
    }

    // The budget; raises when the image asks for more work than that.
    uint64_t Check() const {
        const uint64_t pixels = std::min(std::max(FPagePixels, FPage.Pixels()), FPageCap);
        const uint64_t budget = Sum(Product(kPageWork, pixels), Product(kWorkPerByte, FBytes));
        if (FWork > budget) RaiseError(kTooMuchWork);
        return budget;
    }

private:
    void Add(uint64_t work) { FWork = Sum(FWork, work); }

    void Need(size_t length, size_t bytes) const {
        if (length < bytes) RaiseError(kTooShort);
    }

    // jbig2_find_segment: the latest earlier segment of that number in this
    // context, then in the global one.
    const TSegment* Find(uint32_t number) const {
        for (const TContext* c : {static_cast<const TContext*>(FContext), FGlobals}) {
            if (!c) continue;
            const auto it = c->latest.find(number);
            if (it != c->latest.end()) return &it->second;
        }
        return nullptr;
    }

    // What jbig2dec spends finding the segments `h` refers to.
    void Lookups(const THeader& h) {
        Add(Product(kLookupWork, Product(h.referred, Sum(FContext->count, FGlobals ? FGlobals->count : 0))));
    }

    // Region segment information: width and height, then position and
    // flags; 17 bytes. Where the region ends on the page, too.
    uint64_t RegionPixels(const uint8_t* d) {
        FPage.regionsEnd = std::max(FPage.regionsEnd, uint64_t{Be32(d + 12)} + Be32(d + 4));
        return uint64_t{Be32(d)} * Be32(d + 4);
    }

    void Cost(const THeader& h, const uint8_t* d, size_t length, uint32_t rows) {
        TSegment seg{h.type};
        switch (h.type) {
            case kTypeSymbolDictionary: {
                Need(length, 10);
                const unsigned flags = Be16(d);
                const bool huffman = flags & 1, refAgg = flags & 2;
                size_t offset = 2 + (huffman ? 0 : ((flags >> 10) & 3) == 0 ? 8 : 2);
                if (refAgg && !(flags & 0x1000)) offset += 4;
                Need(length, offset + 8);
                // Its bitmaps' sizes are coded in its data; what the header
                // tells is how many symbols it decodes and how many it
                // exports.
                Add(Product(kSymbolWork, Be32(d + offset + 4)));
                Add(Be32(d + offset));
                break;
            }
            case 4:
            case 6:
            case 7: {  // text region: intermediate, immediate, immediate lossless
                Need(length, 19);
                const unsigned flags = Be16(d + 17);
                size_t offset = 19;
                if (flags & 1)
                    offset += 2;  // Huffman table selection
                else if ((flags & 2) && !(flags & 0x8000))
                    offset += 4;  // refinement adaptive pixels, arithmetic coding only
                Need(length, offset + 4);
                Add(RegionPixels(d));
                Add(Product(kInstanceWork, Be32(d + offset)));
                break;
            }
            case kTypePatternDictionary: {
                Need(length, 7);
                seg.patterns = uint64_t{Be32(d + 3)} + 1;
                seg.patternPixels = uint32_t{d[1]} * d[2];
                // The collective bitmap of all patterns, then each pattern.
                Add(Product(Sum(seg.patternPixels, kSymbolWork), seg.patterns));
                break;
            }
            case 20:
            case 22:
            case 23: {  // halftone region
                Need(length, 17 + 1 + 16 + 4);
                const uint64_t cells = uint64_t{Be32(d + 18)} * Be32(d + 22);
                // A grey-scale plane per bit of a pattern index, then the
                // cell's pattern placed. jbig2dec takes the first referred
                // dictionary it decoded; the largest of them is counted.
                uint64_t patternWork = 0;
                for (uint64_t i = 0; i < h.referred; ++i) {
                    const TSegment* r = Find(ReferredNumber(h, i));
                    if (!r || r->type != kTypePatternDictionary) continue;
                    uint64_t planes = 1;
                    while (planes < 64 && r->patterns > (uint64_t{1} << planes)) ++planes;
                    patternWork = std::max(patternWork, planes + r->patternPixels);
                }
                const uint64_t perCell = kCellWork + patternWork;
                Add(RegionPixels(d));
                Add(Product(cells, perCell));
                break;
            }
            case 36:
            case 38:
            case 39: {  // generic region
                Need(length, 18);
                const uint64_t pixels = RegionPixels(d);
                Add(rows != kUnknownLength ? std::min<uint64_t>(pixels, uint64_t{Be32(d)} * rows) : pixels);
                break;
            }
            case 40:
            case 42:
            case 43:  // generic refinement region
                Need(length, 18);
                Add(Product(kRefinementPixelWork, RegionPixels(d)));
                break;
            case kTypePageInfo: {
                // The pages before count as large as the largest of them.
                Need(length, 19);
                FPagePixels = std::max(FPagePixels, FPage.Pixels());
                FPage = TPage{};
                FPage.width = Be32(d);
                FPage.rows = Be32(d + 4);
                if (FPage.rows == 0xFFFFFFFF) {
                    const unsigned striping = Be16(d + 17);
                    FPage.growing = true;
                    FPage.rows = (striping & 0x8000) ? (striping & 0x7FFF) : 0x7FFF;
                }
                break;
            }
            case kTypeEndOfStripe:
                Need(length, 4);
                FPage.stripesEnd = std::max(FPage.stripesEnd, uint64_t{Be32(d)} + 1);
                break;
            default:
                break;  // tables, profiles, extensions, ends of page and file: sized by their length
        }
        switch (h.type) {
            case kTypeSymbolDictionary:
            case 4: case 6: case 7:
            case 20: case 22: case 23:
            case 40: case 42: case 43:
                Lookups(h);
                break;
            default:
                break;
        }
        FContext->latest[h.number] = seg;
        ++FContext->count;
    }

    uint64_t FPageCap;
    uint64_t FWork = 0;
    uint64_t FBytes = 0;
    uint64_t FPagePixels = 0;
    TPage FPage;
    TContext* FContext = nullptr;
    const TContext* FGlobals = nullptr;
};

}  // namespace

uint64_t CheckJbig2Work(const std::vector<uint8_t>* globals, const std::vector<uint8_t>& data) {
    // jbig2dec allocates the page whole within the decoding cap: a page
    // beyond it is never decoded, and buys no work.
    TJbig2Walk walk(Product(8, DecodedCap()));
    TContext globalContext, context;
    if (globals) walk.Walk(*globals, globalContext, nullptr, false);
    walk.Walk(data, context, globals ? &globalContext : nullptr, true);
    return walk.Check();
}

}  // namespace kavrin::pdf

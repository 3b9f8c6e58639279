// CCITT fax data of a PDF image, written as a TIFF file for the TIFF reader.
//
// The file always holds the image as a viewer shows it before the Decode
// array (which the caller applies).
//
// Two ways out:
//  - Pass-through: Group 4 data (/K < 0, not byte-aligned) whose coded black
//    is black, whose rows are as wide as the image and which holds no EOL
//    code before its end-of-block goes out unchanged in a one-strip TIFF for
//    the TIFF reader's codec. That codec takes no EOL codes, yet writers put
//    them in Group 4 data too (before every row, before the first only,
//    after each), whatever /EndOfLine says; such data is decoded here.
//  - Decoding here, for everything else. Group 3 data may carry EOL codes
//    whatever /EndOfLine says (many scanners write the filter's defaults),
//    before its rows or after them, or only before the first, so no flag
//    or first code tells how it must be read: here each row's EOL code is
//    taken whenever it is there. The rows go out uncompressed, 1 = black.
//
// Coded black is the page's white when the stream says /BlackIs1 true, or
// when the colour space is an Indexed one whose entry 0 is the lighter;
// both together cancel out. Rows coded wider than the image (/Columns
// beyond /Width) are read from the decoded stream with the image's stride,
// as a viewer reads a filter's output.
//
// The decoder reads T.4 one- and two-dimensional rows and T.6 rows. An EOL
// code in front of a row is taken whenever it is there; only for byte-aligned
// rows does that guess need the stream's word (fill bits could look like an
// EOL), so such data is read as the stream says first and, when that reading
// stops before the last row, once more the other way; the reading that gets
// further wins. Rows the data does not reach stay white, as a viewer leaves
// them; data of which not one row decodes fails.
//
// Memory: one bit per pixel of the image, within the kit's decoding cap, and
// two change lists of one row.
#include <algorithm>
#include <array>
#include <cstring>

#include "platform/pdf_parts.h"

#include "platform/global_memory.h"

namespace kavrin::pdf {

namespace {

// ------------------------------------------------------------ code tables

// A code: its bits (most significant first) and length, and what it means.
struct TCode {
    uint16_t bits;
    uint8_t length;
    int16_t value;
};

// Terminating and make-up codes of white runs (T.4 tables 2 and 3).
constexpr TCode kWhiteCodes[] = {
    {0x35, 8, 0},     {0x7, 6, 1},      {0x7, 4, 2},      {0x8, 4, 3},      {0xB, 4, 4},      {0xC, 4, 5},
    {0xE, 4, 6},      {0xF, 4, 7},      {0x13, 5, 8},     {0x14, 5, 9},     {0x7, 5, 10},     {0x8, 5, 11},
    {0x8, 6, 12},     {0x3, 6, 13},     {0x34, 6, 14},    {0x35, 6, 15},    {0x2A, 6, 16},    {0x2B, 6, 17},
    {0x27, 7, 18},    {0xC, 7, 19},     {0x8, 7, 20},     {0x17, 7, 21},    {0x3, 7, 22},     {0x4, 7, 23},
    {0x28, 7, 24},    {0x2B, 7, 25},    {0x13, 7, 26},    {0x24, 7, 27},    {0x18, 7, 28},    {0x2, 8, 29},
    {0x3, 8, 30},     {0x1A, 8, 31},    {0x1B, 8, 32},    {0x12, 8, 33},    {0x13, 8, 34},    {0x14, 8, 35},
    {0x15, 8, 36},    {0x16, 8, 37},    {0x17, 8, 38},    {0x28, 8, 39},    {0x29, 8, 40},    {0x2A, 8, 41},
    {0x2B, 8, 42},    {0x2C, 8, 43},    {0x2D, 8, 44},    {0x4, 8, 45},     {0x5, 8, 46},     {0xA, 8, 47},
    {0xB, 8, 48},     {0x52, 8, 49},    {0x53, 8, 50},    {0x54, 8, 51},    {0x55, 8, 52},    {0x24, 8, 53},
    {0x25, 8, 54},    {0x58, 8, 55},    {0x59, 8, 56},    {0x5A, 8, 57},    {0x5B, 8, 58},    {0x4A, 8, 59},
    {0x4B, 8, 60},    {0x32, 8, 61},    {0x33, 8, 62},    {0x34, 8, 63},    {0x1B, 5, 64},    {0x12, 5, 128},
    {0x17, 6, 192},   {0x37, 7, 256},   {0x36, 8, 320},   {0x37, 8, 384},   {0x64, 8, 448},   {0x65, 8, 512},
    {0x68, 8, 576},   {0x67, 8, 640},   {0xCC, 9, 704},   {0xCD, 9, 768},   {0xD2, 9, 832},   {0xD3, 9, 896},
    {0xD4, 9, 960},   {0xD5, 9, 1024},  {0xD6, 9, 1088},  {0xD7, 9, 1152},  {0xD8, 9, 1216},  {0xD9, 9, 1280},
    {0xDA, 9, 1344},  {0xDB, 9, 1408},  {0x98, 9, 1472},  {0x99, 9, 1536},  {0x9A, 9, 1600},  {0x18, 6, 1664},
    {0x9B, 9, 1728},
};

// Terminating and make-up codes of black runs.
constexpr TCode kBlackCodes[] = {
    {0x37, 10, 0},    {0x2, 3, 1},      {0x3, 2, 2},      {0x2, 2, 3},      {0x3, 3, 4},      {0x3, 4, 5},
    {0x2, 4, 6},      {0x3, 5, 7},      {0x5, 6, 8},      {0x4, 6, 9},      {0x4, 7, 10},     {0x5, 7, 11},
    {0x7, 7, 12},     {0x4, 8, 13},     {0x7, 8, 14},     {0x18, 9, 15},    {0x17, 10, 16},   {0x18, 10, 17},
    {0x8, 10, 18},    {0x67, 11, 19},   {0x68, 11, 20},   {0x6C, 11, 21},   {0x37, 11, 22},   {0x28, 11, 23},
    {0x17, 11, 24},   {0x18, 11, 25},   {0xCA, 12, 26},   {0xCB, 12, 27},   {0xCC, 12, 28},   {0xCD, 12, 29},
    {0x68, 12, 30},   {0x69, 12, 31},   {0x6A, 12, 32},   {0x6B, 12, 33},   {0xD2, 12, 34},   {0xD3, 12, 35},
    {0xD4, 12, 36},   {0xD5, 12, 37},   {0xD6, 12, 38},   {0xD7, 12, 39},   {0x6C, 12, 40},   {0x6D, 12, 41},
    {0xDA, 12, 42},   {0xDB, 12, 43},   {0x54, 12, 44},   {0x55, 12, 45},   {0x56, 12, 46},   {0x57, 12, 47},
    {0x64, 12, 48},   {0x65, 12, 49},   {0x52, 12, 50},   {0x53, 12, 51},   {0x24, 12, 52},   {0x37, 12, 53},
    {0x38, 12, 54},   {0x27, 12, 55},   {0x28, 12, 56},   {0x58, 12, 57},   {0x59, 12, 58},   {0x2B, 12, 59},
    {0x2C, 12, 60},   {0x5A, 12, 61},   {0x66, 12, 62},   {0x67, 12, 63},   {0xF, 10, 64},    {0xC8, 12, 128},
    {0xC9, 12, 192},  {0x5B, 12, 256},  {0x33, 12, 320},  {0x34, 12, 384},  {0x35, 12, 448},  {0x6C, 13, 512},
    {0x6D, 13, 576},  {0x4A, 13, 640},  {0x4B, 13, 704},  {0x4C, 13, 768},  {0x4D, 13, 832},  {0x72, 13, 896},
    {0x73, 13, 960},  {0x74, 13, 1024}, {0x75, 13, 1088}, {0x76, 13, 1152}, {0x77, 13, 1216}, {0x52, 13, 1280},
    {0x53, 13, 1344}, {0x54, 13, 1408}, {0x55, 13, 1472}, {0x5A, 13, 1536}, {0x5B, 13, 1600}, {0x64, 13, 1664},
    {0x65, 13, 1728},
};

// Make-up codes shared by both colours, for runs beyond 1728.
constexpr TCode kExtendedCodes[] = {
    {0x8, 11, 1792},  {0xC, 11, 1856},  {0xD, 11, 1920},  {0x12, 12, 1984}, {0x13, 12, 2048}, {0x14, 12, 2112},
    {0x15, 12, 2176}, {0x16, 12, 2240}, {0x17, 12, 2304}, {0x1C, 12, 2368}, {0x1D, 12, 2432}, {0x1E, 12, 2496},
    {0x1F, 12, 2560},
};

// Two-dimensional modes (T.4 table 4); vertical modes carry a1 - b1.
enum TMode : int16_t { kPass = 100, kHorizontal = 101 };
constexpr TCode kModeCodes[] = {
    {0x1, 4, kPass}, {0x1, 3, kHorizontal}, {0x1, 1, 0},  {0x3, 3, 1},  {0x3, 6, 2},
    {0x3, 7, 3},     {0x2, 3, -1},          {0x2, 6, -2}, {0x2, 7, -3},
};

constexpr int kLookupBits = 13;  // the longest code

// Lookup by the next kLookupBits bits: length 0 marks no code.
struct TLookup {
    std::array<uint8_t, 1u << kLookupBits> length{};
    std::array<int16_t, 1u << kLookupBits> value{};

    template <size_t N>
    void Add(const TCode (&codes)[N]) {
        for (const TCode& c : codes) {
            const int spare = kLookupBits - c.length;
            const uint32_t first = uint32_t{c.bits} << spare;
            for (uint32_t i = 0; i < (1u << spare); ++i) {
                length[first + i] = c.length;
                value[first + i] = c.value;
            }
        }
    }
};

const TLookup& WhiteLookup() {
    static const TLookup t = [] {
        TLookup l;
        l.Add(kWhiteCodes);
        l.Add(kExtendedCodes);
        return l;
    }();
    return t;
}

const TLookup& BlackLookup() {
    static const TLookup t = [] {
        TLookup l;
        l.Add(kBlackCodes);
        l.Add(kExtendedCodes);
        return l;
    }();
    return t;
}

const TLookup& ModeLookup() {
    static const TLookup t = [] {
        TLookup l;
        l.Add(kModeCodes);
        return l;
    }();
    return t;
}

// ---------------------------------------------------------------- reading

// The coded bits, most significant bit of each byte first; reads past the
// end see zeros.
class TBitReader {
public:
    TBitReader(const uint8_t* data, size_t size) : FData(data), FBits(uint64_t{size} * 8) {}
    uint32_t Peek(int n) const {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | Bit(FPos + static_cast<uint64_t>(i));
        return v;
    }
    void Skip(uint64_t n) { FPos += n; }
    bool AtEnd() const { return FPos >= FBits; }
    void AlignToByte() { FPos = (FPos + 7) & ~uint64_t{7}; }
    uint64_t Position() const { return FPos; }
    void SetPosition(uint64_t p) { FPos = p; }
    // Zero bits from here to the next 1 (or to the end).
    uint64_t Zeros() const {
        uint64_t p = FPos;
        while (p < FBits && !Bit(p)) ++p;
        return p - FPos;
    }

private:
    uint32_t Bit(uint64_t p) const { return p < FBits ? (FData[p >> 3] >> (7 - (p & 7))) & 1u : 0u; }
    const uint8_t* FData;
    uint64_t FBits;
    uint64_t FPos = 0;
};

constexpr int kEolZeros = 11;  // an EOL is 11 zeros and a 1

struct TFaxParams {
    int64_t k = 0;  // < 0 Group 4, 0 one-dimensional, > 0 mixed
    bool byteAlign = false;
    bool endOfLine = false;  // how to read byte-aligned rows
    uint32_t columns = 0;
    uint32_t rows = 0;
};

// Thrown inside the decoder at a code it cannot read or at the data's end.
struct TFaxStop {};

class TFaxDecoder {
public:
    TFaxDecoder(const std::vector<uint8_t>& data, const TFaxParams& p)
        : FBits(data.data(), data.size()), FP(p), FRef{p.columns, p.columns}, FCur{} {}

    // Decodes into `image` (rows of rowBytes, 1 = black, all 0 on entry);
    // returns the rows decoded before the data ended or went wrong.
    uint32_t Run(uint8_t* image, size_t rowBytes) {
        uint32_t y = 0;
        try {
            for (; y < FP.rows; ++y) {
                if (!StartRow()) break;
                const bool twoD = FP.k < 0 || (FP.k > 0 && ReadTag());
                if (twoD) Row2D();
                else Row1D();
                Fill(image + static_cast<size_t>(y) * rowBytes);
                FRef.swap(FCur);
                FRef.push_back(FP.columns);
                FRef.push_back(FP.columns);
            }
        } catch (const TFaxStop&) {
        }
        return y;
    }

private:
    // Moves to the next row's first code; false at the end of the data
    // (the data's end, or an end-of-block or return-to-control sequence).
    bool StartRow() {
        if (FP.byteAlign && !FP.endOfLine) {
            FBits.AlignToByte();
            // No row's first code starts with 11 zeros: only an EOL does,
            // and in data without EOL codes that is the end of the block.
            return !FBits.AtEnd() && FBits.Zeros() < kEolZeros;
        }
        if (!SkipEol() && FP.byteAlign) FBits.AlignToByte();
        // A second EOL right away ends the block (Group 4 EOFB, Group 3 RTC).
        if (SkipEol()) return false;
        return !FBits.AtEnd();
    }

    // Takes an EOL code, and the fill bits before it, when it comes next.
    bool SkipEol() {
        const uint64_t zeros = FBits.Zeros();
        if (zeros < kEolZeros) return false;
        FBits.Skip(zeros + 1);
        return true;
    }

    bool ReadTag() {
        const bool oneD = FBits.Peek(1) != 0;
        FBits.Skip(1);
        return !oneD;
    }

    int32_t ReadCode(const TLookup& t) {
        if (FBits.AtEnd()) throw TFaxStop{};
        const uint32_t i = FBits.Peek(kLookupBits);
        if (t.length[i] == 0) throw TFaxStop{};
        FBits.Skip(t.length[i]);
        return t.value[i];
    }

    // One run: make-up codes, then a terminating code.
    uint32_t ReadRun(bool black) {
        const TLookup& t = black ? BlackLookup() : WhiteLookup();
        uint64_t run = 0;
        for (;;) {
            const int32_t v = ReadCode(t);
            run += static_cast<uint32_t>(v);
            if (run > FP.columns) throw TFaxStop{};
            if (v < 64) return static_cast<uint32_t>(run);
        }
    }

    // Changing elements of the row: positions where the colour flips,
    // starting from white.
    void Push(uint64_t x) {
        if (x > FP.columns || (!FCur.empty() && x < FCur.back()) || FCur.size() > FP.columns) throw TFaxStop{};
        FCur.push_back(static_cast<uint32_t>(x));
    }

    void Row1D() {
        FCur.clear();
        uint64_t x = 0;
        bool black = false;
        while (x < FP.columns) {
            x += ReadRun(black);
            Push(x);
            black = !black;
        }
    }

    void Row2D() {
        FCur.clear();
        int64_t a0 = -1;  // before the row's first pixel
        bool black = false;
        size_t i = 0;  // search start in the reference changes
        while (a0 < static_cast<int64_t>(FP.columns)) {
            // b1: the first change on the reference row right of a0 that
            // turns to the opposite of a0's colour (even entries turn to
            // black); b2 the change after it. The reference row ends in two
            // sentinels at the right edge, so the search always stops.
            while (i > 0 && static_cast<int64_t>(FRef[i - 1]) > a0) --i;
            while (static_cast<int64_t>(FRef[i]) <= a0 || (i % 2 == 1) != black) ++i;
            const int64_t b1 = FRef[i];
            const int64_t b2 = i + 1 < FRef.size() ? FRef[i + 1] : FP.columns;
            const int32_t mode = ReadCode(ModeLookup());
            if (mode == kPass) {
                a0 = b2;
                continue;
            }
            if (mode == kHorizontal) {
                const int64_t start = std::max<int64_t>(a0, 0);
                const uint64_t a1 = static_cast<uint64_t>(start) + ReadRun(black);
                const uint64_t a2 = a1 + ReadRun(!black);
                Push(a1);
                Push(a2);
                a0 = static_cast<int64_t>(a2);
                continue;
            }
            const int64_t a1 = b1 + mode;
            if (a1 < 0 || a1 < a0) throw TFaxStop{};
            Push(static_cast<uint64_t>(a1));
            a0 = a1;
            black = !black;
        }
    }

    // Writes the row: 1 bits between each change to black and the next.
    void Fill(uint8_t* row) const {
        for (size_t c = 0; c < FCur.size(); c += 2) {
            const uint32_t from = FCur[c];
            const uint32_t to = c + 1 < FCur.size() ? std::min(FCur[c + 1], FP.columns) : FP.columns;
            if (from >= to) continue;
            const uint32_t first = from >> 3, last = (to - 1) >> 3;
            const uint8_t head = static_cast<uint8_t>(0xFFu >> (from & 7));
            const uint8_t tail = static_cast<uint8_t>(0xFF00u >> (((to - 1) & 7) + 1));
            if (first == last) {
                row[first] = static_cast<uint8_t>(row[first] | (head & tail));
                continue;
            }
            row[first] = static_cast<uint8_t>(row[first] | head);
            std::memset(row + first + 1, 0xFF, last - first - 1);
            row[last] = static_cast<uint8_t>(row[last] | tail);
        }
    }

    TBitReader FBits;
    TFaxParams FP;
    std::vector<uint32_t> FRef;  // reference row changes, two sentinels at the end
    std::vector<uint32_t> FCur;
};

// Whether Group 4 data holds an EOL code before its end: a run of 11 or more
// zeros ended by a 1 that is not the first half of the end-of-block mark
// (two EOL codes in a row, after which no decoder reads on). No T.6 code
// holds more than seven zeros in a row nor ends in more than three, so coded
// rows alone never show 11 zeros together (at most ten, a code ending in
// 1000 before an extended make-up code); zeros after the last 1 are fill.
bool HoldsEolCode(const std::vector<uint8_t>& data) {
    uint64_t zeros = 0;  // the zeros just before the byte at hand
    for (size_t i = 0; i < data.size(); ++i) {
        const uint8_t byte = data[i];
        if (byte == 0) {
            zeros += 8;
            continue;
        }
        // Runs inside a byte are too short to matter: only the zeros
        // leading into its first 1 can end an EOL code.
        int lead = 0;
        while (!(byte & (0x80u >> lead))) ++lead;
        if (zeros + static_cast<uint64_t>(lead) >= kEolZeros) {
            // An EOL code ends here; a second one right after it makes
            // the end-of-block mark.
            TBitReader bits(data.data(), data.size());
            bits.SetPosition(uint64_t{i} * 8 + static_cast<uint64_t>(lead) + 1);
            const uint64_t next = bits.Zeros();
            bits.Skip(next);
            return !(next >= kEolZeros && !bits.AtEnd());
        }
        int trail = 0;
        while (!(byte & (1u << trail))) ++trail;
        zeros = static_cast<uint64_t>(trail);
    }
    return false;
}

// ---------------------------------------------------------------- writing

struct TTag {
    uint16_t tag, type;
    uint32_t value;
};

// A little-endian one-strip TIFF of `columns` x `rows` 1-bit pixels.
void WriteTiff(TStream& out, uint32_t columns, uint32_t rows, uint16_t compression, uint32_t t4Options,
               const uint8_t* strip, size_t stripBytes) {
    if (stripBytes > kMaxBlockSize) RaiseTooLarge();
    std::vector<TTag> entries = {
        {256, 4, columns},
        {257, 4, rows},
        {258, 3, 1},
        {259, 3, compression},
        // The coded black runs, and the decoded 1s, are black.
        {262, 3, 0},
        {273, 4, 0},  // strip offset, set below
        {277, 3, 1},
        {278, 4, rows},
        {279, 4, static_cast<uint32_t>(stripBytes)},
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
    if (stripBytes) out.WriteBuffer(strip, static_cast<int64_t>(stripBytes));
}

// Whether the image's colour space shows sample 0 lighter than sample 1:
// an Indexed space whose first entry is the lighter one. Any other space
// (DeviceGray, or none for a mask) shows 0 as black.
bool ColourSpaceInverts(QPDFObjectHandle dict) {
    QPDFObjectHandle cs = dict.getKey("/ColorSpace");
    if (cs.isNull() || BoolOf(dict.getKey("/ImageMask"), false)) return false;
    try {
        const TColour c = ResolveColour(cs);
        if (c.family != TFamily::Indexed || c.palette.size() < 6) return false;
        const auto sum = [&c](size_t i) { return int{c.palette[3 * i]} + c.palette[3 * i + 1] + c.palette[3 * i + 2]; };
        return sum(0) > sum(1);
    } catch (const EKavrin&) {
        return false;
    }
}

}  // namespace

void CcittToTiff(const std::vector<uint8_t>& data, QPDFObjectHandle dict, QPDFObjectHandle parms, TStream& out) {
    if (!parms.isDictionary()) parms = QPDFObjectHandle::newDictionary();
    TFaxParams p;
    p.k = IntOf(parms.getKey("/K"), 0);
    p.byteAlign = BoolOf(parms.getKey("/EncodedByteAlign"), false);
    p.endOfLine = BoolOf(parms.getKey("/EndOfLine"), false);
    // Coded black runs are the page's white when the stream says so, or
    // when the colour space shows sample 0 as the lighter colour; both
    // together cancel out.
    const bool invert = BoolOf(parms.getKey("/BlackIs1"), false) != ColourSpaceInverts(dict);
    p.columns = Dimension(IntOf(parms.getKey("/Columns"), IntOf(dict.getKey("/Width"), 1728)));
    // Rows coded wider than the image show only the image's width.
    const int64_t widthValue = IntOf(dict.getKey("/Width"), 0);
    const uint32_t width = widthValue > 0 && widthValue < p.columns ? static_cast<uint32_t>(widthValue) : p.columns;
    int64_t rowsValue = IntOf(dict.getKey("/Height"), 0);
    if (rowsValue <= 0) rowsValue = IntOf(parms.getKey("/Rows"), 0);
    p.rows = Dimension(rowsValue);
    const size_t imageBytes = ImageBytes(p.columns, p.rows, 1, 1);

    // Group 4 data without EOL codes goes out as it is, for the TIFF
    // reader's codec, which takes none. Group 3 data may or may not carry
    // EOL codes, before or after its rows, whatever its flags say, and so
    // may Group 4 data; such data is decoded here, where each row's EOL
    // code is taken when it is there.
    if (!invert && width == p.columns && p.k < 0 && !p.byteAlign && !HoldsEolCode(data)) {
        // Every coded row takes at least one bit.
        if (uint64_t{p.rows} > uint64_t{data.size()} * 8) RaiseIncomplete();
        WriteTiff(out, p.columns, p.rows, 4, 0, data.data(), data.size());
        return;
    }

    const size_t rowBytes = (size_t{p.columns} + 7) / 8;
    std::vector<uint8_t> image(imageBytes, 0);
    uint32_t done = TFaxDecoder(data, p).Run(image.data(), rowBytes);
    if (done < p.rows && p.byteAlign) {
        // Byte-aligned rows read the other way: with EOL codes or without.
        TFaxParams other = p;
        other.endOfLine = !p.endOfLine;
        std::vector<uint8_t> second(imageBytes, 0);
        const uint32_t got = TFaxDecoder(data, other).Run(second.data(), rowBytes);
        if (got > done) {
            image.swap(second);
            done = got;
        }
    }
    if (done == 0) RaiseError("PDF CCITT image cannot be decoded");
    // The decoded rows as the image shows them, 1 = black: coded black
    // unless inverted. Rows the data does not reach stay white.
    const size_t decoded = rowBytes * done;
    if (invert)
        for (size_t i = 0; i < decoded; ++i) image[i] = static_cast<uint8_t>(~image[i]);
    const size_t outBytes = (size_t{width} + 7) / 8;
    if (width < p.columns) {
        // The filter's output is a byte stream of Columns-wide rows whose
        // padding bits show as coded black, inverted like it; the image
        // takes its Width-wide rows from that stream one after another, as
        // a viewer does: the same buffer read with a shorter stride.
        if (p.columns % 8) {
            const uint8_t pad = static_cast<uint8_t>(0xFFu >> (p.columns % 8));
            for (uint32_t y = 0; y < done; ++y) {
                uint8_t& last = image[size_t{y} * rowBytes + rowBytes - 1];
                last = static_cast<uint8_t>(invert ? last & ~pad : last | pad);
            }
        }
    }
    const uint8_t tailMask = width % 8 ? static_cast<uint8_t>(0xFF00u >> (width % 8)) : 0xFF;
    // Padding bits past the last column stay 0.
    for (uint32_t y = 0; y < p.rows; ++y) image[size_t{y} * outBytes + outBytes - 1] &= tailMask;
    WriteTiff(out, width, p.rows, 1, 0, image.data(), outBytes * p.rows);
}

}  // namespace kavrin::pdf

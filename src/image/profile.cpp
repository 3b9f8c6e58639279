// Projection profiles and pixel counting.
//
// A row profile counts the black pixels of every row, a column profile
// those of every column. On 1-bit images both are a single pass over the
// packed rows: a row's count is the set-bit count of its bytes (the last
// byte masked to the image's width), and the column counts are gathered a
// row at a time by adding, for every byte, an 8-lane word whose lane k holds
// pixel k of that byte. Eight-bit lanes cannot overflow within 255 rows, so
// the lanes are emptied into the 64-bit counts every 255 rows. That keeps
// the column profile as cheap as the row profile instead of testing one bit
// per row per column.
//
// The counts are of pixels of value 1; when black is palette entry 0 the
// profile holds the line length minus that count.
#include "image/profile.h"

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "platform/checked.h"
#include "platform/rounding.h"

namespace kavrin {
namespace {

// Rows between two empties of the 8-bit lane accumulators.
constexpr uint32_t kLaneRows = 255;

// Lane k (byte k of the little-endian word) holds bit 7 - k of the byte:
// pixel k of the byte.
constexpr std::array<uint64_t, 256> MakeLaneTable() {
    std::array<uint64_t, 256> t{};
    for (int v = 0; v < 256; ++v) {
        uint64_t w = 0;
        for (int k = 0; k < 8; ++k)
            if (v & (128 >> k)) w |= uint64_t{1} << (8 * k);
        t[static_cast<size_t>(v)] = w;
    }
    return t;
}
constexpr std::array<uint64_t, 256> kLanes = MakeLaneTable();

void Require1Bit(const TDIB& dib) {
    if (dib.PixelFormat() != pf1bit) RaiseError(msg::kRequires1Bit);
}

// Set bits of n bytes, a word at a time. The baseline x86-64 target has no
// bit-count instruction and would call a library loop per word, so the
// function is also built for processors that have it and picked at load
// time (where the executable format has such a choice; Windows has not).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
__attribute__((target_clones("popcnt", "default")))
#endif
uint32_t PopCountBytes(const uint8_t* p, size_t n) {
    uint32_t total = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        total += static_cast<uint32_t>(std::popcount(w));
    }
    for (; i < n; ++i) total += BitCount[p[i]];
    return total;
}

// The line a profile entry samples. Steps below 1 can name the line one
// past the image; such samples read the last line instead of memory
// beyond the image.
inline uint32_t SampleLine(int32_t i, double step, uint32_t lines) {
    const int64_t r = Round(static_cast<double>(i) * step);
    if (r < 0) return 0;
    if (static_cast<uint64_t>(r) >= lines) return lines - 1;
    return static_cast<uint32_t>(r);
}

void Accumulate(std::span<int64_t> entries) {
    for (size_t i = 1; i < entries.size(); ++i) entries[i] = CheckedAdd(entries[i], entries[i - 1]);
}

void CheckBuffer(std::span<int64_t> buffer, int32_t n) {
    if (buffer.size() < static_cast<size_t>(n)) RaiseError("Profile buffer too small");
}

// Per-column counts of pixels of value 1 over all rows of a 1-bit image.
std::vector<int64_t> ColumnBitCounts(const TDIB& dib) {
    const uint32_t width = dib.GetWidth();
    const uint32_t height = dib.GetHeight();
    const uint32_t bytes = dib.RowBytes();
    std::vector<int64_t> counts(static_cast<size_t>(bytes) * 8, 0);
    std::vector<uint64_t> lanes(bytes, 0);
    uint32_t pending = 0;
    auto flush = [&] {
        for (uint32_t j = 0; j < bytes; ++j) {
            uint64_t w = lanes[j];
            if (!w) continue;
            int64_t* c = &counts[static_cast<size_t>(j) * 8];
            for (int k = 0; k < 8; ++k, w >>= 8) c[k] += static_cast<int64_t>(w & 0xFF);
            lanes[j] = 0;
        }
        pending = 0;
    };
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = dib.Row(y);
        for (uint32_t j = 0; j < bytes; ++j) lanes[j] += kLanes[row[j]];
        if (++pending == kLaneRows) flush();
    }
    flush();
    counts.resize(width);
    return counts;
}

// Entries of an 8-bit image: the pixels whose index is the black one.
int64_t CountBlack8(const uint8_t* p, size_t n, size_t step, uint8_t black) {
    int64_t c = 0;
    for (size_t i = 0; i < n; ++i, p += step) c += (*p == black);
    return c;
}

GlobalBlock MakeProfile(TDIB& dib, bool cumulative, double step, bool rows) {
    const int32_t n = ProfileLength(rows ? dib.GetHeight() : dib.GetWidth(), step);
    const size_t bytes = static_cast<size_t>(CheckedMul<int64_t>(n, 8));
    GlobalBlock block(::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes));
    if (!block) RaiseLastOSError();
    {
        GlobalLockGuard lock(block.get());
        std::span<int64_t> entries(static_cast<int64_t*>(lock.data()), static_cast<size_t>(n));
        if (rows)
            FillHorizontalProjection(dib, cumulative, entries, step);
        else
            FillVerticalProjection(dib, cumulative, entries, step);
    }
    return block;
}

}  // namespace

int32_t ProfileLength(uint32_t lines, double Step) {
    const int32_t n = Round32(static_cast<double>(lines) / Step);
    if (n < 0 || n > static_cast<int32_t>(kMaxBlockSize / 8)) RaiseIntegerOverflow();
    return n;
}

GlobalBlock HorizontalProjection(TDIB& dib, bool Cumulative, double Step) {
    return MakeProfile(dib, Cumulative, Step, true);
}

GlobalBlock VerticalProjection(TDIB& dib, bool Cumulative, double Step) {
    return MakeProfile(dib, Cumulative, Step, false);
}

void FillHorizontalProjection(TDIB& dib, bool Cumulative, std::span<int64_t> Buffer, double Step) {
    const uint32_t height = dib.GetHeight();
    const int32_t n = ProfileLength(height, Step);
    CheckBuffer(Buffer, n);
    const int format = dib.PixelFormat();
    // A 1-bit image always leaves with its padding bits set, however many
    // entries are asked for.
    if (format == pf1bit) dib.FillRowPadding();
    if (n == 0) return;
    const int64_t width = dib.GetWidth();
    if (format == pf1bit) {
        const bool invert = dib.BlackIndex() != 1;
        for (int32_t i = 0; i < n; ++i) {
            const int64_t c = CountRowBits(dib, static_cast<int32_t>(SampleLine(i, Step, height)));
            Buffer[static_cast<size_t>(i)] = invert ? width - c : c;
        }
    } else if (format == pf8bit) {
        if (width == 0) RaiseIntegerOverflow();
        const uint8_t black = static_cast<uint8_t>(dib.BlackIndex());
        for (int32_t i = 0; i < n; ++i)
            Buffer[static_cast<size_t>(i)] =
                CountBlack8(dib.Row(SampleLine(i, Step, height)), static_cast<size_t>(width), 1, black);
    } else {
        return;
    }
    if (Cumulative) Accumulate(Buffer.first(static_cast<size_t>(n)));
}

void FillVerticalProjection(TDIB& dib, bool Cumulative, std::span<int64_t> Buffer, double Step) {
    const uint32_t width = dib.GetWidth();
    const int32_t n = ProfileLength(width, Step);
    CheckBuffer(Buffer, n);
    if (n == 0) return;
    const int64_t height = dib.GetHeight();
    const int format = dib.PixelFormat();
    if (format == pf1bit) {
        if (height == 0) RaiseIntegerOverflow();
        const bool invert = dib.BlackIndex() != 1;
        const std::vector<int64_t> counts = ColumnBitCounts(dib);
        for (int32_t i = 0; i < n; ++i) {
            const int64_t c = counts[SampleLine(i, Step, width)];
            Buffer[static_cast<size_t>(i)] = invert ? height - c : c;
        }
    } else if (format == pf8bit) {
        if (height == 0) RaiseIntegerOverflow();
        const uint8_t black = static_cast<uint8_t>(dib.BlackIndex());
        for (int32_t i = 0; i < n; ++i) {
            const uint32_t x = SampleLine(i, Step, width);
            int64_t c = 0;
            for (int64_t y = 0; y < height; ++y) c += dib.Row(y)[x] == black;
            Buffer[static_cast<size_t>(i)] = c;
        }
    } else {
        return;
    }
    if (Cumulative) Accumulate(Buffer.first(static_cast<size_t>(n)));
}

int32_t CountRowBits(const TDIB& dib, int32_t Row) {
    Require1Bit(dib);
    const uint32_t bytes = dib.RowBytes();
    const uint32_t lastIndex = CheckedSub<uint32_t>(bytes, 1);
    const uint32_t pad = bytes * 8 - dib.GetWidth();
    const uint8_t mask = static_cast<uint8_t>(0xFF << pad);
    const uint8_t* row = dib.Row(Row);
    return static_cast<int32_t>(PopCountBytes(row, lastIndex) + BitCount[row[lastIndex] & mask]);
}

int32_t CountColumnBits(const TDIB& dib, int32_t Column) {
    Require1Bit(dib);
    const uint32_t last = CheckedSub<uint32_t>(dib.GetHeight(), 1);
    const uint32_t b = static_cast<uint32_t>(Column) >> 3;
    const uint8_t bit = BitMask[Column & 7];
    int32_t c = 0;
    for (uint32_t y = 0; y <= last; ++y) c += (dib.Row(y)[b] & bit) != 0;
    return c;
}

int32_t CountRunPixels1(const TDIB& dib, int32_t X, int32_t Row, int32_t Count, bool Value) {
    if (Count <= 0) return 0;
    const uint8_t* row = dib.Row(Row);
    const int32_t last = X + Count - 1;
    const int32_t fb = X >> 3, lb = last >> 3;
    int32_t ones;
    if (fb == lb) {
        ones = BitCount[row[fb] & LeftMask[X & 7] & RightMask[last & 7]];
    } else {
        ones = BitCount[row[fb] & LeftMask[X & 7]] + BitCount[row[lb] & RightMask[last & 7]] +
               static_cast<int32_t>(PopCountBytes(row + fb + 1, static_cast<size_t>(lb - fb - 1)));
    }
    return Value ? ones : Count - ones;
}

int32_t CountRunBelow8(const TDIB& dib, int32_t X, int32_t Row, int32_t Count, uint8_t Level) {
    if (Count <= 0) return 0;
    const uint8_t* p = dib.Row(Row) + X;
    int32_t c = 0;
    for (int32_t i = 0; i < Count; ++i) c += p[i] < Level;
    return c;
}

int32_t CountRunBelow24(const TDIB& dib, int32_t X, int32_t Row, int32_t Count, uint8_t Level) {
    if (Count <= 0) return 0;
    const uint8_t* p = dib.Row(Row) + 3 * static_cast<int64_t>(X);
    int32_t c = 0;
    for (int32_t i = 0; i < Count; ++i, p += 3) c += Luminance(p[0], p[1], p[2]) < Level;
    return c;
}

}  // namespace kavrin

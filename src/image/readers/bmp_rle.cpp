// Run-length coded BMP rows (RLE8 and RLE4).
//
// The data is a sequence of two-byte codes that fill the image from its
// bottom row up, each row from the left:
//
//   n, v          n > 0: n pixels of value v. In 4-bit data v holds two
//                 pixels, high nibble first, which the run uses in turn.
//   0, 0          end of line: on to the next row up, from its left end.
//   0, 1          end of bitmap.
//   0, 2, dx, dy  delta: dx pixels to the right and dy rows up; the pixels
//                 passed over keep index 0.
//   0, n          n >= 3: n pixels stored as they are, packed as in a row,
//                 then one padding byte when they take an odd number of
//                 bytes, so that the next code starts on an even offset.
//
// A row ends where its stored form ends, at the 4-byte boundary: encoders
// (ImageMagick among them) code the padding pixels of each row too. Pixels
// that fall into the padding are dropped, so the padding stays zero.
//
// A file may say anything, so each code is checked against the image before
// it writes: a run past the end of its row, a run above the top row and a
// delta that leaves the image are errors. Data that ends before its end of
// bitmap (in the middle of a code or a stored run included) is a file cut
// short: the pixels it never reached stay index 0, as the missing rows of a
// stored file cut short do.
#include "image/readers/bmp_rle.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/error.h"

namespace kavrin {
namespace {

constexpr char kMsgPastRowEnd[] = "BMP File error: run-length data runs past the end of a row !";
constexpr char kMsgPastLastRow[] = "BMP File error: run-length data runs past the last row !";
constexpr char kMsgDeltaOutside[] = "BMP File error: run-length delta moves outside the image !";

constexpr uint8_t kEndOfLine = 0;
constexpr uint8_t kEndOfBitmap = 1;
constexpr uint8_t kDelta = 2;

constexpr int64_t kReadChunk = 64 * 1024;

// The compressed bytes, read from the stream a chunk at a time.
class TByteSource {
public:
    TByteSource(TStream& stream, int64_t size)
        : stream_(stream), left_(std::max<int64_t>(size, 0)),
          buffer_(static_cast<size_t>(std::min(left_, kReadChunk))) {}

    // The next byte; false once the data is used up.
    bool Next(uint8_t& byte) {
        if (pos_ == end_ && !Fill()) return false;
        byte = buffer_[pos_++];
        return true;
    }

private:
    bool Fill() {
        if (left_ == 0) return false;
        const int64_t want = std::min<int64_t>(left_, static_cast<int64_t>(buffer_.size()));
        const int64_t got = stream_.Read(buffer_.data(), want);
        if (got <= 0) {
            left_ = 0;
            return false;
        }
        left_ -= got;
        pos_ = 0;
        end_ = static_cast<size_t>(got);
        return true;
    }

    TStream& stream_;
    int64_t left_;
    std::vector<uint8_t> buffer_;
    size_t pos_ = 0;
    size_t end_ = 0;
};

void Put4(uint8_t* row, uint32_t x, uint8_t value) {
    uint8_t& b = row[x >> 1];
    b = (x & 1) ? static_cast<uint8_t>((b & 0xF0) | (value & 15)) : static_cast<uint8_t>((b & 0x0F) | (value << 4));
}

template <int Bits>
void Decode(TByteSource& in, TDIB& dib) {
    const uint32_t width = dib.GetWidth();
    const uint32_t height = dib.GetHeight();
    // Pixels a stored row has room for, the padding included.
    const uint32_t rowEnd = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{dib.Stride()} * 8 / Bits, UINT32_MAX));
    // The cursor: x from the left, y in rows from the bottom. It may stand
    // at the end of a row or just above the top row, where an end of line
    // or a delta can bring it, but nothing may be written there.
    uint32_t x = 0, y = 0;
    // The row a run of `count` pixels from the cursor goes to, once it is
    // known to fit; `visible` of them lie inside the image's width.
    uint32_t visible = 0;
    auto rowForRun = [&](uint32_t count) {
        if (y >= height) RaiseError(kMsgPastLastRow);
        if (count > rowEnd - x) RaiseError(kMsgPastRowEnd);
        visible = x < width ? std::min(count, width - x) : 0;
        return dib.Row(height - 1 - y);
    };

    uint8_t first = 0, second = 0;
    while (in.Next(first) && in.Next(second)) {
        if (first > 0) {
            uint8_t* row = rowForRun(first);
            if constexpr (Bits == 8) {
                std::memset(row + x, second, visible);
            } else {
                const uint8_t pair[2] = {static_cast<uint8_t>(second >> 4), static_cast<uint8_t>(second & 15)};
                for (uint32_t i = 0; i < visible; ++i) Put4(row, x + i, pair[i & 1]);
            }
            x += first;
            continue;
        }
        switch (second) {
            case kEndOfLine:
                x = 0;
                if (y < height) ++y;
                break;
            case kEndOfBitmap:
                return;
            case kDelta: {
                uint8_t dx = 0, dy = 0;
                if (!in.Next(dx) || !in.Next(dy)) return;
                if (dx > rowEnd - x || dy > height - y) RaiseError(kMsgDeltaOutside);
                x += dx;
                y += dy;
                break;
            }
            default: {
                const uint32_t count = second;
                uint8_t* row = rowForRun(count);
                const uint32_t bytes = Bits == 8 ? count : (count + 1) / 2;
                for (uint32_t i = 0; i < bytes; ++i) {
                    uint8_t v = 0;
                    if (!in.Next(v)) return;
                    if constexpr (Bits == 8) {
                        if (i < visible) row[x + i] = v;
                    } else {
                        if (2 * i < visible) Put4(row, x + 2 * i, static_cast<uint8_t>(v >> 4));
                        if (2 * i + 1 < visible) Put4(row, x + 2 * i + 1, static_cast<uint8_t>(v & 15));
                    }
                }
                x += count;
                uint8_t padding = 0;
                if ((bytes & 1) && !in.Next(padding)) return;
                break;
            }
        }
    }
}

}  // namespace

void DecodeBmpRunLength(TStream& stream, int64_t size, TDIB& dib) {
    TByteSource in(stream, size);
    switch (dib.PixelFormat()) {
        case pf8bit: Decode<8>(in, dib); break;
        case pf4bit: Decode<4>(in, dib); break;
        default: RaiseError(kMsgRunLengthDepth);
    }
}

}  // namespace kavrin

// Memory bounds for decoding images from hostile files.
//
// A file states its image's size in a few header bytes, so a file of some
// hundred bytes can claim a page of gigabytes. Two rules keep a load's memory
// tied to the data that is really there, and both are checked before the
// image block (or any large decoding buffer) is allocated:
//
//  - Stored (uncompressed) rows: the file must hold at least half of the row
//    data its header declares. A file cut short still loads (the missing rows
//    stay zero), but a header cannot claim more than twice the file's size.
//  - Compressed data (Deflate, LZW, CCITT fax, JPEG, JBIG2, JPX, PackBits,
//    GIF's LZW, BMP run lengths): what one decode commits at once (the image
//    and the decoder's own full-page buffers) may reach kDecodeAllowance
//    whatever the data, and beyond that at most kMaxExpansion bytes for every
//    byte of compressed input. Deflate itself cannot expand further than
//    about 1032:1; fax and JBIG2 codes of blank pages can, and so can BMP
//    run lengths (an end of line is two bytes for a row of any width), and
//    are held here. So can a blank page in arithmetic-coded JPEG (an A4
//    page at 300 dpi in some 200 bytes) or JPX (some 300 bytes): the
//    allowance holds one A3 colour page at 300 dpi (50 MiB), so that a page
//    of common size loads however well its coding packs it.
//
// Every image block is also below kMaxBlockSize (2 GiB), the largest global
// memory block.
#ifndef KAVRIN_PLATFORM_DECODE_LIMITS_H
#define KAVRIN_PLATFORM_DECODE_LIMITS_H

#include <cstdint>

#include "platform/error.h"

namespace kavrin {

inline constexpr uint64_t kDecodeAllowance = uint64_t{64} << 20;
inline constexpr uint64_t kMaxExpansion = 4096;

inline constexpr char kMsgImageExceedsFile[] = "Image size exceeds the data in the file !";
inline constexpr char kMsgImageExceedsCap[] = "Image too large for its compressed data !";

// Largest decoded size allowed for `sourceBytes` of compressed input.
inline uint64_t DecodeBudget(uint64_t sourceBytes) {
    const uint64_t cap = uint64_t{1} << 40;  // far above any block; keeps the product in range
    const uint64_t scaled = sourceBytes >= cap / kMaxExpansion ? cap : sourceBytes * kMaxExpansion;
    return scaled > kDecodeAllowance ? scaled : kDecodeAllowance;
}

// Refuses a decode that would commit more than the budget of its input.
inline void CheckDecodedSize(uint64_t decodedBytes, uint64_t sourceBytes) {
    if (decodedBytes > DecodeBudget(sourceBytes)) RaiseError(kMsgImageExceedsCap);
}

// Refuses stored rows of which the file holds less than half.
inline void CheckStoredSize(uint64_t declaredBytes, uint64_t availableBytes) {
    if (declaredBytes / 2 > availableBytes) RaiseError(kMsgImageExceedsFile);
}

}  // namespace kavrin

#endif

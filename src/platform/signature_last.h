// Writing a file whose first bytes (a signature) tell a reader that the rest
// is whole, in an order that never lets a cut-off write pass for a whole
// file.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/stream.h"

namespace kavrin {

// Writes size bytes of data over the start of the seekable file behind
// stream, the first signatureLength bytes last:
//
// 1. the signature's place is zeroed and put on the disk, so the old
//    signature is gone before any other old byte is overwritten;
// 2. the bytes after the signature are written, cut() ends the file at the
//    new size, and all of it is put on the disk;
// 3. the signature is written and put on the disk.
//
// Each step reaches the disk before the next begins, so a write cut off at
// any byte (an I/O error, a full disk, the process killed, the machine
// stopped) leaves either the old file untouched (before step 1 lands) or a
// file without a whole signature, until the new file is complete. Raises
// "Stream write error" when a write or a flush fails.
void WriteSignatureLast(TFileStream& stream, const uint8_t* data, int64_t size, int64_t signatureLength,
                        const std::function<void()>& cut);

}  // namespace kavrin

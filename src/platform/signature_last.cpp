/*
 * Overwrites a file's start in three flushed stages, signature zeroed first and written last, so a
 * cut-off write never shows a whole signature.
 */
#include "platform/signature_last.h"

#include <algorithm>
#include <vector>

namespace kavrin {

void WriteSignatureLast(TFileStream& stream, const uint8_t* data, int64_t size, int64_t signatureLength,
                        const std::function<void()>& cut) {
    // Clamped: length 8 over 4 bytes writes all 4 last; a negative length skips both signature
    // stages.
    const int64_t head = std::clamp<int64_t>(signatureLength, 0, size);
    if (head > 0) {
        const std::vector<uint8_t> zeros(static_cast<size_t>(head), 0);
        stream.SetPosition(0);
        stream.WriteBuffer(zeros.data(), head);
        stream.FlushToDisk();
    }
    stream.SetPosition(head);
    stream.WriteBuffer(data + head, size - head);
    cut();
    stream.FlushToDisk();
    if (head > 0) {
        stream.SetPosition(0);
        stream.WriteBuffer(data, head);
        stream.FlushToDisk();
    }
}

}  // namespace kavrin

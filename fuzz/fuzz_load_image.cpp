// Any bytes through the format detection and every reader. The first byte
// picks the page or embedded image number (0..3, plus 65536 when bit 6 is
// set, so that numbers past 16 bits are reached too); the rest is the file.
#include <cstddef>
#include <cstdint>

#include "image/dib.h"
#include "image/readers/load.h"
#include "platform/error.h"
#include "platform/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int32_t index = (data[0] & 3) | ((data[0] & 0x40) ? 65536 : 0);
    kavrin::TMemoryStream stream(data + 1, size - 1);
    kavrin::TDIB dib;
    try {
        kavrin::LoadFromStream(dib, stream, index);
        // Whatever loaded must be a sound image: touch every row end.
        const uint32_t h = dib.GetHeight();
        volatile uint8_t sink = 0;
        for (uint32_t y = 0; y < h; ++y)
            if (dib.Stride() > 0) sink = sink ^ dib.Row(y)[dib.Stride() - 1];
        (void)sink;
    } catch (const kavrin::EKavrin&) {
    }
    return 0;
}

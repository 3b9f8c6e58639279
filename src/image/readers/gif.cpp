// GIF files: the first frame at the file's full size as an 8-bit image with
// the frame's colour table, always at 72 dots per inch (GIF carries no
// resolution).
#include "image/readers/gif.h"

#include <algorithm>

#include "platform/checked.h"
#include "platform/decode_limits.h"
#include "platform/gif_pack.h"

namespace kavrin {
namespace {

constexpr int32_t kGifDpi = 72;

}  // namespace

void LoadGIFFromStream(TDIB& dib, TStream& stream) {
    const uint64_t source = static_cast<uint64_t>(std::max<int64_t>(stream.GetSize() - stream.GetPosition(), 0));
    TGifDecoder gif(stream);
    // The declared screen against the compressed data, before the block.
    if (gif.Width() > 0 && gif.Height() > 0) {
        uint32_t stride = 0, rowLength = 0, blockSize = 0;
        ComputeLayout(static_cast<uint32_t>(gif.Width()), static_cast<uint32_t>(gif.Height()), pf8bit, stride,
                      rowLength, blockSize);
        CheckDecodedSize(uint64_t{blockSize} + static_cast<uint64_t>(gif.Height()) * sizeof(void*), source);
    }
    // The frame is decoded into an image of its own: the object keeps what
    // it held until the whole frame has been read, so a file that fails
    // half-way leaves no partial image behind.
    TDIB frame;
    frame.CreateDIB(gif.Width(), gif.Height(), pf8bit, kGifDpi, kGifDpi);
    if (frame.GetHeight() > 0) gif.ReadFrame(frame.Rows());

    // Colours beyond the frame's table keep the grey ramp of the new image.
    const auto& colors = gif.Palette();
    TLogPalette256 log{};
    log.palVersion = 0x300;
    log.palNumEntries =
        static_cast<uint16_t>(std::min<size_t>(colors.size(), static_cast<size_t>(frame.PaletteCount())));
    for (uint16_t i = 0; i < log.palNumEntries; ++i)
        log.palPalEntry[i] = TPaletteEntry{colors[i].Red, colors[i].Green, colors[i].Blue, 0};
    frame.SetPaletteFromLogPalette(log);
    dib.TakeImage(frame);
}

}  // namespace kavrin

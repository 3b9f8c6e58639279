// PNG files: the pixel format follows the file (see platform/png_pack.h),
// the colour table of palette and grey files is transferred, and the
// resolution comes from the file's first pHYs chunk, before or after the
// image data (0 without one).
#include "image/readers/png.h"

#include <algorithm>

#include "platform/checked.h"
#include "platform/decode_limits.h"
#include "platform/png_pack.h"
#include "platform/rounding.h"

namespace kavrin {
namespace {

// Inches per metre: pHYs gives pixels per metre. The chunk's unit byte is
// not looked at, so an aspect-ratio-only chunk converts the same way.
constexpr long double kInchesPerMeter = 0.0254L;

// Dots per inch of a pHYs value. The product is rounded once to Double
// (53-bit) precision before it is rounded to an integer, like the rest of
// the library's arithmetic: an exact half such as 2500 pixels per metre
// (63.5 dots per inch) then goes to the even neighbour, 64. (The 64-bit
// product with the Extended constant lies just below the half and would
// give 63.)
int32_t PhysToDpi(uint32_t perUnit) { return Round32(fp53::Mul(perUnit, kInchesPerMeter)); }

int PixelFormatOfBits(int bits) {
    switch (bits) {
        case 1: return pf1bit;
        case 4: return pf4bit;
        case 8: return pf8bit;
        case 24: return pf24bit;
        case 32: return pf32bit;
        default: return 0;  // CreateDIB refuses it
    }
}

}  // namespace

void LoadPNGFromStream(TDIB& dib, TStream& stream) {
    dib.FreeDIB();
    const uint64_t source = static_cast<uint64_t>(std::max<int64_t>(stream.GetSize() - stream.GetPosition(), 0));
    TPngDecoder png(stream);

    // The declared page against the compressed data, before the block and
    // libpng's row buffers are made.
    uint32_t stride = 0, rowLength = 0, blockSize = 0;
    ComputeLayout(png.Width(), png.Height(), PixelFormatOfBits(png.BitsPerPixel()), stride, rowLength, blockSize);
    CheckDecodedSize(uint64_t{blockSize} + uint64_t{png.Height()} * sizeof(void*) + png.WorkingBytes(), source);
    dib.CreateDIB(CheckedCast<int32_t>(png.Width()), CheckedCast<int32_t>(png.Height()),
                  PixelFormatOfBits(png.BitsPerPixel()), 0, 0);
    if (dib.GetHeight() > 0 && dib.GetWidth() > 0) png.ReadRows(dib.Rows());
    // Known only now: the first pHYs chunk may follow the image data.
    if (png.HasPhys()) {
        dib.SetXResolution(PhysToDpi(png.PhysX()));
        dib.SetYResolution(PhysToDpi(png.PhysY()));
    }

    if (dib.PaletteCount() > 0 && !png.Palette().empty()) {
        const auto& colors = png.Palette();
        TLogPalette256 log{};
        log.palVersion = 0x300;
        log.palNumEntries =
            static_cast<uint16_t>(std::min<size_t>(colors.size(), static_cast<size_t>(dib.PaletteCount())));
        for (uint16_t i = 0; i < log.palNumEntries; ++i)
            log.palPalEntry[i] = TPaletteEntry{colors[i].Red, colors[i].Green, colors[i].Blue, 0};
        dib.SetPaletteFromLogPalette(log);
    }
}

}  // namespace kavrin

// PNG decoding over libpng, reduced to what the image readers need: the
// image as a bitmap of 1, 4, 8, 24 or 32 bits per pixel (the depth follows
// the file's colour type and bit depth), its colour table, and the values
// of its first pHYs chunk.
//
// Pixel layout of the decoded rows, which is the packed DIB row layout:
//   palette 1/4/8 bits  -> indices of that depth (2-bit indices widened to 4)
//   grey 1/2/4/8/16     -> 1, 4 (2- and 4-bit), 8 (8- and 16-bit, high byte)
//                          bits, with a grey colour table
//   RGB 8/16            -> 24 bits blue, green, red (16-bit: high bytes)
//   RGBA, grey + alpha  -> 32 bits blue, green, red, alpha
// Transparency chunks are not applied: the stored values are delivered.
//
// The decoder reads the header chunks when it is constructed, so a caller
// can size its own image first and let ReadRows decode straight into it.
//
// Every file is treated as hostile. libpng reads each chunk it interprets
// into a buffer of the chunk's declared length, so a few dozen bytes that
// declare a 2 GiB text chunk would cost 2 GiB. The decoder therefore has
// libpng skip, unread, every chunk it does not need (only IHDR, PLTE, tRNS,
// IDAT, IEND and pHYs are looked at), caps what libpng may hold for a
// chunk, and allocates no row buffer before the caller has checked the
// declared size (WorkingBytes tells what decoding will hold besides the
// caller's rows).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/stream.h"

namespace kavrin {

struct TPngColor {
    uint8_t Red;
    uint8_t Green;
    uint8_t Blue;
};

class TPngDecoder {
public:
    // Reads everything up to the image data. Failures raise
    // "Portable Network Graphics format handler error: <reason>", also for
    // a pHYs chunk whose data is not 9 bytes long.
    explicit TPngDecoder(TStream& stream);
    ~TPngDecoder();
    TPngDecoder(const TPngDecoder&) = delete;
    TPngDecoder& operator=(const TPngDecoder&) = delete;

    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }
    int BitsPerPixel() const { return bitsPerPixel_; }
    // Empty for 24- and 32-bit output.
    const std::vector<TPngColor>& Palette() const { return palette_; }
    // libpng's own buffers while ReadRows runs (two rows at the widest
    // pixel its transforms pass through), on top of the caller's rows.
    uint64_t WorkingBytes() const { return workingBytes_; }

    // Decodes the image into rows[0..Height-1], top first; each row must
    // hold (Width * BitsPerPixel + 7) / 8 bytes. Then reads the chunks
    // after the image data for a pHYs chunk; other failures there (a file
    // cut short after its image, a damaged trailing chunk) are ignored,
    // since the image is complete.
    void ReadRows(uint8_t* const* rows);

    // The first pHYs chunk of the file: one before the image data is known
    // after construction, one after it only after ReadRows.
    bool HasPhys() const { return hasPhys_; }
    uint32_t PhysX() const { return physX_; }  // pixels per unit, as stored
    uint32_t PhysY() const { return physY_; }

    struct Impl;

private:
    void TakePhys();

    std::unique_ptr<Impl> impl_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    int bitsPerPixel_ = 0;
    uint64_t workingBytes_ = 0;
    std::vector<TPngColor> palette_;
    bool hasPhys_ = false;
    uint32_t physX_ = 0;
    uint32_t physY_ = 0;
};

}  // namespace kavrin

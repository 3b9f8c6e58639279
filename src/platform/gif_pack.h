// GIF decoding over giflib, reduced to what the image readers need: the
// first frame of a file, placed on a canvas of the file's logical screen
// size, as 8-bit palette indices together with that frame's colour table.
//
// The decoder reads the stream only up to the first image descriptor when
// it is constructed, so a caller can size its own image from Width() and
// Height() before any pixel is decoded and let ReadFrame write straight
// into its rows (no second copy of the page).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/stream.h"

namespace kavrin {

struct TGifColor {
    uint8_t Red;
    uint8_t Green;
    uint8_t Blue;
};

class TGifDecoder {
public:
    // Reads the screen descriptor and every record up to the first frame.
    // Raises "GIF image has no frames !" for a file without any, and
    // "GIF error: <reason>" for anything giflib cannot read.
    explicit TGifDecoder(TStream& stream);
    ~TGifDecoder();
    TGifDecoder(const TGifDecoder&) = delete;
    TGifDecoder& operator=(const TGifDecoder&) = delete;

    // Canvas size: the logical screen, or the frame's extent when the
    // screen descriptor gives a zero size.
    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    // Colours of the first frame: its local table, else the global one.
    const std::vector<TGifColor>& Palette() const { return palette_; }
    // Index that canvas pixels outside the frame get.
    uint8_t Background() const { return background_; }

    // Decodes the frame into rows[0..Height-1] (top first, each at least
    // Width bytes). Pixels outside the frame are set to Background().
    void ReadFrame(uint8_t* const* rows);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    uint8_t background_ = 0;
    std::vector<TGifColor> palette_;
};

}  // namespace kavrin

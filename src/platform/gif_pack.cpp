#include "platform/gif_pack.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/error.h"

namespace kavrin {
namespace {

// giflib calls this from C frames: it must not let an exception out, so a
// failing stream simply delivers no bytes, which giflib reports as a read
// failure of its own.
int ReadFromStream(GifFileType* gif, GifByteType* buffer, int count) {
    auto* stream = static_cast<TStream*>(gif->UserData);
    try {
        return static_cast<int>(stream->Read(buffer, count));
    } catch (...) {
        return 0;
    }
}

[[noreturn]] void RaiseGifError(int code) {
    const char* text = GifErrorString(code);
    RaiseError(std::string("GIF error: ") + (text ? text : "unknown failure"));
}

// Rows of an interlaced frame arrive in four passes.
constexpr int kPassStart[4] = {0, 4, 2, 1};
constexpr int kPassStep[4] = {8, 8, 4, 2};

}  // namespace

struct TGifDecoder::Impl {
    GifFileType* gif = nullptr;
    ~Impl() {
        if (gif) {
            int err = 0;
            DGifCloseFile(gif, &err);
        }
    }
};

TGifDecoder::TGifDecoder(TStream& stream) : impl_(std::make_unique<Impl>()) {
    int err = 0;
    impl_->gif = DGifOpen(&stream, ReadFromStream, &err);
    if (!impl_->gif) RaiseGifError(err);
    GifFileType* gif = impl_->gif;

    // Walk the records up to the first image descriptor; extensions before
    // it (comments, application blocks, graphic control) are skipped.
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) RaiseGifError(gif->Error);
        if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR) RaiseGifError(gif->Error);
            break;
        }
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) RaiseGifError(gif->Error);
            while (block) {
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) RaiseGifError(gif->Error);
            }
            continue;
        }
        // The trailer (or anything giflib cannot classify) before any frame.
        RaiseError("GIF image has no frames !");
    }

    const GifImageDesc& frame = gif->Image;
    width_ = gif->SWidth;
    height_ = gif->SHeight;
    if (width_ <= 0 || height_ <= 0) {
        width_ = frame.Left + frame.Width;
        height_ = frame.Top + frame.Height;
    }

    const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (map && map->Colors) {
        const int n = std::clamp(map->ColorCount, 0, 256);
        palette_.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) palette_.push_back(TGifColor{map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue});
    }
    // The background index names a colour of the global table; with a
    // local table of its own the frame's index 0 is the safer fill.
    if (!frame.ColorMap && gif->SColorMap && gif->SBackGroundColor < static_cast<int>(palette_.size()))
        background_ = static_cast<uint8_t>(gif->SBackGroundColor);
}

TGifDecoder::~TGifDecoder() = default;

void TGifDecoder::ReadFrame(uint8_t* const* rows) {
    GifFileType* gif = impl_->gif;
    const GifImageDesc& frame = gif->Image;
    const int frameWidth = frame.Width;
    const int frameHeight = frame.Height;

    const bool covers = frame.Left == 0 && frame.Top == 0 && frameWidth >= width_ && frameHeight >= height_;
    if (!covers) {
        for (int32_t y = 0; y < height_; ++y) std::memset(rows[y], background_, static_cast<size_t>(width_));
    }
    if (frameWidth <= 0 || frameHeight <= 0) return;

    // Part of each frame line that lies on the canvas.
    const int left = frame.Left;
    const int copyWidth = std::max(0, std::min(frameWidth, width_ - left));
    std::vector<GifByteType> line(static_cast<size_t>(frameWidth));

    auto deliver = [&](int frameRow) {
        if (DGifGetLine(gif, line.data(), frameWidth) == GIF_ERROR) RaiseGifError(gif->Error);
        const int64_t y = int64_t{frame.Top} + frameRow;
        if (y < height_ && copyWidth > 0) std::memcpy(rows[y] + left, line.data(), static_cast<size_t>(copyWidth));
    };

    if (frame.Interlace) {
        for (int pass = 0; pass < 4; ++pass)
            for (int r = kPassStart[pass]; r < frameHeight; r += kPassStep[pass]) deliver(r);
    } else {
        for (int r = 0; r < frameHeight; ++r) deliver(r);
    }
}

}  // namespace kavrin

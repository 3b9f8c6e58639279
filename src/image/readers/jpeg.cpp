// JPEG files over libjpeg.
//
// libjpeg reports a fatal error by calling error_exit, which must not
// return. Ours records libjpeg's message and longjmps back to the setjmp in
// the Core function that made the failing call; those functions hold no
// object with a destructor, so nothing is skipped, and the exception is
// raised from ordinary C++ frames once control is back. The decompressor is
// owned by a context object that destroys it on every path.
#include "image/readers/jpeg.h"

#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <memory>
#include <string>

#include "platform/checked.h"
#include "platform/decode_limits.h"
#include "platform/jpeg_work.h"
#include "platform/rounding.h"

namespace kavrin {
namespace {

// Bytes fetched from the stream per refill of libjpeg's input buffer.
constexpr size_t kSourceBufferSize = 4096;

// Centimetres per inch, for densities given in dots per centimetre: the
// Extended value nearest to 2.54.
constexpr long double kCmPerInch = 2.54L;

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

struct StreamSource {
    jpeg_source_mgr pub;
    TStream* stream;
    bool started;
    JOCTET buffer[kSourceBufferSize];
};

void ErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings are counted (libjpeg's own bookkeeping) and never shown; trace
// messages are dropped.
void EmitMessage(j_common_ptr cinfo, int level) {
    if (level < 0) cinfo->err->num_warnings++;
}

void OutputMessage(j_common_ptr) {}

void InitSource(j_decompress_ptr) {}

boolean FillInputBuffer(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
    int64_t got = 0;
    try {
        got = src->stream->Read(src->buffer, static_cast<int64_t>(kSourceBufferSize));
    } catch (...) {
        got = 0;  // a failing stream ends the data like a short one
    }
    if (got <= 0) {
        if (!src->started) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        // A file cut short ends in a synthetic end-of-image marker: what was
        // decoded so far is kept, the rest stays as the decoder leaves it.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        got = 2;
    }
    src->started = true;
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = static_cast<size_t>(got);
    return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    auto* src = reinterpret_cast<StreamSource*>(cinfo->src);
    while (count > static_cast<long>(src->pub.bytes_in_buffer)) {
        count -= static_cast<long>(src->pub.bytes_in_buffer);
        FillInputBuffer(cinfo);
    }
    src->pub.next_input_byte += count;
    src->pub.bytes_in_buffer -= static_cast<size_t>(count);
}

void TermSource(j_decompress_ptr) {}

struct JpegContext {
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    StreamSource src{};
    TJpegWork work{};
    bool created = false;

    ~JpegContext() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

bool CreateCore(JpegContext* c) {
    c->cinfo.err = jpeg_std_error(&c->err.pub);
    c->err.pub.error_exit = ErrorExit;
    c->err.pub.emit_message = EmitMessage;
    c->err.pub.output_message = OutputMessage;
    if (setjmp(c->err.jump)) return false;
    jpeg_create_decompress(&c->cinfo);
    c->created = true;
    return true;
}

bool StartCore(JpegContext* c) {
    if (setjmp(c->err.jump)) return false;
    c->cinfo.src = &c->src.pub;
    jpeg_read_header(&c->cinfo, TRUE);
#ifdef JCS_EXTENSIONS
    // libjpeg-turbo writes blue, green, red itself: the same bytes as RGB
    // followed by SwapRedBlue, without the second pass over each row.
    c->cinfo.out_color_space = c->cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_EXT_BGR;
#else
    c->cinfo.out_color_space = c->cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
#endif
    jpeg_start_decompress(&c->cinfo);
    return true;
}

bool ReadRowsCore(JpegContext* c, JSAMPROW* rows) {
    if (setjmp(c->err.jump)) return false;
    while (c->cinfo.output_scanline < c->cinfo.output_height) {
        const JDIMENSION at = c->cinfo.output_scanline;
        jpeg_read_scanlines(&c->cinfo, rows + at, c->cinfo.output_height - at);
#ifndef JCS_EXTENSIONS
        if (c->cinfo.output_components == 3)
            for (JDIMENSION y = at; y < c->cinfo.output_scanline; ++y) SwapRedBlue(rows[y], c->cinfo.output_width * 3);
#endif
    }
    jpeg_finish_decompress(&c->cinfo);
    return true;
}

int32_t DensityToDpi(int unit, uint16_t density) {
    switch (unit) {
        case 1: return density;
        case 2: return Round32(fp53::Mul(density, kCmPerInch));
        default: return 0;
    }
}

}  // namespace

void SwapRedBlue(uint8_t* buffer, uint32_t count) {
    for (uint32_t i = 0; i + 3 <= count; i += 3) std::swap(buffer[i], buffer[i + 2]);
}

void LoadJPEG(TDIB& dib, TStream& input) {
    // The markers of the whole stream are read before anything is decoded,
    // so a stream past the work bound is refused at the cost of reading them.
    // They are read from a memory image of the stream (a memory stream is
    // used as it is), which the decoder then reads too.
    std::unique_ptr<TMemoryStream> copy;
    TMemoryStream* memory = dynamic_cast<TMemoryStream*>(&input);
    if (!memory) {
        const int64_t start = input.GetPosition();
        copy = std::make_unique<TMemoryStream>();
        copy->LoadFromStream(input);
        copy->SetPosition(start);
        memory = copy.get();
    }
    TStream& stream = *memory;
    {
        const size_t at = static_cast<size_t>(std::clamp<int64_t>(memory->GetPosition(), 0, memory->Size()));
        if (JpegDemandExceeded(MeasureJpegWork(memory->Memory() + at, memory->Size() - at)))
            RaiseError(kMsgJpegTooMuchWork);
    }

    auto c = std::make_unique<JpegContext>();
    c->src.stream = &stream;
    c->src.pub.init_source = InitSource;
    c->src.pub.fill_input_buffer = FillInputBuffer;
    c->src.pub.skip_input_data = SkipInputData;
    c->src.pub.resync_to_restart = jpeg_resync_to_restart;
    c->src.pub.term_source = TermSource;

    if (!CreateCore(c.get())) RaiseError(c->err.message);
    WatchJpegWork(c->cinfo, c->work);
    // libjpeg's own buffers (the coefficient arrays of a progressive file
    // cover the whole page) stay within the data's decoding budget: beyond
    // it libjpeg fails for want of a backing store, which is that budget's
    // refusal.
    auto raise = [&c] {
        if (c->work.exceeded) RaiseError(kMsgJpegTooMuchWork);
        if (c->err.pub.msg_code == JERR_NO_BACKING_STORE) RaiseError(kMsgImageExceedsCap);
        RaiseError(c->err.message);
    };
    const uint64_t source = static_cast<uint64_t>(std::max<int64_t>(stream.GetSize() - stream.GetPosition(), 0));
    c->cinfo.mem->max_memory_to_use =
        static_cast<long>(std::min<uint64_t>(DecodeBudget(source), static_cast<uint64_t>(LONG_MAX)));
    if (!StartCore(c.get())) raise();

    const jpeg_decompress_struct& ci = c->cinfo;
    int pixelFormat = 0;
    switch (ci.output_components) {
        case 1: pixelFormat = pf8bit; break;
        case 3: pixelFormat = pf24bit; break;
        default: RaiseError("Invalid samples count: " + std::to_string(ci.output_components));
    }
    const int32_t xRes = DensityToDpi(ci.density_unit, ci.X_density);
    const int32_t yRes = DensityToDpi(ci.density_unit, ci.Y_density);
    uint32_t stride = 0, rowLength = 0, blockSize = 0;
    ComputeLayout(ci.output_width, ci.output_height, pixelFormat, stride, rowLength, blockSize);
    CheckDecodedSize(uint64_t{blockSize} + uint64_t{ci.output_height} * sizeof(void*), source);
    dib.CreateDIB(CheckedCast<int32_t>(ci.output_width), CheckedCast<int32_t>(ci.output_height), pixelFormat, xRes,
                  yRes);
    if (ci.output_height == 0) return;
    if (!ReadRowsCore(c.get(), const_cast<JSAMPROW*>(dib.Rows()))) raise();
}

void LoadJPEGFromStream(TDIB& dib, TStream& stream) { LoadJPEG(dib, stream); }

}  // namespace kavrin

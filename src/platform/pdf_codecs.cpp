// The image codecs qpdf does not provide, for the PDF kit: DCT through
// libjpeg, JBIG2 through jbig2dec, JPX through openjpeg. Each decoder runs
// behind the kit's decoding cap.
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/pdf_parts.h"

#include <jpeglib.h>
#include <jerror.h>
#include <openjpeg.h>
extern "C" {
#include <jbig2.h>
}
// jbig2.h defines inline away where it is no macro, for C compilers that
// lack the keyword; C++ has it, and without it the header functions below
// would be defined once per file that includes them (a link error where
// the object format is COFF).
#ifdef inline
#undef inline
#endif

#include "platform/global_memory.h"
#include "platform/jpeg_work.h"
#include "platform/rounding.h"

namespace kavrin::pdf {

namespace {

// -------------------------------------------------------------------- DCT

struct TJpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

extern "C" void JpegErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<TJpegError*>(cinfo->err);
    cinfo->err->format_message(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// The decode passed the bound of platform/jpeg_work.h.
constexpr char kTooMuchWork[] = "too much work";
// The image, or libjpeg's whole-image buffers, would pass the cap.
constexpr char kBeyondCap[] = "beyond the cap";

// Warnings (a truncated scan, say) are not errors: the decoder pads.
extern "C" void JpegQuiet(j_common_ptr, int) {}

// Where decoded JPEG rows go. The decoder's error jump may cross these
// calls' callers, so they never throw: a refusal is a null pointer.
class TJpegTarget {
public:
    virtual ~TJpegTarget() = default;
    virtual uint8_t* Prepare(uint32_t width, uint32_t height, int comps) noexcept = 0;
    virtual uint8_t* RowPtr(uint32_t y) noexcept = 0;
    virtual void RowDone(uint32_t) noexcept {}
};

// Rows into a TSamples buffer.
class TSamplesTarget : public TJpegTarget {
public:
    explicit TSamplesTarget(TSamples& s) : FSamples(s) {}
    uint8_t* Prepare(uint32_t width, uint32_t height, int comps) noexcept override {
        FSamples.width = width;
        FSamples.height = height;
        FSamples.comps = comps;
        FSamples.bpc = 8;
        FSamples.rowBytes = static_cast<size_t>(width) * static_cast<size_t>(comps);
        try {
            FSamples.data.resize(FSamples.rowBytes * height);
        } catch (...) {
            return nullptr;
        }
        return FSamples.data.data();
    }
    uint8_t* RowPtr(uint32_t y) noexcept override { return FSamples.data.data() + y * FSamples.rowBytes; }

private:
    TSamples& FSamples;
};

// Plain C-style body: nothing with a destructor lives in this frame, so the
// decoder's error jump skips no cleanup. false with a message on failure.
bool DecodeJpeg(const uint8_t* data, size_t size, int64_t colorTransform, TJpegTarget& target, std::string& error) {
    jpeg_decompress_struct cinfo;
    TJpegError jerr;
    TJpegWork work;
    cinfo.err = jpeg_std_error(&jerr.mgr);
    jerr.mgr.error_exit = JpegErrorExit;
    jerr.mgr.emit_message = JpegQuiet;
    jerr.message[0] = 0;
    // The markers of the whole stream first: past the work bound nothing is
    // decoded.
    if (JpegDemandExceeded(MeasureJpegWork(data, size))) {
        error = kTooMuchWork;
        return false;
    }
    if (setjmp(jerr.jump)) {
        jpeg_destroy_decompress(&cinfo);
        error = work.exceeded ? kTooMuchWork : jerr.mgr.msg_code == JERR_NO_BACKING_STORE ? kBeyondCap : jerr.message;
        return false;
    }
    jpeg_create_decompress(&cinfo);
    WatchJpegWork(cinfo, work);
    // libjpeg's own buffers (the coefficients of a progressive image cover
    // the whole page) stay within the cap, as the image does: beyond it
    // libjpeg fails for want of a backing store.
    cinfo.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(DecodedCap(), LONG_MAX));
    jpeg_mem_src(&cinfo, const_cast<unsigned char*>(data), static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    const int comps = cinfo.num_components;
    if (comps == 3 && colorTransform == 0) cinfo.jpeg_color_space = JCS_RGB;
    if (comps == 3 && colorTransform == 1) cinfo.jpeg_color_space = JCS_YCbCr;
    if (comps == 4 && colorTransform == 0) cinfo.jpeg_color_space = JCS_CMYK;
    if (comps == 4 && colorTransform == 1) cinfo.jpeg_color_space = JCS_YCCK;
    cinfo.out_color_space = comps == 1 ? JCS_GRAYSCALE : comps == 3 ? JCS_RGB : JCS_CMYK;
    const bool sizeOk = (comps == 1 || comps == 3 || comps == 4) && cinfo.image_width >= 1 &&
                        cinfo.image_height >= 1 && cinfo.image_width <= kMaxDimension &&
                        cinfo.image_height <= kMaxDimension;
    if (!sizeOk) {
        jpeg_destroy_decompress(&cinfo);
        error = "image size or components not supported";
        return false;
    }
    if (uint64_t{cinfo.image_width} * cinfo.image_height * static_cast<uint64_t>(comps) > DecodedCap()) {
        jpeg_destroy_decompress(&cinfo);
        error = kBeyondCap;
        return false;
    }
    // A progressive image is read whole here, within the work bound, before
    // any memory is committed for its rows.
    jpeg_start_decompress(&cinfo);
    if (!target.Prepare(cinfo.image_width, cinfo.image_height, comps)) {
        jpeg_destroy_decompress(&cinfo);
        error = "refused";
        return false;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        const uint32_t y = cinfo.output_scanline;
        JSAMPROW row = target.RowPtr(y);
        jpeg_read_scanlines(&cinfo, &row, 1);
        target.RowDone(y);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// Rows straight into a BMP file in a memory stream, for grey and RGB images
// that need no Decode mapping: no intermediate copy of the image.
class TBmpTarget : public TJpegTarget {
public:
    TBmpTarget(TMemoryStream& out, int wantComps) : FOut(out), FWantComps(wantComps) {}
    uint8_t* Prepare(uint32_t width, uint32_t height, int comps) noexcept override {
        if (comps != FWantComps || (comps != 1 && comps != 3)) return nullptr;
        const int bits = comps == 1 ? 8 : 24;
        FStride = ((size_t{width} * static_cast<size_t>(bits) + 31) / 32) * 4;
        FWidth = width;
        FHeight = height;
        FComps = comps;
        const uint32_t entries = comps == 1 ? 256 : 0;
        const size_t offBits = kBmpFileHeaderSize + kBmpInfoHeaderSize + 4 * size_t{entries};
        const uint64_t fileSize = offBits + uint64_t{FStride} * height;
        if (fileSize - kBmpFileHeaderSize > kMaxBlockSize) return nullptr;
        std::vector<uint8_t>& bytes = FOut.Bytes();
        const size_t start = bytes.size();
        try {
            bytes.resize(start + static_cast<size_t>(fileSize));
        } catch (...) {
            return nullptr;
        }
        uint8_t* h = bytes.data() + start;
        PutBmpHeaders(h, fileSize, offBits, width, height, bits, uint64_t{FStride} * height);
        uint8_t* ih = h + kBmpFileHeaderSize;
        for (uint32_t i = 0; i < entries; ++i) {
            uint8_t* q = ih + kBmpInfoHeaderSize + 4 * i;
            q[0] = q[1] = q[2] = static_cast<uint8_t>(i);
        }
        FRows = h + offBits;
        FEnd = bytes.size();
        return FRows;
    }
    uint8_t* RowPtr(uint32_t y) noexcept override { return FRows + (FHeight - 1 - y) * FStride; }
    void RowDone(uint32_t y) noexcept override {
        if (FComps != 3) return;
        uint8_t* p = RowPtr(y);
        for (uint32_t x = 0; x < FWidth; ++x, p += 3) std::swap(p[0], p[2]);
    }
    void Commit() { FOut.SetPosition(static_cast<int64_t>(FEnd)); }

private:
    TMemoryStream& FOut;
    int FWantComps;
    int FComps = 0;
    size_t FStride = 0;
    uint32_t FWidth = 0;
    uint32_t FHeight = 0;
    uint8_t* FRows = nullptr;
    size_t FEnd = 0;
};

// ------------------------------------------------------------------ JBIG2

// jbig2dec's memory goes through this allocator, which refuses to exceed
// the kit's decoding cap at any time, and to hand out more than `allowance`
// bytes over the whole decode. The sizes of symbol bitmaps, and of the
// refinements inside text regions, are coded in the data rather than in
// any header, so the walk before decoding cannot count them; but jbig2dec
// allocates every bitmap it decodes, and what it allocates in all bounds
// the pixels it decodes.
struct TJbig2Allocator {
    Jbig2Allocator base;  // first, so the library's pointer is ours
    size_t used = 0;
    uint64_t allocated = 0;
    uint64_t allowance = std::numeric_limits<uint64_t>::max();
    bool exceeded = false;   // the work allowance is spent
    bool beyondCap = false;  // a block would pass the document's decode budget
};

// Whether `size` more bytes, with `held` already held, stay within the
// document's decode budget; remembers a refusal, so that the failed decode
// is reported as data too large for the document rather than as damage.
bool WithinCap(TJbig2Allocator* self, size_t held, size_t size) {
    if (size <= DecodedCap() && held + size <= DecodedCap()) return true;
    self->beyondCap = true;
    return false;
}

constexpr size_t kAllocHeader = 16;
constexpr uint64_t kJbig2AllocationAllowance = uint64_t{4} << 20;

// Counts `more` bytes against the allowance; false once it is spent.
bool Allot(TJbig2Allocator* self, size_t more) {
    if (more > self->allowance - self->allocated) {
        self->exceeded = true;
        return false;
    }
    self->allocated += more;
    return true;
}

extern "C" void* Jbig2Alloc(Jbig2Allocator* a, size_t size) {
    auto* self = reinterpret_cast<TJbig2Allocator*>(a);
    if (!WithinCap(self, self->used, size)) return nullptr;
    if (!Allot(self, size)) return nullptr;
    auto* p = static_cast<uint8_t*>(std::malloc(size + kAllocHeader));
    if (!p) return nullptr;
    std::memcpy(p, &size, sizeof size);
    self->used += size;
    return p + kAllocHeader;
}

extern "C" void Jbig2Free(Jbig2Allocator* a, void* q) {
    if (!q) return;
    auto* self = reinterpret_cast<TJbig2Allocator*>(a);
    uint8_t* p = static_cast<uint8_t*>(q) - kAllocHeader;
    size_t size;
    std::memcpy(&size, p, sizeof size);
    self->used -= size;
    std::free(p);
}

extern "C" void* Jbig2Realloc(Jbig2Allocator* a, void* q, size_t size) {
    if (!q) return Jbig2Alloc(a, size);
    auto* self = reinterpret_cast<TJbig2Allocator*>(a);
    uint8_t* p = static_cast<uint8_t*>(q) - kAllocHeader;
    size_t old;
    std::memcpy(&old, p, sizeof old);
    if (!WithinCap(self, self->used - old, size)) return nullptr;
    if (size > old && !Allot(self, size - old)) return nullptr;
    auto* np = static_cast<uint8_t*>(std::realloc(p, size + kAllocHeader));
    if (!np) return nullptr;
    std::memcpy(np, &size, sizeof size);
    self->used = self->used - old + size;
    return np + kAllocHeader;
}

extern "C" void Jbig2Message(void* data, const char* msg, Jbig2Severity severity, uint32_t) {
    if (severity == JBIG2_SEVERITY_FATAL && data && msg) *static_cast<std::string*>(data) = msg;
}

struct TJbig2Session {
    TJbig2Allocator alloc{{Jbig2Alloc, Jbig2Free, Jbig2Realloc}};
    std::string error;
    Jbig2GlobalCtx* global = nullptr;
    Jbig2Ctx* ctx = nullptr;
    Jbig2Image* page = nullptr;
    ~TJbig2Session() {
        if (page) jbig2_release_page(ctx, page);
        if (ctx) jbig2_ctx_free(ctx);
        if (global) jbig2_global_ctx_free(global);
    }
};

[[noreturn]] void RaiseDctError(const std::string& error) {
    if (error == kTooMuchWork) RaiseError("PDF DCT image takes too much work to decode");
    if (error == kBeyondCap) RaiseBeyondCap(DecodedCap() + 1);
    RaiseError("PDF DCT image cannot be decoded: " + error);
}

}  // namespace

bool DctToBmp(const std::vector<uint8_t>& payload, int64_t colorTransform, int comps, TMemoryStream& out) {
    const size_t start = out.Size();
    TBmpTarget direct(out, comps);
    std::string error;
    if (DecodeJpeg(payload.data(), payload.size(), colorTransform, direct, error)) {
        direct.Commit();
        return true;
    }
    out.SetSize(start);
    if (error != "refused") RaiseDctError(error);
    return false;
}

TSamples DecodeDct(const std::vector<uint8_t>& payload, int64_t colorTransform) {
    TSamples samples;
    TSamplesTarget target(samples);
    std::string error;
    if (!DecodeJpeg(payload.data(), payload.size(), colorTransform, target, error)) RaiseDctError(error);
    return samples;
}

// JBIG2 marks black with 1; the image as the document stores it has 0 for
// black, like every other 1-bit grey image, so the bits are flipped.
TSamples DecodeJbig2(const std::vector<uint8_t>& data, QPDFObjectHandle parms) {
    TJbig2Session s;
    // Globals and page data are walked whole before jbig2dec decodes any
    // of them: the budget covers both.
    TPiped globals;
    bool hasGlobals = false;
    if (parms.isDictionary()) {
        QPDFObjectHandle g = parms.getKey("/JBIG2Globals");
        if (g.isStream()) {
            globals = PipeDecoded(g, DecodedCap());
            if (globals.full) RaiseBeyondCap(DecodedCap() + 1);
            hasGlobals = true;
        }
    }
    // Beyond what the walk counts, the bitmaps jbig2dec allocates may take
    // one byte for every 8 units of the budget (a pixel of each), plus a
    // fixed allowance for its tables, contexts and buffers.
    const uint64_t budget = CheckJbig2Work(hasGlobals ? &globals.data : nullptr, data);
    s.alloc.allowance = budget / 8 + kJbig2AllocationAllowance;
    if (hasGlobals) {
        Jbig2Ctx* gctx = jbig2_ctx_new(&s.alloc.base, JBIG2_OPTIONS_EMBEDDED, nullptr, Jbig2Message, &s.error);
        if (!gctx) RaiseError("PDF JBIG2 image cannot be decoded");
        jbig2_data_in(gctx, globals.data.data(), globals.data.size());
        s.global = jbig2_make_global_ctx(gctx);
    }
    s.ctx = jbig2_ctx_new(&s.alloc.base, JBIG2_OPTIONS_EMBEDDED, s.global, Jbig2Message, &s.error);
    if (!s.ctx) RaiseError("PDF JBIG2 image cannot be decoded");
    jbig2_data_in(s.ctx, data.data(), data.size());
    jbig2_complete_page(s.ctx);
    if (s.alloc.exceeded) RaiseError("PDF JBIG2 image takes too much work to decode");
    if (s.alloc.beyondCap) RaiseBeyondCap(DecodedCap() + 1);
    s.page = jbig2_page_out(s.ctx);
    if (!s.page) RaiseError("PDF JBIG2 image cannot be decoded" + (s.error.empty() ? std::string() : ": " + s.error));
    TSamples out;
    out.width = Dimension(s.page->width);
    out.height = Dimension(s.page->height);
    out.comps = 1;
    out.bpc = 1;
    out.rowBytes = (out.width + 7) / 8;
    out.data.resize(ImageBytes(out.width, out.height, 1, 1));
    for (uint32_t y = 0; y < out.height; ++y) {
        const uint8_t* r = s.page->data + static_cast<size_t>(y) * s.page->stride;
        uint8_t* d = out.data.data() + static_cast<size_t>(y) * out.rowBytes;
        for (size_t i = 0; i < out.rowBytes; ++i) d[i] = static_cast<uint8_t>(~r[i]);
    }
    return out;
}

namespace {

// -------------------------------------------------------------------- JPX

struct TOpjSource {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

extern "C" OPJ_SIZE_T OpjRead(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* s = static_cast<TOpjSource*>(user);
    if (s->pos >= s->size) return static_cast<OPJ_SIZE_T>(-1);
    const size_t k = std::min(n, s->size - s->pos);
    std::memcpy(buffer, s->data + s->pos, k);
    s->pos += k;
    return k;
}

extern "C" OPJ_OFF_T OpjSkip(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<TOpjSource*>(user);
    if (n < 0) {
        const size_t back = std::min(s->pos, static_cast<size_t>(-n));
        s->pos -= back;
        return -static_cast<OPJ_OFF_T>(back);
    }
    const size_t k = std::min(static_cast<size_t>(n), s->size - s->pos);
    s->pos += k;
    return static_cast<OPJ_OFF_T>(k);
}

extern "C" OPJ_BOOL OpjSeek(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<TOpjSource*>(user);
    if (n < 0 || static_cast<uint64_t>(n) > s->size) return OPJ_FALSE;
    s->pos = static_cast<size_t>(n);
    return OPJ_TRUE;
}

extern "C" void OpjQuiet(const char*, void*) {}

struct TOpjSession {
    opj_stream_t* stream = nullptr;
    opj_codec_t* codec = nullptr;
    opj_image_t* image = nullptr;
    ~TOpjSession() {
        if (image) opj_image_destroy(image);
        if (codec) opj_destroy_codec(codec);
        if (stream) opj_stream_destroy(stream);
    }
};

uint8_t JpxTo8(int32_t v, const opj_image_comp_t& c) {
    int64_t x = v;
    if (c.sgnd) x += int64_t{1} << (c.prec - 1);
    const int64_t maxv = (int64_t{1} << c.prec) - 1;
    x = std::clamp<int64_t>(x, 0, maxv);
    if (c.prec > 8) return static_cast<uint8_t>(x >> (c.prec - 8));
    return static_cast<uint8_t>((x * 255 + maxv / 2) / maxv);
}

}  // namespace

// Decodes to 8-bit samples; sets `family` from the codestream when the
// document names no colour space.
TSamples DecodeJpx(const std::vector<uint8_t>& data, bool& cmyk) {
    if (data.size() < 4) RaiseIncomplete();
    const bool rawCodestream = data[0] == 0xFF && data[1] == 0x4F && data[2] == 0xFF && data[3] == 0x51;
    TOpjSource src{data.data(), data.size(), 0};
    TOpjSession s;
    s.stream = opj_stream_default_create(OPJ_TRUE);
    s.codec = opj_create_decompress(rawCodestream ? OPJ_CODEC_J2K : OPJ_CODEC_JP2);
    if (!s.stream || !s.codec) RaiseError("PDF JPX image cannot be decoded");
    opj_stream_set_user_data(s.stream, &src, nullptr);
    opj_stream_set_user_data_length(s.stream, data.size());
    opj_stream_set_read_function(s.stream, OpjRead);
    opj_stream_set_skip_function(s.stream, OpjSkip);
    opj_stream_set_seek_function(s.stream, OpjSeek);
    opj_set_error_handler(s.codec, OpjQuiet, nullptr);
    opj_set_warning_handler(s.codec, OpjQuiet, nullptr);
    opj_set_info_handler(s.codec, OpjQuiet, nullptr);
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    if (!opj_setup_decoder(s.codec, &params) || !opj_read_header(s.stream, s.codec, &s.image) || !s.image)
        RaiseError("PDF JPX image cannot be decoded");
    const uint32_t w = Dimension(int64_t{s.image->x1} - s.image->x0);
    const uint32_t h = Dimension(int64_t{s.image->y1} - s.image->y0);
    const uint32_t nc = s.image->numcomps;
    if (nc < 1 || nc > 4) RaiseColourSpace();
    // openjpeg holds every component as 32-bit integers, four bytes for each
    // 8-bit sample of the image. Within the allowance that lets a page of
    // common size load however well it is coded, the image's samples are
    // what counts, so that a blank page loads as JPX as it does in every
    // other coding.
    const uint64_t samples = uint64_t{w} * h * nc;
    if (samples * 4 > DecodedCap() && samples > kDecodeAllowance) RaiseBeyondCap(samples * 4);
    if (!opj_decode(s.codec, s.stream, s.image) || !opj_end_decompress(s.codec, s.stream))
        RaiseError("PDF JPX image cannot be decoded");
    for (uint32_t i = 0; i < nc; ++i) {
        const opj_image_comp_t& c = s.image->comps[i];
        if (c.w != w || c.h != h || !c.data || c.prec < 1 || c.prec > 31) RaiseError("PDF JPX image layout not supported");
    }
    // Colour components only; an alpha channel is dropped.
    int colour = nc >= 3 ? 3 : 1;
    if (nc == 4 && (cmyk || s.image->color_space == OPJ_CLRSPC_CMYK) && !s.image->comps[3].alpha) colour = 4;
    cmyk = colour == 4;
    const bool ycc = s.image->color_space == OPJ_CLRSPC_SYCC && colour == 3;
    TSamples out;
    out.width = w;
    out.height = h;
    out.comps = colour;
    out.bpc = 8;
    out.rowBytes = static_cast<size_t>(w) * static_cast<size_t>(colour);
    out.data.resize(ImageBytes(w, h, colour, 8));
    const size_t pixels = static_cast<size_t>(w) * h;
    for (size_t p = 0; p < pixels; ++p) {
        uint8_t* d = out.data.data() + p * static_cast<size_t>(colour);
        for (int i = 0; i < colour; ++i) d[i] = JpxTo8(s.image->comps[i].data[p], s.image->comps[i]);
        if (ycc) {
            const double y = d[0], cb = d[1] - 128.0, cr = d[2] - 128.0;
            const double rgb[3] = {y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb};
            for (int i = 0; i < 3; ++i) d[i] = static_cast<uint8_t>(Round(std::fmin(std::fmax(rgb[i], 0.0), 255.0)));
        }
    }
    return out;
}

}  // namespace kavrin::pdf

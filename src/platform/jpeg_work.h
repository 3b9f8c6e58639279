// A bound on the work of decoding one JPEG image.
//
// A progressive JPEG codes the page in scans, and libjpeg visits every block
// of a scan's components once per scan, whatever the scan holds: an empty
// scan costs ten bytes and a pass over the whole page. A small file of
// thousands of empty scans over a large page thus takes minutes while its
// memory stays within the decoding budget. Real progressive files have
// about ten scans, and their block visits add up to four to six times the
// blocks of the image; even a file that codes every coefficient of every
// component in a scan of its own makes about 64 passes.
//
// A block visit of an arithmetic-coded scan costs more: the decoder takes a
// decision for every coefficient of the scan's spectral band in the block,
// and once the scan's data is used up these decisions come from padding for
// free, so an empty refinement scan of the whole band is some fifteen times
// the work of a Huffman-coded one. Such a visit counts once for every
// kArithCoefficientsPerVisit coefficients of its band (all 64 in a
// sequential scan); encoders' arithmetic progressive files then add up to
// about fifty passes, a scan per coefficient to 64.
//
// A decode is refused once
//   - it reaches scan kMaxJpegScans + 1, or
//   - its weighted block visits pass kMaxJpegPasses times the image's blocks
//     (at least kMinJpegVisits, for small images), or kMaxJpegVisits in all,
//     which an encoder's file passes only for an image of about a gigapixel.
// Scans are counted as libjpeg reads them, through its progress monitor;
// where libjpeg runs inside another library (libtiff's JPEG codec),
// MeasureJpegWork applies the same rule to the data's markers beforehand.
#ifndef KAVRIN_PLATFORM_JPEG_WORK_H
#define KAVRIN_PLATFORM_JPEG_WORK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>

namespace kavrin {

inline constexpr int kMaxJpegScans = 1000;
inline constexpr uint64_t kMaxJpegPasses = 72;
inline constexpr uint64_t kMinJpegVisits = uint64_t{1} << 22;
inline constexpr uint64_t kMaxJpegVisits = uint64_t{1} << 27;
inline constexpr int kArithCoefficientsPerVisit = 4;

inline constexpr char kMsgJpegTooMuchWork[] = "JPEG image takes too much work to decode !";

// What one block visit of a scan counts: 1 for Huffman coding; for
// arithmetic coding one for every kArithCoefficientsPerVisit coefficients of
// the scan's band (Ss..Se of a progressive scan, the whole block otherwise).
inline uint64_t JpegVisitWeight(bool arithmetic, bool progressive, int ss, int se) {
    if (!arithmetic) return 1;
    int band = progressive ? se - ss + 1 : DCTSIZE2;
    if (band < 1) band = 1;
    if (band > DCTSIZE2) band = DCTSIZE2;
    return static_cast<uint64_t>((band + kArithCoefficientsPerVisit - 1) / kArithCoefficientsPerVisit);
}

// The weighted visits allowed for an image of `blocks` blocks.
inline uint64_t JpegVisitAllowance(uint64_t blocks) {
    const uint64_t relative = blocks > kMaxJpegVisits ? kMaxJpegVisits : blocks * kMaxJpegPasses;
    return relative < kMinJpegVisits ? kMinJpegVisits : relative > kMaxJpegVisits ? kMaxJpegVisits : relative;
}

// libjpeg's progress manager, first so that libjpeg's pointer is ours.
struct TJpegWork {
    jpeg_progress_mgr pub{};
    uint64_t visits = 0;
    uint64_t allowed = 0;
    int scan = 0;
    JDIMENSION row = 0;
    bool exceeded = false;
};

namespace jpeg_work_detail {

inline uint64_t BlocksPerRow(const jpeg_decompress_struct& d) {
    uint64_t n = 0;
    for (int i = 0; i < d.comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i)
        if (const jpeg_component_info* c = d.cur_comp_info[i]) n += uint64_t{c->width_in_blocks} * c->v_samp_factor;
    return n;
}

// Called by libjpeg before each row it reads or writes. The input position
// (scan, row of the scan) tells what was consumed since the last call.
// Past the bound it ends the decode through the error manager, which sees
// `exceeded` and reports the bound.
inline void Monitor(j_common_ptr common) {
    if (!common->is_decompressor) return;
    auto* d = reinterpret_cast<j_decompress_ptr>(common);
    auto* w = reinterpret_cast<TJpegWork*>(d->progress);
    if (w->allowed == 0) {
        uint64_t blocks = 0;
        for (int i = 0; i < d->num_components; ++i)
            blocks += uint64_t{d->comp_info[i].width_in_blocks} * d->comp_info[i].height_in_blocks;
        w->allowed = JpegVisitAllowance(blocks);
    }
    if (d->input_scan_number != w->scan) {
        w->scan = d->input_scan_number;
        w->row = 0;
    }
    if (d->input_iMCU_row > w->row) {
        const uint64_t weight = JpegVisitWeight(d->arith_code, d->progressive_mode, d->Ss, d->Se);
        w->visits += uint64_t{d->input_iMCU_row - w->row} * BlocksPerRow(*d) * weight;
        w->row = d->input_iMCU_row;
    }
    if (w->scan > kMaxJpegScans || w->visits > w->allowed) {
        w->exceeded = true;
        (*common->err->error_exit)(common);
    }
}

}  // namespace jpeg_work_detail

// Attaches the bound to a decompressor; `work` outlives it.
inline void WatchJpegWork(jpeg_decompress_struct& cinfo, TJpegWork& work) {
    work = TJpegWork{};
    work.pub.progress_monitor = jpeg_work_detail::Monitor;
    cinfo.progress = &work.pub;
}

// The work and memory that decoding one JPEG stream will take, read from its
// markers without decoding: the frame's blocks, the weighted block visits of
// its scans (counted as the monitor counts them), the number of scans, and
// the bytes of the whole-image coefficient buffers libjpeg keeps for a
// progressive or multi-scan image. `frame` is false when no frame header
// precedes the first scan; what libjpeg refuses to read (a stream that does
// not begin with a start-of-image marker, an unknown marker, a frame type it
// does not decode) ends the reading there, since libjpeg decodes nothing
// past it.
struct TJpegDemand {
    bool frame = false;
    uint64_t blocks = 0;
    uint64_t visits = 0;
    int scans = 0;
    uint64_t bufferBytes = 0;
};

TJpegDemand MeasureJpegWork(const uint8_t* data, size_t size);

}  // namespace kavrin

#endif

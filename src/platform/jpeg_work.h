// A bound on the work of decoding one JPEG image.
//
// A progressive JPEG codes the page in scans, and libjpeg visits every block
// of a scan's components once per scan, whatever the scan holds: an empty
// scan costs ten bytes and a pass over the whole page. A small file of
// thousands of empty scans over a large page thus takes minutes while its
// memory stays within the decoding budget. Real progressive files have
// about ten scans, and their block visits add up to four to six times the
// blocks of the image; even a file that codes every coefficient of every
// component in a scan of its own makes about 64 passes. A decode is
// refused once
//   - it reaches scan kMaxJpegScans + 1, or
//   - its block visits pass kMaxJpegPasses times the image's blocks (at
//     least kMinJpegVisits, for small images), or kMaxJpegVisits in all,
//     which an encoder's file passes only for an image of about a gigapixel.
// Scans are counted as libjpeg reads them, through its progress monitor.
#ifndef KAVRIN_PLATFORM_JPEG_WORK_H
#define KAVRIN_PLATFORM_JPEG_WORK_H

#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>

namespace kavrin {

inline constexpr int kMaxJpegScans = 1000;
inline constexpr uint64_t kMaxJpegPasses = 72;
inline constexpr uint64_t kMinJpegVisits = uint64_t{1} << 22;
inline constexpr uint64_t kMaxJpegVisits = uint64_t{1} << 27;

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
        const uint64_t relative = blocks * kMaxJpegPasses;
        w->allowed = relative < kMinJpegVisits ? kMinJpegVisits : relative > kMaxJpegVisits ? kMaxJpegVisits : relative;
    }
    if (d->input_scan_number != w->scan) {
        w->scan = d->input_scan_number;
        w->row = 0;
    }
    if (d->input_iMCU_row > w->row) {
        w->visits += uint64_t{d->input_iMCU_row - w->row} * BlocksPerRow(*d);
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

}  // namespace kavrin

#endif

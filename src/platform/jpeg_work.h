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
// A block visit of an arithmetic-coded scan costs more: the decoder takes
// decisions for every coefficient of the scan's spectral band in the block,
// and once the scan's data is used up it takes them from padding for free
// (the Huffman decoder stops there), so an empty refinement scan of the
// whole band is some fifteen times the work of a Huffman-coded one. Such a
// visit counts once for every kArithCoefficientsPerVisit coefficients of
// its band (all 64 in a sequential scan); encoders' arithmetic progressive
// files then add up to about fifty passes, a scan per coefficient to 64.
// The first scan of a coefficient may decide its magnitude bit by bit, up
// to some thirty decisions, where a refinement decides one bit: an encoder
// codes each coefficient first once and then refines it a bit at a time,
// and a scan that does otherwise (codes coefficients a second time, or
// refines bits it has not reached) counts kArithRepeatVisitsPerCoefficient
// visits for every coefficient of its band, its worst case.
//
// Each scan is charged in full when it starts, before it is decoded, and a
// decode is refused once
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
inline constexpr int kArithRepeatVisitsPerCoefficient = 2;

inline constexpr char kMsgJpegTooMuchWork[] = "JPEG image takes too much work to decode !";

// The coefficients a scan codes: Ss..Se of a progressive scan, the whole
// block otherwise. Values a file states beyond the block (which libjpeg
// refuses once it reads the scan) are brought inside it.
inline void JpegScanBand(bool progressive, int ss, int se, int& first, int& last) {
    first = progressive ? ss : 0;
    last = progressive ? se : DCTSIZE2 - 1;
    first = first < 0 ? 0 : first > DCTSIZE2 - 1 ? DCTSIZE2 - 1 : first;
    last = last < first ? first : last > DCTSIZE2 - 1 ? DCTSIZE2 - 1 : last;
}

// What one block visit of a scan counts: 1 for Huffman coding; for
// arithmetic coding one for every kArithCoefficientsPerVisit coefficients of
// the scan's band, or kArithRepeatVisitsPerCoefficient for each of them
// when the scan does not follow on from the earlier scans of its
// coefficients (`inOrder`).
inline uint64_t JpegVisitWeight(bool arithmetic, bool progressive, int ss, int se, bool inOrder) {
    if (!arithmetic) return 1;
    int first = 0, last = 0;
    JpegScanBand(progressive, ss, se, first, last);
    const int band = last - first + 1;
    if (!inOrder) return static_cast<uint64_t>(band) * kArithRepeatVisitsPerCoefficient;
    return static_cast<uint64_t>((band + kArithCoefficientsPerVisit - 1) / kArithCoefficientsPerVisit);
}

// The bits of each coefficient of each component that earlier scans coded,
// as an encoder's progression leaves them: -1 before the coefficient's
// first scan, then the scan's low bit (Al). A scan follows on when, for
// each of its coefficients, it is the first (Ah = 0, sequential scans
// included) of a coefficient not yet coded, or refines the bit below the
// last one coded (Ah equal to that bit); either way it leaves Al.
class TJpegProgression {
public:
    TJpegProgression() {
        for (auto& component : FBits)
            for (int& b : component) b = -1;
    }
    bool Follow(int component, int first, int last, int ah, int al) {
        if (component < 0 || component >= MAX_COMPONENTS) return false;
        bool inOrder = true;
        for (int k = first; k <= last; ++k) {
            int& bits = FBits[component][k];
            if (ah == 0 ? bits >= 0 : bits != ah) inOrder = false;
            bits = al;
        }
        return inOrder;
    }

private:
    int FBits[MAX_COMPONENTS][DCTSIZE2];
};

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
    bool exceeded = false;
    TJpegProgression progression;
};

namespace jpeg_work_detail {

inline uint64_t BlocksPerRow(const jpeg_decompress_struct& d) {
    uint64_t n = 0;
    for (int i = 0; i < d.comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i)
        if (const jpeg_component_info* c = d.cur_comp_info[i]) n += uint64_t{c->width_in_blocks} * c->v_samp_factor;
    return n;
}

// Called by libjpeg before each row it reads or writes, and so once a new
// scan's header is read and before its data is: the scan is charged then,
// all its rows at once. Past the bound it ends the decode through the error
// manager, which sees `exceeded` and reports the bound.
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
    if (d->input_scan_number != w->scan && d->input_scan_number > 0) {
        w->scan = d->input_scan_number;
        int first = 0, last = 0;
        JpegScanBand(d->progressive_mode, d->Ss, d->Se, first, last);
        bool inOrder = true;
        for (int i = 0; i < d->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i)
            if (const jpeg_component_info* c = d->cur_comp_info[i])
                inOrder = w->progression.Follow(c->component_index, first, last, d->progressive_mode ? d->Ah : 0,
                                                d->progressive_mode ? d->Al : 0) &&
                          inOrder;
        const uint64_t weight = JpegVisitWeight(d->arith_code, d->progressive_mode, d->Ss, d->Se, inOrder);
        w->visits += uint64_t{d->total_iMCU_rows} * BlocksPerRow(*d) * weight;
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

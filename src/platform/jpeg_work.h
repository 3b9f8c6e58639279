// A bound on the work of decoding one JPEG image.
//
// A progressive JPEG codes the page in scans, and libjpeg visits every block
// of a scan's components once per scan, whatever the scan holds: an empty
// scan costs ten bytes and a pass over the whole page. A small file of
// thousands of empty scans over a large page thus takes minutes while its
// memory stays within the decoding budget. Real progressive files have
// about ten scans, and their block visits add up to four to six times the
// blocks of the image; even a file that codes every coefficient of every
// component in a scan of its own makes about 64 passes. A Huffman-coded
// DC scan, first or refinement, is one visit too: it reads one code and
// its bits, or one bit, a block.
//
// A block visit of an arithmetic-coded scan costs more: the decoder takes
// binary decisions for the scan's coefficients in every block, and once the
// scan's data is used up it takes them from padding for free (the Huffman
// decoder stops there). Its work is counted in decisions, four to a visit
// (kArithDecisionsPerVisit), at what the scan can decide per block:
//   - a refinement decides about one per coefficient of its band;
//   - a first scan of AC coefficients in an encoder's order counts one per
//     coefficient too, as a refinement does: each coefficient is coded
//     first only once, so however many decisions its magnitude takes, they
//     are not repeated;
//   - a DC difference takes up to kArithDcDecisions (zero or not, sign,
//     magnitude class bit by bit, then the magnitude's bits), and a DC
//     first scan and every sequential scan count them all, since a few
//     bytes of data can leave the decoder deciding large differences from
//     the padding in every block;
//   - a scan that does not follow on from the earlier scans of its
//     coefficients (codes them a second time, or refines bits it has not
//     reached) counts its worst case: kArithDcDecisions for every
//     coefficient of a first scan, kArithRepeatVisitsPerCoefficient visits
//     for each of a refinement.
// An encoder's arithmetic progressive file then adds up to about 58
// passes, a scan per coefficient to 71.
//
// A decode is refused when
//   - it reaches scan kMaxJpegScans + 1, or
//   - its weighted block visits pass kMaxJpegPasses times the image's blocks
//     (at least kMinJpegVisits, for small images), or kMaxJpegVisits in all,
//     which an encoder's file passes only for an image of about a gigapixel.
// Every road reads the markers of the whole stream first (MeasureJpegWork,
// for libtiff's codec over all the strips of a page) and refuses there, so
// a refusal costs the reading of the markers, not the decoding of the scans
// before the one that passes the bound. The decoder's progress monitor then
// charges each scan again when libjpeg starts it, before its data: libjpeg
// may read scans that the marker walk never reached (after a damaged
// restart marker it searches the data for the next marker, where the walk
// ends at the first segment it cannot read).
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
inline constexpr int kArithDecisionsPerVisit = 4;
inline constexpr int kArithDcDecisions = 32;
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
// arithmetic coding its decisions (above), kArithDecisionsPerVisit to a
// visit. `ah` is the bit a progressive scan refines (0 for a first scan);
// `inOrder` tells whether the scan follows on from the earlier scans of its
// coefficients.
inline uint64_t JpegVisitWeight(bool arithmetic, bool progressive, int ss, int se, int ah, bool inOrder) {
    if (!arithmetic) return 1;
    int first = 0, last = 0;
    JpegScanBand(progressive, ss, se, first, last);
    const uint64_t band = static_cast<uint64_t>(last - first + 1);
    const bool refinement = progressive && ah != 0;
    if (!inOrder && refinement) return band * kArithRepeatVisitsPerCoefficient;
    uint64_t decisions = 0;
    if (!inOrder) decisions = band * kArithDcDecisions;
    else if (refinement || first > 0) decisions = band;
    else decisions = kArithDcDecisions + band - 1;  // the DC difference, then one per AC coefficient
    return (decisions + kArithDecisionsPerVisit - 1) / kArithDecisionsPerVisit;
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
        const uint64_t weight = JpegVisitWeight(d->arith_code, d->progressive_mode, d->Ss, d->Se,
                                                d->progressive_mode ? d->Ah : 0, inOrder);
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

// Whether the stream's markers already pass the bound.
inline bool JpegDemandExceeded(const TJpegDemand& d) {
    return d.scans > kMaxJpegScans || d.visits > JpegVisitAllowance(d.blocks);
}

}  // namespace kavrin

#endif

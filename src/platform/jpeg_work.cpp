// The JPEG work bound read from a stream's markers (platform/jpeg_work.h).
// The markers are taken as libjpeg reads them: stray bytes and fill bytes
// between markers are skipped, restart markers inside a scan's data belong
// to the scan, and anything libjpeg refuses ends the reading.
#include "platform/jpeg_work.h"

#include <algorithm>
#include <cstring>

namespace kavrin {
namespace {

constexpr uint8_t kSOI = 0xD8, kEOI = 0xD9, kSOS = 0xDA, kTEM = 0x01;

bool IsRestart(uint8_t m) { return m >= 0xD0 && m <= 0xD7; }

// Markers libjpeg reads a frame from, and the frame types they announce.
bool IsDecodedFrame(uint8_t m) { return m == 0xC0 || m == 0xC1 || m == 0xC2 || m == 0xC9 || m == 0xCA; }
bool IsOtherFrame(uint8_t m) {
    return m >= 0xC3 && m <= 0xCF && m != 0xC4 && m != 0xCC && m != 0xC9 && m != 0xCA;
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

struct TComponent {
    uint8_t id = 0;
    int h = 1, v = 1;
    uint64_t widthInBlocks = 0, heightInBlocks = 0;
};

// The position of the next marker's code at or after `at`: the byte after
// an FF that is neither fill (FF), a stuffed zero, a restart nor TEM (which
// libjpeg passes over). `size` when there is none.
size_t NextMarker(const uint8_t* p, size_t size, size_t at) {
    while (at + 1 < size) {
        const uint8_t* ff = static_cast<const uint8_t*>(std::memchr(p + at, 0xFF, size - at - 1));
        if (!ff) return size;
        at = static_cast<size_t>(ff - p) + 1;
        while (at < size && p[at] == 0xFF) ++at;
        if (at >= size) return size;
        const uint8_t m = p[at];
        if (m != 0 && m != kTEM && !IsRestart(m)) return at;
    }
    return size;
}

}  // namespace

TJpegDemand MeasureJpegWork(const uint8_t* p, size_t size) {
    TJpegDemand demand;
    if (size < 2 || p[0] != 0xFF || p[1] != kSOI) return demand;
    TComponent comps[MAX_COMPONENTS];
    int ncomps = 0;
    bool arithmetic = false, progressive = false;
    uint64_t iMcuRows = 0;
    TJpegProgression progression;
    size_t at = NextMarker(p, size, 2);
    while (at < size) {
        const uint8_t m = p[at];
        if (m == kEOI || m == kSOI || IsOtherFrame(m)) break;
        if (at + 3 > size) break;
        const size_t length = (size_t{p[at + 1]} << 8) | p[at + 2];
        if (length < 2 || at + 1 + length > size) break;
        const uint8_t* s = p + at + 3;  // the segment's body
        const size_t body = length - 2;
        if (IsDecodedFrame(m)) {
            if (demand.frame || body < 6) break;
            const uint64_t height = (uint64_t{s[1]} << 8) | s[2];
            const uint64_t width = (uint64_t{s[3]} << 8) | s[4];
            ncomps = s[5];
            if (height == 0 || width == 0 || ncomps < 1 || ncomps > MAX_COMPONENTS || body < 6 + 3 * size_t(ncomps))
                break;
            int maxH = 1, maxV = 1;
            for (int i = 0; i < ncomps; ++i) {
                comps[i].id = s[6 + 3 * i];
                comps[i].h = s[7 + 3 * i] >> 4;
                comps[i].v = s[7 + 3 * i] & 15;
                if (comps[i].h < 1 || comps[i].h > MAX_SAMP_FACTOR || comps[i].v < 1 || comps[i].v > MAX_SAMP_FACTOR)
                    return TJpegDemand{};  // libjpeg refuses such a frame
                maxH = std::max(maxH, comps[i].h);
                maxV = std::max(maxV, comps[i].v);
            }
            for (int i = 0; i < ncomps; ++i) {
                TComponent& c = comps[i];
                c.widthInBlocks = CeilDiv(width * c.h, uint64_t(maxH) * DCTSIZE);
                c.heightInBlocks = CeilDiv(height * c.v, uint64_t(maxV) * DCTSIZE);
                demand.blocks += c.widthInBlocks * c.heightInBlocks;
            }
            iMcuRows = CeilDiv(height, uint64_t(maxV) * DCTSIZE);
            arithmetic = m >= 0xC9;
            progressive = m == 0xC2 || m == 0xCA;
            demand.frame = true;
        } else if (m == kSOS) {
            if (!demand.frame || body < 1) break;
            const int n = s[0];
            if (n < 1 || n > MAX_COMPS_IN_SCAN || body != size_t(4 + 2 * n)) break;
            const int ss = s[1 + 2 * n], se = s[2 + 2 * n];
            const int ah = progressive ? s[3 + 2 * n] >> 4 : 0, al = progressive ? s[3 + 2 * n] & 15 : 0;
            int first = 0, last = 0;
            JpegScanBand(progressive, ss, se, first, last);
            uint64_t blocksPerRow = 0;
            bool known = true, inOrder = true;
            for (int i = 0; i < n && known; ++i) {
                const TComponent* c = std::find_if(comps, comps + ncomps, [&](const TComponent& k) { return k.id == s[1 + 2 * i]; });
                known = c != comps + ncomps;
                if (!known) break;
                blocksPerRow += c->widthInBlocks * uint64_t(c->v);
                inOrder = progression.Follow(static_cast<int>(c - comps), first, last, ah, al) && inOrder;
            }
            if (!known) break;
            if (demand.scans == 0 && (progressive || n < ncomps)) {
                // The whole image's coefficients, in blocks rounded up to
                // whole MCUs, as libjpeg allocates them.
                for (int i = 0; i < ncomps; ++i)
                    demand.bufferBytes += CeilDiv(comps[i].widthInBlocks, comps[i].h) * comps[i].h *
                                          CeilDiv(comps[i].heightInBlocks, comps[i].v) * comps[i].v *
                                          sizeof(JBLOCK);
            }
            ++demand.scans;
            demand.visits += iMcuRows * blocksPerRow * JpegVisitWeight(arithmetic, progressive, ss, se, ah, inOrder);
        }
        at = NextMarker(p, size, at + 1 + length);
    }
    return demand;
}

}  // namespace kavrin

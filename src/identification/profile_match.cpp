// Profile moments and profile matching.
//
// Moments. A profile is read as a distribution of positions: entry i says
// how much ink lies at position i. Its variance and third and fourth central
// moments describe its shape independently of where the page sits, and are
// cheap to compare, so the identification ranks templates by them before it
// aligns anything. The variance is reached through the sample standard
// deviation and rescaled back to the population variance; the rounding of
// that round trip is part of the stored values, so the grouping of every
// operation below is fixed. Floating-point work rounds to 53 bits, the
// precision hosts usually run the floating-point unit at; integers enter the
// arithmetic exactly.
//
// Matching. The candidate's profile is resampled to lengths m + d (d over
// -D..D in steps) and slid over the reference by shifts -S..S; every
// (length, shift) pair is scored by the sum of squared differences divided
// by the square of the shorter length, reference entries that fall outside
// the candidate counting with their full square. Each axis keeps its lowest
// score, the first one reached in scan order among equal scores. The score
// of the whole match is the mean of the two axes plus the share of the ink
// that the winning shifts leave unmatched.
//
// Speed without changing a single result. The squares are formed in 32-bit
// arithmetic that wraps, as all of the system's 32-bit products do; while
// every entry lies in 0..32767 no difference can wrap, the sums are exact,
// so the sweep runs on 16-bit copies with SIMD multiply-adds and stops a
// pair as soon as its partial sum already loses (squares are never negative,
// so a partial sum only grows). The shift 0 at length change 0, usually
// close to the winner, is scored first to make that bound tight; the scan
// order still decides equal scores. Profiles outside that range take the
// plain scalar path with the wrapping arithmetic.
//
// The shifts of one length change are summed side by side, sixteen at a
// time: the resampled candidate sits between zeros, so every shift is the
// same loop over the reference against a window moved by one entry, and one
// pass over the reference serves sixteen shifts. A block of shifts is given
// up as soon as every one of its partial sums already loses.
#include "identification/profile_match.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "platform/checked.h"
#include "platform/error.h"
#include "platform/global_memory.h"
#include "platform/rounding.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KAVRIN_MATCH_X86 1
#endif

namespace kavrin {
namespace {

// Integers up to this magnitude convert to a Double exactly.
constexpr int64_t kExactInDouble = int64_t{1} << 53;

// A best score that nothing has beaten yet.
constexpr double kNoMatch = 2147483647.0;

// Largest entry the 16-bit sweep can take: differences stay within int16.
constexpr int64_t kFastMaxEntry = 32767;

// Longest profile whose normaliser, the square of its length as a 32-bit
// product, is still exact.
constexpr int32_t kMaxExactNormaliser = 46340;

// A profile block, locked for the life of the view.
class ProfileView {
public:
    explicit ProfileView(HGLOBAL h) : lock_(h) {
        // A block holds at most 2^31 - 1 bytes, so the count fits.
        count_ = static_cast<int32_t>(::GlobalSize(h) / sizeof(int64_t));
        data_ = static_cast<const int64_t*>(lock_.data());
    }
    const int64_t* data() const { return data_; }
    int32_t size() const { return count_; }
    int64_t operator[](int64_t i) const { return data_[i]; }

private:
    GlobalLockGuard lock_;
    const int64_t* data_ = nullptr;
    int32_t count_ = 0;
};

// a / b as the floating-point unit forms it from two integers at 53 bits.
double Div53(int64_t a, int64_t b) {
    if (a >= -kExactInDouble && a <= kExactInDouble && b >= -kExactInDouble && b <= kExactInDouble)
        return static_cast<double>(a) / static_cast<double>(b);
    return static_cast<double>(fp53::Div(a, b));
}

// a - b, a an integer, at 53 bits.
double Sub53(int64_t a, double b) {
    if (a >= -kExactInDouble && a <= kExactInDouble) return static_cast<double>(a) - b;
    return static_cast<double>(fp53::Sub(a, b));
}

// The square of the low 32 bits of v, in wrapping 32-bit arithmetic.
inline int64_t Square32(uint64_t v) {
    const uint32_t lo = static_cast<uint32_t>(v);
    return static_cast<int32_t>(lo * lo);
}

// ---------------------------------------------------------------------------
// Sums of squared differences of a 16-bit reference against kLanes
// consecutive shifts of a candidate at once: lane k sums
// (r[i + k] - ref[i])^2 over i. One load of the candidate serves every
// lane, so the shifts of a length change cost a pass over the reference per
// kLanes shifts. The reference is taken in chunks of kChunk entries, the
// inkiest first, and after each chunk the block is given up once every lane
// has reached stop (squares are never negative, so partial sums only
// grow). Entries lie in 0..32767, so two squares fit an unsigned 32-bit
// lane; a lane takes flushEvery such pairs before it is widened into its
// 64-bit sum. Returns whether the sums are complete.

constexpr int kLanes = 16;
constexpr int32_t kChunk = 32;

struct LaneJob {
    const int16_t* ref;
    int32_t n;
    const int32_t* chunks;  // chunk starts, in the order to sum them
    int32_t chunkCount;
    int32_t flushEvery;     // pairs of squares a 32-bit lane can take
};

bool SsdLanesGeneric(const LaneJob& job, const int16_t* r, int64_t stop, int64_t* sums) {
    uint64_t wide[kLanes] = {};
    for (int32_t c = 0; c < job.chunkCount; ++c) {
        const int32_t start = job.chunks[c];
        const int32_t end = std::min(job.n, start + kChunk);
        for (int32_t i = start; i < end;) {
            const int32_t stretch = std::min(end, i + 2 * job.flushEvery);
            uint32_t lane[kLanes] = {};
            for (; i < stretch; ++i) {
                const int32_t v = job.ref[i];
                const int16_t* q = r + i;
                for (int k = 0; k < kLanes; ++k) {
                    const int32_t d = int32_t{q[k]} - v;
                    lane[k] += static_cast<uint32_t>(d * d);
                }
            }
            for (int k = 0; k < kLanes; ++k) wide[k] += lane[k];
        }
        if (c + 1 < job.chunkCount) {
            bool lost = true;
            for (int k = 0; k < kLanes; ++k) lost = lost && static_cast<int64_t>(wide[k]) >= stop;
            if (lost) return false;
        }
    }
    for (int k = 0; k < kLanes; ++k) sums[k] = static_cast<int64_t>(wide[k]);
    return true;
}

#if KAVRIN_MATCH_X86
// Two reference entries per step: the differences of entries i and i + 1
// for each shift are interleaved into one 32-bit lane, and a multiply-add
// gives their two squares summed. The unpacks work within 128-bit halves,
// so the low result holds shifts 0-3 and 8-11, the high one 4-7 and 12-15.
__attribute__((target("avx2"))) bool SsdLanesAvx2(const LaneJob& job, const int16_t* r, int64_t stop,
                                                  int64_t* sums) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i wide[4] = {zero, zero, zero, zero};  // 64-bit sums: lo, hi halves widened
    for (int32_t c = 0; c < job.chunkCount; ++c) {
        const int32_t start = job.chunks[c];
        const int32_t end = std::min(job.n, start + kChunk);
        int32_t i = start;
        while (i + 1 < end) {
            const int32_t stretch = std::min(end - 1, i + 2 * job.flushEvery);
            __m256i lo = zero, hi = zero;
            for (; i < stretch; i += 2) {
                const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + i));
                const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + i + 1));
                const __m256i v = _mm256_set1_epi32(static_cast<int32_t>(
                    static_cast<uint32_t>(static_cast<uint16_t>(job.ref[i])) |
                    (static_cast<uint32_t>(static_cast<uint16_t>(job.ref[i + 1])) << 16)));
                const __m256i dl = _mm256_sub_epi16(_mm256_unpacklo_epi16(a, b), v);
                const __m256i dh = _mm256_sub_epi16(_mm256_unpackhi_epi16(a, b), v);
                lo = _mm256_add_epi32(lo, _mm256_madd_epi16(dl, dl));
                hi = _mm256_add_epi32(hi, _mm256_madd_epi16(dh, dh));
            }
            wide[0] = _mm256_add_epi64(wide[0], _mm256_unpacklo_epi32(lo, zero));
            wide[1] = _mm256_add_epi64(wide[1], _mm256_unpackhi_epi32(lo, zero));
            wide[2] = _mm256_add_epi64(wide[2], _mm256_unpacklo_epi32(hi, zero));
            wide[3] = _mm256_add_epi64(wide[3], _mm256_unpackhi_epi32(hi, zero));
        }
        // An odd entry left at the end of the chunk.
        if (i < end) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + i));
            const __m256i v = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(job.ref[i])));
            const __m256i dl = _mm256_sub_epi16(_mm256_unpacklo_epi16(a, zero), v);
            const __m256i dh = _mm256_sub_epi16(_mm256_unpackhi_epi16(a, zero), v);
            const __m256i lo = _mm256_madd_epi16(dl, dl);
            const __m256i hi = _mm256_madd_epi16(dh, dh);
            wide[0] = _mm256_add_epi64(wide[0], _mm256_unpacklo_epi32(lo, zero));
            wide[1] = _mm256_add_epi64(wide[1], _mm256_unpackhi_epi32(lo, zero));
            wide[2] = _mm256_add_epi64(wide[2], _mm256_unpacklo_epi32(hi, zero));
            wide[3] = _mm256_add_epi64(wide[3], _mm256_unpackhi_epi32(hi, zero));
        }
        if (c + 1 < job.chunkCount) {
            // Lost when every sum is above stop - 1 (sums stay below 2^63).
            const __m256i limit = _mm256_set1_epi64x(stop - 1);
            __m256i over = _mm256_set1_epi64x(-1);
            for (const __m256i& w : wide) over = _mm256_and_si256(over, _mm256_cmpgt_epi64(w, limit));
            if (_mm256_movemask_epi8(over) == -1) return false;
        }
    }
    // Lane order: wide[0] holds 64-bit sums of shifts 0, 1 (low half) and
    // 8, 9 (high half); wide[1] 2, 3 and 10, 11; wide[2] 4, 5 and 12, 13;
    // wide[3] 6, 7 and 14, 15.
    alignas(32) int64_t out[4][4];
    for (int q = 0; q < 4; ++q) _mm256_store_si256(reinterpret_cast<__m256i*>(out[q]), wide[q]);
    for (int q = 0; q < 4; ++q) {
        sums[2 * q] = out[q][0];
        sums[2 * q + 1] = out[q][1];
        sums[8 + 2 * q] = out[q][2];
        sums[8 + 2 * q + 1] = out[q][3];
    }
    return true;
}
#endif

using LaneKernel = bool (*)(const LaneJob& job, const int16_t* r, int64_t stop, int64_t* sums);

LaneKernel ChooseLaneKernel() {
#if KAVRIN_MATCH_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return SsdLanesAvx2;
#endif
    return SsdLanesGeneric;
}

LaneKernel kSsdLanes = ChooseLaneKernel();

// ---------------------------------------------------------------------------

// One axis of a match: the reference against the candidate.
struct Axis {
    const int64_t* ref;
    int32_t n;
    const int64_t* cand;
    int32_t m;
    int32_t maxShift;
    int32_t maxScale;
    int32_t step;
};

struct AxisWinner {
    double score = kNoMatch;
    int64_t position = -1;  // scan position of the winner; -1 before any
    int32_t shift = 0;
    int32_t scale = 0;
};

// A bound from outside the axis: a pair whose score s gives
// addend + s >= limit cannot help the caller and may be given up.
struct OuterBound {
    double addend = 0.0;
    double limit = std::numeric_limits<double>::infinity();
    bool Excludes(double s) const { return addend + s >= limit; }
};

// The length changes in scan order: -D, -D + step, ..., always 0, then
// step, 2 * step, ... up to D.
std::vector<int32_t> ScaleList(int32_t maxScale, int32_t step) {
    std::vector<int32_t> scales;
    int32_t d = -maxScale;
    while (d <= maxScale) {
        scales.push_back(d);
        if (d < 0 && d + step > 0)
            d = 0;
        else
            d += step;
    }
    return scales;
}

// The candidate padded at every length change of a sweep, one block of
// `stride` entries per scale (see PaddedCandidates), with what it was made
// from.
struct TPaddedSet {
    std::vector<int64_t> cand;
    int32_t n = -1, maxShift = -1, maxScale = -1, step = -1;
    size_t stride = 0;
    std::vector<int16_t> data;
    uint64_t used = 0;
};

constexpr size_t kMaxPaddedEntries = size_t{1} << 21;
constexpr size_t kPaddedSets = 4;
constexpr size_t kMaxCachedIndices = size_t{1} << 22;

// What matches keep for the next ones: the resampling tables and the padded
// candidates. One store for the whole process, as the library's contract
// allows (it is called from one thread at a time), so no thread has state
// of its own for the end of the thread to tear down. Made at its first use
// and released with the library's other statics (at exit, or when the
// library is unloaded); it only ever holds memory.
struct TMatchCaches {
    std::unordered_map<uint64_t, std::vector<int32_t>> indices;
    size_t cachedIndices = 0;  // entries in all of indices' tables
    TPaddedSet sets[kPaddedSets];
    uint64_t clock = 0;  // counts the sweeps, for the least recently used set
};

TMatchCaches& Caches() {
    static TMatchCaches caches;
    return caches;
}

// The indices k -> Round(k * q), q = m / L, the product at 53 bits, ties
// to even. They depend on the two lengths only, and a page is matched
// against every template with the same candidate lengths, so the tables
// made are kept, up to a bound.
const std::vector<int32_t>& ResampleIndices(int32_t m, int32_t length) {
    TMatchCaches& caches = Caches();
    auto& cache = caches.indices;
    size_t& cached = caches.cachedIndices;
    const uint64_t key = (uint64_t{static_cast<uint32_t>(m)} << 32) | static_cast<uint32_t>(length);
    if (auto it = cache.find(key); it != cache.end()) return it->second;

    std::vector<int32_t> indices(static_cast<size_t>(length));
    const double q = static_cast<double>(m) / static_cast<double>(length);
    for (int32_t k = 0; k < length; ++k) {
        // Round half to even of a product below 2^31: the fraction is exact.
        const double r = static_cast<double>(k) * q;
        int64_t j = static_cast<int64_t>(r);
        const double fraction = r - static_cast<double>(j);
        if (fraction > 0.5 || (fraction == 0.5 && (j & 1) != 0)) ++j;
        // Only lengths of twice the candidate or more could reach past its
        // end; the ranges never allow them, and nothing is read outside.
        if (j < 0 || j >= m) RaiseListIndexError(j);
        indices[static_cast<size_t>(k)] = static_cast<int32_t>(j);
    }
    if (cached + indices.size() > kMaxCachedIndices) {
        cache.clear();
        cached = 0;
    }
    cached += indices.size();
    return cache.emplace(key, std::move(indices)).first->second;
}

// R[k] := cand[Round(k * q)] for the L entries of the resampled candidate.
template <typename T>
void Resample(const int64_t* cand, int32_t m, int32_t length, std::vector<T>& out) {
    out.resize(static_cast<size_t>(length));
    if (length == 0) return;
    const std::vector<int32_t>& indices = ResampleIndices(m, length);
    for (int32_t k = 0; k < length; ++k) out[static_cast<size_t>(k)] = static_cast<T>(cand[indices[k]]);
}

// The square of the shorter length, as a wrapping 32-bit product.
int64_t Normaliser(int32_t n, int32_t length) {
    const uint32_t shorter = static_cast<uint32_t>(IntMin(n, length));
    return static_cast<int32_t>(shorter * shorter);
}

bool FitsFastPath(const Axis& ax, int64_t& maxEntry) {
    maxEntry = 0;
    for (int32_t i = 0; i < ax.n; ++i) {
        if (ax.ref[i] < 0 || ax.ref[i] > kFastMaxEntry) return false;
        maxEntry = std::max(maxEntry, ax.ref[i]);
    }
    for (int32_t i = 0; i < ax.m; ++i) {
        if (ax.cand[i] < 0 || ax.cand[i] > kFastMaxEntry) return false;
        maxEntry = std::max(maxEntry, ax.cand[i]);
    }
    // Every sum of squares then stays an exact Double.
    return static_cast<int64_t>(ax.n) * maxEntry * maxEntry < kExactInDouble;
}

// The plain sweep in scan order, with the wrapping 32-bit squares and the
// overflow-checked 64-bit sums.
AxisWinner SweepExact(const Axis& ax) {
    AxisWinner w;
    std::vector<int64_t> r;
    for (int32_t d : ScaleList(ax.maxScale, ax.step)) {
        const int32_t length = ax.m + d;
        Resample(ax.cand, ax.m, length, r);
        const int64_t n2 = Normaliser(ax.n, length);
        for (int64_t t = -ax.maxShift; t <= ax.maxShift; ++t) {
            int64_t ssd = 0;
            for (int64_t i = 0; i < ax.n; ++i) {
                const int64_t j = i + t;
                const uint64_t diff = (j >= 0 && j < length)
                                          ? static_cast<uint64_t>(ax.ref[i]) - static_cast<uint64_t>(r[j])
                                          : static_cast<uint64_t>(ax.ref[i]);
                ssd = CheckedAdd<int64_t>(ssd, Square32(diff));
            }
            const double score = Div53(ssd, n2);
            if (score < w.score) {
                w.score = score;
                w.shift = static_cast<int32_t>(t);
                w.scale = d;
            }
        }
    }
    return w;
}

// The resampled candidate of length change d between zeros: entry j of it
// at j + maxShift. A reference entry whose partner i + t lies outside the
// candidate then meets a 0 and adds its own square, as the sum requires.
// Every index the lanes read, i + maxShift + t for shifts up to the last
// lane block, lies within PaddedSize entries.
size_t PaddedSize(const Axis& ax, int64_t lanesEnd) {
    return static_cast<size_t>(
        std::max<int64_t>(int64_t{ax.maxShift} + ax.m + ax.maxScale, int64_t{ax.n} + lanesEnd));
}

void PadResampled(const Axis& ax, int32_t d, int16_t* out) {
    const int32_t length = ax.m + d;
    if (length <= 0) return;
    const std::vector<int32_t>& indices = ResampleIndices(ax.m, length);
    out += ax.maxShift;
    for (int32_t k = 0; k < length; ++k) out[k] = static_cast<int16_t>(ax.cand[indices[k]]);
}

// The candidate padded at every length change of a sweep. A page is matched
// against every template with the same candidate profiles, so the sets of
// the last few candidates are kept, recognised by their entries in full (a
// new profile at an old address is never taken for the old one) and by the
// ranges. Sets beyond kMaxPaddedEntries are not kept (stride 0).
const TPaddedSet& PaddedCandidates(const Axis& ax, const std::vector<int32_t>& scales, int64_t lanesEnd) {
    TMatchCaches& caches = Caches();
    TPaddedSet (&sets)[kPaddedSets] = caches.sets;
    uint64_t& clock = caches.clock;
    static const TPaddedSet none;
    ++clock;
    for (TPaddedSet& s : sets) {
        if (s.n == ax.n && s.maxShift == ax.maxShift && s.maxScale == ax.maxScale && s.step == ax.step &&
            s.cand.size() == static_cast<size_t>(ax.m) && std::equal(s.cand.begin(), s.cand.end(), ax.cand)) {
            s.used = clock;
            return s;
        }
    }
    const size_t stride = PaddedSize(ax, lanesEnd);
    if (stride * scales.size() > kMaxPaddedEntries) return none;
    TPaddedSet& s = *std::min_element(std::begin(sets), std::end(sets),
                                      [](const TPaddedSet& a, const TPaddedSet& b) { return a.used < b.used; });
    s.n = -1;  // invalid until complete
    s.cand.assign(ax.cand, ax.cand + ax.m);
    s.stride = stride;
    s.data.assign(stride * scales.size(), 0);
    for (size_t si = 0; si < scales.size(); ++si) PadResampled(ax, scales[si], s.data.data() + si * stride);
    s.maxShift = ax.maxShift;
    s.maxScale = ax.maxScale;
    s.step = ax.step;
    s.n = ax.n;
    s.used = clock;
    return s;
}

// The smallest sum s >= 0 whose score s / n2 (n2 > 0) satisfies holds, a
// test that once true stays true for larger sums; estimate is about
// where that happens. INT64_MAX when it is out of reach, which only costs
// early exits, never a result.
template <typename Holds>
int64_t SmallestSum(double n2, double estimate, Holds holds) {
    constexpr double kOutOfReach = 4.0e18;
    constexpr int kMaxSteps = 64;
    if (!(estimate < kOutOfReach)) return INT64_MAX;
    int64_t s = estimate > 0 ? static_cast<int64_t>(estimate) : 0;
    for (int k = 0; !holds(static_cast<double>(s) / n2); ++k, ++s)
        if (k == kMaxSteps) return INT64_MAX;
    for (int k = 0; k < kMaxSteps && s > 0 && holds(static_cast<double>(s - 1) / n2); ++k) --s;
    return s;
}

// The sweep on 16-bit copies with early exits; the same winner and score as
// SweepExact for entries in 0..32767. Pairs that the outer bound excludes
// may be given up; the winner is still exact whenever the bound does not
// exclude it, and when it does the caller has no use for the axis.
AxisWinner SweepFast(const Axis& ax, int64_t maxEntry, const OuterBound& outer) {
    std::vector<int16_t> ref16(static_cast<size_t>(ax.n));
    for (int32_t i = 0; i < ax.n; ++i) ref16[i] = static_cast<int16_t>(ax.ref[i]);

    // Chunks of the reference, the inkiest first: where the reference has
    // ink a wrong alignment differs most, so the partial sums reach the
    // point where a block loses sooner. Integer sums do not depend on the
    // order.
    std::vector<int32_t> chunks;
    std::vector<int64_t> energy;
    for (int32_t c = 0; c < ax.n; c += kChunk) {
        int64_t e = 0;
        for (int32_t i = c; i < std::min(ax.n, c + kChunk); ++i) e += ax.ref[i] * ax.ref[i];
        chunks.push_back(c);
        energy.push_back(e);
    }
    std::stable_sort(chunks.begin(), chunks.end(),
                     [&](int32_t a, int32_t b) { return energy[a / kChunk] > energy[b / kChunk]; });

    // Pairs of squares a 32-bit lane can take before it must be widened.
    const uint64_t perStep = 2 * static_cast<uint64_t>(maxEntry) * static_cast<uint64_t>(maxEntry);
    const int32_t flushEvery =
        perStep == 0 ? (1 << 29) : static_cast<int32_t>(std::min<uint64_t>(UINT32_MAX / perStep, 1u << 29));
    const LaneJob job{ref16.data(), ax.n, chunks.data(), static_cast<int32_t>(chunks.size()), flushEvery};

    const std::vector<int32_t> scales = ScaleList(ax.maxScale, ax.step);
    const int64_t shifts = 2 * int64_t{ax.maxShift} + 1;
    const int64_t lanesEnd = (shifts + kLanes - 1) / kLanes * kLanes;

    AxisWinner w;
    const TPaddedSet& set = PaddedCandidates(ax, scales, lanesEnd);
    const int16_t* padded = nullptr;
    std::vector<int16_t> own;  // when the set is too large to keep
    auto resample = [&](int32_t d) {
        const size_t si = static_cast<size_t>(std::find(scales.begin(), scales.end(), d) - scales.begin());
        if (set.stride) {
            padded = set.data.data() + si * set.stride;
        } else {
            own.assign(PaddedSize(ax, lanesEnd), 0);
            PadResampled(ax, d, own.data());
            padded = own.data();
        }
        return ax.m + d;
    };

    // Partial sums from which a pair can no longer win, as integers for the
    // current normaliser and best: `later` for a pair scanned after the
    // best (an equal score loses), `any` for one scanned before it.
    int64_t stopLater = INT64_MAX;
    int64_t stopAny = INT64_MAX;
    auto settle = [&](double n2) {
        stopLater = stopAny = INT64_MAX;
        if (!(n2 > 0)) return;  // a wrapped or zero normaliser: no early exits
        const int64_t outerSum = SmallestSum(n2, (outer.limit - outer.addend) * n2,
                                             [&](double s) { return outer.Excludes(s); });
        const double b = w.score;
        stopLater = std::min(outerSum, SmallestSum(n2, b * n2, [b](double s) { return s >= b; }));
        stopAny = std::min(outerSum, SmallestSum(n2, b * n2, [b](double s) { return s > b; }));
    };

    // Takes a complete sum for (length change, shift) as the winner when it
    // beats the best in scan order.
    auto consider = [&](int32_t d, int64_t t, int64_t position, int64_t ssd, double n2) {
        const double s = static_cast<double>(ssd) / n2;
        if (s < w.score || (s == w.score && position < w.position)) {
            w.score = s;
            w.position = position;
            w.shift = static_cast<int32_t>(t);
            w.scale = d;
            settle(n2);
        }
    };

    // Scale 0, shift 0 first: usually near the winner, it makes the early
    // exits bite from the start.
    int64_t zeroIndex = 0;
    while (scales[zeroIndex] != 0) ++zeroIndex;
    const int64_t seedPosition = zeroIndex * shifts + ax.maxShift;
    {
        const int32_t length = resample(0);
        const double n2 = static_cast<double>(Normaliser(ax.n, length));
        settle(n2);
        int64_t ssd = 0;
        for (int32_t i = 0; i < ax.n; ++i) {
            const int64_t diff = int64_t{ref16[i]} - padded[static_cast<size_t>(i) + static_cast<size_t>(ax.maxShift)];
            ssd += diff * diff;
        }
        consider(0, 0, seedPosition, ssd, n2);
    }
    int64_t sums[kLanes];
    for (size_t si = 0; si < scales.size(); ++si) {
        const int32_t d = scales[si];
        const int32_t length = resample(d);
        const double n2 = static_cast<double>(Normaliser(ax.n, length));
        settle(n2);
        for (int64_t first = 0; first < shifts; first += kLanes) {
            // Lane k is shift t = first + k - maxShift, whose partner of
            // reference entry i sits at padded[i + first + k].
            if (!kSsdLanes(job, padded + first, stopAny, sums)) continue;
            for (int64_t k = 0; k < kLanes && first + k < shifts; ++k) {
                const int64_t position = static_cast<int64_t>(si) * shifts + first + k;
                if (position == seedPosition) continue;
                consider(d, first + k - ax.maxShift, position, sums[k], n2);
            }
        }
    }
    return w;
}

// Adds v[lo..hi] (inclusive, clipped to the array) to sum.
void AddRange(const int64_t* v, int64_t size, int64_t lo, int64_t hi, int64_t& sum) {
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, size - 1);
    for (int64_t i = lo; i <= hi; ++i) sum = CheckedAdd(sum, v[i]);
}

// The ink that the winning shift t leaves unmatched at either end: the
// reference's into uRef, the resampled candidate's into uCand.
void AddUnmatched(const int64_t* ref, int32_t n, const std::vector<int64_t>& r, int32_t t, int64_t& uRef,
                  int64_t& uCand) {
    const int64_t length = static_cast<int64_t>(r.size());
    const int64_t nn = n;
    if (t > 0) {
        AddRange(ref, nn, 0, int64_t{t} - 1, uRef);
        AddRange(ref, nn, int64_t{t} + length + 1, nn - 1, uRef);
        AddRange(r.data(), length, nn + 1, length - 1, uCand);
    } else if (t < 0) {
        const int64_t a = -int64_t{t};
        AddRange(r.data(), length, 0, a - 1, uCand);
        AddRange(r.data(), length, a + nn + 1, length - 1, uCand);
        AddRange(ref, nn, length + 1, nn - 1, uRef);
    }
}

int64_t Sum(const int64_t* v, int64_t size) {
    int64_t s = 0;
    for (int64_t i = 0; i < size; ++i) s = CheckedAdd(s, v[i]);
    return s;
}

// Settles the range of one axis and checks the bounds the sweep relies on.
Axis MakeAxis(const ProfileView& ref, const ProfileView& cand, int32_t maxShift, int32_t maxScale) {
    Axis ax{ref.data(), ref.size(), cand.data(), cand.size(), maxShift, maxScale, 1};
    const int32_t shorter = IntMin(ax.n, ax.m);
    if (ax.maxShift < 0) ax.maxShift = shorter / 10;
    if (ax.maxScale < 0) ax.maxScale = shorter / 20;
    ax.step = IntMax(1, Round32(static_cast<double>(shorter) / 400.0));
    // Every resampled length must stay between 1 and 2m - 1 and every
    // unmatched entry inside both profiles.
    const bool scaleOk = ax.maxScale == 0 || ax.maxScale < ax.m;
    const bool shiftOk = ax.maxShift <= ax.n && int64_t{ax.maxShift} <= int64_t{ax.m} - ax.maxScale;
    if (!scaleOk || !shiftOk) RaiseError("Invalid profile matching range");
    return ax;
}

double Match(HGLOBAL RefRows, HGLOBAL RefColumns, HGLOBAL CandRows, HGLOBAL CandColumns, int32_t& XShift,
             int32_t& YShift, int32_t& XScaleDelta, int32_t& YScaleDelta, int32_t MaxXShift, int32_t MaxYShift,
             int32_t MaxXScale, int32_t MaxYScale, double cutoff) {
    XShift = YShift = XScaleDelta = YScaleDelta = 0;
    const ProfileView refRows(RefRows);
    const ProfileView refColumns(RefColumns);
    const ProfileView candRows(CandRows);
    const ProfileView candColumns(CandColumns);

    const Axis x = MakeAxis(refColumns, candColumns, MaxXShift, MaxXScale);
    const Axis y = MakeAxis(refRows, candRows, MaxYShift, MaxYScale);
    const double infinity = std::numeric_limits<double>::infinity();

    int64_t xMax = 0;
    int64_t yMax = 0;
    const bool xFast = FitsFastPath(x, xMax);
    const bool yFast = FitsFastPath(y, yMax);
    // The cutoff may only end a match early where no score can be negative:
    // no wrapped square and no wrapped normaliser.
    if (!(xFast && yFast && x.n <= kMaxExactNormaliser && y.n <= kMaxExactNormaliser))
        cutoff = infinity;
    auto sweep = [](const Axis& ax, bool fast, int64_t maxEntry, const OuterBound& outer) {
        return fast ? SweepFast(ax, maxEntry, outer) : SweepExact(ax);
    };

    // The score is at least half an axis's best, so an axis whose best
    // reaches twice the cutoff ends the match.
    const double limit = 2.0 * cutoff;
    const AxisWinner wx = sweep(x, xFast, xMax, OuterBound{0.0, limit});
    XShift = wx.shift;
    XScaleDelta = wx.scale;
    if (wx.score >= limit) return infinity;
    const AxisWinner wy = sweep(y, yFast, yMax, OuterBound{wx.score, limit});
    YShift = wy.shift;
    YScaleDelta = wy.scale;
    const double base = (wx.score + wy.score) / 2;
    if (base >= cutoff) return infinity;

    // Unmatched ink, measured against the column totals (rows and columns of
    // one image hold the same ink).
    int64_t uRef = 0;
    int64_t uCand = 0;
    std::vector<int64_t> r;
    Resample(x.cand, x.m, x.m + XScaleDelta, r);
    const int64_t g = Sum(r.data(), static_cast<int64_t>(r.size()));
    const int64_t t = Sum(x.ref, x.n);
    AddUnmatched(x.ref, x.n, r, XShift, uRef, uCand);
    Resample(y.cand, y.m, y.m + YScaleDelta, r);
    AddUnmatched(y.ref, y.n, r, YShift, uRef, uCand);

    const double candShare = Div53(CheckedMul<int64_t>(uCand, 100), g);
    const double refShare = Div53(CheckedMul<int64_t>(uRef, 100), t);
    return (candShare + base) + refShare;
}

}  // namespace

void UsePortableMatchKernels(bool portable) { kSsdLanes = portable ? SsdLanesGeneric : ChooseLaneKernel(); }

void ProfileMoments(HGLOBAL Profile, Extended& Variance, Extended& Moment3, Extended& Moment4) {
    const ProfileView h(Profile);
    const int32_t n = h.size();

    // The total weight is a 32-bit integer that takes the low 32 bits of
    // each entry; the position sums take whole entries.
    int32_t count = 0;
    int64_t s1 = 0;
    int64_t s2 = 0;
    for (int64_t i = 0; i < n; ++i) {
        count = CheckedAdd(count, Low32(h[i]));
        s1 = CheckedAdd(s1, CheckedMul(h[i], i));
        s2 = CheckedAdd(s2, CheckedMul(h[i], i * i));
    }
    const int32_t countLess1 = CheckedSub(count, 1);

    const double mean = count != 0 ? Div53(s1, count) : 0.0;
    double sd = 0.0;
    if (count > 1) {
        const double meanSq = mean * mean;
        const double spread = Sub53(s2, static_cast<double>(count) * meanSq);
        sd = std::sqrt(spread / static_cast<double>(countLess1));
    }
    const double variance = ((sd * sd) * static_cast<double>(countLess1)) / static_cast<double>(count);

    // A power of a distance times an entry, the entry taken exactly.
    const auto weighted = [](double power, int64_t entry) {
        if (entry >= -kExactInDouble && entry <= kExactInDouble) return power * static_cast<double>(entry);
        return static_cast<double>(fp53::Mul(power, static_cast<long double>(entry)));
    };
    double s3 = 0.0;
    double s4 = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(i) - mean;
        const double dd = d * d;
        s4 = s4 + weighted(dd * dd, h[i]);
        s3 = s3 + weighted(d * dd, h[i]);
    }
    Variance = variance;
    Moment4 = s4 / static_cast<double>(count);
    Moment3 = s3 / static_cast<double>(count);
}

void ProfileMoments(HGLOBAL Profile, TProfileMoments& Moments) {
    ProfileMoments(Profile, Moments.Variance, Moments.Moment3, Moments.Moment4);
}

double MatchProfiles(HGLOBAL RefRows, HGLOBAL RefColumns, HGLOBAL CandRows, HGLOBAL CandColumns,
                     int32_t& XShift, int32_t& YShift, int32_t& XScaleDelta, int32_t& YScaleDelta,
                     int32_t MaxXShift, int32_t MaxYShift, int32_t MaxXScale, int32_t MaxYScale) {
    return Match(RefRows, RefColumns, CandRows, CandColumns, XShift, YShift, XScaleDelta, YScaleDelta, MaxXShift,
                 MaxYShift, MaxXScale, MaxYScale, std::numeric_limits<double>::infinity());
}

double MatchProfiles(HGLOBAL RefRows, HGLOBAL RefColumns, HGLOBAL CandRows, HGLOBAL CandColumns,
                     int32_t& XShift, int32_t& YShift, int32_t& XScaleDelta, int32_t& YScaleDelta,
                     int32_t MaxXShift, int32_t MaxYShift, int32_t MaxXScale, int32_t MaxYScale,
                     double Cutoff) {
    return Match(RefRows, RefColumns, CandRows, CandColumns, XShift, YShift, XScaleDelta, YScaleDelta, MaxXShift,
                 MaxYShift, MaxXScale, MaxYScale, Cutoff);
}

}  // namespace kavrin

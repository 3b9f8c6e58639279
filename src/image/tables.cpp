#include "image/tables.h"

#include <algorithm>

#include "image/kernels_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KAVRIN_TABLES_X86 1
#endif

namespace kavrin {

uint8_t LumB[256];
uint8_t LumG[256];
uint8_t LumR[256];

namespace {

// The grey weights of blue, green and red, in percent.
constexpr int kBlueWeight = 11;
constexpr int kGreenWeight = 59;
constexpr int kRedWeight = 30;

// k * weight / 100 rounded to nearest with an exact half going to the even
// neighbour, in integers so no binary fraction can tip a tie.
uint8_t WeightedLevel(int k, int weightPercent) {
    const int num = k * weightPercent;
    int q = num / 100;
    const int r = num % 100;
    if (r > 50 || (r == 50 && (q & 1))) ++q;
    return static_cast<uint8_t>(q);
}

// Fills the grey-weight tables when the library is loaded, before any export
// can run.
struct LumTablesInit {
    LumTablesInit() {
        for (int k = 0; k < 256; ++k) {
            LumB[k] = WeightedLevel(k, kBlueWeight);
            LumG[k] = WeightedLevel(k, kGreenWeight);
            LumR[k] = WeightedLevel(k, kRedWeight);
        }
    }
} const g_lumTablesInit;

void LuminanceRowGeneric(const uint8_t* bgr, uint32_t width, uint8_t* grey) {
    for (uint32_t x = 0; x < width; ++x, bgr += 3) grey[x] = static_cast<uint8_t>(Luminance(bgr[0], bgr[1], bgr[2]));
}

#if KAVRIN_TABLES_X86
// The weighted levels of 16-bit lanes k (0..255) with the weight w in
// percent, as WeightedLevel makes them: x = k * w + 50 and d = x div 100
// round half up; a tie is x = 100 * d, and an odd d then steps down to the
// even neighbour. x stays below 15100, where (x * 41944) >> 22 is x div 100
// exactly.
__attribute__((target("avx2"))) inline __m256i WeightedLevels(__m256i k, __m256i w) {
    const __m256i x = _mm256_add_epi16(_mm256_mullo_epi16(k, w), _mm256_set1_epi16(50));
    const __m256i d = _mm256_srli_epi16(_mm256_mulhi_epu16(x, _mm256_set1_epi16(static_cast<int16_t>(41944))), 6);
    const __m256i tie = _mm256_cmpeq_epi16(_mm256_mullo_epi16(d, _mm256_set1_epi16(100)), x);
    return _mm256_sub_epi16(d, _mm256_and_si256(tie, _mm256_and_si256(d, _mm256_set1_epi16(1))));
}

// kGather.at[c][j]: byte i of a 128-bit half of the result takes byte
// 3 * i + c - 16 * j of load j, or nothing (-1) when that lies in another
// load.
struct TGather {
    alignas(32) int8_t at[3][3][32];
};
constexpr TGather kGather = [] {
    TGather t{};
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 32; ++i) {
                const int from = 3 * (i % 16) + c - 16 * j;
                t.at[c][j][i] = static_cast<int8_t>(from >= 0 && from < 16 ? from : -1);
            }
    return t;
}();

// 32 pixels a step, 16 in each 128-bit half: the shuffles gather each
// half's blue, green and red bytes (the 48 bytes of a half come from three
// 16-byte loads), the levels are made in 16-bit lanes and the three
// channels added, and the pack puts the luminances back in pixel order.
__attribute__((target("avx2"))) void LuminanceRowAvx2(const uint8_t* bgr, uint32_t width, uint8_t* grey) {
    const __m256i weight[3] = {_mm256_set1_epi16(kBlueWeight), _mm256_set1_epi16(kGreenWeight),
                               _mm256_set1_epi16(kRedWeight)};
    const __m256i zero = _mm256_setzero_si256();
    uint32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const uint8_t* p = bgr + 3 * size_t{x};
        __m256i load[3];
        for (int j = 0; j < 3; ++j)
            load[j] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 48 + 16 * j),
                                          reinterpret_cast<const __m128i*>(p + 16 * j));
        __m256i lo = zero, hi = zero;
        for (int c = 0; c < 3; ++c) {
            __m256i v = zero;
            for (int j = 0; j < 3; ++j)
                v = _mm256_or_si256(v, _mm256_shuffle_epi8(load[j], _mm256_load_si256(
                                                                        reinterpret_cast<const __m256i*>(kGather.at[c][j]))));
            lo = _mm256_add_epi16(lo, WeightedLevels(_mm256_unpacklo_epi8(v, zero), weight[c]));
            hi = _mm256_add_epi16(hi, WeightedLevels(_mm256_unpackhi_epi8(v, zero), weight[c]));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(grey + x), _mm256_packus_epi16(lo, hi));
    }
    LuminanceRowGeneric(bgr + 3 * size_t{x}, width - x, grey + x);
}

// The tables themselves, held in registers: a 256-entry table is four
// 64-byte registers, and two two-register permutes (entries 0-127 and
// 128-255) with a blend on the index's top bit look up 64 bytes at once.
struct TRegisterTable {
    __m512i part[4];
};

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline TRegisterTable LoadTable(const uint8_t* t) {
    return {{_mm512_loadu_si512(t), _mm512_loadu_si512(t + 64), _mm512_loadu_si512(t + 128),
             _mm512_loadu_si512(t + 192)}};
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline __m512i LookUp(const TRegisterTable& t, __m512i k) {
    const __m512i low = _mm512_permutex2var_epi8(t.part[0], k, t.part[1]);
    const __m512i high = _mm512_permutex2var_epi8(t.part[2], k, t.part[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(k), low, high);
}

// Where channel c of pixel i (0..63) lies in three 64-byte registers:
// byte 3 * i + c, at that place of the first two registers below 128 and at
// 3 * i + c - 64 of the last two otherwise (bit i of fromSecond[c]).
struct TDeinterleave {
    alignas(64) uint8_t first[3][64];
    alignas(64) uint8_t second[3][64];
    uint64_t fromSecond[3];
};
constexpr TDeinterleave kDeinterleave = [] {
    TDeinterleave t{};
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 64; ++i) {
            const int at = 3 * i + c;
            t.first[c][i] = static_cast<uint8_t>(at & 127);
            t.second[c][i] = static_cast<uint8_t>((at - 64) & 127);
            if (at >= 128) t.fromSecond[c] |= uint64_t{1} << i;
        }
    return t;
}();

// 64 pixels a step from 192 bytes in three registers, gathered by channel
// (kDeinterleave) and looked up in the tables. The last pixels of a row are loaded and stored under masks, so nothing
// beyond the row is touched.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void LuminanceRowVbmi(const uint8_t* bgr, uint32_t width,
                                                                             uint8_t* grey) {
    const TRegisterTable tables[3] = {LoadTable(LumB), LoadTable(LumG), LoadTable(LumR)};
    for (uint32_t x = 0; x < width; x += 64) {
        const uint32_t n = std::min<uint32_t>(64, width - x);
        const uint8_t* p = bgr + 3 * size_t{x};
        __m512i v[3];
        for (int j = 0; j < 3; ++j) {
            const int64_t left = int64_t{3} * n - 64 * j;
            if (left >= 64)
                v[j] = _mm512_loadu_si512(p + 64 * j);
            else
                v[j] = _mm512_maskz_loadu_epi8(left <= 0 ? 0 : (__mmask64{1} << left) - 1, p + 64 * j);
        }
        __m512i sum = _mm512_setzero_si512();
        for (int c = 0; c < 3; ++c) {
            const __m512i a = _mm512_permutex2var_epi8(v[0], _mm512_load_si512(kDeinterleave.first[c]), v[1]);
            const __m512i b = _mm512_permutex2var_epi8(v[1], _mm512_load_si512(kDeinterleave.second[c]), v[2]);
            sum = _mm512_add_epi8(sum, LookUp(tables[c], _mm512_mask_blend_epi8(kDeinterleave.fromSecond[c], a, b)));
        }
        if (n == 64)
            _mm512_storeu_si512(grey + x, sum);
        else
            _mm512_mask_storeu_epi8(grey + x, (__mmask64{1} << n) - 1, sum);
    }
}
#endif

TLuminanceRowKernel ChooseLuminanceKernel() {
#if KAVRIN_TABLES_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw")) return LuminanceRowVbmi;
    if (__builtin_cpu_supports("avx2")) return LuminanceRowAvx2;
#endif
    return LuminanceRowGeneric;
}

const TLuminanceRowKernel kLuminanceRow = ChooseLuminanceKernel();

}  // namespace

void LuminanceRow(const uint8_t* bgr, uint32_t width, uint8_t* grey) { kLuminanceRow(bgr, width, grey); }

std::vector<TLuminanceRowKernel> LuminanceRowKernels() {
    std::vector<TLuminanceRowKernel> kernels{LuminanceRowGeneric};
#if KAVRIN_TABLES_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) kernels.push_back(LuminanceRowAvx2);
    if (__builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw")) kernels.push_back(LuminanceRowVbmi);
#endif
    return kernels;
}

}  // namespace kavrin

#include "image/tables.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KAVRIN_TABLES_X86 1
#endif

namespace kavrin {

uint8_t LumB[256];
uint8_t LumG[256];
uint8_t LumR[256];

namespace {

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
            LumB[k] = WeightedLevel(k, 11);
            LumG[k] = WeightedLevel(k, 59);
            LumR[k] = WeightedLevel(k, 30);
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

// 32 pixels a step, 16 in each 128-bit half: the shuffles gather each
// half's blue, green and red bytes (the 48 bytes of a half come from three
// 16-byte loads), the levels are made in 16-bit lanes and the three
// channels added, and the pack puts the luminances back in pixel order.
__attribute__((target("avx2"))) void LuminanceRowAvx2(const uint8_t* bgr, uint32_t width, uint8_t* grey) {
    // gather[c][j]: byte i of the result takes byte 3 * i + c - 16 * j of
    // load j, or nothing (-1) when that lies in another load.
    alignas(32) int8_t gather[3][3][32];
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 32; ++i) {
                const int at = 3 * (i % 16) + c - 16 * j;
                gather[c][j][i] = static_cast<int8_t>(at >= 0 && at < 16 ? at : -1);
            }
    const __m256i weight[3] = {_mm256_set1_epi16(11), _mm256_set1_epi16(59), _mm256_set1_epi16(30)};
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
                                                                        reinterpret_cast<const __m256i*>(gather[c][j]))));
            lo = _mm256_add_epi16(lo, WeightedLevels(_mm256_unpacklo_epi8(v, zero), weight[c]));
            hi = _mm256_add_epi16(hi, WeightedLevels(_mm256_unpackhi_epi8(v, zero), weight[c]));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(grey + x), _mm256_packus_epi16(lo, hi));
    }
    LuminanceRowGeneric(bgr + 3 * size_t{x}, width - x, grey + x);
}
#endif

using LuminanceKernel = void (*)(const uint8_t*, uint32_t, uint8_t*);

LuminanceKernel ChooseLuminanceKernel() {
#if KAVRIN_TABLES_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return LuminanceRowAvx2;
#endif
    return LuminanceRowGeneric;
}

const LuminanceKernel kLuminanceRow = ChooseLuminanceKernel();

}  // namespace

void LuminanceRow(const uint8_t* bgr, uint32_t width, uint8_t* grey) { kLuminanceRow(bgr, width, grey); }

}  // namespace kavrin

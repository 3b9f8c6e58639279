#include "image/tables.h"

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

}  // namespace
}  // namespace kavrin

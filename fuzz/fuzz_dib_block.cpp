// Any bytes as a host's packed DIB block, through KAVRIN_AddImage and
// KAVRIN_ProcessImage. The host's block must come back byte for byte and
// with the lock count it had.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kavrin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HGLOBAL block = GlobalAlloc(GHND, size);
    if (!block) return 0;
    // A session per input, so its release is checked for leaks too.
    KAVRIN_SESSION session = KAVRIN_Init(nullptr, nullptr);
    if (!session) std::abort();
    if (size) std::memcpy(GlobalLock(block), data, size), GlobalUnlock(block);
    const UINT flagsBefore = GlobalFlags(block);

    KAVRIN_Clear(session);
    KAVRIN_AddImage(session, block, "fuzz", 1);
    KAVRIN_ProcessImage(session, block, static_cast<int32_t>(size & 1), static_cast<int32_t>(size & 2),
                        static_cast<int32_t>(size & 4));
    int32_t v = 0;
    for (int32_t m = 0; m < 14; ++m) KAVRIN_GetResult(session, m, &v);

    if (GlobalFlags(block) != flagsBefore || GlobalSize(block) != size) std::abort();
    if (size && std::memcmp(GlobalLock(block), data, size) != 0) std::abort();
    if (size) GlobalUnlock(block);
    GlobalFree(block);
    KAVRIN_Done(session);
    return 0;
}

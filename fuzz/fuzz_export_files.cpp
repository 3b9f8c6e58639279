// Any bytes as an image file, through the whole export path:
// KAVRIN_AddFile, then KAVRIN_ProcessFile of the same file. The first byte
// holds the page number (bits 0-1, plus 65536 for bit 6) and the offset
// and scale flags (bits 2 and 3).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kavrin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/kavrin-fuzz-" + std::to_string(getpid()) + ".img";
    if (size < 1) return 0;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    const int32_t index = (data[0] & 3) | ((data[0] & 0x40) ? 65536 : 0);
    // A session per input, so its release is checked for leaks too.
    KAVRIN_SESSION session = KAVRIN_Init(nullptr, nullptr);
    if (!session) std::abort();
    KAVRIN_Clear(session);
    KAVRIN_AddFile(session, path.c_str(), index, "fuzz", 0);
    KAVRIN_ProcessFile(session, path.c_str(), index, 1, data[0] & 4, data[0] & 8);
    KAVRIN_Done(session);
    std::remove(path.c_str());
    return 0;
}

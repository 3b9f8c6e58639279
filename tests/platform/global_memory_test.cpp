/*
 * Checks the handle-based memory calls. The tests cover zero-filled allocation with GHND, nested
 * lock counts, unlock results and last-error codes, and reallocation that keeps the handle. They
 * also cover rejection of null, freed and arbitrary handles, the size ceiling, zeroed reuse of
 * large blocks, and the text of raised system errors.
 */
#include "platform/global_memory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/error.h"

namespace kavrin {
namespace {

TEST(GlobalMemory, AllocLockUnlockFree) {
    HGLOBAL h = GlobalAlloc(GHND, 100);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), 100u);
    EXPECT_EQ(GlobalFlags(h), 0u);
    auto* p = static_cast<uint8_t*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(p[i], 0) << i;
    EXPECT_EQ(GlobalLock(h), p);
    EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 2u);
    EXPECT_EQ(GlobalHandle(p), h);
    // The first unlock returns nonzero because one lock remains. The second returns 0 with last
    // error 0, meaning fully unlocked. A third returns 0 with kErrorNotLocked.
    EXPECT_NE(GlobalUnlock(h), 0);
    EXPECT_EQ(GlobalUnlock(h), 0);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(GlobalUnlock(h), 0);
    EXPECT_EQ(GetLastError(), kErrorNotLocked);
    // Success returns nullptr; a failed free returns the handle itself, as the invalid-handle test
    // shows.
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMemory, ReAllocKeepsHandleAndZeroFillsGrowth) {
    HGLOBAL h = GlobalAlloc(GHND, 16);
    auto* p = static_cast<uint8_t*>(GlobalLock(h));
    std::memset(p, 0xAB, 16);
    GlobalUnlock(h);
    // Growing to 3 MiB keeps the first 16 bytes and zeroes everything past them.
    ASSERT_EQ(GlobalReAlloc(h, 3 << 20, GMEM_ZEROINIT), h);
    EXPECT_EQ(GlobalSize(h), size_t{3} << 20);
    p = static_cast<uint8_t*>(GlobalLock(h));
    EXPECT_EQ(p[15], 0xAB);
    EXPECT_EQ(p[16], 0);
    EXPECT_EQ(p[(3 << 20) - 1], 0);
    // Shrink, dirty nothing, grow again: the regrown bytes are zero.
    GlobalUnlock(h);
    // Bytes 8 to 15 held 0xAB before the shrink to 8, yet must read zero after growing back to 16.
    ASSERT_EQ(GlobalReAlloc(h, 8, GMEM_ZEROINIT), h);
    ASSERT_EQ(GlobalReAlloc(h, 16, GMEM_ZEROINIT), h);
    p = static_cast<uint8_t*>(GlobalLock(h));
    EXPECT_EQ(p[7], 0xAB);
    EXPECT_EQ(p[8], 0);
    GlobalUnlock(h);
    GlobalFree(h);
}

TEST(GlobalMemory, InvalidHandlesAreRefused) {
    HGLOBAL h = GlobalAlloc(GHND, 8);
    GlobalFree(h);
    // The test tries a null handle, a handle already freed and an arbitrary number.
    for (HGLOBAL bad : {static_cast<HGLOBAL>(nullptr), h, reinterpret_cast<HGLOBAL>(uintptr_t{0x1234567})}) {
        SetLastError(0);
        EXPECT_EQ(GlobalLock(bad), nullptr);
        EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
        EXPECT_EQ(GlobalSize(bad), 0u);
        EXPECT_EQ(GlobalFree(bad), bad);
        EXPECT_EQ(GlobalReAlloc(bad, 10, 0), nullptr);
        EXPECT_EQ(GlobalFlags(bad), GMEM_INVALID_HANDLE);
    }
}

TEST(GlobalMemory, RefusesBlocksBeyondTheLargestSize) {
    // A request of 2^31 bytes is refused with kErrorNotEnoughMemory.
    EXPECT_EQ(GlobalAlloc(GHND, size_t{1} << 31), nullptr);
    EXPECT_EQ(GetLastError(), kErrorNotEnoughMemory);
}

TEST(GlobalMemory, ReusedBlocksComeBackZeroed) {
    // Each round fills the whole 9 MiB with 0xFF before freeing it. A reused block that was not
    // cleared would therefore fail the zero checks on every 4096th byte and on the last byte.
    const size_t n = size_t{9} << 20;
    for (int round = 0; round < 3; ++round) {
        HGLOBAL h = GlobalAlloc(GHND, n);
        auto* p = static_cast<uint8_t*>(GlobalLock(h));
        for (size_t i = 0; i < n; i += 4096) ASSERT_EQ(p[i], 0) << i;
        ASSERT_EQ(p[n - 1], 0);
        std::memset(p, 0xFF, n);
        GlobalUnlock(h);
        GlobalFree(h);
    }
    GlobalTrimCache();
}

TEST(GlobalMemory, FailedLockRaisesTheSystemError) {
    SetLastError(0);
    try {
        GlobalLockGuard g(nullptr);
        FAIL();
    } catch (const EKavrin& e) {
        // An invalid handle gives code 6 and its system text.
        EXPECT_STREQ(e.what(), "System Error.  Code: 6.\r\nThe handle is invalid.");
    }
    SetLastError(0);
    try {
        // With last error 0, RaiseLastOSError falls back to a generic message.
        RaiseLastOSError();
    } catch (const EKavrin& e) {
        EXPECT_STREQ(e.what(), "A call to an OS function failed");
    }
}

}  // namespace
}  // namespace kavrin

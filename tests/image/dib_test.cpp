/*
 * Checks TDIB's block handling: layout and palettes from CreateDIB, conversion between dpi and
 * pixels per metre, refusals that leave an empty object, lock counting, and host-built packed DIB
 * blocks attached without ownership. MakeHostBlock writes such blocks into global memory with
 * position-coded pixels. The tests follow their lock count and validity through AttachHandle,
 * FreeDIB and destruction. Allocation failures run in a child process with a capped address space.
 * Duplicate, TakeImage, the bits offset from the file header, and the ReallocBlock/ApplySize pair
 * are checked for where rows end up.
 */
#include "image/dib.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/global_memory.h"

namespace kavrin {
namespace {

using test::ErrorOf;

TEST(CreateDIB, OneBitExample) {
    TDIB d;
    // Ten 1-bit pixels take 2 bytes, padded to a 4-byte stride. The block is 40 header + 8 palette
    // + 3×4 rows = 60 bytes, and 300 dpi gives 11811 pixels per metre.
    d.CreateDIB(10, 3, pf1bit, 300, 300);
    EXPECT_EQ(d.Stride(), 4u);
    EXPECT_EQ(d.RowBytes(), 2u);
    EXPECT_EQ(d.Size(), 60u);
    EXPECT_EQ(GlobalSize(d.GetHandle()), 60u);
    EXPECT_EQ(d.GetPaletteEntry(0), 0u);
    EXPECT_EQ(d.GetPaletteEntry(1), 0xFFFFFFu);
    const TBitmapInfoHeader& h = *d.Header();
    EXPECT_EQ(h.biXPelsPerMeter, 11811);
    EXPECT_EQ(h.biYPelsPerMeter, 11811);
    EXPECT_EQ(h.biSizeImage, 12u);
    EXPECT_EQ(h.biClrUsed, 2u);
    EXPECT_EQ(h.biClrImportant, 2u);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 10; ++x) EXPECT_EQ(d.GetPixel(x, y), 0u);
    const TBitmapFileHeader fh = d.FileHeader();  // packed: compare copies
    // 0x4D42 is the little-endian "BM" signature, and the rows begin at 14 + 40 + 8 = 62.
    EXPECT_EQ(uint32_t{fh.bfType}, 0x4D42u);
    EXPECT_EQ(uint32_t{fh.bfOffBits}, 62u);
}

TEST(CreateDIB, LayoutPerCode) {
    // Expected layout per format code: stride, used row bytes, header plus palette bytes, stored
    // bit count and palette entries.
    struct Case { int code; int32_t w; uint32_t stride, rowBytes, headerBytes; uint16_t bits; int32_t entries; };
    // Some worked layouts: 33 pixels at 1 bit use 5 bytes with stride 8; 5 at 4 bits use 3 bytes
    // with stride 4; 3 at 15 bits use 6 bytes with stride 8, stored as 16 bits. Width 0 gives
    // stride 0.
    const Case cases[] = {
        {pf1bit, 33, 8, 5, 48, 1, 2},    {pf4bit, 5, 4, 3, 104, 4, 16},    {pf8bit, 5, 8, 5, 1064, 8, 256},
        {pf15bit, 3, 8, 6, 40, 16, 0},   {pf16bit, 2, 4, 4, 40, 16, 0},    {pf24bit, 3, 12, 9, 40, 24, 0},
        {pf32bit, 3, 12, 12, 40, 32, 0}, {pf8bit, 0, 0, 0, 1064, 8, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        TDIB d;
        d.CreateDIB(c.w, 7, c.code, 72, 96);
        EXPECT_EQ(d.Stride(), c.stride);
        EXPECT_EQ(d.RowBytes(), c.rowBytes);
        // The block is the stride times 7 rows plus header and palette bytes, and ComputeLayout
        // must report the same size.
        EXPECT_EQ(d.Size(), c.stride * 7 + c.headerBytes);
        EXPECT_EQ(d.GetBitCount(), c.bits);
        EXPECT_EQ(d.PaletteCount(), c.entries);
        EXPECT_EQ(d.GetXResolution(), 72);
        EXPECT_EQ(d.GetYResolution(), 96);
        uint32_t stride = 0, rowBytes = 0, size = 0;
        ComputeLayout(static_cast<uint32_t>(c.w), 7, c.code, stride, rowBytes, size);
        EXPECT_EQ(stride, c.stride);
        EXPECT_EQ(rowBytes, c.rowBytes);
        EXPECT_EQ(size, d.Size());
    }
}

TEST(CreateDIB, PalettesOfFourAndEightBits) {
    TDIB d;
    d.CreateDIB(5, 2, pf4bit, 0, 0);
    // The 4-bit default palette is the grey 16·i (0…240), while the 8-bit one is i itself.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(d.GetPaletteEntry(i), 0x010101u * (i * 16u)) << i;
    d.CreateDIB(5, 2, pf8bit, 0, 0);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(d.GetPaletteEntry(i), 0x010101u * i) << i;
}

TEST(CreateDIB, FifteenBitsReadBackAsSixteen) {
    TDIB d;
    d.CreateDIB(4, 4, pf15bit, 0, 0);
    // pf15bit is stored as 16 bits, so re-parsing reads it back as pf16bit.
    EXPECT_EQ(d.GetBitCount(), 16);
    d.ParseHeader();
    EXPECT_EQ(d.PixelFormat(), pf16bit);
}

TEST(CreateDIB, RefusedRequestsLeaveAnEmptyObject) {
    for (int code : {0, 8}) {
        TDIB d;
        d.CreateDIB(4, 4, pf8bit, 0, 0);
        // The refused code also drops the 4×4 image created before it.
        EXPECT_EQ(ErrorOf([&] { d.CreateDIB(4, 4, code, 0, 0); }), "Bit depht not allowed");
        EXPECT_TRUE(d.Empty());
        EXPECT_EQ(d.GetWidth(), 0u);
        EXPECT_EQ(d.GetHeight(), 0u);
    }
    TDIB d;
    EXPECT_EQ(ErrorOf([&] { d.CreateDIB(-1, 4, pf8bit, 0, 0); }), "Integer overflow");
    EXPECT_EQ(ErrorOf([&] { d.CreateDIB(4, -1, pf8bit, 0, 0); }), "Integer overflow");
    // 70000 × 70000 × 4 bytes exceeds 32 bits, as do the negative sizes above, so each is refused
    // before allocation.
    EXPECT_EQ(ErrorOf([&] { d.CreateDIB(70000, 70000, pf32bit, 0, 0); }), "Integer overflow");
    EXPECT_TRUE(d.Empty());
}

TEST(Resolution, RoundTrips) {
    struct Case { int32_t dpi; int32_t ppm; };
    // Conversion rounds to nearest in both directions: 72 dpi is 2834.6 ppm → 2835 and 96 dpi is
    // 3779.5 → 3780, and each reads back as the same dpi.
    for (const auto& c : {Case{300, 11811}, Case{200, 7874}, Case{72, 2835}, Case{96, 3780}, Case{0, 0}}) {
        TDIB d;
        d.CreateDIB(1, 1, pf1bit, c.dpi, c.dpi);
        EXPECT_EQ(d.Header()->biXPelsPerMeter, c.ppm);
        EXPECT_EQ(d.GetXResolution(), c.dpi);
        d.SetYResolution(c.dpi);
        EXPECT_EQ(d.Header()->biYPelsPerMeter, c.ppm);
        d.Header()->biYPelsPerMeter = c.ppm;
        EXPECT_EQ(d.GetYResolution(), c.dpi);
    }
}

TEST(EmptyObject, AnswersZeroAndRefusesHeaderWork) {
    TDIB d;
    EXPECT_EQ(d.GetWidth(), 0u);
    EXPECT_EQ(d.GetHeight(), 0u);
    EXPECT_EQ(d.GetHandle(), nullptr);
    // Calls that need a header throw on an object with no image, while size queries answer zero.
    EXPECT_THROW(d.GetXResolution(), EKavrin);
    EXPECT_THROW(d.GetBitCount(), EKavrin);
    EXPECT_THROW(d.FillBits(0), EKavrin);
    EXPECT_THROW(d.WhiteIndex(), EKavrin);
    EXPECT_THROW(d.IsGrayPalette(), EKavrin);
    EXPECT_THROW(std::unique_ptr<TDIB>(d.Duplicate()), EKavrin);
    EXPECT_THROW(d.GetPixel(0, 0), EKavrin);
    // After FreeDIB the accessors of the old image must not run on rows that are gone.
    d.CreateDIB(4, 4, pf8bit, 0, 0);
    // FreeDIB must also drop the row table, or the accessors below would read freed rows.
    d.FreeDIB();
    EXPECT_THROW(d.GetPixel(0, 0), EKavrin);
    EXPECT_THROW(d.SetPixel(0, 0, 1), EKavrin);
}

TEST(Locks, CountAndUnlockAll) {
    TDIB d;
    d.CreateDIB(4, 4, pf8bit, 0, 0);
    // CreateDIB leaves its block locked once, and Lock and Unlock count on top of that.
    EXPECT_EQ(d.LockCount(), 1);
    d.Lock();
    d.Lock();
    d.Unlock();
    EXPECT_EQ(d.LockCount(), 2);
    EXPECT_NE(d.Buffer(), nullptr);
    // UnlockAll releases every lock at once, clearing Buffer and the handle's own lock count.
    d.UnlockAll();
    EXPECT_EQ(d.LockCount(), 0);
    EXPECT_EQ(d.Buffer(), nullptr);
    EXPECT_EQ(GlobalLockCount(d.GetHandle()), 0);
}

// A packed DIB block as a host builds it.
HGLOBAL MakeHostBlock(uint32_t headerSize, int32_t w, int32_t h, uint16_t bits, size_t extra = 0) {
    // Images up to 8 bits carry a full palette of 2^bits entries, and rows are padded to 32 bits.
    const uint32_t entries = bits <= 8 ? (1u << bits) : 0;
    const uint32_t stride = ((static_cast<uint32_t>(w) * bits + 31) / 32) * 4;
    // A negative height stores top-down rows, so the row count is its absolute value; extra adds
    // free bytes after the rows.
    const size_t size = headerSize + 4 * entries + static_cast<size_t>(stride) * static_cast<uint32_t>(h < 0 ? -h : h) + extra;
    HGLOBAL block = GlobalAlloc(GHND, size);
    auto* p = static_cast<uint8_t*>(GlobalLock(block));
    TBitmapInfoHeader hdr{};
    hdr.biSize = headerSize;
    hdr.biWidth = w;
    hdr.biHeight = h;
    hdr.biPlanes = 1;
    hdr.biBitCount = bits;
    hdr.biXPelsPerMeter = 11811;
    hdr.biYPelsPerMeter = 7874;
    std::memcpy(p, &hdr, sizeof hdr);
    for (uint32_t i = 0; i < entries; ++i) {
        // A grey ramp spreading 0…255 over the entries; at 8 bits entry i is i.
        const uint8_t g = static_cast<uint8_t>(i * 255 / (entries - 1));
        p[headerSize + 4 * i] = p[headerSize + 4 * i + 1] = p[headerSize + 4 * i + 2] = g;
    }
    // Pixel bytes encode their position so a copy shows where they came from.
    uint8_t* rows = p + headerSize + 4 * entries;
    for (size_t i = 0; i < static_cast<size_t>(stride) * static_cast<uint32_t>(h < 0 ? -h : h); ++i)
        rows[i] = static_cast<uint8_t>(i * 7 + 3);
    GlobalUnlock(block);
    return block;
}

TEST(AttachHandle, HostBlockIsUsedInPlaceAndLeftAsItCame) {
    HGLOBAL block = MakeHostBlock(40, 5, 3, 8);
    // TDIB adds its own lock to this one and must release only its own: without ownership the
    // block survives with lock count 1.
    GlobalLock(block);  // the host holds a lock of its own
    {
        TDIB d;
        d.SetOwnsHandle(false);
        d.AttachHandle(block);
        EXPECT_EQ(GlobalLockCount(block), 2);
        EXPECT_EQ(d.GetWidth(), 5u);
        EXPECT_EQ(d.GetHeight(), 3u);
        // 11811 and 7874 pixels per metre read back as 300 and 200 dpi.
        EXPECT_EQ(d.GetXResolution(), 300);
        EXPECT_EQ(d.GetYResolution(), 200);
        // Row 0 is the top line: the last stored row.
        EXPECT_EQ(d.Row(0), d.Bits() + 2 * 8);
    }
    EXPECT_TRUE(GlobalIsValid(block));
    EXPECT_EQ(GlobalLockCount(block), 1);
    GlobalUnlock(block);
    GlobalFree(block);
}

TEST(AttachHandle, HeaderSizes) {
    // The palette starts right after biSize header bytes, and the rows start after its 1024 bytes,
    // whatever the header size.
    for (uint32_t headerSize : {40u, 108u, 124u}) {
        HGLOBAL block = MakeHostBlock(headerSize, 4, 2, 8);
        TDIB d;
        d.SetOwnsHandle(false);
        d.AttachHandle(block);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(d.Palette()) - d.Buffer(), headerSize);
        EXPECT_EQ(d.Bits() - d.Buffer(), headerSize + 1024);
        d.FreeDIB();
        GlobalFree(block);
    }
}

TEST(AttachHandle, RefusedBlocksAreNeitherFreedNorKeptLocked) {
    struct Case { uint32_t headerSize; int32_t w, h; uint16_t bits; long shrink; const char* error; };
    // The cases are a header too small, a 2-bit depth, negative sizes, a block one byte short of
    // its rows, and a 0x7FFFFFFF-pixel 32-bit row whose size overflows.
    const Case cases[] = {
        {39, 4, 2, 8, 0, "BMP File error: invalid BitmapInfoHeader size !"},
        {40, 4, 2, 2, 0, "Bit depht not allowed"},
        {40, 4, -2, 8, 0, "Bitmap width and height must not be negative !"},
        {40, -4, 2, 8, 0, "Bitmap width and height must not be negative !"},
        {40, 4, 2, 8, 1, "Bitmap rows exceed the image block !"},
        {40, 0x7FFFFFFF, 1, 32, 0, "Integer overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The block is built with a small width so its allocation stays small; the real width is
        // written into the header afterwards.
        HGLOBAL block = MakeHostBlock(c.headerSize, c.w < 0 || c.w > 1000 ? 4 : c.w, c.h, c.bits);
        auto* p = static_cast<TBitmapInfoHeader*>(GlobalLock(block));
        p->biWidth = c.w;
        GlobalUnlock(block);
        // Shrinking one byte leaves the last row incomplete.
        if (c.shrink) GlobalReAlloc(block, GlobalSize(block) - static_cast<size_t>(c.shrink), 0);
        {
            TDIB d;
            d.SetOwnsHandle(false);
            EXPECT_EQ(ErrorOf([&] { d.AttachHandle(block); }), c.error);
            // Nothing of the refused layout is left for pixel access.
            EXPECT_TRUE(d.Empty());
            EXPECT_EQ(d.GetWidth(), 0u);
            EXPECT_EQ(ErrorOf([&] { d.GetPixel(0, 0); }), "Image has no pixels to access !");
            EXPECT_EQ(ErrorOf([&] { d.SetPixel(0, 0, 1); }), "Image has no pixels to access !");
            EXPECT_EQ(ErrorOf([&] { std::unique_ptr<TDIB>(d.Duplicate()); }), "Image is empty !");
        }
        EXPECT_TRUE(GlobalIsValid(block));
        // A refused attach must release its own lock and leave the host's block alive.
        EXPECT_EQ(GlobalLockCount(block), 0);
        GlobalFree(block);
    }
}

// The sanitizer's allocator aborts instead of failing an allocation.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocationsCanFail = false;
#else
constexpr bool kAllocationsCanFail = true;
#endif

// Caps the address space at `headroom` bytes beyond what the process uses
// now, runs body and exits with its result.
[[noreturn]] void RunCapped(size_t headroom, int (*body)()) {
    // The first field of /proc/self/statm is the process's total size in pages.
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
    const rlimit limit{cap, cap};
    // Exit code 100 marks a failed setup, so the test fails instead of running without the cap.
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(100);
    _exit(body());
}

// Runs body in a child process whose address space may grow by at most
// `headroom` bytes; the child must exit with 0.
void WithAddressSpaceHeadroom(size_t headroom, int (*body)()) {
    // A death-test child keeps the limit out of the test process.
    EXPECT_EXIT(RunCapped(headroom, body), ::testing::ExitedWithCode(0), "");
}

// After a failed creation the object is empty: nothing reaches rows that
// were never made.
int FailsCleanly(TDIB& d, const std::string& error, const std::string& expected) {
    // Each failed check returns its own code, so the child's exit status names it.
    if (error != expected) return 1;
    if (!d.Empty() || d.GetWidth() != 0 || d.GetHeight() != 0) return 2;
    if (ErrorOf([&] { d.GetPixel(0, 0); }) != "Image has no pixels to access !") return 3;
    if (ErrorOf([&] { d.SetPixel(0, 0, 1); }) != "Image has no pixels to access !") return 4;
    if (ErrorOf([&] { std::unique_ptr<TDIB>(d.Duplicate()); }) != "Image is empty !") return 5;
    return 0;
}

TEST(CreateDIB, BlockThatCannotBeAllocatedLeavesAnEmptyObject) {
    if (!kAllocationsCanFail) GTEST_SKIP() << "allocations abort under the sanitizer";
    // 20000 x 20000 at 24 bits needs 1.2 GB.
    WithAddressSpaceHeadroom(size_t{256} << 20, [] {
        TDIB d;
        // 20000 × 20000 × 3 bytes is about 1.2 GB, far beyond the 256 MB headroom.
        const std::string error = ErrorOf([&] { d.CreateDIB(20000, 20000, pf24bit, 300, 300); });
        // The failed allocation shows as the lock of handle 0.
        return FailsCleanly(d, error, "System Error.  Code: 6.\r\nThe handle is invalid.");
    });
}

TEST(CreateDIB, RowTableThatCannotBeAllocatedIsOutOfMemory) {
    if (!kAllocationsCanFail) GTEST_SKIP() << "allocations abort under the sanitizer";
    // 2^26 rows of 4 bytes take a block of 256 MB and a row table of 512 MB.
    WithAddressSpaceHeadroom(size_t{400} << 20, [] {
        TDIB d;
        // The 256 MB block fits in 400 MB of headroom, but the 512 MB row table, 8 bytes per row,
        // does not.
        const std::string error = ErrorOf([&] { d.CreateDIB(32, 1 << 26, pf1bit, 300, 300); });
        return FailsCleanly(d, error, "Out of memory");
    });
}

TEST(BitsOffset, FileHeaderPlacesTheRows) {
    struct Case { uint32_t offBits; ptrdiff_t rowsAt; };
    // bfOffBits counts from the start of a file with its 14-byte file header: 0 and 54 + 1024 both
    // put the rows right after the palette, and +8 moves them 8 bytes on, into the block's 16
    // extra bytes.
    for (const auto& c : {Case{0, 40 + 1024}, Case{54 + 1024, 40 + 1024}, Case{54 + 1024 + 8, 40 + 1024 + 8}}) {
        HGLOBAL block = MakeHostBlock(40, 4, 2, 8, 16);
        TDIB d;
        d.SetOwnsHandle(false);
        d.FileHeader().bfOffBits = 0;
        d.AttachHandle(block);
        // The offset only takes effect after re-parsing and rebuilding the row table.
        d.FileHeader().bfOffBits = c.offBits;
        d.ParseHeader();
        d.BuildRowTable();
        EXPECT_EQ(d.Bits() - d.Buffer(), c.rowsAt);
        d.FreeDIB();
        GlobalFree(block);
    }
}

TEST(Duplicate, CopiesIntoANewBlockInTheSystemLayout) {
    TDIB d;
    d.CreateDIB(7, 5, pf8bit, 300, 200);
    d.Header()->biXPelsPerMeter = 11812;  // kept exactly, not rounded through dpi
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) d.SetPixel(x, y, static_cast<uint32_t>(10 * y + x));
    d.SetPaletteEntry(3, 0x00123456);
    std::unique_ptr<TDIB> c(d.Duplicate());
    // The copy has its own handle and is byte-for-byte equal, so it outlives FreeDIB of the
    // original: pixel (6,4) still reads 10·4 + 6 = 46.
    EXPECT_NE(c->GetHandle(), d.GetHandle());
    ASSERT_EQ(c->Size(), d.Size());
    EXPECT_EQ(std::memcmp(c->Buffer(), d.Buffer(), d.Size()), 0);
    d.FreeDIB();
    EXPECT_EQ(c->GetPixel(6, 4), 46u);

    // A host block with a 124-byte header and a gap before the rows.
    HGLOBAL block = MakeHostBlock(124, 3, 2, 24);
    TDIB h;
    h.SetOwnsHandle(false);
    h.AttachHandle(block);
    std::unique_ptr<TDIB> hc(h.Duplicate());
    // The copy is written with a 40-byte header but keeps every pixel and the exact 7874 pixels
    // per metre.
    EXPECT_EQ(hc->Header()->biSize, 40u);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(hc->GetPixel(x, y), h.GetPixel(x, y));
    EXPECT_EQ(hc->Header()->biYPelsPerMeter, 7874);
    h.FreeDIB();
    GlobalFree(block);
}

TEST(TakeImage, HandsTheBlockOverWithoutACopy) {
    TDIB source;
    source.CreateDIB(6, 4, pf4bit, 200, 100);
    source.SetPixel(5, 3, 9);
    const HGLOBAL handle = source.GetHandle();
    uint8_t* const row = source.Row(3);

    TDIB target;
    target.CreateDIB(3, 3, pf24bit, 72, 72);
    const HGLOBAL old = target.GetHandle();
    // The target frees its own 3×3 image and takes the source's block, row pointers and single
    // lock, with no copy.
    target.TakeImage(source);
    EXPECT_FALSE(GlobalIsValid(old));  // the previous image went
    EXPECT_EQ(target.GetHandle(), handle);
    EXPECT_EQ(target.Row(3), row);
    EXPECT_EQ(target.LockCount(), 1);
    EXPECT_EQ(GlobalLockCount(handle), 1);
    EXPECT_EQ(target.PixelFormat(), pf4bit);
    EXPECT_EQ(target.GetWidth(), 6u);
    EXPECT_EQ(target.GetXResolution(), 200);
    EXPECT_EQ(target.GetPixel(5, 3), 9u);

    // The source is empty and no longer reaches the block.
    EXPECT_TRUE(source.Empty());
    EXPECT_EQ(source.GetHandle(), nullptr);
    EXPECT_EQ(source.LockCount(), 0);
    EXPECT_EQ(ErrorOf([&] { source.GetPixel(0, 0); }), "Image has no pixels to access !");
    // Freeing the emptied source leaves the block alone; only the target's FreeDIB releases it.
    source.FreeDIB();
    EXPECT_TRUE(GlobalIsValid(handle));
    target.FreeDIB();
    EXPECT_FALSE(GlobalIsValid(handle));
}

TEST(Relayout, ReallocKeepsHandleAndApplySizeTakesNewSize) {
    TDIB d;
    d.CreateDIB(8, 2, pf8bit, 0, 0);
    HGLOBAL h = d.GetHandle();
    d.SetPixel(1, 1, 77);
    uint32_t stride, rowBytes, size;
    ComputeLayout(16, 4, pf8bit, stride, rowBytes, size);
    // ReallocBlock only grows the block in place: rows are still read in the old 8×2 layout until
    // ApplySize switches to 16×4, with stride 16 and biSizeImage 64.
    d.ReallocBlock(size);
    EXPECT_EQ(d.GetHandle(), h);
    EXPECT_EQ(d.GetPixel(1, 1), 77u);  // old layout at the new address
    d.ApplySize(16, 4);
    EXPECT_EQ(d.GetWidth(), 16u);
    EXPECT_EQ(d.GetHeight(), 4u);
    EXPECT_EQ(d.Stride(), 16u);
    EXPECT_EQ(d.Header()->biSizeImage, 64u);
    EXPECT_EQ(d.LockCount(), 1);
}

}  // namespace
}  // namespace kavrin

/*
 * Manages one image's global memory block: a 40-byte-or-longer info header, an optional palette,
 * then bottom-up pixel rows. CreateDIB writes a fresh block and AttachHandle adopts an existing
 * one; both lock the block once, derive the header, palette and row start (ParseHeader, or
 * CreateDIB directly), and then build the top-down row table. Lock must come before ParseHeader,
 * and ParseHeader before BuildRowTable, which needs the row start and stride it sets. OnFailure
 * guards make a refused step drop the half-derived layout (or free the new block), so pixel access
 * cannot follow stale pointers. ReallocBlock and TakeLayout re-run the same parse-and-rows
 * sequence after changing the block or header.
 */
#include "image/dib.h"

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "platform/checked.h"
#include "platform/global_memory.h"
#include "platform/rounding.h"

namespace kavrin {
namespace {

// Pixels per metre in one dot per inch.
constexpr double kPelsPerMeterPerDpi = 39.37;

// Header and palette bytes of a block the system makes, per code 1..7.
constexpr uint32_t kHeaderAndPalette[8] = {0, 48, 104, 1064, 40, 40, 40, 40};
// Bits per pixel in the row layout, by code; code 4 (15-bit) takes 16 bits.
constexpr int kBits[8] = {0, 1, 4, 8, 16, 16, 24, 32};
// Bit count written into a created header, so a block made at code 4 says 16 bits and parses back
// as pf16bit.
constexpr uint16_t kBitCountWritten[8] = {0, 1, 4, 8, 16, 16, 24, 32};
// Palette entries by code: 2, 16 and 256 for codes 1 to 3; none for the others.
constexpr int32_t kPaletteEntries[8] = {0, 2, 16, 256, 0, 0, 0, 0};

// Raised for a code outside 1..7 or for a header bit count that has no code.
[[noreturn]] void RaiseBitDepth() { RaiseError("Bit depht not allowed"); }

// Runs a clean-up when its scope is left by an exception.
template <typename F>
class OnFailure {
public:
    // Records how many exceptions are already in flight, so the guard still works when it is made
    // during another exception's unwinding.
    explicit OnFailure(F f) : f_(f), pending_(std::uncaught_exceptions()) {}
    OnFailure(const OnFailure&) = delete;
    OnFailure& operator=(const OnFailure&) = delete;
    ~OnFailure() {
        // A count above the recorded one means a new exception is leaving this scope; normal exit
        // leaves the counts equal and skips the clean-up.
        if (std::uncaught_exceptions() > pending_) f_();
    }

private:
    F f_;
    int pending_;
};

}  // namespace

// Callers treat 0 as a refusal; for example bit counts 2 and 0 both give 0.
int PixelFormatOfBitCount(uint32_t bitCount) {
    switch (bitCount) {
        case 1: return pf1bit;
        case 4: return pf4bit;
        case 8: return pf8bit;
        case 15: return pf15bit;
        case 16: return pf16bit;
        case 24: return pf24bit;
        case 32: return pf32bit;
        default: return 0;
    }
}

// For example, pf15bit gives 16 and pf24bit gives 24.
int BitsPerPixel(int pixelFormat) {
    if (pixelFormat < 1 || pixelFormat > 7) RaiseBitDepth();
    return kBits[pixelFormat];
}

// Multiplies in unsigned arithmetic, so a too-large result wraps instead of being signed overflow;
// IntPow(2, 8) is 256.
int32_t IntPow(int32_t base, int32_t exponent) {
    uint32_t r = 1;
    for (int32_t i = 0; i < exponent; ++i) r *= static_cast<uint32_t>(base);
    return static_cast<int32_t>(r);
}

// Works in 64 bits so width times 32 cannot overflow before the check. Example: width 10 at
// pf24bit gives bits 240, stride ((240+31)>>5)*4 = 32, rowBytes 30, and for height 5 a size of
// 32*5 + 40 = 200.
void ComputeLayout(uint32_t width, uint32_t height, int pixelFormat, uint32_t& stride, uint32_t& rowBytes,
                   uint32_t& size) {
    // Leaves stride, rowBytes and size as the caller set them.
    if (pixelFormat < 1 || pixelFormat > 7) return;
    const uint64_t bits = uint64_t{width} * static_cast<uint64_t>(kBits[pixelFormat]);
    const uint64_t s = ((bits + 31) >> 5) * 4;
    const uint64_t total = s * height + kHeaderAndPalette[pixelFormat];
    if (total > kMaxBlockSize) RaiseIntegerOverflow();
    stride = static_cast<uint32_t>(s);
    rowBytes = static_cast<uint32_t>((bits + 7) >> 3);
    size = static_cast<uint32_t>(total);
}

void RaiseEmptyImage() { RaiseError("Image is empty !"); }

void TDIB::RaiseNoAccessors() { RaiseError("Image has no pixels to access !"); }

TDIB::~TDIB() { FreeDIB(); }

const TBitmapInfoHeader& TDIB::HeaderOrRaise() const {
    if (!FHeader) RaiseEmptyImage();
    return *FHeader;
}

void TDIB::InstallAccessors(int pixelFormat) {
    switch (pixelFormat) {
        case pf1bit: FGetPixel = &TDIB::GetPixel1; FSetPixel = &TDIB::SetPixel1; break;
        case pf4bit: FGetPixel = &TDIB::GetPixel4; FSetPixel = &TDIB::SetPixel4; break;
        case pf8bit: FGetPixel = &TDIB::GetPixel8; FSetPixel = &TDIB::SetPixel8; break;
        case pf15bit: FGetPixel = &TDIB::GetPixel15; FSetPixel = &TDIB::SetPixel15; break;
        case pf16bit: FGetPixel = &TDIB::GetPixel16; FSetPixel = &TDIB::SetPixel16; break;
        case pf24bit: FGetPixel = &TDIB::GetPixel24; FSetPixel = &TDIB::SetPixel24; break;
        case pf32bit: FGetPixel = &TDIB::GetPixel32; FSetPixel = &TDIB::SetPixel32; break;
        default: RaiseBitDepth();
    }
    FPixelFormat = pixelFormat;
}

// Any earlier block is freed first. The layout values are set before allocation, and the header
// and palette are written only after the lock succeeds.
void TDIB::CreateDIB(int32_t width, int32_t height, int pixelFormat, int32_t xRes, int32_t yRes) {
    FreeDIB();
    // A block or row table that cannot be had leaves the object empty.
    OnFailure emptied([this] { FreeDIB(); });
    // The code is checked before it indexes the tables below.
    if (pixelFormat < 1 || pixelFormat > 7) RaiseBitDepth();
    // Negative sizes and blocks beyond the largest block cannot be made.
    if (width < 0 || height < 0) RaiseIntegerOverflow();
    uint32_t stride = 0, rowBytes = 0, size = 0;
    ComputeLayout(static_cast<uint32_t>(width), static_cast<uint32_t>(height), pixelFormat, stride, rowBytes, size);

    FStride = stride;
    FRowBytes = rowBytes;
    FSize = size;
    FPaletteCount = kPaletteEntries[pixelFormat];
    InstallAccessors(pixelFormat);

    // GMEM_ZEROINIT starts every pixel at value 0.
    FHandle = ::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, FSize);
    // A failed allocation or lock raises here, and the guard frees what was made.
    Lock();  // a failed allocation shows as a failed lock of handle 0

    // bfOffBits is 54 + 4 × palette entries, for example 1078 for an 8-bit image.
    FFileHeader = TBitmapFileHeader{0x4D42, FSize, 0, 0, static_cast<uint32_t>(54 + 4 * FPaletteCount)};

    FHeader = reinterpret_cast<TBitmapInfoHeader*>(FBuffer);
    TBitmapInfoHeader& h = *FHeader;
    h.biSize = 40;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = kBitCountWritten[pixelFormat];
    h.biCompression = 0;
    h.biSizeImage = static_cast<uint32_t>(height) * FStride;
    // 300 dpi is stored as Round32(300 × 39.37) = 11811 pixels per metre.
    h.biXPelsPerMeter = Round32(static_cast<double>(xRes) * kPelsPerMeterPerDpi);
    h.biYPelsPerMeter = Round32(static_cast<double>(yRes) * kPelsPerMeterPerDpi);
    h.biClrUsed = static_cast<uint32_t>(FPaletteCount);
    h.biClrImportant = static_cast<uint32_t>(FPaletteCount);

    FPalette = reinterpret_cast<TRGBQuad*>(FBuffer + 40);
    // The 1-bit palette is entry 0 black, entry 1 white.
    if (FPaletteCount == 2) {
        FPalette[0] = TRGBQuad{0, 0, 0, 0};
        FPalette[1] = TRGBQuad{255, 255, 255, 0};
    } else if (FPaletteCount > 0) {
        // Ramp of step 256/n: 16 entries give 0, 16, …, 240, and 256 entries give 0..255.
        for (int32_t i = 0; i < FPaletteCount; ++i) {
            const auto g = static_cast<uint8_t>(Round32(256.0 / FPaletteCount * i));
            FPalette[i] = TRGBQuad{g, g, g, 0};
        }
    }
    // The rows start right after the palette.
    FBits = FBuffer + 40 + 4 * FPaletteCount;
    BuildRowTable();
}

// The ownership flag is left as it is, so FreeDIB later frees the attached block only when this
// object is set to own its blocks.
void TDIB::AttachHandle(HGLOBAL handle) {
    FreeDIB();
    FHandle = handle;
    // A null handle leaves the object empty without raising.
    if (!FHandle) return;
    // A refused block stays attached (its locks go back when the object
    // does), but nothing of its layout is kept for pixel access to follow.
    OnFailure dropped([this] { DropLayout(); });
    // Lock, then header, then rows: each step needs the one before it.
    Lock();
    ParseHeader();
    BuildRowTable();
}

// The layout values (size, stride, palette count, format) are not reset here.
void TDIB::FreeDIB() {
    DropLayout();
    UnlockAll();
    if (FHandle && FOwnsHandle) ::GlobalFree(FHandle);
    FHandle = nullptr;
    FFileHeader = TBitmapFileHeader{};
}

// The handle, buffer and lock count are kept.
void TDIB::DropLayout() {
    FRows.reset();
    FHeader = nullptr;
    FPalette = nullptr;
    FBits = nullptr;
    // The accessors go too: without rows there is nothing they could reach.
    FGetPixel = nullptr;
    FSetPixel = nullptr;
}

// Without a handle, the handle is looked up from a still-set buffer address.
HGLOBAL TDIB::GetHandle() const {
    if (FHandle) return FHandle;
    if (FBuffer) return ::GlobalHandle(FBuffer);
    return nullptr;
}

// Lock calls nest: only the first one calls GlobalLock, and a failed lock raises before the count
// is raised.
void* TDIB::Lock() {
    if (FLockCount == 0) {
        FBuffer = static_cast<uint8_t*>(::GlobalLock(FHandle));
        if (!FBuffer) RaiseLastOSError();
    }
    ++FLockCount;
    return FBuffer;
}

// Unlocks beyond the count are ignored; the last unlock clears the buffer address.
void TDIB::Unlock() {
    if (FLockCount <= 0) return;
    --FLockCount;
    if (FLockCount == 0) {
        ::GlobalUnlock(FHandle);
        FBuffer = nullptr;
    }
}

void TDIB::UnlockAll() {
    if (!FHandle) return;
    while (FLockCount > 0) Unlock();
}

// Reads the header at the start of the locked block; a biSize larger than 40 is accepted, and the
// palette then starts after biSize bytes.
void TDIB::ParseHeader() {
    // A header refused half-way leaves no layout behind.
    OnFailure dropped([this] { DropLayout(); });
    if (!FBuffer) RaiseEmptyImage();
    // The real block size bounds every offset taken from the header.
    const size_t blockSize = ::GlobalSize(FHandle);
    if (blockSize < sizeof(TBitmapInfoHeader)) RaiseError("BMP File error: invalid BitmapInfoHeader size !");
    auto* h = reinterpret_cast<TBitmapInfoHeader*>(FBuffer);
    if (h->biSize < 40) RaiseError("BMP File error: invalid BitmapInfoHeader size !");
    FHeader = h;

    // Only the seven depths can be worked with; refusing the rest here keeps
    // every later operation away from a layout it cannot read.
    const int format = PixelFormatOfBitCount(h->biBitCount);
    if (format == 0) RaiseBitDepth();
    // Rows stored top-down (negative height) and negative widths have no
    // place in this layout.
    if (h->biWidth < 0 || h->biHeight < 0) RaiseError("Bitmap width and height must not be negative !");

    // The palette length follows from the bit count alone (1 → 2, 4 → 16, 8 → 256); biClrUsed is
    // not read.
    const int32_t paletteCount = h->biBitCount <= 8 ? IntPow(2, h->biBitCount) : 0;
    // 15-bit pixels are read and written as 16-bit words, so their rows are
    // laid out with 16 bits per pixel.
    const int32_t bits = h->biBitCount == 15 ? 16 : h->biBitCount;
    // Example: width 100 at 1 bit gives rowBits 100, stride (131/32)*4 = 16 and rowBytes 107/8 =
    // 13.
    const int32_t rowBits = CheckedMul<int32_t>(h->biWidth, bits);
    const int32_t stride = CheckedMul<int32_t>(CheckedAdd<int32_t>(rowBits, 31) / 32, 4);
    const int32_t rowBytes = CheckedAdd<int32_t>(rowBits, 7) / 8;

    // For a 40-byte header and 256 entries the palette ends at byte 1064.
    const uint64_t paletteEnd = uint64_t{h->biSize} + 4u * static_cast<uint32_t>(paletteCount);
    if (paletteEnd > blockSize) RaiseError("Bitmap header and palette exceed the image block !");
    uint64_t bitsOffset = paletteEnd;
    // A file header offset counts only when it is set and lies beyond the usual 54 + 4n.
    // Subtracting 14 turns a file offset into a block offset: for an 8-bit image a bfOffBits of
    // 1100 puts the rows at 1086, while 1078 keeps them at 1064.
    if (FFileHeader.bfOffBits != 0 && FFileHeader.bfOffBits > static_cast<uint32_t>(4 * paletteCount + 54))
        bitsOffset = uint64_t{FFileHeader.bfOffBits} - 14;

    FPaletteCount = paletteCount;
    FStride = static_cast<uint32_t>(stride);
    FRowBytes = static_cast<uint32_t>(rowBytes);
    FPalette = reinterpret_cast<TRGBQuad*>(FBuffer + h->biSize);
    // Clamping keeps the row start within the block; CheckBlockSize then refuses rows that do not
    // fit.
    FBits = FBuffer + std::min<uint64_t>(bitsOffset, blockSize);
    InstallAccessors(format);
    // FSize is the system layout's size (40-byte header), whatever biSize is.
    const uint64_t size = 4u * static_cast<uint64_t>(paletteCount) + 40 +
                          static_cast<uint64_t>(h->biHeight) * static_cast<uint64_t>(stride);
    if (size > kMaxBlockSize) RaiseIntegerOverflow();
    FSize = static_cast<uint32_t>(size);
}

// Example: rows starting at 1064, with stride 16 and height 10, need a block of at least 1224
// bytes.
void TDIB::CheckBlockSize() const {
    if (!FHeader) RaiseEmptyImage();
    const uint64_t blockSize = ::GlobalSize(FHandle);
    const uint64_t rowsStart = static_cast<uint64_t>(FBits - FBuffer);
    const uint64_t rowsEnd = rowsStart + static_cast<uint64_t>(static_cast<uint32_t>(FHeader->biHeight)) * FStride;
    if (rowsEnd > blockSize) RaiseError("Bitmap rows exceed the image block !");
    // Rows of zero width take no bytes of the block but still a pointer
    // each in the row table: a header must not buy gigabytes of table
    // with a few bytes, so such an image has at most a row per block byte
    // (or 65536 rows, for small blocks).
    if (FStride == 0 && static_cast<uint32_t>(FHeader->biHeight) > std::max<uint64_t>(blockSize, 65536))
        RaiseError("Bitmap rows exceed the image block !");
}

// Row y points at stored row height−1−y; with height 3 and stride 8, Rows[0] is FBits+16 and
// Rows[2] is FBits.
void TDIB::BuildRowTable() {
    FRows.reset();
    if (!FHeader) return;
    OnFailure dropped([this] { DropLayout(); });
    const int32_t height = FHeader->biHeight;
    // A zero height leaves no table, so Row() must not be called on such an image.
    if (height <= 0) return;
    // The row table must only ever point inside the block.
    CheckBlockSize();
    // The nothrow allocation is turned into a raised out-of-memory error.
    FRows.reset(new (std::nothrow) uint8_t*[static_cast<size_t>(height)]);
    if (!FRows) RaiseOutOfMemory();
    for (int32_t y = 0; y < height; ++y)
        FRows[static_cast<size_t>(y)] = FBits + static_cast<size_t>(height - 1 - y) * FStride;
}

// The copy is held in a unique_ptr until the end, so a raise on the way deletes it.
TDIB* TDIB::Duplicate() const {
    const TBitmapInfoHeader& src = HeaderOrRaise();
    std::unique_ptr<TDIB> copy(new (std::nothrow) TDIB());
    if (!copy) RaiseOutOfMemory();
    copy->CreateDIB(static_cast<int32_t>(GetWidth()), static_cast<int32_t>(GetHeight()), FPixelFormat,
                    GetXResolution(), GetYResolution());
    // Both sizes come from the 40-byte layout formula, so equal sizes mean equal stride and
    // height.
    if (copy->FSize != FSize) RaiseError("DIB Duplicate error !");
    // The copy is written in the system's own layout whatever the source's
    // header length or row offset: the header's fields, the palette, then
    // the rows. Resolutions keep their pixels-per-metre values exactly.
    TBitmapInfoHeader& dst = *copy->FHeader;
    // Every header field is copied, then biSize is forced to 40 because the copy's palette sits at
    // byte 40.
    dst = src;
    dst.biSize = 40;
    if (FPaletteCount > 0)
        std::memcpy(copy->FPalette, FPalette, static_cast<size_t>(FPaletteCount) * sizeof(TRGBQuad));
    const uint32_t height = GetHeight();
    // Copying through both row tables handles a different row offset in the source; whole strides
    // are copied, padding included.
    for (uint32_t y = 0; y < height; ++y) std::memcpy(copy->Row(y), Row(y), FStride);
    return copy.release();
}

// Taking from itself does nothing; otherwise this object's own block is released first.
void TDIB::TakeImage(TDIB& source) {
    if (&source == this) return;
    FreeDIB();
    FRows = std::move(source.FRows);
    // FOwnsHandle is not exchanged; each object keeps its own flag.
    FHandle = std::exchange(source.FHandle, nullptr);
    FBuffer = std::exchange(source.FBuffer, nullptr);
    FLockCount = std::exchange(source.FLockCount, 0);
    FFileHeader = std::exchange(source.FFileHeader, TBitmapFileHeader{});
    FHeader = std::exchange(source.FHeader, nullptr);
    FPalette = std::exchange(source.FPalette, nullptr);
    FBits = std::exchange(source.FBits, nullptr);
    FGetPixel = std::exchange(source.FGetPixel, nullptr);
    FSetPixel = std::exchange(source.FSetPixel, nullptr);
    // Layout values: the empty source keeps its last ones, as FreeDIB leaves
    // them.
    FSize = source.FSize;
    FPixelFormat = source.FPixelFormat;
    FPaletteCount = source.FPaletteCount;
    FStride = source.FStride;
    FRowBytes = source.FRowBytes;
}

// All locks are given back before the re-allocation, and the block is locked once afterwards, so
// the lock count ends at 1 whatever it was before.
void TDIB::ReallocBlock(uint32_t newSize) {
    if (!FHandle) RaiseEmptyImage();
    // Whatever fails on the way leaves pointers into the old block behind:
    // the object is then only fit to be freed.
    OnFailure dropped([this] { DropLayout(); });
    while (FLockCount > 0) Unlock();
    // On failure the error is raised, and the guard drops the layout that still points into the
    // old block.
    if (!::GlobalReAlloc(FHandle, newSize, GMEM_ZEROINIT)) RaiseLastOSError();
    Lock();
    ParseHeader();
    BuildRowTable();
}

// Keeps the bit count and changes only the size.
void TDIB::ApplySize(int32_t width, int32_t height) {
    if (!FHeader) RaiseEmptyImage();
    TakeLayout(width, height, FHeader->biBitCount, false);
}

// Keeps the width and height and changes only the depth.
void TDIB::ApplyDepth(uint16_t bitCount) {
    if (!FHeader) RaiseEmptyImage();
    TakeLayout(FHeader->biWidth, FHeader->biHeight, bitCount, true);
}

// The cleared file header makes ParseHeader place the rows right after the palette.
void TDIB::TakeLayout(int32_t width, int32_t height, uint16_t bitCount, bool newDepth) {
    if (!FBuffer) RaiseEmptyImage();
    OnFailure dropped([this] { DropLayout(); });
    FFileHeader = TBitmapFileHeader{};
    FHeader = reinterpret_cast<TBitmapInfoHeader*>(FBuffer);
    TBitmapInfoHeader& h = *FHeader;
    const int format = PixelFormatOfBitCount(bitCount);
    if (format == 0) RaiseBitDepth();
    if (width < 0 || height < 0) RaiseIntegerOverflow();
    uint32_t stride = 0, rowBytes = 0, size = 0;
    // Too-large sizes raise here, before any header field is written.
    ComputeLayout(static_cast<uint32_t>(width), static_cast<uint32_t>(height), format, stride, rowBytes, size);
    if (newDepth) {
        // For example a 4-bit depth gives 16 entries, and 24 bits gives 0.
        const uint32_t entries = bitCount <= 8 ? static_cast<uint32_t>(IntPow(2, bitCount)) : 0;
        h.biBitCount = bitCount;
        h.biClrUsed = entries;
        h.biClrImportant = entries;
    } else {
        h.biWidth = width;
        h.biHeight = height;
    }
    h.biSizeImage = static_cast<uint32_t>(height) * stride;
    // ParseHeader re-derives the palette, stride and row start from the header just written;
    // BuildRowTable's block check raises if the block is too small.
    ParseHeader();
    BuildRowTable();
}

// The stored pixels per metre are converted back to dpi: 11811 / 39.37 rounds to 300.
int32_t TDIB::GetXResolution() const {
    return Round32(static_cast<double>(HeaderOrRaise().biXPelsPerMeter) / kPelsPerMeterPerDpi);
}

int32_t TDIB::GetYResolution() const {
    return Round32(static_cast<double>(HeaderOrRaise().biYPelsPerMeter) / kPelsPerMeterPerDpi);
}

void TDIB::SetXResolution(int32_t dpi) {
    if (!FHeader) RaiseEmptyImage();
    FHeader->biXPelsPerMeter = Round32(static_cast<double>(dpi) * kPelsPerMeterPerDpi);
}

void TDIB::SetYResolution(int32_t dpi) {
    if (!FHeader) RaiseEmptyImage();
    FHeader->biYPelsPerMeter = Round32(static_cast<double>(dpi) * kPelsPerMeterPerDpi);
}

uint16_t TDIB::GetBitCount() const { return HeaderOrRaise().biBitCount; }

// Returns blue in the low byte, then green, then red, as a palette entry is packed.
uint32_t TDIB::GetPixelRGB(int32_t x, int32_t y) const {
    const uint16_t bits = GetBitCount();
    const uint32_t v = GetPixel(x, y);
    switch (bits) {
        case 1:
        case 4:
        case 8: return GetPaletteEntry(static_cast<int32_t>(v));
        // GetPixel24 gives red in the low byte; this swaps it, so stored bytes B=10, G=20, R=30
        // return 10 | 20<<8 | 30<<16.
        case 24: return ((v >> 16) & 255) | (((v >> 8) & 255) << 8) | ((v & 255) << 16);
        case 32: return v;
        default: {
            // 15/16-bit words: unpack the 5-5-5 channels (bit 15 unused) to
            // 8 bits each, blue in the low byte like a palette entry.
            const uint32_t b = (v & 31) * 255 / 31, g = ((v >> 5) & 31) * 255 / 31, r = ((v >> 10) & 31) * 255 / 31;
            return b | (g << 8) | (r << 16);
        }
    }
}

// Fills whole strides, padding included; zero rows or zero stride write nothing.
void TDIB::FillBits(uint8_t value) {
    const TBitmapInfoHeader& h = HeaderOrRaise();
    const uint32_t n = CheckedMul<uint32_t>(static_cast<uint32_t>(h.biHeight), FStride);
    if (n) std::memset(FBits, value, n);
}

// p is the number of bits past the width in a row, counted as 1-bit pixels; those bits are set to
// 1 in each row's last 4 bytes, read most-significant first to match the 1-bit packing. Width 10
// with stride 4 gives p = 22, setting the bits of pixels 10 to 31.
void TDIB::FillRowPadding() {
    const TBitmapInfoHeader& h = HeaderOrRaise();
    const int64_t p = CheckedSub<int64_t>(CheckedMul<int64_t>(8, FStride), h.biWidth);
    // A stride below 4 is a zero stride, which has no last 4 bytes.
    if (p <= 0 || FStride < 4) return;
    // A shift by 32 is undefined, so 32 or more padding bits mean the full mask; only the last 4
    // bytes of a row are ever changed.
    const uint32_t mask = p >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu << p);
    const int32_t height = h.biHeight;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* last4 = FBits + static_cast<size_t>(y) * FStride + FStride - 4;
        uint32_t group = (uint32_t{last4[0]} << 24) | (uint32_t{last4[1]} << 16) | (uint32_t{last4[2]} << 8) | last4[3];
        group |= mask;
        last4[0] = static_cast<uint8_t>(group >> 24);
        last4[1] = static_cast<uint8_t>(group >> 16);
        last4[2] = static_cast<uint8_t>(group >> 8);
        last4[3] = static_cast<uint8_t>(group);
    }
}

// The index must lie within the palette; the entry is packed blue, green, red, reserved from the
// low byte up.
uint32_t TDIB::GetPaletteEntry(int32_t index) const {
    HeaderOrRaise();
    const TRGBQuad& q = FPalette[index];
    return q.rgbBlue | (uint32_t{q.rgbGreen} << 8) | (uint32_t{q.rgbRed} << 16) | (uint32_t{q.rgbReserved} << 24);
}

void TDIB::SetPaletteEntry(int32_t index, uint32_t entry) {
    HeaderOrRaise();
    FPalette[index] = TRGBQuad{static_cast<uint8_t>(entry), static_cast<uint8_t>(entry >> 8),
                               static_cast<uint8_t>(entry >> 16), static_cast<uint8_t>(entry >> 24)};
}

// Copies at most as many entries as this palette holds, turning red-green-blue order into the
// stored blue-green-red order; peFlags is dropped.
void TDIB::SetPaletteFromLogPalette(const TLogPalette256& logPalette) {
    HeaderOrRaise();
    const int32_t n = std::min<int32_t>(logPalette.palNumEntries, FPaletteCount);
    for (int32_t i = 0; i < n; ++i) {
        const TPaletteEntry& e = logPalette.palPalEntry[i];
        FPalette[i] = TRGBQuad{e.peBlue, e.peGreen, e.peRed, 0};
    }
}

// Returns the first pure-white palette entry. Without one it falls back to 255 for 8 bits, the
// colour 0xFFFFFF for 24 bits, and 0 otherwise.
uint32_t TDIB::WhiteIndex() const {
    const uint16_t bits = HeaderOrRaise().biBitCount;
    uint32_t result = bits == 8 ? 255u : bits == 24 ? 0xFFFFFFu : 0u;
    for (int32_t i = 0; i < FPaletteCount; ++i) {
        const TRGBQuad& q = FPalette[i];
        if (q.rgbBlue == 255 && q.rgbGreen == 255 && q.rgbRed == 255) return static_cast<uint32_t>(i);
    }
    return result;
}

// Returns the first pure-black entry. Without one it falls back to 0 for 8 and 24 bits and 1
// otherwise.
uint32_t TDIB::BlackIndex() const {
    const uint16_t bits = HeaderOrRaise().biBitCount;
    uint32_t result = (bits == 8 || bits == 24) ? 0u : 1u;
    for (int32_t i = 0; i < FPaletteCount; ++i) {
        const TRGBQuad& q = FPalette[i];
        if (q.rgbBlue == 0 && q.rgbGreen == 0 && q.rgbRed == 0) return static_cast<uint32_t>(i);
    }
    return result;
}

// A 4- or 8-bit palette counts as grey only when each entry equals its index; a 1-bit one only
// when entry 0 is white and entry 1 black.
bool TDIB::IsGrayPalette() const {
    HeaderOrRaise();
    auto isRamp = [this](int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            const TRGBQuad& q = FPalette[i];
            if (q.rgbBlue != i || q.rgbGreen != i || q.rgbRed != i) return false;
        }
        return true;
    };
    switch (FPixelFormat) {
        case pf1bit:
            return FPalette[0].rgbBlue == 255 && FPalette[0].rgbGreen == 255 && FPalette[0].rgbRed == 255 &&
                   FPalette[1].rgbBlue == 0 && FPalette[1].rgbGreen == 0 && FPalette[1].rgbRed == 0;
        case pf4bit: return isRamp(16);
        case pf8bit: return isRamp(256);
        // Formats without a palette always count as grey.
        default: return true;
    }
}

}  // namespace kavrin

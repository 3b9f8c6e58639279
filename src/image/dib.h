// TDIB: one raster image held as a packed device-independent bitmap in one
// global memory block.
//
// The block is laid out as the Windows packed DIB: a BITMAPINFOHEADER, a
// palette of 2/16/256 BGRX entries for 1/4/8-bit images, then the pixel rows
// bottom-up, each padded to a multiple of 4 bytes. The object keeps the
// block locked for the image's whole life and a row table whose entry y
// points at image row y (0 = top), so algorithms never see the bottom-up
// storage and pixel access takes no lock.
//
// The object owns storage, layout, locks, resolutions, palette and pixel
// access. Operations on images (conversions, geometry, thresholds, readers)
// are free functions in their own files; the ones that change the size or
// depth in place use the narrow re-layout entry points below.
#pragma once

#include <cstdint>
#include <memory>

#include "kavrin.h"
#include "image/tables.h"
#include "platform/error.h"

namespace kavrin {

#pragma pack(push, 1)
struct TBitmapFileHeader {
    uint16_t bfType;
    uint32_t bfSize;
    uint16_t bfReserved1;
    uint16_t bfReserved2;
    uint32_t bfOffBits;
};

struct TBitmapInfoHeader {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};

// A palette entry as stored: blue, green, red, reserved.
struct TRGBQuad {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
};

// The Windows logical palette with room for 256 entries.
struct TPaletteEntry {
    uint8_t peRed;
    uint8_t peGreen;
    uint8_t peBlue;
    uint8_t peFlags;
};
struct TLogPalette256 {
    uint16_t palVersion;
    uint16_t palNumEntries;
    TPaletteEntry palPalEntry[256];
};
#pragma pack(pop)

static_assert(sizeof(TBitmapFileHeader) == 14);
static_assert(sizeof(TBitmapInfoHeader) == 40);

// Pixel format codes.
enum TPixelFormat : uint8_t {
    pf1bit = 1,
    pf4bit = 2,
    pf8bit = 3,
    pf15bit = 4,  // stored with 16 bits per pixel
    pf16bit = 5,
    pf24bit = 6,
    pf32bit = 7,
};

// The pixel format code of a header bit count; 0 for a bit count that has
// none.
int PixelFormatOfBitCount(uint32_t bitCount);

// Bits per pixel that a code stands for in the layout (15-bit is held in 16).
int BitsPerPixel(int pixelFormat);

// 2^exponent style power, 1 when exponent <= 0; no overflow check.
int32_t IntPow(int32_t base, int32_t exponent);

// Layout of a block the system would make for W x H at a pixel format:
// stride, pixel bytes of a row, and block size with a 40-byte header.
// Other codes leave the outputs untouched. Sizes that would exceed the
// largest block raise "Integer overflow".
void ComputeLayout(uint32_t width, uint32_t height, int pixelFormat, uint32_t& stride, uint32_t& rowBytes,
                   uint32_t& size);

// "Image is empty !": raised by operations that need the header of an
// object that holds no block.
[[noreturn]] void RaiseEmptyImage();

class TDIB {
public:
    TDIB() = default;
    ~TDIB();
    TDIB(const TDIB&) = delete;
    TDIB& operator=(const TDIB&) = delete;

    // ---- storage and lifecycle
    void CreateDIB(int32_t width, int32_t height, int pixelFormat, int32_t xRes, int32_t yRes);
    void AttachHandle(HGLOBAL handle);
    void FreeDIB();
    HGLOBAL GetHandle() const;
    void* Lock();
    void Unlock();
    void UnlockAll();
    // Derives palette, rows, sizes, depth and accessors from the header at
    // the locked block. Refuses headers the image cannot be worked with.
    void ParseHeader();
    void BuildRowTable();
    // Raises when the header, palette and rows need more bytes than the
    // block really holds.
    void CheckBlockSize() const;
    // A new object with a copy of the image, written in the system's own
    // layout (40-byte header, palette, rows right after it).
    TDIB* Duplicate() const;
    // Replaces this object's image by the one `source` holds, handing over
    // its block, locks and row table without a copy; `source` is left
    // empty. Each object keeps its ownership flag, so the block is released
    // by this object when it owns its blocks, as for an image it made.
    void TakeImage(TDIB& source);

    bool OwnsHandle() const { return FOwnsHandle; }
    void SetOwnsHandle(bool owns) { FOwnsHandle = owns; }
    int32_t LockCount() const { return FLockCount; }
    bool Empty() const { return FHandle == nullptr || FHeader == nullptr; }

    // ---- re-layout in place (same handle)
    // Gives back every lock, re-allocates the block to newSize (growth is
    // zero-filled), locks it again and re-derives the current layout at the
    // new address.
    void ReallocBlock(uint32_t newSize);
    // Take a new layout in the current block: the rows follow the palette,
    // the header gets the changed fields and the image size (new height x
    // new stride); then ParseHeader and BuildRowTable. The block must
    // already be large enough. A new size writes the width and height only,
    // a new depth the bit count and the palette entry counts (biClrUsed,
    // biClrImportant) only: every other field stays as the image had it.
    void ApplySize(int32_t width, int32_t height);
    void ApplyDepth(uint16_t bitCount);

    // ---- header
    uint32_t GetWidth() const { return FHeader ? static_cast<uint32_t>(FHeader->biWidth) : 0; }
    uint32_t GetHeight() const { return FHeader ? static_cast<uint32_t>(FHeader->biHeight) : 0; }
    int32_t GetXResolution() const;
    int32_t GetYResolution() const;
    void SetXResolution(int32_t dpi);
    void SetYResolution(int32_t dpi);
    uint16_t GetBitCount() const;

    // ---- direct access for the image operations
    TBitmapInfoHeader* Header() const { return FHeader; }  // null when empty
    TRGBQuad* Palette() const { return FPalette; }
    uint8_t* Bits() const { return FBits; }
    uint8_t* Row(int64_t y) const { return FRows[static_cast<size_t>(y)]; }
    uint8_t* const* Rows() const { return FRows.get(); }
    int PixelFormat() const { return FPixelFormat; }
    int32_t PaletteCount() const { return FPaletteCount; }
    uint32_t Stride() const { return FStride; }
    uint32_t RowBytes() const { return FRowBytes; }
    uint32_t Size() const { return FSize; }
    uint8_t* Buffer() const { return FBuffer; }
    TBitmapFileHeader& FileHeader() { return FFileHeader; }

    // ---- pixels (x, y not checked; the object must hold a block)
    uint32_t GetPixel(int32_t x, int32_t y) const {
        if (!FGetPixel) RaiseNoAccessors();
        return (this->*FGetPixel)(x, y);
    }
    void SetPixel(int32_t x, int32_t y, uint32_t value) {
        if (!FSetPixel) RaiseNoAccessors();
        (this->*FSetPixel)(x, y, value);
    }
    uint32_t GetPixelRGB(int32_t x, int32_t y) const;

    uint32_t GetPixel1(int32_t x, int32_t y) const { return (Row(y)[x >> 3] & BitMask[x & 7]) ? 1u : 0u; }
    uint32_t GetPixel4(int32_t x, int32_t y) const {
        const uint8_t b = Row(y)[x >> 1];
        return (x & 1) ? (b & 15u) : (b >> 4);
    }
    uint32_t GetPixel8(int32_t x, int32_t y) const { return Row(y)[x]; }
    uint32_t GetPixel15(int32_t x, int32_t y) const { return GetPixel16(x, y); }
    uint32_t GetPixel16(int32_t x, int32_t y) const {
        const uint8_t* p = Row(y) + 2 * static_cast<int64_t>(x);
        return p[0] | (uint32_t{p[1]} << 8);
    }
    uint32_t GetPixel24(int32_t x, int32_t y) const {
        const uint8_t* p = Row(y) + 3 * static_cast<int64_t>(x);
        return p[2] | (uint32_t{p[1]} << 8) | (uint32_t{p[0]} << 16);
    }
    uint32_t GetPixel32(int32_t x, int32_t y) const {
        const uint8_t* p = Row(y) + 4 * static_cast<int64_t>(x);
        return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    }

    void SetPixel1(int32_t x, int32_t y, uint32_t v) {
        uint8_t& b = Row(y)[x >> 3];
        if (v) b |= BitMask[x & 7]; else b &= InvBitMask[x & 7];
    }
    void SetPixel4(int32_t x, int32_t y, uint32_t v) {
        uint8_t& b = Row(y)[x >> 1];
        if (x & 1) b = static_cast<uint8_t>((b & 0xF0) | (v & 15)); else b = static_cast<uint8_t>((b & 0x0F) | ((v & 15) << 4));
    }
    void SetPixel8(int32_t x, int32_t y, uint32_t v) { Row(y)[x] = static_cast<uint8_t>(v); }
    void SetPixel15(int32_t x, int32_t y, uint32_t v) { SetPixel16(x, y, v); }
    void SetPixel16(int32_t x, int32_t y, uint32_t v) {
        uint8_t* p = Row(y) + 2 * static_cast<int64_t>(x);
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
    }
    void SetPixel24(int32_t x, int32_t y, uint32_t v) {
        uint8_t* p = Row(y) + 3 * static_cast<int64_t>(x);
        p[0] = static_cast<uint8_t>(v >> 16);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v);
    }
    void SetPixel32(int32_t x, int32_t y, uint32_t v) {
        uint8_t* p = Row(y) + 4 * static_cast<int64_t>(x);
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
        p[3] = static_cast<uint8_t>(v >> 24);
    }

    // ---- fills and palette
    void FillBits(uint8_t value);
    void FillWhite() { FillBits(255); }
    void FillRowPadding();
    uint32_t GetPaletteEntry(int32_t index) const;
    void SetPaletteEntry(int32_t index, uint32_t entry);
    void SetPaletteFromLogPalette(const TLogPalette256& logPalette);
    uint32_t WhiteIndex() const;
    uint32_t BlackIndex() const;
    bool IsGrayPalette() const;

private:
    using PixelReader = uint32_t (TDIB::*)(int32_t, int32_t) const;
    using PixelWriter = void (TDIB::*)(int32_t, int32_t, uint32_t);

    [[noreturn]] static void RaiseNoAccessors();
    const TBitmapInfoHeader& HeaderOrRaise() const;
    void InstallAccessors(int pixelFormat);
    // Forgets the header, palette, rows and accessors of a layout that could
    // not be derived completely; the block and its locks stay.
    void DropLayout();
    void TakeLayout(int32_t width, int32_t height, uint16_t bitCount, bool newDepth);

    std::unique_ptr<uint8_t*[]> FRows;
    HGLOBAL FHandle = nullptr;
    uint8_t* FBuffer = nullptr;
    bool FOwnsHandle = true;
    uint32_t FSize = 0;
    int FPixelFormat = pf8bit;
    int32_t FLockCount = 0;
    TBitmapFileHeader FFileHeader{};
    TBitmapInfoHeader* FHeader = nullptr;
    TRGBQuad* FPalette = nullptr;
    uint8_t* FBits = nullptr;
    int32_t FPaletteCount = 0;
    uint32_t FStride = 0;
    uint32_t FRowBytes = 0;
    PixelWriter FSetPixel = nullptr;
    PixelReader FGetPixel = nullptr;
};

}  // namespace kavrin

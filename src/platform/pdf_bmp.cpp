// Decoded PDF image samples written as a BMP file, in the form their
// colour space calls for:
//   1-bit grey, image masks, JBIG2  1 bpp, black/white
//   1-bit Indexed                   1 bpp, its two colours
//   2/4-bit Indexed                 4 bpp, its palette
//   8-bit Indexed                   8 bpp, its palette
//   other grey                      8 bpp grey ramp
//   RGB, CMYK (converted)           24 bpp
// The stored samples of 1-bit output are kept as they are: whether a Decode
// array inverts them is the caller's business (ReverseImage). Deeper output
// has its Decode array applied here, since nobody downstream could.
#include <algorithm>
#include <cstring>

#include "platform/pdf_parts.h"

#include "platform/global_memory.h"

namespace kavrin::pdf {

void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void Put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }

// The file header and a 40-byte information header (no resolution: a
// document image carries none) at h; the palette follows them.
void PutBmpHeaders(uint8_t* h, uint64_t fileSize, uint64_t offBits, uint32_t width, uint32_t height, int bits,
                   uint64_t imageBytes) {
    h[0] = 'B';
    h[1] = 'M';
    Put32(h + 2, static_cast<uint32_t>(fileSize));
    Put32(h + 10, static_cast<uint32_t>(offBits));
    uint8_t* ih = h + kBmpFileHeaderSize;
    Put32(ih + 0, kBmpInfoHeaderSize);
    Put32(ih + 4, width);
    Put32(ih + 8, height);
    Put16(ih + 12, 1);
    Put16(ih + 14, static_cast<uint16_t>(bits));
    Put32(ih + 20, static_cast<uint32_t>(imageBytes));
}

// Writes a bottom-up BMP file; rowOut(y, row) fills image row y (0 = top).
namespace {

template <typename RowFn>
void WriteBmp(TStream& out, uint32_t width, uint32_t height, int bits, const std::vector<uint8_t>& paletteRgb,
              RowFn rowOut) {
    const uint32_t entries = bits <= 8 ? (1u << bits) : 0;
    const uint64_t stride = ((uint64_t{width} * static_cast<uint64_t>(bits) + 31) / 32) * 4;
    const uint64_t offBits = kBmpFileHeaderSize + kBmpInfoHeaderSize + 4ull * entries;
    const uint64_t fileSize = offBits + stride * height;
    // The BMP reader takes the whole file into one memory block.
    if (fileSize - kBmpFileHeaderSize > kMaxBlockSize) RaiseTooLarge();

    std::vector<uint8_t> head(static_cast<size_t>(offBits), 0);
    PutBmpHeaders(head.data(), fileSize, offBits, width, height, bits, stride * height);
    for (uint32_t i = 0; i < entries; ++i) {
        uint8_t* q = &head[kBmpFileHeaderSize + kBmpInfoHeaderSize + 4 * i];
        if (3 * i + 2 < paletteRgb.size()) {
            q[0] = paletteRgb[3 * i + 2];
            q[1] = paletteRgb[3 * i + 1];
            q[2] = paletteRgb[3 * i];
        }
    }
    auto* mem = dynamic_cast<TMemoryStream*>(&out);
    if (mem && static_cast<size_t>(mem->GetPosition()) == mem->Size()) {
        // Straight into the memory stream's buffer: one allocation, rows
        // written in place, padding left zero.
        std::vector<uint8_t>& bytes = mem->Bytes();
        const size_t start = bytes.size();
        bytes.resize(start + static_cast<size_t>(fileSize));
        std::memcpy(bytes.data() + start, head.data(), head.size());
        uint8_t* rows = bytes.data() + start + head.size();
        for (uint32_t k = 0; k < height; ++k) rowOut(height - 1 - k, rows + k * static_cast<size_t>(stride));
        mem->SetPosition(static_cast<int64_t>(bytes.size()));
        return;
    }
    out.WriteBuffer(head.data(), static_cast<int64_t>(head.size()));
    std::vector<uint8_t> row(static_cast<size_t>(stride), 0);
    for (uint32_t k = 0; k < height; ++k) {
        rowOut(height - 1 - k, row.data());
        out.WriteBuffer(row.data(), static_cast<int64_t>(row.size()));
    }
}

std::vector<uint8_t> BlackWhite() { return {0, 0, 0, 255, 255, 255}; }

std::vector<uint8_t> GreyRamp() {
    std::vector<uint8_t> p(256 * 3);
    for (int i = 0; i < 256; ++i) p[3 * i] = p[3 * i + 1] = p[3 * i + 2] = static_cast<uint8_t>(i);
    return p;
}

}  // namespace

void SamplesToBmp(const TSamples& s, const TColour& c, const std::vector<double>& decode, TStream& out) {
    const uint32_t w = s.width;
    const size_t pixels = w;
    auto src = [&](uint32_t y) { return s.data.data() + static_cast<size_t>(y) * s.rowBytes; };
    const size_t bitRowBytes = (pixels + 7) / 8;

    if (c.comps == 1 && s.bpc == 1) {
        // Stored bits as they are: 0 is the first colour.
        std::vector<uint8_t> pal = BlackWhite();
        if (c.family == TFamily::Indexed) {
            pal.assign(6, 0);
            for (size_t i = 0; i < 2; ++i) {
                const size_t e = std::min(i, c.palette.size() / 3 - 1);
                std::memcpy(&pal[3 * i], &c.palette[3 * e], 3);
            }
        }
        WriteBmp(out, w, s.height, 1, pal, [&](uint32_t y, uint8_t* row) { std::memcpy(row, src(y), bitRowBytes); });
        return;
    }
    if (c.family == TFamily::Indexed) {
        const size_t hival = c.palette.size() / 3 - 1;
        const TLut lut = MakeLut(s.bpc, true, hival, decode, 0);
        if (s.bpc == 2 || s.bpc == 4) {
            WriteBmp(out, w, s.height, 4, c.palette, [&](uint32_t y, uint8_t* row) {
                const uint8_t* r = src(y);
                for (size_t x = 0; x < pixels; ++x) {
                    const uint8_t v = lut.v[SampleAt(r, x, s.bpc)] & 15;
                    row[x >> 1] = (x & 1) ? static_cast<uint8_t>(row[x >> 1] | v) : static_cast<uint8_t>(v << 4);
                }
            });
            return;
        }
        if (s.bpc != 8) RaiseColourSpace();
        WriteBmp(out, w, s.height, 8, c.palette, [&](uint32_t y, uint8_t* row) {
            const uint8_t* r = src(y);
            for (size_t x = 0; x < pixels; ++x) row[x] = lut.v[r[x]];
        });
        return;
    }
    if (c.family == TFamily::Gray) {
        const TLut lut = MakeLut(s.bpc, false, 0, decode, 0);
        WriteBmp(out, w, s.height, 8, GreyRamp(), [&](uint32_t y, uint8_t* row) {
            const uint8_t* r = src(y);
            if (s.bpc == 8)
                for (size_t x = 0; x < pixels; ++x) row[x] = lut.v[r[x]];
            else
                for (size_t x = 0; x < pixels; ++x) row[x] = lut.v[SampleAt(r, x, s.bpc)];
        });
        return;
    }
    const int n = c.comps;
    std::vector<TLut> luts;
    for (int i = 0; i < n; ++i) luts.push_back(MakeLut(s.bpc, false, 0, decode, static_cast<size_t>(i)));
    WriteBmp(out, w, s.height, 24, {}, [&](uint32_t y, uint8_t* row) {
        const uint8_t* r = src(y);
        uint8_t v[4];
        uint8_t rgb[3];
        for (size_t x = 0; x < pixels; ++x) {
            if (s.bpc == 8)
                for (int i = 0; i < n; ++i) v[i] = luts[i].v[r[x * n + i]];
            else
                for (int i = 0; i < n; ++i) v[i] = luts[i].v[SampleAt(r, x * n + i, s.bpc)];
            if (n == 4) CmykToRgb(v[0], v[1], v[2], v[3], rgb);
            else std::memcpy(rgb, v, 3);
            row[3 * x] = rgb[2];
            row[3 * x + 1] = rgb[1];
            row[3 * x + 2] = rgb[0];
        }
    });
}

}  // namespace kavrin::pdf

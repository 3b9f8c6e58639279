/*
 * Builds the fixtures the reader tests use, each inside one temporary directory made on first use
 * and shared by every later call. Simple helpers write PGM, PPM and PBM files byte by byte, write
 * TIFF pages through libtiff, assemble PNG files and chunks with zlib's CRC and deflate, and lay
 * out a minimal PDF with its cross-reference table. Other helpers run command-line converters
 * through a shell and throw with the tool's output when it fails. The fax helpers let libtiff code
 * a one-strip image, take the raw strip back out, and then either reshape its bit stream around
 * EOL codes or cut it into the bits each row adds.
 */
#include "readers/fixtures.h"

#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace kavrin::test {

const std::string& FixtureDir() {
    // A function-local static, so the directory is made once per process. An unset or empty
    // KAVRIN_TEST_TMP falls back to /tmp.
    static const std::string dir = [] {
        const char* base = std::getenv("KAVRIN_TEST_TMP");
        std::string root = base && *base ? base : "/tmp";
        ::mkdir(root.c_str(), 0777);
        std::string pattern = root + "/readers-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, which is why it gets the string's own buffer;
        // pattern then names the new directory.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make fixture directory under " + root);
        return pattern;
    }();
    return dir;
}

std::string FixturePath(const std::string& name) { return FixtureDir() + "/" + name; }

void Run(const std::string& command) {
    // Standard error is merged into the pipe so a failure message carries the tool's complaints.
    const std::string full = command + " 2>&1";
    // The pclose deleter closes the pipe if reading throws.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(full.c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("cannot run: " + command);
    std::string output;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe.get())) output += chunk.data();
    // release() hands the pipe to the explicit pclose so the deleter does not close it a second
    // time; any nonzero status counts as failure.
    const int status = ::pclose(pipe.release());
    if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + output);
}

Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // Binary mode keeps every byte as stored.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream state covers both a failed open and a failed write.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string WritePgm(const std::string& name, uint32_t w, uint32_t h,
                     const std::function<uint16_t(uint32_t, uint32_t)>& f, bool sixteen) {
    // 16-bit samples are stored high byte first: 0x1234 becomes 0x12, 0x34. In 8-bit mode only the
    // low byte, 0x34, is kept.
    std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + (sixteen ? "65535" : "255") + "\n";
    Bytes b(head.begin(), head.end());
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint16_t v = f(x, y);
            if (sixteen) b.push_back(static_cast<uint8_t>(v >> 8));
            b.push_back(static_cast<uint8_t>(v));
        }
    const std::string path = FixturePath(name);
    WriteFileBytes(path, b);
    return path;
}

std::string WritePpm(const std::string& name, uint32_t w, uint32_t h, const std::function<Rgb(uint32_t, uint32_t)>& f) {
    std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    Bytes b(head.begin(), head.end());
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const Rgb c = f(x, y);
            // Three bytes per pixel in r, g, b order, with rows running top to bottom.
            b.insert(b.end(), {c.r, c.g, c.b});
        }
    const std::string path = FixturePath(name);
    WriteFileBytes(path, b);
    return path;
}

std::string WritePbm(const std::string& name, uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t, uint32_t)>& f) {
    std::string head = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    Bytes b(head.begin(), head.end());
    for (uint32_t y = 0; y < h; ++y) {
        std::vector<uint8_t> v(w);
        // A nonzero value from f is stored as 0, so it becomes white.
        for (uint32_t x = 0; x < w; ++x) v[x] = f(x, y) ? 0 : 1;  // PBM: 1 is black
        // Each row is packed on its own, so every row starts on a byte boundary: a width of 10
        // takes 2 bytes per row.
        const Bytes row = PackBits1(v);
        b.insert(b.end(), row.begin(), row.end());
    }
    const std::string path = FixturePath(name);
    WriteFileBytes(path, b);
    return path;
}

std::string Convert(const std::string& args, const std::string& outName) {
    const std::string out = FixturePath(outName);
    // The output path is single-quoted; args reach the shell as given.
    Run("convert-im6.q16 " + args + " '" + out + "'");
    return out;
}

std::string Tiffcp(const std::string& options, const std::string& in, const std::string& outName) {
    const std::string out = FixturePath(outName);
    Run("tiffcp " + options + " '" + in + "' '" + out + "'");
    return out;
}

std::string Cjpeg(const std::string& options, const std::string& in, const std::string& outName) {
    const std::string out = FixturePath(outName);
    Run("cjpeg " + options + " -outfile '" + out + "' '" + in + "'");
    return out;
}

Bytes PackBits1(const std::vector<uint8_t>& values) {
    // Bits are packed most significant first into (n + 7) / 8 bytes: nine values
    // {1,0,0,0,0,0,0,0,1} give 0x80, 0x80.
    Bytes row((values.size() + 7) / 8, 0);
    for (size_t x = 0; x < values.size(); ++x)
        if (values[x]) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return row;
}

std::string WriteTiff(const std::string& name, const std::vector<TiffPage>& pages) {
    const std::string path = FixturePath(name);
    // TIFFClose runs even when a throw leaves the loop early.
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "w"), TIFFClose);
    if (!tif) throw std::runtime_error("cannot write " + path);
    TIFF* t = tif.get();
    for (const TiffPage& p : pages) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bitsPerSample);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.samplesPerPixel);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p.photometric);
        TIFFSetField(t, TIFFTAG_COMPRESSION, p.compression);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, p.planar);
        // Two or four samples are taken as a colour plus one extra alpha sample.
        if (p.samplesPerPixel == 2 || p.samplesPerPixel == 4) {
            const uint16_t extra = 2;  // unassociated alpha
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        // A zero in any of these optional fields leaves its tag unwritten.
        if (p.rowsPerStrip) TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.rowsPerStrip);
        if (p.xResolution > 0) TIFFSetField(t, TIFFTAG_XRESOLUTION, p.xResolution);
        if (p.yResolution > 0) TIFFSetField(t, TIFFTAG_YRESOLUTION, p.yResolution);
        if (p.resolutionUnit) TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, p.resolutionUnit);
        if (!p.colormap.empty()) {
            // The colormap holds all reds, then all greens, then all blues, each n long: 768
            // entries give n = 256.
            const size_t n = p.colormap.size() / 3;
            TIFFSetField(t, TIFFTAG_COLORMAP, p.colormap.data(), p.colormap.data() + n, p.colormap.data() + 2 * n);
        }
        if (!p.software.empty()) TIFFSetField(t, TIFFTAG_SOFTWARE, p.software.c_str());
        if (p.tileSize) {
            TIFFSetField(t, TIFFTAG_TILEWIDTH, p.tileSize);
            TIFFSetField(t, TIFFTAG_TILELENGTH, p.tileSize);
            // Gather whole rows, then cut them into tiles (contiguous only).
            const tmsize_t rowBytes = TIFFScanlineSize(t);
            std::vector<Bytes> rows;
            for (uint32_t y = 0; y < p.height; ++y) rows.push_back(p.row(y));
            const uint32_t bitsPerPixel = uint32_t{p.bitsPerSample} * p.samplesPerPixel;
            Bytes tile(static_cast<size_t>(TIFFTileSize(t)));
            // With tileSize 16 and 8-bit RGB, 16 * 24 / 8 = 48 bytes go into each tile row, and
            // the tile at tx = 16 starts at byte 48 of each image row.
            const size_t tileRowBytes = (size_t{p.tileSize} * bitsPerPixel + 7) / 8;
            for (uint32_t ty = 0; ty < p.height; ty += p.tileSize)
                for (uint32_t tx = 0; tx < p.width; tx += p.tileSize) {
                    // Zeroing first leaves the parts of edge tiles that fall outside the image as
                    // zeros.
                    std::fill(tile.begin(), tile.end(), 0);
                    const size_t startByte = size_t{tx} * bitsPerPixel / 8;
                    for (uint32_t r = 0; r < p.tileSize && ty + r < p.height; ++r) {
                        const Bytes& src = rows[ty + r];
                        for (size_t i = 0; i < tileRowBytes && startByte + i < static_cast<size_t>(rowBytes) &&
                                           startByte + i < src.size();
                             ++i)
                            tile[r * tileRowBytes + i] = src[startByte + i];
                    }
                    if (TIFFWriteTile(t, tile.data(), tx, ty, 0, 0) < 0) throw std::runtime_error("tile write failed");
                }
        } else {
            for (uint32_t y = 0; y < p.height; ++y) {
                Bytes r = p.row(y);
                // A row shorter than the scanline is padded with zeros so libtiff always gets a
                // full scanline.
                r.resize(static_cast<size_t>(TIFFScanlineSize(t)), 0);
                if (TIFFWriteScanline(t, r.data(), y, 0) < 0) throw std::runtime_error("scanline write failed");
            }
        }
        // Each page ends its own directory before the next page's fields are set.
        if (!TIFFWriteDirectory(t)) throw std::runtime_error("directory write failed");
    }
    return path;
}

Bytes PngChunk(const std::string& type, const Bytes& data) {
    if (type.size() != 4) throw std::invalid_argument("PNG chunk types have four letters: " + type);
    Bytes out;
    out.reserve(12 + data.size());
    // A chunk is its data length, the type, the data, then a CRC over type and data only; that CRC
    // starts at offset 4 and skips the length. An empty IEND chunk is 12 bytes.
    PutBE32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    PutBE32(out, static_cast<uint32_t>(crc32(0, out.data() + 4, static_cast<uInt>(out.size() - 4))));
    return out;
}

Bytes PhysChunk(uint32_t x, uint32_t y) {
    Bytes data;
    PutBE32(data, x);
    PutBE32(data, y);
    // Unit 1 means pixels per metre.
    data.push_back(1);
    return PngChunk("pHYs", data);
}

Bytes GreyPatternPng(uint32_t w, uint32_t h, const Bytes& before, const Bytes& after) {
    Bytes png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    PutBE32(ihdr, w);
    PutBE32(ihdr, h);
    // Bit depth 8, colour type 0, then compression, filter and interlace methods all 0.
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit grey, not interlaced
    const Bytes header = PngChunk("IHDR", ihdr);
    png.insert(png.end(), header.begin(), header.end());
    // Chunks in before land between IHDR and IDAT and chunks in after between IDAT and IEND, so a
    // test can place a chunk on either side.
    png.insert(png.end(), before.begin(), before.end());

    Bytes rows;
    for (uint32_t y = 0; y < h; ++y) {
        // Each row starts with a filter byte, so the raw data is h * (w + 1) bytes.
        rows.push_back(0);  // filter type None
        for (uint32_t x = 0; x < w; ++x) rows.push_back(GreyPattern(x, y));
    }
    // compressBound gives the worst case; compress2 sets size to the real length, which the resize
    // below keeps.
    uLongf size = compressBound(static_cast<uLong>(rows.size()));
    Bytes deflated(size);
    if (compress2(deflated.data(), &size, rows.data(), static_cast<uLong>(rows.size()), 9) != Z_OK)
        throw std::runtime_error("cannot deflate PNG rows");
    deflated.resize(size);
    const Bytes idat = PngChunk("IDAT", deflated);
    png.insert(png.end(), idat.begin(), idat.end());
    png.insert(png.end(), after.begin(), after.end());
    const Bytes end = PngChunk("IEND", {});
    png.insert(png.end(), end.begin(), end.end());
    return png;
}

namespace {

// Raw strip of a one-strip TIFF that libtiff codes with the given settings.
Bytes EncodeFax(uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t, uint32_t)>& black, uint16_t compression,
                uint32_t t4Options) {
    // One name per process, so every call overwrites the same file.
    const std::string path = FixturePath("faxdata-" + std::to_string(::getpid()) + ".tif");
    {
        std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "w"), TIFFClose);
        if (!tif) throw std::runtime_error("cannot write " + path);
        TIFF* t = tif.get();
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
        // A single strip holds every row, so strip 0 is the whole coded image.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
        // Above 150 dpi libtiff codes up to three 2-D rows after each 1-D one.
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 200.0f);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, 200.0f);
        if (compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, t4Options);
        // Under MINISWHITE a set bit is black.
        Bytes row((w + 7) / 8);
        for (uint32_t y = 0; y < h; ++y) {
            std::fill(row.begin(), row.end(), 0);
            for (uint32_t x = 0; x < w; ++x)
                if (black(x, y)) row[x / 8] = static_cast<uint8_t>(row[x / 8] | (0x80 >> (x % 8)));
            if (TIFFWriteScanline(t, row.data(), y, 0) < 0) throw std::runtime_error("fax write failed");
        }
    }
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "r"), TIFFClose);
    if (!tif) throw std::runtime_error("cannot read " + path);
    // The raw strip is the coded data exactly as stored, not decoded.
    Bytes out(static_cast<size_t>(TIFFRawStripSize(tif.get(), 0)));
    TIFFReadRawStrip(tif.get(), 0, out.data(), static_cast<tmsize_t>(out.size()));
    return out;
}

}  // namespace

Bytes FaxData(uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t, uint32_t)>& black, int k, bool eolCodes,
              bool byteAlign) {
    // A negative k selects Group 4, whose strip is returned unchanged.
    if (k < 0) return EncodeFax(w, h, black, COMPRESSION_CCITTFAX4, 0);
    // libtiff writes an EOL code (11 zeros and a 1) before every row, the
    // 1-D/2-D tag bit after it, no fill bits, and RTC (six EOLs) at the end.
    // No code holds 11 zeros, so each run of 11 or more zeros before a 1 is
    // an EOL, the zeros before its last 11 the end of the code before it.
    const Bytes coded = EncodeFax(w, h, black, COMPRESSION_CCITTFAX3, k > 0 ? GROUP3OPT_2DENCODING : 0);
    std::vector<uint8_t> in;
    // The strip is unpacked to one bit per element, most significant bit first.
    for (size_t i = 0; i < coded.size() * 8; ++i) in.push_back((coded[i / 8] >> (7 - i % 8)) & 1);
    std::vector<uint8_t> bits;
    for (size_t i = 0; i < in.size();) {
        size_t j = i;
        while (j < in.size() && !in[j]) ++j;
        // A run of 11 or more zeros followed by a 1 is an EOL; any zeros beyond the last 11 end
        // the previous code and are kept. RTC's six EOLs pass through here too, so they survive
        // only with eolCodes. The tag bit after an EOL stays, since scanning resumes just past the
        // 1.
        if (j - i >= 11 && j < in.size()) {
            bits.insert(bits.end(), j - i - 11, 0);
            if (byteAlign)
                while ((bits.size() + (eolCodes ? 12 : 0)) % 8) bits.push_back(0);
            if (eolCodes) {
                bits.insert(bits.end(), 11, 0);
                bits.push_back(1);
            }
            i = j + 1;
            continue;
        }
        // Zeros with no 1 after them are the strip's trailing fill and are dropped.
        if (j == in.size()) break;  // trailing zeros
        bits.insert(bits.end(), j - i, 0);
        bits.push_back(1);
        i = j + 1;
    }
    // Bits are repacked most significant first, and the last byte is padded with zeros.
    Bytes out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) out[i / 8] = static_cast<uint8_t>(out[i / 8] | (0x80 >> (i % 8)));
    return out;
}

std::vector<Bits> G4Rows(uint32_t w, uint32_t h, const std::function<uint8_t(uint32_t, uint32_t)>& black) {
    // Group 4 codes row by row, so the coding of the first y rows is a
    // prefix of the whole; libtiff ends each coding with the end-of-block
    // mark (24 bits ending in a 1) and fill zeros. Row y is then what the
    // first y + 1 rows add to the first y.
    auto codedBits = [&](uint32_t rows) -> size_t {
        const Bytes coded = EncodeFax(w, rows, black, COMPRESSION_CCITTFAX4, 0);
        size_t last = coded.size() * 8;
        while (last > 0 && !((coded[(last - 1) / 8] >> (7 - (last - 1) % 8)) & 1)) --last;
        if (last < 24) throw std::runtime_error("no end-of-block in Group 4 data");
        return last - 24;
    };
    const Bytes all = EncodeFax(w, h, black, COMPRESSION_CCITTFAX4, 0);
    std::vector<Bits> rows;
    size_t from = 0;
    // Row y - 1 is bits [codedBits(y - 1), codedBits(y)): if these are 40 and 65, row 1 is bits 40
    // to 64. The image is coded once per row plus once whole.
    for (uint32_t y = 1; y <= h; ++y) {
        const size_t to = codedBits(y);
        Bits row;
        for (size_t i = from; i < to; ++i) row.push_back((all[i / 8] >> (7 - i % 8)) & 1);
        rows.push_back(row);
        from = to;
    }
    return rows;
}

Bytes PackBitString(const Bits& bits) {
    // The same most-significant-first packing, zero-padded to whole bytes.
    Bytes out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) out[i / 8] = static_cast<uint8_t>(out[i / 8] | (0x80 >> (i % 8)));
    return out;
}

std::string BuildPdf(const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Each offset is taken before its object is written, as the xref table needs; object i is
        // numbered i + 1.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    // Entry 0 is the free-list head. Each entry is a 10-digit offset, a 5-digit generation and n,
    // so /Size counts objects plus one.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    // /Root points at object 1, so the first string must be the catalog; startxref gives the byte
    // offset of the xref keyword.
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

}  // namespace kavrin::test

// Decoding a 2550 x 3300 page (letter size at 300 dpi) with each reader,
// next to the bare library decoding the same bytes: the floor the reader
// is measured against. Fixtures are made once by ImageMagick and tiffcp.
#include <benchmark/benchmark.h>
#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "image/dib.h"
#include "image/readers/load.h"
#include "platform/stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string& Dir() {
    // The static lambda runs only once: mkdtemp replaces the XXXXXX in d's own buffer and creates
    // a unique directory. If that fails the run aborts, since every fixture depends on the
    // directory.
    static const std::string dir = [] {
        std::string d = "/tmp/kavrin-readers-bench-XXXXXX";
        if (!mkdtemp(d.data())) std::abort();
        return d;
    }();
    return dir;
}

// The page: text-like blocks of ink on white, with a grey and colour ramp.
const Bytes& Fixture(const std::string& name) {
    // Bytes are cached per file name. std::map keeps references to its elements valid across later
    // inserts, so a reference returned earlier stays usable while other fixtures are added.
    static std::map<std::string, Bytes> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    const std::string d = Dir();
    const std::string page = d + "/page.png";
    // made is set before the command runs, so one shell command produces every fixture on the
    // first request, whichever name is asked for first.
    static bool made = false;
    if (!made) {
        made = true;
        // The steps are chained with &&, so each runs only if the one before succeeded. The
        // bilevel and grey TIFFs are first written uncompressed and then recompressed by tiffcp to
        // G4 and LZW. The JPEG is grey, the PNG is forced to colour type 2 (truecolour RGB), and
        // the BMP is an 8-bit palette image.
        const std::string cmd =
            "convert-im6.q16 -size 2550x3300 xc:white -fill black "
            "-draw 'rectangle 200,300 2300,360' -draw 'rectangle 200,500 1800,540' "
            "-fill gray40 -draw 'rectangle 200,900 2300,2900' -fill black -tile pattern:hs_diagcross -draw 'rectangle 200,600 2300,880' +tile -fill white -draw 'circle 1250,1900 1250,2600' "
            "-fill 'rgb(200,30,60)' -draw 'rectangle 300,3000 900,3200' '" + page + "' && "
            "convert-im6.q16 '" + page + "' -threshold 50% -type Bilevel -depth 1 -compress None '" + d + "/bw.tif' && "
            "tiffcp -c g4 '" + d + "/bw.tif' '" + d + "/page-g4.tif' && "
            "convert-im6.q16 '" + page + "' -colorspace Gray -type Grayscale -depth 8 -compress None '" + d + "/grey.tif' && "
            "tiffcp -c lzw '" + d + "/grey.tif' '" + d + "/page-lzw.tif' && "
            "convert-im6.q16 '" + page + "' -colorspace Gray -type Grayscale -quality 85 '" + d + "/page.jpg' && "
            "convert-im6.q16 '" + page + "' -define png:color-type=2 '" + d + "/page24.png' && "
            "convert-im6.q16 '" + page + "' -colorspace Gray -type Palette +dither -colors 256 -compress None BMP3:'" + d +
            "/page.bmp'";
        // A failed tool aborts the run rather than leaving benchmarks to decode missing files.
        if (std::system(cmd.c_str()) != 0) std::abort();
    }
    std::ifstream in(d + "/" + name, std::ios::binary);
    // The whole file is read once into memory, so no benchmark iteration touches the disk.
    return cache[name] = Bytes(std::istreambuf_iterator<char>(in), {});
}

void Ours(benchmark::State& state, const char* name) {
    const Bytes& data = Fixture(name);
    for (auto _ : state) {
        // A new stream over the cached bytes each iteration makes every decode start at position
        // 0; building the stream is timed with the decode.
        kavrin::TMemoryStream s(data.data(), data.size());
        kavrin::TDIB dib;
        benchmark::DoNotOptimize(kavrin::LoadFromStream(dib, s, 0));
    }
}

// ---- floors: the bare libraries on the same bytes

struct MemTiff {
    const Bytes* data;
    // pos is the read cursor that MRead advances and MSeek sets.
    toff_t pos;
};
tmsize_t MRead(thandle_t h, void* b, tmsize_t n) {
    auto* m = static_cast<MemTiff*>(h);
    // Reads are clamped at the end of the data: with 10 bytes left and n = 100, k = 10 and the
    // cursor lands on the end.
    const tmsize_t k = std::min<tmsize_t>(n, static_cast<tmsize_t>(m->data->size() - m->pos));
    std::memcpy(b, m->data->data() + m->pos, static_cast<size_t>(k));
    m->pos += static_cast<toff_t>(k);
    return k;
}
// The handle is opened for reading only, so every write is refused.
tmsize_t MWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t MSeek(thandle_t h, toff_t o, int w) {
    auto* m = static_cast<MemTiff*>(h);
    // SEEK_SET is absolute, SEEK_CUR is relative to pos, and anything else counts from the end of
    // the data.
    m->pos = w == SEEK_SET ? o : w == SEEK_CUR ? m->pos + o : m->data->size() + o;
    return m->pos;
}
int MClose(thandle_t) { return 0; }
toff_t MSize(thandle_t h) { return static_cast<MemTiff*>(h)->data->size(); }
int MMap(thandle_t h, void** base, toff_t* size) {
    auto* m = static_cast<MemTiff*>(h);
    *base = const_cast<uint8_t*>(m->data->data());
    *size = m->data->size();
    return 1;
}
void MUnmap(thandle_t, void*, toff_t) {}

void BareTiff(benchmark::State& state, const char* name) {
    const Bytes& data = Fixture(name);
    for (auto _ : state) {
        MemTiff m{&data, 0};
        TIFF* t = TIFFClientOpen("", "r", &m, MRead, MWrite, MSeek, MClose, MSize, MMap, MUnmap);
        // One buffer of the largest strip size is reused for every strip.
        std::vector<uint8_t> buf(static_cast<size_t>(TIFFStripSize(t)));
        // Each strip is decoded whole (size -1) into the same buffer and then overwritten, so only
        // the decompression is timed, with no conversion into an image.
        for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) TIFFReadEncodedStrip(t, s, buf.data(), -1);
        benchmark::DoNotOptimize(buf.data());
        TIFFClose(t);
    }
}

void BareJpeg(benchmark::State& state) {
    const Bytes& data = Fixture("page.jpg");
    for (auto _ : state) {
        jpeg_decompress_struct ci{};
        jpeg_error_mgr err{};
        // The error manager must be attached before jpeg_create_decompress, which uses it.
        ci.err = jpeg_std_error(&err);
        jpeg_create_decompress(&ci);
        jpeg_mem_src(&ci, data.data(), data.size());
        jpeg_read_header(&ci, TRUE);
        jpeg_start_decompress(&ci);
        // For the grey JPEG this is 2550 x 3300 x 1 = 8,415,000 bytes.
        std::vector<uint8_t> out(size_t(ci.output_width) * ci.output_height * ci.output_components);
        while (ci.output_scanline < ci.output_height) {
            // Each call fills one scanline, at the row given by output_scanline, which the library
            // advances.
            JSAMPROW row = out.data() + size_t(ci.output_scanline) * ci.output_width * ci.output_components;
            jpeg_read_scanlines(&ci, &row, 1);
        }
        jpeg_finish_decompress(&ci);
        jpeg_destroy_decompress(&ci);
        benchmark::DoNotOptimize(out.data());
    }
}

void BarePng(benchmark::State& state) {
    const Bytes& data = Fixture("page24.png");
    for (auto _ : state) {
        png_image img{};
        img.version = PNG_IMAGE_VERSION;
        png_image_begin_read_from_memory(&img, data.data(), data.size());
        // The output format is set after the header is read; PNG_IMAGE_SIZE then gives 2550 x 3 x
        // 3300 = 25,245,000 bytes of packed BGR, matching the channel order of a 24-bit DIB.
        img.format = PNG_FORMAT_BGR;
        std::vector<uint8_t> out(PNG_IMAGE_SIZE(img));
        // A row stride of 0 asks for tightly packed rows.
        png_image_finish_read(&img, nullptr, out.data(), 0, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
}

void BareBmp(benchmark::State& state) {
    // The floor of an uncompressed file: one copy of its bytes.
    const Bytes& data = Fixture("page.bmp");
    for (auto _ : state) {
        std::vector<uint8_t> out(data.begin(), data.end());
        benchmark::DoNotOptimize(out.data());
    }
}

// Each reader benchmark is registered next to its bare-library floor on the same file, so the two
// lines of output can be read as a pair.
BENCHMARK_CAPTURE(Ours, TiffG4, "page-g4.tif")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BareTiff, TiffG4, "page-g4.tif")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, TiffLzw, "page-lzw.tif")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BareTiff, TiffLzw, "page-lzw.tif")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, Jpeg8, "page.jpg")->Unit(benchmark::kMillisecond);
BENCHMARK(BareJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, Png24, "page24.png")->Unit(benchmark::kMillisecond);
BENCHMARK(BarePng)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, Bmp8, "page.bmp")->Unit(benchmark::kMillisecond);
BENCHMARK(BareBmp)->Unit(benchmark::kMillisecond);

}  // namespace

// Reading an image out of a PDF against reading the same image from its own
// file: a one-page 300-dpi Group 4 scan (tiff2pdf) and a JPEG page (img2pdf).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "image/dib.h"
#include "image/readers/load.h"
#include "platform/stream.h"

namespace {

// Fixtures are made once, on first use, by the same tools the tests use.
const std::string& BenchDir() {
    static const std::string dir = [] {
        const std::string d = (std::filesystem::temp_directory_path() / "kavrin_pdf_bench").string();
        std::filesystem::create_directories(d);
        const std::string cmd =
            "cd '" + d + "' && "
            "convert-im6.q16 -size 2550x3300 xc:white -fill black "
            "-draw 'rectangle 200,200 2300,260' -draw 'rectangle 200,400 1800,3000' "
            "-draw 'circle 1275,1650 1275,2400' -monochrome -density 300 -compress Group4 page.tif && "
            "tiff2pdf -o page_g4.pdf page.tif && "
            "convert-im6.q16 -size 2480x3508 plasma:fractal -seed 5 ppm:page.ppm && "
            "cjpeg -quality 85 page.ppm > page.jpg && img2pdf page.jpg -o page_jpeg.pdf"
            " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) std::abort();
        return d;
    }();
    return dir;
}

void ReadFile(benchmark::State& state, const char* name) {
    kavrin::TMemoryStream data;
    data.LoadFromFile(BenchDir() + "/" + name);
    for (auto _ : state) {
        data.SetPosition(0);
        kavrin::TDIB dib;
        kavrin::LoadFromStream(dib, data, 0);
        benchmark::DoNotOptimize(dib.Bits());
    }
}

void BM_PdfG4Page(benchmark::State& s) { ReadFile(s, "page_g4.pdf"); }
void BM_TiffG4Page(benchmark::State& s) { ReadFile(s, "page.tif"); }
void BM_PdfJpegPage(benchmark::State& s) { ReadFile(s, "page_jpeg.pdf"); }
void BM_JpegPage(benchmark::State& s) { ReadFile(s, "page.jpg"); }

BENCHMARK(BM_PdfG4Page)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffG4Page)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdfJpegPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegPage)->Unit(benchmark::kMillisecond);

}  // namespace

// Hostile inputs that once broke a fuzz target (crash, hang, runaway memory),
// kept in a folder per target and fed to that target's entry point. Each
// input NAME has NAME.expected beside it: the exact error message the load
// must raise (empty when it loads), or for the exports the results of the
// two calls, "-1 -1" when both fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "identification/form_identifier.h"
#include "image/dib.h"
#include "image/readers/load.h"
#include "kavrin.h"
#include "platform/error.h"
#include "platform/stream.h"
#include "test_support.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct CorpusFile {
    std::string name;
    Bytes data;
    std::string expected;
};

Bytes ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every input of a target's folder with its expectation, by name.
std::vector<CorpusFile> Corpus(const std::string& target) {
    std::vector<CorpusFile> files;
    const fs::path dir = fs::path(KAVRIN_CORPUS_DIR) / target;
    if (!fs::is_directory(dir)) return files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().extension() == ".expected") continue;
        fs::path expectation = entry.path();
        expectation += ".expected";
        std::string expected;
        std::ifstream in(expectation);
        EXPECT_TRUE(in.is_open()) << entry.path() << " has no .expected file";
        std::getline(in, expected);
        files.push_back({entry.path().filename().string(), ReadAll(entry.path()), expected});
    }
    std::sort(files.begin(), files.end(), [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
    return files;
}

std::string TempPath(const std::string& name) {
    const char* base = std::getenv("KAVRIN_TEST_TMP");
    const fs::path dir = fs::path(base ? base : KAVRIN_TEST_TMP) / ("corpus-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return (dir / name).string();
}

// The page or image number a first byte holds, as the fuzz targets read
// it: bits 0-1, plus 65536 for bit 6.
int32_t PageOf(uint8_t first) { return (first & 3) | ((first & 0x40) ? 65536 : 0); }

// First byte: page or image number; the rest is the file.
TEST(Corpus, LoadImage) {
    for (const CorpusFile& f : Corpus("fuzz_load_image")) {
        SCOPED_TRACE(f.name);
        ASSERT_FALSE(f.data.empty());
        const std::string error = test::ErrorOf([&] {
            TMemoryStream stream(f.data.data() + 1, f.data.size() - 1);
            TDIB dib;
            LoadFromStream(dib, stream, PageOf(f.data[0]));
        });
        EXPECT_EQ(error, f.expected);
    }
}

// A set file that must be refused.
TEST(Corpus, SetFile) {
    for (const CorpusFile& f : Corpus("fuzz_set_file")) {
        SCOPED_TRACE(f.name);
        const std::string error = test::ErrorOf([&] {
            TMemoryStream stream(f.data.data(), f.data.size());
            TFormIdentifier set;
            set.LoadFromStream(stream);
        });
        EXPECT_EQ(error, f.expected);
    }
}

// A host's block: both exports fail, and the block keeps its bytes, size
// and lock count.
TEST(Corpus, DibBlock) {
    for (const CorpusFile& f : Corpus("fuzz_dib_block")) {
        SCOPED_TRACE(f.name);
        KAVRIN_SESSION session = KAVRIN_Init(nullptr, nullptr);
        ASSERT_NE(session, nullptr);
        HGLOBAL block = GlobalAlloc(GHND, f.data.size());
        ASSERT_NE(block, nullptr);
        if (!f.data.empty()) std::memcpy(GlobalLock(block), f.data.data(), f.data.size()), GlobalUnlock(block);
        const int32_t added = KAVRIN_AddImage(session, block, "corpus", 1);
        const int32_t found = KAVRIN_ProcessImage(session, block, 1, 1, 1);
        EXPECT_EQ(std::to_string(added) + " " + std::to_string(found), f.expected);
        EXPECT_EQ(GlobalFlags(block), 0u);
        EXPECT_EQ(GlobalSize(block), f.data.size());
        if (!f.data.empty()) {
            EXPECT_EQ(std::memcmp(GlobalLock(block), f.data.data(), f.data.size()), 0);
            GlobalUnlock(block);
        }
        GlobalFree(block);
        KAVRIN_Done(session);
    }
}

// A file through the exports; the first byte is the page number.
TEST(Corpus, ExportFiles) {
    for (const CorpusFile& f : Corpus("fuzz_export_files")) {
        SCOPED_TRACE(f.name);
        ASSERT_FALSE(f.data.empty());
        const std::string path = TempPath(f.name);
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(f.data.data() + 1), static_cast<std::streamsize>(f.data.size() - 1));
        }
        KAVRIN_SESSION session = KAVRIN_Init(nullptr, nullptr);
        ASSERT_NE(session, nullptr);
        const int32_t index = PageOf(f.data[0]);
        const int32_t added = KAVRIN_AddFile(session, path.c_str(), index, "corpus", 0);
        const int32_t found = KAVRIN_ProcessFile(session, path.c_str(), index, 1, 1, 1);
        EXPECT_EQ(std::to_string(added) + " " + std::to_string(found), f.expected);
        EXPECT_EQ(KAVRIN_Count(session), added < 0 ? 0 : 1);
        KAVRIN_Done(session);
        fs::remove(path);
    }
}

}  // namespace
}  // namespace kavrin

/*
 * Tests the binary set-file format of TFormIdentifier: the byte layout of the header and records,
 * bit-exact round trips, the signature check, and the rejection of truncated files or files with
 * false counts, plus saving to and loading from real files. SaveBytes and LoadBytes pass a set
 * through a TMemoryStream. LoadError turns a thrown EKavrin into its message, so each case can
 * compare errors as strings, with "" meaning the load succeeded. Templates come from
 * HandMadeTemplate and are inserted through TFormIdentifierAccess. The layout the tests expect is
 * a 256-byte header, a 4-byte template count at offset 256, then one record per template.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "identification/form_identifier.h"
#include "identification/profile_blocks.h"
#include "platform/stream.h"

namespace kavrin {
namespace {

using test::HandMadeTemplate;
using test::ReadBytes;
using Bytes = std::vector<uint8_t>;

// 32 characters, so the array holds 33 bytes with its terminating zero; only the first 32 are
// compared.
constexpr char kSignature[] = "Quorvellian Forms Set File 1.0\r\n";

Bytes SaveBytes(const TFormIdentifier& set) {
    TMemoryStream s;
    set.SaveToStream(s);
    // Copies the stream's memory from its start through Size(), so the vector holds exactly the
    // bytes SaveToStream wrote.
    return Bytes(s.Memory(), s.Memory() + s.Size());
}

void LoadBytes(TFormIdentifier& set, const Bytes& bytes) {
    TMemoryStream s(bytes.data(), bytes.size());
    set.LoadFromStream(s);
}

// Any exception other than EKavrin is not caught here and fails the test.
std::string LoadError(TFormIdentifier& set, const Bytes& bytes) {
    try {
        LoadBytes(set, bytes);
    } catch (const EKavrin& e) {
        return e.what();
    }
    return "";
}

std::string TempPath(const std::string& name) {
    const char* dir = std::getenv("KAVRIN_TEST_TMP");
    // KAVRIN_TEST_TMP, when set, replaces the system temporary directory; an "identification"
    // subfolder is created under either one.
    std::filesystem::path p = dir ? dir : std::filesystem::temp_directory_path().string();
    p /= "identification";
    std::filesystem::create_directories(p);
    return (p / name).string();
}

Bytes FileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A missing or unreadable file yields an empty vector, because the failed stream gives no
    // characters.
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

TEST(SetFile, EmptySetIsHeaderAndCount) {
    TFormIdentifier set;
    const Bytes b = SaveBytes(set);
    // 256 header bytes plus the 4-byte count; everything from byte 32 on, the zero count included,
    // must be zero.
    ASSERT_EQ(b.size(), 260u);
    EXPECT_EQ(std::memcmp(b.data(), kSignature, 32), 0);
    for (size_t i = 32; i < 260; ++i) EXPECT_EQ(b[i], 0) << i;
    TFormIdentifier loaded;
    LoadBytes(loaded, b);
    EXPECT_EQ(loaded.GetTemplateCount(), 0);
}

TEST(SetFile, OneTemplateRecordLayout) {
    TFormIdentifier set;
    TFormInfo& t = TFormIdentifierAccess::AddTemplate(set, HandMadeTemplate("N", -7, 10, 80, 8, 60));
    const Bytes b = SaveBytes(set);
    // 1625 = 260 (header and count) + 100 fixed record bytes + 1 name byte + 8 × (10 + 80 + 8 +
    // 60) = 1264 profile bytes.
    ASSERT_EQ(b.size(), 1625u);
    auto i32 = [&](size_t at) { int32_t v; std::memcpy(&v, &b[at], 4); return v; };
    EXPECT_EQ(i32(256), 1);
    EXPECT_EQ(i32(260), -7);
    EXPECT_EQ(i32(264), 300);
    EXPECT_EQ(i32(268), 200);
    double ink;
    std::memcpy(&ink, &b[272], 8);
    EXPECT_EQ(ink, 12.5);
    EXPECT_EQ(i32(280), 1);
    EXPECT_EQ(b[284], 'N');
    // Row moments as 10-byte extended values, then B1 = 80.
    uint8_t ext[10];
    // The expected bytes come from the 10-byte encoding of the value, not from the in-memory
    // Extended object.
    ExtendedToBytes(t.FRowMoments.Variance, ext);
    EXPECT_EQ(std::memcmp(&b[285], ext, 10), 0);
    // 315 = 285 + three 10-byte values; B1 is the first profile's byte count, 10 entries × 8 bytes
    // = 80.
    EXPECT_EQ(i32(315), 80);
    // The next count follows the 80 profile bytes: 80 entries × 8 = 640.
    EXPECT_EQ(i32(315 + 4 + 80), 640);
}

TEST(SetFile, RoundTripIsBitIdentical) {
    TFormIdentifier set;
    TFormIdentifierAccess::AddTemplate(set, HandMadeTemplate("first", 1, 10, 80, 8, 60));
    TFormIdentifierAccess::AddTemplate(set, HandMadeTemplate("", 2, 0, 3, 5, 0));  // empty name and profiles
    auto nan = HandMadeTemplate("no ink", 3, 4, 4, 4, 4);
    // A NaN cannot be checked with ==, so the bit-identical re-save below is what shows its bits
    // survive.
    nan->FRowMoments.Variance = std::numeric_limits<Extended>::quiet_NaN();
    TFormIdentifierAccess::AddTemplate(set, std::move(nan));
    const Bytes saved = SaveBytes(set);

    TFormIdentifier loaded;
    // A result added before loading must be gone afterwards, since loading empties the set.
    TFormIdentifierAccess::AddResult(loaded);
    LoadBytes(loaded, saved);
    EXPECT_EQ(loaded.GetResultCount(), 0);
    ASSERT_EQ(loaded.GetTemplateCount(), 3);
    EXPECT_EQ(SaveBytes(loaded), saved);
    for (int32_t i = 0; i < 3; ++i) {
        const TFormInfo& a = set.GetTemplate(i);
        const TFormInfo& b = loaded.GetTemplate(i);
        EXPECT_EQ(a.FName, b.FName);
        EXPECT_EQ(a.FInkDensity, b.FInkDensity);
        EXPECT_EQ(ReadBytes(a.FRowProfileReversed.get()), ReadBytes(b.FRowProfileReversed.get()));
        EXPECT_EQ(ReadBytes(a.FFullColumnProfileReversed.get()), ReadBytes(b.FFullColumnProfileReversed.get()));
        // memcmp compares representations, so NaN values compare equal here where == would not.
        EXPECT_EQ(std::memcmp(&a.FRowMomentsReversed, &b.FRowMomentsReversed, 10), 0);
        EXPECT_EQ(std::memcmp(&a.FColumnMomentsReversed.Moment4, &b.FColumnMomentsReversed.Moment4, 10), 0);
    }
}

TEST(SetFile, SignatureRules) {
    TFormIdentifier set;
    Bytes good = SaveBytes(set);
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
        bool accepted;
    };
    const Case cases[] = {
        {"anything after the zero byte", 100, 0xAB, true},
        {"last header byte", 255, 0xFF, true},
        {"byte 32 not zero", 32, 'X', false},
        {"case differs", 0, 'q', false},
        {"line feed missing", 31, ' ', false},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        b[c.at] = c.value;
        TFormIdentifier s;
        // The set is filled beforehand so the checks below can see that loading clears both
        // templates and results.
        TFormIdentifierAccess::AddTemplate(s, HandMadeTemplate("old", 1, 2, 2, 2, 2));
        TFormIdentifierAccess::AddResult(s);
        const std::string err = LoadError(s, b);
        EXPECT_EQ(err, c.accepted ? "" : "Invalid Form Set File Signature!") << c.what;
        // Loading empties the set first, also when the header is refused.
        EXPECT_EQ(s.GetTemplateCount(), 0) << c.what;
        EXPECT_EQ(s.GetResultCount(), 0) << c.what;
    }
    // Lengths 0 and 20 are shorter than the signature, and 32 ends right after it, before the
    // header ends.
    for (size_t len : {0u, 20u, 32u}) {
        TFormIdentifier s;
        EXPECT_EQ(LoadError(s, Bytes(good.begin(), good.begin() + len)), "Invalid Form Set File Signature!");
    }
    // A signature written only up to some byte, zeros after it, as a save
    // cut off before its last step leaves it.
    for (size_t whole : {0u, 1u, 16u, 31u}) {
        Bytes b = good;
        // Zeroes bytes whole..31; with whole = 0 the whole signature is zero.
        std::fill(b.begin() + static_cast<ptrdiff_t>(whole), b.begin() + 32, 0);
        TFormIdentifier s;
        EXPECT_EQ(LoadError(s, b), "Invalid Form Set File Signature!") << whole;
    }
}

// A record whose byte count is no multiple of 8 keeps its last bytes, and a
// re-save gives the same file.
TEST(SetFile, OddByteCountsAreKeptExactly) {
    TFormIdentifier set;
    TFormInfo& t = TFormIdentifierAccess::AddTemplate(set, HandMadeTemplate("odd", 1, 2, 2, 2, 2));
    // GHND memory starts zeroed, so bytes 1..7 of the first entry are 0.
    GlobalBlock odd(::GlobalAlloc(GHND, 13));
    {
        GlobalLockGuard lock(odd.get());
        auto* p = static_cast<uint8_t*>(lock.data());
        p[0] = 5;  // one entry of 5, then five stray bytes
        for (int i = 8; i < 13; ++i) p[i] = 0xAB;
    }
    t.FRowProfile = std::move(odd);
    const Bytes saved = SaveBytes(set);
    TFormIdentifier loaded;
    LoadBytes(loaded, saved);
    // The loaded block and its reversed copy keep the full 13 bytes rather than being rounded down
    // to 8.
    EXPECT_EQ(::GlobalSize(loaded.GetTemplate(0).FRowProfile.get()), 13u);
    EXPECT_EQ(::GlobalSize(loaded.GetTemplate(0).FRowProfileReversed.get()), 13u);
    EXPECT_EQ(SaveBytes(loaded), saved);
}

// Every truncation of a valid file fails cleanly and keeps only the
// templates that were read whole.
TEST(SetFile, TruncatedFilesFailCleanly) {
    TFormIdentifier set;
    TFormIdentifierAccess::AddTemplate(set, HandMadeTemplate("a", 1, 3, 5, 2, 4));
    TFormIdentifierAccess::AddTemplate(set, HandMadeTemplate("bb", 2, 2, 4, 3, 5));
    const Bytes saved = SaveBytes(set);
    // 260 + 100 + 1 + 8 × 14 = 473; from this length on, the first record is whole while the
    // second is still cut short.
    const size_t firstRecordEnd = 260 + 100 + 1 + 8 * (3 + 5 + 2 + 4);
    for (size_t len = 0; len < saved.size(); ++len) {
        TFormIdentifier s;
        EXPECT_NE(LoadError(s, Bytes(saved.begin(), saved.begin() + len)), "") << len;
        // A load that fails midway keeps the templates it finished; a partly read record is never
        // added.
        EXPECT_EQ(s.GetTemplateCount(), len >= firstRecordEnd ? 1 : 0) << len;
    }
}

TEST(SetFile, LyingCountsAreRefusedBeforeAllocating) {
    TFormIdentifier set;
    TFormIdentifierAccess::AddTemplate(set, HandMadeTemplate("x", 1, 2, 2, 2, 2));
    const Bytes saved = SaveBytes(set);
    auto patched = [&](size_t at, uint32_t v) {
        Bytes b = saved;
        std::memcpy(&b[at], &v, 4);
        return b;
    };
    // 280 = 260 + 20 bytes of fixed fields before the name length; 315 = 260 + 24 + 1 name byte +
    // 30 moment bytes, the same offset as in the layout test because the name is again one byte.
    const size_t nameLength = 280, b1 = 260 + 24 + 1 + 30;
    const Bytes cases[] = {
        patched(256, 0xFFFFFFFFu),  // template count
        patched(256, 2),            // one record more than there is
        patched(nameLength, 0x80000000u),  // negative name length
        patched(nameLength, 0x7FFFFFFFu),
        patched(b1, 0xFFFFFFF8u),  // profile byte count
        patched(b1, 0x7FFFFFF8u),
    };
    for (const Bytes& b : cases) {
        TFormIdentifier s;
        EXPECT_NE(LoadError(s, b), "");
        // The only record is refused, so nothing is kept.
        EXPECT_EQ(s.GetTemplateCount(), 0);
    }
    TFormIdentifier s;
    // A template count beyond the data gives the kDamagedSetFile message in particular.
    EXPECT_EQ(LoadError(s, patched(256, 0xFFFFFFFFu)), kDamagedSetFile);
}

TEST(SetFile, FilesRoundTripAndMissingFilesLeaveTheSet) {
    const std::string path = TempPath("round.set");
    TFormIdentifier set;
    TFormIdentifierAccess::AddTemplate(set, HandMadeTemplate("one", 1, 4, 6, 4, 6));
    set.SaveToFile(path);
    EXPECT_EQ(FileBytes(path), SaveBytes(set));

    TFormIdentifier loaded;
    TFormIdentifierAccess::AddTemplate(loaded, HandMadeTemplate("keep", 9, 1, 1, 1, 1));
    // Unlike stream loading, a file that cannot be opened leaves the existing templates in place.
    EXPECT_THROW(loaded.LoadFromFile(path + ".missing"), EKavrin);
    EXPECT_EQ(loaded.GetTemplateCount(), 1);
    loaded.LoadFromFile(path);
    EXPECT_EQ(loaded.GetTemplate(0).FName, "one");

    // TempPath creates only the "identification" folder, so the "no-such-dir" folder does not
    // exist and the save must throw.
    EXPECT_THROW(set.SaveToFile(TempPath("no-such-dir/x.set")), EKavrin);
}

// A save that fails midway (here the file size limit stops the writes)
// leaves the previous file as it was and no temporary file behind.
TEST(SetFile, FailedSaveKeepsThePreviousFile) {
    // A folder of its own: other tests save beside each other in parallel,
    // and their temporary files must not count as left behind by this one.
    const std::filesystem::path dir = TempPath("failed-save");
    // Every file in this folder belongs to this test, so the extension check below counts only
    // this save's files.
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "keep.set").string();
    TFormIdentifier small;
    TFormIdentifierAccess::AddTemplate(small, HandMadeTemplate("small", 1, 2, 2, 2, 2));
    // This record is 260 + 100 + 5 + 8 × 8 = 429 bytes, well under the 4096-byte limit set below.
    small.SaveToFile(path);
    const Bytes before = FileBytes(path);

    TFormIdentifier large;
    // The profiles alone take 8 × 8200 = 65600 bytes, so the writes must run into the limit.
    TFormIdentifierAccess::AddTemplate(large, HandMadeTemplate("large", 2, 100, 4000, 100, 4000));
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Without ignoring SIGXFSZ, a write past the size limit would end the process instead of
    // failing with an error.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old;
    limited.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    bool failed = false;
    try {
        large.SaveToFile(path);
    } catch (const EKavrin&) {
        failed = true;
    }
    // The limit and handler are restored before the checks, so the rest of the process writes
    // without the limit.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(failed);
    EXPECT_EQ(FileBytes(path), before);
    // Any file with an extension other than .set counts as left behind by the failed save.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        EXPECT_EQ(e.path().extension(), ".set") << e.path();
}

}  // namespace
}  // namespace kavrin

/*
 * Exercises the stream layer: a memory stream's reads, short reads and seek bounds, a file
 * stream's round trip and the text of its open errors, share-mode locking between file streams,
 * and ten-byte Extended serialisation through a memory stream.
 */
#include "platform/stream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/error.h"
#include "platform/extended.h"

namespace kavrin {
namespace {

std::string TempPath(const char* name) {
    // One directory per process: test processes run side by side.
    auto dir = std::filesystem::temp_directory_path() / ("kavrin_platform_tests." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

TEST(Streams, MemoryStreamReadsWritesAndSeeks) {
    TMemoryStream m;
    m.WriteBuffer("abcdef", 6);
    EXPECT_EQ(m.GetSize(), 6);
    m.SetPosition(2);
    char buf[4] = {};
    // Read returns only what remains past position 2, that is 6 - 2 = 4 bytes although 10 were
    // asked for, and at the end it returns 0 rather than throwing.
    EXPECT_EQ(m.Read(buf, 10), 4);
    EXPECT_EQ(std::string(buf, 4), "cdef");
    EXPECT_EQ(m.Read(buf, 1), 0);
    // ReadBuffer, unlike Read, throws when it cannot fill the whole request.
    EXPECT_THROW(m.ReadBuffer(buf, 1), EKavrin);
    EXPECT_THROW(m.Seek(-1, SeekOrigin::Beginning), EKavrin);
}

TEST(Streams, FileStreamRoundTripAndOpenError) {
    const std::string path = TempPath("roundtrip.bin");
    {
        TFileStream f(path, fmCreate);
        f.WriteBuffer("hello", 5);
    }
    TFileStream f(path, fmOpenRead | fmShareDenyWrite);
    char buf[5];
    f.ReadBuffer(buf, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    const std::string missing = TempPath("does-not-exist.bin");
    try {
        TFileStream g(missing, fmOpenRead);
        FAIL();
    } catch (const EKavrin& e) {
        // The message must match exactly: the quoted path followed by the system's error text.
        EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + missing + "\". No such file or directory");
    }
}

TEST(Streams, ExclusiveOpenFailsWhileTheFileIsOpen) {
    const std::string path = TempPath("shared.bin");
    { TFileStream f(path, fmCreate); }
    TFileStream reader(path, fmOpenRead | fmShareDenyWrite);
    // The temporary is built inside EXPECT_THROW; an exclusive open is refused while a deny-write
    // reader holds the file.
    EXPECT_THROW(TFileStream(path, fmOpenRead | fmShareExclusive), EKavrin);
    TFileStream second(path, fmOpenRead | fmShareDenyWrite);  // readers share
}

// Creating over a file that a reader holds open fails and leaves the file as
// it was: it is emptied only once the lock is held.
TEST(Streams, CreateOverAHeldFileFailsWithoutEmptyingIt) {
    const std::string path = TempPath("held.bin");
    {
        TFileStream f(path, fmCreate);
        f.WriteBuffer("kept", 4);
    }
    {
        TFileStream reader(path, fmOpenRead | fmShareDenyWrite);
        try {
            TFileStream writer(path, fmCreate);
            FAIL();
        } catch (const EKavrin& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + path + "\". Permission denied");
        }
    }
    // f is opened without a share flag, so the later fmCreate is allowed and empties the file
    // under it; GetSize then reports 0 through f, so it reflects the file's current size.
    TFileStream f(path, fmOpenRead);
    EXPECT_EQ(f.GetSize(), 4);
    { TFileStream emptied(path, fmCreate); }
    EXPECT_EQ(f.GetSize(), 0);
}

TEST(Streams, ExtendedIsTenBytesAndRoundTripsExactly) {
    TMemoryStream m;
    // 1e-4000L lies far below the range of double, so it only round-trips if all ten bytes are
    // kept.
    const Extended values[] = {0.0L, 1.0L / 3.0L, -12345.678901234567890L, 1e-4000L};
    for (Extended v : values) WriteExtended(m, v);
    // Four values at ten bytes each give 40.
    EXPECT_EQ(m.Size(), 40u);
    m.SetPosition(0);
    // Values are read back in the order they were written.
    for (Extended v : values) EXPECT_EQ(ReadExtended(m), v);
    uint8_t one[10];
    ExtendedToBytes(1.0L, one);
    const uint8_t expected[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
    EXPECT_EQ(std::memcmp(one, expected, 10), 0);
}

}  // namespace
}  // namespace kavrin

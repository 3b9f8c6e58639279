// Byte streams: the readers take their input from a stream, and the template
// set file is written to and read from one.
//
// TStream gives the read/write/seek primitives and the *Buffer forms that
// raise when fewer bytes than asked for move. TFileStream opens a file with
// the sharing rules the callers ask for (the system's share modes on
// Windows, emulated with advisory locks elsewhere);
// TMemoryStream keeps its bytes in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavrin {

enum class SeekOrigin { Beginning, Current, End };

class TStream {
public:
    virtual ~TStream() = default;

    // Move up to count bytes; the result is how many moved.
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    // New position; raises on a position before the start.
    virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;

    int64_t GetPosition() { return Seek(0, SeekOrigin::Current); }
    void SetPosition(int64_t pos) { Seek(pos, SeekOrigin::Beginning); }
    int64_t GetSize();

    // Raise "Stream read error" / "Stream write error" on a short transfer.
    void ReadBuffer(void* buffer, int64_t count);
    void WriteBuffer(const void* buffer, int64_t count);

    // Copies count bytes (all that remain when count is 0) from source.
    int64_t CopyFrom(TStream& source, int64_t count);
};

// Open modes, as the callers combine them.
enum : uint32_t {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareExclusive = 0x0010,
    fmShareDenyWrite = 0x0020,
    fmShareDenyNone = 0x0040,
    fmCreate = 0xFF00,
};

// The system's name for an open file: a descriptor, or on Windows a file
// HANDLE held as an integer. -1 (INVALID_HANDLE_VALUE there) is none.
#ifdef _WIN32
using NativeFile = intptr_t;
#else
using NativeFile = int;
#endif

// An open file, closed when it goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(NativeFile fd) : fd_(fd) {}
    ~FileDescriptor() { Reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.Release();
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    NativeFile Get() const { return fd_; }
    explicit operator bool() const { return fd_ != -1; }
    NativeFile Release() {
        const NativeFile fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset();

private:
    NativeFile fd_ = -1;
};

class TFileStream : public TStream {
public:
    // Raises "Cannot open file "%s". %s" (or "Cannot create file ...") with
    // the expanded file name and the system's reason. fmCreate creates the
    // file or empties it, with no sharing; the file is emptied only once the
    // lock is held, so a file that another holder keeps open is left as it
    // was.
    TFileStream(const std::string& fileName, uint32_t mode);
    // Takes over a descriptor opened elsewhere; fileName is the name the
    // stream stands for.
    TFileStream(FileDescriptor fd, std::string fileName);
    ~TFileStream() override = default;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;

    // Waits until everything written is on the disk; raises "Stream write
    // error" when the system cannot confirm it.
    void FlushToDisk();

    const std::string& FileName() const { return fileName_; }
    // The open file, still owned by the stream.
    NativeFile Handle() const { return fd_.Get(); }

private:
    FileDescriptor fd_;
    std::string fileName_;
};

class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    TMemoryStream(const void* data, size_t size);

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;

    const uint8_t* Memory() const { return data_.data(); }
    uint8_t* Memory() { return data_.data(); }
    size_t Size() const { return data_.size(); }
    void SetSize(size_t n) { data_.resize(n); if (pos_ > n) pos_ = n; }
    void Clear() { data_.clear(); pos_ = 0; }
    std::vector<uint8_t>& Bytes() { return data_; }

    void LoadFromStream(TStream& s);
    void LoadFromFile(const std::string& fileName);
    void SaveToFile(const std::string& fileName);

private:
    std::vector<uint8_t> data_;
    size_t pos_ = 0;
};

// The absolute form of a file name, as error messages show it.
std::string ExpandFileName(const std::string& fileName);

// "Cannot create file "%s". %s": the expanded name and the system's reason
// for err (an errno value; on Windows a GetLastError code).
[[noreturn]] void RaiseCreateFileError(const std::string& fileName, int err);

// Takes, without waiting, the lock that "no sharing" stands for; false when
// another open of the file holds a lock that forbids it. (Not on Windows,
// where a handle opened with no sharing already excludes everyone else.)
bool LockExclusive(NativeFile fd);

}  // namespace kavrin

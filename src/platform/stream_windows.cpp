// Files on Windows: kernel32 handles opened with the share modes the callers
// ask for. The names are 8-bit strings in the process's ANSI code page, as
// CreateFileA takes them, and the reasons in the messages are the system's
// own texts.
#include "platform/stream.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/error.h"
#include "platform/global_memory.h"

namespace kavrin {
namespace {

HANDLE AsHandle(NativeFile f) { return reinterpret_cast<HANDLE>(f); }

// The share mode of an open mode's sharing bits: exclusive (and the
// compatibility mode, 0) share nothing, deny-write shares reading,
// deny-read shares writing, deny-none shares both.
DWORD ShareMode(uint32_t mode) {
    switch ((mode & 0xF0) >> 4) {
        case 2: return FILE_SHARE_READ;
        case 3: return FILE_SHARE_WRITE;
        case 4: return FILE_SHARE_READ | FILE_SHARE_WRITE;
        default: return 0;
    }
}

[[noreturn]] void RaiseOpenError(const std::string& fileName, DWORD err) {
    RaiseError(Format("Cannot open file \"%s\". %s", ExpandFileName(fileName).c_str(),
                      SystemErrorMessage(err).c_str()));
}

}  // namespace

std::string ExpandFileName(const std::string& fileName) {
    if (fileName.empty() || fileName.find('\0') != std::string::npos) return fileName;
    const DWORD n = ::GetFullPathNameA(fileName.c_str(), 0, nullptr, nullptr);
    if (n == 0) return fileName;
    std::vector<char> buf(n);
    const DWORD m = ::GetFullPathNameA(fileName.c_str(), n, buf.data(), nullptr);
    if (m == 0 || m >= n) return fileName;
    return std::string(buf.data(), m);
}

void RaiseCreateFileError(const std::string& fileName, int err) {
    RaiseError(Format("Cannot create file \"%s\". %s", ExpandFileName(fileName).c_str(),
                      SystemErrorMessage(static_cast<DWORD>(err)).c_str()));
}

void FileDescriptor::Reset() {
    if (fd_ != -1) ::CloseHandle(AsHandle(fd_));
    fd_ = -1;
}

TFileStream::TFileStream(const std::string& fileName, uint32_t mode) : fileName_(fileName) {
    // A name with an embedded NUL would silently name another file.
    if (fileName.find('\0') != std::string::npos || fileName.empty()) RaiseOpenError(fileName, ERROR_FILE_NOT_FOUND);
    const bool create = (mode & 0xFF00) == fmCreate;
    DWORD access = GENERIC_READ;
    if (create) {
        access = GENERIC_READ | GENERIC_WRITE;
    } else if ((mode & 3) == fmOpenWrite) {
        access = GENERIC_WRITE;
    } else if ((mode & 3) == fmOpenReadWrite) {
        access = GENERIC_READ | GENERIC_WRITE;
    }
    // A new or emptied file is shared with no one; CREATE_ALWAYS empties a
    // file only once the open has its sharing, so a file that another holder
    // keeps open is left as it was.
    FileDescriptor fd(reinterpret_cast<NativeFile>(
        ::CreateFileA(fileName.c_str(), access, create ? 0 : ShareMode(mode), nullptr,
                      create ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
    if (!fd) {
        const DWORD err = ::GetLastError();
        if (create) RaiseCreateFileError(fileName, static_cast<int>(err));
        RaiseOpenError(fileName, err);
    }
    fd_ = std::move(fd);
}

TFileStream::TFileStream(FileDescriptor fd, std::string fileName)
    : fd_(std::move(fd)), fileName_(std::move(fileName)) {}

void TFileStream::FlushToDisk() {
    if (!::FlushFileBuffers(AsHandle(fd_.Get()))) RaiseError("Stream write error");
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
    if (count <= 0) return 0;
    int64_t done = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (done < count) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<int64_t>(count - done, 1 << 30));
        if (!::ReadFile(AsHandle(fd_.Get()), p + done, want, &n, nullptr) || n == 0) break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    int64_t done = 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (done < count) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<int64_t>(count - done, 1 << 30));
        if (!::WriteFile(AsHandle(fd_.Get()), p + done, want, &n, nullptr) || n == 0) break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Seek(int64_t offset, SeekOrigin origin) {
    const DWORD method = origin == SeekOrigin::Beginning ? FILE_BEGIN
                         : origin == SeekOrigin::Current ? FILE_CURRENT
                                                         : FILE_END;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER position;
    if (!::SetFilePointerEx(AsHandle(fd_.Get()), distance, &position, method)) RaiseError("Stream seek error");
    return position.QuadPart;
}

}  // namespace kavrin

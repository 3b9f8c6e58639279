// Saving a whole file on Windows.
//
// As on other systems, the new contents go to a new file in the target's
// folder, reach the disk, and only then take the target's name, so a failed
// save leaves the old file as it was. ReplaceFileW puts the new file in the
// old one's place keeping the old file's attributes and security (what
// makes a file private or read-only stays so); a target that does not exist
// yet is given its name by MoveFileExW with write-through. Where the name
// and the file are not one thing, the file is written in place instead:
//
// - a name that is a reparse point (a symbolic link or a junction) leads to
//   its target, which is the file written, and the link stays;
// - a file with several hard links would split in two, the other names
//   keeping the old contents;
// - a device or a pipe is no file to replace;
// - a folder that takes no new file leaves only the old file to write.
//
// A disk file written in place is grown to its new size before any old byte
// is overwritten, so a full disk leaves the old contents. After that its
// signature is made invalid first and written last, each step flushed to the
// disk before the next (signature_last.h), so a write cut off at any byte
// leaves a file that no longer loads rather than a mixture of old and new.
//
// The rules of a plain open for writing hold all the same: a file that the
// process may not open for writing, or that another holder keeps open with
// sharing that forbids writing, fails with the system's reason before
// anything is written.
#include "platform/file_save.h"

#include <windows.h>

#include <atomic>
#include <vector>

#include "platform/error.h"
#include "platform/signature_last.h"

namespace kavrin {
namespace {

// The new file's name: short, so that it fits wherever the target's name
// fits.
constexpr wchar_t kTemporaryPrefix[] = L".kavrin-";
// Attempts at a free name before giving up (each name is different).
constexpr int kTemporaryAttempts = 100;

HANDLE AsHandle(NativeFile f) { return reinterpret_cast<HANDLE>(f); }

// The 8-bit name, read in the process's ANSI code page as the A functions
// read it, as a full wide path; empty when it cannot be converted.
std::wstring FullWidePath(const std::string& fileName) {
    const int n = ::MultiByteToWideChar(CP_ACP, 0, fileName.c_str(), -1, nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    if (::MultiByteToWideChar(CP_ACP, 0, fileName.c_str(), -1, wide.data(), n) != n) return {};
    const DWORD m = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (m == 0) return {};
    std::vector<wchar_t> full(m);
    const DWORD k = ::GetFullPathNameW(wide.c_str(), m, full.data(), nullptr);
    if (k == 0 || k >= m) return {};
    return std::wstring(full.data(), k);
}

std::wstring FolderOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
}

// Errors by which a folder refuses a new file although the target in it
// may be writable: the file is then written in place.
bool RefusesNewFile(DWORD err) {
    return err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT || err == ERROR_FILENAME_EXCED_RANGE ||
           err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME || err == ERROR_NOT_SUPPORTED;
}

// A new file under a free name in a folder, removed again unless it is
// kept.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::wstring& folder) {
        static std::atomic<uint32_t> counter{0};
        LARGE_INTEGER now{};
        ::QueryPerformanceCounter(&now);
        const uint32_t seed = static_cast<uint32_t>(now.QuadPart) ^ ::GetCurrentProcessId() * 2654435761u;
        for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
            const uint32_t random = seed ^ counter.fetch_add(1) * 0x9E3779B9u;
            wchar_t suffix[9];
            for (int i = 0; i < 8; ++i) suffix[i] = L"0123456789abcdef"[(random >> (28 - 4 * i)) & 15];
            suffix[8] = L'\0';
            std::wstring path = folder + L"\\" + kTemporaryPrefix + suffix;
            const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                fd_ = FileDescriptor(reinterpret_cast<NativeFile>(h));
                path_ = std::move(path);
                return;
            }
            error_ = ::GetLastError();
            if (error_ != ERROR_FILE_EXISTS && error_ != ERROR_ALREADY_EXISTS) return;
        }
    }
    ~TemporaryFile() {
        fd_.Reset();
        if (!path_.empty()) ::DeleteFileW(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool Created() const { return !path_.empty(); }
    DWORD Error() const { return error_; }
    const std::wstring& Path() const { return path_; }
    FileDescriptor TakeDescriptor() { return std::move(fd_); }
    // The file now has another name; nothing is left to remove.
    void Renamed() { path_.clear(); }

private:
    FileDescriptor fd_;
    std::wstring path_;
    DWORD error_ = 0;
};

// Writes the new contents to a new file in target's folder, puts them on
// the disk and gives the file target's name: over the old file, whose
// attributes oldAttributes are, or as a new file when that is null. False,
// with nothing changed, where the folder takes no new file or the old file
// cannot be replaced now; raises on any other failure, target then being as
// it was.
bool ReplaceByRename(const std::wstring& target, const std::string& fileName, const DWORD* oldAttributes,
                     const std::function<void(TStream&)>& write) {
    TemporaryFile temporary(FolderOf(target));
    if (!temporary.Created()) {
        if (RefusesNewFile(temporary.Error())) return false;
        RaiseCreateFileError(fileName, static_cast<int>(temporary.Error()));
    }
    {
        TFileStream stream(temporary.TakeDescriptor(), fileName);
        write(stream);
        stream.FlushToDisk();
    }
    // The old file's attributes (hidden, system, ...) carry over, whether or
    // not the system's replace copies them.
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (oldAttributes && (*oldAttributes & kKept) != 0)
        (void)::SetFileAttributesW(temporary.Path().c_str(), *oldAttributes & kKept);
    const BOOL done = oldAttributes ? ::ReplaceFileW(target.c_str(), temporary.Path().c_str(), nullptr,
                                                 REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                                : ::MoveFileExW(temporary.Path().c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    if (!done) return false;
    temporary.Renamed();
    return true;
}

// Sets the end of the disk file h at size bytes (growing it allocates the
// space, so a full disk fails here) and puts the file pointer at its start.
bool SetFileEnd(HANDLE h, int64_t size) {
    LARGE_INTEGER at{}, zero{};
    at.QuadPart = size;
    return ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(h) &&
           ::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN);
}

// Writes the open file over its old contents. The new contents are made in
// memory first, and a disk file is grown to their size before anything is
// overwritten: a set that cannot be written, or a file that cannot grow (a
// full disk, a quota), fails with the old file as it was. The bytes then go
// out signature last, and the file is cut to the new size before the
// signature is written: a failure after the first byte leaves a file whose
// signature is not whole. A device or a pipe takes the bytes in order.
void WriteInPlace(FileDescriptor fd, const std::string& fileName, const std::function<void(TStream&)>& write,
                  int64_t signatureLength) {
    TMemoryStream contents;
    write(contents);
    const auto size = static_cast<int64_t>(contents.Size());
    const HANDLE h = AsHandle(fd.Get());
    LARGE_INTEGER old{};
    const bool disk = ::GetFileType(h) == FILE_TYPE_DISK;
    if (disk) {
        if (!::GetFileSizeEx(h, &old)) RaiseCreateFileError(fileName, static_cast<int>(::GetLastError()));
        if (size > old.QuadPart && !SetFileEnd(h, size)) {
            const DWORD err = ::GetLastError();
            (void)SetFileEnd(h, old.QuadPart);
            RaiseCreateFileError(fileName, static_cast<int>(err));
        }
    }
    TFileStream stream(std::move(fd), fileName);
    if (!disk) {
        stream.WriteBuffer(contents.Memory(), size);
        return;
    }
    WriteSignatureLast(stream, contents.Memory(), size, signatureLength, [&] {
        if (size < old.QuadPart && !SetFileEnd(h, size))
            RaiseCreateFileError(fileName, static_cast<int>(::GetLastError()));
    });
}

// The plain way: create or empty the file with no sharing and write it,
// signature last where it is a disk file.
void WriteThroughPlainOpen(const std::string& fileName, const std::function<void(TStream&)>& write,
                           int64_t signatureLength) {
    TFileStream stream(fileName, fmCreate);
    if (::GetFileType(AsHandle(stream.Handle())) != FILE_TYPE_DISK) return write(stream);
    TMemoryStream contents;
    write(contents);
    WriteSignatureLast(stream, contents.Memory(), static_cast<int64_t>(contents.Size()), signatureLength, [] {});
}

}  // namespace

void SaveFile(const std::string& fileName, const std::function<void(TStream&)>& write, int64_t signatureLength) {
    const std::wstring target =
        fileName.empty() || fileName.find('\0') != std::string::npos ? std::wstring() : FullWidePath(fileName);
    if (target.empty()) return WriteThroughPlainOpen(fileName, write, signatureLength);

    // Opened for reading and writing with no sharing, like the plain open,
    // but neither created nor emptied: what the plain open refuses is
    // refused here, before anything is written.
    FileDescriptor existing(reinterpret_cast<NativeFile>(::CreateFileW(
        target.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
    if (!existing) {
        const DWORD err = ::GetLastError();
        if (err != ERROR_FILE_NOT_FOUND) RaiseCreateFileError(fileName, static_cast<int>(err));
        // A new file puts nothing at risk: where it cannot be made beside its
        // name, the plain open makes it or tells why not.
        if (!ReplaceByRename(target, fileName, nullptr, write))
            WriteThroughPlainOpen(fileName, write, signatureLength);
        return;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool disk = ::GetFileType(AsHandle(existing.Get())) == FILE_TYPE_DISK;
    const bool known = disk && ::GetFileInformationByHandle(AsHandle(existing.Get()), &info);
    const DWORD nameAttributes = ::GetFileAttributesW(target.c_str());
    const bool replaceable = known && info.nNumberOfLinks == 1 && nameAttributes != INVALID_FILE_ATTRIBUTES &&
                             (nameAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (replaceable) {
        // ReplaceFileW opens the old file itself: the handle goes first. When
        // the old file cannot be replaced after all (its folder takes no new
        // file, or another holder opened it meanwhile), it is opened again and
        // written in place, or the open tells why not.
        existing.Reset();
        if (ReplaceByRename(target, fileName, &info.dwFileAttributes, write)) return;
        FileDescriptor again(reinterpret_cast<NativeFile>(::CreateFileW(
            target.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
        if (!again) {
            const DWORD err = ::GetLastError();
            // Gone meanwhile: nothing is at risk, the plain open makes it.
            if (err == ERROR_FILE_NOT_FOUND) return WriteThroughPlainOpen(fileName, write, signatureLength);
            RaiseCreateFileError(fileName, static_cast<int>(err));
        }
        WriteInPlace(std::move(again), fileName, write, signatureLength);
        return;
    }
    WriteInPlace(std::move(existing), fileName, write, signatureLength);
}

}  // namespace kavrin

// Files on POSIX systems: descriptors, with the sharing rules emulated by
// advisory locks.
#include "platform/stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "platform/error.h"

namespace kavrin {

// Gives the name unchanged when absolute fails; lexically_normal folds "." and ".." without
// touching the disk.
std::string ExpandFileName(const std::string& fileName) {
    std::error_code ec;
    auto p = std::filesystem::absolute(fileName, ec);
    if (ec) return fileName;
    return p.lexically_normal().string();
}

void RaiseCreateFileError(const std::string& fileName, int err) {
    RaiseError(Format("Cannot create file \"%s\". %s", ExpandFileName(fileName).c_str(), std::strerror(err)));
}

// LOCK_NB makes a held conflicting lock a false result instead of a wait.
bool LockExclusive(NativeFile fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

void FileDescriptor::Reset() {
    // A negative value, as left by a failed open or Release, is never closed.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

TFileStream::TFileStream(const std::string& fileName, uint32_t mode) : fileName_(fileName) {
    // A name with an embedded NUL would silently name another file.
    if (fileName.find('\0') != std::string::npos || fileName.empty()) {
        // Reported as ENOENT before any system call is made.
        RaiseError(Format("Cannot open file \"%s\". %s", ExpandFileName(fileName.c_str()).c_str(),
                          std::strerror(ENOENT)));
    }
    // fmCreate sets all high-byte bits, so it is tested whole and overrides the access bits.
    const bool create = (mode & 0xFF00) == fmCreate;
    int flags = O_CLOEXEC | O_NOCTTY;
    if (create) {
        flags |= O_RDWR | O_CREAT;
    } else {
        // The unnamed value 3 falls through to read-only.
        switch (mode & 3) {
            case fmOpenWrite: flags |= O_WRONLY; break;
            case fmOpenReadWrite: flags |= O_RDWR; break;
            default: flags |= O_RDONLY; break;
        }
    }
    FileDescriptor fd(::open(fileName.c_str(), flags, 0666));
    // Taken straight after open, before fstat can overwrite errno; it only matters when open
    // failed.
    int err = errno;
    struct stat st{};
    // A directory can open read-only here, so it is turned away as EISDIR.
    if (fd && ::fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        fd.Reset();
        err = EISDIR;
    }
    if (fd) {
        // Sharing rules: "deny write" and "exclusive" take a lock that writers
        // of the same file (through this class) cannot get while it is open.
        const uint32_t share = mode & 0xF0;
        int op = 0;
        if (share == fmShareDenyWrite) op = LOCK_SH;
        // Any writing access or create upgrades to exclusive, whatever the share bits: read plus
        // deny-none takes no lock, read plus deny-write a shared one that coexists with other
        // shared locks but not an exclusive one.
        if (create || share == fmShareExclusive || (mode & 3) != fmOpenRead) op = LOCK_EX;
        if (op != 0 && ::flock(fd.Get(), op | LOCK_NB) != 0) {
            fd.Reset();
            err = EACCES;
        }
    }
    // Emptied only now that no one else holds the file; devices and pipes
    // have nothing to empty.
    if (fd && create && S_ISREG(st.st_mode) && ::ftruncate(fd.Get(), 0) != 0) {
        // errno is saved before Reset's close can change it.
        err = errno;
        fd.Reset();
    }
    if (!fd) {
        // RaiseCreateFileError never returns, so the open message is only for plain opens.
        if (create) RaiseCreateFileError(fileName, err);
        RaiseError(Format("Cannot open file \"%s\". %s", ExpandFileName(fileName).c_str(), std::strerror(err)));
    }
    fd_ = std::move(fd);
}

TFileStream::TFileStream(FileDescriptor fd, std::string fileName)
    : fd_(std::move(fd)), fileName_(std::move(fileName)) {}

void TFileStream::FlushToDisk() {
    if (::fsync(fd_.Get()) != 0) RaiseError("Stream write error");
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
    if (count <= 0) return 0;
    int64_t done = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (done < count) {
        // Each call moves at most INT_MAX bytes; EINTR retries, while end of file or an error
        // returns the short count that ReadBuffer turns into an error.
        const ssize_t n = ::read(fd_.Get(), p + done, static_cast<size_t>(std::min<int64_t>(count - done, INT_MAX)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    int64_t done = 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (done < count) {
        const ssize_t n = ::write(fd_.Get(), p + done, static_cast<size_t>(std::min<int64_t>(count - done, INT_MAX)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Seek(int64_t offset, SeekOrigin origin) {
    const int whence = origin == SeekOrigin::Beginning ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
    // Seeking past the end succeeds; a negative target fails in lseek and raises.
    const off_t r = ::lseek(fd_.Get(), offset, whence);
    if (r < 0) RaiseError("Stream seek error");
    return r;
}

}  // namespace kavrin

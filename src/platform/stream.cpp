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

int64_t TStream::GetSize() {
    const int64_t pos = Seek(0, SeekOrigin::Current);
    const int64_t size = Seek(0, SeekOrigin::End);
    Seek(pos, SeekOrigin::Beginning);
    return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
    if (count < 0 || (count != 0 && Read(buffer, count) != count)) RaiseError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
    if (count < 0 || (count != 0 && Write(buffer, count) != count)) RaiseError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.GetSize();
    }
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(count, 1 << 20)) + 1);
    int64_t left = count;
    while (left > 0) {
        const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(buf.size()));
        source.ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        left -= n;
    }
    return count;
}

std::string ExpandFileName(const std::string& fileName) {
    std::error_code ec;
    auto p = std::filesystem::absolute(fileName, ec);
    if (ec) return fileName;
    return p.lexically_normal().string();
}

void RaiseCreateFileError(const std::string& fileName, int err) {
    RaiseError(Format("Cannot create file \"%s\". %s", ExpandFileName(fileName).c_str(), std::strerror(err)));
}

bool LockExclusive(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        Reset();
        fd_ = other.Release();
    }
    return *this;
}

int FileDescriptor::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

TFileStream::TFileStream(const std::string& fileName, uint32_t mode) : fileName_(fileName) {
    // A name with an embedded NUL would silently name another file.
    if (fileName.find('\0') != std::string::npos || fileName.empty()) {
        RaiseError(Format("Cannot open file \"%s\". %s", ExpandFileName(fileName.c_str()).c_str(),
                          std::strerror(ENOENT)));
    }
    const bool create = (mode & 0xFF00) == fmCreate;
    int flags = O_CLOEXEC | O_NOCTTY;
    if (create) {
        flags |= O_RDWR | O_CREAT;
    } else {
        switch (mode & 3) {
            case fmOpenWrite: flags |= O_WRONLY; break;
            case fmOpenReadWrite: flags |= O_RDWR; break;
            default: flags |= O_RDONLY; break;
        }
    }
    FileDescriptor fd(::open(fileName.c_str(), flags, 0666));
    int err = errno;
    struct stat st{};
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
        if (create || share == fmShareExclusive || (mode & 3) != fmOpenRead) op = LOCK_EX;
        if (op != 0 && ::flock(fd.Get(), op | LOCK_NB) != 0) {
            fd.Reset();
            err = EACCES;
        }
    }
    // Emptied only now that no one else holds the file; devices and pipes
    // have nothing to empty.
    if (fd && create && S_ISREG(st.st_mode) && ::ftruncate(fd.Get(), 0) != 0) {
        err = errno;
        fd.Reset();
    }
    if (!fd) {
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
    const off_t r = ::lseek(fd_.Get(), offset, whence);
    if (r < 0) RaiseError("Stream seek error");
    return r;
}

TMemoryStream::TMemoryStream(const void* data, size_t size)
    : data_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size) {}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    if (count <= 0 || pos_ >= data_.size()) return 0;
    const size_t n = std::min<size_t>(static_cast<size_t>(count), data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<int64_t>(n);
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    const size_t end = pos_ + static_cast<size_t>(count);
    if (end > data_.size()) data_.resize(end);
    std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
    pos_ = end;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
    int64_t base = origin == SeekOrigin::Beginning ? 0
                   : origin == SeekOrigin::Current ? static_cast<int64_t>(pos_)
                                                   : static_cast<int64_t>(data_.size());
    int64_t np;
    if (__builtin_add_overflow(base, offset, &np) || np < 0) RaiseError("Stream seek error");
    pos_ = static_cast<size_t>(np);
    return np;
}

void TMemoryStream::LoadFromStream(TStream& s) {
    s.SetPosition(0);
    const int64_t n = s.GetSize();
    data_.assign(static_cast<size_t>(n), 0);
    s.ReadBuffer(data_.data(), n);
    pos_ = 0;
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
    TFileStream f(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(f);
}

void TMemoryStream::SaveToFile(const std::string& fileName) {
    TFileStream f(fileName, fmCreate);
    f.WriteBuffer(data_.data(), static_cast<int64_t>(data_.size()));
}

}  // namespace kavrin

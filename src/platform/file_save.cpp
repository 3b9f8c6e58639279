// Saving a whole file.
//
// The safe way to replace a file is to write the new contents to a new file
// in the same folder, put them on the disk, and rename that file over the
// old name: the rename is atomic, so a reader (or a crash) sees either the
// old file or the new one, never a half-written one. But a rename replaces
// the name, not the file, and so it is only right where the name and the
// file are one thing:
//
// - A symbolic link would be replaced by a regular file, so the links are
//   followed first and the file they lead to is replaced (the new file goes
//   into that file's folder, where the rename can reach).
// - A file with a second hard link would split in two, the other name
//   keeping the old contents; such a file is written in place.
// - A device or a pipe would be replaced by a regular file; it is written
//   into, as opening it for writing does.
// - The new file gets the old one's mode, and its owner and group where the
//   process may set them, so a private file stays private.
// - Where the folder takes no new file (no write permission) but the file
//   itself is writable, the file is written in place.
//
// A file written in place is checked against the file size limit and gets
// its space before any old byte is overwritten, so a limit, a quota or a
// full disk leaves the old contents. After that its signature is made
// invalid first and written last, each step on the disk before the next
// (signature_last.h), so a write cut off at any byte leaves a file that no
// longer loads rather than a mixture of old and new.
//
// The rules of a plain open for writing hold all the same: a file that the
// process may not open for writing, or that another holder keeps open with
// sharing rules that forbid writing, fails before anything is written, and
// it is not replaced just because its folder would allow it.
#include "platform/file_save.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <utility>

#include "platform/checked.h"
#include "platform/error.h"
#include "platform/signature_last.h"

namespace kavrin {
namespace {

// The system's own limit on links followed while resolving one name.
constexpr int kMaxLinkHops = 40;
// The new file's name: short, so that it fits wherever the target's name
// fits, and hidden, so that a listing does not show it while it is written.
constexpr char kTemporaryPrefix[] = ".kavrin-";
// Attempts at a free name before giving up (each name is random).
constexpr int kTemporaryAttempts = 100;

std::string FolderOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return name.substr(0, slash);
}

// The name of the file that fileName finally stands for: symbolic links are
// followed one by one, a relative link from its own folder, up to a name
// that is no link or does not exist (a link may lead to a file yet to be
// made). Empty when the name cannot be resolved; a plain open then tells
// what is wrong with it.
std::optional<std::string> FollowLinks(const std::string& fileName) {
    std::string name = fileName;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat st{};
        if (::lstat(name.c_str(), &st) != 0) {
            if (errno == ENOENT) return name;
            return std::nullopt;
        }
        if (!S_ISLNK(st.st_mode)) return name;
        char link[PATH_MAX];
        const ssize_t n = ::readlink(name.c_str(), link, sizeof link);
        if (n <= 0 || n == static_cast<ssize_t>(sizeof link)) return std::nullopt;
        const std::string next(link, static_cast<size_t>(n));
        name = next.front() == '/' ? next : FolderOf(name) + "/" + next;
    }
    return std::nullopt;
}

// Whether name still leads to the file described by st (it may have been
// replaced since it was opened).
bool NamesFile(const std::string& name, const struct stat& st) {
    struct stat now{};
    return ::stat(name.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// Errors by which a folder refuses a new file although the target in it
// may be writable: the file is then written in place.
bool RefusesNewFile(int err) { return err == EACCES || err == EPERM || err == EROFS || err == ENAMETOOLONG; }

// Errors by which a rename cannot put a file over the target's name (a file
// mounted on its own, or another user's file in a folder with the sticky
// bit, which only its owner may replace): the file is then written in place.
bool RefusesRename(int err) { return err == EXDEV || err == EBUSY || err == EPERM || err == EACCES; }

// A new file under a free random name in a folder, removed again unless it
// is kept.
class TemporaryFile {
public:
    TemporaryFile(const std::string& folder, mode_t mode) {
        static std::atomic<uint32_t> counter{0};
        for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
            uint32_t random = 0;
            if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
                random = static_cast<uint32_t>(::getpid()) * 2654435761u;
            random ^= counter.fetch_add(1) * 0x9E3779B9u;
            std::string path = Format("%s/%s%08x", folder.c_str(), kTemporaryPrefix, random);
            FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (fd) {
                fd_ = std::move(fd);
                path_ = std::move(path);
                return;
            }
            error_ = errno;
            if (error_ != EEXIST) return;
        }
    }
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool Created() const { return !path_.empty(); }
    int Error() const { return error_; }
    const std::string& Path() const { return path_; }
    int Descriptor() const { return fd_.Get(); }
    FileDescriptor TakeDescriptor() { return std::move(fd_); }
    // The file now has another name; nothing is left to remove.
    void Renamed() { path_.clear(); }

private:
    FileDescriptor fd_;
    std::string path_;
    int error_ = 0;
};

// Gives the new file the old one's owner and group where the process may,
// then its mode (after the owner, since a change of owner clears the
// set-id bits).
void TakeOwnerAndMode(int fd, const struct stat& old, const std::string& fileName) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    if (::fchmod(fd, old.st_mode & 07777) != 0) RaiseCreateFileError(fileName, errno);
}

// Writes the new contents to a new file in target's folder, puts them on
// the disk and renames the file over target. False, with nothing changed,
// where the folder takes no new file or the rename cannot replace target;
// raises on any other failure, target then being as it was. old describes
// the file being replaced, or is null for a new one.
bool ReplaceByRename(const std::string& target, const std::string& fileName, const struct stat* old,
                     const std::function<void(TStream&)>& write) {
    const std::string folder = FolderOf(target);
    // A replacement starts private and takes the old mode once its owner is
    // set; a new file gets the usual mode that the process's mask allows.
    TemporaryFile temporary(folder, old ? 0600 : 0666);
    if (!temporary.Created()) {
        if (RefusesNewFile(temporary.Error())) return false;
        RaiseCreateFileError(fileName, temporary.Error());
    }
    if (old) TakeOwnerAndMode(temporary.Descriptor(), *old, fileName);
    {
        TFileStream stream(temporary.TakeDescriptor(), fileName);
        write(stream);
        stream.FlushToDisk();
    }
    if (::rename(temporary.Path().c_str(), target.c_str()) != 0) {
        const int err = errno;
        if (RefusesRename(err)) return false;
        RaiseCreateFileError(fileName, err);
    }
    temporary.Renamed();
    // The rename itself reaches the disk with the folder. The new contents
    // are in place by now, so a folder that cannot be flushed (some file
    // systems refuse it) does not fail the save.
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.Get());
    return true;
}

// Makes sure the regular file fd, now oldSize bytes, can hold size bytes:
// it is grown to that size and its blocks are allocated, so that a file size
// limit (EFBIG), a full disk (ENOSPC) or a quota fails here, before the first
// old byte is overwritten. On failure the file is back at its old size with
// its old contents. A file system that cannot allocate ahead (EINVAL,
// EOPNOTSUPP; the C library emulates the allocation where the system call
// is missing) keeps only the size check.
void ReserveSpace(int fd, off_t oldSize, off_t size, const std::string& fileName) {
    if (size <= 0) return;
    if (size > oldSize && ::ftruncate(fd, size) != 0) RaiseCreateFileError(fileName, errno);
    const int err = ::posix_fallocate(fd, 0, size);
    if (err == 0 || err == EINVAL || err == EOPNOTSUPP) return;
    if (size > oldSize) (void)::ftruncate(fd, oldSize);
    RaiseCreateFileError(fileName, err);
}

// A file size limit stops a write at the limit even inside the file's old
// size, where reserving space checks nothing: a new size beyond the limit
// fails here, before the first byte, as growing the file would.
void CheckSizeLimit(off_t size, const std::string& fileName) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    if (static_cast<rlim_t>(size) > limit.rlim_cur) RaiseCreateFileError(fileName, EFBIG);
}

// Whether a file is written signature last: a file with positions. A pipe,
// a terminal or a character device takes the bytes in order, as they come.
bool Positioned(mode_t mode) { return S_ISREG(mode) || S_ISBLK(mode); }

// Writes the open file over its old contents. The new contents are made in
// memory first, a regular file is checked against the file size limit and
// its space reserved before anything is overwritten: a set that cannot be
// written, a limit, a quota or a file that cannot grow fails with the old
// file as it was. The bytes then go out signature last, and the file is cut
// to the new size before the signature is written: a failure after the
// first byte (an I/O error, a copy-on-write disk that is full after all)
// leaves a file whose signature is not whole.
void WriteInPlace(FileDescriptor fd, const struct stat& st, const std::string& fileName,
                  const std::function<void(TStream&)>& write, int64_t signatureLength) {
    TMemoryStream contents;
    write(contents);
    const off_t size = CheckedCast<off_t>(contents.Size());
    const int raw = fd.Get();
    const bool regular = S_ISREG(st.st_mode);
    if (regular) {
        CheckSizeLimit(size, fileName);
        ReserveSpace(raw, st.st_size, size, fileName);
    }
    TFileStream stream(std::move(fd), fileName);
    if (!Positioned(st.st_mode)) {
        stream.WriteBuffer(contents.Memory(), static_cast<int64_t>(contents.Size()));
        return;
    }
    WriteSignatureLast(stream, contents.Memory(), size, signatureLength, [&] {
        if (regular && size < st.st_size && ::ftruncate(raw, size) != 0) RaiseCreateFileError(fileName, errno);
    });
}

// The plain way: create or empty the file with no sharing and write it,
// signature last where the file has positions.
void WriteThroughPlainOpen(const std::string& fileName, const std::function<void(TStream&)>& write,
                           int64_t signatureLength) {
    TFileStream stream(fileName, fmCreate);
    struct stat st{};
    if (::fstat(stream.Handle(), &st) != 0 || !Positioned(st.st_mode)) return write(stream);
    TMemoryStream contents;
    write(contents);
    const auto size = static_cast<int64_t>(contents.Size());
    if (S_ISREG(st.st_mode)) CheckSizeLimit(CheckedCast<off_t>(size), fileName);
    WriteSignatureLast(stream, contents.Memory(), size, signatureLength, [] {});
}

}  // namespace

void SaveFile(const std::string& fileName, const std::function<void(TStream&)>& write, int64_t signatureLength) {
    const std::optional<std::string> target =
        fileName.empty() || fileName.find('\0') != std::string::npos ? std::nullopt : FollowLinks(fileName);
    if (!target) return WriteThroughPlainOpen(fileName, write, signatureLength);

    // Opened for reading and writing like the plain open but neither created
    // nor emptied: what the plain open refuses is refused here, before
    // anything is written. A pipe opened this way does not wait for a reader.
    FileDescriptor existing(::open(fileName.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!existing) {
        const int err = errno;
        if (err != ENOENT) RaiseCreateFileError(fileName, err);
        // A new file puts nothing at risk: where it cannot be made beside its
        // name, the plain open makes it or tells why not.
        if (!ReplaceByRename(*target, fileName, nullptr, write))
            WriteThroughPlainOpen(fileName, write, signatureLength);
        return;
    }
    // The lock is held until the old file is replaced or written.
    if (!LockExclusive(existing.Get())) RaiseCreateFileError(fileName, EACCES);
    struct stat st{};
    if (::fstat(existing.Get(), &st) != 0) RaiseCreateFileError(fileName, errno);
    if (S_ISDIR(st.st_mode)) RaiseCreateFileError(fileName, EISDIR);
    const bool replaceable = S_ISREG(st.st_mode) && st.st_nlink == 1 && NamesFile(*target, st);
    if (replaceable && ReplaceByRename(*target, fileName, &st, write)) return;
    WriteInPlace(std::move(existing), st, fileName, write, signatureLength);
}

}  // namespace kavrin

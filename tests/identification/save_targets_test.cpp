// What KAVRIN_Save does to each kind of target: which file ends up with the
// new set under every name involved, what the names stay (link, pipe,
// device, folder), the mode and owner, whether the file was replaced or
// written in place, and that no file of the save's own is left behind.
//
// Rows that depend on permissions run the save in a child process as an
// unprivileged user (nobody, when the tests run as root); rows that need the
// disk to refuse bytes run it in a child under a file size limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "api/session.h"
#include "identification/form_identifier.h"
#include "identification/profile_blocks.h"
#include "kavrin.h"
#include "platform/stream.h"
#include "test_support.h"

namespace kavrin {
namespace {

namespace fs = std::filesystem;
using test::HandMadeTemplate;
using Bytes = std::vector<uint8_t>;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
// The file size limit of the size-limited rows; the new set is larger.
constexpr rlim_t kSizeLimit = 4096;
// A pipe holds this much without a reader; the new set is smaller, so a
// save into a pipe completes before the test reads it.
constexpr size_t kPipeBuffer = 65536;
// Exit codes of a child that cannot run its row.
constexpr int kChildCannotSwitchUser = 100;
constexpr int kChildCannotReachFolder = 101;
constexpr int kChildCannotLimitSize = 102;

Bytes SetBytes(const TFormIdentifier& set) {
    TMemoryStream s;
    set.SaveToStream(s);
    return Bytes(s.Memory(), s.Memory() + s.Size());
}

Bytes FileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

mode_t CurrentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// How the save is run.
enum class Runner {
    kHere,          // in this process
    kUnprivileged,  // in a child, as nobody when running as root
    kSizeLimited,   // in a child whose writes stop at kSizeLimit bytes
    kUnprivilegedSizeLimited,  // both
    kWhileReading,  // here, while a loader holds the target open for reading
};

enum class Kind { kFile, kLink, kPipe, kDevice, kFolder, kNone };
enum class Holds { kOld, kNew, kNothing, kUnchecked };
// Whether a name still leads to the file it led to before the save.
enum class Identity { kUnchecked, kSameFile, kNewFile };

struct Expect {
    std::string name;  // in the row's folder
    Kind kind;
    Holds holds = Holds::kUnchecked;
    mode_t mode = 0;    // permission bits of the file the name leads to; 0: not checked
    nlink_t links = 0;  // 0: not checked
    Identity identity = Identity::kUnchecked;
};

// A fresh folder for one row, with the old set's bytes at hand.
class Folder {
public:
    Folder(const fs::path& path, Bytes old) : path_(path), old_(std::move(old)) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec))
            if (it->is_directory()) ::chmod(it->path().c_str(), 0755);
        ::chmod(path_.c_str(), 0755);
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    // Lets the next run clear the folder.
    ~Folder() { ::chmod(path_.c_str(), 0755); }

    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& Path() const { return path_; }

    void Old(const std::string& name, mode_t mode) const {
        std::ofstream(*this / name, std::ios::binary).write(reinterpret_cast<const char*>(old_.data()),
                                                            static_cast<std::streamsize>(old_.size()));
        Chmod(name, mode);
    }
    // A file of size bytes that are no set, larger than any set of the rows.
    void Junk(const std::string& name, size_t size, mode_t mode) const {
        std::ofstream(*this / name, std::ios::binary) << std::string(size, 'j');
        Chmod(name, mode);
    }
    void Chmod(const std::string& name, mode_t mode) const { ASSERT_EQ(::chmod((*this / name).c_str(), mode), 0); }
    void Link(const std::string& name, const std::string& to) const { fs::create_symlink(to, *this / name); }
    void HardLink(const std::string& name, const std::string& to) const {
        fs::create_hard_link(*this / to, *this / name);
    }
    void Pipe(const std::string& name, mode_t mode) const {
        ASSERT_EQ(::mkfifo((*this / name).c_str(), mode), 0);
        Chmod(name, mode);
    }
    void SubFolder(const std::string& name) const { fs::create_directories(*this / name); }
    // A null device node of the test's own, writable by everyone as the
    // system's is: a save that wrongly replaced it can never touch the
    // system's.
    void NullDevice(const std::string& name) const {
        if (::mknod((*this / name).c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
            skip_ = std::string("cannot make a device node: ") + std::strerror(errno);
            return;
        }
        Chmod(name, 0666);
    }
    // Why the row cannot run here; empty when it can.
    const std::string& Skip() const { return skip_; }
    // Gives a file to nobody where the process may, so that keeping the
    // owner means something.
    void GiveToNobody(const std::string& name) const {
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown((*this / name).c_str(), kNobody, kNoGroup), 0);
        }
    }

private:
    fs::path path_;
    Bytes old_;
    mutable std::string skip_;
};

struct Row {
    const char* what;
    Runner runner;
    std::function<void(const Folder&)> arrange;  // makes the row's files
    std::string saveTo;
    bool saved;
    std::vector<Expect> after;
};

// Every entry under folder, links not followed.
std::set<std::string> Listing(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it); it.increment(ec))
        names.insert(it->path().string());
    return names;
}

Kind KindOf(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return Kind::kNone;
    if (S_ISLNK(st.st_mode)) return Kind::kLink;
    if (S_ISFIFO(st.st_mode)) return Kind::kPipe;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return Kind::kDevice;
    if (S_ISDIR(st.st_mode)) return Kind::kFolder;
    return Kind::kFile;
}

// Runs f in a child and gives its exit code (f's own codes stay below 100).
int InChild(const std::function<int()>& f) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(f());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class SaveTargets : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = KAVRIN_Init(nullptr, nullptr);
        ASSERT_NE(session_, nullptr);
        TFormIdentifier& set = SessionFromHandle(session_).Identifier();
        TFormIdentifierAccess::AddTemplate(set, HandMadeTemplate("new one", 1, 10, 300, 8, 300));
        TFormIdentifierAccess::AddTemplate(set, HandMadeTemplate("new two", 2, 6, 20, 6, 20));
        newBytes_ = SetBytes(set);
        TFormIdentifier old;
        TFormIdentifierAccess::AddTemplate(old, HandMadeTemplate("old", 9, 2, 2, 2, 2));
        oldBytes_ = SetBytes(old);
        ASSERT_GT(newBytes_.size(), kSizeLimit);
        ASSERT_LT(newBytes_.size(), kPipeBuffer);
        const char* tmp = std::getenv("KAVRIN_TEST_TMP");
        root_ = fs::path(tmp ? tmp : fs::temp_directory_path().string()) / "save-targets";
    }
    void TearDown() override { KAVRIN_Done(session_); }

    // The save as the row's runner does it: KAVRIN_Save's result, or a
    // reason to skip the row.
    int32_t Save(const Row& row, const Folder& folder, std::string& skip) {
        const std::string name = folder / row.saveTo;
        switch (row.runner) {
            case Runner::kHere:
                return KAVRIN_Save(session_, name.c_str());
            case Runner::kWhileReading: {
                TFileStream loader(name, fmOpenRead | fmShareDenyWrite);
                return KAVRIN_Save(session_, name.c_str());
            }
            case Runner::kUnprivileged:
            case Runner::kSizeLimited:
            case Runner::kUnprivilegedSizeLimited: {
                const bool limited = row.runner != Runner::kUnprivileged;
                const bool unprivileged = row.runner != Runner::kSizeLimited;
                const int code = InChild([&] {
                    if (limited) {
                        // A write past the limit then fails with EFBIG
                        // instead of ending the process.
                        ::signal(SIGXFSZ, SIG_IGN);
                        rlimit limit{};
                        ::getrlimit(RLIMIT_FSIZE, &limit);
                        limit.rlim_cur = kSizeLimit;
                        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return kChildCannotLimitSize;
                    }
                    if (unprivileged) {
                        if (::geteuid() == 0 &&
                            (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0))
                            return kChildCannotSwitchUser;
                        if (::access(folder.Path().c_str(), X_OK) != 0) return kChildCannotReachFolder;
                    }
                    return KAVRIN_Save(session_, name.c_str()) + 1;
                });
                if (code == kChildCannotSwitchUser) skip = "cannot switch to the user nobody";
                if (code == kChildCannotReachFolder) skip = "nobody cannot reach " + folder.Path().string();
                if (code == kChildCannotLimitSize) skip = "cannot set a file size limit";
                return code - 1;
            }
        }
        return -2;
    }

    Bytes Contents(Holds holds) const { return holds == Holds::kOld ? oldBytes_ : holds == Holds::kNew ? newBytes_ : Bytes{}; }

    KAVRIN_SESSION session_ = nullptr;
    Bytes oldBytes_, newBytes_;
    fs::path root_;
};

TEST_F(SaveTargets, EveryKindOfTargetKeepsWhatItIs) {
    const mode_t fresh = 0666 & ~CurrentUmask();
    const std::string longName = std::string(245, 'n') + ".set";  // 249 characters
    const int32_t kSaved = 2;  // the template count

    const std::vector<Row> rows = {
        {"plain file: replaced, mode kept", Runner::kHere,
         [](const Folder& f) { f.Old("set.set", 0640); }, "set.set", true,
         {{"set.set", Kind::kFile, Holds::kNew, 0640, 1, Identity::kNewFile}}},
        {"new file", Runner::kHere, [](const Folder&) {}, "new.set", true,
         {{"new.set", Kind::kFile, Holds::kNew, fresh, 1}}},
        {"symbolic link: the file it leads to is replaced, the link stays", Runner::kHere,
         [](const Folder& f) {
             f.Old("real.set", 0640);
             f.Link("link.set", "real.set");
         },
         "link.set", true,
         {{"link.set", Kind::kLink, Holds::kNew, 0640},
          {"real.set", Kind::kFile, Holds::kNew, 0640, 1, Identity::kNewFile}}},
        {"chain of relative links through another folder", Runner::kHere,
         [](const Folder& f) {
             f.SubFolder("sub");
             f.Old("sub/real.set", 0600);
             f.Link("sub/inner.set", "real.set");
             f.Link("outer.set", "sub/inner.set");
         },
         "outer.set", true,
         {{"outer.set", Kind::kLink, Holds::kNew},
          {"sub/inner.set", Kind::kLink, Holds::kNew},
          {"sub/real.set", Kind::kFile, Holds::kNew, 0600, 1, Identity::kNewFile}}},
        {"link to a file yet to be made: the file is made, the link stays", Runner::kHere,
         [](const Folder& f) { f.Link("link.set", "later.set"); }, "link.set", true,
         {{"link.set", Kind::kLink, Holds::kNew}, {"later.set", Kind::kFile, Holds::kNew, fresh, 1}}},
        {"file with a second hard link: written in place, both names see it", Runner::kHere,
         [](const Folder& f) {
             f.Old("a.set", 0640);
             f.HardLink("b.set", "a.set");
         },
         "a.set", true,
         {{"a.set", Kind::kFile, Holds::kNew, 0640, 2, Identity::kSameFile},
          {"b.set", Kind::kFile, Holds::kNew, 0640, 2, Identity::kSameFile}}},
        {"private file of another owner: mode and owner kept", Runner::kHere,
         [](const Folder& f) {
             f.Old("private.set", 0600);
             f.GiveToNobody("private.set");
         },
         "private.set", true,
         {{"private.set", Kind::kFile, Holds::kNew, 0600, 1, Identity::kNewFile}}},
        {"device: written into", Runner::kHere, [](const Folder& f) { f.NullDevice("null.set"); }, "null.set",
         true, {{"null.set", Kind::kDevice, Holds::kNothing, 0666, 0, Identity::kSameFile}}},
        {"pipe: written into", Runner::kHere, [](const Folder& f) { f.Pipe("pipe.set", 0640); }, "pipe.set", true,
         {{"pipe.set", Kind::kPipe, Holds::kNew, 0640, 0, Identity::kSameFile}}},
        {"249-character name", Runner::kHere, [&](const Folder& f) { f.Old(longName, 0644); }, longName, true,
         {{longName, Kind::kFile, Holds::kNew, 0644, 1, Identity::kNewFile}}},
        {"writable file in a folder the process may not write: written in place", Runner::kUnprivileged,
         [](const Folder& f) {
             f.Old("shared.set", 0666);
             f.Chmod(".", 0555);
         },
         "shared.set", true,
         {{"shared.set", Kind::kFile, Holds::kNew, 0666, 1, Identity::kSameFile}}},
        {"another user's writable file in a sticky folder: written in place", Runner::kUnprivileged,
         [](const Folder& f) {
             f.Old("others.set", 0666);
             f.Chmod(".", 01777);
         },
         "others.set", true,
         {{"others.set", Kind::kFile, Holds::kNew, 0666, 1, Identity::kSameFile}}},
        {"read-only file in a writable folder: refused", Runner::kUnprivileged,
         [](const Folder& f) {
             f.Old("readonly.set", 0444);
             f.Chmod(".", 0777);
         },
         "readonly.set", false,
         {{"readonly.set", Kind::kFile, Holds::kOld, 0444, 1, Identity::kSameFile}}},
        {"file a loader holds open: refused", Runner::kWhileReading,
         [](const Folder& f) { f.Old("busy.set", 0644); }, "busy.set", false,
         {{"busy.set", Kind::kFile, Holds::kOld, 0644, 1, Identity::kSameFile}}},
        {"missing folder: refused", Runner::kHere, [](const Folder&) {}, "missing/x.set", false,
         {{"missing", Kind::kNone}}},
        {"folder: refused", Runner::kHere, [](const Folder& f) { f.SubFolder("folder.set"); }, "folder.set",
         false, {{"folder.set", Kind::kFolder}}},
        {"file size limit reached while writing: the old file stays", Runner::kSizeLimited,
         [](const Folder& f) { f.Old("limited.set", 0640); }, "limited.set", false,
         {{"limited.set", Kind::kFile, Holds::kOld, 0640, 1, Identity::kSameFile}}},
        {"file size limit reached while writing a new file: nothing is left", Runner::kSizeLimited,
         [](const Folder&) {}, "limited.set", false, {{"limited.set", Kind::kNone}}},
        // Written in place: the space is made sure of before the first old
        // byte is overwritten, so the old set still loads after a refusal.
        {"file size limit in a folder the process may not write: the old file stays", Runner::kUnprivilegedSizeLimited,
         [](const Folder& f) {
             f.Old("shared.set", 0666);
             f.Chmod(".", 0555);
         },
         "shared.set", false,
         {{"shared.set", Kind::kFile, Holds::kOld, 0666, 1, Identity::kSameFile}}},
        {"file size limit on a file with a second hard link: both names keep the old file", Runner::kSizeLimited,
         [](const Folder& f) {
             f.Old("a.set", 0640);
             f.HardLink("b.set", "a.set");
         },
         "a.set", false,
         {{"a.set", Kind::kFile, Holds::kOld, 0640, 2, Identity::kSameFile},
          {"b.set", Kind::kFile, Holds::kOld, 0640, 2, Identity::kSameFile}}},
        {"larger old file with a second hard link: written in place and cut to the new size", Runner::kHere,
         [](const Folder& f) {
             f.Junk("big.set", 3 * kPipeBuffer, 0640);
             f.HardLink("other.set", "big.set");
         },
         "big.set", true,
         {{"big.set", Kind::kFile, Holds::kNew, 0640, 2, Identity::kSameFile},
          {"other.set", Kind::kFile, Holds::kNew, 0640, 2, Identity::kSameFile}}},
        {"larger old file in a folder the process may not write: cut to the new size", Runner::kUnprivileged,
         [](const Folder& f) {
             f.Junk("shared.set", 3 * kPipeBuffer, 0666);
             f.Chmod(".", 0555);
         },
         "shared.set", true,
         {{"shared.set", Kind::kFile, Holds::kNew, 0666, 1, Identity::kSameFile}}},
    };

    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Folder folder(root_ / std::to_string(index++), oldBytes_);
        row.arrange(folder);
        if (::testing::Test::HasFatalFailure()) return;
        if (!folder.Skip().empty()) {
            std::cout << "[  SKIPPED ] " << row.what << ": " << folder.Skip() << "\n";
            continue;
        }

        // What the names are before: their files, and the folders' entries.
        std::vector<struct stat> before(row.after.size());
        for (size_t i = 0; i < row.after.size(); ++i) {
            const std::string name = folder / row.after[i].name;
            if (::stat(name.c_str(), &before[i]) != 0) before[i] = {};
        }
        const std::set<std::string> listed = Listing(folder.Path());
        std::vector<int> pipes;
        for (const Expect& e : row.after) {
            if (e.kind != Kind::kPipe) continue;
            pipes.push_back(::open((folder / e.name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            ASSERT_GE(pipes.back(), 0);
        }

        std::string skip;
        const int32_t result = Save(row, folder, skip);
        if (!skip.empty()) {
            std::cout << "[  SKIPPED ] " << row.what << ": " << skip << "\n";
            continue;
        }
        EXPECT_EQ(result, row.saved ? kSaved : -1);

        size_t pipeIndex = 0;
        std::set<std::string> expectedListing = listed;
        for (size_t i = 0; i < row.after.size(); ++i) {
            const Expect& e = row.after[i];
            SCOPED_TRACE(e.name);
            const std::string name = folder / e.name;
            EXPECT_EQ(KindOf(name), e.kind);
            if (e.kind == Kind::kNone) continue;
            expectedListing.insert(name);
            if (e.kind == Kind::kPipe) {
                Bytes got(kPipeBuffer);
                const ssize_t n = ::read(pipes[pipeIndex], got.data(), got.size());
                ::close(pipes[pipeIndex++]);
                got.resize(n > 0 ? static_cast<size_t>(n) : 0);
                EXPECT_EQ(got, Contents(e.holds));
            } else if (e.holds != Holds::kUnchecked) {
                EXPECT_EQ(FileBytes(name), Contents(e.holds));
            }
            struct stat st{};
            if (::stat(name.c_str(), &st) != 0) {
                ADD_FAILURE() << "gone";
                continue;
            }
            if (e.mode != 0) {
                EXPECT_EQ(st.st_mode & 07777, e.mode);
            }
            if (e.links != 0) {
                EXPECT_EQ(st.st_nlink, e.links);
            }
            if (before[i].st_ino != 0) {
                EXPECT_EQ(st.st_uid, before[i].st_uid);
                EXPECT_EQ(st.st_gid, before[i].st_gid);
            }
            if (e.identity != Identity::kUnchecked) {
                const bool same = st.st_dev == before[i].st_dev && st.st_ino == before[i].st_ino;
                EXPECT_EQ(same, e.identity == Identity::kSameFile);
            }
        }
        // Nothing of the save's own is left beside the target or anywhere
        // else in the row's folder.
        EXPECT_EQ(Listing(folder.Path()), expectedListing);
    }
}

// A refused save names the file the caller gave, never the file a link leads
// to or a file of the save's own.
TEST_F(SaveTargets, RefusalsNameTheCallersFile) {
    const Folder folder(root_ / "refusals", oldBytes_);
    folder.SubFolder("folder.set");
    folder.Link("lost-link.set", "no-such-dir/x.set");
    folder.Old("busy.set", 0644);
    const TFormIdentifier& set = SessionFromHandle(session_).Identifier();

    const auto refusal = [&](const std::string& name) {
        return test::ErrorOf([&] { set.SaveToFile(folder / name); });
    };
    const auto expected = [&](const std::string& name, const char* reason) {
        return "Cannot create file \"" + folder / name + "\". " + reason;
    };
    EXPECT_EQ(refusal("folder.set"), expected("folder.set", "Is a directory"));
    EXPECT_EQ(refusal("lost-link.set"), expected("lost-link.set", "No such file or directory"));
    EXPECT_EQ(refusal("no-such-dir/x.set"), expected("no-such-dir/x.set", "No such file or directory"));
    TFileStream loader(folder / "busy.set", fmOpenRead | fmShareDenyWrite);
    EXPECT_EQ(refusal("busy.set"), expected("busy.set", "Permission denied"));
}

}  // namespace
}  // namespace kavrin

// A save that writes over a set file in place (here: a file with a second
// hard link) and stops part-way, by an I/O error, by a kill or at a file
// size limit, leaves a file that loads as the old set, as the new set, or
// not at all; never as a mixture of the two.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "identification/many_templates.h"
#include "test_support.h"

extern char** environ;

namespace kavrin {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr char kRefusedSignature[] = "Invalid Form Set File Signature!";

fs::path Root(const std::string& name) {
    const char* tmp = std::getenv("KAVRIN_TEST_TMP");
    const fs::path root = fs::path(tmp ? tmp : fs::temp_directory_path().string()) / "save-interrupted" / name;
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
}

Bytes FileBytes(const fs::path& path) {
    std::error_code ec;
    Bytes bytes(static_cast<size_t>(fs::file_size(path, ec)));
    std::ifstream(path, std::ios::binary)
        .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Puts bytes at path and gives the file a second name, so that a save
// cannot replace it and writes over it in place.
void OldFile(const fs::path& path, const Bytes& bytes) {
    fs::remove(path);
    fs::remove(path.string() + ".other");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    fs::create_hard_link(path, path.string() + ".other");
}

Bytes SetOf(int count, size_t entries) {
    TFormIdentifier set;
    test::AddTemplates(set, count, entries);
    return test::SetFileBytes(set);
}

// What a file loads as: the set's bytes as saved again, or the load's error.
struct Loaded {
    Bytes set;
    std::string error;
};

Loaded Load(const fs::path& path) {
    TFormIdentifier set;
    Loaded loaded;
    loaded.error = test::ErrorOf([&] { set.LoadFromFile(path.string()); });
    if (loaded.error.empty()) loaded.set = test::SetFileBytes(set);
    return loaded;
}

// Runs the save helper on target with the write-fault shim, which lets
// faultAfter bytes reach the target and fails every write after them. Gives
// the helper's exit code, and its message in message.
int SaveUnderFaults(int count, size_t entries, const fs::path& target, long long faultAfter, std::string& message) {
    std::vector<std::string> env;
    std::string asan = "verify_asan_link_order=0";
    for (char** e = environ; *e; ++e) {
        const std::string var(*e);
        if (var.rfind("ASAN_OPTIONS=", 0) == 0) {
            asan = var.substr(13) + ":" + asan;
        } else if (var.rfind("LD_PRELOAD=", 0) != 0) {
            env.push_back(var);
        }
    }
    // The shim goes before any sanitizer runtime, which then must not
    // insist on coming first.
    env.push_back("ASAN_OPTIONS=" + asan);
    env.push_back(std::string("LD_PRELOAD=") + KAVRIN_WRITE_FAULT_SHIM);
    env.push_back("KAVRIN_FAULT_FILE=" + target.string());
    env.push_back("KAVRIN_FAULT_AFTER=" + std::to_string(faultAfter));
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string helper = KAVRIN_SAVE_HELPER, countArg = std::to_string(count), entriesArg = std::to_string(entries),
                targetArg = target.string();
    char* argv[] = {helper.data(), countArg.data(), entriesArg.data(), targetArg.data(), nullptr};

    int out[2];
    if (::pipe(out) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    char buffer[512];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) message.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// An I/O error part-way through the save, the new set smaller or larger
// than the old one: the save fails and the file no longer loads.
TEST(SaveInterrupted, IOErrorLeavesAFileThatDoesNotLoad) {
    // About 36 kB a template: both sets are larger than the bytes let
    // through.
    constexpr size_t kEntries = 250;
    constexpr long long kFaultAfter = 150000;
    enum class Left { kOld, kNew, kNothing };
    struct Case {
        const char* what;
        int oldCount, newCount;
        long long faultAfter;
        Left left;
    };
    const Case cases[] = {
        {"8 templates saved over by 5", 8, 5, kFaultAfter, Left::kNothing},
        {"5 templates saved over by 8", 5, 8, kFaultAfter, Left::kNothing},
        {"an I/O error half-way through the first bytes", 8, 5, 16, Left::kNothing},
        // Nothing written yet: the old set stays.
        {"an I/O error on the first byte", 8, 5, 0, Left::kOld},
        // The shim and the helper themselves leave a whole save alone.
        {"no fault within the new set", 8, 5, 1LL << 40, Left::kNew},
    };
    const fs::path root = Root("io-error");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes oldSet = SetOf(c.oldCount, kEntries);
        const Bytes newSet = SetOf(c.newCount, kEntries);
        ASSERT_GT(std::min(oldSet.size(), newSet.size()), static_cast<size_t>(kFaultAfter));
        const fs::path target = root / "set.set";
        OldFile(target, oldSet);

        std::string message;
        const int code = SaveUnderFaults(c.newCount, kEntries, target, c.faultAfter, message);
        const Loaded loaded = Load(target);
        if (c.left == Left::kNew) {
            EXPECT_EQ(code, 0) << message;
            EXPECT_EQ(loaded.error, "");
            EXPECT_TRUE(loaded.set == newSet);
            continue;
        }
        EXPECT_EQ(code, 1) << message;
        EXPECT_EQ(message, "Stream write error");
        if (c.left == Left::kOld) {
            EXPECT_TRUE(FileBytes(target) == oldSet);
        } else {
            EXPECT_EQ(loaded.error, kRefusedSignature) << "loads as " << loaded.set.size() << " bytes";
        }
        // Both names see the same file.
        EXPECT_EQ(FileBytes(target), FileBytes(target.string() + ".other"));
    }
}

// Waits until the save in the child pid has changed target (its size or
// its modification time differs from before) or has ended; the child is
// left to be waited for.
void AwaitFirstChange(pid_t pid, const fs::path& target, const struct stat& before) {
    for (;;) {
        struct stat now{};
        if (::stat(target.c_str(), &now) == 0 &&
            (now.st_size != before.st_size || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
             now.st_mtim.tv_nsec != before.st_mtim.tv_nsec))
            return;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid)
            return;
        const timespec pause{0, 20000};
        ::nanosleep(&pause, nullptr);
    }
}

// A save killed at points spread over the time it spends on the file
// leaves the old set, the new set, or a file that the signature check
// refuses.
TEST(SaveInterrupted, KilledSaveLeavesOldNewOrNothing) {
    // About 490 kB over 1.3 kB, written in place. (A child of the test pays
    // for every page of the parent's that it writes to, the templates' among
    // them: a few large templates keep each round short.)
    constexpr int kNewCount = 20;
    constexpr int kOldCount = 5;
    constexpr size_t kEntries = 170;
    constexpr int kKills = 40;
    TFormIdentifier set;
    test::AddTemplates(set, kNewCount, kEntries);
    const Bytes newSet = test::SetFileBytes(set);
    const Bytes oldSet = SetOf(kOldCount, 1);
    const fs::path target = Root("killed") / "set.set";

    // A child saves, the parent waits for it to begin with the file: the
    // time from there is what the kills spread over.
    const auto startSave = [&] {
        OldFile(target, oldSet);
        struct stat before{};
        if (::stat(target.c_str(), &before) != 0) return pid_t{-1};
        const pid_t pid = ::fork();
        if (pid == 0) {
            try {
                set.SaveToFile(target.string());
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        if (pid > 0) AwaitFirstChange(pid, target, before);
        return pid;
    };
    const auto wait = [](pid_t pid) {
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid ? status : -1;
    };

    // The middle of three whole saves.
    std::vector<std::chrono::nanoseconds> lengths;
    for (int i = 0; i < 3; ++i) {
        const pid_t pid = startSave();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_GT(pid, 0);
        const int status = wait(pid);
        lengths.push_back(std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_TRUE(FileBytes(target) == newSet);
    }
    std::sort(lengths.begin(), lengths.end());
    const std::chrono::nanoseconds length = lengths[1];

    int asOld = 0, asNew = 0, refused = 0;
    for (int k = 0; k < kKills; ++k) {
        const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(length * (2 * k + 1) / (2 * kKills));
        const pid_t pid = startSave();
        ASSERT_GT(pid, 0);
        const timespec pause{0, static_cast<long>(delay.count())};
        ::nanosleep(&pause, nullptr);
        ::kill(pid, SIGKILL);
        wait(pid);

        const Bytes left = FileBytes(target);
        if (left == oldSet) {
            ++asOld;
            continue;
        }
        if (left == newSet) {
            ++asNew;
            continue;
        }
        // Anything else must load as one of them (the old set with space
        // reserved behind it), or not at all.
        const Loaded loaded = Load(target);
        if (!loaded.error.empty()) {
            EXPECT_EQ(loaded.error, kRefusedSignature) << "kill " << k;
            ++refused;
        } else if (loaded.set == oldSet) {
            ++asOld;
        } else if (loaded.set == newSet) {
            ++asNew;
        } else {
            ADD_FAILURE() << "kill " << k << " after " << delay.count() << " ns left a mixture of "
                          << loaded.set.size() << " bytes";
        }
    }
    std::cout << "kills over " << length.count() / 1000 << " us: " << asOld << " old, " << asNew << " new, "
              << refused << " refused\n";
}

// A file size limit below the old file's size: the writes would stop there
// even though the file does not grow, so a new set beyond the limit fails
// before the first byte; one within it is saved.
TEST(SaveInterrupted, SizeLimitBelowTheOldSize) {
    constexpr size_t kEntries = 20;
    const Bytes oldSet = SetOf(8, kEntries);
    const Bytes newSet = SetOf(5, kEntries);
    struct Case {
        const char* what;
        rlim_t limit;
        bool saved;
    };
    const Case cases[] = {
        {"limit below the new size", newSet.size() / 2, false},
        {"limit between the new and the old size", (newSet.size() + oldSet.size()) / 2, true},
    };
    const fs::path target = Root("limit") / "set.set";
    TFormIdentifier set;
    test::AddTemplates(set, 5, kEntries);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OldFile(target, oldSet);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // A write past the limit then fails with EFBIG instead of ending
            // the process.
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = c.limit;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
            const std::string error = test::ErrorOf([&] { set.SaveToFile(target.string()); });
            ::_exit(error.empty() ? 0 : error.find("File too large") != std::string::npos ? 1 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot set a file size limit";
        EXPECT_EQ(WEXITSTATUS(status), c.saved ? 0 : 1);
        EXPECT_TRUE(FileBytes(target) == (c.saved ? newSet : oldSet));
    }
}

}  // namespace
}  // namespace kavrin

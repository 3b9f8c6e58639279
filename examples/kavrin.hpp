// A small C++ wrapper over kavrin.h: the session and the global memory
// blocks are owned by RAII objects, and a failed call throws.
#pragma once

#include <kavrin.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace kavrin {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Turns the library's -1 failure return into an Error that names the call; any result of 0 or more
// passes through unchanged, so a call can be wrapped and its value used directly.
inline int32_t Check(int32_t result, const char* call) {
    if (result < 0) throw Error(std::string(call) + " failed");
    return result;
}

// A global memory block, freed with the object.
class Block {
public:
    // GHND asks for a moveable, zero-filled block; a NULL handle throws, so every constructed
    // Block starts out owning a live block.
    explicit Block(size_t bytes) : handle_(GlobalAlloc(GHND, bytes)) {
        if (!handle_) throw Error("GlobalAlloc failed");
    }
    ~Block() {
        if (handle_) GlobalFree(handle_);
    }
    // The moved-from object is left with a null handle, which its destructor skips, so the block
    // is freed exactly once.
    Block(Block&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Block(const Block&) = delete;
    Block& operator=(Block&&) = delete;
    Block& operator=(const Block&) = delete;
    KAVRIN_HGLOBAL get() const { return handle_; }
    size_t size() const { return GlobalSize(handle_); }

    // The block's bytes while the Lock lives.
    class Lock {
    public:
        // Locking raises the block's lock count, and the destructor gives that lock back; the Lock
        // keeps its own copy of the handle and must not outlive its Block.
        explicit Lock(const Block& b) : h_(b.handle_), p_(static_cast<uint8_t*>(GlobalLock(h_))) {
            if (!p_) throw Error("GlobalLock failed");
        }
        ~Lock() { GlobalUnlock(h_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        uint8_t* data() const { return p_; }

    private:
        KAVRIN_HGLOBAL h_;
        uint8_t* p_;
    };

private:
    KAVRIN_HGLOBAL handle_;
};

// The result of an identification.
struct Match {
    int32_t index = 0, value = 0;
    std::string name;
    double confidence = 0, skew = 0;
    int32_t orientation = 0;
};

class Session {
public:
    Session() : s_(KAVRIN_Init(nullptr, nullptr)) {
        if (!s_) throw Error("KAVRIN_Init failed");
    }
    ~Session() { KAVRIN_Done(s_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Position of the new template.
    int32_t AddFile(const std::string& file, const std::string& name, int32_t value, int32_t page = 0) {
        return Check(KAVRIN_AddFile(s_, file.c_str(), page, name.c_str(), value), "KAVRIN_AddFile");
    }
    // Position of the new template (KAVRIN_AddImage itself returns the count).
    int32_t AddImage(const Block& dib, const std::string& name, int32_t value) {
        // KAVRIN_AddImage returns the count after adding, so subtracting one gives the position,
        // as AddFile returns: a count of 1 gives position 0. Check runs first, so a -1 failure
        // throws instead of becoming -2.
        return Check(KAVRIN_AddImage(s_, dib.get(), name.c_str(), value), "KAVRIN_AddImage") - 1;
    }
    int32_t Count() const { return Check(KAVRIN_Count(s_), "KAVRIN_Count"); }
    void Save(const std::string& file) { Check(KAVRIN_Save(s_, file.c_str()), "KAVRIN_Save"); }
    void Load(const std::string& file) { Check(KAVRIN_Load(s_, file.c_str()), "KAVRIN_Load"); }

    // The template's name and value.
    std::string Name(int32_t index, int32_t* value = nullptr) const {
        // The first call only learns the name length, because the library takes no buffer size.
        const int32_t length = Check(KAVRIN_GetTemplateInfo(s_, index, nullptr, nullptr), "KAVRIN_GetTemplateInfo");
        // One byte more than the length, for the terminating zero that the library writes.
        std::string name(static_cast<size_t>(length) + 1, '\0');
        Check(KAVRIN_GetTemplateInfo(s_, index, name.data(), value), "KAVRIN_GetTemplateInfo");
        // Cuts the string at the zero so its size excludes the terminator: a 5-byte name fills a
        // 6-byte string that is resized to 5.
        name.resize(std::strlen(name.c_str()));
        return name;
    }

    // Empty when no template matches.
    std::unique_ptr<Match> Identify(const std::string& file, bool rotation = true, int32_t page = 0) {
        // Check throws on -1, so Result only sees 0 for no match or 1 for a match.
        return Result(Check(KAVRIN_ProcessFile(s_, file.c_str(), page, rotation, 0, 0), "KAVRIN_ProcessFile"));
    }
    std::unique_ptr<Match> Identify(const Block& dib, bool rotation = true) {
        return Result(Check(KAVRIN_ProcessImage(s_, dib.get(), rotation, 0, 0), "KAVRIN_ProcessImage"));
    }

private:
    int32_t Measure(int32_t m) const {
        int32_t v = 0;
        Check(KAVRIN_GetResult(s_, m, &v), "KAVRIN_GetResult");
        return v;
    }
    // Reads the measures of the session's last result, so it must run straight after a successful
    // identification. Confidence and skew arrive in hundredths: 8750 becomes 87.5. Name then fills
    // value through its pointer.
    std::unique_ptr<Match> Result(int32_t found) const {
        if (found == 0) return nullptr;
        auto m = std::make_unique<Match>();
        m->index = Measure(KAVRIN_rmTemplateIndex);
        m->confidence = Measure(KAVRIN_rmConfidence) / 100.0;
        m->orientation = Measure(KAVRIN_rmOrientation);
        m->skew = Measure(KAVRIN_rmSkew) / 100.0;
        m->name = Name(m->index, &m->value);
        return m;
    }

    KAVRIN_SESSION s_;
};

}  // namespace kavrin

// Global memory blocks with the semantics of the Windows API that images and
// profiles live in: a block is named by a handle, locked to obtain its
// address, carries a lock count and can be re-allocated under the same
// handle. The calls themselves are declared in the public header so hosts
// can build the packed DIB blocks they pass in; this header adds what only
// the library needs.
//
// On Windows the blocks are kernel32's own (global_memory_windows.cpp):
// what a host allocates there is what the library locks, and this header
// only adds the library's helpers. Elsewhere the layer below stands in.
//
// Handles are looked up in a registry of live blocks, so a null, freed or
// made-up handle is refused (with ERROR_INVALID_HANDLE) and never
// dereferenced. Freed large blocks are kept in a small bounded cache and
// handed out again zero-filled, so repeated identifications do not pay the
// page faults of freshly mapped memory every time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kavrin.h"

namespace kavrin {

// Error codes the layer sets, with the numbers Windows uses for them.
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorNotLocked = 158;

// Largest block the layer hands out: sizes are 32-bit signed quantities in
// the bitmap headers, so anything larger could not be described anyway.
inline constexpr size_t kMaxBlockSize = 0x7FFFFFFF;

// The system's text for an error code, as RaiseLastOSError prints it.
std::string SystemErrorMessage(uint32_t code);

// Lock count of a live block; -1 for a handle that is not one.
int32_t GlobalLockCount(HGLOBAL h);

// True when h names a live block.
bool GlobalIsValid(HGLOBAL h);

// Empties the cache of freed blocks (benchmarks and leak checks use it).
void GlobalTrimCache();

// Owns a global memory block and frees it on scope exit.
class GlobalBlock {
public:
    GlobalBlock() = default;
    explicit GlobalBlock(HGLOBAL h) : h_(h) {}
    GlobalBlock(const GlobalBlock&) = delete;
    GlobalBlock& operator=(const GlobalBlock&) = delete;
    GlobalBlock(GlobalBlock&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    GlobalBlock& operator=(GlobalBlock&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = o.h_;
            o.h_ = nullptr;
        }
        return *this;
    }
    ~GlobalBlock() { reset(); }

    HGLOBAL get() const { return h_; }
    HGLOBAL release() {
        HGLOBAL h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HGLOBAL h = nullptr) {
        if (h_) ::GlobalFree(h_);
        h_ = h;
    }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HGLOBAL h_ = nullptr;
};

// Holds one lock on a block for a scope; raises the layer's error when the
// block cannot be locked.
class GlobalLockGuard {
public:
    explicit GlobalLockGuard(HGLOBAL h);
    GlobalLockGuard(const GlobalLockGuard&) = delete;
    GlobalLockGuard& operator=(const GlobalLockGuard&) = delete;
    ~GlobalLockGuard() { ::GlobalUnlock(h_); }
    void* data() const { return p_; }

private:
    HGLOBAL h_;
    void* p_;
};

}  // namespace kavrin

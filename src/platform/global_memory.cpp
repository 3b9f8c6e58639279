#include "platform/global_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/error.h"

namespace kavrin {
namespace {

// GetLastError's code, per thread as Windows keeps it (the header promises
// "the last failed call in this thread"). The library's one thread_local,
// in this layer of the non-Windows build only (kavrin.dll has kernel32's):
// a plain integer in ELF TLS, with no destructor, no allocation and no code
// at a thread's end or when the library is unloaded.
thread_local uint32_t t_lastError = 0;

struct Block {
    uint8_t* data = nullptr;
    size_t size = 0;      // what GlobalSize reports
    size_t capacity = 0;  // what was really allocated
    uint32_t locks = 0;
    bool fixed = false;
};

#if defined(__SANITIZE_ADDRESS__)
#define KAVRIN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVRIN_ASAN 1
#endif
#endif

// Blocks of at least this size are worth keeping after GlobalFree. Under
// AddressSanitizer every block is an exact heap allocation instead, so a
// write past a block's end is caught rather than landing in slack.
#ifdef KAVRIN_ASAN
constexpr size_t kCacheMinBlock = SIZE_MAX;
#else
constexpr size_t kCacheMinBlock = size_t{1} << 20;
#endif
// At most this many blocks, of at most this many bytes in all, are kept.
constexpr size_t kCacheMaxBlocks = 8;
constexpr size_t kCacheMaxBytes = size_t{768} << 20;

struct Storage {
    uint8_t* data;
    size_t capacity;
};

// Large blocks are mapped straight from the system, so a fresh one is
// zero without a pass over it; small ones come from the heap.
uint8_t* NewStorage(size_t capacity) {
    if (capacity >= kCacheMinBlock) {
        void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    return static_cast<uint8_t*>(std::calloc(capacity, 1));
}

void DeleteStorage(const Storage& s) {
    if (s.capacity >= kCacheMinBlock)
        ::munmap(s.data, s.capacity);
    else
        std::free(s.data);
}

class Registry {
public:
    ~Registry() {
        for (auto& s : cache_) DeleteStorage(s);
        cache_.clear();
    }

    std::mutex mutex;
    std::unordered_map<uintptr_t, Block> blocks;      // by handle
    std::unordered_map<uintptr_t, uintptr_t> byAddr;  // block start -> handle
    uintptr_t nextHandle = 0x10000;

    // Fresh zero-filled storage of at least n bytes.
    bool Acquire(size_t n, Storage& out) {
        if (n >= kCacheMinBlock) {
            size_t best = cache_.size();
            for (size_t i = 0; i < cache_.size(); ++i) {
                // Reuse a block that fits without wasting more than the request.
                if (cache_[i].capacity >= n && cache_[i].capacity <= 2 * n &&
                    (best == cache_.size() || cache_[i].capacity < cache_[best].capacity))
                    best = i;
            }
            if (best != cache_.size()) {
                out = cache_[best];
                cacheBytes_ -= out.capacity;
                cache_.erase(cache_.begin() + static_cast<ptrdiff_t>(best));
                std::memset(out.data, 0, n);
                return true;
            }
        }
        const size_t cap = n == 0 ? 1 : n;
        uint8_t* p = NewStorage(cap);
        if (!p) return false;
        out = Storage{p, cap};
        return true;
    }

    void Release(Storage s) {
        if (s.capacity >= kCacheMinBlock && s.capacity <= kCacheMaxBytes) {
            while (!cache_.empty() &&
                   (cache_.size() >= kCacheMaxBlocks || cacheBytes_ + s.capacity > kCacheMaxBytes)) {
                cacheBytes_ -= cache_.front().capacity;
                DeleteStorage(cache_.front());
                cache_.erase(cache_.begin());
            }
            cache_.push_back(s);
            cacheBytes_ += s.capacity;
            return;
        }
        DeleteStorage(s);
    }

    void Trim() {
        for (auto& s : cache_) DeleteStorage(s);
        cache_.clear();
        cacheBytes_ = 0;
    }

    Block* Find(HGLOBAL h) {
        if (!h) return nullptr;
        auto it = blocks.find(reinterpret_cast<uintptr_t>(h));
        return it == blocks.end() ? nullptr : &it->second;
    }

private:
    std::vector<Storage> cache_;
    size_t cacheBytes_ = 0;
};

Registry& Reg() {
    static Registry r;
    return r;
}

}  // namespace

std::string SystemErrorMessage(uint32_t code) {
    switch (code) {
        case kErrorInvalidHandle: return "The handle is invalid.";
        case kErrorNotEnoughMemory: return "Not enough memory resources are available to process this command.";
        case kErrorInvalidParameter: return "The parameter is incorrect.";
        case kErrorNotLocked: return "The segment is already unlocked.";
        default: return "Unknown error.";
    }
}

int32_t GlobalLockCount(HGLOBAL h) {
    auto& r = Reg();
    std::lock_guard<std::mutex> g(r.mutex);
    Block* b = r.Find(h);
    return b ? static_cast<int32_t>(b->locks) : -1;
}

bool GlobalIsValid(HGLOBAL h) { return GlobalLockCount(h) >= 0; }

void GlobalTrimCache() {
    auto& r = Reg();
    std::lock_guard<std::mutex> g(r.mutex);
    r.Trim();
}

GlobalLockGuard::GlobalLockGuard(HGLOBAL h) : h_(h), p_(::GlobalLock(h)) {
    if (!p_) RaiseLastOSError();
}

}  // namespace kavrin

using kavrin::Block;
using kavrin::Reg;

extern "C" {

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    auto& r = Reg();
    if (dwBytes > kavrin::kMaxBlockSize) {
        kavrin::t_lastError = kavrin::kErrorNotEnoughMemory;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(r.mutex);
    kavrin::Storage s;
    if (!r.Acquire(dwBytes, s)) {
        kavrin::t_lastError = kavrin::kErrorNotEnoughMemory;
        return nullptr;
    }
    const bool fixed = (uFlags & GMEM_MOVEABLE) == 0;
    uintptr_t h;
    if (fixed) {
        h = reinterpret_cast<uintptr_t>(s.data);  // a fixed block's handle is its address
    } else {
        h = r.nextHandle;
        r.nextHandle += 16;  // never reused, so a freed handle stays invalid
    }
    r.blocks[h] = Block{s.data, dwBytes, s.capacity, 0, fixed};
    r.byAddr[reinterpret_cast<uintptr_t>(s.data)] = h;
    return reinterpret_cast<HGLOBAL>(h);
}

HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags) {
    auto& r = Reg();
    std::lock_guard<std::mutex> g(r.mutex);
    Block* b = r.Find(hMem);
    if (!b) {
        kavrin::t_lastError = kavrin::kErrorInvalidHandle;
        return nullptr;
    }
    if (dwBytes > kavrin::kMaxBlockSize) {
        kavrin::t_lastError = kavrin::kErrorNotEnoughMemory;
        return nullptr;
    }
    if (dwBytes <= b->capacity) {
        if (dwBytes > b->size) std::memset(b->data + b->size, 0, dwBytes - b->size);
        b->size = dwBytes;
        return hMem;
    }
    // The block must move: only allowed for a moveable block nobody holds locked
    // (a locked address must stay valid).
    if (b->fixed || b->locks > 0) {
        kavrin::t_lastError = kavrin::kErrorNotEnoughMemory;
        return nullptr;
    }
    (void)uFlags;  // growth is always zero-filled
    kavrin::Storage s;
    if (!r.Acquire(dwBytes, s)) {
        kavrin::t_lastError = kavrin::kErrorNotEnoughMemory;
        return nullptr;
    }
    std::memcpy(s.data, b->data, b->size);
    r.byAddr.erase(reinterpret_cast<uintptr_t>(b->data));
    r.Release(kavrin::Storage{b->data, b->capacity});
    b->data = s.data;
    b->capacity = s.capacity;
    b->size = dwBytes;
    r.byAddr[reinterpret_cast<uintptr_t>(s.data)] = reinterpret_cast<uintptr_t>(hMem);
    return hMem;
}

void* GlobalLock(HGLOBAL hMem) {
    auto& r = Reg();
    std::lock_guard<std::mutex> g(r.mutex);
    Block* b = r.Find(hMem);
    if (!b) {
        kavrin::t_lastError = kavrin::kErrorInvalidHandle;
        return nullptr;
    }
    if (b->locks < 0xFFFFFFFFu) ++b->locks;
    return b->data;
}

BOOL GlobalUnlock(HGLOBAL hMem) {
    auto& r = Reg();
    std::lock_guard<std::mutex> g(r.mutex);
    Block* b = r.Find(hMem);
    if (!b) {
        kavrin::t_lastError = kavrin::kErrorInvalidHandle;
        return 0;
    }
    if (b->locks == 0) {
        kavrin::t_lastError = kavrin::kErrorNotLocked;
        return 0;
    }
    --b->locks;
    if (b->locks == 0) {
        kavrin::t_lastError = 0;
        return 0;
    }
    return 1;
}

SIZE_T GlobalSize(HGLOBAL hMem) {
    auto& r = Reg();
    std::lock_guard<std::mutex> g(r.mutex);
    Block* b = r.Find(hMem);
    if (!b) {
        kavrin::t_lastError = kavrin::kErrorInvalidHandle;
        return 0;
    }
    return b->size;
}

HGLOBAL GlobalHandle(const void* pMem) {
    auto& r = Reg();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.byAddr.find(reinterpret_cast<uintptr_t>(pMem));
    if (!pMem || it == r.byAddr.end()) {
        kavrin::t_lastError = kavrin::kErrorInvalidHandle;
        return nullptr;
    }
    return reinterpret_cast<HGLOBAL>(it->second);
}

HGLOBAL GlobalFree(HGLOBAL hMem) {
    auto& r = Reg();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = hMem ? r.blocks.find(reinterpret_cast<uintptr_t>(hMem)) : r.blocks.end();
    if (it == r.blocks.end()) {
        kavrin::t_lastError = kavrin::kErrorInvalidHandle;
        return hMem;
    }
    r.byAddr.erase(reinterpret_cast<uintptr_t>(it->second.data));
    r.Release(kavrin::Storage{it->second.data, it->second.capacity});
    r.blocks.erase(it);
    return nullptr;
}

UINT GlobalFlags(HGLOBAL hMem) {
    auto& r = Reg();
    std::lock_guard<std::mutex> g(r.mutex);
    Block* b = r.Find(hMem);
    if (!b) {
        kavrin::t_lastError = kavrin::kErrorInvalidHandle;
        return GMEM_INVALID_HANDLE;
    }
    return b->locks > GMEM_LOCKCOUNT ? GMEM_LOCKCOUNT : b->locks;
}

DWORD GetLastError(void) { return kavrin::t_lastError; }

void SetLastError(DWORD dwErrCode) { kavrin::t_lastError = dwErrCode; }

}  // extern "C"

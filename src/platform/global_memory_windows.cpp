// Global memory on Windows: the blocks are kernel32's, the very ones a host
// allocates with GlobalAlloc and passes in; only the library's helpers live
// here.
#include "platform/global_memory.h"

#include "platform/error.h"

namespace kavrin {

std::string SystemErrorMessage(uint32_t code) {
    char* text = nullptr;
    const DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = n > 0 && text ? std::string(text, n) : std::string();
    if (text) ::LocalFree(text);
    // The system's texts end in a line break, which the messages that quote
    // them do not carry.
    while (!message.empty() && static_cast<unsigned char>(message.back()) <= ' ') message.pop_back();
    return message;
}

int32_t GlobalLockCount(HGLOBAL h) {
    if (!h) return -1;
    const UINT flags = ::GlobalFlags(h);
    if (flags == GMEM_INVALID_HANDLE) return -1;
    return static_cast<int32_t>(flags & GMEM_LOCKCOUNT);
}

bool GlobalIsValid(HGLOBAL h) { return GlobalLockCount(h) >= 0; }

// kernel32 keeps no cache of ours to empty.
void GlobalTrimCache() {}

GlobalLockGuard::GlobalLockGuard(HGLOBAL h) : h_(h), p_(::GlobalLock(h)) {
    if (!p_) RaiseLastOSError();
}

}  // namespace kavrin

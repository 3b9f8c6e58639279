// The library's one exception class and the helpers that raise it.
//
// Every failure inside kavrin is an EKavrin carrying the English message
// that the host-facing behaviour is defined by. Only the export frames in
// src/api catch it; everything else lets it travel.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kavrin {

class EKavrin : public std::runtime_error {
public:
    explicit EKavrin(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void RaiseError(const std::string& message);

// "Integer overflow": raised by the checked arithmetic helpers.
[[noreturn]] void RaiseIntegerOverflow();

// "Out of memory": an allocation from the heap failed.
[[noreturn]] void RaiseOutOfMemory();

// Raises the last error code of the memory layer as an operating-system
// error: "System Error.  Code: %d.\r\n%s" with the code and its system
// text, or "A call to an OS function failed" when no code is set.
[[noreturn]] void RaiseLastOSError();

// "List index out of bounds (%d)".
[[noreturn]] void RaiseListIndexError(int64_t index);

// Formats like printf into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Messages that name a required pixel depth or a bad bitmap file.
namespace msg {
inline constexpr const char* kRequires1Bit = "This operation requires 1 bit per pixel bitmap !";
inline constexpr const char* kRequires4Bit = "This operation requires 4 bit per pixel bitmap !";
inline constexpr const char* kRequires8Bit = "This operation requires 8 bit per pixel bitmap !";
inline constexpr const char* kRequires16Bit = "This operation requires 16 bit per pixel bitmap !";
inline constexpr const char* kRequires24Bit = "This operation requires 24 bit per pixel bitmap !";
inline constexpr const char* kRequires32Bit = "This operation requires 32 bit per pixel bitmap !";
inline constexpr const char* kInvalidBitmapFile = "Invalid bitmap file !";
inline constexpr const char* kIntegerOverflow = "Integer overflow";
inline constexpr const char* kOutOfMemory = "Out of memory";
}  // namespace msg

}  // namespace kavrin

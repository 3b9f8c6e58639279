/*
 * Each Raise helper throws an EKavrin with a fixed or formatted message, and Format builds those
 * messages printf-style into a std::string.
 */
#include "platform/error.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/global_memory.h"

namespace kavrin {

void RaiseError(const std::string& message) { throw EKavrin(message); }

void RaiseIntegerOverflow() { throw EKavrin(msg::kIntegerOverflow); }

void RaiseOutOfMemory() { throw EKavrin(msg::kOutOfMemory); }

void RaiseLastOSError() {
    const uint32_t code = GetLastError();
    // A zero code means no error was recorded, so a generic message stands in for the system text.
    if (code == 0) throw EKavrin("A call to an OS function failed");
    throw EKavrin(Format("System Error.  Code: %u.\r\n%s", code, SystemErrorMessage(code).c_str()));
}

void RaiseListIndexError(int64_t index) {
    throw EKavrin(Format("List index out of bounds (%lld)", static_cast<long long>(index)));
}

std::string Format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    // This first pass only measures, on a copy since reading uses up a va_list: "id %d" with 42
    // gives n = 5.
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    // A format error (negative n) or an empty result returns an empty string.
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), fmt, args);
        out.assign(buf.data(), static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

}  // namespace kavrin

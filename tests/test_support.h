// Small helpers shared by the test programs.
#pragma once

#include <functional>
#include <string>

#include "platform/error.h"

namespace kavrin::test {

// The message of the EKavrin that f raises; empty when it raises none.
inline std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EKavrin& e) {
        return e.what();
    }
    return "";
}

}  // namespace kavrin::test

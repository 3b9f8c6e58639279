// Small helpers shared by the test programs.
#pragma once

#include <cfenv>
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

// The thread's floating-point settings of a host that unmasks exactly
// `traps` (FE_* bits) in both units, with no flags raised, for the life of
// the object; the settings before are loaded back after.
class HostTraps {
public:
    explicit HostTraps(int traps) {
        std::fegetenv(&FSaved);
        std::feclearexcept(FE_ALL_EXCEPT);
        fedisableexcept(FE_ALL_EXCEPT);
        feenableexcept(traps);
    }
    ~HostTraps() { std::fesetenv(&FSaved); }
    HostTraps(const HostTraps&) = delete;
    HostTraps& operator=(const HostTraps&) = delete;

private:
    std::fenv_t FSaved;
};

}  // namespace kavrin::test

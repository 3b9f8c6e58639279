// An inclusive pixel rectangle: left, top, right, bottom.
#pragma once

#include <cstdint>

namespace kavrin {

struct TRect {
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t Right = 0;
    int32_t Bottom = 0;
    friend bool operator==(const TRect&, const TRect&) = default;
};

}  // namespace kavrin

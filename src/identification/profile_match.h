// Profile statistics and profile matching.
#pragma once

#include "platform/extended.h"

namespace kavrin {

// A projection profile seen as a distribution of positions: its variance and
// its third and fourth central moments.
struct TProfileMoments {
    Extended Variance = 0.0L;
    Extended Moment3 = 0.0L;
    Extended Moment4 = 0.0L;
};

}  // namespace kavrin

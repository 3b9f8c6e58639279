// TFormInfo: the features of one image (a template's, or the page's during
// an identification): projection profiles at two scales with reversed
// copies, the moments of the reduced profiles, the ink density and the
// source resolution.
#pragma once

#include <cstdint>
#include <string>

#include "identification/profile_match.h"
#include "image/dib.h"
#include "image/rect.h"
#include "platform/global_memory.h"
#include "platform/stream.h"

namespace kavrin {

class TFormInfo {
public:
    TFormInfo() = default;
    virtual ~TFormInfo() = default;
    TFormInfo(const TFormInfo&) = delete;
    TFormInfo& operator=(const TFormInfo&) = delete;

    // Computes every feature from a copy of dib; reports the skew removed
    // (degrees) and the content rectangle.
    void ComputeFeatures(const TDIB& dib, int32_t xDpi, int32_t yDpi, bool deskew, double& skew, TRect& rect);

    std::string FName;
    int32_t FValue = 0;
    int32_t FXResolution = 0;
    int32_t FYResolution = 0;
    TProfileMoments FRowMoments;
    TProfileMoments FColumnMoments;
    TProfileMoments FRowMomentsReversed;
    TProfileMoments FColumnMomentsReversed;
    // Projection profile blocks (64-bit counts), owned.
    GlobalBlock FRowProfile;
    GlobalBlock FColumnProfile;
    GlobalBlock FFullRowProfile;
    GlobalBlock FFullColumnProfile;
    GlobalBlock FRowProfileReversed;
    GlobalBlock FColumnProfileReversed;
    GlobalBlock FFullRowProfileReversed;
    GlobalBlock FFullColumnProfileReversed;
    double FInkDensity = 0.0;
};

}  // namespace kavrin

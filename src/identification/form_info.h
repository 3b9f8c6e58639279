// TFormInfo: the features of one image (a template's, or the page's during
// an identification).
#pragma once

#include <cstdint>
#include <string>

#include "image/dib.h"
#include "image/rect.h"

namespace kavrin {

class TFormInfo {
public:
    TFormInfo() = default;
    virtual ~TFormInfo() = default;

    // Computes every feature from a copy of dib; reports the skew removed
    // (degrees) and the content rectangle.
    void ComputeFeatures(const TDIB& dib, int32_t xDpi, int32_t yDpi, bool deskew, double& skew, TRect& rect);

    std::string FName;
    int32_t FValue = 0;
    int32_t FXResolution = 0;
    int32_t FYResolution = 0;
};

}  // namespace kavrin

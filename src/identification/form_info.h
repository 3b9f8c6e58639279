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

    // Rebuilds the four reversed profiles from the four stored ones.
    void BuildReversedProfiles();

    // Empties the template: name, value, resolutions, the two stored moment
    // records and all eight profiles. The ink density and the reversed
    // moments are left for the code that fills the template again.
    void Clear();

    // A deep copy of source, profiles included.
    virtual void Assign(const TFormInfo& source);

    // The features as they would be with the image turned by angle degrees
    // (counter-clockwise for 90); angle is taken modulo 360 once and must
    // then be 0, 90, 180 or 270, else "Invalid orientation !". The profile
    // getters return the stored block itself, still owned by the template.
    void GetRowMoments(int32_t angle, TProfileMoments& moments) const;
    void GetColumnMoments(int32_t angle, TProfileMoments& moments) const;
    HGLOBAL GetRowProfile(int32_t angle) const;
    HGLOBAL GetColumnProfile(int32_t angle) const;
    HGLOBAL GetFullRowProfile(int32_t angle) const;
    HGLOBAL GetFullColumnProfile(int32_t angle) const;

    // One record of the template set file.
    void SaveToStream(TStream& stream) const;
    void LoadFromStream(TStream& stream);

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

// Message of a set file whose counts or byte counts promise more than it
// holds.
inline constexpr const char* kDamagedSetFile = "Form Set File is damaged or truncated!";

}  // namespace kavrin

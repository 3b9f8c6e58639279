// TFormIdentifier: the template set of a session. It owns the templates in
// the order they were added or loaded, the result of the last
// identification (none or one), the three option flags that steer the
// identification, and three optional progress events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "identification/form_info.h"
#include "image/dib.h"
#include "image/rect.h"
#include "platform/object_list.h"
#include "platform/stream.h"

namespace kavrin {

// The outcome of an identification.
struct TFormIdentified {
    int32_t FTemplateIndex = 0;
    int32_t FTemplateValue = 0;
    std::string FTemplateName;
    int32_t FXOffset = 0;
    int32_t FYOffset = 0;
    int32_t FXScale = 0;
    int32_t FYScale = 0;
    double FSkew = 0.0;
    TRect FContentRect;
    int32_t FOrientation = 0;
    double FConfidence = 0.0;
    double FXRatio = 0.0;
    double FYRatio = 0.0;
};

class TFormIdentifier;

using TDeskewEvent = std::function<void(TFormIdentifier& sender, const TRect& contentRect, double skew)>;
using TMatchEvent =
    std::function<void(TFormIdentifier& sender, int32_t templateIndex, int32_t orientation, double confidence)>;
using TAlignEvent = std::function<void(TFormIdentifier& sender, int32_t xShift, int32_t yShift,
                                       int32_t xScaleDelta, int32_t yScaleDelta)>;

class TFormIdentifier {
public:
    TFormIdentifier() = default;
    ~TFormIdentifier();
    TFormIdentifier(const TFormIdentifier&) = delete;
    TFormIdentifier& operator=(const TFormIdentifier&) = delete;

    int32_t GetTemplateCount() const { return FTemplates.Count(); }
    int32_t GetResultCount() const { return FResults.Count(); }
    TFormInfo& GetTemplate(int32_t index) const { return FTemplates.Get(index); }
    TFormIdentified& GetResult(int32_t index) const { return FResults.Get(index); }

    void DeleteTemplate(int32_t index);
    void ClearTemplates();
    void ClearResults();

    void AddTemplateFromFile(const std::string& fileName, int32_t pageIndex, const std::string& name,
                             int32_t value, bool deskew);
    void AddTemplateFromStream(TStream& stream, int32_t pageIndex, const std::string& name, int32_t value,
                               bool deskew);
    void AddTemplate(const TDIB& dib, const std::string& name, int32_t value, bool deskew);

    // -1, 0, 1 by confidence; a NaN on either side compares as less.
    static int CompareResults(const TFormIdentified& first, const TFormIdentified& second);

    // The template set file.
    void LoadFromStream(TStream& stream);
    void LoadFromFile(const std::string& fileName);
    void SaveToStream(TStream& stream) const;
    void SaveToFile(const std::string& fileName) const;

    // Identifies the page dib; leaves at most one result.
    void Identify(const TDIB& dib);

    bool FFindOffsets = false;
    bool FFindScale = false;
    bool FAllowRotation = false;
    TDeskewEvent FOnDeskew;
    TMatchEvent FOnMatch;
    TAlignEvent FOnAlign;

private:
    TObjectList<TFormInfo> FTemplates;
    TObjectList<TFormIdentified> FResults;

    friend class TFormIdentifierAccess;
};

}  // namespace kavrin

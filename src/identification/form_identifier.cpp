#include "identification/form_identifier.h"

#include <cmath>

#include "image/readers/load.h"

namespace kavrin {

namespace {
// Templates are measured at this resolution whatever their source.
constexpr int32_t kTargetDpi = 300;
}  // namespace

TFormIdentifier::~TFormIdentifier() {
    ClearTemplates();
    ClearResults();
}

void TFormIdentifier::DeleteTemplate(int32_t index) { FTemplates.Delete(index); }

void TFormIdentifier::ClearTemplates() { FTemplates.Clear(); }

void TFormIdentifier::ClearResults() { FResults.Clear(); }

void TFormIdentifier::AddTemplateFromFile(const std::string& fileName, int32_t pageIndex, const std::string& name,
                                          int32_t value, bool deskew) {
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    AddTemplateFromStream(file, pageIndex, name, value, deskew);
}

void TFormIdentifier::AddTemplateFromStream(TStream& stream, int32_t pageIndex, const std::string& name,
                                            int32_t value, bool deskew) {
    TDIB dib;
    kavrin::LoadFromStream(dib, stream, pageIndex);
    AddTemplate(dib, name, value, deskew);
}

void TFormIdentifier::AddTemplate(const TDIB& dib, const std::string& name, int32_t value, bool deskew) {
    // The features are computed on a working copy of their own; the image
    // itself is only read.
    auto info = std::make_unique<TFormInfo>();
    info->FName = name;
    info->FValue = value;
    double skew = 0.0;
    TRect rect;
    // A template whose features cannot be computed is not kept: the set
    // stays as it was before the add.
    info->ComputeFeatures(dib, kTargetDpi, kTargetDpi, deskew, skew, rect);
    FTemplates.Add(std::move(info));
}

int TFormIdentifier::CompareResults(const TFormIdentified& first, const TFormIdentified& second) {
    if (std::isnan(first.FConfidence) || std::isnan(second.FConfidence)) return -1;
    if (first.FConfidence < second.FConfidence) return -1;
    if (first.FConfidence > second.FConfidence) return 1;
    return 0;
}

}  // namespace kavrin

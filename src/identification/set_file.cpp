#include "identification/form_identifier.h"

namespace kavrin {

void TFormIdentifier::LoadFromStream(TStream&) { RaiseError("Template set files are not available"); }

void TFormIdentifier::LoadFromFile(const std::string& fileName) {
    TFileStream f(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(f);
}

void TFormIdentifier::SaveToStream(TStream&) const { RaiseError("Template set files are not available"); }

void TFormIdentifier::SaveToFile(const std::string& fileName) const {
    TFileStream f(fileName, fmCreate);
    SaveToStream(f);
}

}  // namespace kavrin

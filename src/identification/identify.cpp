#include "identification/form_identifier.h"

namespace kavrin {

void TFormIdentifier::Identify(const TDIB&) {
    ClearResults();
    RaiseError("Identification is not available");
}

}  // namespace kavrin

#include "identification/form_info.h"

namespace kavrin {

void TFormInfo::ComputeFeatures(const TDIB&, int32_t, int32_t, bool, double&, TRect&) {
    RaiseError("Template features are not available");
}

}  // namespace kavrin

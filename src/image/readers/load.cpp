#include "image/readers/load.h"

namespace kavrin {

int32_t LoadFromStream(TDIB&, TStream&, int32_t) { RaiseError("Invalid file format !"); }

int32_t LoadFromFile(TDIB& dib, const std::string& fileName, int32_t index) {
    TFileStream f(fileName, fmOpenRead | fmShareExclusive);
    return LoadFromStream(dib, f, index);
}

}  // namespace kavrin

#pragma once

#include "image/dib.h"
#include "platform/stream.h"

namespace kavrin {

// Reads a BMP file from the stream's current position into the image.
void LoadBMPFromStream(TDIB& dib, TStream& stream);

}  // namespace kavrin

#pragma once

#include "image/dib.h"
#include "platform/stream.h"

namespace kavrin {

// Reads a PNG file from the stream's current position into the image.
void LoadPNGFromStream(TDIB& dib, TStream& stream);

}  // namespace kavrin

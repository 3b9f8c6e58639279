#pragma once

#include "image/dib.h"
#include "platform/stream.h"

namespace kavrin {

// Reads a GIF file from the stream's current position into the image.
void LoadGIFFromStream(TDIB& dib, TStream& stream);

}  // namespace kavrin

// JPEG input over libjpeg: grey files become 8-bit images on the grey
// ramp, all others 24-bit images; the resolution comes from the JFIF
// density.
#pragma once

#include <cstdint>

#include "image/dib.h"
#include "platform/stream.h"

namespace kavrin {

// Decodes the JPEG at the stream's current position and replaces the
// object's image. libjpeg's errors are raised with libjpeg's own message.
void LoadJPEG(TDIB& dib, TStream& stream);
void LoadJPEGFromStream(TDIB& dib, TStream& stream);

// Exchanges the first and third byte of each 3-byte group in the first
// count bytes of buffer (count / 3 groups).
void SwapRedBlue(uint8_t* buffer, uint32_t count);

}  // namespace kavrin

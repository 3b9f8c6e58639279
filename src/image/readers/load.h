// Reading image files: the format is told by the stream's first bytes
// (BMP, TIFF, PNG, GIF, JPEG, PDF in that order) and the matching reader
// fills the image. The result is a type code: low 16 bits the file type
// (1 TIFF, 2 BMP, 3 JPEG, 4 PNG, 5 PDF, 6 GIF), high 16 bits a compression
// kind.
#pragma once

#include <cstdint>
#include <string>

#include "image/dib.h"
#include "platform/stream.h"

namespace kavrin {

// Reads the image at the stream's current position; index picks the page
// of a TIFF file or the embedded image of a PDF document.
int32_t LoadFromStream(TDIB& dib, TStream& stream, int32_t index);

// Opens the file with exclusive access and reads it with LoadFromStream.
int32_t LoadFromFile(TDIB& dib, const std::string& fileName, int32_t index);

}  // namespace kavrin

// Reading image files: the format is told by the stream's first bytes
// (BMP, TIFF, PNG, GIF, JPEG, PDF in that order) and the matching reader
// fills the image. The result is a type code: low 16 bits the file type
// (1 TIFF, 2 BMP, 3 JPEG, 4 PNG, 5 PDF, 6 GIF), high 16 bits a compression
// kind (TIFF: the reader's kind masked to 7 bits; JPEG: always 7).
#pragma once

#include <cstdint>
#include <string>

#include "image/dib.h"
#include "platform/stream.h"

namespace kavrin {

inline constexpr int32_t kTypeTIFF = 1;
inline constexpr int32_t kTypeBMP = 2;
inline constexpr int32_t kTypeJPEG = 3;
inline constexpr int32_t kTypePNG = 4;
inline constexpr int32_t kTypePDF = 5;
inline constexpr int32_t kTypeGIF = 6;

// Reads the image at the stream's current position; index picks the page
// of a TIFF file or the embedded image of a PDF document. Raises
// "Invalid file format !" when no signature matches.
int32_t LoadFromStream(TDIB& dib, TStream& stream, int32_t index);

// Opens the file read-only with exclusive access, reads it with
// LoadFromStream and closes it again on every path.
int32_t LoadFromFile(TDIB& dib, const std::string& fileName, int32_t index);

// Signature tests. Each reads from the current position, compares only
// bytes the stream really delivered, and sets the position back.
bool IsBMPStream(TStream& stream);
bool IsTIFFStream(TStream& stream);
bool IsPNGStream(TStream& stream);
bool IsGIFStream(TStream& stream);
bool IsJPEGStream(TStream& stream);
bool IsPDFStream(TStream& stream);

}  // namespace kavrin

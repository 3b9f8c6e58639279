// Reading an image embedded in a PDF document.
//
// A PDF is taken as a container of scanned images, one per page: image n
// (counted from 0) is taken to lie on page n. The PDF kit extracts the image
// as a TIFF or BMP file, the ordinary readers load it, and the image is then
// put the way the page shows it: polarity from the Decode array, the page's
// own rotation, portrait or landscape like the page, and a resolution from
// the page size when the image stores none.
#pragma once

#include <cstdint>

#include "image/dib.h"
#include "platform/stream.h"

namespace kavrin {

// Loads image `index` of the PDF document in `stream` into `dib`. Returns
// the number of images found in the document. An index outside the
// document's images loads nothing and raises nothing: `dib` keeps what it
// had.
int32_t LoadPdfImage(TStream& stream, TDIB& dib, int32_t index);

}  // namespace kavrin

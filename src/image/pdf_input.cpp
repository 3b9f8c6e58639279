#include "image/pdf_input.h"

#include "image/canvas.h"
#include "image/readers/load.h"
#include "image/threshold.h"
#include "platform/pdf_kit.h"
#include "platform/rounding.h"

namespace kavrin {

namespace {

constexpr double kPointsPerInch = 72.0;

// Pixels over inches, rounded to nearest-even. A page of no extent gives an
// infinite quotient, which rounds to the indefinite value whose low 32 bits
// are 0: no resolution.
int32_t ResolutionFromPage(uint32_t pixels, double points) {
    return Round32(static_cast<double>(pixels) / (points / kPointsPerInch));
}

}  // namespace

int32_t LoadPdfImage(TStream& stream, TDIB& dib, int32_t index) {
    TPdfKit kit;
    kit.LoadFromStream(stream);
    const int32_t found = kit.FindImages();
    if (index < 0 || index >= kit.ImageCount()) return found;

    const int32_t number = index + 1;  // the kit counts images and pages from 1
    kit.SelectImage(kit.ImageID(number));
    {
        TMemoryStream file;
        kit.SaveImageToStream(file);
        file.SetPosition(0);
        LoadFromStream(dib, file, 0);
    }

    // 1-bit images keep their stored bits; a Decode array that inverts them
    // is applied here.
    if (dib.PixelFormat() == pf1bit && kit.ReverseImage(0) == 1) Negate(dib);

    // The page's own rotation. Rotate is clockwise on the page, so the image
    // turns back against it.
    kit.SelectPage(number);
    switch (kit.PageRotation()) {
        case 90: RotateCounterClockwise(dib); break;
        case 180: Rotate180(dib); break;
        case 270: RotateClockwise(dib); break;
        default: break;
    }

    // An image that is portrait on a landscape page (or the reverse) was
    // placed turned: one more quarter turn makes it follow the page.
    const double pageWidth = kit.PageWidth();
    const double pageHeight = kit.PageHeight();
    {
        const uint32_t w = dib.GetWidth();
        const uint32_t h = dib.GetHeight();
        if ((w < h && pageWidth > pageHeight) || (w > h && pageHeight > pageWidth)) RotateCounterClockwise(dib);
    }

    const int32_t xRes = kit.ImageHorizontalResolution();
    const int32_t yRes = kit.ImageVerticalResolution();
    dib.SetXResolution(xRes);
    dib.SetYResolution(yRes);
    if (xRes == 0 || yRes == 0) {
        kit.SelectPage(number);
        dib.SetXResolution(ResolutionFromPage(dib.GetWidth(), kit.PageWidth()));
        dib.SetYResolution(ResolutionFromPage(dib.GetHeight(), kit.PageHeight()));
    }
    return found;
}

}  // namespace kavrin

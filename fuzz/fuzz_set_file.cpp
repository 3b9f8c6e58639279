// Any bytes as a template set file; a set that loads is then used to
// identify a small synthetic page.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "identification/form_identifier.h"
#include "image/dib.h"
#include "platform/error.h"
#include "platform/stream.h"

namespace {

// A 1-bit 300-dpi page with a few black bars.
std::unique_ptr<kavrin::TDIB> MakePage() {
    auto page = std::make_unique<kavrin::TDIB>();
    page->CreateDIB(600, 780, kavrin::pf1bit, 300, 300);
    page->FillWhite();
    for (int32_t y = 100; y < 700; y += 60)
        for (int32_t x = 80; x < 500; ++x)
            for (int32_t t = 0; t < 8; ++t) page->SetPixel(x, y + t, 0);
    return page;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::unique_ptr<kavrin::TDIB> page = MakePage();
    kavrin::TMemoryStream stream(data, size);
    kavrin::TFormIdentifier set;
    try {
        set.LoadFromStream(stream);
        set.FAllowRotation = (size & 1) != 0;
        set.FFindOffsets = (size & 2) != 0;
        set.FFindScale = (size & 4) != 0;
        set.Identify(*page);
    } catch (const kavrin::EKavrin&) {
    }
    return 0;
}

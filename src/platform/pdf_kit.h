// TPdfKit: the small PDF toolkit the PDF input stands on.
//
// kavrin takes a PDF as a container of scanned images, one per page. The kit
// parses a document (qpdf), lists the image XObjects of its pages, and hands
// one of them out as an ordinary image file that the image readers already
// understand:
//   - CCITT-coded images as a TIFF file that carries the coded data and the
//     stream's parameters in its tags, so the TIFF reader does the decoding;
//   - every other image as a BMP file, decoded here (Flate, LZW, RunLength,
//     ASCIIHex/85 through qpdf, DCT through libjpeg, JBIG2 through jbig2dec,
//     JPX through openjpeg).
// Since the kit only ever writes TIFF or BMP, reading what it extracts can
// never come back into the PDF path.
//
// Numbering follows the toolkit convention the PDF input was written
// against: images and pages count from 1, an image is addressed through a
// handle (ImageID), and a fresh kit holds a blank one-page document until a
// document is loaded.
//
// Every size read from the file is bounded before anything is allocated;
// failures are EKavrin with an English message.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/stream.h"

namespace kavrin {

class TPdfKit {
public:
    TPdfKit();
    ~TPdfKit();
    TPdfKit(const TPdfKit&) = delete;
    TPdfKit& operator=(const TPdfKit&) = delete;

    // Parses the document from the stream's current position to its end and
    // selects it. 1 on success; 0 when the bytes are no document qpdf can
    // open, leaving the blank document selected. A document that needs a
    // password raises.
    int32_t LoadFromStream(TStream& stream);

    // Collects the image XObjects of every page of the selected document
    // (searching form XObjects within a page's resources), page by page,
    // each image once. Returns how many were added.
    int32_t FindImages();
    int32_t ImageCount() const;
    // Handle of image n (1-based); 0 when there is no such image.
    int32_t ImageID(int32_t n) const;
    // Makes the image with that handle the selected one; 1 on success.
    int32_t SelectImage(int32_t id);

    // Writes the selected image as a complete TIFF (CCITT) or BMP file.
    // Returns 1; raises when there is no selected image or it cannot be
    // decoded.
    int32_t SaveImageToStream(TStream& stream);

    // 1 when the selected image's Decode array inverts its samples (every
    // pair [1 0]); the array is then flipped in the kit's in-memory copy of
    // the document (the file is never written). 0 otherwise.
    int32_t ReverseImage(int32_t reset);

    // Makes page n (1-based) current; 0 and no change without such a page.
    int32_t SelectPage(int32_t n);
    // The Rotate entry of the current page's own dictionary; 0 without one.
    int32_t PageRotation() const;
    // Current page's MediaBox size in points (inherited from the page tree
    // when the page has none of its own).
    double PageWidth() const;
    double PageHeight() const;

    // Resolution stored with the selected image: always 0 for images found
    // in a document, which carries none.
    int32_t ImageHorizontalResolution() const;
    int32_t ImageVerticalResolution() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace kavrin

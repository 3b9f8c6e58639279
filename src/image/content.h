// The paper inside a dark scanner border: whether an image has such a
// border, the rectangle of the paper, and the crop to it.
#pragma once

#include <cstdint>

#include "image/dib.h"
#include "image/rect.h"

namespace kavrin {

// True when more than half of the visits round the image's frame (each
// corner visited twice) find the black value.
bool HasDarkBorder(const TDIB& dib);

// The paper rectangle: on each side the first run of more than Tolerance
// lines whose paper pixels exceed Round(length * Percent / 100). A negative
// Tolerance stands for 1/25 inch. Depths other than 1, 8 and 24 bits give
// the whole image. The image is not changed.
void FindContentRect(const TDIB& dib, int32_t Tolerance, TRect& Rect, double Percent);

// FindContentRect with Tolerance 0, then a crop to the rectangle when it is
// more than one column wide and one row high. Rect returns the rectangle
// found either way.
void CropToContent(TDIB& dib, TRect& Rect, float Percent);

// The per-depth rectangle builders and edge searches. 1-bit paper pixels
// are those equal to Value; 8-bit paper bytes and 24-bit paper luminances
// lie in Low..High.
void FindContentRect1(const TDIB& dib, int32_t Value, int32_t Tolerance, double Percent, TRect& Rect);
void FindContentRect8(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance, TRect& Rect);
void FindContentRect24(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance, TRect& Rect);

int32_t FindLeftEdge1(const TDIB& dib, int32_t Value, int32_t Tolerance, double Percent);
int32_t FindRightEdge1(const TDIB& dib, int32_t Value, int32_t Tolerance, double Percent);
int32_t FindTopEdge1(const TDIB& dib, int32_t Value, int32_t Tolerance, double Percent);
int32_t FindBottomEdge1(const TDIB& dib, int32_t Value, int32_t Tolerance, double Percent);

int32_t FindLeftEdge8(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance);
int32_t FindRightEdge8(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance);
int32_t FindTopEdge8(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance);
int32_t FindBottomEdge8(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance);

int32_t FindLeftEdge24(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance);
int32_t FindRightEdge24(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance);
int32_t FindTopEdge24(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance);
int32_t FindBottomEdge24(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance);

// Lines of an 8-bit (24-bit) image whose byte (luminance) lies in Low..High.
int32_t CountColumnInRange8(const TDIB& dib, int32_t Column, int32_t Low, int32_t High);
int32_t CountRowInRange8(const TDIB& dib, int32_t Row, int32_t Low, int32_t High);
int32_t CountColumnInRange24(const TDIB& dib, int32_t Column, int32_t Low, int32_t High);
int32_t CountRowInRange24(const TDIB& dib, int32_t Row, int32_t Low, int32_t High);

}  // namespace kavrin

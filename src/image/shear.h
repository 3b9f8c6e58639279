// Small rotations by two shears, and deskewing with them.
#pragma once

#include <cstdint>

#include "image/dib.h"

namespace kavrin {

// Angle1 drives the horizontal shear (rows slide sideways) and Angle2 the
// vertical one (columns slide up or down), both in degrees. Smooth blends
// each moved pixel from its two nearest sources (1-, 8- and 24-bit images;
// other depths are left unchanged); without it pixels move whole positions
// by Angle1 alone. Enlarge grows the canvas so the turned content fits.
void ShearRotate(TDIB& dib, bool WhiteFill, bool Smooth, double Angle1, double Angle2, bool Enlarge);
void ShearRotateSimple(TDIB& dib, bool WhiteFill, bool Enlarge, double Angle);
void ShearRotate1Smooth(TDIB& dib, bool WhiteFill, bool Enlarge, double Angle1, double Angle2);
void ShearRotate8Smooth(TDIB& dib, bool WhiteFill, bool Enlarge, double Angle1, double Angle2);
void ShearRotate24Smooth(TDIB& dib, bool WhiteFill, bool Enlarge, double Angle1, double Angle2);

// Byte-wise Round(c1 * w1 + c2 * w2) over bytes 0..2; byte 3 is 0.
uint32_t BlendColors(uint32_t Color1, uint32_t Color2, double Weight1, double Weight2);

// Measures the skew within MaxAngle, shears it out of the image (same
// canvas) and returns it in degrees.
double AutoDeskew(TDIB& dib, bool WhiteFill, bool Smooth, double MaxAngle);

}  // namespace kavrin

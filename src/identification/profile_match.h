// Profile statistics and profile matching.
//
// A projection profile (a global memory block of 64-bit black-pixel counts,
// one per row or column) is summarised by the central moments of the
// positions it weighs, and two pairs of row and column profiles are aligned
// over a range of shifts and length changes into one mismatch score.
#pragma once

#include <cstdint>

#include "kavrin.h"
#include "platform/extended.h"

namespace kavrin {

// A projection profile seen as a distribution of positions: its variance and
// its third and fourth central moments.
struct TProfileMoments {
    Extended Variance = 0.0L;
    Extended Moment3 = 0.0L;
    Extended Moment4 = 0.0L;
};

inline int32_t IntMax(int32_t a, int32_t b) { return a > b ? a : b; }
inline int32_t IntMin(int32_t a, int32_t b) { return a < b ? a : b; }

// Variance, third and fourth central moment of the positions 0..n-1 weighted
// by the profile's entries. A profile without ink gives NaN in all three; a
// total above 2147483647 raises "Integer overflow".
void ProfileMoments(HGLOBAL Profile, Extended& Variance, Extended& Moment3, Extended& Moment4);
void ProfileMoments(HGLOBAL Profile, TProfileMoments& Moments);

// Aligns the candidate's column profile with the reference's (pair X) and
// the row profiles likewise (pair Y) over shifts -MaxShift..MaxShift and
// length changes -MaxScale..MaxScale of the candidate, and returns the
// mismatch score (0 for identical profiles; NaN or infinite for profiles
// without ink). A negative limit asks for the default range of that axis.
// The outputs get the winning shift and length change of each pair.
double MatchProfiles(HGLOBAL RefRows, HGLOBAL RefColumns, HGLOBAL CandRows, HGLOBAL CandColumns,
                     int32_t& XShift, int32_t& YShift, int32_t& XScaleDelta, int32_t& YScaleDelta,
                     int32_t MaxXShift, int32_t MaxYShift, int32_t MaxXScale, int32_t MaxYScale);

// The same, for a caller that only wants scores strictly below Cutoff: as
// soon as the score is certain not to fall below Cutoff the search stops and
// +infinity is returned (the outputs are then meaningless). A score below
// Cutoff is returned exactly as MatchProfiles gives it, with its outputs.
double MatchProfiles(HGLOBAL RefRows, HGLOBAL RefColumns, HGLOBAL CandRows, HGLOBAL CandColumns,
                     int32_t& XShift, int32_t& YShift, int32_t& XScaleDelta, int32_t& YScaleDelta,
                     int32_t MaxXShift, int32_t MaxYShift, int32_t MaxXScale, int32_t MaxYScale,
                     double Cutoff);

// For tests: true makes the matching use its portable sum kernels instead of
// the ones chosen for this processor, false goes back to those. Not for use
// while another thread matches.
void UsePortableMatchKernels(bool portable);

// The confidence (0..100, two decimals) that a match score stands for: 100
// minus the score, rounded to hundredths; NaN and anything below 0 give 0.
double ScoreConfidence(double score);

}  // namespace kavrin

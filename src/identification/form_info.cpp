// Template features.
//
// A form is recognised by where its ink lies: the black pixels per row and
// per column (projection profiles). The image is first made comparable with
// any other scan of the same form: binarised at Otsu's level, straightened,
// and cut out of a dark scanner border when it has one. The profiles at the
// image's own resolution serve the final registration (offsets and scale in
// page pixels). For ranking and matching, the image is brought to a common
// resolution and reduced 8 to 1, which makes profiles short and tolerant of
// small differences in stroke and position; the moments of these reduced
// profiles give the quick first-stage distance.
//
// Turned pages need no second computation: a half turn reverses both
// profiles, a quarter turn exchanges rows and columns with one of them
// reversed. Reversed copies of all four profiles and the moments of the
// reversed reduced profiles are kept, and the orientation getters pick among
// the stored values.
#include "identification/form_info.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "image/content.h"
#include "image/conversion.h"
#include "image/profile.h"
#include "image/resample.h"
#include "image/shear.h"
#include "image/threshold.h"
#include "platform/checked.h"

namespace kavrin {
namespace {

// The deskew looks for skew up to this angle (degrees) either way.
constexpr double kMaxSkewDegrees = 5.0;
// Share of paper pixels (percent) a line needs to count as paper when the
// content inside a dark border is looked for.
constexpr float kContentPercent = 5.0f;
// Profiles sample every line.
constexpr double kEveryLine = 1.0;

// A new zero-filled block of size bytes.
GlobalBlock NewBlock(size_t size) {
    GlobalBlock b(::GlobalAlloc(GHND, size));
    if (!b) RaiseLastOSError();
    return b;
}

size_t BlockSize(const GlobalBlock& b) { return b ? ::GlobalSize(b.get()) : 0; }

// target := source with its 64-bit entries in reverse order; bytes past the
// last whole entry stay zero.
void Reverse(const GlobalBlock& source, GlobalBlock& target) {
    target.reset();
    const size_t size = BlockSize(source);
    target = NewBlock(size);
    const size_t n = size / sizeof(int64_t);
    if (n == 0) return;
    GlobalLockGuard src(source.get());
    GlobalLockGuard dst(target.get());
    const auto* s = static_cast<const int64_t*>(src.data());
    auto* d = static_cast<int64_t*>(dst.data());
    for (size_t i = 0; i < n; ++i) d[i] = s[n - 1 - i];
}

// A byte-for-byte copy of source (a zero-length block for an empty slot).
GlobalBlock CopyBlock(const GlobalBlock& source) {
    const size_t size = BlockSize(source);
    GlobalBlock copy = NewBlock(size);
    if (size > 0) {
        GlobalLockGuard src(source.get());
        GlobalLockGuard dst(copy.get());
        std::memcpy(dst.data(), src.data(), size);
    }
    return copy;
}

// The angle reduced once into 0..360 and checked.
int32_t NormalisedAngle(int32_t angle) {
    if (angle > 360)
        angle -= 360;
    else if (angle < 0)
        angle += 360;
    if (angle != 0 && angle != 90 && angle != 180 && angle != 270) RaiseError("Invalid orientation !");
    return angle;
}

// Picks the entry for 0, 90, 180 or 270 degrees.
template <typename T>
const T& ByAngle(int32_t angle, const T& a0, const T& a90, const T& a180, const T& a270) {
    switch (NormalisedAngle(angle)) {
        case 0: return a0;
        case 90: return a90;
        case 180: return a180;
        default: return a270;
    }
}

}  // namespace

void TFormInfo::ComputeFeatures(const TDIB& dib, int32_t xDpi, int32_t yDpi, bool deskew, double& skew,
                                TRect& rect) {
    // 1-3. A bilevel working copy; the source resolution is recorded before
    // the copy is resampled. A colour page is binarised straight from its
    // rows, without a copy of it or a grey page in between.
    std::unique_ptr<TDIB> work;
    if (dib.PixelFormat() == pf24bit && !dib.Empty()) {
        work = OtsuBinaryFrom24(dib);
    } else {
        work.reset(dib.Duplicate());
        if (work->PixelFormat() != pf1bit) {
            SetPixelFormat(*work, pf8bit);
            Threshold(*work, tmOtsu, true, 0, 255);
        }
    }
    FXResolution = work->GetXResolution();
    FYResolution = work->GetYResolution();

    // 4. Without a deskew the content is the whole image. An image without
    // columns or rows cannot be measured.
    skew = 0.0;
    rect = TRect{0, 0, static_cast<int32_t>(CheckedSub<uint32_t>(work->GetWidth(), 1)),
                 static_cast<int32_t>(CheckedSub<uint32_t>(work->GetHeight(), 1))};

    // 5. Straighten; a dark scanner border is filled with black where the
    // shears uncover the canvas, and cut away afterwards.
    if (deskew) {
        const bool dark = HasDarkBorder(*work);
        skew = AutoDeskew(*work, !dark, true, kMaxSkewDegrees);
        if (dark) {
            TRect content;
            CropToContent(*work, content, kContentPercent);
            rect = content;
        }
    }

    // 6-7. Profiles at the image's own resolution; the padding bits must not
    // count as ink.
    work->FillRowPadding();
    FFullRowProfile = HorizontalProjection(*work, false, kEveryLine);
    FFullColumnProfile = VerticalProjection(*work, false, kEveryLine);

    // 8. Ink density in percent of the processed image.
    const uint32_t width = work->GetWidth();
    const uint32_t height = work->GetHeight();
    int64_t black = 0;
    {
        GlobalLockGuard rows(FFullRowProfile.get());
        const auto* p = static_cast<const int64_t*>(rows.data());
        const size_t n = std::min<size_t>(BlockSize(FFullRowProfile) / sizeof(int64_t), height);
        for (size_t y = 0; y < n; ++y) black = CheckedAdd(black, p[y]);
    }
    const uint32_t area = CheckedMul(width, height);
    FInkDensity = static_cast<double>(CheckedMul<int64_t>(black, 100)) / static_cast<double>(area);

    // 9-11. Common resolution, 8-to-1 reduction, reduced profiles.
    ChangeResolution(*work, xDpi, yDpi, false);
    std::unique_ptr<TDIB> reduced = ReduceBy8(*work);
    FRowProfile = HorizontalProjection(*reduced, false, kEveryLine);
    FColumnProfile = VerticalProjection(*reduced, false, kEveryLine);

    // 12-13. Reversed copies and all four moment records.
    BuildReversedProfiles();
    ProfileMoments(FRowProfile.get(), FRowMoments);
    ProfileMoments(FColumnProfile.get(), FColumnMoments);
    ProfileMoments(FRowProfileReversed.get(), FRowMomentsReversed);
    ProfileMoments(FColumnProfileReversed.get(), FColumnMomentsReversed);
}

void TFormInfo::BuildReversedProfiles() {
    Reverse(FFullRowProfile, FFullRowProfileReversed);
    Reverse(FFullColumnProfile, FFullColumnProfileReversed);
    Reverse(FRowProfile, FRowProfileReversed);
    Reverse(FColumnProfile, FColumnProfileReversed);
}

void TFormInfo::Clear() {
    FValue = 0;
    FXResolution = 0;
    FYResolution = 0;
    FName.clear();
    FRowMoments = TProfileMoments{};
    FColumnMoments = TProfileMoments{};
    for (GlobalBlock* slot : {&FRowProfile, &FColumnProfile, &FFullRowProfile, &FFullColumnProfile,
                              &FRowProfileReversed, &FColumnProfileReversed, &FFullRowProfileReversed,
                              &FFullColumnProfileReversed})
        slot->reset();
}

void TFormInfo::Assign(const TFormInfo& source) {
    if (&source == this) return;
    Clear();
    FValue = source.FValue;
    FName = source.FName;
    FXResolution = source.FXResolution;
    FYResolution = source.FYResolution;
    FRowMoments = source.FRowMoments;
    FColumnMoments = source.FColumnMoments;
    FRowMomentsReversed = source.FRowMomentsReversed;
    FColumnMomentsReversed = source.FColumnMomentsReversed;
    // A copy is a whole template, ink density included.
    FInkDensity = source.FInkDensity;
    FRowProfile = CopyBlock(source.FRowProfile);
    FColumnProfile = CopyBlock(source.FColumnProfile);
    FFullRowProfile = CopyBlock(source.FFullRowProfile);
    FFullColumnProfile = CopyBlock(source.FFullColumnProfile);
    FRowProfileReversed = CopyBlock(source.FRowProfileReversed);
    FColumnProfileReversed = CopyBlock(source.FColumnProfileReversed);
    FFullRowProfileReversed = CopyBlock(source.FFullRowProfileReversed);
    FFullColumnProfileReversed = CopyBlock(source.FFullColumnProfileReversed);
}

void TFormInfo::GetRowMoments(int32_t angle, TProfileMoments& moments) const {
    moments = ByAngle(angle, FRowMoments, FColumnMomentsReversed, FRowMomentsReversed, FColumnMoments);
}

void TFormInfo::GetColumnMoments(int32_t angle, TProfileMoments& moments) const {
    moments = ByAngle(angle, FColumnMoments, FRowMoments, FColumnMomentsReversed, FRowMomentsReversed);
}

HGLOBAL TFormInfo::GetRowProfile(int32_t angle) const {
    return ByAngle(angle, FRowProfile, FColumnProfileReversed, FRowProfileReversed, FColumnProfile).get();
}

HGLOBAL TFormInfo::GetColumnProfile(int32_t angle) const {
    return ByAngle(angle, FColumnProfile, FRowProfile, FColumnProfileReversed, FRowProfileReversed).get();
}

HGLOBAL TFormInfo::GetFullRowProfile(int32_t angle) const {
    return ByAngle(angle, FFullRowProfile, FFullColumnProfileReversed, FFullRowProfileReversed,
                   FFullColumnProfile)
        .get();
}

HGLOBAL TFormInfo::GetFullColumnProfile(int32_t angle) const {
    return ByAngle(angle, FFullColumnProfile, FFullRowProfile, FFullColumnProfileReversed,
                   FFullRowProfileReversed)
        .get();
}

}  // namespace kavrin

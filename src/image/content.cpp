// Content rectangle inside a dark border.
//
// A page scanned on a dark background carries a dark frame. Each side's
// edge is found by scanning lines inwards from that side and counting the
// paper pixels of every line: a line with more than MinCount paper pixels
// (Percent of its length) is a paper line, any other a border line. The
// edge is the first line of the first run of more than Tolerance paper
// lines, so specks of paper in the border are passed over. Every scan stops
// there, so only the border and a few lines beyond it are counted.
//
// One scan routine serves every side and depth; the depth only decides how
// a line's paper pixels are counted.
#include "image/content.h"

#include "image/histogram.h"
#include "image/profile.h"
#include "image/shift_crop.h"
#include "platform/checked.h"
#include "platform/rounding.h"

namespace kavrin {
namespace {

// A negative tolerance stands for 1/25 inch.
constexpr double kDefaultToleranceDivisor = 25.0;
// Luminance range of paper in a 24-bit image.
constexpr int32_t kPaperLuminanceLow = 128;
constexpr int32_t kPaperLuminanceHigh = 255;

// The four scan directions. Left and Right walk columns, Top and Bottom walk rows, and Left and
// Top scan from index 0 upward.
enum class TSide { Left, Right, Top, Bottom };

bool IsColumnSide(TSide side) { return side == TSide::Left || side == TSide::Right; }

// Width - 1 and Height - 1 in unsigned checked arithmetic: an image without
// columns or rows has no lines to scan.
void CheckExtent(const TDIB& dib) {
    // Only the check matters here; both differences are discarded.
    CheckedSub<uint32_t>(dib.GetWidth(), 1);
    CheckedSub<uint32_t>(dib.GetHeight(), 1);
}

// The shared scan. paper(i) returns the paper count of line i, which is a column index for Left
// and Right and a row index for Top and Bottom; the walk starts at the side and moves inwards.
template <typename PaperCount>
int32_t FindEdge(const TDIB& dib, TSide side, int32_t tolerance, double percent, PaperCount&& paper) {
    CheckExtent(dib);
    const bool columns = IsColumnSide(side);
    const uint32_t lines = columns ? dib.GetWidth() : dib.GetHeight();
    const uint32_t length = columns ? dib.GetHeight() : dib.GetWidth();
    const int64_t minCount = Round(static_cast<double>(length) * percent / 100.0);
    // A negative tolerance comes from the resolution across the scan direction: 300 dpi gives
    // Round32(300 / 25) = 12, so 13 paper lines in a row are needed.
    if (tolerance < 0) {
        const int32_t dpi = columns ? dib.GetXResolution() : dib.GetYResolution();
        tolerance = Round32(dpi / kDefaultToleranceDivisor);
    }
    const bool forward = side == TSide::Left || side == TSide::Top;
    // The search starts at the outermost line, so a side whose first lines are already paper keeps
    // the image's own edge.
    int32_t result = forward ? 0 : static_cast<int32_t>(lines - 1);
    int32_t run = 0;
    for (uint32_t step = 0; step < lines; ++step) {
        // Backward sides map step 0 to the last line, so i runs from lines - 1 down to 0.
        const int32_t i = static_cast<int32_t>(forward ? step : lines - 1 - step);
        // The count is widened to 64 bits, so int32_t counts (8 and 24 bits) and int64_t counts (1
        // bit) compare with minCount alike.
        if (int64_t{paper(i)} > minCount) {
            run = CheckedAdd(run, 1);
            if (run > tolerance) break;
        } else {
            // Each border line moves the candidate edge one line inwards past itself and resets
            // the run, so paper specks no longer than the tolerance are absorbed. If no run ever
            // exceeds the tolerance, the result stays one line inside the last border line found.
            result = forward ? CheckedAdd(i, 1) : CheckedSub(i, 1);
            run = 0;
        }
    }
    return result;
}

// CountColumnBits and CountRowBits give the set bits of a line. When value is 1 those bits are the
// paper; otherwise the paper is the line length minus them. This helper takes tolerance before
// percent, unlike Edge8 and Edge24.
int32_t Edge1(const TDIB& dib, TSide side, int32_t value, int32_t tolerance, double percent) {
    const int64_t width = dib.GetWidth();
    const int64_t height = dib.GetHeight();
    if (IsColumnSide(side))
        return FindEdge(dib, side, tolerance, percent, [&](int32_t x) {
            const int64_t ones = CountColumnBits(dib, x);
            return value == 1 ? ones : height - ones;
        });
    return FindEdge(dib, side, tolerance, percent, [&](int32_t y) {
        const int64_t ones = CountRowBits(dib, y);
        return value == 1 ? ones : width - ones;
    });
}

// The 8-bit and 24-bit helpers take percent before tolerance, matching their public callers, and
// swap the two back into FindEdge's order.
int32_t Edge8(const TDIB& dib, TSide side, int32_t low, int32_t high, double percent, int32_t tolerance) {
    if (IsColumnSide(side))
        return FindEdge(dib, side, tolerance, percent, [&](int32_t x) { return CountColumnInRange8(dib, x, low, high); });
    return FindEdge(dib, side, tolerance, percent, [&](int32_t y) { return CountRowInRange8(dib, y, low, high); });
}

int32_t Edge24(const TDIB& dib, TSide side, int32_t low, int32_t high, double percent, int32_t tolerance) {
    if (IsColumnSide(side))
        return FindEdge(dib, side, tolerance, percent, [&](int32_t x) { return CountColumnInRange24(dib, x, low, high); });
    return FindEdge(dib, side, tolerance, percent, [&](int32_t y) { return CountRowInRange24(dib, y, low, high); });
}

// Both ends are inclusive, so a band with Low equal to High still matches that one value.
inline bool InRange(int32_t v, int32_t low, int32_t high) { return v >= low && v <= high; }

}  // namespace

bool HasDarkBorder(const TDIB& dib) {
    CheckExtent(dib);
    // The frame pixels are compared by value against BlackIndex. Each corner is read twice, once
    // by a row loop and once by a column loop.
    const uint32_t black = dib.BlackIndex();
    const int32_t w = static_cast<int32_t>(dib.GetWidth());
    const int32_t h = static_cast<int32_t>(dib.GetHeight());
    int64_t count = 0;
    for (int32_t x = 0; x < w; ++x) {
        count += dib.GetPixel(x, h - 1) == black;
        count += dib.GetPixel(x, 0) == black;
    }
    for (int32_t y = 0; y < h; ++y) {
        count += dib.GetPixel(0, y) == black;
        count += dib.GetPixel(w - 1, y) == black;
    }
    // The visits number 2w + 2h. A 100 x 50 image makes 300 visits and needs more than 150 black
    // ones.
    return count > int64_t{w} + h;
}

void FindContentRect(const TDIB& dib, int32_t Tolerance, TRect& Rect, double Percent) {
    CheckExtent(dib);
    // The rectangle starts at the full extent, and each depth branch overwrites all four sides.
    Rect = TRect{0, 0, static_cast<int32_t>(dib.GetWidth() - 1), static_cast<int32_t>(dib.GetHeight() - 1)};
    switch (dib.PixelFormat()) {
        case pf1bit:
            // The white index is the paper value handed to Edge1, so a 1-bit image whose white
            // index is 0 counts its clear bits as paper.
            FindContentRect1(dib, static_cast<int32_t>(dib.WhiteIndex()), Tolerance, Percent, Rect);
            break;
        case pf8bit: {
            THistogram histogram{};
            GetHistogram(dib, histogram);
            // An Otsu threshold over the histogram splits dark from light. The paper band is the
            // side that holds the white index: level..255 when white is 255, else 0..level. Both
            // bands include level itself.
            const int32_t level = OtsuLevel(histogram);
            if (dib.WhiteIndex() == 255)
                FindContentRect8(dib, level, 255, Percent, Tolerance, Rect);
            else
                FindContentRect8(dib, 0, level, Percent, Tolerance, Rect);
            break;
        }
        case pf24bit:
            // 24-bit images use the fixed luminance band instead of a histogram.
            FindContentRect24(dib, kPaperLuminanceLow, kPaperLuminanceHigh, Percent, Tolerance, Rect);
            break;
        default: break;
    }
}

void CropToContent(TDIB& dib, TRect& Rect, float Percent) {
    FindContentRect(dib, 0, Rect, static_cast<double>(Percent));
    // The strict comparisons also skip the crop when the edges found have crossed; Rect still
    // reports them.
    if (Rect.Left < Rect.Right && Rect.Top < Rect.Bottom) Crop(dib, Rect);
}

void FindContentRect1(const TDIB& dib, int32_t Value, int32_t Tolerance, double Percent, TRect& Rect) {
    // Each side is searched on its own over the full image, and the four results are not clamped
    // against one another.
    Rect.Left = FindLeftEdge1(dib, Value, Tolerance, Percent);
    Rect.Top = FindTopEdge1(dib, Value, Tolerance, Percent);
    Rect.Right = FindRightEdge1(dib, Value, Tolerance, Percent);
    Rect.Bottom = FindBottomEdge1(dib, Value, Tolerance, Percent);
}

void FindContentRect8(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance, TRect& Rect) {
    Rect.Left = FindLeftEdge8(dib, Low, High, Percent, Tolerance);
    Rect.Top = FindTopEdge8(dib, Low, High, Percent, Tolerance);
    Rect.Right = FindRightEdge8(dib, Low, High, Percent, Tolerance);
    Rect.Bottom = FindBottomEdge8(dib, Low, High, Percent, Tolerance);
}

void FindContentRect24(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance, TRect& Rect) {
    Rect.Left = FindLeftEdge24(dib, Low, High, Percent, Tolerance);
    Rect.Top = FindTopEdge24(dib, Low, High, Percent, Tolerance);
    Rect.Right = FindRightEdge24(dib, Low, High, Percent, Tolerance);
    Rect.Bottom = FindBottomEdge24(dib, Low, High, Percent, Tolerance);
}

// These twelve functions only bind a TSide to the helper for their depth.
int32_t FindLeftEdge1(const TDIB& dib, int32_t Value, int32_t Tolerance, double Percent) {
    return Edge1(dib, TSide::Left, Value, Tolerance, Percent);
}
int32_t FindRightEdge1(const TDIB& dib, int32_t Value, int32_t Tolerance, double Percent) {
    return Edge1(dib, TSide::Right, Value, Tolerance, Percent);
}
int32_t FindTopEdge1(const TDIB& dib, int32_t Value, int32_t Tolerance, double Percent) {
    return Edge1(dib, TSide::Top, Value, Tolerance, Percent);
}
int32_t FindBottomEdge1(const TDIB& dib, int32_t Value, int32_t Tolerance, double Percent) {
    return Edge1(dib, TSide::Bottom, Value, Tolerance, Percent);
}

int32_t FindLeftEdge8(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance) {
    return Edge8(dib, TSide::Left, Low, High, Percent, Tolerance);
}
int32_t FindRightEdge8(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance) {
    return Edge8(dib, TSide::Right, Low, High, Percent, Tolerance);
}
int32_t FindTopEdge8(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance) {
    return Edge8(dib, TSide::Top, Low, High, Percent, Tolerance);
}
int32_t FindBottomEdge8(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance) {
    return Edge8(dib, TSide::Bottom, Low, High, Percent, Tolerance);
}

int32_t FindLeftEdge24(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance) {
    return Edge24(dib, TSide::Left, Low, High, Percent, Tolerance);
}
int32_t FindRightEdge24(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance) {
    return Edge24(dib, TSide::Right, Low, High, Percent, Tolerance);
}
int32_t FindTopEdge24(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance) {
    return Edge24(dib, TSide::Top, Low, High, Percent, Tolerance);
}
int32_t FindBottomEdge24(const TDIB& dib, int32_t Low, int32_t High, double Percent, int32_t Tolerance) {
    return Edge24(dib, TSide::Bottom, Low, High, Percent, Tolerance);
}

int32_t CountColumnInRange8(const TDIB& dib, int32_t Column, int32_t Low, int32_t High) {
    // The checked subtraction guards against a zero height. The loop then runs y from 0 through
    // last inclusive and reads one byte per row at Column.
    const uint32_t last = CheckedSub<uint32_t>(dib.GetHeight(), 1);
    int32_t c = 0;
    for (uint32_t y = 0; y <= last; ++y) c += InRange(dib.Row(y)[Column], Low, High);
    return c;
}

int32_t CountRowInRange8(const TDIB& dib, int32_t Row, int32_t Low, int32_t High) {
    const uint32_t last = CheckedSub<uint32_t>(dib.GetWidth(), 1);
    const uint8_t* p = dib.Row(Row);
    int32_t c = 0;
    for (uint32_t x = 0; x <= last; ++x) c += InRange(p[x], Low, High);
    return c;
}

int32_t CountColumnInRange24(const TDIB& dib, int32_t Column, int32_t Low, int32_t High) {
    const uint32_t last = CheckedSub<uint32_t>(dib.GetHeight(), 1);
    // This is the byte offset of the column's pixel within each row, three bytes per pixel,
    // computed in 64 bits before it is added to the row pointer.
    const int64_t offset = 3 * int64_t{Column};
    int32_t c = 0;
    for (uint32_t y = 0; y <= last; ++y) {
        const uint8_t* p = dib.Row(y) + offset;
        // The pixel's three bytes are reduced to one luminance, which is tested against Low..High.
        c += InRange(static_cast<int32_t>(Luminance(p[0], p[1], p[2])), Low, High);
    }
    return c;
}

int32_t CountRowInRange24(const TDIB& dib, int32_t Row, int32_t Low, int32_t High) {
    const uint32_t last = CheckedSub<uint32_t>(dib.GetWidth(), 1);
    const uint8_t* p = dib.Row(Row);
    int32_t c = 0;
    // p advances three bytes per pixel along the row, so each step reads the next pixel's three
    // bytes.
    for (uint32_t x = 0; x <= last; ++x, p += 3) c += InRange(static_cast<int32_t>(Luminance(p[0], p[1], p[2])), Low, High);
    return c;
}

}  // namespace kavrin

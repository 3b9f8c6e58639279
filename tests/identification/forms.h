// Synthetic forms for identification tests: every form is a different
// layout on the same paper (boxes, rules, a title bar and blocks of
// text-like words), drawn at 300 dpi, and pages are "scanned" from it with a
// known skew, turn, shift, resolution, dark border and noise.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace kavrin::test {

// Letter paper at 300 dpi.
inline constexpr int32_t kPaperWidth = 2550;
inline constexpr int32_t kPaperHeight = 3300;
inline constexpr int32_t kPaperDpi = 300;

// One form drawn on the paper: 1 = ink.
struct Form {
    std::vector<uint8_t> ink = std::vector<uint8_t>(size_t{kPaperWidth} * kPaperHeight, 0);
    uint8_t At(int32_t x, int32_t y) const {
        if (x < 0 || y < 0 || x >= kPaperWidth || y >= kPaperHeight) return 0;
        return ink[size_t(y) * kPaperWidth + size_t(x)];
    }
    void Fill(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        x0 = std::max(x0, 0), y0 = std::max(y0, 0);
        x1 = std::min(x1, kPaperWidth), y1 = std::min(y1, kPaperHeight);
        for (int32_t y = y0; y < y1; ++y)
            std::fill(ink.begin() + size_t(y) * kPaperWidth + x0, ink.begin() + size_t(y) * kPaperWidth + x1, 1);
    }
    void Box(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t t) {
        Fill(x0, y0, x1, y0 + t), Fill(x0, y1 - t, x1, y1), Fill(x0, y0, x0 + t, y1), Fill(x1 - t, y0, x1, y1);
    }
};

// Form number k: a layout of its own, made from a seeded generator.
inline Form MakeForm(int k) {
    std::mt19937 rng(1000u + static_cast<uint32_t>(k) * 7919u);
    auto uni = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
    Form f;
    const int margin = 200;
    // Title bar.
    const int titleW = uni(600, 1600), titleX = uni(margin, kPaperWidth - margin - titleW);
    f.Fill(titleX, margin, titleX + titleW, margin + uni(40, 90));
    int y = margin + 180;
    // Bands down the page: boxes, rules or text, chosen per form.
    while (y < kPaperHeight - margin - 200) {
        const int kind = uni(0, 2);
        if (kind == 0) {  // a row of boxes
            const int h = uni(120, 420), n = uni(1, 4);
            int x = margin;
            for (int i = 0; i < n && x < kPaperWidth - margin - 300; ++i) {
                const int w = uni(300, (kPaperWidth - 2 * margin) / n);
                f.Box(x, y, std::min(x + w, kPaperWidth - margin), y + h, uni(3, 6));
                x += w + uni(20, 80);
            }
            y += h + uni(40, 120);
        } else if (kind == 1) {  // rules, as for handwriting
            const int n = uni(2, 6), x0 = uni(margin, 900), x1 = uni(1500, kPaperWidth - margin);
            for (int i = 0; i < n; ++i, y += uni(60, 110)) f.Fill(x0, y, x1, y + 3);
            y += uni(40, 120);
        } else {  // a block of text-like words
            const int lines = uni(3, 10), left = uni(margin, 700), right = uni(1600, kPaperWidth - margin);
            for (int i = 0; i < lines; ++i, y += 45) {
                int x = left;
                const int end = right - uni(0, 500);
                while (x < end) {
                    const int w = uni(30, 140);
                    f.Fill(x, y, std::min(x + w, end), y + 22);
                    x += w + uni(12, 24);
                }
            }
            y += uni(60, 140);
        }
    }
    return f;
}

struct Scan {
    int32_t dpi = kPaperDpi;
    double degrees = 0;     // lines rise to the right for positive angles
    bool turned180 = false;
    int32_t shiftX = 0;     // content moved right / down, in page pixels
    int32_t shiftY = 0;
    int32_t border = 0;     // dark frame round the paper, page pixels
    double noise = 0;       // share of pixels flipped
    uint32_t seed = 1;
};

// The scanned page, 1 = white, as a pixel function's table.
struct Page {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> white;
    uint8_t At(uint32_t x, uint32_t y) const { return white[size_t(y) * width + x]; }
};

inline Page ScanForm(const Form& form, const Scan& s) {
    Page p;
    const int32_t paperW = static_cast<int32_t>(std::lround(double(kPaperWidth) * s.dpi / kPaperDpi));
    const int32_t paperH = static_cast<int32_t>(std::lround(double(kPaperHeight) * s.dpi / kPaperDpi));
    p.width = paperW + 2 * s.border;
    p.height = paperH + 2 * s.border;
    p.white.assign(size_t(p.width) * p.height, 1);
    const double a = s.degrees * 3.14159265358979323846 / 180.0, c = std::cos(a), sn = std::sin(a);
    const double cx = paperW / 2.0, cy = paperH / 2.0, k = double(kPaperDpi) / s.dpi;
    std::mt19937 rng(s.seed);
    std::bernoulli_distribution flip(s.noise);
    for (int32_t y = 0; y < p.height; ++y) {
        for (int32_t x = 0; x < p.width; ++x) {
            const int32_t px = x - s.border, py = y - s.border;
            uint8_t white;
            if (px < 0 || py < 0 || px >= paperW || py >= paperH) {
                white = 0;  // the scanner's lid
            } else {
                const double dx = px - s.shiftX - cx, dy = py - s.shiftY - cy;
                double u = (dx * c - dy * sn + cx) * k, v = (dx * sn + dy * c + cy) * k;
                if (s.turned180) u = kPaperWidth - 1 - u, v = kPaperHeight - 1 - v;
                white = form.At(static_cast<int32_t>(std::floor(u)), static_cast<int32_t>(std::floor(v))) ? 0 : 1;
            }
            if (s.noise > 0 && flip(rng)) white ^= 1;
            p.white[size_t(y) * p.width + x] = white;
        }
    }
    return p;
}

}  // namespace kavrin::test

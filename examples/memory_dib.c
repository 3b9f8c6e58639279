/* A host that hands the library images it made in memory: packed DIBs in
 * global memory blocks, no files. Two forms become templates, then a page
 * that shows the second form, moved a little, is identified.
 *
 *   memory_dib        (exit status 0 when the page matches the second form) */
#include <stdio.h>
#include <string.h>

#include <kavrin.h>

enum { kWidth = 1700, kHeight = 2200, kDpi = 200 };

/* An 8-bit grey page: a 40-byte header, a 256-entry grey palette, then the
 * rows bottom-up, each padded to 4 bytes. White, with black bars of the
 * form's own layout, moved by dx, dy pixels. */
static KAVRIN_HGLOBAL draw_form(int form, int dx, int dy) {
    const int stride = (kWidth + 3) / 4 * 4;
    const size_t header = sizeof(KAVRIN_BITMAPINFOHEADER), palette = 256 * 4;
    KAVRIN_HGLOBAL block = GlobalAlloc(GHND, header + palette + (size_t)stride * kHeight);
    if (!block) return NULL;
    unsigned char* p = (unsigned char*)GlobalLock(block);
    KAVRIN_BITMAPINFOHEADER bi;
    memset(&bi, 0, sizeof bi);
    bi.biSize = (uint32_t)header;
    bi.biWidth = kWidth;
    bi.biHeight = kHeight; /* positive: bottom row first */
    bi.biPlanes = 1;
    bi.biBitCount = 8;
    bi.biXPelsPerMeter = bi.biYPelsPerMeter = (int32_t)(kDpi * 39.37 + 0.5);
    memcpy(p, &bi, sizeof bi);
    for (int i = 0; i < 256; ++i) memset(p + header + 4 * i, i, 3); /* blue, green, red; reserved 0 */
    unsigned char* rows = p + header + palette;
    memset(rows, 255, (size_t)stride * kHeight);
    for (int bar = 0; bar < 14; ++bar) {
        /* Each form has its own widths and heights of bars. */
        int top = 100 + bar * 140 + dy, left = 120 + (bar * 97 * (form + 1)) % 500 + dx;
        int width = 300 + (bar * 131 * (form + 2)) % 900, height = 12 + ((bar + form) % 4) * 10;
        for (int y = top; y < top + height && y < kHeight; ++y)
            for (int x = left; x < left + width && x < kWidth; ++x)
                rows[(size_t)(kHeight - 1 - y) * stride + x] = 0; /* row y from the top */
    }
    GlobalUnlock(block);
    return block;
}

int main(void) {
    KAVRIN_SESSION s = KAVRIN_Init(NULL, NULL);
    if (!s) return 1;
    int rc = 1;
    const char* names[2] = {"order", "claim"};
    for (int form = 0; form < 2; ++form) {
        KAVRIN_HGLOBAL dib = draw_form(form, 0, 0);
        /* KAVRIN_AddImage returns the template count (1 for the first). */
        int32_t count = KAVRIN_AddImage(s, dib, names[form], 100 + form);
        GlobalFree(dib); /* the block stays ours: the library only read it */
        if (count != form + 1) goto done;
    }
    KAVRIN_HGLOBAL page = draw_form(1, 15, 25);
    int32_t found = KAVRIN_ProcessImage(s, page, 0, 1, 0); /* with offsets */
    GlobalFree(page);
    int32_t index = -1, confidence = 0, dx = 0, dy = 0;
    if (found == 1) {
        KAVRIN_GetResult(s, KAVRIN_rmTemplateIndex, &index);
        KAVRIN_GetResult(s, KAVRIN_rmConfidence, &confidence);
        KAVRIN_GetResult(s, KAVRIN_rmXOffset, &dx);
        KAVRIN_GetResult(s, KAVRIN_rmYOffset, &dy);
        printf("template %d (%s), confidence %.2f, offset x %d y %d pixels\n", (int)index, names[index],
               confidence / 100.0, (int)dx, (int)dy);
    } else {
        printf("no match (%d)\n", (int)found);
    }
    rc = index == 1 ? 0 : 1;
done:
    KAVRIN_Done(s);
    return rc;
}

/* What the C host tests share: a check that counts, and the packed DIB
 * blocks they pass to the library. */
#ifndef KAVRIN_TEST_C_HOST_H
#define KAVRIN_TEST_C_HOST_H

#include <stdio.h>
#include <string.h>

#include "kavrin.h"

static int g_passed, g_failed;

#define CHECK(cond)                                                        \
    do {                                                                   \
        if (cond) {                                                        \
            ++g_passed;                                                    \
        } else {                                                           \
            ++g_failed;                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                  \
    } while (0)

/* Copies the file `from` to `to`; 0 on success. A page is opened for the
 * library's use alone, and tests run side by side, so a test identifies a
 * copy of a shared example page. */
static inline int copy_file_bytes(const char* from, const char* to) {
    FILE* in = fopen(from, "rb");
    FILE* out = fopen(to, "wb");
    int ok = in != NULL && out != NULL;
    char buf[65536];
    size_t n;
    while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) ok = fwrite(buf, 1, n, out) == n;
    if (in) fclose(in);
    if (out) ok = (fclose(out) == 0) && ok;
    return ok ? 0 : -1;
}

/* An 8-bit grey packed DIB of w x h with a 40-byte header. */
static inline HGLOBAL make_block(int w, int h) {
    int stride = ((w * 8 + 31) / 32) * 4;
    HGLOBAL block = GlobalAlloc(GHND, 40 + 1024 + (SIZE_T)stride * h);
    unsigned char* p = (unsigned char*)GlobalLock(block);
    int32_t v;
    v = 40; memcpy(p, &v, 4);
    v = w; memcpy(p + 4, &v, 4);
    v = h; memcpy(p + 8, &v, 4);
    p[12] = 1;
    p[14] = 8;
    v = 11811; memcpy(p + 24, &v, 4); memcpy(p + 28, &v, 4);
    for (int i = 0; i < 256; ++i) p[40 + 4 * i] = p[41 + 4 * i] = p[42 + 4 * i] = (unsigned char)i;
    for (int i = 0; i < stride * h; ++i) p[1064 + i] = (unsigned char)(i % 251);
    GlobalUnlock(block);
    return block;
}

/* An 8-bit grey 300-dpi page: white, with black bars laid out by seed. */
static inline HGLOBAL make_form(int w, int h, int seed) {
    HGLOBAL block = make_block(w, h);
    unsigned char* p = (unsigned char*)GlobalLock(block);
    int stride = ((w * 8 + 31) / 32) * 4;
    unsigned char* rows = p + 1064;
    memset(rows, 255, (size_t)stride * h);
    for (int bar = 0; bar < 12; ++bar) {
        int y0 = 40 + bar * (h - 80) / 12, x0 = 30 + (bar * 37 * (seed + 1)) % (w / 3);
        int x1 = x0 + w / 3 + (bar * 53 * (seed + 2)) % (w / 3);
        for (int y = y0; y < y0 + 10 + seed * 3; ++y)
            for (int x = x0; x < x1 && x < w; ++x) rows[(size_t)(h - 1 - y) * stride + x] = 0;
    }
    GlobalUnlock(block);
    return block;
}

/* An 8-bit grey 300-dpi page without any ink. */
static inline HGLOBAL make_white(int w, int h) {
    HGLOBAL block = make_block(w, h);
    unsigned char* p = (unsigned char*)GlobalLock(block);
    memset(p + 1064, 255, GlobalSize(block) - 1064);
    GlobalUnlock(block);
    return block;
}

#endif

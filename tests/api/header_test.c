/* The public header beside a system header that defines its own BOOL
 * (<X11/Xmd.h>, an unsigned char): included first, it is detected; included
 * after, the host defines KAVRIN_NO_WINDOWS_TYPES (header_test_after.c).
 * Either way every declaration stays usable, and the version macros are
 * plain numbers. Built with -pedantic -Werror. */
#include <X11/Xmd.h>

#include "kavrin.h"

int header_after(void);

#if KAVRIN_VERSION_MAJOR < 1 || KAVRIN_VERSION_MINOR < 0 || KAVRIN_VERSION_PATCH < 0
#error "version macros are not numbers"
#endif

int main(void) {
    BOOL x11 = 1; /* X11's own */
    KAVRIN_HGLOBAL h = GlobalAlloc(GHND, sizeof(KAVRIN_BITMAPINFOHEADER));
    KAVRIN_BITMAPINFOHEADER* bi = (KAVRIN_BITMAPINFOHEADER*)GlobalLock(h);
    int ok = bi != NULL && sizeof *bi == 40 && sizeof x11 == 1;
    GlobalUnlock(h);
    ok = ok && GlobalFree(h) == NULL;
    return ok && header_after() ? 0 : 1;
}

/* See header_test.c: <X11/Xmd.h> after the header. */
#define KAVRIN_NO_WINDOWS_TYPES
#include "kavrin.h"

#include <X11/Xmd.h>

int header_after(void) {
    KAVRIN_SESSION s = KAVRIN_Init(NULL, NULL);
    int32_t n = KAVRIN_Count(s);
    KAVRIN_Done(s);
    return n == 0;
}

/* A host that defines the global memory calls itself, as porting layers
 * that bring Windows names to other systems do. The library's own calls of
 * those names must still reach the library's definitions: a template is
 * made from a file and a page identified as under any host, and none of the
 * host's definitions is ever called by the library. A block the host made
 * with its own allocator is a handle the library does not know, so the
 * calls that receive one fail with -1.
 *
 * The host's definitions keep no lock counts and know no handles but their
 * own: the library would fail if it used them.
 *
 * Usage: own_calls_test EXAMPLES_DIR. Prints "N passed, N failed" and exits
 * non-zero on any failure. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "c_host.h"

/* How often each of the host's definitions was called. */
enum { kAlloc, kReAlloc, kLock, kUnlock, kSize, kHandle, kFree, kFlags, kGetError, kSetError, kCalls };
static const char* const kCallNames[kCalls] = {"GlobalAlloc", "GlobalReAlloc", "GlobalLock", "GlobalUnlock",
                                               "GlobalSize", "GlobalHandle", "GlobalFree", "GlobalFlags",
                                               "GetLastError", "SetLastError"};
static int g_calls[kCalls];
/* Calls the host makes itself are not counted. */
static int g_host_own;

static void count(int call) {
    if (!g_host_own) ++g_calls[call];
}

/* The host's blocks: the size in front of the bytes, the handle the
 * address of the bytes. */
KAVRIN_HGLOBAL GlobalAlloc(uint32_t uFlags, size_t dwBytes) {
    count(kAlloc);
    size_t* p = (size_t*)malloc(sizeof(size_t) + dwBytes);
    if (!p) return NULL;
    memset(p + 1, (uFlags & GMEM_ZEROINIT) ? 0 : 0xA5, dwBytes);
    *p = dwBytes;
    return p + 1;
}
KAVRIN_HGLOBAL GlobalReAlloc(KAVRIN_HGLOBAL hMem, size_t dwBytes, uint32_t uFlags) {
    (void)uFlags;
    count(kReAlloc);
    if (!hMem) return NULL;
    size_t* p = (size_t*)realloc((size_t*)hMem - 1, sizeof(size_t) + dwBytes);
    if (!p) return NULL;
    *p = dwBytes;
    return p + 1;
}
void* GlobalLock(KAVRIN_HGLOBAL hMem) {
    count(kLock);
    return hMem;
}
int32_t GlobalUnlock(KAVRIN_HGLOBAL hMem) {
    (void)hMem;
    count(kUnlock);
    return 0;
}
size_t GlobalSize(KAVRIN_HGLOBAL hMem) {
    count(kSize);
    return hMem ? ((size_t*)hMem)[-1] : 0;
}
KAVRIN_HGLOBAL GlobalHandle(const void* pMem) {
    count(kHandle);
    return (KAVRIN_HGLOBAL)pMem;
}
KAVRIN_HGLOBAL GlobalFree(KAVRIN_HGLOBAL hMem) {
    count(kFree);
    if (hMem) free((size_t*)hMem - 1);
    return NULL;
}
uint32_t GlobalFlags(KAVRIN_HGLOBAL hMem) {
    (void)hMem;
    count(kFlags);
    return 0;
}
static uint32_t g_last_error;
uint32_t GetLastError(void) {
    count(kGetError);
    return g_last_error;
}
void SetLastError(uint32_t dwErrCode) {
    count(kSetError);
    g_last_error = dwErrCode;
}

static void check_no_calls(const char* after) {
    for (int c = 0; c < kCalls; ++c) {
        CHECK(g_calls[c] == 0);
        if (g_calls[c] != 0) fprintf(stderr, "  %s: the library called the host's %s %d times\n", after,
                                     kCallNames[c], g_calls[c]);
        g_calls[c] = 0;
    }
}

/* Copies `from` to a new temporary file whose name goes to `to`: the
 * other tests read the same examples meanwhile. */
static int copy_to_temp(const char* from, char* to, size_t size) {
    snprintf(to, size, "/tmp/kavrin-own-calls-XXXXXX");
    int fd = mkstemp(to);
    if (fd < 0) return -1;
    close(fd);
    return copy_file_bytes(from, to);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s EXAMPLES_DIR\n", argv[0]);
        return 2;
    }
    char templ[4096], source[4096], page[4096], templ_page[4096];
    snprintf(templ, sizeof templ, "%s/templates/invoice.tif", argv[1]);
    snprintf(source, sizeof source, "%s/pages/page.tif", argv[1]);
    g_host_own = 1;
    CHECK(copy_to_temp(templ, templ_page, sizeof templ_page) == 0);
    CHECK(copy_to_temp(source, page, sizeof page) == 0);
    g_host_own = 0;

    KAVRIN_SESSION s = KAVRIN_Init(NULL, NULL);
    CHECK(s != NULL);
    check_no_calls("KAVRIN_Init");

    /* The library's own blocks: a template from a file, a page from a file. */
    CHECK(KAVRIN_AddFile(s, templ, 0, "invoice", 5) == 0);
    check_no_calls("KAVRIN_AddFile");
    CHECK(KAVRIN_ProcessFile(s, templ_page, 0, 0, 0, 0) == 1);
    check_no_calls("KAVRIN_ProcessFile");
    int32_t index = -1, confidence = -1;
    CHECK(KAVRIN_GetResult(s, KAVRIN_rmTemplateIndex, &index) == 4 && index == 0);
    CHECK(KAVRIN_GetResult(s, KAVRIN_rmConfidence, &confidence) == 4 && confidence == 10000);
    CHECK(KAVRIN_ProcessFile(s, page, 0, 1, 1, 1) >= 0);
    check_no_calls("KAVRIN_ProcessFile of the example page");
    CHECK(KAVRIN_Count(s) == 1);

    /* A block of the host's own allocator is no block of the library's. */
    g_host_own = 1;
    HGLOBAL block = make_form(600, 800, 1);
    g_host_own = 0;
    CHECK(block != NULL);
    CHECK(KAVRIN_AddImage(s, block, "host block", 1) == -1);
    CHECK(KAVRIN_ProcessImage(s, block, 0, 0, 0) == -1);
    check_no_calls("the calls with the host's block");
    CHECK(KAVRIN_Count(s) == 1);
    g_host_own = 1;
    GlobalFree(block);
    g_host_own = 0;

    KAVRIN_Done(s);
    check_no_calls("KAVRIN_Done");
    remove(templ_page);
    remove(page);

    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}

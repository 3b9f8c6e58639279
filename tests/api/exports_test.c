/* The exports as a C host calls them, through the shared library. Prints
 * "N passed, N failed" and exits non-zero on any failure. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "c_host.h"

/* Builds a set of three templates, deletes down to two, then checks which calls keep, replace or
   drop the last identification's result. */
static void test_templates_and_results(void) {
    KAVRIN_SESSION s = KAVRIN_Init(NULL, NULL);
    HGLOBAL a = make_form(600, 800, 0), b = make_form(600, 800, 1);
    CHECK(KAVRIN_AddImage(s, a, "alpha", 11) == 1);
    CHECK(KAVRIN_AddImage(s, b, "", 22) == 2);
    CHECK(KAVRIN_AddImage(s, a, "alpha again", 33) == 3);
    /* With three templates only indexes 0 to 2 exist, so 3 is refused; deleting index 2 returns
       the two that remain. */
    CHECK(KAVRIN_Delete(s, 3) == -1);
    CHECK(KAVRIN_Delete(s, 2) == 2);

    /* Template information: length first, then the name. */
    char name[16];
    int32_t value = 0;
    memset(name, 'x', sizeof name);
    /* With no buffer the call still returns the name's length, 5 for "alpha", so a host can size
       its buffer first. */
    CHECK(KAVRIN_GetTemplateInfo(s, 0, NULL, NULL) == 5);
    CHECK(KAVRIN_GetTemplateInfo(s, 0, name, &value) == 5);
    /* name[6] still 'x' shows that only the five characters and their terminator were written. */
    CHECK(strcmp(name, "alpha") == 0 && name[6] == 'x');
    CHECK(value == 11);
    memset(name, 'x', sizeof name);
    /* The template added with "" gives length 0 and writes just the terminator. */
    CHECK(KAVRIN_GetTemplateInfo(s, 1, name, NULL) == 0);
    CHECK(name[0] == '\0' && name[1] == 'x');
    /* Index 2 no longer exists after the delete. */
    CHECK(KAVRIN_GetTemplateInfo(s, 2, name, &value) == -1);

    /* An identification leaves one result; flags of any non-zero value count. */
    CHECK(KAVRIN_ProcessImage(s, b, -1, 0, 0) == 1);
    int32_t m = -7;
    CHECK(KAVRIN_GetResult(s, KAVRIN_rmTemplateIndex, &m) == 4 && m == 1);
    CHECK(KAVRIN_GetResult(s, KAVRIN_rmConfidence, &m) == 4 && m > 9000 && m <= 10000);
    CHECK(KAVRIN_GetResult(s, KAVRIN_rmOrientation, &m) == 4 && m == 0);
    CHECK(KAVRIN_GetResult(s, KAVRIN_rmXRatio, &m) == 4 && m == 100);
    /* A flag of 2 also counts as on, and form a gives template 0. */
    CHECK(KAVRIN_ProcessImage(s, a, 2, 0, 0) == 1);
    CHECK(KAVRIN_GetResult(s, KAVRIN_rmTemplateIndex, &m) == 4 && m == 0);

    /* Clearing the set keeps the result; a failed identification drops it. */
    char path[] = "/tmp/kavrin-api-test-XXXXXX";
    /* mkstemp reserves a unique name; the descriptor is closed at once because Save writes by
       path. */
    int fd = mkstemp(path);
    CHECK(fd >= 0);
    if (fd >= 0) close(fd);
    CHECK(KAVRIN_Save(s, path) == 2);
    CHECK(KAVRIN_Clear(s) == 0);
    CHECK(KAVRIN_Count(s) == 0);
    /* The set is empty now, yet template 0 from the last identification is still readable. */
    CHECK(KAVRIN_GetResult(s, KAVRIN_rmTemplateIndex, &m) == 4 && m == 0);
    CHECK(KAVRIN_ProcessFile(s, "/nonexistent/page.tif", 0, 0, 0, 0) == -1);
    CHECK(KAVRIN_GetResult(s, KAVRIN_rmTemplateIndex, &m) == 4);
    /* Loading a set file drops the result too. */
    CHECK(KAVRIN_Load(s, path) == 2);
    m = -7;
    /* After Load, GetResult returns -1 and leaves m untouched, so no result survived. */
    CHECK(KAVRIN_GetResult(s, KAVRIN_rmTemplateIndex, &m) == -1 && m == -7);
    /* A NULL name buffer still lets the value come back: template 1 was added with "" and 22. */
    CHECK(KAVRIN_GetTemplateInfo(s, 1, NULL, &value) == 0 && value == 22);
    CHECK(KAVRIN_ProcessImage(s, a, 0, 1, 1) == 1);
    CHECK(KAVRIN_ProcessImage(s, NULL, 0, 0, 0) == -1);
    /* The NULL image fails, and the result of the identification just before it is gone. */
    CHECK(KAVRIN_GetResult(s, KAVRIN_rmTemplateIndex, &m) == -1);
    unlink(path);

    GlobalFree(a);
    GlobalFree(b);
    KAVRIN_Done(s);
}

static void test_sessions(void) {
    KAVRIN_SESSION s = KAVRIN_Init(NULL, NULL);
    CHECK(s != NULL);
    CHECK(KAVRIN_Count(s) == 0);
    int32_t value = 12345;
    /* A fresh session has no result: -1, and value keeps 12345. */
    CHECK(KAVRIN_GetResult(s, 0, &value) == -1);
    CHECK(value == 12345);
    /* Given NULL, GetResult returns 4 for measures 0 through 13 even without a result. */
    CHECK(KAVRIN_GetResult(s, 0, NULL) == 4);
    CHECK(KAVRIN_GetResult(s, 13, NULL) == 4);
    /* Measures outside 0..13, here 14 and -1, return 0 and write nothing. */
    CHECK(KAVRIN_GetResult(s, 14, &value) == 0);
    CHECK(KAVRIN_GetResult(s, -1, &value) == 0);
    CHECK(value == 12345);
    CHECK(KAVRIN_Clear(s) == 0);
    CHECK(KAVRIN_Delete(s, 0) == -1);
    CHECK(KAVRIN_Delete(s, -1) == -1);
    CHECK(KAVRIN_GetTemplateInfo(s, 0, NULL, NULL) == -1);
    CHECK(KAVRIN_Load(s, "/nonexistent/kavrin.set") == -1);
    CHECK(KAVRIN_AddFile(s, "/nonexistent/page.tif", 0, "x", 1) == -1);
    CHECK(KAVRIN_ProcessFile(s, "/nonexistent/page.tif", 0, 1, 0, 0) == -1);
    CHECK(KAVRIN_ProcessFile(s, NULL, 0, 1, 0, 0) == -1);
    CHECK(KAVRIN_Count(s) == 0);
    KAVRIN_Done(s);

    /* Init also accepts non-NULL arguments. */
    KAVRIN_SESSION t = KAVRIN_Init("a", "b");
    CHECK(t != NULL);
    KAVRIN_Done(t);
}

static void test_invalid_sessions(void) {
    int32_t value = 7;
    CHECK(KAVRIN_Count(NULL) == -1);
    CHECK(KAVRIN_Clear(NULL) == -1);
    CHECK(KAVRIN_Load(NULL, "x") == -1);
    CHECK(KAVRIN_Save(NULL, "x") == -1);
    CHECK(KAVRIN_Delete(NULL, 0) == -1);
    CHECK(KAVRIN_GetTemplateInfo(NULL, 0, NULL, NULL) == -1);
    CHECK(KAVRIN_GetResult(NULL, 0, &value) == -1);
    /* The NULL-pointer query returns 4 even with no session, and measure 14 still returns 0. */
    CHECK(KAVRIN_GetResult(NULL, 0, NULL) == 4);
    CHECK(KAVRIN_GetResult(NULL, 14, &value) == 0);
    CHECK(value == 7);
    KAVRIN_Done(NULL);

    /* A handle that was never a session, and one already freed. */
    int not_a_session = 0;
    /* The address of a plain int is refused as a session rather than used. */
    CHECK(KAVRIN_Count(&not_a_session) == -1);
    KAVRIN_SESSION s = KAVRIN_Init(NULL, NULL);
    KAVRIN_Done(s);
    CHECK(KAVRIN_Count(s) == -1);
    KAVRIN_Done(s); /* ignored */
}

/* Checks that AddImage and ProcessImage leave a host block's lock count and bytes as they were. */
static void test_host_blocks(void) {
    KAVRIN_SESSION s = KAVRIN_Init(NULL, NULL);
    HGLOBAL block = make_block(33, 17);
    SIZE_T size = GlobalSize(block);
    /* 40-byte header, 1024 bytes before the pixels, then 17 rows of 33 pixels, each padded to 36
       bytes. */
    unsigned char before[40 + 1024 + 36 * 17];
    CHECK(size == sizeof before);
    memcpy(before, GlobalLock(block), size);
    /* The host holds one lock across the calls. */
    int32_t flags = (int32_t)GlobalFlags(block);
    /* The GlobalLock in the memcpy above holds the one lock that GlobalFlags reports. */
    CHECK(flags == 1);
    KAVRIN_AddImage(s, block, "form", 3);
    KAVRIN_ProcessImage(s, block, 1, 0, 0);
    /* Still 1, so every lock the library took on the block was released. */
    CHECK(GlobalFlags(block) == 1);
    CHECK(memcmp(before, GlobalLock(block), size) == 0);
    GlobalUnlock(block);
    /* Two unlocks are needed because the block was locked twice, once for the copy and once for
       the compare. */
    GlobalUnlock(block);
    CHECK(GlobalFlags(block) == 0);

    /* Refused blocks: null, made up, freed, and one whose rows do not fit. */
    CHECK(KAVRIN_AddImage(s, NULL, "x", 0) == -1);
    CHECK(KAVRIN_ProcessImage(s, NULL, 0, 0, 0) == -1);
    CHECK(KAVRIN_AddImage(s, (HGLOBAL)(uintptr_t)0xDEAD0, "x", 0) == -1);
    HGLOBAL freed = make_block(4, 4);
    GlobalFree(freed);
    CHECK(KAVRIN_ProcessImage(s, freed, 0, 0, 0) == -1);
    /* The copied header describes 17 rows of 36 bytes, but only 10 bytes follow the 1064 bytes
       before the pixels. */
    HGLOBAL short_block = GlobalAlloc(GHND, 40 + 1024 + 10);
    unsigned char* p = (unsigned char*)GlobalLock(short_block);
    memcpy(p, GlobalLock(block), 40);
    GlobalUnlock(block);
    GlobalUnlock(short_block);
    CHECK(KAVRIN_AddImage(s, short_block, "x", 0) == -1);
    /* Even when the block is refused, no lock is left on it. */
    CHECK(GlobalFlags(short_block) == 0);
    GlobalFree(short_block);
    GlobalFree(block);
    KAVRIN_Done(s);
}

int main(void) {
    test_sessions();
    test_invalid_sessions();
    test_host_blocks();
    test_templates_and_results();
    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}

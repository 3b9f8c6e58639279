/* The exports under a host that unmasks floating-point exceptions, as some
 * language runtimes do and C hosts do with feenableexcept. Such a host gets
 * -1 where the work raises a trapped exception, never a signal; it gets
 * exactly the masked results where the work raises none; and after every
 * call its floating-point environment is what it was before.
 *
 * Usage: host_traps_test EXAMPLES_DIR. Prints "N passed, N failed" and
 * exits non-zero on any failure. */
#define _GNU_SOURCE
#include <fenv.h>
#include <glob.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "c_host.h"

#define HOST_TRAPS (FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW)
#define MEASURES 14

/* The host's settings as fegetenv reports them: the x87 control word, the
 * x87 status word's flags (exceptions, stack fault, error summary), the x87
 * tag word and MXCSR whole. The reserved halves and the last-instruction
 * pointers are no settings. */
typedef struct {
    unsigned control, flags, tags, mxcsr;
} fp_state;

static fp_state fp_now(void) {
    fenv_t e;
    fegetenv(&e);
    fp_state s = {e.__control_word, e.__status_word & 0xFFu, e.__tags, e.__mxcsr};
    return s;
}

static fp_state g_before;

static int32_t env_kept(int32_t result, int line) {
    fp_state after = fp_now();
    if (memcmp(&g_before, &after, sizeof after) == 0) {
        ++g_passed;
    } else {
        ++g_failed;
        fprintf(stderr, "%s:%d: environment changed: control %04x -> %04x, flags %02x -> %02x, tags %04x -> %04x, "
                "mxcsr %08x -> %08x\n", __FILE__, line, g_before.control, after.control, g_before.flags,
                after.flags, g_before.tags, after.tags, g_before.mxcsr, after.mxcsr);
    }
    return result;
}

/* Makes one call and checks that the host's environment came back as it
 * was; gives the call's result. */
#define CALL(expr) (g_before = fp_now(), env_kept((expr), __LINE__))

static char g_tmp[] = "/tmp/kavrin-traps-XXXXXX";

static const char* tmp_path(const char* name) {
    static char path[256];
    snprintf(path, sizeof path, "%s/%s", g_tmp, name);
    return path;
}

/* The image of a block as a BMP file. */
static void write_bmp(const char* path, HGLOBAL block) {
    SIZE_T size = GlobalSize(block);
    unsigned char header[14] = {'B', 'M'};
    uint32_t file_size = (uint32_t)(14 + size), offset = 14 + 40 + 1024;
    memcpy(header + 2, &file_size, 4);
    memcpy(header + 10, &offset, 4);
    FILE* f = fopen(path, "wb");
    fwrite(header, 1, sizeof header, f);
    fwrite(GlobalLock(block), 1, size, f);
    GlobalUnlock(block);
    fclose(f);
}

static void read_measures(KAVRIN_SESSION s, int32_t out[MEASURES]) {
    for (int m = 0; m < MEASURES; ++m) {
        out[m] = INT32_MIN;
        CHECK(CALL(KAVRIN_GetResult(s, m, &out[m])) == 4);
    }
}

static HGLOBAL g_alpha, g_beta, g_white;
/* The ordinary identification under the usual settings. */
static int32_t g_masked[MEASURES];

/* Under the usual settings a page without ink is no failure: it becomes a
 * template and matches nothing. */
static void test_masked_host(void) {
    KAVRIN_SESSION s = KAVRIN_Init(NULL, NULL);
    CHECK(CALL(KAVRIN_AddImage(s, g_alpha, "alpha", 1)) == 1);
    CHECK(CALL(KAVRIN_AddImage(s, g_beta, "beta", 3)) == 2);
    CHECK(CALL(KAVRIN_AddImage(s, g_white, "white", 2)) == 3);
    CHECK(CALL(KAVRIN_AddImage(s, g_alpha, "alpha again", 4)) == 4);
    CHECK(CALL(KAVRIN_Save(s, tmp_path("four.kset"))) == 4);
    CHECK(CALL(KAVRIN_Delete(s, 3)) == 3);
    CHECK(CALL(KAVRIN_ProcessImage(s, g_white, 1, 1, 1)) == 0);
    CHECK(CALL(KAVRIN_ProcessImage(s, g_beta, 1, 1, 1)) == 1);
    read_measures(s, g_masked);
    CHECK(g_masked[KAVRIN_rmTemplateIndex] == 1);
    CHECK(CALL(KAVRIN_Load(s, tmp_path("four.kset"))) == 4);
    KAVRIN_Done(s);
}

static void test_trapping_host(void) {
    feenableexcept(HOST_TRAPS);
    /* Flags the host has already collected stay, and the work adds none. */
    feraiseexcept(FE_INEXACT | FE_UNDERFLOW);
    KAVRIN_SESSION s = NULL;
    CHECK(CALL((s = KAVRIN_Init(NULL, NULL)) != NULL));
    CHECK(CALL(KAVRIN_AddImage(s, g_alpha, "alpha", 1)) == 1);
    CHECK(CALL(KAVRIN_AddImage(s, g_beta, "beta", 3)) == 2);

    /* An ordinary page raises nothing the host traps: the masked result. */
    int32_t measures[MEASURES];
    CHECK(CALL(KAVRIN_ProcessImage(s, g_beta, 1, 1, 1)) == 1);
    read_measures(s, measures);
    CHECK(memcmp(measures, g_masked, sizeof measures) == 0);

    /* A page without ink divides 0 by 0 in its profile moments. */
    CHECK(CALL(KAVRIN_AddImage(s, g_white, "white", 2)) == -1);
    CHECK(CALL(KAVRIN_Count(s)) == 2);
    CHECK(CALL(KAVRIN_ProcessImage(s, g_white, 1, 1, 1)) == -1);
    int32_t value = 77;
    CHECK(CALL(KAVRIN_GetResult(s, KAVRIN_rmTemplateIndex, &value)) == -1 && value == 77);

    /* The same from a file. */
    write_bmp(tmp_path("white.bmp"), g_white);
    CHECK(CALL(KAVRIN_ProcessImage(s, g_alpha, 0, 0, 0)) == 1);
    CHECK(CALL(KAVRIN_ProcessFile(s, tmp_path("white.bmp"), 0, 0, 0, 0)) == -1);
    CHECK(CALL(KAVRIN_GetResult(s, KAVRIN_rmTemplateIndex, &value)) == -1 && value == 77);
    CHECK(CALL(KAVRIN_AddFile(s, tmp_path("white.bmp"), 0, "white", 2)) == -1);
    CHECK(CALL(KAVRIN_Count(s)) == 2);

    /* A set holding a template without ink, saved by a masked host: the
     * load stops at that template; the ones before it stay, the one after
     * it is not read. */
    CHECK(CALL(KAVRIN_Load(s, tmp_path("four.kset"))) == -1);
    CHECK(CALL(KAVRIN_Count(s)) == 2);
    char name[8] = "";
    CHECK(CALL(KAVRIN_GetTemplateInfo(s, 1, name, &value)) == 4 && strcmp(name, "beta") == 0 && value == 3);

    /* The other exports keep the environment too. */
    CHECK(CALL(KAVRIN_Save(s, tmp_path("two.kset"))) == 2);
    CHECK(CALL(KAVRIN_Delete(s, 0)) == 1);
    CHECK(CALL(KAVRIN_Clear(s)) == 0);
    CHECK(CALL(KAVRIN_GetResult(s, KAVRIN_rmConfidence, NULL)) == 4);
    CALL((KAVRIN_Done(s), 0));

    CHECK(fetestexcept(FE_ALL_EXCEPT) == (FE_INEXACT | FE_UNDERFLOW));
    CHECK(fegetexcept() == HOST_TRAPS);
    feclearexcept(FE_ALL_EXCEPT);
    fedisableexcept(FE_ALL_EXCEPT);
}

/* A template without ink, added while the host's exceptions were masked,
 * has moments that are not numbers: identifications under traps fail while
 * it is in the set. */
static void test_template_without_ink(void) {
    KAVRIN_SESSION s = KAVRIN_Init(NULL, NULL);
    CHECK(KAVRIN_AddImage(s, g_alpha, "alpha", 1) == 1);
    CHECK(KAVRIN_AddImage(s, g_white, "white", 2) == 2);
    CHECK(KAVRIN_ProcessImage(s, g_alpha, 0, 0, 0) == 1);
    feenableexcept(HOST_TRAPS);
    CHECK(CALL(KAVRIN_ProcessImage(s, g_alpha, 0, 0, 0)) == -1);
    CHECK(CALL(KAVRIN_GetResult(s, KAVRIN_rmTemplateIndex, NULL)) == 4);
    int32_t value = 77;
    CHECK(CALL(KAVRIN_GetResult(s, KAVRIN_rmTemplateIndex, &value)) == -1 && value == 77);
    CHECK(CALL(KAVRIN_Delete(s, 1)) == 1);
    CHECK(CALL(KAVRIN_ProcessImage(s, g_alpha, 0, 0, 0)) == 1);
    KAVRIN_Done(s);
    fedisableexcept(FE_ALL_EXCEPT);
}

/* A host that traps only overflow: the page without ink raises no such
 * exception and goes its masked way. */
static void test_overflow_only_host(void) {
    feenableexcept(FE_OVERFLOW);
    KAVRIN_SESSION s = KAVRIN_Init(NULL, NULL);
    CHECK(CALL(KAVRIN_AddImage(s, g_white, "white", 2)) == 1);
    CHECK(CALL(KAVRIN_AddImage(s, g_alpha, "alpha", 1)) == 2);
    CHECK(CALL(KAVRIN_ProcessImage(s, g_white, 1, 1, 1)) == 0);
    CHECK(CALL(KAVRIN_ProcessImage(s, g_alpha, 1, 1, 1)) == 1);
    KAVRIN_Done(s);
    fedisableexcept(FE_ALL_EXCEPT);
}

/* Rounding toward zero, x87 precision of a double and traps: all of it
 * comes back, whatever the call does. */
static void test_other_settings(void) {
    fenv_t saved, env;
    fegetenv(&saved);
    feenableexcept(HOST_TRAPS);
    fesetround(FE_TOWARDZERO);
    fegetenv(&env);
    env.__control_word = (unsigned short)((env.__control_word & ~0x300u) | 0x200u);
    fesetenv(&env);
    KAVRIN_SESSION s = KAVRIN_Init(NULL, NULL);
    CALL(KAVRIN_AddImage(s, g_alpha, "alpha", 1));
    CALL(KAVRIN_ProcessImage(s, g_white, 1, 1, 1));
    CALL(KAVRIN_ProcessImage(s, g_alpha, 1, 1, 1));
    KAVRIN_Done(s);
    fesetenv(&saved);
}

/* The bundled example: five templates and a scanned page, with and without
 * traps. */
static void identify_example(const char* examples, int traps, int32_t out[MEASURES]) {
    feenableexcept(traps);
    KAVRIN_SESSION s = KAVRIN_Init(NULL, NULL);
    char pattern[512];
    snprintf(pattern, sizeof pattern, "%s/templates/*.tif", examples);
    glob_t g;
    CHECK(glob(pattern, 0, NULL, &g) == 0 && g.gl_pathc == 5);
    for (size_t i = 0; i < g.gl_pathc; ++i) CHECK(CALL(KAVRIN_AddFile(s, g.gl_pathv[i], 0, "", 0)) == (int32_t)i);
    globfree(&g);
    /* A page is opened for the library's use alone, and other tests read
     * the example page meanwhile: this test identifies a copy. */
    char source[512];
    snprintf(source, sizeof source, "%s/pages/page.tif", examples);
    const char* page = tmp_path("page.tif");
    CHECK(copy_file_bytes(source, page) == 0);
    CHECK(CALL(KAVRIN_ProcessFile(s, page, 0, 1, 1, 1)) == 1);
    unlink(page);
    read_measures(s, out);
    KAVRIN_Done(s);
    fedisableexcept(FE_ALL_EXCEPT);
}

static void test_example_page(const char* examples) {
    int32_t masked[MEASURES], trapped[MEASURES];
    identify_example(examples, 0, masked);
    identify_example(examples, HOST_TRAPS, trapped);
    CHECK(masked[KAVRIN_rmTemplateIndex] == 0); /* invoice.tif */
    CHECK(memcmp(masked, trapped, sizeof masked) == 0);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s EXAMPLES_DIR\n", argv[0]);
        return 2;
    }
    if (!mkdtemp(g_tmp)) return 2;
    g_alpha = make_form(600, 800, 0);
    g_beta = make_form(600, 800, 1);
    g_white = make_white(600, 800);

    test_masked_host();
    test_trapping_host();
    test_template_without_ink();
    test_overflow_only_host();
    test_other_settings();
    test_example_page(argv[1]);

    GlobalFree(g_alpha);
    GlobalFree(g_beta);
    GlobalFree(g_white);
    unlink(tmp_path("four.kset"));
    unlink(tmp_path("two.kset"));
    unlink(tmp_path("white.bmp"));
    rmdir(g_tmp);
    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}

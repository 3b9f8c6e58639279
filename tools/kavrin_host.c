/*
 * kavrin-host: a small host program that drives the library through its
 * exported functions only.
 *
 *   kavrin-host SETFILE PAGE [PAGE_INDEX]
 *       loads the template set SETFILE and identifies page PAGE
 *   kavrin-host --build SETFILE NAME=IMAGE [NAME=IMAGE ...]
 *       builds a template set from reference images and saves it
 *   kavrin-host --count SETFILE
 *       prints the number of templates in SETFILE
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kavrin.h"

static const char* const kMeasureNames[14] = {
    "template", "confidence", "orientation", "x_offset", "y_offset", "x_scale", "y_scale",
    "skew",     "left",       "top",         "right",    "bottom",   "x_ratio", "y_ratio"};

static int usage(void) {
    fprintf(stderr,
            "usage: kavrin-host SETFILE PAGE [PAGE_INDEX]\n"
            "       kavrin-host --build SETFILE NAME=IMAGE [NAME=IMAGE ...]\n"
            "       kavrin-host --count SETFILE\n");
    return 2;
}

static int build(KAVRIN_SESSION s, int argc, char** argv) {
    for (int i = 3; i < argc; ++i) {
        char* eq = strchr(argv[i], '=');
        if (!eq) return usage();
        *eq = '\0';
        int pos = KAVRIN_AddFile(s, eq + 1, 0, argv[i], i - 3);
        if (pos < 0) {
            fprintf(stderr, "cannot add template %s from %s\n", argv[i], eq + 1);
            return 1;
        }
        printf("added template %d: %s\n", pos, argv[i]);
    }
    if (KAVRIN_Save(s, argv[2]) < 0) {
        fprintf(stderr, "cannot save %s\n", argv[2]);
        return 1;
    }
    printf("saved %d templates to %s\n", KAVRIN_Count(s), argv[2]);
    return 0;
}

static int identify(KAVRIN_SESSION s, const char* setFile, const char* page, int pageIndex) {
    int count = KAVRIN_Load(s, setFile);
    if (count < 0) {
        fprintf(stderr, "cannot load template set %s\n", setFile);
        return 1;
    }
    printf("templates: %d\n", count);
    int results = KAVRIN_ProcessFile(s, page, pageIndex, 1, 1, 1);
    if (results < 0) {
        fprintf(stderr, "cannot identify %s\n", page);
        return 1;
    }
    if (results == 0) {
        printf("no template matches %s\n", page);
        return 0;
    }
    int32_t values[14];
    for (int m = 0; m < 14; ++m) KAVRIN_GetResult(s, m, &values[m]);
    char name[1024] = "";
    int32_t value = 0;
    int len = KAVRIN_GetTemplateInfo(s, values[0], NULL, NULL);
    if (len >= 0 && len < (int)sizeof name) KAVRIN_GetTemplateInfo(s, values[0], name, &value);
    printf("page: %s\nname: %s\n", page, name);
    for (int m = 0; m < 14; ++m) {
        if (m == 1 || m == 7 || m == 12 || m == 13)
            printf("%s: %.2f\n", kMeasureNames[m], values[m] / 100.0);
        else
            printf("%s: %d\n", kMeasureNames[m], values[m]);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    KAVRIN_SESSION s = KAVRIN_Init(NULL, NULL);
    if (!s) {
        fprintf(stderr, "cannot create a session\n");
        return 1;
    }
    int rc;
    if (strcmp(argv[1], "--build") == 0) {
        rc = argc < 4 ? usage() : build(s, argc, argv);
    } else if (strcmp(argv[1], "--count") == 0) {
        int n = KAVRIN_Load(s, argv[2]);
        if (n < 0) {
            fprintf(stderr, "cannot load template set %s\n", argv[2]);
            rc = 1;
        } else {
            printf("templates: %d\n", n);
            rc = 0;
        }
    } else {
        rc = identify(s, argv[1], argv[2], argc > 3 ? atoi(argv[3]) : 0);
    }
    KAVRIN_Done(s);
    return rc;
}

/*
 * kavrin-host: a small host program that drives the library through its
 * exported functions only.
 *
 *   kavrin-host build SETFILE NAME=IMAGE[@PAGE] [NAME=IMAGE[@PAGE] ...]
 *       makes a template set from reference images and saves it
 *   kavrin-host list SETFILE
 *       prints the templates of a set
 *   kavrin-host identify SETFILE PAGE [options]
 *       identifies the image PAGE ("-" reads it from standard input)
 *       --page N     page of a TIFF file or embedded image of a PDF (default 0)
 *       --rotation   also try the page turned (180, or 90/270 for another shape)
 *       --offsets    find the offsets of the page against the template
 *       --scale      find the scale difference
 *       --json       print the result as one JSON object
 *
 * Exit status: 0 on success (also when no template matches), 1 when a call
 * into the library fails, 2 on a usage error.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kavrin.h"

static const char* const kMeasureNames[14] = {
    "template", "confidence", "orientation", "x_offset", "y_offset", "x_scale", "y_scale",
    "skew",     "left",       "top",         "right",    "bottom",   "x_ratio", "y_ratio"};

/* Measures the library reports in hundredths. */
static int is_hundredths(int m) { return m == 1 || m == 7 || m == 12 || m == 13; }

static int usage(void) {
    fprintf(stderr,
            "usage: kavrin-host build SETFILE NAME=IMAGE[@PAGE] [NAME=IMAGE[@PAGE] ...]\n"
            "       kavrin-host list SETFILE\n"
            "       kavrin-host identify SETFILE PAGE|- [--page N] [--rotation] [--offsets] [--scale] [--json]\n");
    return 2;
}

static void print_json_string(const char* s) {
    putchar('"');
    for (; *s; ++s) {
        unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\')
            printf("\\%c", c);
        else if (c < 0x20)
            printf("\\u%04x", c);
        else
            putchar(c);
    }
    putchar('"');
}

/* The template's name into buf (empty when it cannot be read). */
static void template_name(KAVRIN_SESSION s, int index, char* buf, size_t size, int32_t* value) {
    buf[0] = '\0';
    int len = KAVRIN_GetTemplateInfo(s, index, NULL, NULL);
    if (len >= 0 && (size_t)len < size) KAVRIN_GetTemplateInfo(s, index, buf, value);
}

static int cmd_build(KAVRIN_SESSION s, int argc, char** argv) {
    if (argc < 4) return usage();
    for (int i = 3; i < argc; ++i) {
        char* eq = strchr(argv[i], '=');
        if (!eq || eq == argv[i]) return usage();
        *eq = '\0';
        char* file = eq + 1;
        int page = 0;
        char* at = strrchr(file, '@');
        if (at) {
            *at = '\0';
            page = atoi(at + 1);
        }
        int pos = KAVRIN_AddFile(s, file, page, argv[i], i - 3);
        if (pos < 0) {
            fprintf(stderr, "kavrin-host: cannot add template %s from %s\n", argv[i], file);
            return 1;
        }
        printf("added template %d: %s\n", pos, argv[i]);
    }
    if (KAVRIN_Save(s, argv[2]) < 0) {
        fprintf(stderr, "kavrin-host: cannot save %s\n", argv[2]);
        return 1;
    }
    printf("saved %d templates to %s\n", KAVRIN_Count(s), argv[2]);
    return 0;
}

static int cmd_list(KAVRIN_SESSION s, int argc, char** argv) {
    if (argc != 3) return usage();
    int count = KAVRIN_Load(s, argv[2]);
    if (count < 0) {
        fprintf(stderr, "kavrin-host: cannot load template set %s\n", argv[2]);
        return 1;
    }
    printf("templates: %d\n", count);
    for (int i = 0; i < count; ++i) {
        char name[4096];
        int32_t value = 0;
        template_name(s, i, name, sizeof name, &value);
        printf("%d: %s (value %d)\n", i, name, value);
    }
    return 0;
}

/* Copies standard input into a temporary file whose name goes to path. */
static int stdin_to_file(char* path, size_t size) {
    snprintf(path, size, "%s/kavrin-host-XXXXXX", getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) {
        if (write(fd, buf, n) != (ssize_t)n) {
            close(fd);
            unlink(path);
            return -1;
        }
    }
    close(fd);
    return 0;
}

static int cmd_identify(KAVRIN_SESSION s, int argc, char** argv) {
    if (argc < 4) return usage();
    const char* set_file = argv[2];
    const char* page = argv[3];
    int page_index = 0, rotation = 0, offsets = 0, scale = 0, json = 0;
    for (int i = 4; i < argc; ++i) {
        if (strcmp(argv[i], "--page") == 0 && i + 1 < argc)
            page_index = atoi(argv[++i]);
        else if (strcmp(argv[i], "--rotation") == 0)
            rotation = 1;
        else if (strcmp(argv[i], "--offsets") == 0)
            offsets = 1;
        else if (strcmp(argv[i], "--scale") == 0)
            scale = 1;
        else if (strcmp(argv[i], "--json") == 0)
            json = 1;
        else
            return usage();
    }
    if (KAVRIN_Load(s, set_file) < 0) {
        fprintf(stderr, "kavrin-host: cannot load template set %s\n", set_file);
        return 1;
    }
    char tmp[4096] = "";
    const char* file = page;
    if (strcmp(page, "-") == 0) {
        if (stdin_to_file(tmp, sizeof tmp) != 0) {
            fprintf(stderr, "kavrin-host: cannot read the page from standard input\n");
            return 1;
        }
        file = tmp;
    }
    int results = KAVRIN_ProcessFile(s, file, page_index, rotation, offsets, scale);
    if (tmp[0]) unlink(tmp);
    if (results < 0) {
        fprintf(stderr, "kavrin-host: cannot identify %s\n", page);
        return 1;
    }
    int32_t values[14] = {0};
    char name[4096] = "";
    int32_t value = 0;
    if (results > 0) {
        for (int m = 0; m < 14; ++m) {
            if (KAVRIN_GetResult(s, m, &values[m]) < 0) {
                fprintf(stderr, "kavrin-host: cannot read measure %s\n", kMeasureNames[m]);
                return 1;
            }
        }
        template_name(s, values[0], name, sizeof name, &value);
    }
    if (json) {
        printf("{\"page\": ");
        print_json_string(page);
        printf(", \"matched\": %s", results > 0 ? "true" : "false");
        if (results > 0) {
            printf(", \"name\": ");
            print_json_string(name);
            printf(", \"value\": %d", value);
            for (int m = 0; m < 14; ++m) {
                if (is_hundredths(m))
                    printf(", \"%s\": %.2f", kMeasureNames[m], values[m] / 100.0);
                else
                    printf(", \"%s\": %d", kMeasureNames[m], values[m]);
            }
        }
        printf("}\n");
        return 0;
    }
    printf("page:        %s\n", page);
    if (results == 0) {
        printf("no template matches\n");
        return 0;
    }
    printf("template:    %d (%s, value %d)\n", values[0], name, value);
    printf("confidence:  %.2f\n", values[1] / 100.0);
    printf("orientation: %d degrees\n", values[2]);
    printf("skew:        %.2f degrees\n", values[7] / 100.0);
    printf("content:     left %d, top %d, right %d, bottom %d\n", values[8], values[9], values[10], values[11]);
    printf("offset:      x %d, y %d pixels\n", values[3], values[4]);
    printf("scale:       x %d, y %d pixels\n", values[5], values[6]);
    printf("resolution:  x %.2f, y %.2f of the template's\n", values[12] / 100.0, values[13] / 100.0);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    KAVRIN_SESSION s = KAVRIN_Init(NULL, NULL);
    if (!s) {
        fprintf(stderr, "kavrin-host: cannot create a session\n");
        return 1;
    }
    int rc;
    if (strcmp(argv[1], "build") == 0)
        rc = cmd_build(s, argc, argv);
    else if (strcmp(argv[1], "list") == 0)
        rc = cmd_list(s, argc, argv);
    else if (strcmp(argv[1], "identify") == 0)
        rc = cmd_identify(s, argc, argv);
    else
        rc = usage();
    KAVRIN_Done(s);
    return rc;
}

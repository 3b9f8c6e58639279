/*
 * kavrin-host: a small host program that drives the library through its
 * exported functions only. `kavrin-host --help` describes the commands.
 *
 * Every argument is checked before the first call into the library, so a
 * usage error (exit status 2) never leaves half a template set behind. Input
 * files are opened once before they are handed over: the library only says
 * that a call failed, so the host tells a missing or unreadable file apart
 * itself and, when a call does fail, names the call and its arguments.
 *
 * Exit status: 0 on success (also when no template matches), 1 when a file
 * cannot be read or a call into the library fails, 2 on a usage error.
 */
#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "kavrin.h"

static const char* const kMeasureNames[14] = {
    "template", "confidence", "orientation", "x_offset", "y_offset", "x_scale", "y_scale",
    "skew",     "left",       "top",         "right",    "bottom",   "x_ratio", "y_ratio"};

/* Measures the library reports in hundredths. */
static int is_hundredths(int m) { return m == 1 || m == 7 || m == 12 || m == 13; }

static const char kUsage[] =
    "usage: kavrin-host build SETFILE NAME[:VALUE]=IMAGE[@PAGE] [NAME[:VALUE]=IMAGE[@PAGE] ...]\n"
    "       kavrin-host list SETFILE\n"
    "       kavrin-host identify SETFILE IMAGE|- [--page N] [--rotation] [--offsets] [--scale] [--json]\n"
    "       kavrin-host --help\n";

static const char kHelp[] =
    "\n"
    "build: makes one template from each IMAGE and saves the set to SETFILE.\n"
    "  NAME   the template's name: everything before the first '='.\n"
    "  VALUE  a 32-bit integer kept with the template and reported with a match;\n"
    "         a trailing :INTEGER of the name is the value (inv:42=a.tif is name\n"
    "         inv, value 42; a:b=a.tif is name a:b). Without it the value is the\n"
    "         template's position, 0 for the first. To keep a name that ends in\n"
    "         :INTEGER, give the value too (t:10:0=a.tif is name t:10, value 0).\n"
    "  PAGE   page of a TIFF file or embedded image of a PDF, from 0 (default 0;\n"
    "         a TIFF page past the last reads the first page, a PDF image number\n"
    "         past the last fails). Only a trailing @DIGITS is a page, and only\n"
    "         when the whole of IMAGE@DIGITS is not an existing file:\n"
    "         scans@2024/form.tif is a path, form.tif@2 is page 2 of form.tif,\n"
    "         and scan@2.tif@0 is page 0 of scan@2.tif.\n"
    "list: prints the templates of SETFILE with their values.\n"
    "identify: tells which template the page IMAGE shows (- reads it from\n"
    "standard input) and prints the template, confidence, orientation, skew,\n"
    "content rectangle and the page's resolution against the template's.\n"
    "  --page N    page of a TIFF file or embedded image of a PDF, as PAGE above\n"
    "  --rotation  also try the page turned (180 degrees, or 90 and 270 for a page\n"
    "              of the other shape)\n"
    "  --offsets   also find and print how far the page content lies right of and\n"
    "              below the template's, in page pixels, measured after the page\n"
    "              is straightened (about its top-left corner) and cropped to its\n"
    "              content when it has a dark border\n"
    "  --scale     also find and print by how many pixels the page must be\n"
    "              stretched (positive) or shrunk (negative) across and down to\n"
    "              match the template: a page printed smaller gives positive values\n"
    "  --json      print one JSON object with all fourteen measures; the offsets\n"
    "              and scale are 0 unless asked for\n"
    "\n"
    "Exit status: 0 on success (also when no template matches), 1 when a file\n"
    "cannot be read or a call into the library fails (the message names the\n"
    "call and its arguments), 2 on a usage error.\n";

static int usage_error(const char* fmt, ...) {
    fputs("kavrin-host: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputs("\n", stderr);
    fputs(kUsage, stderr);
    fputs("Try 'kavrin-host --help'.\n", stderr);
    return 2;
}

/* s as a double-quoted string with JSON escapes, which also keeps odd file
 * names readable in messages. */
static void put_quoted(FILE* out, const char* s) {
    fputc('"', out);
    for (; *s; ++s) {
        unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\')
            fprintf(out, "\\%c", c);
        else if (c < 0x20)
            fprintf(out, "\\u%04x", c);
        else
            fputc(c, out);
    }
    fputc('"', out);
}

/* Reports a failed export as it was called: each letter of args is one
 * argument after the session, 's' a string (quoted), 'd' a 32-bit integer,
 * 'p' a pointer argument written as it reads in C (NULL, &value). */
static void report_call(const char* call, const char* args, ...) {
    va_list ap;
    va_start(ap, args);
    fprintf(stderr, "kavrin-host: %s(session", call);
    for (const char* a = args; *a; ++a) {
        fputs(", ", stderr);
        if (*a == 's')
            put_quoted(stderr, va_arg(ap, const char*));
        else if (*a == 'p')
            fputs(va_arg(ap, const char*), stderr);
        else
            fprintf(stderr, "%d", (int)va_arg(ap, int32_t));
    }
    fputs(") failed\n", stderr);
    va_end(ap);
}

/* A non-empty run of decimal digits, with a leading sign when allowed, that
 * fits a 32-bit signed integer. Returns 1 when s is such a number and stores
 * it, 0 when s is no number at all, -1 when it is a number out of range. */
static int parse_int32(const char* s, int allow_sign, int32_t* out) {
    const char* p = s;
    int negative = 0;
    if (allow_sign && (*p == '-' || *p == '+')) negative = *p++ == '-';
    if (!isdigit((unsigned char)*p)) return 0;
    long long v = 0;
    int too_big = 0;
    for (; *p; ++p) {
        if (!isdigit((unsigned char)*p)) return 0;
        if (!too_big) {
            v = v * 10 + (*p - '0');
            too_big = v > 2147483648LL;
        }
    }
    if (negative) v = -v;
    if (too_big || v > INT32_MAX || v < INT32_MIN) return -1;
    *out = (int32_t)v;
    return 1;
}

/* Opens path once so that a missing or unreadable file is told apart from a
 * file the library refuses. Returns 0 when it can be read. */
static int check_readable(const char* what, const char* path) {
    struct stat st;
    const char* reason = NULL;
    if (stat(path, &st) != 0) {
        reason = strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        reason = strerror(EISDIR);
    } else {
        FILE* f = fopen(path, "rb");
        if (f)
            fclose(f);
        else
            reason = strerror(errno);
    }
    if (!reason) return 0;
    fprintf(stderr, "kavrin-host: cannot read %s ", what);
    put_quoted(stderr, path);
    fprintf(stderr, ": %s\n", reason);
    return -1;
}

/* The template's name in a new string (NULL when it cannot be read). */
static char* template_name(KAVRIN_SESSION s, int32_t index, int32_t* value) {
    int32_t len = KAVRIN_GetTemplateInfo(s, index, NULL, NULL);
    if (len < 0) {
        report_call("KAVRIN_GetTemplateInfo", "dpp", index, "NULL", "NULL");
        return NULL;
    }
    char* name = malloc((size_t)len + 1);
    if (!name) {
        fprintf(stderr, "kavrin-host: out of memory\n");
        return NULL;
    }
    if (KAVRIN_GetTemplateInfo(s, index, name, value) != len) {
        report_call("KAVRIN_GetTemplateInfo", "dpp", index, "name", "&value");
        free(name);
        return NULL;
    }
    return name;
}

/* What is left when a readable image file fails: the library refused its
 * content, and gives no reason. */
static void explain_refusal(const char* what, int32_t page) {
    fprintf(stderr,
            "kavrin-host: %s can be read, so the library refused what it holds: not an image it "
            "reads, a PDF without embedded image %d, or an image without pixels or resolution\n",
            what, (int)page);
}

/* After a failed save: a missing or read-only folder is the usual cause. */
static void explain_save_failure(const char* path) {
    size_t len = strlen(path);
    char* dir = malloc(len + 2);
    if (!dir) return;
    memcpy(dir, path, len + 1);
    char* slash = strrchr(dir, '/');
    if (!slash)
        strcpy(dir, ".");
    else if (slash == dir)
        dir[1] = '\0'; /* the root folder */
    else
        *slash = '\0';
    if (access(dir, W_OK | X_OK) != 0) {
        fputs("kavrin-host: cannot write in folder ", stderr);
        put_quoted(stderr, dir);
        fprintf(stderr, ": %s\n", strerror(errno));
    }
    free(dir);
}

static int load_set(KAVRIN_SESSION s, const char* set_file) {
    if (check_readable("template set", set_file) != 0) return -1;
    int32_t count = KAVRIN_Load(s, set_file);
    if (count < 0) {
        report_call("KAVRIN_Load", "s", set_file);
        fputs("kavrin-host: the file can be read, so it is no template set file the library reads\n", stderr);
    }
    return count;
}

/* One NAME[:VALUE]=IMAGE[@PAGE] argument of build, split in place. */
struct template_arg {
    const char* name;
    const char* file;
    int32_t page;
    int32_t value;
};

static int parse_template_arg(char* arg, int32_t position, struct template_arg* t) {
    char* eq = strchr(arg, '=');
    if (!eq) return usage_error("%s is not NAME[:VALUE]=IMAGE[@PAGE]", arg);
    *eq = '\0';
    t->name = arg;
    t->file = eq + 1;
    t->page = 0;
    t->value = position;

    char* colon = strrchr(arg, ':');
    if (colon) {
        int r = parse_int32(colon + 1, 1, &t->value);
        if (r < 0) return usage_error("the value of template %s is not a 32-bit integer", arg);
        if (r > 0) *colon = '\0';
    }
    if (!*t->name) return usage_error("a template needs a name before '=' or ':'");
    if (!*t->file) return usage_error("template %s has no image after '='", t->name);

    /* A trailing @DIGITS is a page unless the whole argument names a file. */
    char* at = strrchr(eq + 1, '@');
    if (at && at != eq + 1 && access(t->file, F_OK) != 0) {
        int r = parse_int32(at + 1, 0, &t->page);
        if (r < 0) return usage_error("page %s of %s is out of range", at + 1, t->name);
        if (r > 0) *at = '\0';
    }
    return 0;
}

static int cmd_build(KAVRIN_SESSION s, int argc, char** argv) {
    if (argc < 4) return usage_error("build needs a set file and at least one template");
    const char* set_file = argv[2];
    int count = argc - 3;
    struct template_arg* templates = calloc((size_t)count, sizeof *templates);
    if (!templates) {
        fprintf(stderr, "kavrin-host: out of memory\n");
        return 1;
    }
    int rc = 0;
    for (int i = 0; i < count && rc == 0; ++i) rc = parse_template_arg(argv[i + 3], i, &templates[i]);
    for (int i = 0; i < count && rc == 0; ++i) {
        const struct template_arg* t = &templates[i];
        if (check_readable("image", t->file) != 0) {
            rc = 1;
            break;
        }
        int32_t pos = KAVRIN_AddFile(s, t->file, t->page, t->name, t->value);
        if (pos < 0) {
            report_call("KAVRIN_AddFile", "sdsd", t->file, t->page, t->name, t->value);
            explain_refusal("the file", t->page);
            rc = 1;
            break;
        }
        printf("added template %d: %s (value %d)\n", (int)pos, t->name, (int)t->value);
    }
    free(templates);
    if (rc != 0) return rc;
    if (KAVRIN_Save(s, set_file) < 0) {
        report_call("KAVRIN_Save", "s", set_file);
        explain_save_failure(set_file);
        return 1;
    }
    printf("saved %d templates to %s\n", (int)KAVRIN_Count(s), set_file);
    return 0;
}

static int cmd_list(KAVRIN_SESSION s, int argc, char** argv) {
    if (argc != 3) return usage_error("list takes one set file");
    int32_t count = load_set(s, argv[2]);
    if (count < 0) return 1;
    printf("templates: %d\n", (int)count);
    for (int32_t i = 0; i < count; ++i) {
        int32_t value = 0;
        char* name = template_name(s, i, &value);
        if (!name) return 1;
        printf("%d: %s (value %d)\n", (int)i, name, (int)value);
        free(name);
    }
    return 0;
}

/* Copies standard input into a temporary file whose name goes to path. */
static int stdin_to_file(char* path, size_t size) {
#ifdef _WIN32
    /* Image bytes, not text: no line-end or end-of-file translation. */
    _setmode(_fileno(stdin), _O_BINARY);
    snprintf(path, size, "%s\\kavrin-host-XXXXXX", getenv("TEMP") ? getenv("TEMP") : ".");
#else
    snprintf(path, size, "%s/kavrin-host-XXXXXX", getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
#endif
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

static void print_json(const char* page, int32_t results, const char* name, int32_t value,
                       const int32_t values[14]) {
    printf("{\"page\": ");
    put_quoted(stdout, page);
    printf(", \"matched\": %s", results > 0 ? "true" : "false");
    if (results > 0) {
        printf(", \"name\": ");
        put_quoted(stdout, name);
        printf(", \"value\": %d", (int)value);
        for (int m = 0; m < 14; ++m) {
            if (is_hundredths(m))
                printf(", \"%s\": %.2f", kMeasureNames[m], values[m] / 100.0);
            else
                printf(", \"%s\": %d", kMeasureNames[m], (int)values[m]);
        }
    }
    printf("}\n");
}

static int cmd_identify(KAVRIN_SESSION s, int argc, char** argv) {
    if (argc < 4) return usage_error("identify needs a set file and a page");
    const char* set_file = argv[2];
    const char* page = argv[3];
    int32_t page_index = 0;
    int rotation = 0, offsets = 0, scale = 0, json = 0;
    for (int i = 4; i < argc; ++i) {
        if (strcmp(argv[i], "--page") == 0) {
            if (i + 1 == argc) return usage_error("--page needs a page number");
            if (parse_int32(argv[++i], 0, &page_index) <= 0)
                return usage_error("--page takes a page number from 0 to 2147483647, not %s", argv[i]);
        } else if (strcmp(argv[i], "--rotation") == 0) {
            rotation = 1;
        } else if (strcmp(argv[i], "--offsets") == 0) {
            offsets = 1;
        } else if (strcmp(argv[i], "--scale") == 0) {
            scale = 1;
        } else if (strcmp(argv[i], "--json") == 0) {
            json = 1;
        } else {
            return usage_error("unknown option %s", argv[i]);
        }
    }
    const int from_stdin = strcmp(page, "-") == 0;
    if (!from_stdin && check_readable("page", page) != 0) return 1;
    if (load_set(s, set_file) < 0) return 1;
    char tmp[4096] = "";
    const char* file = page;
    if (from_stdin) {
        if (stdin_to_file(tmp, sizeof tmp) != 0) {
            fprintf(stderr, "kavrin-host: cannot copy the page from standard input to a temporary file\n");
            return 1;
        }
        file = tmp;
    }
    int32_t results = KAVRIN_ProcessFile(s, file, page_index, rotation, offsets, scale);
    if (results < 0) {
        report_call("KAVRIN_ProcessFile", "sdddd", file, page_index, (int32_t)rotation, (int32_t)offsets,
                    (int32_t)scale);
        explain_refusal(from_stdin ? "the page from standard input" : "the file", page_index);
    }
    if (tmp[0]) unlink(tmp);
    if (results < 0) return 1;

    int32_t values[14] = {0};
    char* name = NULL;
    int32_t value = 0;
    if (results > 0) {
        for (int32_t m = 0; m < 14; ++m) {
            if (KAVRIN_GetResult(s, m, &values[m]) < 0) {
                report_call("KAVRIN_GetResult", "dp", m, "&value");
                return 1;
            }
        }
        name = template_name(s, values[0], &value);
        if (!name) return 1;
    }
    if (json) {
        print_json(page, results, name, value, values);
        free(name);
        return 0;
    }
    printf("page:        %s\n", page);
    if (results == 0) {
        printf("no template matches\n");
        return 0;
    }
    printf("template:    %d (%s, value %d)\n", (int)values[0], name, (int)value);
    printf("confidence:  %.2f\n", values[1] / 100.0);
    printf("orientation: %d degrees\n", (int)values[2]);
    printf("skew:        %.2f degrees\n", values[7] / 100.0);
    printf("content:     left %d, top %d, right %d, bottom %d\n", (int)values[8], (int)values[9],
           (int)values[10], (int)values[11]);
    /* The library reports 0 for what it was not asked to find; printing it
     * would read as a measured 0. */
    if (offsets) printf("offset:      x %d, y %d pixels\n", (int)values[3], (int)values[4]);
    if (scale) printf("scale:       x %d, y %d pixels\n", (int)values[5], (int)values[6]);
    printf("resolution:  x %.2f, y %.2f of the template's\n", values[12] / 100.0, values[13] / 100.0);
    free(name);
    return 0;
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            fputs(kHelp, stdout);
            return 0;
        }
    }
    if (argc < 2) return usage_error("no command given");
    if (strcmp(argv[1], "build") != 0 && strcmp(argv[1], "list") != 0 && strcmp(argv[1], "identify") != 0)
        return usage_error("unknown command %s", argv[1]);
    KAVRIN_SESSION s = KAVRIN_Init(NULL, NULL);
    if (!s) {
        fprintf(stderr, "kavrin-host: KAVRIN_Init(NULL, NULL) failed\n");
        return 1;
    }
    int rc;
    if (strcmp(argv[1], "build") == 0)
        rc = cmd_build(s, argc, argv);
    else if (strcmp(argv[1], "list") == 0)
        rc = cmd_list(s, argc, argv);
    else
        rc = cmd_identify(s, argc, argv);
    KAVRIN_Done(s);
    return rc;
}

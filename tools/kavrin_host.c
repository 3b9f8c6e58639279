/*
 * kavrin-host: a small host program that drives the library through its
 * exported functions only. `kavrin-host --help` describes the commands.
 *
 * The library only says that a call failed, never why, so the host tells
 * the usual causes apart itself: before a call it checks that every input
 * can be read, is not empty, starts like an image the library reads and
 * states a resolution; after a failed call it looks for a lock held by
 * another process and, for a TIFF or a PDF, counts the pages or images from
 * the file's structure (never by more calls, which would read images).
 * Every argument and every input of a build is checked before the first
 * template is computed, so a mistake never costs the work before it.
 *
 * Exit status: 0 on success (also when no template matches), 1 when an
 * input cannot be used or a call into the library fails (for identify: when
 * any page failed; the other pages are still identified), 2 on a usage
 * error.
 *
 * Written in portable C11 over the exports and the C library; the few
 * operating system calls it needs sit in one section below.
 */
#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kavrin.h"

/* ---- Operating system calls --------------------------------------------
 * What plain C lacks: the kind of a path, whether another process holds a
 * file, whether a folder takes new files, and a temporary file for a page
 * read from standard input. */

enum path_kind { PATH_MISSING, PATH_FILE, PATH_FOLDER };

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

static enum path_kind os_path_kind(const char* path, int* err) {
    struct _stat64 st;
    if (_stat64(path, &st) != 0) {
        *err = errno;
        return PATH_MISSING;
    }
    return (st.st_mode & _S_IFDIR) ? PATH_FOLDER : PATH_FILE;
}

/* 1 when another process keeps us from opening path the way the library
 * does (exclusive: no sharing at all; else sharing with readers only). */
static int os_locked_by_other(const char* path, int exclusive) {
    HANDLE h = CreateFileA(path, GENERIC_READ, exclusive ? 0 : FILE_SHARE_READ, NULL, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(h);
    return 0;
}

static int os_folder_writable(const char* dir) { return _access(dir, 2) == 0; }

static int os_temp_file(char* path, size_t size) {
    char dir[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof dir, dir);
    if (n == 0 || n > sizeof dir || size < MAX_PATH) return -1;
    if (GetTempFileNameA(dir, "kvh", 0, path) == 0) return -1;
    return 0;
}

static void os_binary_stdin(void) { _setmode(_fileno(stdin), _O_BINARY); }
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static enum path_kind os_path_kind(const char* path, int* err) {
    struct stat st;
    if (stat(path, &st) != 0) {
        *err = errno;
        return PATH_MISSING;
    }
    return S_ISDIR(st.st_mode) ? PATH_FOLDER : PATH_FILE;
}

/* The library keeps other readers away with flock(2) locks: exclusive for
 * a page, shared for a template or a set file. 1 when such a lock of
 * another process is in the way. */
static int os_locked_by_other(const char* path, int exclusive) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    int locked = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return locked;
}

static int os_folder_writable(const char* dir) { return access(dir, W_OK | X_OK) == 0; }

static int os_temp_file(char* path, size_t size) {
    const char* dir = getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    if ((size_t)snprintf(path, size, "%s/kavrin-host-XXXXXX", dir) >= size) return -1;
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

static void os_binary_stdin(void) {}
#endif

/* ---- Text ---------------------------------------------------------------- */

static const char* const kMeasureNames[14] = {
    "template", "confidence", "orientation", "x_offset", "y_offset", "x_scale", "y_scale",
    "skew",     "left",       "top",         "right",    "bottom",   "x_ratio", "y_ratio"};

/* Measures the library reports in hundredths. */
static int is_hundredths(int m) { return m == 1 || m == 7 || m == 12 || m == 13; }

static const char kUsage[] =
    "usage: kavrin-host build SETFILE NAME[:VALUE]=IMAGE[@PAGE]...\n"
    "       kavrin-host list SETFILE\n"
    "       kavrin-host identify SETFILE PAGE[@N]|-... [--page N] [--rotation] [--offsets] [--scale] [--json]\n"
    "       kavrin-host --help | --version\n";

static const char kHelp[] =
    "\n"
    "Options may stand anywhere after the command; '--' ends them.\n"
    "\n"
    "build: makes one template from each IMAGE and saves the set to SETFILE.\n"
    "  NAME   the template's name: everything before the first '='.\n"
    "  VALUE  a 32-bit integer kept with the template and reported with a match;\n"
    "         a trailing :INTEGER of the name is the value (inv:42=a.tif is name\n"
    "         inv, value 42; a:b=a.tif is name a:b). Without it the value is the\n"
    "         template's position, 0 for the first. To keep a name that ends in\n"
    "         :INTEGER, give the value too (t:10:0=a.tif is name t:10, value 0).\n"
    "  PAGE   page of a TIFF file or embedded image of a PDF, from 0 (default 0;\n"
    "         a TIFF page or PDF image number past the last fails). Only a\n"
    "         trailing @DIGITS is a page, and only\n"
    "         when the whole of IMAGE@DIGITS is not an existing file:\n"
    "         scans@2024/form.tif is a path, form.tif@2 is page 2 of form.tif,\n"
    "         and scan@2.tif@0 is page 0 of scan@2.tif.\n"
    "  Every image is checked before the first template is computed.\n"
    "list: prints the templates of SETFILE with their values, one line each.\n"
    "identify: tells which template each PAGE shows, in order (- reads one page\n"
    "from standard input; PAGE@N picks page or PDF image N as in build).\n"
    "  --page N    page of a TIFF file or embedded image of a PDF for the pages\n"
    "              without @N, as PAGE above (default 0)\n"
    "  --rotation  also try the page turned (180 degrees, or 90 and 270 for a page\n"
    "              of the other shape)\n"
    "  --offsets   also find how far the page content lies right of and below the\n"
    "              template's\n"
    "  --scale     also find by how many pixels the page content must be\n"
    "              stretched (positive) or shrunk (negative) across and down to\n"
    "              match the template: a page printed smaller gives positive values\n"
    "  --json      one JSON object per page instead of one line of text\n"
    "\n"
    "Output of identify, one line per page:\n"
    "  PAGE: template I (NAME, value V), confidence C, orientation O degrees,\n"
    "  skew S degrees, content left L top T right R bottom B, resolution x X y Y\n"
    "  of the template's[, offset x DX y DY pixels][, scale x SX y SY pixels]\n"
    "  or PAGE: no template matches, or PAGE: error: REASON.\n"
    "In the lines of build, list and identify, names and paths have their\n"
    "backslashes and control characters escaped as in C (\\\\, \\n, \\x1b; a C1\n"
    "control as its two bytes \\xc2\\x9b in UTF-8, else as the byte \\x9b).\n"
    "With --json, one object per line with the keys\n"
    "  page        the argument as given (\"-\" for standard input)\n"
    "  matched     true or false (absent when the page failed)\n"
    "  name, value the matched template's name and value\n"
    "  template    its position in the set, from 0\n"
    "  confidence  0 to 100, a score (not a probability), two decimals\n"
    "  orientation 0, 90, 180 or 270: degrees counter-clockwise that the page\n"
    "              was turned to match (other than 0 only with --rotation)\n"
    "  x_offset, y_offset  page pixels the content lies right of (below) the\n"
    "              template's; 0 without --offsets\n"
    "  x_scale, y_scale    page pixels to add across (down); 0 without --scale\n"
    "  skew        degrees, two decimals: negative when the lines fall to the\n"
    "              right; found within about 5 degrees\n"
    "  left, top, right, bottom  the page's content rectangle, inclusive pixels\n"
    "  x_ratio, y_ratio    the page's resolution over the template's\n"
    "  error       why the page failed (then only page and error are present)\n"
    "Pixels are the page's own, after it is straightened (about its top-left\n"
    "corner) and cropped to its content when it has a dark border. When no\n"
    "template matches, name, value and the fourteen measures are null.\n"
    "Strings are given as they are when they are valid UTF-8, else read as\n"
    "Latin-1 (each byte 0x80-0xFF written as \\u0080-\\u00FF); control\n"
    "characters, C1 ones included, are escaped (\\u001b, \\u009b).\n"
    "\n"
    "Exit status: 0 on success (also when no template matches), 1 when an\n"
    "input cannot be used or a call into the library fails (identify: any page\n"
    "failed; the others are still identified), 2 on a usage error.\n";

/* Length of the UTF-8 sequence at s (1 to 4), or 0 when it is none: no
 * overlong forms, surrogates or code points past U+10FFFF. */
static int utf8_sequence(const unsigned char* s) {
    unsigned c = s[0];
    if (c < 0x80) return 1;
    int n;
    unsigned cp;
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    for (int i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

static int is_utf8(const char* s) {
    const unsigned char* p = (const unsigned char*)s;
    while (*p) {
        int n = utf8_sequence(p);
        if (n == 0) return 0;
        p += n;
    }
    return 1;
}

/* Whether the bytes at p are a C1 control character (U+0080 to U+009F),
 * which a terminal obeys like the C0 ones (0x9B starts a command as ESC [
 * does): encoded as C2 80 to C2 9F in UTF-8, a single byte 0x80 to 0x9F in
 * text read as Latin-1. */
static int is_c1(const unsigned char* p, int utf8) {
    return utf8 ? p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F : p[0] >= 0x80 && p[0] <= 0x9F;
}

/* A string that grows as it is written: names and paths have no length
 * limit, so neither have the messages and lines that show them. */
struct text {
    char* s;
    size_t len, cap;
};

static void out_of_memory(void) {
    fputs("kavrin-host: out of memory\n", stderr);
    exit(1);
}

/* Room for n more bytes and the terminating zero. */
static void text_reserve(struct text* t, size_t n) {
    if (n > SIZE_MAX - t->len - 1) out_of_memory();
    if (t->len + n + 1 <= t->cap) return;
    size_t cap = t->cap ? t->cap : 64;
    while (cap < t->len + n + 1) cap = cap > SIZE_MAX / 2 ? SIZE_MAX : 2 * cap;
    char* grown = realloc(t->s, cap);
    if (!grown) out_of_memory();
    t->s = grown, t->cap = cap;
}

static void text_add(struct text* t, const char* bytes, size_t n) {
    text_reserve(t, n);
    memcpy(t->s + t->len, bytes, n);
    t->len += n;
    t->s[t->len] = '\0';
}

static void text_vprintf(struct text* t, const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(NULL, 0, fmt, ap);
    if (n < 0) out_of_memory(); /* a length past INT_MAX */
    text_reserve(t, (size_t)n);
    vsnprintf(t->s + t->len, (size_t)n + 1, fmt, again);
    t->len += (size_t)n;
    va_end(again);
}

static void text_printf(struct text* t, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    text_vprintf(t, fmt, ap);
    va_end(ap);
}

/* A new string formatted as printf does; the caller frees it. */
static char* format(const char* fmt, ...) {
    struct text t = {0};
    va_list ap;
    va_start(ap, fmt);
    text_vprintf(&t, fmt, ap);
    va_end(ap);
    return t.s;
}

/* s as a JSON string: given as it is when it is valid UTF-8, else read as
 * Latin-1; quotes, backslashes and control characters (C0, DEL and C1)
 * escaped. Also keeps odd file names readable in messages. */
static void text_quote(struct text* t, const char* s) {
    const int utf8 = is_utf8(s);
    text_add(t, "\"", 1);
    for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
        if (*p == '"' || *p == '\\') {
            text_printf(t, "\\%c", *p);
        } else if (*p < 0x20 || *p == 0x7F || (!utf8 && *p >= 0x80)) {
            text_printf(t, "\\u%04x", *p);
        } else if (is_c1(p, utf8)) {
            text_printf(t, "\\u%04x", *++p); /* C2 80-9F: U+0080-U+009F */
        } else {
            text_add(t, (const char*)p, 1);
        }
    }
    text_add(t, "\"", 1);
}

/* s quoted as a JSON string, in a new string the caller frees. */
static char* quoted(const char* s) {
    struct text t = {0};
    text_quote(&t, s);
    return t.s;
}

static void put_quoted(FILE* f, const char* s) {
    char* q = quoted(s);
    fputs(q, f);
    free(q);
}

/* s on one line: a backslash and the control characters (a line break
 * above all) escaped as in C, so that a name or path cannot start a line of
 * its own, pass for another or command the terminal. The C1 controls count
 * too: in valid UTF-8 their two bytes are escaped (\xc2\x9b), in any other
 * text each byte 0x80 to 0x9F. Other bytes are written as they are. */
static void put_escaped(FILE* f, const char* s) {
    const int utf8 = is_utf8(s);
    for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
        switch (*p) {
            case '\\': fputs("\\\\", f); break;
            case '\n': fputs("\\n", f); break;
            case '\r': fputs("\\r", f); break;
            case '\t': fputs("\\t", f); break;
            default:
                if (*p < 0x20 || *p == 0x7F || (!utf8 && is_c1(p, 0))) {
                    fprintf(f, "\\x%02x", *p);
                } else if (utf8 && is_c1(p, 1)) {
                    fprintf(f, "\\x%02x\\x%02x", p[0], p[1]);
                    ++p;
                } else {
                    fputc(*p, f);
                }
        }
    }
}

/* A usage error: fmt holds only %s, each an argument as given, which is
 * written escaped as put_escaped does. */
static int usage_error(const char* fmt, ...) {
    fputs("kavrin-host: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    for (const char* f = fmt; *f; ++f) {
        if (f[0] == '%' && f[1] == 's')
            put_escaped(stderr, va_arg(ap, const char*)), ++f;
        else
            fputc(*f, stderr);
    }
    va_end(ap);
    fputs("\n", stderr);
    fputs(kUsage, stderr);
    fputs("Try 'kavrin-host --help'.\n", stderr);
    return 2;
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

/* ---- Inputs -------------------------------------------------------------
 * An input is a file the library is handed, with what to call it in
 * messages ("standard input" for -) and, after a check, its format. */

struct input {
    const char* arg;   /* the argument as given */
    const char* file;  /* the file handed to the library */
    char* label;       /* how messages name it: a quoted path, or standard input */
    int32_t page;
    const char* format; /* BMP, TIFF, ... once checked; NULL when unknown */
};

static void set_label(struct input* in, const char* what, int from_stdin) {
    free(in->label);
    if (from_stdin) {
        in->label = format("the %s from standard input", what);
    } else {
        char* q = quoted(in->file);
        in->label = format("%s %s", what, q);
        free(q);
    }
}

/* Big- and little-endian numbers from a byte buffer. */
static uint32_t be32(const unsigned char* b) {
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}
static uint32_t rd32(const unsigned char* b, int little) {
    return little ? (uint32_t)b[3] << 24 | (uint32_t)b[2] << 16 | (uint32_t)b[1] << 8 | b[0] : be32(b);
}
static unsigned rd16(const unsigned char* b, int little) {
    return little ? (unsigned)b[1] << 8 | b[0] : (unsigned)b[0] << 8 | b[1];
}

/* The format the library will take the file for, by the same first bytes
 * and in the same order as it tests them. NULL for none. */
static const char* sniff_format(const unsigned char* b, size_t n) {
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (n >= 2 && b[0] == 'B' && b[1] == 'M') return "BMP";
    if (n >= 2 && ((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M'))) return "TIFF";
    if (n >= 8 && memcmp(b, kPng, 8) == 0) return "PNG";
    if (n >= 3 && memcmp(b, "GIF", 3) == 0) return "GIF";
    if (n >= 2 && b[0] == 0xFF && b[1] == 0xD8) return "JPEG";
    /* A PDF header anywhere in the first 1024 bytes, before any zero byte. */
    for (size_t i = 0; i + 5 <= n && i + 5 <= 1024; ++i) {
        if (memchr(b + i, 0, 5)) break;
        if (memcmp(b + i, "%PDF-", 5) == 0) return "PDF";
    }
    return NULL;
}

/* Whether the image states a resolution, read the way the library reads
 * it: 1 yes, 0 no (a resolution of 0 dots per inch after rounding), -1 when
 * this light reading cannot tell (the library then decides). Only PNG,
 * JPEG, BMP and TIFF files can lack one. */
static int png_has_resolution(FILE* f) {
    unsigned char h[8];
    if (fseek(f, 8, SEEK_SET) != 0) return -1;
    for (long chunks = 0; chunks < 1000000 && fread(h, 1, 8, f) == 8; ++chunks) {
        uint32_t len = be32(h);
        if (memcmp(h + 4, "pHYs", 4) == 0) {
            unsigned char d[8];
            if (len != 9 || fread(d, 1, 8, f) != 8) return -1;
            /* pixels per metre; below 20 rounds to 0 dots per inch */
            return be32(d) >= 20 && be32(d + 4) >= 20;
        }
        if (memcmp(h + 4, "IEND", 4) == 0) return 0;
        if (len > 0x7FFFFFF0u || fseek(f, (long)len + 4, SEEK_CUR) != 0) return -1;
    }
    return -1;
}

static int jpeg_has_resolution(FILE* f) {
    /* Without a JFIF marker the density unit is 0: no resolution. */
    int unit = 0;
    unsigned x = 1, y = 1;
    if (fseek(f, 2, SEEK_SET) != 0) return -1;
    for (;;) {
        int c = fgetc(f);
        if (c != 0xFF) return -1;
        do c = fgetc(f);
        while (c == 0xFF);
        if (c == EOF) return -1;
        if (c == 0xDA || c == 0xD9) break; /* start of scan: the header is read */
        if ((c >= 0xD0 && c <= 0xD7) || c == 0x01) continue;
        unsigned char b[16];
        if (fread(b, 1, 2, f) != 2) return -1;
        unsigned len = rd16(b, 0);
        if (len < 2) return -1;
        long rest = (long)len - 2;
        if (c == 0xE0 && len >= 16) {
            if (fread(b, 1, 12, f) != 12) return -1;
            rest -= 12;
            if (memcmp(b, "JFIF", 5) == 0) {
                unit = b[7];
                x = rd16(b + 8, 0);
                y = rd16(b + 10, 0);
            }
        }
        if (fseek(f, rest, SEEK_CUR) != 0) return -1;
    }
    return (unit == 1 || unit == 2) && x != 0 && y != 0;
}

static int bmp_has_resolution(FILE* f) {
    unsigned char h[32];
    if (fseek(f, 14, SEEK_SET) != 0 || fread(h, 1, 32, f) != 32 || rd32(h, 1) < 40) return -1;
    int32_t x = (int32_t)rd32(h + 24, 1), y = (int32_t)rd32(h + 28, 1);
    /* pixels per metre / 39.37, rounded: 0 for -19..19 */
    return !(x >= -19 && x <= 19) && !(y >= -19 && y <= 19);
}

/* Dots per inch of a TIFF resolution tag, as a 16-bit value. */
static unsigned tiff_dpi(double v, unsigned unit) {
    if (unit == 3) v *= 2.54;
    v = nearbyint(v);
    if (!(v >= 0 && v < 4294967296.0)) return 1; /* out of reach: let the library decide */
    return (unsigned)((uint32_t)v & 0xFFFF);
}

/* Size of an open file, -1 when unknown. */
static long long file_size(FILE* f) {
    if (fseek(f, 0, SEEK_END) != 0) return -1;
    long size = ftell(f);
    return size < 0 ? -1 : (long long)size;
}

/* The chain of a TIFF's directories (pages), walked the way libtiff counts
 * them: a directory counts when its entry count and its link to the next
 * can be read. Returns the number of pages, or, when stop is below that,
 * stop with the offset of page stop's directory in *at; -1 when this light
 * reading cannot tell (the chain loops, or the file is too large for it). */
static long tiff_walk(FILE* f, uint32_t stop, uint64_t* at) {
    unsigned char h[16];
    long long size = file_size(f);
    if (size < 0 || size > 0x7FFFFFFF || fseek(f, 0, SEEK_SET) != 0 || fread(h, 1, 16, f) < 8) return -1;
    const int little = h[0] == 'I';
    const unsigned version = rd16(h + 2, little);
    if (version != 42 && version != 43) return -1;
    const int big = version == 43; /* BigTIFF: 64-bit counts and offsets */
    uint64_t ifd = big ? (uint64_t)rd32(h + 8, little) | (uint64_t)rd32(h + 12, little) << 32 : rd32(h + 4, little);
    if (big && (rd16(h + 4, little) != 8 || ifd >> 32)) return -1;
    /* A loop is caught by comparing with a directory saved at each power of
     * two steps (Brent's method), however long the chain. */
    uint64_t saved = 0;
    unsigned long steps = 0, power = 1;
    for (long n = 0;; ++n) {
        if (ifd == 0 || ifd >= (uint64_t)size) return n;
        if (ifd == saved) return -1;
        if (++steps == power) saved = ifd, power *= 2, steps = 0;
        if ((uint32_t)n == stop) {
            *at = ifd;
            return n;
        }
        uint64_t entries;
        if (fseek(f, (long)ifd, SEEK_SET) != 0 || fread(h, 1, big ? 8 : 2, f) != (big ? 8u : 2u)) return n;
        entries = big ? (uint64_t)rd32(h, little) | (uint64_t)rd32(h + 4, little) << 32 : rd16(h, little);
        uint64_t next = ifd + (big ? 8 : 2) + entries * (big ? 20 : 12);
        if (entries > 0xFFFFFFFFu || next >= (uint64_t)size || fseek(f, (long)next, SEEK_SET) != 0 ||
            fread(h, 1, big ? 8 : 4, f) != (big ? 8u : 4u))
            return n;
        ifd = big ? (uint64_t)rd32(h, little) | (uint64_t)rd32(h + 4, little) << 32 : rd32(h, little);
        if (n >= 0xFFFFF) return -1; /* libtiff reads no more directories */
    }
}

static int tiff_has_resolution(FILE* f, int32_t page) {
    unsigned char h[12];
    if (fseek(f, 0, SEEK_SET) != 0 || fread(h, 1, 8, f) != 8) return -1;
    const int little = h[0] == 'I';
    if (rd16(h + 2, little) != 42 || page < 0) return -1; /* BigTIFF and others: not read here */
    /* The requested directory; a page past the last fails in the library,
     * which then tells more. */
    uint64_t at = 0;
    if (tiff_walk(f, (uint32_t)page, &at) != page || at == 0) return -1;
    uint32_t ifd = (uint32_t)at;
    if (fseek(f, (long)ifd, SEEK_SET) != 0 || fread(h, 1, 2, f) != 2) return -1;
    unsigned entries = rd16(h, little);
    int have[2] = {0, 0}, odd = 0;
    uint32_t offset[2] = {0, 0};
    unsigned unit = 2;
    for (unsigned e = 0; e < entries; ++e) {
        if (fread(h, 1, 12, f) != 12) return -1;
        unsigned tag = rd16(h, little), type = rd16(h + 2, little);
        if (tag == 282 || tag == 283) {
            have[tag - 282] = 1;
            offset[tag - 282] = rd32(h + 8, little);
            odd |= type != 5; /* not the usual RATIONAL: libtiff's business */
        } else if (tag == 296) {
            unit = rd16(h + 8, little);
        }
    }
    if (!have[0] || !have[1]) return 0;
    if (odd) return -1;
    for (int k = 0; k < 2; ++k) {
        unsigned char r[8];
        if (offset[k] > 0x7FFFFFFF || fseek(f, (long)offset[k], SEEK_SET) != 0 || fread(r, 1, 8, f) != 8) return -1;
        uint32_t num = rd32(r, little), den = rd32(r + 4, little);
        double v = den == 0 ? 0.0 : (double)(float)((double)num / den);
        if (tiff_dpi(v, unit) == 0) return 0;
    }
    return 1;
}

/* The usual way to give an image a resolution. */
static const char kDensityHint[] =
    "identification needs one; add it, e.g. with ImageMagick: convert IN -units PixelsPerInch -density 300 OUT";

/* Checks an input before anything is computed from it: it exists, is a
 * file, can be read, is not empty, starts like an image the library reads
 * and states a resolution. Returns 0 when it may be handed over, else -1
 * with the reason in a new string in *why. */
static int check_input(struct input* in, char** why) {
    int err = 0;
    enum path_kind kind = os_path_kind(in->file, &err);
    if (kind == PATH_MISSING) return *why = format("cannot read %s: %s", in->label, strerror(err)), -1;
    if (kind == PATH_FOLDER) return *why = format("cannot read %s: %s", in->label, strerror(EISDIR)), -1;
    FILE* f = fopen(in->file, "rb");
    if (!f) return *why = format("cannot read %s: %s", in->label, strerror(errno)), -1;
    unsigned char head[1024];
    size_t n = fread(head, 1, sizeof head, f);
    int rc = 0;
    in->format = sniff_format(head, n);
    if (n == 0) {
        rc = -1;
        *why = format("%s is empty", in->label);
    } else if (!in->format) {
        char bytes[64] = "", text[24] = "";
        for (size_t i = 0; i < n && i < 8; ++i) {
            snprintf(bytes + strlen(bytes), sizeof bytes - strlen(bytes), "%s%02x", i ? " " : "", head[i]);
            text[i] = isprint(head[i]) ? (char)head[i] : '.';
        }
        rc = -1;
        *why = format("%s is no image file the library reads (BMP, TIFF, PNG, GIF, JPEG or PDF): it starts with "
                      "bytes %s (%s)",
                      in->label, bytes, text);
    } else {
        int res = -1;
        if (strcmp(in->format, "PNG") == 0) res = png_has_resolution(f);
        else if (strcmp(in->format, "JPEG") == 0) res = jpeg_has_resolution(f);
        else if (strcmp(in->format, "BMP") == 0) res = bmp_has_resolution(f);
        else if (strcmp(in->format, "TIFF") == 0) res = tiff_has_resolution(f, in->page);
        if (res == 0) {
            rc = -1;
            *why = format("%s is a %s image without a resolution (dots per inch): %s", in->label, in->format,
                          kDensityHint);
        }
    }
    fclose(f);
    return rc;
}

/* ---- Counting a PDF's images ---------------------------------------------
 * The library reads the images that a PDF's pages name in their resources
 * (also inside form XObjects), in page order, each once. To tell an image
 * number past the last from an image the library refused, the host counts
 * them itself from the document's text: the page tree from the catalog,
 * each page's resources (its own or inherited through /Parent), the image
 * and form streams they name. Objects are found by their "N G obj" headers,
 * the last one of a number winning, as after incremental updates. Image and
 * form streams are always such top-level objects; pages and resources can
 * sit in compressed object streams, which this light reading does not open:
 * it then cannot tell, and says so. */

struct pdf_doc {
    const unsigned char* b;
    size_t n;
    uint64_t* objs; /* pairs (object number, offset after its "obj"), sorted */
    size_t nobjs;
    uint64_t* seen; /* open-addressing set of (offset, kind) walked (0 = empty) */
    size_t seen_cap, seen_n;
    long images;
    uint64_t work, budget; /* bytes of dictionaries scanned, and the most allowed */
    int unsure;            /* an object needed is missing or damaged, or the work ran out */
};

static int pdf_space(unsigned char c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
static int pdf_delim(unsigned char c) { return strchr("()<>[]{}/%", c) != NULL && c != 0; }

static size_t pdf_skip_space(const struct pdf_doc* d, size_t i) {
    while (i < d->n) {
        if (pdf_space(d->b[i])) {
            ++i;
        } else if (d->b[i] == '%') {
            while (i < d->n && d->b[i] != 10 && d->b[i] != 13) ++i;
        } else {
            break;
        }
    }
    return i;
}

/* An unsigned integer at i (after spaces): its end, or 0 when none. */
static size_t pdf_uint(const struct pdf_doc* d, size_t i, uint64_t* v) {
    i = pdf_skip_space(d, i);
    size_t start = i;
    *v = 0;
    while (i < d->n && isdigit(d->b[i]) && i - start < 10) *v = *v * 10 + (uint64_t)(d->b[i++] - '0');
    if (i == start || (i < d->n && !pdf_space(d->b[i]) && !pdf_delim(d->b[i]))) return 0;
    return i;
}

/* The end of the value at i, or 0 when it is damaged; nesting is bounded. */
static size_t pdf_skip_value(const struct pdf_doc* d, size_t i, int depth) {
    i = pdf_skip_space(d, i);
    if (i >= d->n || depth > 64) return 0;
    unsigned char c = d->b[i];
    if (c == '<' && i + 1 < d->n && d->b[i + 1] == '<') {
        for (i += 2;;) {
            i = pdf_skip_space(d, i);
            if (i + 1 < d->n && d->b[i] == '>' && d->b[i + 1] == '>') return i + 2;
            if (i >= d->n || !(i = pdf_skip_value(d, i, depth + 1))) return 0;
        }
    }
    if (c == '[') {
        for (++i;;) {
            i = pdf_skip_space(d, i);
            if (i < d->n && d->b[i] == ']') return i + 1;
            if (i >= d->n || !(i = pdf_skip_value(d, i, depth + 1))) return 0;
        }
    }
    if (c == '(') {
        int level = 0;
        for (; i < d->n; ++i) {
            if (d->b[i] == '\\') ++i;
            else if (d->b[i] == '(') ++level;
            else if (d->b[i] == ')' && --level == 0) return i + 1;
        }
        return 0;
    }
    if (c == '<') {
        const unsigned char* e = memchr(d->b + i, '>', d->n - i);
        return e ? (size_t)(e - d->b) + 1 : 0;
    }
    if (c == '/') ++i;
    else if (pdf_delim(c)) return 0;
    while (i < d->n && !pdf_space(d->b[i]) && !pdf_delim(d->b[i])) ++i;
    return i;
}

/* Whether the bytes at i are the token word. */
static int pdf_word(const struct pdf_doc* d, size_t i, const char* word) {
    size_t len = strlen(word);
    return i + len <= d->n && memcmp(d->b + i, word, len) == 0 &&
           (i + len == d->n || pdf_space(d->b[i + len]) || pdf_delim(d->b[i + len]));
}

/* The end of the value at i, a reference "N G R" taken whole. */
static size_t pdf_skip_item(const struct pdf_doc* d, size_t i) {
    uint64_t a, g;
    size_t j, k;
    if ((j = pdf_uint(d, i, &a)) && (k = pdf_uint(d, j, &g)) && pdf_word(d, (k = pdf_skip_space(d, k)), "R"))
        return k + 1;
    return pdf_skip_value(d, i, 0);
}

/* Where object num's value starts, 0 when the document has no such object
 * outside object streams. */
static size_t pdf_object(const struct pdf_doc* d, uint64_t num) {
    size_t lo = 0, hi = d->nobjs;
    while (lo < hi) { /* the last entry of num */
        size_t mid = lo + (hi - lo) / 2;
        if ((d->objs[2 * mid] > num)) hi = mid;
        else lo = mid + 1;
    }
    return lo > 0 && d->objs[2 * (lo - 1)] == num ? (size_t)d->objs[2 * (lo - 1) + 1] : 0;
}

/* The value at i with a reference "N G R" followed: where the referenced
 * value starts, and its object number in *num (0 for a direct value). */
static size_t pdf_resolve(struct pdf_doc* d, size_t i, uint64_t* num) {
    uint64_t a, g;
    size_t j, k;
    *num = 0;
    i = pdf_skip_space(d, i);
    if ((j = pdf_uint(d, i, &a)) && (k = pdf_uint(d, j, &g)) && pdf_word(d, pdf_skip_space(d, k), "R")) {
        *num = a;
        size_t at = pdf_object(d, a);
        if (!at) d->unsure = 1;
        return at ? pdf_skip_space(d, at) : 0;
    }
    return i;
}

/* In the dictionary at i (which the caller checked), where the value of
 * key starts as written, a reference not followed; 0 when it lacks the key.
 * *read is how many bytes of the dictionary were looked at. */
static size_t pdf_key(const struct pdf_doc* d, size_t i, const char* key, size_t* read) {
    const size_t start = i;
    size_t found = 0;
    for (i += 2;;) {
        i = pdf_skip_space(d, i);
        if (i >= d->n || d->b[i] != '/') break;
        size_t end = pdf_skip_value(d, i, 0);
        if (!end) break;
        if (end - i == strlen(key) && memcmp(d->b + i, key, end - i) == 0) {
            found = end;
            i = end;
            break;
        }
        if (!(i = pdf_skip_item(d, end))) break;
    }
    *read = i > start ? i - start : 0;
    return found;
}

/* In the dictionary at i, where the value of key starts (references
 * followed); 0 when it is no dictionary or lacks the key. */
static size_t pdf_get(struct pdf_doc* d, size_t i, const char* key, uint64_t* num) {
    *num = 0;
    if (!i || i + 1 >= d->n || d->b[i] != '<' || d->b[i + 1] != '<' || d->unsure) return 0;
    size_t read;
    size_t found = pdf_key(d, i, key, &read);
    if (found) found = pdf_resolve(d, found, num);
    /* Dictionaries are read again for each key asked; a document built to
     * make that endless (a page tree of many pages under one huge node)
     * ends the count instead. */
    d->work += read + 64;
    if (d->work > d->budget) d->unsure = 1;
    return d->unsure ? 0 : found;
}

static int pdf_is_dict(const struct pdf_doc* d, size_t i) {
    return i && i + 1 < d->n && d->b[i] == '<' && d->b[i + 1] == '<';
}

/* What an object was walked as; each kind is looked at once, however often
 * it is named, as the library does. */
enum pdf_kind { PDF_NODE, PDF_PAGE, PDF_RESOURCES, PDF_FORM, PDF_IMAGE, PDF_KINDS };

/* Adds the object at offset, walked as kind, to the set of walked objects:
 * 1 when it is new. */
static int pdf_first_visit(struct pdf_doc* d, size_t offset, enum pdf_kind kind) {
    uint64_t key = (uint64_t)offset * PDF_KINDS + kind + 1;
    if (2 * (d->seen_n + 1) > d->seen_cap) {
        size_t cap = d->seen_cap ? 2 * d->seen_cap : 1024;
        uint64_t* grown = calloc(cap, sizeof *grown);
        if (!grown) {
            d->unsure = 1;
            return 0;
        }
        for (size_t i = 0; i < d->seen_cap; ++i) {
            if (!d->seen[i]) continue;
            size_t h = (size_t)(d->seen[i] * 0x9E3779B97F4A7C15ull) & (cap - 1);
            while (grown[h]) h = (h + 1) & (cap - 1);
            grown[h] = d->seen[i];
        }
        free(d->seen);
        d->seen = grown, d->seen_cap = cap;
    }
    size_t h = (size_t)(key * 0x9E3779B97F4A7C15ull) & (d->seen_cap - 1);
    for (; d->seen[h]; h = (h + 1) & (d->seen_cap - 1))
        if (d->seen[h] == key) return 0;
    d->seen[h] = key;
    ++d->seen_n;
    return 1;
}

/* The images of a resource dictionary, and of the forms it names. */
static void pdf_collect(struct pdf_doc* d, size_t res, int depth) {
    uint64_t num;
    if (!pdf_is_dict(d, res) || d->unsure || !pdf_first_visit(d, res, PDF_RESOURCES)) return;
    size_t xobjects = pdf_get(d, res, "/XObject", &num);
    if (!pdf_is_dict(d, xobjects) || !pdf_first_visit(d, xobjects, PDF_RESOURCES)) return;
    for (size_t i = xobjects + 2;;) {
        i = pdf_skip_space(d, i);
        if (i >= d->n || d->b[i] != '/') return;
        size_t end = pdf_skip_value(d, i, 0);
        if (!end) return;
        size_t obj = pdf_resolve(d, end, &num);
        if (!(i = pdf_skip_item(d, end))) return;
        size_t dict_end = num && pdf_is_dict(d, obj) ? pdf_skip_value(d, obj, 0) : 0;
        if (!dict_end || !pdf_word(d, pdf_skip_space(d, dict_end), "stream")) continue;
        uint64_t sub_num;
        size_t sub = pdf_get(d, obj, "/Subtype", &sub_num);
        if (sub && pdf_word(d, sub, "/Image")) {
            if (pdf_first_visit(d, obj, PDF_IMAGE)) ++d->images;
        } else if (sub && pdf_word(d, sub, "/Form") && depth < 32 && pdf_first_visit(d, obj, PDF_FORM)) {
            pdf_collect(d, pdf_get(d, obj, "/Resources", &sub_num), depth + 1);
        }
    }
}

/* The pages under a page tree node, in order, each page's images. */
static void pdf_walk_pages(struct pdf_doc* d, size_t node, int depth) {
    uint64_t num;
    if (!pdf_is_dict(d, node) || depth > 64 || d->unsure) return;
    size_t kids = pdf_get(d, node, "/Kids", &num);
    if (kids && d->b[kids] == '[') {
        if (!pdf_first_visit(d, node, PDF_NODE)) return;
        for (size_t i = kids + 1;;) {
            i = pdf_skip_space(d, i);
            if (i >= d->n || d->b[i] == ']') return;
            size_t kid = pdf_resolve(d, i, &num);
            if (!(i = pdf_skip_item(d, i))) return;
            pdf_walk_pages(d, kid, depth + 1);
        }
    }
    /* A page: its own resources or the nearest ancestor's. The same page
     * named twice is read once. */
    if (!pdf_first_visit(d, node, PDF_PAGE)) return;
    size_t res = 0, at = node;
    for (int up = 0; up <= 64 && pdf_is_dict(d, at); ++up) {
        if ((res = pdf_get(d, at, "/Resources", &num))) break;
        at = pdf_get(d, at, "/Parent", &num);
    }
    pdf_collect(d, res, 0);
}

/* Where the search for object headers goes on after the "obj" of a header
 * ending at at: past the data of a stream, so that its bytes (an embedded
 * file, an uncompressed content stream) are never taken for objects; else
 * at at. The data spans a direct /Length when "endstream" follows it there;
 * else (a /Length in another object, or a wrong one) it ends at the first
 * "endstream". */
static size_t pdf_after_object(struct pdf_doc* d, size_t at) {
    size_t dict = pdf_skip_space(d, at);
    if (!pdf_is_dict(d, dict)) return at;
    size_t end = pdf_skip_value(d, dict, 0);
    /* Charged like the walk's reading, so that headers nested in strings
     * cannot make the search quadratic. */
    d->work += (end ? end : d->n) - dict;
    if (!end) return at;
    size_t keyword = pdf_skip_space(d, end);
    if (!pdf_word(d, keyword, "stream")) return at;
    size_t data = keyword + 6;
    if (data < d->n && d->b[data] == 13) ++data;
    if (data < d->n && d->b[data] == 10) ++data;
    size_t read, j, k;
    uint64_t length, g;
    size_t value = pdf_key(d, dict, "/Length", &read);
    if (value && (j = pdf_uint(d, value, &length)) &&
        !((k = pdf_uint(d, j, &g)) && pdf_word(d, pdf_skip_space(d, k), "R")) && length <= d->n - data) {
        size_t after = pdf_skip_space(d, data + (size_t)length);
        if (pdf_word(d, after, "endstream")) return after + 9;
    }
    for (const unsigned char* p = d->b + data; (p = memchr(p, 'e', d->n - (size_t)(p - d->b))) != NULL; ++p) {
        if ((size_t)(p - d->b) + 9 > d->n) break;
        if (memcmp(p, "endstream", 9) == 0) {
            d->work += (size_t)(p - d->b) - data;
            return (size_t)(p - d->b) + 9;
        }
    }
    d->work += d->n - data;
    return at;
}

static int pdf_cmp_objs(const void* a, const void* b) {
    const uint64_t* x = a;
    const uint64_t* y = b;
    if (x[0] != y[0]) return x[0] < y[0] ? -1 : 1;
    return x[1] < y[1] ? -1 : x[1] > y[1];
}

/* How many images of the PDF the library looks for; -1 when this light
 * reading cannot tell. */
static long pdf_image_count(FILE* f) {
    long long size = file_size(f);
    if (size <= 0 || (unsigned long long)size > ((size_t)1 << 30) || fseek(f, 0, SEEK_SET) != 0) return -1;
    struct pdf_doc d = {0};
    unsigned char* b = malloc((size_t)size);
    long result = -1;
    if (!b || fread(b, 1, (size_t)size, f) != (size_t)size) goto done;
    d.b = b, d.n = (size_t)size;
    d.budget = 32 * (uint64_t)d.n + ((uint64_t)1 << 24);
    /* Every "N G obj" header outside stream data. */
    size_t cap = 0;
    for (size_t from = 0; from < d.n;) {
        const unsigned char* p = memchr(b + from, 'o', d.n - from);
        if (!p) break;
        size_t i = (size_t)(p - b);
        from = i + 1;
        if (!pdf_word(&d, i, "obj") || i == 0 || !pdf_space(b[i - 1])) continue;
        size_t j = i;
        int field = 0;
        uint64_t v[2] = {0, 0};
        for (; field < 2; ++field) {
            while (j > 0 && pdf_space(b[j - 1])) --j;
            size_t end = j;
            while (j > 0 && isdigit(b[j - 1]) && end - j < 10) --j;
            if (j == end || (j > 0 && !pdf_space(b[j - 1]) && !pdf_delim(b[j - 1]))) break;
            for (size_t k = j; k < end; ++k) v[field] = v[field] * 10 + (uint64_t)(b[k] - '0');
        }
        if (field < 2) continue;
        if (d.nobjs == cap) {
            cap = cap ? 2 * cap : 4096;
            uint64_t* grown = realloc(d.objs, cap * 2 * sizeof *grown);
            if (!grown) goto done;
            d.objs = grown;
        }
        d.objs[2 * d.nobjs] = v[1]; /* the number comes before the generation */
        d.objs[2 * d.nobjs + 1] = i + 3;
        ++d.nobjs;
        from = pdf_after_object(&d, i + 3);
        if (d.work > d.budget) goto done;
    }
    if (d.nobjs) qsort(d.objs, d.nobjs, 2 * sizeof *d.objs, pdf_cmp_objs);
    /* The catalog: the last /Root of a trailer or cross-reference stream. */
    size_t root = 0;
    for (size_t i = d.n; i-- > 0;) {
        if (b[i] == '/' && pdf_word(&d, i, "/Root")) {
            uint64_t num;
            root = pdf_resolve(&d, i + 5, &num);
            if (!num) root = 0;
            break;
        }
    }
    uint64_t num;
    size_t pages = pdf_get(&d, root, "/Pages", &num);
    if (!pdf_is_dict(&d, pages)) goto done;
    pdf_walk_pages(&d, pages, 0);
    if (!d.unsure) result = d.images;
done:
    free(b);
    free(d.objs);
    free(d.seen);
    return result;
}

/* What the library may have refused an image for, besides damage. */
static const char kRefusedCauses[] =
    "of a kind the library does not read, or larger or more work to decode than the library takes (see "
    "\"Limits\" and \"Not supported\" in the README)";

/* Why a call that read in->file failed, as far as the host can tell (in a
 * new string): it reads the file's structure itself and calls nothing more. */
static char* explain_failure(const struct input* in, int exclusive) {
    if (os_locked_by_other(in->file, exclusive))
        return format("%s is in use by another process (it holds a lock on the file); try again later", in->label);
    const int pdf = in->format && strcmp(in->format, "PDF") == 0;
    const int tiff = in->format && strcmp(in->format, "TIFF") == 0;
    long n = -1;
    FILE* f = pdf || tiff ? fopen(in->file, "rb") : NULL;
    if (f) {
        uint64_t at;
        n = pdf ? pdf_image_count(f) : tiff_walk(f, UINT32_MAX, &at);
        fclose(f);
    }
    const char* unit = pdf ? "embedded image" : "page";
    if (n == 0 && pdf)
        return format("%s is a PDF without an embedded image (its pages name none)", in->label);
    if (n == 1 && in->page >= n)
        return format("%s is a %s with 1 %s, numbered 0; %s %d is past it", in->label, in->format, unit,
                      pdf ? "image" : "page", (int)in->page);
    if (n > 1 && in->page >= n)
        return format("%s is a %s with %ld %ss, numbered 0 to %ld; %s %d is past them", in->label, in->format, n,
                      unit, n - 1, pdf ? "image" : "page", (int)in->page);
    if (pdf && n > 0)
        return format("the library cannot use image %d of %s (it has %ld embedded image%s): the image is damaged, %s",
                      (int)in->page, in->label, n, n == 1 ? "" : "s", kRefusedCauses);
    if (pdf)
        return format("the library cannot use image %d of %s: it may be past the document's last image (the host "
                      "cannot count them in this file), or the image or the file is damaged, %s",
                      (int)in->page, in->label, kRefusedCauses);
    return format("the library cannot use the %s image of %s: the file is damaged, or holds an image %s",
                  in->format ? in->format : "", in->label, kRefusedCauses);
}

/* Splits a trailing @DIGITS off arg into page, unless the whole of arg is
 * an existing file. Returns 0, or -1 for a page number out of range. The
 * file name is written into *file, a new string. */
static int split_page(const char* arg, char** file, int32_t* page) {
    char* buf = format("%s", arg);
    *file = buf;
    char* at = strrchr(buf, '@');
    int err;
    if (at && at != buf && os_path_kind(arg, &err) == PATH_MISSING) {
        int r = parse_int32(at + 1, 0, page);
        if (r < 0) return -1;
        if (r > 0) *at = '\0';
    }
    return 0;
}

/* ---- Library calls ------------------------------------------------------ */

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

/* After a failed save: a missing or read-only folder is the usual cause. */
static void explain_save_failure(const char* path) {
    size_t len = strlen(path);
    char* dir = malloc(len + 2);
    if (!dir) return;
    memcpy(dir, path, len + 1);
    char* slash = strrchr(dir, '/');
#ifdef _WIN32
    char* back = strrchr(dir, '\\');
    if (back && (!slash || back > slash)) slash = back;
#endif
    if (!slash)
        strcpy(dir, ".");
    else if (slash == dir)
        dir[1] = '\0'; /* the root folder */
    else
        *slash = '\0';
    int err = 0;
    enum path_kind kind = os_path_kind(dir, &err);
    if (kind != PATH_FOLDER || !os_folder_writable(dir)) {
        if (kind == PATH_FOLDER) err = errno;
        fputs("kavrin-host: cannot write in folder ", stderr);
        put_quoted(stderr, dir);
        fprintf(stderr, ": %s\n", kind == PATH_FILE ? "it is no folder" : strerror(err));
    }
    free(dir);
}

static int load_set(KAVRIN_SESSION s, const char* set_file) {
    struct input in = {.arg = set_file, .file = set_file};
    set_label(&in, "template set", 0);
    int err = 0;
    enum path_kind kind = os_path_kind(set_file, &err);
    FILE* f = kind == PATH_FILE ? fopen(set_file, "rb") : NULL;
    if (kind == PATH_FILE && !f) err = errno;
    if (!f) {
        fprintf(stderr, "kavrin-host: cannot read %s: %s\n", in.label, strerror(kind == PATH_FOLDER ? EISDIR : err));
        free(in.label);
        return -1;
    }
    fclose(f);
    int32_t count = KAVRIN_Load(s, set_file);
    if (count < 0) {
        report_call("KAVRIN_Load", "s", set_file);
        if (os_locked_by_other(set_file, 0))
            fprintf(stderr, "kavrin-host: %s is in use by another process (it holds a lock on the file)\n", in.label);
        else
            fprintf(stderr, "kavrin-host: %s can be read, so it is no template set file the library reads\n", in.label);
    }
    free(in.label);
    return count;
}

/* ---- Commands ----------------------------------------------------------- */

/* One NAME[:VALUE]=IMAGE[@PAGE] argument of build. */
struct template_arg {
    char* name;
    int32_t value;
    struct input in;
    char* file;
};

static int parse_template_arg(char* arg, int32_t position, struct template_arg* t) {
    char* eq = strchr(arg, '=');
    if (!eq) return usage_error("%s is not NAME[:VALUE]=IMAGE[@PAGE]", arg);
    *eq = '\0';
    t->name = arg;
    t->value = position;
    t->in.page = 0;

    char* colon = strrchr(arg, ':');
    if (colon) {
        int r = parse_int32(colon + 1, 1, &t->value);
        if (r < 0) return usage_error("the value of template %s is not a 32-bit integer", arg);
        if (r > 0) *colon = '\0';
    }
    if (!*t->name) return usage_error("a template needs a name before '=' or ':'");
    if (!eq[1]) return usage_error("template %s has no image after '='", t->name);
    if (split_page(eq + 1, &t->file, &t->in.page) != 0)
        return usage_error("page %s of %s is out of range", strrchr(eq + 1, '@') + 1, t->name);
    t->in.arg = eq + 1;
    t->in.file = t->file;
    set_label(&t->in, "image", 0);
    return 0;
}

static int cmd_build(KAVRIN_SESSION s, int argc, char** argv) {
    if (argc < 2) return usage_error("build needs a set file and at least one template");
    const char* set_file = argv[0];
    int count = argc - 1;
    struct template_arg* templates = calloc((size_t)count, sizeof *templates);
    if (!templates) {
        fprintf(stderr, "kavrin-host: out of memory\n");
        return 1;
    }
    int rc = 0;
    for (int i = 0; i < count && rc == 0; ++i) rc = parse_template_arg(argv[i + 1], i, &templates[i]);
    /* Every image is checked before the first one is computed. */
    char* why = NULL;
    for (int i = 0; i < count && rc == 0; ++i) {
        if (check_input(&templates[i].in, &why) != 0) {
            fprintf(stderr, "kavrin-host: %s\n", why);
            rc = 1;
        }
    }
    for (int i = 0; i < count && rc == 0; ++i) {
        const struct template_arg* t = &templates[i];
        int32_t pos = KAVRIN_AddFile(s, t->in.file, t->in.page, t->name, t->value);
        if (pos < 0) {
            report_call("KAVRIN_AddFile", "sdsd", t->in.file, t->in.page, t->name, t->value);
            why = explain_failure(&t->in, 0);
            fprintf(stderr, "kavrin-host: %s\n", why);
            rc = 1;
            break;
        }
        printf("added template %d: ", (int)pos);
        put_escaped(stdout, t->name);
        printf(" (value %d)\n", (int)t->value);
    }
    free(why);
    for (int i = 0; i < count; ++i) {
        free(templates[i].file);
        free(templates[i].in.label);
    }
    free(templates);
    if (rc != 0) return rc;
    if (KAVRIN_Save(s, set_file) < 0) {
        report_call("KAVRIN_Save", "s", set_file);
        explain_save_failure(set_file);
        return 1;
    }
    printf("saved %d templates to ", (int)KAVRIN_Count(s));
    put_escaped(stdout, set_file);
    printf("\n");
    return 0;
}

static int cmd_list(KAVRIN_SESSION s, int argc, char** argv) {
    if (argc != 1) return usage_error("list takes one set file");
    int32_t count = load_set(s, argv[0]);
    if (count < 0) return 1;
    printf("templates: %d\n", (int)count);
    for (int32_t i = 0; i < count; ++i) {
        int32_t value = 0;
        char* name = template_name(s, i, &value);
        if (!name) return 1;
        printf("%d: ", (int)i);
        put_escaped(stdout, name);
        printf(" (value %d)\n", (int)value);
        free(name);
    }
    return 0;
}

/* Copies standard input into a new temporary file named in path. */
static int stdin_to_file(char* path, size_t size) {
    if (os_temp_file(path, size) != 0) return -1;
    FILE* out = fopen(path, "wb");
    if (!out) {
        remove(path);
        return -1;
    }
    os_binary_stdin();
    char buf[65536];
    size_t n;
    int rc = 0;
    while ((n = fread(buf, 1, sizeof buf, stdin)) > 0)
        if (fwrite(buf, 1, n, out) != n) rc = -1;
    if (ferror(stdin)) rc = -1;
    if (fclose(out) != 0) rc = -1;
    if (rc != 0) remove(path);
    return rc;
}

struct identify_options {
    int32_t page;
    int rotation, offsets, scale, json;
};

/* One page's line: the result, no match, or why it failed. */
static void print_page(const struct identify_options* o, const char* page, const char* error, int32_t results,
                       const char* name, int32_t value, const int32_t v[14]) {
    if (o->json) {
        printf("{\"page\": ");
        put_quoted(stdout, page);
        if (error) {
            printf(", \"error\": ");
            put_quoted(stdout, error);
        } else if (results > 0) {
            printf(", \"matched\": true, \"name\": ");
            put_quoted(stdout, name);
            printf(", \"value\": %d", (int)value);
            for (int m = 0; m < 14; ++m) {
                if (is_hundredths(m))
                    printf(", \"%s\": %.2f", kMeasureNames[m], v[m] / 100.0);
                else
                    printf(", \"%s\": %d", kMeasureNames[m], (int)v[m]);
            }
        } else {
            printf(", \"matched\": false, \"name\": null, \"value\": null");
            for (int m = 0; m < 14; ++m) printf(", \"%s\": null", kMeasureNames[m]);
        }
        printf("}\n");
        return;
    }
    /* The error names files quoted already; the page and the name are
     * written as given, escaped. */
    put_escaped(stdout, page);
    if (error) {
        printf(": error: %s\n", error);
        return;
    }
    if (results == 0) {
        printf(": no template matches\n");
        return;
    }
    printf(": template %d (", (int)v[0]);
    put_escaped(stdout, name);
    printf(", value %d), confidence %.2f, orientation %d degrees, skew %.2f degrees, "
           "content left %d top %d right %d bottom %d, resolution x %.2f y %.2f of the template's",
           (int)value, v[1] / 100.0, (int)v[2], v[7] / 100.0, (int)v[8], (int)v[9], (int)v[10], (int)v[11],
           v[12] / 100.0, v[13] / 100.0);
    /* The library reports 0 for what it was not asked to find; printing it
     * would read as a measured 0. */
    if (o->offsets) printf(", offset x %d y %d pixels", (int)v[3], (int)v[4]);
    if (o->scale) printf(", scale x %d y %d pixels", (int)v[5], (int)v[6]);
    printf("\n");
}

/* Identifies one page; 0 when it was identified (matched or not). */
static int identify_page(KAVRIN_SESSION s, const struct identify_options* o, const char* arg) {
    char tmp[8192] = "";
    char *file = NULL, *why = NULL, *name = NULL;
    struct input in = {.arg = arg, .page = o->page};
    if (split_page(arg, &file, &in.page) != 0) {
        why = format("page number %s is out of range", strrchr(arg, '@') + 1);
        goto failed;
    }
    const int from_stdin = strcmp(file, "-") == 0;
    in.file = file;
    set_label(&in, "page", from_stdin);
    if (from_stdin) {
        if (stdin_to_file(tmp, sizeof tmp) != 0) {
            why = format("cannot copy the page from standard input to a temporary file");
            goto failed;
        }
        in.file = tmp;
    }
    if (check_input(&in, &why) != 0) goto failed;
    int32_t results = KAVRIN_ProcessFile(s, in.file, in.page, o->rotation, o->offsets, o->scale);
    if (results < 0) {
        report_call("KAVRIN_ProcessFile", "sdddd", from_stdin ? "-" : in.file, in.page, (int32_t)o->rotation,
                    (int32_t)o->offsets, (int32_t)o->scale);
        why = explain_failure(&in, 1);
        goto failed;
    }
    if (tmp[0]) remove(tmp), tmp[0] = '\0';

    int32_t v[14] = {0}, value = 0;
    if (results > 0) {
        for (int32_t m = 0; m < 14; ++m) {
            if (KAVRIN_GetResult(s, m, &v[m]) < 0) {
                report_call("KAVRIN_GetResult", "dp", m, "&value");
                why = format("the result cannot be read");
                goto failed;
            }
        }
        name = template_name(s, v[0], &value);
        if (!name) {
            why = format("the matched template's name cannot be read");
            goto failed;
        }
    }
    print_page(o, arg, NULL, results, name, value, v);
    free(name);
    free(in.label);
    free(file);
    return 0;

failed:
    if (tmp[0]) remove(tmp);
    fprintf(stderr, "kavrin-host: %s\n", why);
    print_page(o, arg, why, 0, NULL, 0, NULL);
    free(why);
    free(in.label);
    free(file);
    return 1;
}

static int cmd_identify(KAVRIN_SESSION s, int argc, char** argv, const struct identify_options* o) {
    if (argc < 2) return usage_error("identify needs a set file and at least one page");
    int stdin_pages = 0;
    for (int i = 1; i < argc; ++i) {
        char* file;
        int32_t page = 0;
        split_page(argv[i], &file, &page);
        stdin_pages += strcmp(file, "-") == 0;
        free(file);
    }
    if (stdin_pages > 1) return usage_error("standard input (-) can be read only once");
    if (load_set(s, argv[0]) < 0) return 1;
    int rc = 0;
    for (int i = 1; i < argc; ++i) {
        if (identify_page(s, o, argv[i]) != 0) rc = 1;
        fflush(stdout);
    }
    return rc;
}

/* Options anywhere after the command; the rest go to operands, in order. */
static int run(int argc, char** argv, char** operands) {
    int n = 0, ended = 0, help = 0, version = 0;
    struct identify_options o = {0, 0, 0, 0, 0};
    const char* identify_only = NULL;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (ended || a[0] != '-' || strcmp(a, "-") == 0) {
            operands[n++] = argv[i];
        } else if (strcmp(a, "--") == 0) {
            ended = 1;
        } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            help = 1;
        } else if (strcmp(a, "--version") == 0) {
            version = 1;
        } else if (strcmp(a, "--page") == 0 || strncmp(a, "--page=", 7) == 0) {
            const char* v = a[6] == '=' ? a + 7 : NULL;
            if (!v && i + 1 == argc) return usage_error("--page needs a page number");
            if (!v) v = argv[++i];
            if (parse_int32(v, 0, &o.page) <= 0)
                return usage_error("--page takes a page number from 0 to 2147483647, not %s", v);
            identify_only = "--page";
        } else if (strcmp(a, "--rotation") == 0) {
            o.rotation = 1, identify_only = a;
        } else if (strcmp(a, "--offsets") == 0) {
            o.offsets = 1, identify_only = a;
        } else if (strcmp(a, "--scale") == 0) {
            o.scale = 1, identify_only = a;
        } else if (strcmp(a, "--json") == 0) {
            o.json = 1, identify_only = a;
        } else {
            return usage_error("unknown option %s", a);
        }
    }
    if (help) {
        fputs(kUsage, stdout);
        fputs(kHelp, stdout);
        return 0;
    }
    if (version) {
        printf("kavrin-host %d.%d.%d\n", KAVRIN_VERSION_MAJOR, KAVRIN_VERSION_MINOR, KAVRIN_VERSION_PATCH);
        return 0;
    }
    if (n < 1) return usage_error("no command given");
    const char* command = operands[0];
    if (strcmp(command, "build") != 0 && strcmp(command, "list") != 0 && strcmp(command, "identify") != 0)
        return usage_error("unknown command %s", command);
    if (identify_only && strcmp(command, "identify") != 0)
        return usage_error("%s is an option of identify, not of %s", identify_only, command);
    KAVRIN_SESSION s = KAVRIN_Init(NULL, NULL);
    if (!s) {
        fprintf(stderr, "kavrin-host: KAVRIN_Init(NULL, NULL) failed\n");
        return 1;
    }
    int rc;
    if (strcmp(command, "build") == 0)
        rc = cmd_build(s, n - 1, operands + 1);
    else if (strcmp(command, "list") == 0)
        rc = cmd_list(s, n - 1, operands + 1);
    else
        rc = cmd_identify(s, n - 1, operands + 1, &o);
    KAVRIN_Done(s);
    return rc;
}

int main(int argc, char** argv) {
    char** operands = calloc((size_t)argc + 1, sizeof *operands);
    if (!operands) return 1;
    int rc = run(argc, argv, operands);
    free(operands);
    return rc;
}

/*
 * kavrin-host: a small host program that drives the library through its
 * exported functions only. `kavrin-host --help` describes the commands.
 *
 * The library only says that a call failed, never why, so the host tells
 * the usual causes apart itself: before a call it checks that every input
 * can be read, is not empty, starts like an image the library reads and
 * states a resolution; after a failed call it looks for a lock held by
 * another process and, for a PDF, for how many images the library reads.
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
    "list: prints the templates of SETFILE with their values, one line each\n"
    "  (backslashes and control characters in names escaped as in C: \\\\, \\n, \\x1b).\n"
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
    "Latin-1 (each byte 0x80-0xFF written as \\u0080-\\u00FF).\n"
    "\n"
    "Exit status: 0 on success (also when no template matches), 1 when an\n"
    "input cannot be used or a call into the library fails (identify: any page\n"
    "failed; the others are still identified), 2 on a usage error.\n";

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

/* s as a JSON string: given as it is when it is valid UTF-8, else read as
 * Latin-1; quotes, backslashes and control characters escaped. Also keeps
 * odd file names readable in messages. Writes at most size - 1 bytes. */
static void quote(char* out, size_t size, const char* s) {
    const int latin1 = !is_utf8(s);
    size_t n = 0;
#define PUT(...) (n += (size_t)snprintf(out + (n < size ? n : size - 1), n < size ? size - n : 1, __VA_ARGS__))
    PUT("\"");
    for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
        if (*p == '"' || *p == '\\')
            PUT("\\%c", *p);
        else if (*p < 0x20 || (latin1 && *p >= 0x80))
            PUT("\\u%04x", *p);
        else
            PUT("%c", *p);
    }
    PUT("\"");
#undef PUT
}

static void put_quoted(FILE* f, const char* s) {
    char buf[8192];
    quote(buf, sizeof buf, s);
    fputs(buf, f);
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
    char label[8192];  /* how messages name it: a quoted path, or standard input */
    int32_t page;
    const char* format; /* BMP, TIFF, ... once checked; NULL when unknown */
};

static void set_label(struct input* in, const char* what, int from_stdin) {
    if (from_stdin) {
        snprintf(in->label, sizeof in->label, "the %s from standard input", what);
    } else {
        char q[8000];
        quote(q, sizeof q, in->file);
        snprintf(in->label, sizeof in->label, "%s %s", what, q);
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

static int tiff_has_resolution(FILE* f, int32_t page) {
    unsigned char h[12];
    if (fseek(f, 0, SEEK_SET) != 0 || fread(h, 1, 8, f) != 8) return -1;
    const int little = h[0] == 'I';
    if (rd16(h + 2, little) != 42) return -1; /* BigTIFF and others: not read here */
    uint32_t ifd = rd32(h + 4, little);
    /* The requested directory; past the last one the library reads the
     * first, which this light reading leaves to it. */
    for (uint32_t i = 0; i < ((uint32_t)page & 0xFFFF); ++i) {
        if (ifd == 0 || ifd > 0x7FFFFFFF || fseek(f, (long)ifd, SEEK_SET) != 0 || fread(h, 1, 2, f) != 2) return -1;
        if (fseek(f, (long)rd16(h, little) * 12, SEEK_CUR) != 0 || fread(h, 1, 4, f) != 4) return -1;
        ifd = rd32(h, little);
    }
    if (ifd == 0 || ifd > 0x7FFFFFFF || fseek(f, (long)ifd, SEEK_SET) != 0 || fread(h, 1, 2, f) != 2) return -1;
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
 * with the reason in why. */
static int check_input(struct input* in, char* why, size_t size) {
    int err = 0;
    enum path_kind kind = os_path_kind(in->file, &err);
    if (kind == PATH_MISSING) return snprintf(why, size, "cannot read %s: %s", in->label, strerror(err)), -1;
    if (kind == PATH_FOLDER) return snprintf(why, size, "cannot read %s: %s", in->label, strerror(EISDIR)), -1;
    FILE* f = fopen(in->file, "rb");
    if (!f) return snprintf(why, size, "cannot read %s: %s", in->label, strerror(errno)), -1;
    unsigned char head[1024];
    size_t n = fread(head, 1, sizeof head, f);
    int rc = 0;
    in->format = sniff_format(head, n);
    if (n == 0) {
        rc = -1;
        snprintf(why, size, "%s is empty", in->label);
    } else if (!in->format) {
        char bytes[64] = "", text[24] = "";
        for (size_t i = 0; i < n && i < 8; ++i) {
            snprintf(bytes + strlen(bytes), sizeof bytes - strlen(bytes), "%s%02x", i ? " " : "", head[i]);
            text[i] = isprint(head[i]) ? (char)head[i] : '.';
        }
        rc = -1;
        snprintf(why, size,
                 "%s is no image file the library reads (BMP, TIFF, PNG, GIF, JPEG or PDF): it starts with "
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
            snprintf(why, size, "%s is a %s image without a resolution (dots per inch): %s", in->label, in->format,
                     kDensityHint);
        }
    }
    fclose(f);
    return rc;
}

/* How many images of a PDF the library reads, counted by asking it for
 * images 0, 1, 3, 7, ... until one fails, then narrowing down; it stops
 * looking at limit. Each question reads one image, so this is for
 * explaining a failure, not for the normal path. */
static int32_t pdf_readable_images(const char* file, int32_t limit) {
    KAVRIN_SESSION probe = KAVRIN_Init(NULL, NULL);
    if (!probe) return -1;
    /* An empty set: the image is read and measured, nothing is matched. */
#define READS(i) (KAVRIN_ProcessFile(probe, file, (i), 0, 0, 0) >= 0)
    int32_t good = 0, bad = -1; /* images below good read; bad fails */
    for (int32_t i = 0; i <= limit; i = i * 2 + 1) {
        if (!READS(i)) {
            bad = i;
            break;
        }
        good = i + 1;
        if (i > (INT32_MAX - 1) / 2) break;
    }
    if (bad < 0) bad = limit + 1;
    while (good < bad) {
        int32_t mid = good + (bad - good) / 2;
        if (READS(mid))
            good = mid + 1;
        else
            bad = mid;
    }
#undef READS
    KAVRIN_Done(probe);
    return good;
}

/* Why a call that read in->file failed, as far as the host can tell. */
static void explain_failure(const struct input* in, int exclusive, char* why, size_t size) {
    if (os_locked_by_other(in->file, exclusive)) {
        snprintf(why, size, "%s is in use by another process (it holds a lock on the file); try again later",
                 in->label);
        return;
    }
    if (in->format && strcmp(in->format, "PDF") == 0) {
        int32_t n = pdf_readable_images(in->file, in->page);
        if (n == 0) {
            snprintf(why, size,
                     "%s is a PDF without an embedded image that the library reads (it has none, or none in a "
                     "form the library reads)",
                     in->label);
            return;
        }
        if (n == 1 && in->page >= n) {
            snprintf(why, size,
                     "%s is a PDF with 1 embedded image that the library reads, numbered 0; image %d is past it "
                     "(or in a form the library does not read)",
                     in->label, (int)in->page);
            return;
        }
        if (n > 1 && in->page >= n) {
            snprintf(why, size,
                     "%s is a PDF with %d embedded images that the library reads, numbered 0 to %d; image %d is "
                     "past them (or in a form the library does not read)",
                     in->label, (int)n, (int)n - 1, (int)in->page);
            return;
        }
    }
    snprintf(why, size,
             "the library cannot use the %s image of %s: the file is damaged, or holds a kind of %s the "
             "library does not read (see \"Not supported\" in the README)",
             in->format ? in->format : "", in->label, in->format ? in->format : "image");
}

/* Splits a trailing @DIGITS off arg into page, unless the whole of arg is
 * an existing file. Returns 0, or -1 for a page number out of range. The
 * file name is written into buf. */
static int split_page(const char* arg, char* buf, size_t size, int32_t* page) {
    snprintf(buf, size, "%s", arg);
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
    return count;
}

/* ---- Commands ----------------------------------------------------------- */

/* One NAME[:VALUE]=IMAGE[@PAGE] argument of build. */
struct template_arg {
    char* name;
    int32_t value;
    struct input in;
    char file[8192];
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
    if (split_page(eq + 1, t->file, sizeof t->file, &t->in.page) != 0)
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
    char why[16384];
    for (int i = 0; i < count && rc == 0; ++i) {
        if (check_input(&templates[i].in, why, sizeof why) != 0) {
            fprintf(stderr, "kavrin-host: %s\n", why);
            rc = 1;
        }
    }
    for (int i = 0; i < count && rc == 0; ++i) {
        const struct template_arg* t = &templates[i];
        int32_t pos = KAVRIN_AddFile(s, t->in.file, t->in.page, t->name, t->value);
        if (pos < 0) {
            report_call("KAVRIN_AddFile", "sdsd", t->in.file, t->in.page, t->name, t->value);
            explain_failure(&t->in, 0, why, sizeof why);
            fprintf(stderr, "kavrin-host: %s\n", why);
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

/* s on one line: a backslash and the control characters (a line break
 * above all) escaped as in C, so that a name cannot start a line of its own
 * or pass for another. Other bytes are written as they are. */
static void put_escaped(FILE* f, const char* s) {
    for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
        switch (*p) {
            case '\\': fputs("\\\\", f); break;
            case '\n': fputs("\\n", f); break;
            case '\r': fputs("\\r", f); break;
            case '\t': fputs("\\t", f); break;
            default:
                if (*p < 0x20 || *p == 0x7F)
                    fprintf(f, "\\x%02x", *p);
                else
                    fputc(*p, f);
        }
    }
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
    printf("%s: ", page);
    if (error) {
        printf("error: %s\n", error);
        return;
    }
    if (results == 0) {
        printf("no template matches\n");
        return;
    }
    printf("template %d (%s, value %d), confidence %.2f, orientation %d degrees, skew %.2f degrees, "
           "content left %d top %d right %d bottom %d, resolution x %.2f y %.2f of the template's",
           (int)v[0], name, (int)value, v[1] / 100.0, (int)v[2], v[7] / 100.0, (int)v[8], (int)v[9], (int)v[10],
           (int)v[11], v[12] / 100.0, v[13] / 100.0);
    /* The library reports 0 for what it was not asked to find; printing it
     * would read as a measured 0. */
    if (o->offsets) printf(", offset x %d y %d pixels", (int)v[3], (int)v[4]);
    if (o->scale) printf(", scale x %d y %d pixels", (int)v[5], (int)v[6]);
    printf("\n");
}

/* Identifies one page; 0 when it was identified (matched or not). */
static int identify_page(KAVRIN_SESSION s, const struct identify_options* o, const char* arg) {
    char file[8192], tmp[8192] = "", why[16384];
    struct input in = {.arg = arg, .page = o->page};
    if (split_page(arg, file, sizeof file, &in.page) != 0) {
        snprintf(why, sizeof why, "page number %s is out of range", strrchr(arg, '@') + 1);
        goto failed;
    }
    const int from_stdin = strcmp(file, "-") == 0;
    in.file = file;
    set_label(&in, "page", from_stdin);
    if (from_stdin) {
        if (stdin_to_file(tmp, sizeof tmp) != 0) {
            snprintf(why, sizeof why, "cannot copy the page from standard input to a temporary file");
            goto failed;
        }
        in.file = tmp;
    }
    if (check_input(&in, why, sizeof why) != 0) goto failed;
    int32_t results = KAVRIN_ProcessFile(s, in.file, in.page, o->rotation, o->offsets, o->scale);
    if (results < 0) {
        report_call("KAVRIN_ProcessFile", "sdddd", from_stdin ? "-" : in.file, in.page, (int32_t)o->rotation,
                    (int32_t)o->offsets, (int32_t)o->scale);
        explain_failure(&in, 1, why, sizeof why);
        goto failed;
    }
    if (tmp[0]) remove(tmp);

    int32_t v[14] = {0}, value = 0;
    char* name = NULL;
    if (results > 0) {
        for (int32_t m = 0; m < 14; ++m) {
            if (KAVRIN_GetResult(s, m, &v[m]) < 0) {
                report_call("KAVRIN_GetResult", "dp", m, "&value");
                snprintf(why, sizeof why, "the result cannot be read");
                goto failed;
            }
        }
        name = template_name(s, v[0], &value);
        if (!name) {
            snprintf(why, sizeof why, "the matched template's name cannot be read");
            goto failed;
        }
    }
    print_page(o, arg, NULL, results, name, value, v);
    free(name);
    return 0;

failed:
    if (tmp[0]) remove(tmp);
    fprintf(stderr, "kavrin-host: %s\n", why);
    print_page(o, arg, why, 0, NULL, 0, NULL);
    return 1;
}

static int cmd_identify(KAVRIN_SESSION s, int argc, char** argv, const struct identify_options* o) {
    if (argc < 2) return usage_error("identify needs a set file and at least one page");
    int stdin_pages = 0;
    for (int i = 1; i < argc; ++i) {
        char file[8192];
        int32_t page = 0;
        split_page(argv[i], file, sizeof file, &page);
        stdin_pages += strcmp(file, "-") == 0;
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

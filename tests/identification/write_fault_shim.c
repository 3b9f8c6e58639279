/* Makes writes to one file fail with EIO once a given number of bytes has
 * gone to it, as a failing disk does part-way through a save. Loaded into a
 * program with LD_PRELOAD: KAVRIN_FAULT_FILE names the file and
 * KAVRIN_FAULT_AFTER the number of bytes that still reach it; the write that
 * crosses that number is cut short there, and every later one fails. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static long long written;

/* Whether fd is the file named by KAVRIN_FAULT_FILE. */
static int is_faulty(int fd) {
    const char* path = getenv("KAVRIN_FAULT_FILE");
    struct stat a, b;
    return path && fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* How many of n bytes may still go to fd: all of them for any other file,
 * -1 once the allowance of the faulty one is used up. */
static long long allowed(int fd, size_t n) {
    if (!is_faulty(fd)) return (long long)n;
    const char* after = getenv("KAVRIN_FAULT_AFTER");
    const long long left = (after ? atoll(after) : 0) - written;
    if (left <= 0) return -1;
    return (long long)n < left ? (long long)n : left;
}

ssize_t write(int fd, const void* buffer, size_t n) {
    ssize_t (*real)(int, const void*, size_t) = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    const long long k = allowed(fd, n);
    if (k < 0) {
        errno = EIO;
        return -1;
    }
    const ssize_t done = real(fd, buffer, (size_t)k);
    if (done > 0 && is_faulty(fd)) written += done;
    return done;
}

ssize_t pwrite(int fd, const void* buffer, size_t n, off_t offset) {
    ssize_t (*real)(int, const void*, size_t, off_t) =
        (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    const long long k = allowed(fd, n);
    if (k < 0) {
        errno = EIO;
        return -1;
    }
    const ssize_t done = real(fd, buffer, (size_t)k, offset);
    if (done > 0 && is_faulty(fd)) written += done;
    return done;
}

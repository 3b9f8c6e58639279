/*
 * kavrin: identification of scanned forms.
 *
 * A host creates a session, builds a template set from reference images
 * (image files, or packed DIBs in global memory blocks), saves and loads the
 * set, and submits pages to learn which template each one shows.
 *
 * The whole contract, in short:
 *
 * Results. Every function but KAVRIN_Init and KAVRIN_Done returns an
 * int32_t that is -1 on failure; what a success returns is told at each
 * function. KAVRIN_Init returns NULL on failure; KAVRIN_Done returns
 * nothing. A failure gives no reason: the host tells causes apart itself
 * (file missing, locked, not an image...). A failed call leaves the session
 * usable, and leaves what is told at each function.
 *
 * Sessions. Session is a handle that KAVRIN_Init returned and KAVRIN_Done
 * has not freed; any other value (NULL included) gives -1, except that
 * KAVRIN_GetResult answers 4 or 0 without looking at the session when it
 * has nothing to write. Sessions share no data.
 *
 * Arguments. Strings are zero-terminated 8-bit strings, copied before use;
 * NULL counts as the empty string. File names are handed to the operating
 * system as they are. Indices (template positions, TIFF pages, PDF images,
 * measures) count from 0. A flag is true for any value but 0.
 *
 * Threads. The library keeps process-wide state (its memory blocks, the
 * image readers): call it from one thread at a time, whatever the session.
 * A session handle may pass from one thread to another between calls.
 *
 * Files. KAVRIN_ProcessFile opens its page for exclusive use: while one
 * process reads a page file, a call in another process that reads the same
 * file at that moment fails with -1. KAVRIN_AddFile and KAVRIN_Load only
 * keep writers away (they share the file with other readers). On POSIX
 * systems this sharing is enforced with flock(2) locks, so only programs
 * that take such locks are kept out.
 *
 * Images. A file holds BMP, TIFF, PNG, GIF, JPEG or PDF, told by its first
 * bytes (not by its name). A page needs a resolution: identification works
 * at 300 dots per inch, so an image whose file states none (a PNG without a
 * pHYs chunk, a JPEG without JFIF density in dots per inch or per cm, a
 * BMP or TIFF with a resolution of 0) fails with -1. GIF files count as
 * 72 dpi. In a PDF file the index counts the images that its pages name
 * (in page order, an image used on several pages once), not the pages; an
 * index past the last image fails. In a TIFF file the index picks the page
 * (directory); an index at or past the page count fails.
 *
 * Memory blocks. A packed DIB is passed as a global memory block (see
 * KAVRIN_BITMAPINFOHEADER below for its layout). The block stays the
 * caller's: the library reads it during the call only, never changes or
 * frees it (also when the call fails), and keeps no reference to it.
 * On Windows these are the system's GlobalAlloc blocks; elsewhere the
 * library supplies the same calls with the same semantics (GlobalAlloc,
 * GlobalLock, ...), so a host builds and frees its blocks as a Windows host
 * does. The library's own calls always reach its own definitions, also
 * where the host or another library of the process defines these names
 * (as porting layers do); a block made by such another definition is no
 * block of the library's, and a call that receives one fails with -1.
 *
 * Floating point. Every function leaves the calling thread's floating-point
 * environment as it found it (masks, flags, rounding, precision). A host
 * that unmasks floating-point exceptions gets the error return, not a trap,
 * from a call whose work raises one of them, such as adding or identifying
 * a page without ink (under the usual masked settings such a page simply
 * never matches).
 */
#ifndef KAVRIN_H
#define KAVRIN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
/* kavrin.dll: stdcall exports, by name and by ordinal (its .def file names
 * them, so the library itself marks nothing for export); hosts of any
 * compiler import them. The global memory calls are kernel32's. */
#include <windows.h>
#define KAVRIN_CALL __stdcall
#ifdef KAVRIN_BUILDING
#define KAVRIN_API
#else
#define KAVRIN_API __declspec(dllimport)
#endif
#else
#define KAVRIN_CALL
#define KAVRIN_API __attribute__((visibility("default")))
#endif

/* The library's version; the installed CMake package and pkg-config file
 * carry the same numbers. */
#define KAVRIN_VERSION_MAJOR 1
#define KAVRIN_VERSION_MINOR 0
#define KAVRIN_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* A global memory block's handle. */
#if defined(_WIN32)
typedef HGLOBAL KAVRIN_HGLOBAL;
#else
typedef void* KAVRIN_HGLOBAL;
#endif

#if !defined(_WIN32)
/* Global memory blocks with the Windows semantics: a block is named by a
 * handle, locked to get its address (GlobalLock; GlobalUnlock gives the lock
 * back), keeps a lock count, and is freed with GlobalFree. GlobalAlloc
 * returns NULL when the block cannot be made; GlobalLock returns NULL for a
 * handle that is not a live block; GlobalFree returns NULL when it freed
 * the block and the handle otherwise. GetLastError gives the reason of the
 * last failed call in this thread (6 invalid handle, 8 not enough memory,
 * 87 invalid parameter, 158 not locked).
 *
 * The Windows type names (HGLOBAL, UINT, BOOL, DWORD, SIZE_T) are offered
 * for hosts written the Windows way. Define KAVRIN_NO_WINDOWS_TYPES before
 * including this header to leave them out, e.g. when another header of the
 * program defines them differently (<X11/Xmd.h> has its own BOOL; included
 * before this header, it is detected and BOOL is left out). The calls below
 * are declared with the plain C types, so they need none of these names. */
#if !defined(KAVRIN_NO_WINDOWS_TYPES)
typedef void* HGLOBAL;
typedef uint32_t UINT;
typedef uint32_t DWORD;
typedef size_t SIZE_T;
#if !defined(XMD_H)
typedef int32_t BOOL;
#endif
#endif

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GMEM_LOCKCOUNT 0x00FFu
#define GMEM_INVALID_HANDLE 0x8000u

KAVRIN_API KAVRIN_HGLOBAL GlobalAlloc(uint32_t uFlags, size_t dwBytes);
KAVRIN_API KAVRIN_HGLOBAL GlobalReAlloc(KAVRIN_HGLOBAL hMem, size_t dwBytes, uint32_t uFlags);
KAVRIN_API void* GlobalLock(KAVRIN_HGLOBAL hMem);
/* Nonzero while the block stays locked; 0 once its last lock is gone
 * (GetLastError 0), for a block that was not locked (158) or for no live
 * block (6). */
KAVRIN_API int32_t GlobalUnlock(KAVRIN_HGLOBAL hMem);
KAVRIN_API size_t GlobalSize(KAVRIN_HGLOBAL hMem);
KAVRIN_API KAVRIN_HGLOBAL GlobalHandle(const void* pMem);
KAVRIN_API KAVRIN_HGLOBAL GlobalFree(KAVRIN_HGLOBAL hMem);
/* Lock count in the low byte (GMEM_LOCKCOUNT); GMEM_INVALID_HANDLE for a
 * handle that is not a live block. */
KAVRIN_API uint32_t GlobalFlags(KAVRIN_HGLOBAL hMem);
KAVRIN_API uint32_t GetLastError(void);
KAVRIN_API void SetLastError(uint32_t dwErrCode);
#endif

/* The packed DIB that KAVRIN_AddImage and KAVRIN_ProcessImage take: one
 * global memory block holding, in this order,
 *   1. this header (the Windows BITMAPINFOHEADER; biSize at least 40, the
 *      palette starts biSize bytes after the block's start);
 *   2. for 1-, 4- and 8-bit images a palette of exactly 2, 16 or 256
 *      entries of four bytes, blue, green, red, 0 (biClrUsed is not read);
 *      none for deeper images;
 *   3. the pixel rows, bottom row first, each padded to a multiple of
 *      4 bytes; pixels as stored (biCompression is not read): palette
 *      indices, 16-bit words for 15 and 16 bits, blue-green-red bytes for
 *      24 bits, blue-green-red-unused for 32 bits.
 * biWidth and biHeight must not be negative (no top-down rows); biBitCount
 * is 1, 4, 8, 15, 16, 24 or 32. The resolution is biXPelsPerMeter and
 * biYPelsPerMeter, read as dots per inch (pixels per metre / 39.37,
 * rounded); 300 dpi is 11811. The block must hold the whole image. All
 * fields are little-endian, without padding (40 bytes). */
typedef struct KAVRIN_BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
} KAVRIN_BITMAPINFOHEADER;

/* Opaque session handle returned by KAVRIN_Init. */
typedef void* KAVRIN_SESSION;

/* The fourteen measures of KAVRIN_GetResult. Pixels are those of the page
 * at its own resolution, after the library has straightened it (turned back
 * about its top-left corner) and cropped it to its content when it has a
 * dark border. */
enum {
    /* Position of the matched template in the set when the page was
     * identified (from 0); deleting templates later does not change it. */
    KAVRIN_rmTemplateIndex = 0,
    /* Confidence in hundredths, 0..10000: a matching score mapped to
     * 0..100, not a probability. */
    KAVRIN_rmConfidence = 1,
    /* 0, 90, 180 or 270: the page matched the template once turned that
     * many degrees counter-clockwise. Other than 0 only when rotation was
     * allowed. */
    KAVRIN_rmOrientation = 2,
    /* How far the page content lies right of (down from) the template's,
     * in page pixels; 0 unless FindOffsets was set. */
    KAVRIN_rmXOffset = 3,
    KAVRIN_rmYOffset = 4,
    /* How many pixels wider (taller) the page content must be made to match
     * the template: positive for a page printed smaller; 0 unless FindScale
     * was set. */
    KAVRIN_rmXScale = 5,
    KAVRIN_rmYScale = 6,
    /* The page's skew in hundredths of a degree, found within about +-5
     * degrees: negative when its lines fall towards the right, positive
     * when they rise. */
    KAVRIN_rmSkew = 7,
    /* The page's content rectangle, inclusive pixel coordinates. */
    KAVRIN_rmLeft = 8,
    KAVRIN_rmTop = 9,
    KAVRIN_rmRight = 10,
    KAVRIN_rmBottom = 11,
    /* The page's resolution divided by the template's, in hundredths
     * (100 for equal resolutions, 67 for a 200-dpi page against a 300-dpi
     * template). */
    KAVRIN_rmXRatio = 12,
    KAVRIN_rmYRatio = 13
};

/* A new session with an empty template set and no result. The two strings
 * are accepted (NULL or not) and not used. NULL on failure. */
KAVRIN_API KAVRIN_SESSION KAVRIN_CALL KAVRIN_Init(const char* Reserved1, const char* Reserved2);

/* Frees the session with its templates and result. NULL, or a handle that
 * is no live session, is ignored. */
KAVRIN_API void KAVRIN_CALL KAVRIN_Done(KAVRIN_SESSION Session);

/* Removes every template; returns 0. The last result stays readable. */
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_Clear(KAVRIN_SESSION Session);

/* Replaces the set with the template set file FileName; returns the
 * template count. A file that cannot be opened changes nothing. Once the
 * file is open, the templates and the result are dropped first, so a file
 * that fails half-way leaves the templates read before the fault. */
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_Load(KAVRIN_SESSION Session, const char* FileName);

/* Writes the template set to FileName and returns the template count. A
 * regular file (or a new one) is replaced only once the new set is on the
 * disk, keeping its mode (and owner where the process may), so a failed save
 * leaves it as it was; symbolic links are followed and stay links; a device,
 * a pipe, a file with other hard links or a file in a folder that takes no
 * new file is written in place. A failed in-place save (-1) leaves the old
 * set when it fails before writing (a file size limit, a quota, a full disk
 * where space can be reserved), and otherwise a file that no longer loads;
 * never a mixture of both sets. A host that runs under a file size limit
 * blocks or ignores SIGXFSZ, as for any write. */
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_Save(KAVRIN_SESSION Session, const char* FileName);

/* The number of templates. */
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_Count(KAVRIN_SESSION Session);

/* Appends a template made from page (TIFF) or embedded image (PDF)
 * PageIndex of the image file FileName, with Name and Value (any integer
 * the host wants back with a match). Returns the POSITION of the new
 * template, count - 1: 0 for the first one (unlike KAVRIN_AddImage). A
 * failure leaves the set as it was. Names need not be unique. */
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_AddFile(KAVRIN_SESSION Session, const char* FileName,
                                              int32_t PageIndex, const char* Name, int32_t Value);

/* Appends a template made from the packed DIB in DIBHandle (layout above),
 * with Name and Value. Returns the template COUNT after adding: 1 for the
 * first one (unlike KAVRIN_AddFile). A failure (NULL or refused block)
 * leaves the set as it was. */
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_AddImage(KAVRIN_SESSION Session, KAVRIN_HGLOBAL DIBHandle,
                                               const char* Name, int32_t Value);

/* Removes the template at Index; later templates move up one position.
 * Returns the count after deleting. An Index outside 0..count-1 gives -1
 * and changes nothing. The last result stays readable. */
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_Delete(KAVRIN_SESSION Session, int32_t Index);

/* Returns the length in bytes of the name of the template at Index (0 for
 * an empty name). When PValue is not NULL it receives the template's value.
 * When NameBuffer is not NULL it receives the name and a terminating zero:
 * NO BUFFER SIZE IS PASSED, so call first with NameBuffer NULL to learn the
 * length, then with a buffer of at least length + 1 bytes. An Index outside
 * 0..count-1 gives -1 and writes nothing. */
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_GetTemplateInfo(KAVRIN_SESSION Session, int32_t Index,
                                                      char* NameBuffer, int32_t* PValue);

/* Identifies page (TIFF) or embedded image (PDF) PageIndex of the image
 * file FileName against the set; otherwise as KAVRIN_ProcessImage. A file
 * that cannot be opened (missing, or in use by another reader at that
 * moment) or read as an image fails before identification starts: the
 * previous result stays. A PDF index past its last image loads no image
 * and fails once identification has started, like an image without
 * resolution: no result is left. */
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_ProcessFile(KAVRIN_SESSION Session, const char* FileName,
                                                  int32_t PageIndex, int32_t AllowRotation,
                                                  int32_t FindOffsets, int32_t FindScale);

/* Identifies the packed DIB in DIBHandle against the set. Returns 1 when a
 * template matched (read the measures with KAVRIN_GetResult), 0 when none
 * did (an empty set, a page without ink, or no template of the page's size
 * in inches within 10%, of its shape and with at least 0.9 times its ink);
 * a match is reported whatever its confidence.
 *   AllowRotation: also try the page turned by 180 degrees, and templates
 *     of the other shape (portrait against landscape) at 90 and 270.
 *   FindOffsets, FindScale: also align the page on the full-resolution
 *     profiles to find the offsets, the scale or both; the confidence then
 *     comes from that alignment, at each image's own resolution, so a page
 *     at another resolution than its template's gets a confidence of 0 or
 *     near it, though the template is right.
 * A block whose header the library refuses fails before identification
 * starts: the previous result stays. Identification starts by dropping the
 * previous result, so a failure from then on (a NULL handle, an image
 * without pixels or resolution) leaves no result. */
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_ProcessImage(KAVRIN_SESSION Session, KAVRIN_HGLOBAL DIBHandle,
                                                   int32_t AllowRotation, int32_t FindOffsets,
                                                   int32_t FindScale);

/* Stores measure Measure (0..13, the KAVRIN_rm... values) of the last
 * result at PValue and returns 4 (the bytes written). A Measure outside
 * 0..13 returns 0 and writes nothing. With PValue NULL it only returns 4 or
 * 0 by the measure. -1 when there is no result (none made yet, the last
 * identification matched nothing or failed, or a KAVRIN_Load dropped it);
 * nothing is written then. Clearing or deleting templates later does not
 * change the result, so its template position may then name another
 * template or none. */
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_GetResult(KAVRIN_SESSION Session, int32_t Measure,
                                                int32_t* PValue);

#ifdef __cplusplus
}
#endif

#endif /* KAVRIN_H */

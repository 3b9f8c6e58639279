/*
 * kavrin: identification of scanned forms.
 *
 * A host creates a session, builds a template set from reference images
 * (files or packed DIBs in global memory blocks), saves and loads the set,
 * and submits pages to learn which template each one shows.
 *
 * Every function except KAVRIN_Init and KAVRIN_Done returns -1 on failure;
 * KAVRIN_Init returns NULL on failure.
 *
 * Every function leaves the calling thread's floating-point environment as
 * it found it (masks, flags, rounding, precision). A host that unmasks
 * floating-point exceptions gets the error return, not a trap, from a call
 * whose work raises one of them, such as adding or identifying a page
 * without ink.
 *
 * On platforms without the Windows global memory API the library supplies
 * the same calls (GlobalAlloc, GlobalLock, ...), so a host can build and free
 * the packed DIB blocks it passes in exactly as a Windows host does.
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

#ifdef __cplusplus
extern "C" {
#endif

#if !defined(_WIN32)
/* Global memory blocks with the Windows semantics: moveable blocks are named
 * by a handle, locked to get an address, and keep a lock count. */
typedef void* HGLOBAL;
typedef uint32_t UINT;
typedef int32_t BOOL;
typedef uint32_t DWORD;
typedef size_t SIZE_T;

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GMEM_LOCKCOUNT 0x00FFu
#define GMEM_INVALID_HANDLE 0x8000u

KAVRIN_API HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
KAVRIN_API HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
KAVRIN_API void* GlobalLock(HGLOBAL hMem);
KAVRIN_API BOOL GlobalUnlock(HGLOBAL hMem);
KAVRIN_API SIZE_T GlobalSize(HGLOBAL hMem);
KAVRIN_API HGLOBAL GlobalHandle(const void* pMem);
KAVRIN_API HGLOBAL GlobalFree(HGLOBAL hMem);
/* Lock count in the low byte (GMEM_LOCKCOUNT); GMEM_INVALID_HANDLE for a
 * handle that is not a live block. */
KAVRIN_API UINT GlobalFlags(HGLOBAL hMem);
KAVRIN_API DWORD GetLastError(void);
KAVRIN_API void SetLastError(DWORD dwErrCode);
#endif

/* Opaque session handle returned by KAVRIN_Init. */
typedef void* KAVRIN_SESSION;

/* Measures of KAVRIN_GetResult. */
enum {
    KAVRIN_rmTemplateIndex = 0,
    KAVRIN_rmConfidence = 1, /* hundredths, 0..10000 */
    KAVRIN_rmOrientation = 2, /* 0, 90, 180, 270 */
    KAVRIN_rmXOffset = 3,
    KAVRIN_rmYOffset = 4,
    KAVRIN_rmXScale = 5,
    KAVRIN_rmYScale = 6,
    KAVRIN_rmSkew = 7, /* hundredths of a degree */
    KAVRIN_rmLeft = 8,
    KAVRIN_rmTop = 9,
    KAVRIN_rmRight = 10,
    KAVRIN_rmBottom = 11,
    KAVRIN_rmXRatio = 12, /* hundredths */
    KAVRIN_rmYRatio = 13  /* hundredths */
};

KAVRIN_API KAVRIN_SESSION KAVRIN_CALL KAVRIN_Init(const char* Reserved1, const char* Reserved2);
KAVRIN_API void KAVRIN_CALL KAVRIN_Done(KAVRIN_SESSION Session);
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_Clear(KAVRIN_SESSION Session);
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_Load(KAVRIN_SESSION Session, const char* FileName);
/* Writes the template set to FileName and returns the template count. A
 * regular file (or a new one) is replaced only once the new set is on the
 * disk, keeping its mode (and owner where the process may), so a failed save
 * leaves it as it was; symbolic links are followed and stay links; a device,
 * a pipe, a file with other hard links or a file in a folder that takes no
 * new file is written in place. */
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_Save(KAVRIN_SESSION Session, const char* FileName);
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_Count(KAVRIN_SESSION Session);
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_AddFile(KAVRIN_SESSION Session, const char* FileName,
                                              int32_t PageIndex, const char* Name, int32_t Value);
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_AddImage(KAVRIN_SESSION Session, HGLOBAL DIBHandle,
                                               const char* Name, int32_t Value);
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_Delete(KAVRIN_SESSION Session, int32_t Index);
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_GetTemplateInfo(KAVRIN_SESSION Session, int32_t Index,
                                                      char* NameBuffer, int32_t* PValue);
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_ProcessFile(KAVRIN_SESSION Session, const char* FileName,
                                                  int32_t PageIndex, int32_t AllowRotation,
                                                  int32_t FindOffsets, int32_t FindScale);
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_ProcessImage(KAVRIN_SESSION Session, HGLOBAL DIBHandle,
                                                   int32_t AllowRotation, int32_t FindOffsets,
                                                   int32_t FindScale);
KAVRIN_API int32_t KAVRIN_CALL KAVRIN_GetResult(KAVRIN_SESSION Session, int32_t Measure,
                                                int32_t* PValue);

#ifdef __cplusplus
}
#endif

#endif /* KAVRIN_H */

/* kavrin.dll as a Windows host that loads it at run time sees it: exactly
 * the thirteen functions, by name and by ordinal, called through stdcall
 * pointers; pages in kernel32 global memory blocks; files shared as the
 * share modes say; sets saved over hard links and links; the host's
 * floating-point settings kept. Prints "N passed, N failed".
 *
 * usage: api_dll_tests EXAMPLES_DIR */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "c_host.h"

typedef KAVRIN_SESSION(__stdcall* InitFn)(const char*, const char*);
typedef void(__stdcall* DoneFn)(KAVRIN_SESSION);
typedef int32_t(__stdcall* SessionFn)(KAVRIN_SESSION);
typedef int32_t(__stdcall* NameFn)(KAVRIN_SESSION, const char*);
typedef int32_t(__stdcall* IndexFn)(KAVRIN_SESSION, int32_t);
typedef int32_t(__stdcall* AddFileFn)(KAVRIN_SESSION, const char*, int32_t, const char*, int32_t);
typedef int32_t(__stdcall* AddImageFn)(KAVRIN_SESSION, HGLOBAL, const char*, int32_t);
typedef int32_t(__stdcall* InfoFn)(KAVRIN_SESSION, int32_t, char*, int32_t*);
typedef int32_t(__stdcall* ProcessFileFn)(KAVRIN_SESSION, const char*, int32_t, int32_t, int32_t, int32_t);
typedef int32_t(__stdcall* ProcessImageFn)(KAVRIN_SESSION, HGLOBAL, int32_t, int32_t, int32_t);
typedef int32_t(__stdcall* ResultFn)(KAVRIN_SESSION, int32_t, int32_t*);

/* The exports' ordinals and the bytes of arguments each removes from the
 * stack. */
static const struct {
    const char* name;
    WORD ordinal;
    int argument_bytes;
} kExports[] = {
    {"KAVRIN_Delete", 1, 8},        {"KAVRIN_GetResult", 2, 12},   {"KAVRIN_GetTemplateInfo", 3, 16},
    {"KAVRIN_AddImage", 4, 16},     {"KAVRIN_AddFile", 5, 20},     {"KAVRIN_Count", 6, 4},
    {"KAVRIN_ProcessImage", 7, 20}, {"KAVRIN_ProcessFile", 8, 24}, {"KAVRIN_Done", 9, 4},
    {"KAVRIN_Clear", 10, 4},        {"KAVRIN_Save", 11, 8},        {"KAVRIN_Load", 12, 8},
    {"KAVRIN_Init", 13, 8},
};
enum { kExportCount = sizeof kExports / sizeof kExports[0] };

/* The library's functions, looked up one way or the other. */
struct Api {
    InitFn Init;
    DoneFn Done;
    SessionFn Clear, Count;
    NameFn Load, Save;
    IndexFn Delete;
    AddFileFn AddFile;
    AddImageFn AddImage;
    InfoFn GetTemplateInfo;
    ProcessFileFn ProcessFile;
    ProcessImageFn ProcessImage;
    ResultFn GetResult;
};

static void* lookup(HMODULE dll, const char* name, int by_ordinal) {
    for (int i = 0; i < kExportCount; ++i)
        if (strcmp(kExports[i].name, name) == 0)
            return (void*)(by_ordinal ? GetProcAddress(dll, MAKEINTRESOURCEA(kExports[i].ordinal))
                                      : GetProcAddress(dll, name));
    return NULL;
}

static struct Api load_api(HMODULE dll, int by_ordinal) {
    struct Api a;
    a.Init = (InitFn)lookup(dll, "KAVRIN_Init", by_ordinal);
    a.Done = (DoneFn)lookup(dll, "KAVRIN_Done", by_ordinal);
    a.Clear = (SessionFn)lookup(dll, "KAVRIN_Clear", by_ordinal);
    a.Count = (SessionFn)lookup(dll, "KAVRIN_Count", by_ordinal);
    a.Load = (NameFn)lookup(dll, "KAVRIN_Load", by_ordinal);
    a.Save = (NameFn)lookup(dll, "KAVRIN_Save", by_ordinal);
    a.Delete = (IndexFn)lookup(dll, "KAVRIN_Delete", by_ordinal);
    a.AddFile = (AddFileFn)lookup(dll, "KAVRIN_AddFile", by_ordinal);
    a.AddImage = (AddImageFn)lookup(dll, "KAVRIN_AddImage", by_ordinal);
    a.GetTemplateInfo = (InfoFn)lookup(dll, "KAVRIN_GetTemplateInfo", by_ordinal);
    a.ProcessFile = (ProcessFileFn)lookup(dll, "KAVRIN_ProcessFile", by_ordinal);
    a.ProcessImage = (ProcessImageFn)lookup(dll, "KAVRIN_ProcessImage", by_ordinal);
    a.GetResult = (ResultFn)lookup(dll, "KAVRIN_GetResult", by_ordinal);
    return a;
}

/* The DLL's export directory lists the thirteen names and ordinals 1 to 13,
 * nothing else; name and ordinal lead to the same function; the decorated
 * 32-bit names are not exported. */
static void test_export_table(HMODULE dll) {
    const unsigned char* base = (const unsigned char*)dll;
    const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)(base + ((const IMAGE_DOS_HEADER*)base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY* dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const IMAGE_EXPORT_DIRECTORY* exp = (const IMAGE_EXPORT_DIRECTORY*)(base + dir->VirtualAddress);
    CHECK(exp->NumberOfNames == kExportCount);
    CHECK(exp->NumberOfFunctions == kExportCount);
    CHECK(exp->Base == 1);
    const DWORD* names = (const DWORD*)(base + exp->AddressOfNames);
    const WORD* ordinals = (const WORD*)(base + exp->AddressOfNameOrdinals);
    for (DWORD i = 0; i < exp->NumberOfNames && i < kExportCount; ++i) {
        const char* name = (const char*)(base + names[i]);
        int known = 0;
        for (int k = 0; k < kExportCount; ++k)
            if (strcmp(name, kExports[k].name) == 0 && ordinals[i] + exp->Base == kExports[k].ordinal) known = 1;
        CHECK(known);
        if (!known) fprintf(stderr, "  unexpected export %s\n", name);
    }
    for (int k = 0; k < kExportCount; ++k) {
        FARPROC by_name = GetProcAddress(dll, kExports[k].name);
        FARPROC by_ordinal = GetProcAddress(dll, MAKEINTRESOURCEA(kExports[k].ordinal));
        CHECK(by_name != NULL && by_name == by_ordinal);
        char decorated[64];
        snprintf(decorated, sizeof decorated, "_%s@%d", kExports[k].name, kExports[k].argument_bytes);
        CHECK(GetProcAddress(dll, decorated) == NULL);
        snprintf(decorated, sizeof decorated, "%s@%d", kExports[k].name, kExports[k].argument_bytes);
        CHECK(GetProcAddress(dll, decorated) == NULL);
    }
    CHECK(GetProcAddress(dll, MAKEINTRESOURCEA(14)) == NULL);
    CHECK(GetProcAddress(dll, "GlobalAlloc") == NULL);
}

#if defined(__i386__)
static uintptr_t stack_pointer(void) {
    uintptr_t sp;
    __asm__ volatile("movl %%esp, %0" : "=r"(sp));
    return sp;
}

/* The callee removes its arguments: pushed by hand, KAVRIN_GetResult's
 * three arguments are gone when it returns. */
static uintptr_t stack_change_over_get_result(ResultFn f, KAVRIN_SESSION s, int32_t* value) {
    uintptr_t change;
    ResultFn f_reg = f;
    KAVRIN_SESSION s_reg = s;
    int32_t* v_reg = value;
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "pushl %%edx\n\t"
        "pushl $0\n\t"
        "pushl %%ecx\n\t"
        "call *%%eax\n\t"
        "movl %%esi, %%edi\n\t"
        "subl %%esp, %%edi\n\t"
        "movl %%esi, %%esp"
        : "=D"(change), "+a"(f_reg), "+c"(s_reg), "+d"(v_reg)
        :
        : "esi", "memory", "cc");
    return change;
}
#endif

/* Every export through the stdcall pointers of one lookup, many times over;
 * on x86 the stack pointer is where it was. */
static void exercise(const struct Api* a, HGLOBAL form0, HGLOBAL form1, const char* set_path) {
#if defined(__i386__)
    const uintptr_t sp_before = stack_pointer();
#endif
    for (int round = 0; round < 200; ++round) {
        KAVRIN_SESSION s = a->Init(NULL, "");
        CHECK(s != NULL);
        if (!s) return;
        CHECK(a->AddImage(s, form0, "zero", 10) == 1);
        CHECK(a->AddImage(s, form1, "one", 11) == 2);
        CHECK(a->Count(s) == 2);
        if (round % 50 == 0) {
            /* The slow calls, now and then. */
            CHECK(a->ProcessImage(s, form1, 0, 1, 1) == 1);
            int32_t index = -1;
            CHECK(a->GetResult(s, KAVRIN_rmTemplateIndex, &index) == 4 && index == 1);
            CHECK(a->Save(s, set_path) == 2);
            CHECK(a->Load(s, set_path) == 2);
            CHECK(a->ProcessFile(s, "no such file.tif", 0, 0, 0, 0) == -1);
            CHECK(a->AddFile(s, "no such file.tif", 0, "x", 0) == -1);
        }
        char name[8];
        int32_t value = 0;
        CHECK(a->GetTemplateInfo(s, 1, name, &value) == 3 && strcmp(name, "one") == 0 && value == 11);
        CHECK(a->Delete(s, 0) == 1);
        CHECK(a->GetResult(s, 99, NULL) == 0);
        CHECK(a->Clear(s) == 0);
        a->Done(s);
    }
#if defined(__i386__)
    CHECK(stack_pointer() == sp_before);
    KAVRIN_SESSION s = a->Init(NULL, NULL);
    int32_t value = 0;
    CHECK(stack_change_over_get_result(a->GetResult, s, &value) == 0);
    a->Done(s);
#endif
}

static void test_calls(HMODULE dll, const char* tmp) {
    HGLOBAL form0 = make_form(600, 800, 0), form1 = make_form(600, 800, 1);
    char set_path[MAX_PATH];
    snprintf(set_path, sizeof set_path, "%s\\calls.kset", tmp);
    struct Api by_name = load_api(dll, 0), by_ordinal = load_api(dll, 1);
    exercise(&by_name, form0, form1, set_path);
    exercise(&by_ordinal, form0, form1, set_path);
    /* The host's blocks are as the host left them: no lock held. */
    CHECK((GlobalFlags(form0) & GMEM_LOCKCOUNT) == 0);
    GlobalFree(form0);
    GlobalFree(form1);
    DeleteFileA(set_path);
}

/* kernel32's own blocks, moveable and fixed, are identified; a handle that
 * kernel32 refuses is refused. */
static void test_kernel32_blocks(const struct Api* a) {
    KAVRIN_SESSION s = a->Init(NULL, NULL);
    HGLOBAL moveable = make_form(600, 800, 0), other = make_form(600, 800, 1);
    CHECK(a->AddImage(s, moveable, "moveable", 1) == 1);
    CHECK(a->AddImage(s, other, "other", 2) == 2);
    /* A fixed block's handle is its address. */
    const SIZE_T size = GlobalSize(other);
    HGLOBAL fixed = GlobalAlloc(GMEM_FIXED, size);
    memcpy((void*)fixed, GlobalLock(other), size);
    GlobalUnlock(other);
    int32_t index = -1;
    CHECK(a->ProcessImage(s, fixed, 0, 0, 0) == 1);
    CHECK(a->GetResult(s, KAVRIN_rmTemplateIndex, &index) == 4 && index == 1);
    CHECK(a->ProcessImage(s, moveable, 0, 0, 0) == 1);
    CHECK(a->GetResult(s, KAVRIN_rmTemplateIndex, &index) == 4 && index == 0);
    GlobalFree(fixed);
    GlobalFree(moveable);
    GlobalFree(other);
    CHECK(a->ProcessImage(s, NULL, 0, 0, 0) == -1);
    a->Done(s);
}

static int copy_file(const char* from, const char* to) { return CopyFileA(from, to, FALSE) ? 0 : -1; }

/* A page is read with no sharing: held open by another handle (even one
 * that shares everything) it fails. The set file is read shared with
 * readers: two at once both load it, a writer keeps it from loading, and a
 * reader keeps it from being saved. */
static void test_share_modes(const struct Api* a, const char* examples, const char* tmp) {
    char page[MAX_PATH], set[MAX_PATH], source[MAX_PATH];
    snprintf(source, sizeof source, "%s\\pages\\page.tif", examples);
    snprintf(page, sizeof page, "%s\\page.tif", tmp);
    snprintf(set, sizeof set, "%s\\shared.kset", tmp);
    CHECK(copy_file(source, page) == 0);
    KAVRIN_SESSION s = a->Init(NULL, NULL), t = a->Init(NULL, NULL);
    CHECK(a->AddFile(s, page, 0, "page", 0) == 0);
    CHECK(a->Save(s, set) == 1);

    static const DWORD kOtherShares[] = {0, FILE_SHARE_READ, FILE_SHARE_READ | FILE_SHARE_WRITE};
    for (int i = 0; i < 3; ++i) {
        HANDLE other = CreateFileA(page, GENERIC_READ, kOtherShares[i], NULL, OPEN_EXISTING, 0, NULL);
        CHECK(other != INVALID_HANDLE_VALUE);
        CHECK(a->ProcessFile(s, page, 0, 0, 0, 0) == -1);
        CloseHandle(other);
    }
    CHECK(a->ProcessFile(s, page, 0, 0, 0, 0) == 1);
    /* A template's file is read shared with readers, not with a writer. */
    HANDLE page_reader = CreateFileA(page, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    CHECK(a->AddFile(t, page, 0, "read", 0) == 0);
    CloseHandle(page_reader);
    HANDLE page_writer = CreateFileA(page, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0,
                                     NULL);
    CHECK(a->AddFile(t, page, 0, "written", 0) == -1);
    CloseHandle(page_writer);

    /* Two readers hold the set file open at once, as two loads do. */
    HANDLE reader = CreateFileA(set, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    CHECK(reader != INVALID_HANDLE_VALUE);
    CHECK(a->Load(s, set) == 1);
    CHECK(a->Load(t, set) == 1);
    CHECK(a->Save(t, set) == -1);
    CloseHandle(reader);
    HANDLE writer = CreateFileA(set, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                OPEN_EXISTING, 0, NULL);
    CHECK(a->Load(t, set) == -1);
    CloseHandle(writer);
    CHECK(a->Load(t, set) == 1);
    a->Done(s);
    a->Done(t);
    DeleteFileA(page);
    DeleteFileA(set);
}

static LONGLONG file_size(const char* path) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &d)) return -1;
    return ((LONGLONG)d.nFileSizeHigh << 32) | d.nFileSizeLow;
}

/* Saving: a plain file is replaced and keeps its attributes; a file with a
 * second hard link is written in place, so both names show the new set, and
 * a smaller set leaves no bytes of the larger one behind it. */
static void test_saving(const struct Api* a, const char* tmp) {
    char plain[MAX_PATH], linked[MAX_PATH], second[MAX_PATH];
    snprintf(plain, sizeof plain, "%s\\plain.kset", tmp);
    snprintf(linked, sizeof linked, "%s\\linked.kset", tmp);
    snprintf(second, sizeof second, "%s\\second-name.kset", tmp);
    KAVRIN_SESSION one = a->Init(NULL, NULL), two = a->Init(NULL, NULL);
    HGLOBAL f0 = make_form(600, 800, 0), f1 = make_form(600, 800, 1);
    CHECK(a->AddImage(one, f0, "zero", 0) == 1);
    CHECK(a->AddImage(two, f0, "zero", 0) == 1);
    CHECK(a->AddImage(two, f1, "one", 1) == 2);

    CHECK(a->Save(one, plain) == 1);
    const LONGLONG one_size = file_size(plain);
    CHECK(SetFileAttributesA(plain, FILE_ATTRIBUTE_HIDDEN));
    CHECK(a->Save(two, plain) == 2);
    CHECK(file_size(plain) > one_size);
    CHECK((GetFileAttributesA(plain) & FILE_ATTRIBUTE_HIDDEN) != 0);

    CHECK(a->Save(one, linked) == 1);
    CHECK(CreateHardLinkA(second, linked, NULL));
    CHECK(a->Save(two, linked) == 2);
    CHECK(file_size(second) == file_size(linked) && file_size(linked) > one_size);
    /* A smaller set written in place: the file is cut to the set's size. */
    CHECK(a->Save(one, linked) == 1);
    CHECK(file_size(second) == one_size && file_size(linked) == one_size);
    CHECK(a->Load(two, second) == 1);
    CHECK(a->AddImage(two, f1, "one", 1) == 2);
    CHECK(a->Save(two, linked) == 2);
    CHECK(a->Load(one, second) == 2);

    /* A symbolic link stays one: the file it leads to is written. */
    char link[MAX_PATH];
    snprintf(link, sizeof link, "%s\\link.kset", tmp);
    CHECK(a->Save(one, plain) == 2);
    /* (Wine makes no link that the system then shows as one.) */
    if (CreateSymbolicLinkA(link, plain, 0) && GetFileAttributesA(link) != INVALID_FILE_ATTRIBUTES &&
        (GetFileAttributesA(link) & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CHECK(a->Save(two, link) == 2);
        CHECK((GetFileAttributesA(link) & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
        CHECK(file_size(plain) > one_size);
        DeleteFileA(link);
    } else {
        DeleteFileA(link);
        fprintf(stderr, "note: no symbolic links here; saving over one is not tried\n");
    }

    SetFileAttributesA(plain, FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(plain);
    DeleteFileA(linked);
    DeleteFileA(second);
    GlobalFree(f0);
    GlobalFree(f1);
    a->Done(one);
    a->Done(two);
}

static unsigned short x87_control(void) {
    unsigned short cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
static void set_x87_control(unsigned short cw) { __asm__ volatile("fldcw %0" : : "m"(cw)); }
static unsigned mxcsr(void) {
    unsigned v;
    __asm__ volatile("stmxcsr %0" : "=m"(v));
    return v;
}
static void set_mxcsr(unsigned v) { __asm__ volatile("ldmxcsr %0" : : "m"(v)); }

/* A host that unmasks division by zero and invalid operations in both
 * units, at either x87 precision, gets -1 for a page without ink, not a
 * trap, and its settings back unchanged. */
static void test_host_traps(const struct Api* a) {
    const unsigned short saved_cw = x87_control();
    const unsigned saved_mxcsr = mxcsr();
    static const unsigned short kPrecision[] = {0x0200, 0x0300}; /* 53 and 64 bits */
    KAVRIN_SESSION s = a->Init(NULL, NULL);
    HGLOBAL form = make_form(600, 800, 0), white = make_white(600, 800);
    CHECK(a->AddImage(s, form, "form", 0) == 1);
    for (int i = 0; i < 2; ++i) {
        const unsigned short cw = (unsigned short)((saved_cw & ~0x0305u) | kPrecision[i]);
        const unsigned sse = saved_mxcsr & ~((1u << 7) | (1u << 9));
        set_x87_control(cw);
        set_mxcsr(sse);
        CHECK(a->ProcessImage(s, white, 0, 0, 0) == -1);
        CHECK(a->AddImage(s, white, "white", 0) == -1);
        CHECK(a->ProcessImage(s, form, 1, 1, 1) == 1);
        CHECK(x87_control() == cw);
        CHECK(mxcsr() == sse);
        set_x87_control(saved_cw);
        set_mxcsr(saved_mxcsr);
    }
    GlobalFree(form);
    GlobalFree(white);
    a->Done(s);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: api_dll_tests EXAMPLES_DIR\n");
        return 2;
    }
    /* Loading the library leaves the host's x87 settings alone (here the
     * 53-bit precision Windows starts programs with). */
    const unsigned short start_cw = x87_control();
    set_x87_control((unsigned short)((start_cw & ~0x0300u) | 0x0200u));
    HMODULE dll = LoadLibraryA("kavrin.dll");
    CHECK(dll != NULL);
    CHECK(x87_control() == ((start_cw & ~0x0300u) | 0x0200u));
    set_x87_control(start_cw);
    if (!dll) {
        printf("%d passed, %d failed\n", g_passed, g_failed);
        return 1;
    }
    char tmp[MAX_PATH];
    DWORD n = GetTempPathA(sizeof tmp, tmp);
    if (n > 0 && tmp[n - 1] == '\\') tmp[n - 1] = '\0';
    char work[MAX_PATH];
    snprintf(work, sizeof work, "%s\\kavrin-dll-%lu", tmp, (unsigned long)GetCurrentProcessId());
    CreateDirectoryA(work, NULL);

    const struct Api api = load_api(dll, 1);
    test_export_table(dll);
    test_calls(dll, work);
    test_kernel32_blocks(&api);
    test_share_modes(&api, argv[1], work);
    test_saving(&api, work);
    test_host_traps(&api);

    RemoveDirectoryA(work);
    FreeLibrary(dll);
    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}

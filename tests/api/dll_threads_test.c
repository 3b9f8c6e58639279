/* kavrin.dll under a host that makes each round of calls in a new worker
 * thread, which ends before the next one starts (the header allows calls
 * from one thread at a time, and a session may pass between threads), and
 * under hosts that load and free the DLL around each round, or thousands of
 * times over. Prints "N passed, N failed".
 *
 * usage: api_dll_threads_tests EXAMPLES_DIR MODE
 *   threads-all   60 worker threads in sequence, each doing the whole round
 *                 (Init, Load, ProcessFile with every option, GetResult,
 *                 Done); the results equal those of the same round in the
 *                 main thread. Then one FreeLibrary unloads the DLL.
 *   threads-none  the same with no option; the process then exits with
 *                 the DLL still loaded.
 *   reload        20 rounds of LoadLibrary, the round in a worker thread,
 *                 FreeLibrary: after each FreeLibrary the DLL is gone.
 *   unload        2,000 cycles of LoadLibrary and FreeLibrary with no call
 *                 in between, and
 *   unload-calls  2,000 cycles with a round of calls in every fourth one
 *                 (500 rounds, every other one in a worker thread, the
 *                 others in the main thread; a round in each cycle would
 *                 take minutes under Wine): the process holds as many
 *                 handles and TLS indices after the cycles as before them,
 *                 and as much committed memory (give or take 1 MiB).
 * Whatever the mode, the process must exit: ctest gives it a time limit. */
#include <windows.h>
#include <psapi.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "c_host.h"

typedef KAVRIN_SESSION(__stdcall* InitFn)(const char*, const char*);
typedef void(__stdcall* DoneFn)(KAVRIN_SESSION);
typedef int32_t(__stdcall* NameFn)(KAVRIN_SESSION, const char*);
typedef int32_t(__stdcall* AddFileFn)(KAVRIN_SESSION, const char*, int32_t, const char*, int32_t);
typedef int32_t(__stdcall* ProcessFileFn)(KAVRIN_SESSION, const char*, int32_t, int32_t, int32_t, int32_t);
typedef int32_t(__stdcall* ResultFn)(KAVRIN_SESSION, int32_t, int32_t*);

struct Api {
    InitFn Init;
    DoneFn Done;
    NameFn Load, Save;
    AddFileFn AddFile;
    ProcessFileFn ProcessFile;
    ResultFn GetResult;
};

static struct Api load_api(HMODULE dll) {
    struct Api a;
    a.Init = (InitFn)(void*)GetProcAddress(dll, "KAVRIN_Init");
    a.Done = (DoneFn)(void*)GetProcAddress(dll, "KAVRIN_Done");
    a.Load = (NameFn)(void*)GetProcAddress(dll, "KAVRIN_Load");
    a.Save = (NameFn)(void*)GetProcAddress(dll, "KAVRIN_Save");
    a.AddFile = (AddFileFn)(void*)GetProcAddress(dll, "KAVRIN_AddFile");
    a.ProcessFile = (ProcessFileFn)(void*)GetProcAddress(dll, "KAVRIN_ProcessFile");
    a.GetResult = (ResultFn)(void*)GetProcAddress(dll, "KAVRIN_GetResult");
    return a;
}

enum { kMeasures = 14 };

/* What one round gives: the returns of Load and ProcessFile, and of
 * GetResult with the value it wrote for each measure. */
struct Outcome {
    int32_t init_ok, load, process;
    int32_t result[kMeasures], value[kMeasures];
};

/* One round, as a host makes it. */
struct Round {
    struct Api api;
    const char* set;
    const char* page;
    int32_t options; /* AllowRotation, FindOffsets and FindScale alike */
    struct Outcome out;
};

static void run_round(struct Round* r) {
    const struct Api* a = &r->api;
    memset(&r->out, 0, sizeof r->out);
    KAVRIN_SESSION s = a->Init(NULL, NULL);
    r->out.init_ok = s != NULL;
    if (!s) return;
    r->out.load = a->Load(s, r->set);
    r->out.process = a->ProcessFile(s, r->page, 0, r->options, r->options, r->options);
    for (int32_t m = 0; m < kMeasures; ++m) {
        r->out.value[m] = -12345;
        r->out.result[m] = a->GetResult(s, m, &r->out.value[m]);
    }
    a->Done(s);
}

static DWORD WINAPI round_thread(LPVOID arg) {
    run_round((struct Round*)arg);
    return 0;
}

/* The round in a new thread, waited for until the thread has ended. */
static int round_in_thread(struct Round* r) {
    HANDLE t = CreateThread(NULL, 0, round_thread, r, 0, NULL);
    if (!t) return 0;
    const int ended = WaitForSingleObject(t, 120000) == WAIT_OBJECT_0;
    CloseHandle(t);
    return ended;
}

static int same_outcome(const struct Outcome* a, const struct Outcome* b) {
    return memcmp(a, b, sizeof *a) == 0;
}

/* A template set of the example templates, saved at path. */
static int make_set(const struct Api* a, const char* examples, const char* path) {
    static const char* const kTemplates[] = {"invoice", "letter", "receipt", "survey", "timesheet"};
    KAVRIN_SESSION s = a->Init(NULL, NULL);
    if (!s) return 0;
    int ok = 1;
    for (int i = 0; i < 5; ++i) {
        char file[MAX_PATH];
        snprintf(file, sizeof file, "%s\\templates\\%s.tif", examples, kTemplates[i]);
        ok = ok && a->AddFile(s, file, 0, kTemplates[i], i) == i;
    }
    ok = ok && a->Save(s, path) == 5;
    a->Done(s);
    return ok;
}

static int unloaded(void) { return GetModuleHandleA("kavrin.dll") == NULL; }

/* 60 worker threads one after the other, each doing the round; the
 * results equal the main thread's. */
static void test_threads(struct Round* base, int free_at_end, HMODULE dll) {
    run_round(base);
    CHECK(base->out.init_ok && base->out.load == 5 && base->out.process == 1);
    for (int i = 0; i < 60; ++i) {
        struct Round r = *base;
        CHECK(round_in_thread(&r));
        CHECK(same_outcome(&r.out, &base->out));
        if (!same_outcome(&r.out, &base->out)) fprintf(stderr, "  thread %d: results differ\n", i);
    }
    /* The main thread still gets the same. */
    struct Round again = *base;
    run_round(&again);
    CHECK(same_outcome(&again.out, &base->out));
    if (free_at_end) {
        /* One FreeLibrary after the host's last Done unloads the DLL. */
        CHECK(FreeLibrary(dll));
        CHECK(unloaded());
    }
}

/* 20 rounds of LoadLibrary, the round in a worker thread, FreeLibrary. */
static void test_reload(struct Round* base) {
    for (int i = 0; i < 20; ++i) {
        HMODULE dll = LoadLibraryA("kavrin.dll");
        CHECK(dll != NULL);
        if (!dll) return;
        struct Round r = *base;
        r.api = load_api(dll);
        CHECK(round_in_thread(&r));
        CHECK(same_outcome(&r.out, &base->out));
        CHECK(FreeLibrary(dll));
        CHECK(unloaded());
        if (!unloaded()) {
            fprintf(stderr, "  round %d: kavrin.dll still loaded after FreeLibrary\n", i);
            return;
        }
    }
}

/* What a load/unload cycle could leave behind in the process. */
struct Footprint {
    DWORD tls;          /* the lowest free TLS index */
    DWORD handles;      /* the handle count, or the lowest free handle */
    SIZE_T committed;   /* private committed memory, in bytes */
};

static struct Footprint footprint(void) {
    struct Footprint f;
    /* TlsAlloc gives the lowest free index: one left allocated moves it. */
    f.tls = TlsAlloc();
    if (f.tls != TLS_OUT_OF_INDEXES) TlsFree(f.tls);
    /* Where the process's handles are not counted (Wine reports none), a
     * new handle takes the lowest free slot of the table instead: one left
     * open moves that. */
    f.handles = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &f.handles) || f.handles == 0) {
        HANDLE e = CreateEventA(NULL, TRUE, FALSE, NULL);
        f.handles = (DWORD)((uintptr_t)e / 4);
        CloseHandle(e);
    }
    PROCESS_MEMORY_COUNTERS m;
    memset(&m, 0, sizeof m);
    m.cb = sizeof m;
    f.committed = GetProcessMemoryInfo(GetCurrentProcess(), &m, sizeof m) ? m.PagefileUsage : 0;
    return f;
}

enum { kUnloadCycles = 2000, kCyclesPerRound = 4 };

/* What a cycle does between LoadLibrary and FreeLibrary. */
enum Calls { kNoCalls, kRoundInMainThread, kRoundInWorkerThread };

/* One cycle: LoadLibrary, the calls, FreeLibrary. 0 when it failed. */
static int unload_cycle(const struct Round* base, enum Calls calls) {
    HMODULE dll = LoadLibraryA("kavrin.dll");
    if (!dll) {
        fprintf(stderr, "  LoadLibrary failed: %lu\n", (unsigned long)GetLastError());
        return 0;
    }
    int ok = 1;
    if (calls != kNoCalls) {
        struct Round r = *base;
        r.api = load_api(dll);
        if (calls == kRoundInWorkerThread) {
            ok = round_in_thread(&r);
        } else {
            run_round(&r);
        }
        ok = ok && same_outcome(&r.out, &base->out);
    }
    return FreeLibrary(dll) && unloaded() && ok;
}

static int same_footprint(const struct Footprint* before, const struct Footprint* after) {
    return after->tls == before->tls && after->handles == before->handles &&
           after->committed < before->committed + 1024 * 1024;
}

/* kUnloadCycles cycles leave the process's handles, TLS indices and
 * committed memory as they were. They are compared every 250 cycles too, so
 * that a leak is reported before it exhausts the process. */
static void test_unload(const struct Round* base, int calls) {
    /* The Windows DLLs that kavrin.dll imports stay loaded, as they are in
     * any real host: what they keep when loaded anew is Windows' own (Wine's
     * advapi32 keeps some hundred bytes each time). */
    CHECK(LoadLibraryA("advapi32.dll") != NULL);
    /* A first cycle of each kind: what Windows itself keeps of a DLL once
     * loaded (the loader's records, the threads' own blocks) is not the
     * library's. */
    CHECK(unload_cycle(base, calls ? kRoundInMainThread : kNoCalls));
    CHECK(unload_cycle(base, calls ? kRoundInWorkerThread : kNoCalls));
    const struct Footprint before = footprint();
    CHECK(before.tls != TLS_OUT_OF_INDEXES && before.committed > 0);
    int cycles = 0;
    struct Footprint after = before;
    while (cycles < kUnloadCycles && same_footprint(&before, &after)) {
        enum Calls c = kNoCalls;
        if (calls && cycles % kCyclesPerRound == 0) {
            c = cycles % (2 * kCyclesPerRound) == 0 ? kRoundInMainThread : kRoundInWorkerThread;
        }
        if (!unload_cycle(base, c)) break;
        if (++cycles % 250 == 0) after = footprint();
    }
    CHECK(cycles == kUnloadCycles);
    after = footprint();
    CHECK(after.tls == before.tls);
    CHECK(after.handles == before.handles);
    CHECK(after.committed < before.committed + 1024 * 1024);
    if (cycles < kUnloadCycles || !same_footprint(&before, &after)) {
        fprintf(stderr,
                "  after %d cycles: lowest free TLS index %lu -> %lu, handles %lu -> %lu, committed %llu -> %llu KiB\n",
                cycles, (unsigned long)before.tls, (unsigned long)after.tls, (unsigned long)before.handles,
                (unsigned long)after.handles, (unsigned long long)before.committed / 1024,
                (unsigned long long)after.committed / 1024);
    }
}

/* A crash in any thread ends the process with a message and status 3,
 * rather than in a debugger (Wine's ends such a process with status 0). */
static LONG WINAPI on_crash(EXCEPTION_POINTERS* e) {
    fprintf(stderr, "crashed: exception 0x%08lx at %p in thread %lu\n",
            (unsigned long)e->ExceptionRecord->ExceptionCode, e->ExceptionRecord->ExceptionAddress,
            (unsigned long)GetCurrentThreadId());
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

int main(int argc, char** argv) {
    SetUnhandledExceptionFilter(on_crash);
    if (argc != 3) {
        fprintf(stderr, "usage: api_dll_threads_tests EXAMPLES_DIR threads-all|threads-none|reload|unload|unload-calls\n");
        return 2;
    }
    const char* examples = argv[1];
    const char* mode = argv[2];
    char tmp[MAX_PATH], set[MAX_PATH], page[MAX_PATH];
    DWORD n = GetTempPathA(sizeof tmp, tmp);
    if (n > 0 && tmp[n - 1] == '\\') tmp[n - 1] = '\0';
    snprintf(set, sizeof set, "%s\\kavrin-threads-%lu.kset", tmp, (unsigned long)GetCurrentProcessId());
    /* A page of this process's own: ProcessFile reads its page for
     * exclusive use, and other tests may read the example at the time. */
    char example_page[MAX_PATH];
    snprintf(example_page, sizeof example_page, "%s\\pages\\page.tif", examples);
    snprintf(page, sizeof page, "%s\\kavrin-threads-%lu.tif", tmp, (unsigned long)GetCurrentProcessId());
    CHECK(CopyFileA(example_page, page, FALSE));

    CHECK(unloaded());
    HMODULE dll = LoadLibraryA("kavrin.dll");
    CHECK(dll != NULL);
    if (!dll) {
        printf("%d passed, %d failed\n", g_passed, g_failed);
        return 1;
    }
    struct Round base;
    memset(&base, 0, sizeof base);
    base.api = load_api(dll);
    base.set = set;
    base.page = page;
    base.options = strcmp(mode, "threads-none") != 0;
    CHECK(make_set(&base.api, examples, set));

    if (strcmp(mode, "threads-all") == 0 || strcmp(mode, "threads-none") == 0) {
        /* threads-none leaves the DLL loaded: the process exits with it. */
        test_threads(&base, strcmp(mode, "threads-all") == 0, dll);
    } else if (strcmp(mode, "reload") == 0) {
        /* The main thread's round, for the results to compare with. */
        run_round(&base);
        CHECK(base.out.init_ok && base.out.load == 5 && base.out.process == 1);
        CHECK(FreeLibrary(dll));
        CHECK(unloaded());
        test_reload(&base);
    } else if (strcmp(mode, "unload") == 0 || strcmp(mode, "unload-calls") == 0) {
        run_round(&base);
        CHECK(base.out.init_ok && base.out.load == 5 && base.out.process == 1);
        CHECK(FreeLibrary(dll));
        CHECK(unloaded());
        test_unload(&base, strcmp(mode, "unload-calls") == 0);
    } else {
        fprintf(stderr, "unknown mode %s\n", mode);
        return 2;
    }
    DeleteFileA(set);
    DeleteFileA(page);
    printf("%d passed, %d failed\n", g_passed, g_failed);
    fflush(stdout);
    return g_failed == 0 ? 0 : 1;
}

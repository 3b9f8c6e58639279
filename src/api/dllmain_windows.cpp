// kavrin.dll's entry point: unloading the DLL gives back what the C++
// runtime allocated when it was loaded.
//
// libstdc++ sets aside, when it starts, a pool from which it allocates
// exceptions when the heap cannot (some 70 KiB, from the C runtime's heap,
// which the DLL shares with the process). The runtime is linked into the
// DLL, so the pool is the DLL's own and nothing would free it: a host that
// loads and frees the DLL once per job would lose the pool each time. When
// the host frees the DLL (reserved is null) no call of the library runs or
// follows, so the pool is freed. At the process's end (reserved not null)
// it is left alone: other threads have been stopped wherever they were, one
// of them perhaps inside the heap, and the process's memory goes anyway.
#include <windows.h>

namespace __gnu_cxx {
void __freeres() noexcept;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) __gnu_cxx::__freeres();
    return TRUE;
}

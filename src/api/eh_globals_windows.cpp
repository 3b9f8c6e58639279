// kavrin.dll's C++ exception globals, one set for the whole process.
//
// The C++ runtime keeps, for each thread, the exceptions it has caught and
// the count of those thrown and not yet caught (__cxa_eh_globals). mingw's
// libsupc++ holds them in a thread_local, which that target reaches through
// emulated TLS: the first exception in a thread makes winpthreads allocate
// per-thread state, and the thread's end then runs library code to free it,
// even in a DLL that the process has meanwhile unloaded. The DLL links the
// runtime in, so the runtime's globals are the library's alone (a host's
// own C++ runtime has its own), and the library keeps no per-thread state at
// all: these two functions, defined here, take the place of libsupc++'s
// (whose archive member the link then never pulls in), and return one set.
//
// One set serves every thread because the library is called from one thread
// at a time, and every export catches, before it returns, whatever its work
// threw: between two calls no exception is caught or in flight, so the set
// is empty whichever thread makes the next call. The build checks that no
// emulated TLS is left in the DLL (cmake/windows.cmake).
#include <cxxabi.h>

namespace __cxxabiv1 {

// The runtime's layout (libsupc++'s unwind-cxx.h, without the ARM EABI
// unwinder's extra member).
struct __cxa_exception;
struct __cxa_eh_globals {
    __cxa_exception* caughtExceptions;
    unsigned int uncaughtExceptions;
};

namespace {
// Zero-initialised: loading the library runs no code for it.
__cxa_eh_globals gGlobals;
}  // namespace

extern "C" __cxa_eh_globals* __cxa_get_globals() noexcept { return &gGlobals; }
extern "C" __cxa_eh_globals* __cxa_get_globals_fast() noexcept { return &gGlobals; }

}  // namespace __cxxabiv1

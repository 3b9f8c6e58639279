// The thread calls kavrin.dll's C++ runtime makes, answered by the library
// itself, so that loading and unloading the DLL leaves nothing behind.
//
// The posix thread model of the mingw-w64 compilers builds libstdc++ and
// libgcc on pthreads: every std::mutex, every function-local static's guard,
// the locale set-up at load and, in the 32-bit DLL, the unwinder's
// registration of its frame tables at load call pthread_once and
// pthread_mutex_*. winpthreads, which would answer them, gives the first
// thread that calls pthread_once or pthread_self without having been made by
// pthread_create a record of its own: a TLS index, a duplicate of the
// thread's handle and an event, which it frees only when that thread ends.
// A host's thread outlives any number of LoadLibrary/FreeLibrary cycles, so
// each cycle left them behind, until TlsAlloc ran out.
//
// The library needs none of that: it makes no threads and keeps no
// per-thread state. The functions below take the place of winpthreads' (the
// link then pulls none of its objects in: cmake/windows_dll.cmake fails the
// build if it does) and keep all their state in the caller's pthread object
// itself: a mutex is a slim reader/writer lock, a condition variable a
// Windows condition variable, each the size of a pointer, as winpthreads'
// objects are; a once flag a word. Nothing is allocated, so nothing has to
// be freed, whether or not the objects are ever destroyed.
//
// A recursive or error-checking initialiser gives a plain mutex: no mutex of
// the library is taken twice by one thread. (The runtime's one recursive
// mutex, which guards the first use of function-local statics, is held only
// while it checks and marks a static's guard, never while a static is being
// initialised.)
#include <errno.h>
#include <pthread.h>
#include <windows.h>

#include <cstdint>

namespace {

// pthread.h's initialisers are negative values (normal -1, error-checking
// -2, recursive -3), which no slim lock or condition variable state takes
// (those are 0 when free, and otherwise a user-mode address of a waiting
// block with flag bits). The first use turns an initialiser into 0, the
// state of a free lock; a thread that loses that race sees 0 or a state.
void* Settled(intptr_t* object) {
    intptr_t value = __atomic_load_n(object, __ATOMIC_ACQUIRE);
    if (value < 0 && value >= -3) __atomic_compare_exchange_n(object, &value, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    return object;
}

PSRWLOCK Lock(pthread_mutex_t* m) {
    static_assert(sizeof(pthread_mutex_t) == sizeof(SRWLOCK));
    return static_cast<PSRWLOCK>(Settled(m));
}

PCONDITION_VARIABLE Condition(pthread_cond_t* c) {
    static_assert(sizeof(pthread_cond_t) == sizeof(CONDITION_VARIABLE));
    return static_cast<PCONDITION_VARIABLE>(Settled(c));
}

// A once flag: PTHREAD_ONCE_INIT (0), running, done.
constexpr long kOnceRunning = 1;
constexpr long kOnceDone = 2;

}  // namespace

extern "C" {

int pthread_once(pthread_once_t* once, void (*init)(void)) {
    if (__atomic_load_n(once, __ATOMIC_ACQUIRE) == kOnceDone) return 0;
    long expected = PTHREAD_ONCE_INIT;
    if (__atomic_compare_exchange_n(once, &expected, kOnceRunning, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        init();
        __atomic_store_n(once, kOnceDone, __ATOMIC_RELEASE);
        return 0;
    }
    // Another thread runs it: the runtime's once functions are short.
    while (__atomic_load_n(once, __ATOMIC_ACQUIRE) != kOnceDone) ::SwitchToThread();
    return 0;
}

int pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t*) {
    *m = 0;
    return 0;
}

int pthread_mutex_destroy(pthread_mutex_t*) { return 0; }

int pthread_mutex_lock(pthread_mutex_t* m) {
    ::AcquireSRWLockExclusive(Lock(m));
    return 0;
}

int pthread_mutex_trylock(pthread_mutex_t* m) { return ::TryAcquireSRWLockExclusive(Lock(m)) ? 0 : EBUSY; }

int pthread_mutex_unlock(pthread_mutex_t* m) {
    ::ReleaseSRWLockExclusive(Lock(m));
    return 0;
}

int pthread_cond_init(pthread_cond_t* c, const pthread_condattr_t*) {
    *c = 0;
    return 0;
}

int pthread_cond_destroy(pthread_cond_t*) { return 0; }

int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    return ::SleepConditionVariableSRW(Condition(c), Lock(m), INFINITE, 0) ? 0 : EINVAL;
}

int pthread_cond_signal(pthread_cond_t* c) {
    ::WakeConditionVariable(Condition(c));
    return 0;
}

int pthread_cond_broadcast(pthread_cond_t* c) {
    ::WakeAllConditionVariable(Condition(c));
    return 0;
}

}  // extern "C"

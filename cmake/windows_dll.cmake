# Run after kavrin.dll is linked (cmake -P, from src/api/CMakeLists.txt):
#   cmake -DDLL=path/kavrin.dll -DMAP=path/kavrin.dll.map -DNM=nm -DOBJCOPY=objcopy -P windows_dll.cmake
# MAP is the linker's map of the DLL (-Wl,-Map).
#
# 1. The DLL keeps no per-thread state. The library is called from one
#    thread at a time and needs none; in a DLL that links the C++ runtime
#    and winpthreads statically, per-thread state is emulated TLS (any
#    thread_local, reached through __emutls_get_address) and thread_local
#    destructors (__cxa_thread_atexit, which also pins the DLL in memory
#    with GetModuleHandleEx until the thread ends). The thread's end would
#    then run library code, even after the host has unloaded the DLL. Any of
#    these in the link fails the build.
# 2. Loading and freeing the DLL leaves nothing behind. winpthreads gives
#    each thread that calls pthread_once or pthread_self a record (a TLS
#    index, a duplicate of the thread's handle, an event) that only the
#    thread's end frees: the library answers the runtime's thread calls
#    itself (src/api/threads_windows.cpp), and the build fails if any object
#    of winpthreads is linked in, or if the DLL allocates TLS or FLS slots,
#    which nothing in it would give back.
# 3. The DLL ships stripped; its debug information goes to kavrin.dll.debug
#    beside it, which the DLL names in its .gnu_debuglink section (debuggers
#    find it there).
foreach(var DLL MAP NM OBJCOPY)
  if(NOT ${var})
    message(FATAL_ERROR "windows_dll.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${NM} ${DLL} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "windows_dll.cmake: ${NM} ${DLL} failed")
endif()
string(REGEX MATCHALL "[^\n]*(__emutls_|__cxa_thread_atexit|GetModuleHandleEx)[^\n]*" found "${symbols}")
if(found)
  list(JOIN found "\n  " lines)
  file(REMOVE ${DLL})
  message(FATAL_ERROR "${DLL} keeps per-thread state or pins itself:\n  ${lines}\n"
    "The library is called from one thread at a time: keep such state in the session or process-wide.")
endif()

# The map lists each archive member the link pulled in, after the archive's
# path: libpthread.a(libwinpthread_la-thread.o).
file(STRINGS ${MAP} members REGEX "lib(win)?pthread\\.a\\(")
# The imports' symbols: __imp_TlsAlloc (x86-64), __imp__TlsAlloc@0 (x86).
string(REGEX MATCHALL "[^\n]*__imp__?(TlsAlloc|FlsAlloc)[^\n]*" slots "${symbols}")
if(members OR slots)
  list(TRANSFORM members REPLACE ".*(lib(win)?pthread\\.a\\([^)]*\\)).*" "\\1")
  list(REMOVE_DUPLICATES members)
  list(APPEND members ${slots})
  list(JOIN members "\n  " lines)
  file(REMOVE ${DLL})
  message(FATAL_ERROR "${DLL} would leave thread records or TLS slots behind when it is freed:\n"
    "  ${lines}\n"
    "The runtime's thread calls are the library's own (src/api/threads_windows.cpp): "
    "define the missing ones there, and keep per-thread state out of the library.")
endif()

get_filename_component(name ${DLL} NAME)
get_filename_component(dir ${DLL} DIRECTORY)
# Written beside the DLL and named by its file name alone, as the debuglink
# records it.
execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${name} ${name}.debug
  WORKING_DIRECTORY ${dir} RESULT_VARIABLE status)
if(status EQUAL 0)
  execute_process(COMMAND ${OBJCOPY} --strip-all --add-gnu-debuglink=${name}.debug ${name}
    WORKING_DIRECTORY ${dir} RESULT_VARIABLE status)
endif()
if(NOT status EQUAL 0)
  file(REMOVE ${DLL})
  message(FATAL_ERROR "windows_dll.cmake: splitting the debug information of ${DLL} failed")
endif()

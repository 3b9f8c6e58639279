# Cross-compiling for Windows with Debian's mingw-w64. Included by
# mingw-i686.cmake and mingw-x86_64.cmake, which set KAVRIN_WINDOWS_ARCH.
#
# The posix thread model of the compilers gives std::thread and std::mutex
# (through winpthread, linked statically into the programs; kavrin.dll
# answers its runtime's few thread calls itself, see
# src/api/threads_windows.cpp). The 32-bit build
# does its double arithmetic in SSE2, as the 64-bit one and the Linux build
# do, so every intermediate is rounded once to 53 bits whatever the host's
# x87 precision; long double stays the x87's 80-bit format.
#
# KAVRIN_WINDOWS_DEPS (cache variable or environment) names the prefix where
# scripts/windows.sh installed the static codec libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${KAVRIN_WINDOWS_ARCH})
set(_triple ${KAVRIN_WINDOWS_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-ranlib CACHE FILEPATH "")

# Windows keeps the stack 16-byte aligned on x86-64 and only 4-byte aligned
# on x86, while the compiler keeps vector values on it with aligned moves:
# the 32-bit code realigns where it needs to, and the assembler writes every
# aligned vector move as an unaligned one (same speed on aligned data), so
# AVX values spilled to a 16-byte aligned stack cannot fault.
set(_flags "-Wa,-muse-unaligned-vector-move")
if(KAVRIN_WINDOWS_ARCH STREQUAL "i686")
  string(APPEND _flags " -msse2 -mfpmath=sse -mincoming-stack-boundary=2")
endif()
set(CMAKE_C_FLAGS_INIT "${_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_flags}")

if(NOT KAVRIN_WINDOWS_DEPS AND DEFINED ENV{KAVRIN_WINDOWS_DEPS})
  set(KAVRIN_WINDOWS_DEPS $ENV{KAVRIN_WINDOWS_DEPS})
endif()
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KAVRIN_WINDOWS_DEPS KAVRIN_WINDOWS_ARCH)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${KAVRIN_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(KAVRIN_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} ${KAVRIN_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()

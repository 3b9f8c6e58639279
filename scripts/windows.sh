#!/usr/bin/env bash
# Builds kavrin.dll for 32- and 64-bit Windows hosts with mingw-w64 and, with
# --test, runs its tests under Wine.
#   scripts/windows.sh           build-windows/i686/ and build-windows/x86_64/
#   scripts/windows.sh --test    the same, then the tests under Wine
#
# Sets up what it needs on a Debian machine: the mingw-w64 compilers and
# Wine (64- and 32-bit), and the codec libraries cross-built from Debian's
# source packages as static libraries. Those are fetched with apt-get source
# through a sources file and package lists of this script's own (the
# machine's apt setup is left as it is) and built into a cache outside the
# source tree, KAVRIN_WINDOWS_CACHE (default
# ${XDG_CACHE_HOME:-$HOME/.cache}/kavrin-windows), which later runs reuse as
# long as the source versions and the recipes below are unchanged.
set -Eeuo pipefail
# A step that fails says which one, rather than ending the run silently.
trap 'echo "windows.sh: line $LINENO: \"$BASH_COMMAND\" failed with status $?" >&2' ERR
cd "$(dirname "$0")/.."
root=$(pwd)

run_tests=0
case "${1:-}" in
  --test) run_tests=1 ;;
  "") ;;
  *) echo "usage: scripts/windows.sh [--test]" >&2; exit 2 ;;
esac

arches=(i686 x86_64)
jobs=$(nproc)
cache=${KAVRIN_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kavrin-windows}
mkdir -p "$cache"
log() { printf '== %s\n' "$*"; }

# --- toolchain and Wine ------------------------------------------------------
install_packages() {
  local packages=(
    g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
    gcc-mingw-w64-i686-posix gcc-mingw-w64-x86-64-posix
    nasm dpkg-dev cmake ninja-build pkg-config
    wine wine64 wine32:i386
  )
  local sudo_cmd="" missing=() p
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo_cmd dpkg --add-architecture i386
  # Another apt run may hold the lock for a while: wait for it.
  $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 update -qq
  $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# --- codec sources -----------------------------------------------------------
source_packages=(zlib libpng1.6 libjpeg-turbo tiff giflib openjpeg2 jbig2dec qpdf)

# apt-get with a sources file and lists of our own: Debian's source packages
# of the suite this machine runs.
own_apt() {  # apt-get|apt-cache args...
  local a=$cache/apt tool=$1
  shift
  # The cache may sit where apt's unprivileged download user cannot write.
  local sandbox=()
  [ "$(id -u)" -eq 0 ] && sandbox=(-o APT::Sandbox::User=root)
  "$tool" -q "${sandbox[@]}" -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$a/sources.list.d" \
    -o Dir::State::Lists="$a/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= "$@"
}

fetch_sources() {
  local a=$cache/apt suite
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mkdir -p "$a/lists/partial" "$a/sources.list.d" "$cache/src"
  cat >"$a/sources.list.d/kavrin-src.sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  own_apt apt-get update >/dev/null
  local p dsc
  for p in "${source_packages[@]}"; do
    # The newest version the lists offer, as apt-get source picks it.
    dsc=$(own_apt apt-cache showsrc "$p" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -1)
    [ -n "$dsc" ] || { echo "windows.sh: no source package $p" >&2; exit 1; }
    echo "$p $dsc"
  done >"$cache/src/versions.new"
}

unpack_sources() {
  local p v dir
  (
    cd "$cache/src"
    while read -r p v; do
      dir="$p-${v#*:}"
      [ -d "$dir" ] && continue
      own_apt apt-get source --download-only "$p=$v" >/dev/null
      rm -rf "$dir.tmp"
      dpkg-source --no-check -x "${p}_${v#*:}.dsc" "$dir.tmp" >/dev/null
      mv "$dir.tmp" "$dir"
    done <versions.new
  )
}

src_dir() { echo "$cache/src/$1-$(awk -v p="$1" '$1 == p {print $2}' "$cache/src/versions.new" | sed 's/^[0-9]*://')"; }

# --- cross-building the codecs -----------------------------------------------
# Static libraries with their headers in $prefix; each recipe builds in a
# scratch folder.

# A plain list of C files into one archive, for the libraries whose own
# build has no Windows cross target.
compile_archive() {  # name srcdir cflags files...
  local name=$1 dir=$2 cflags=$3 f
  shift 3
  local objs=()
  mkdir -p "$work/$name"
  for f in "$@"; do
    # shellcheck disable=SC2086
    "$cc" $cflags -O2 -c "$dir/$f" -o "$work/$name/${f%.c}.o" &
    objs+=("$work/$name/${f%.c}.o")
    [ "$(jobs -rp | wc -l)" -ge "$jobs" ] && wait -n
  done
  wait
  "$triple-ar" rcs "$prefix/lib/lib$name.a" "${objs[@]}"
}

cmake_dep() {  # name srcdir cmake-args...
  local name=$1 dir=$2
  shift 2
  cmake -S "$dir" -B "$work/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$arch.cmake" -DKAVRIN_WINDOWS_DEPS="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >"$work/$name.log" 2>&1 ||
    { tail -30 "$work/$name.log"; return 1; }
  ninja -C "$work/$name" -j"$jobs" "${targets[@]}" >>"$work/$name.log" 2>&1 ||
    { tail -30 "$work/$name.log"; return 1; }
}

# A pkg-config file for a library built by compile_archive.
write_pc() {  # name srcdir libs
  printf 'prefix=%s\nName: %s\nDescription: %s\nVersion: %s\nLibs: -L${prefix}/lib %s\nCflags: -I${prefix}/include\n' \
    "$prefix" "$1" "$1" "$(basename "$2" | sed 's/^[^-]*-//; s/-[^-]*$//')" "$3" >"$prefix/lib/pkgconfig/$1.pc"
}

build_deps() {  # arch prefix
  arch=$1
  prefix=$2
  triple=$arch-w64-mingw32
  cc="$triple-gcc-posix"
  # The flags cmake/mingw-w64.cmake gives every compile.
  local flags="-Wa,-muse-unaligned-vector-move"
  [ "$arch" = i686 ] && flags+=" -msse2 -mfpmath=sse -mincoming-stack-boundary=2"
  work=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-windows-deps.XXXXXX")
  rm -rf "$prefix"
  mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
  local d targets

  d=$(src_dir zlib)
  compile_archive z "$d" "$flags" adler32.c compress.c crc32.c deflate.c gzclose.c gzlib.c gzread.c \
    gzwrite.c infback.c inffast.c inflate.c inftrees.c trees.c uncompr.c zutil.c
  cp "$d/zlib.h" "$d/zconf.h" "$prefix/include/"
  write_pc zlib "$d" -lz

  d=$(src_dir giflib)
  compile_archive gif "$d" "$flags" dgif_lib.c egif_lib.c gifalloc.c gif_err.c gif_font.c gif_hash.c \
    openbsd-reallocarray.c quantize.c
  cp "$d/gif_lib.h" "$prefix/include/"

  d=$(src_dir jbig2dec)
  # Its Windows settings are for MSVC; the configure results of a POSIX
  # build fit mingw: the types come from stdint.h, and inline is a keyword
  # (jbig2.h would otherwise define it away under mingw's own headers).
  mkdir -p "$work/jbig2conf"
  : >"$work/jbig2conf/config.h"
  printf '#include <stdint.h>\n' >"$work/jbig2conf/config_types.h"
  compile_archive jbig2dec "$d" "$flags -DHAVE_CONFIG_H -Dinline=inline -I$work/jbig2conf" jbig2.c jbig2_arith.c jbig2_arith_iaid.c \
    jbig2_arith_int.c jbig2_generic.c jbig2_halftone.c jbig2_huffman.c jbig2_hufftab.c jbig2_image.c \
    jbig2_mmr.c jbig2_page.c jbig2_refinement.c jbig2_segment.c jbig2_symbol_dict.c jbig2_text.c
  cp "$d/jbig2.h" "$prefix/include/"
  write_pc jbig2dec "$d" -ljbig2dec

  targets=(install)
  cmake_dep jpeg "$(src_dir libjpeg-turbo)" -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=OFF \
    -DCMAKE_ASM_NASM_COMPILER=nasm
  cmake_dep png "$(src_dir libpng1.6)" -DPNG_SHARED=OFF -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_ROOT="$prefix"
  cmake_dep tiff "$(src_dir tiff)" -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
    -Dcxx=OFF -Djbig=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -Dlerc=OFF -Dlibdeflate=OFF
  # openjpeg without its thread pool: with OPJ_NUM_THREADS in the host's
  # environment it would start threads in the library, and its condition
  # variables take a TLS index that nothing gives back when the DLL is freed.
  cmake_dep openjp2 "$(src_dir openjpeg2)" -DBUILD_CODEC=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_TESTING=OFF \
    -DOPJ_USE_THREAD=OFF
  # qpdf: the library alone, with its own crypto (the PDFs' ciphers need
  # nothing more). Its configure checks link "Advapi32", as Windows' case-blind
  # file systems find it; here the file is libadvapi32.a.
  mkdir -p "$work/case"
  ln -sf "/usr/$triple/lib/libadvapi32.a" "$work/case/libAdvapi32.a"
  targets=(libqpdf/install)
  cmake_dep qpdf "$(src_dir qpdf)" -DBUILD_STATIC_LIBS=ON -DUSE_IMPLICIT_CRYPTO=OFF \
    -DREQUIRE_CRYPTO_NATIVE=ON -DBUILD_DOC=OFF -DINSTALL_EXAMPLES=OFF -DINSTALL_MANUAL=OFF \
    -DINSTALL_CMAKE_PACKAGE=OFF -DBUILD_TESTING=OFF -DZLIB_H_PATH="$prefix/include" \
    -DZLIB_LIB_PATH="$prefix/lib/libz.a" -DLIBJPEG_H_PATH="$prefix/include" \
    -DLIBJPEG_LIB_PATH="$prefix/lib/libjpeg.a" -DCMAKE_EXE_LINKER_FLAGS="-L$work/case"
  # The library's install leaves the public headers to the whole package's.
  cp -r "$(src_dir qpdf)/include/qpdf" "$prefix/include/"
  rm -rf "$work"
}

# The cache key: the source versions and every recipe that shapes the
# libraries.
deps_key() {
  { cat "$cache/src/versions.new"; declare -f compile_archive write_pc cmake_dep build_deps;
    cat "$root"/cmake/mingw-*.cmake; } | sha256sum | cut -c1-16
}

ensure_deps() {
  fetch_sources
  local key arch
  key=$(deps_key)
  for arch in "${arches[@]}"; do
    if [ "$(cat "$cache/$arch/.key" 2>/dev/null)" = "$key" ]; then
      log "codecs for $arch: cached in $cache/$arch"
      continue
    fi
    unpack_sources
    log "cross-building the codecs for $arch into $cache/$arch"
    # Built where it stays (the libraries' pkg-config files name the
    # folder); the key, written last, marks it complete.
    build_deps "$arch" "$cache/$arch"
    echo "$key" >"$cache/$arch/.key"
  done
}

# --- kavrin ------------------------------------------------------------------
build_kavrin() {
  local arch
  for arch in "${arches[@]}"; do
    log "building build-windows/$arch"
    cmake -S . -B "build-windows/$arch" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$arch.cmake" -DKAVRIN_WINDOWS_DEPS="$cache/$arch" \
      -DKAVRIN_BUILD_BENCH=OFF >/dev/null
    ninja -C "build-windows/$arch"
  done
}

# --- licences ----------------------------------------------------------------
# build-windows/ARCH/licenses/, beside the DLL: kavrin's licence, and the
# notices of everything the DLL links statically, which their licences ask
# to go with the binary: the Debian copyright file of each codec's source
# package (the very sources built above), and of the packages of the GCC
# runtime (libstdc++, libgcc) and the mingw-w64 runtime (with winpthreads)
# as installed here. The licence texts those files name by their Debian
# path are copied into common-licenses/.
install_licenses() {  # arch
  local arch=$1 dir=build-windows/$1/licenses triple=$1-w64-mingw32 p v f
  rm -rf "$dir"
  mkdir -p "$dir/common-licenses"
  cp LICENSE "$dir/kavrin-LICENSE.txt"
  {
    printf 'kavrin.dll (%s) and the licences that come with it\n\n' "$arch"
    printf 'kavrin-LICENSE.txt: kavrin itself, under the Apache License 2.0.\n\n'
    printf 'kavrin.dll links these libraries statically; each file is the Debian\n'
    printf 'copyright file of the source package it was built from:\n\n'
    while read -r p v; do
      f=$(src_dir "$p")/debian/copyright
      [ -f "$f" ] || { echo "windows.sh: no $f" >&2; exit 1; }
      cp "$f" "$dir/$p.txt"
      printf '  %-20s %s %s (%s)\n' "$p.txt" "$p" "$v" "$(license_of "$p")"
    done <"$cache/src/versions.new"
    # The runtime's parts, by the source packages that installed them.
    local lib path pkg src sources=()
    declare -A parts=() versions=()
    for lib in libstdc++.a libgcc.a libgcc_eh.a crtbegin.o libwinpthread.a libmingw32.a libmingwex.a dllcrt2.o; do
      path=$(readlink -f "$("$triple-g++-posix" -print-file-name="$lib")")
      pkg=$(dpkg-query -S "$path" | cut -d: -f1)
      src=$(dpkg-query -W -f='${source:Package}' "$pkg")
      if [ -z "${parts[$src]:-}" ]; then
        f=/usr/share/doc/$pkg/copyright
        [ -f "$f" ] || { echo "windows.sh: no $f" >&2; exit 1; }
        cp "$f" "$dir/$src.txt"
        sources+=("$src")
        versions[$src]=$(dpkg-query -W -f='${source:Version}' "$pkg")
      fi
      parts[$src]+=" $lib"
    done
    printf '\nand the runtime, from the copyright files of the packages installed:\n\n'
    for src in "${sources[@]}"; do
      printf '  %-20s %s %s:%s\n' "$src.txt" "$src" "${versions[$src]}" "${parts[$src]}"
    done
    printf '\nThe GCC runtime (libstdc++, libgcc) is under the GPL 3.0 or later with the\n'
    printf 'GCC Runtime Library Exception; the mingw-w64 runtime and winpthreads under\n'
    printf 'the ZPL 2.1, MIT, BSD-style terms and in the public domain (see the files).\n\n'
    printf 'jbig2dec is under the GNU Affero General Public License 3.0 or later\n'
    printf '(AGPL-3.0-or-later), whose text is in jbig2dec.txt: a kavrin.dll\n'
    printf 'distributed with it comes under the terms of the AGPL too.\n\n'
    printf 'common-licenses/ holds the licence texts that these files name by their\n'
    printf 'place on a Debian system (/usr/share/common-licenses/...).\n'
  } >"$dir/README.txt"
  for f in $(grep -ho '/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+-]' "$dir"/*.txt | sort -u); do
    [ -f "$f" ] && cp -L "$f" "$dir/common-licenses/"
  done
  log "build-windows/$arch/licenses: the notices of what kavrin.dll links"
}

# The main licence of each codec, for licenses/README.txt (the copyright
# files give every licence that applies to each part).
license_of() {  # source package
  case $1 in
    zlib) echo "zlib licence" ;;
    libpng1.6) echo "libpng licence" ;;
    libjpeg-turbo) echo "IJG licence, BSD-3-clause and zlib licences" ;;
    tiff) echo "libtiff licence, BSD-style" ;;
    giflib) echo "MIT licence" ;;
    openjpeg2) echo "BSD-2-clause" ;;
    jbig2dec) echo "AGPL-3.0-or-later" ;;
    qpdf) echo "Apache License 2.0" ;;
    *) echo "see the file" ;;
  esac
}

install_packages
ensure_deps
build_kavrin
unpack_sources
for arch in "${arches[@]}"; do
  install_licenses "$arch"
done
if [ "$run_tests" = 1 ]; then
  bash scripts/windows-test.sh "$cache"
fi

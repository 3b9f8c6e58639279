#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then configures, builds
# and runs outside programs against it: a small consumer and the example
# hosts of examples/, each through find_package and through pkg-config,
# with the pkg-config file as installed (it must find its own prefix).
# Also the installed sample host, its version and its man page, and the
# documents under share/doc/kavrin: the licence, the README and the notices
# of the libraries that libkavrin.so links.
#   run.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
root=$2
src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/some/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libkavrin.so)")
export PKG_CONFIG_PATH=$libdir/pkgconfig
export LD_LIBRARY_PATH=$libdir:${LD_LIBRARY_PATH:-}
version=$(sed -nE 's/^#define KAVRIN_VERSION_(MAJOR|MINOR|PATCH) ([0-9]+)$/\2/p' "$root/include/kavrin.h" | paste -sd.)
[[ $(pkg-config --modversion kavrin) == "$version" ]] || { echo "pkg-config version is not $version"; exit 1; }

# The small consumer.
cmake -S "$src" -B "$work/b" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
ninja -C "$work/b" >/dev/null
"$work/b/consumer"
cc "$src/main.c" -o "$work/pc-consumer" $(pkg-config --cflags --libs kavrin)
"$work/pc-consumer"

# The examples, through the CMake package...
cmake -S "$root/examples" -B "$work/ex" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
ninja -C "$work/ex" >/dev/null
# ...and through pkg-config.
mkdir "$work/pc"
cc -std=c11 -Wall -Wextra -Werror "$root/examples/identify.c" -o "$work/pc/identify_c" $(pkg-config --cflags --libs kavrin)
c++ -std=c++17 -Wall -Wextra -Werror "$root/examples/identify.cpp" -o "$work/pc/identify_cpp" $(pkg-config --cflags --libs kavrin)
cc -std=c11 -Wall -Wextra -Werror "$root/examples/memory_dib.c" -o "$work/pc/memory_dib" $(pkg-config --cflags --libs kavrin)

templates=("$root"/examples/templates/*.tif)
page=$root/examples/pages/page.tif
convert-im6.q16 "$page" -type Bilevel "BMP3:$work/page.bmp"
for dir in "$work/ex" "$work/pc"; do
  "$dir/identify_c" "$page" "${templates[@]}" | tee "$work/out"
  grep -q '^template 0: .*/invoice.tif (value 0), confidence ' "$work/out"
  "$dir/identify_cpp" "$work/page.bmp" "${templates[@]}" | tee "$work/out"
  grep -q '^template 0: .*/invoice.tif (value 0), confidence ' "$work/out"
  "$dir/memory_dib" | tee "$work/out"
  grep -q '^template 1 (claim)' "$work/out"
done

# The installed sample host finds its library from wherever it is installed,
# and comes with its man page.
env -u LD_LIBRARY_PATH "$prefix/bin/kavrin-host" --version | grep -qx "kavrin-host $version"
grep -q "^\.TH KAVRIN-HOST 1 .*\"kavrin $version\"" "$prefix/share/man/man1/kavrin-host.1"

# The documents: the licence and the README as in the source, and a section
# of notices for each library that libkavrin.so links (NEEDED), jbig2dec's
# under the AGPL.
doc=$prefix/share/doc/kavrin
cmp "$root/LICENSE" "$doc/LICENSE"
cmp "$root/README.md" "$doc/README.md"
grep -q 'Apache License' "$doc/LICENSE"
notices=$doc/THIRD-PARTY-NOTICES
for soname in $(objdump -p "$libdir/libkavrin.so" | awk '$1 == "NEEDED" {print $2}'); do
  grep -q "^==== .*[ (]$soname[,)]" "$notices" || { echo "no notice for $soname in $notices"; exit 1; }
done
grep -q 'GNU AFFERO GENERAL PUBLIC LICENSE' "$notices"

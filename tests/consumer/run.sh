#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then configures, builds
# and runs a small outside consumer against it through find_package and
# through pkg-config.
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" --component Unspecified >/dev/null
cmake -S "$src" -B "$work/b" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
ninja -C "$work/b" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64:${LD_LIBRARY_PATH:-}" "$work/b/consumer"
libdir=$(ls -d "$work"/prefix/lib*/pkgconfig | head -1)
sed -i "s|^prefix=.*|prefix=$work/prefix|" "$libdir/kavrin.pc"
PKG_CONFIG_PATH="$libdir" cc "$src/main.c" -o "$work/pc-consumer" $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs kavrin)
LD_LIBRARY_PATH="$(dirname "$libdir"):${LD_LIBRARY_PATH:-}" "$work/pc-consumer"

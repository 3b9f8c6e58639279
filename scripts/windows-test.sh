#!/usr/bin/env bash
# The Windows builds' tests (run by scripts/windows.sh --test, after the
# builds):
#   - kavrin.dll imports nothing but Windows' own DLLs and exports exactly
#     the thirteen functions by name and ordinal; it is stripped, and its
#     debug information is in kavrin.dll.debug, which its debug link names
#     and whose symbols name the exports at their addresses; in the 32-bit
#     DLL each one returns with "ret N", removing its N bytes of arguments;
#   - licenses/ beside each DLL holds kavrin's licence and the notices of
#     the libraries and runtimes it links;
#   - under Wine: the test programs and the sample host's tests (ctest), and
#     the fourteen measures of scripts/measures.sh's corpus, which equal the
#     Linux build's line for line, with the host's x87 unit at 64-bit
#     precision (the mingw runtime's setting) and at 53-bit precision (the
#     one Windows starts programs with).
#
#   scripts/windows-test.sh CACHE_DIR
set -Eeuo pipefail
# A step that fails says which one, rather than ending the run silently.
trap 'echo "windows-test.sh: line $LINENO: \"$BASH_COMMAND\" failed with status $?" >&2' ERR
cd "$(dirname "$0")/.."
cache=$1
# The Linux build to compare with, and the tools the host tests and the
# measures corpus use (ImageMagick, jq).
bash scripts/setup.sh
passes=0 failures=0 skipped=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
log() { printf '== %s\n' "$*"; }

export WINEPREFIX=${WINEPREFIX:-$cache/wine}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no .NET or Gecko installers
unset DISPLAY

# name ordinal argument-bytes of every export
exports="Delete 1 8
GetResult 2 12
GetTemplateInfo 3 16
AddImage 4 16
AddFile 5 20
Count 6 4
ProcessImage 7 20
ProcessFile 8 24
Done 9 4
Clear 10 4
Save 11 8
Load 12 8
Init 13 8"

check_dll() {  # arch
  local arch=$1 dll=build-windows/$1/kavrin.dll dump imports
  dump=$("$arch-w64-mingw32-objdump" -p "$dll")
  imports=$(awk '/DLL Name:/ {print tolower($3)}' <<<"$dump" | sort -u | tr '\n' ' ')
  local d
  for d in $imports; do
    case $d in
      kernel32.dll | msvcrt.dll | advapi32.dll | user32.dll | ntdll.dll) ;;
      *) fail "$arch kavrin.dll imports $d" ;;
    esac
  done
  # The export table: objdump lists "[index] name", the index counted from
  # 0 for ordinal 1.
  local table want
  table=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {t = 1; next} t && /^\t\[/ {gsub(/[][]/, " "); print $1 + 1, $2; next} t {t = 0}' \
    <<<"$dump" | sort -n)
  want=$(while read -r name ordinal _; do echo "$ordinal KAVRIN_$name"; done <<<"$exports" | sort -n)
  if [ "$table" = "$want" ]; then passes=$((passes + 1)); else fail "$arch kavrin.dll exports:"$'\n'"$table"; fi
  # Shipped stripped: no debug sections, and a debug link to
  # kavrin.dll.debug beside it (objdump follows it only when the file's
  # checksum is the one the link records), whose symbols name the exports
  # at the very addresses the DLL's export table gives.
  local headers links
  headers=$("$arch-w64-mingw32-objdump" -h "$dll")
  links=$("$arch-w64-mingw32-objdump" --dwarf=links --dwarf=follow-links "$dll" 2>&1 || true)
  if grep -q ' \.debug_' <<<"$headers" || ! grep -Eq 'Found separate debug info file: (.*/)?kavrin\.dll\.debug$' <<<"$links"; then
    fail "$arch kavrin.dll is not stripped with its debug information in kavrin.dll.debug:"$'\n'"$links"
  else
    passes=$((passes + 1))
  fi
  # nm pads the addresses to one width, so that they compare as strings.
  local base symbols width
  base=$(awk '$1 == "ImageBase" {print $2}' <<<"$dump")
  symbols=$("$arch-w64-mingw32-nm" -n "$dll.debug" 2>/dev/null | awk '$2 == "T" || $2 == "t"')
  width=$(awk '{print length($1); exit}' <<<"$symbols")
  local name ordinal bytes address symbol end rets
  while read -r name ordinal bytes; do
    # The export's address: the image base plus its RVA in the export
    # address table ("[index] +base[ordinal] RVA Export RVA").
    address=$(awk -v o="$ordinal" '/^Export Address Table -- / {t = 1; next} t && /^\t\[/ {
        gsub(/[][+]/, " "); if ($3 == o) {print $4; exit}}' <<<"$dump")
    address=$(printf "%0${width:-8}x" $((16#$base + 16#${address:-0})))
    # The function's symbol there, and where the next one starts.
    symbol="" end=""
    read -r symbol end < <(awk -v a="$address" '
      found && ($1 "") > (a "") {print sym, $1; exit}
      ($1 "") == (a "") {found = 1; sym = $3}' <<<"$symbols") || true
    case $arch in
      i686) want_symbol=_KAVRIN_${name}@${bytes} ;;
      *) want_symbol=KAVRIN_$name ;;
    esac
    if [ "${symbol:-}" != "$want_symbol" ]; then
      fail "$arch kavrin.dll.debug names ${symbol:-nothing} at the address of KAVRIN_$name ($address)"
      continue
    fi
    passes=$((passes + 1))
    # In the 32-bit DLL each export returns with "ret N", removing its N
    # bytes of arguments.
    [ "$arch" = i686 ] || continue
    rets=$("$arch-w64-mingw32-objdump" -d --no-show-raw-insn --start-address="0x$address" --stop-address="0x$end" "$dll" |
      awk '/\tret/ {print $2, $3}' | sort -u)
    if [ "$rets" = "ret \$0x$(printf '%x' "$bytes")" ]; then
      passes=$((passes + 1))
    else
      fail "$arch KAVRIN_$name returns with: ${rets:-nothing found}"
    fi
  done <<<"$exports"
  log "$arch: kavrin.dll imports ${imports}and exports the thirteen functions; its debug information is in kavrin.dll.debug"
}

# build-windows/ARCH/licenses/ beside the DLL: kavrin's licence, and a
# copyright file for each codec source package built and for the GCC and
# mingw-w64 runtimes, with the licence texts they name.
check_licenses() {  # arch
  local dir=build-windows/$1/licenses missing="" p
  cmp -s LICENSE "$dir/kavrin-LICENSE.txt" || missing+=" kavrin-LICENSE.txt"
  while read -r p _; do
    [ -s "$dir/$p.txt" ] || missing+=" $p.txt"
  done <"$cache/src/versions.new"
  for p in gcc-mingw-w64.txt mingw-w64.txt README.txt common-licenses/GPL-3; do
    [ -s "$dir/$p" ] || missing+=" $p"
  done
  grep -q 'GCC RUNTIME LIBRARY EXCEPTION' "$dir/gcc-mingw-w64.txt" 2>/dev/null || missing+=" (the GCC Runtime Library Exception)"
  grep -q 'winpthreads' "$dir/mingw-w64.txt" 2>/dev/null || missing+=" (winpthreads' notice)"
  grep -q 'GNU AFFERO GENERAL PUBLIC LICENSE' "$dir/jbig2dec.txt" 2>/dev/null || missing+=" (the AGPL's text)"
  if [ -z "$missing" ]; then
    passes=$((passes + 1))
    log "$1: build-windows/$1/licenses has kavrin's licence and the notices of what the DLL links"
  else
    fail "$1 licenses/ lacks:$missing"
  fi
}

# Whether this machine runs programs of the architecture (a 32-bit Wine
# needs a kernel that runs 32-bit programs, which some leave switched off:
# starting one then fails with "Exec format error").
wine32_loader=/usr/lib/wine/wine
wine64_loader=/usr/lib/wine/wine64
can_run() {  # arch
  [ "$1" = x86_64 ] && return 0
  "$wine32_loader" --version >/dev/null 2>&1
}

# The command that runs Wine's own programs (wineboot, cmd). Debian's wine
# and wineboot commands always start the 32-bit loader when it is
# installed, so where the kernel cannot run it they fail; the 64-bit loader
# runs Wine's programs on every machine.
if can_run i686; then
  wine_tool=(wine)
else
  wine_tool=("$wine64_loader")
fi

measures() {  # build-dir out
  scripts/measures.sh "$1" "$2"
}

linux_measures() {
  local out=$cache/measures-linux.txt
  if [ ! -x build/tools/kavrin-host ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  ninja -C build kavrin-host >/dev/null
  measures build "$out"
  echo "$out"
}

for arch in i686 x86_64; do
  check_dll "$arch"
  check_licenses "$arch"
done

if [ ! -d "$WINEPREFIX/drive_c" ]; then
  log "making the Wine prefix $WINEPREFIX (with ${wine_tool[*]})"
  boot_log=$(mktemp)
  # wineboot's status is not reliable (it may end before the prefix is
  # complete, or report a failed optional step): the prefix is checked below.
  "${wine_tool[@]}" wineboot --init >"$boot_log" 2>&1 || true
  wineserver -w || true
  if [ ! -d "$WINEPREFIX/drive_c" ]; then
    echo "windows-test.sh: ${wine_tool[*]} wineboot --init made no Wine prefix in $WINEPREFIX:" >&2
    tail -20 "$boot_log" >&2
    rm -f "$boot_log"
    exit 1
  fi
  rm -f "$boot_log"
fi

# One Wine server for the whole run. Left to itself, the server exits a few
# seconds after its last client, and a wine process that starts just then
# fails with "wine client error:0: recvmsg: Connection reset by peer". A
# persistent server (-p) stays up until the end of this script. Its standard
# streams are detached: a server holding the output pipe of a shell that
# ctest reads would keep ctest waiting for that pipe to close.
stop_wineserver() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wineserver EXIT
if ! wineserver -p </dev/null >/dev/null 2>&1; then
  echo "windows-test.sh: wineserver -p could not start a Wine server for $WINEPREFIX" >&2
  exit 1
fi
# The first start of a prefix is slow (it updates the registry); do it once
# here rather than inside the first test. Should it fail, the tests below
# fail too, each with its own output: this names the likely cause.
if ! "${wine_tool[@]}" cmd /c exit </dev/null >/dev/null 2>&1; then
  echo "windows-test.sh: warning: ${wine_tool[*]} cmd /c exit failed: Wine may not start programs in $WINEPREFIX" >&2
fi

linux=""
for arch in i686 x86_64; do
  if ! can_run "$arch"; then
    echo "SKIPPED: $arch tests under Wine: this machine's kernel runs no 32-bit programs"
    skipped=$((skipped + 1))
    continue
  fi
  log "$arch: tests under Wine"
  if (cd "build-windows/$arch" && ctest --output-on-failure -j"$(nproc)"); then
    passes=$((passes + 1))
  else
    fail "$arch ctest"
  fi
  [ -n "$linux" ] || linux=$(linux_measures)
  for precision in 64 53; do
    dir=build-windows/$arch
    [ "$precision" = 53 ] && dir=build-windows/$arch/x87-53
    out=$cache/measures-$arch-$precision.txt
    measures "$dir" "$out"
    if diff "$linux" "$out" >"$out.diff"; then
      passes=$((passes + 1))
      log "$arch, x87 at $precision bits: the $(wc -l <"$out") measure lines equal the Linux build's"
    else
      fail "$arch, x87 at $precision bits: measures differ from the Linux build's:"
      cat "$out.diff"
    fi
  done
done

echo "windows: $passes passed, $failures failed, $skipped skipped"
[ "$failures" -eq 0 ]

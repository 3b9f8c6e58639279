#!/usr/bin/env bash
# The sample host end to end on the bundled examples: build a set, list it,
# identify the scanned page (from a file and from standard input, as text
# and as JSON), and fail on a page that is no image. Then a table of cases a
# new user runs into: paths with '@', pages and values, malformed numbers,
# the measures printed, and what a failure says.
set -euo pipefail
host=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
args=()
for f in "$src"/examples/templates/*.tif; do args+=("$(basename "$f" .tif)=$f"); done
"$host" build "$work/set.kset" "${args[@]}" >/dev/null
"$host" list "$work/set.kset" | grep -q '^templates: 5$'
out=$("$host" identify "$work/set.kset" "$src/examples/pages/page.tif" --rotation --offsets)
echo "$out"
grep -q '^template: *0 (invoice' <<<"$out"
json=$("$host" identify "$work/set.kset" - --json <"$src/examples/pages/page.tif")
echo "$json"
grep -q '"name": "invoice"' <<<"$json"
grep -q '"orientation": 0' <<<"$json"
# A file that is no image makes the call fail: exit status 1.
echo "not an image" >"$work/bad.tif"
if "$host" identify "$work/set.kset" "$work/bad.tif" 2>/dev/null; then exit 1; fi

tpl=$src/examples/templates
page=$src/examples/pages/page.tif
set=$work/set.kset
failures=0

# check STATUS PATTERN ARGS...: the host run with ARGS exits with STATUS and
# PATTERN (extended regex) is found in its standard output or error.
check() {
  local want=$1 pattern=$2
  shift 2
  local rc=0
  "$host" "$@" >"$work/out" 2>"$work/err" || rc=$?
  if [[ $rc != "$want" ]] || ! grep -qE -- "$pattern" "$work/out" "$work/err"; then
    echo "FAIL: kavrin-host $* -> exit $rc, wanted $want and /$pattern/"
    cat "$work/out" "$work/err"
    failures=$((failures + 1))
  fi
}
# lacks PATTERN: the output of the last check does not hold PATTERN.
lacks() {
  if grep -qE -- "$1" "$work/out" "$work/err"; then
    echo "FAIL: /$1/ printed: $(cat "$work/out" "$work/err")"
    failures=$((failures + 1))
  fi
}

# Fixtures: a path with '@' inside, a file whose own name ends in @DIGITS
# (no file without the suffix exists), a two-page TIFF, a one-image PDF.
mkdir "$work/scans@2024"
cp "$tpl/invoice.tif" "$work/scans@2024/form.tif"
cp "$tpl/receipt.tif" "$work/form.tif@1"
cp "$tpl/letter.tif" "$work/scan@2.tif"
tiffcp "$tpl/invoice.tif" "$tpl/survey.tif" "$work/two.tif"
img2pdf -o "$work/doc.pdf" "$tpl/invoice.tif"

# Help, on standard output, exit 0.
check 0 'NAME\[:VALUE\]=IMAGE\[@PAGE\]' --help
check 0 'when the whole of IMAGE@DIGITS is not an existing file' -h
check 0 '--offsets' identify "$set" "$page" --help

# Only a trailing @DIGITS is a page; an existing file is taken whole.
check 0 'added template 0: f0 \(value 0\)' build "$work/at.kset" "f0=$work/scans@2024/form.tif"
check 0 'added template 0: r \(value 0\)' build "$work/at.kset" "r=$work/form.tif@1"
check 0 'added template 0: l \(value 0\)' build "$work/at.kset" "l=$work/scan@2.tif@0"
check 1 'cannot read image ".*/form.tif": No such file' build "$work/at.kset" "x=$work/form.tif@0"
check 0 'saved 1 templates' build "$work/pdf.kset" "p=$work/doc.pdf@0"
check 1 'KAVRIN_AddFile\(session, ".*/doc.pdf", 1, "p", 0\) failed' build "$work/pdf.kset" "p=$work/doc.pdf@1"

# Pages and values: the second page of the TIFF is survey, with value 7.
check 0 'added template 1: b \(value 7\)' build "$work/two.kset" "a=$work/two.tif@0" "b:7=$work/two.tif@1"
check 0 '^1: b \(value 7\)$' list "$work/two.kset"
check 0 '"name": "b", "value": 7, "template": 1' identify "$work/two.kset" "$tpl/survey.tif" --json
check 0 '^template: +1 \(b, value 7\)$' identify "$work/two.kset" "$work/two.tif" --page 1
check 0 '^template: +0 \(a, value 0\)$' identify "$work/two.kset" "$work/two.tif" --page 0
# Values: signed 32-bit; a name keeps a ':' that no integer follows; without
# a value the template's position is its value, as before.
check 0 'x \(value -2147483648\)' build "$work/v.kset" "x:-2147483648=$tpl/invoice.tif"
check 0 'y \(value 2147483647\)' build "$work/v.kset" "y:+2147483647=$tpl/invoice.tif"
check 0 'a:b \(value 0\)' build "$work/v.kset" "a:b=$tpl/invoice.tif"
check 0 't:10 \(value 0\)' build "$work/v.kset" "t:10:0=$tpl/invoice.tif"
check 0 '^1: letter \(value 1\)$' list "$set"

# Usage errors: exit 2, and a build stops before anything is added or saved.
check 2 'unknown command frobnicate' frobnicate "$set"
check 2 'usage:' list
check 2 'unknown option --bogus' identify "$set" "$page" --bogus
check 2 '--page needs a page number' identify "$set" "$page" --page
for n in abc -1 1x '' ' 1' 2147483648 99999999999999999999 0x1; do
  check 2 "--page takes a page number from 0 to 2147483647, not $n\$" identify "$set" "$page" --page "$n"
done
check 2 'value of template x:2147483648 is not a 32-bit integer' build "$work/u.kset" "x:2147483648=$tpl/invoice.tif"
check 2 'value of template x:-2147483649 is not' build "$work/u.kset" "x:-2147483649=$tpl/invoice.tif"
check 2 'page 99999999999 of x is out of range' build "$work/u.kset" "x=$tpl/invoice.tif@99999999999"
check 2 'needs a name' build "$work/u.kset" "=$tpl/invoice.tif"
check 2 'needs a name' build "$work/u.kset" ":5=$tpl/invoice.tif"
check 2 'has no image' build "$work/u.kset" "x="
check 2 'is not NAME\[:VALUE\]=IMAGE' build "$work/u.kset" "ok=$tpl/invoice.tif" noequals
lacks 'added template'
[[ ! -e $work/u.kset ]] || { echo "FAIL: a usage error saved a set"; failures=$((failures + 1)); }

# The text output prints offsets and scale only when asked for; JSON always
# holds all fourteen measures. The bundled page's offsets are the ones
# examples/README.md explains.
check 0 '^resolution: ' identify "$set" "$page" --rotation
lacks '^(offset|scale):'
check 0 '^offset: +x 72, y 12 pixels$' identify "$set" "$page" --offsets
lacks '^scale:'
check 0 '^scale: +x -?[0-9]+, y -?[0-9]+ pixels$' identify "$set" "$page" --scale
lacks '^offset:'
measures='"template": 0, "confidence": [0-9.]+, "orientation": 0, "x_offset": 0, "y_offset": 0, "x_scale": 0, "y_scale": 0, "skew": -?[0-9.]+, "left": 0, "top": 0, "right": 2549, "bottom": 3299, "x_ratio": 1.00, "y_ratio": 1.00\}$'
check 0 "$measures" identify "$set" "$page" --json
check 0 '"x_offset": 72, "y_offset": 12, "x_scale": 0' identify "$set" "$page" --json --offsets

# Failures: a file that cannot be read is told apart before any call; a call
# that fails is named with its arguments.
check 1 'cannot read image ".*/missing.tif": No such file or directory' build "$work/f.kset" "x=$work/missing.tif"
lacks 'KAVRIN_'
check 1 "cannot read image \".*\": Is a directory" build "$work/f.kset" "x=$work"
check 1 'cannot read page ".*/missing.tif": No such file' identify "$set" "$work/missing.tif"
check 1 'cannot read template set ".*/missing.kset": No such file' list "$work/missing.kset"
check 1 'KAVRIN_AddFile\(session, ".*/bad.tif", 0, "x", 0\) failed' build "$work/f.kset" "x=$work/bad.tif"
check 1 'KAVRIN_ProcessFile\(session, ".*/bad.tif", 0, 1, 1, 0\) failed' identify "$set" "$work/bad.tif" --rotation --offsets
check 1 'the page from standard input can be read' identify "$set" - <"$work/bad.tif"
check 1 'KAVRIN_Load\(session, ".*/bad.tif"\) failed' list "$work/bad.tif"
check 1 'cannot write in folder ".*/nowhere": No such file' build "$work/nowhere/s.kset" "x=$tpl/invoice.tif"
check 1 'KAVRIN_Save\(session, ".*/nowhere/s.kset"\) failed' build "$work/nowhere/s.kset" "x=$tpl/invoice.tif"
if [[ $(id -u) != 0 ]]; then  # root reads every file
  cp "$tpl/invoice.tif" "$work/locked.tif"
  chmod 000 "$work/locked.tif"
  check 1 'cannot read image ".*/locked.tif": Permission denied' build "$work/f.kset" "x=$work/locked.tif"
fi

if ((failures > 0)); then
  echo "$failures host cases failed"
  exit 1
fi

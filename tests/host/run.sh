#!/usr/bin/env bash
# The sample host end to end on the bundled examples: build a set, list it,
# identify the scanned page (from a file and from standard input, as text
# and as JSON), and fail on a page that is no image. Then a table of cases a
# new user runs into: paths with '@', pages and values, malformed numbers,
# the measures printed, several pages in one run, and what a failure says.
#
#   run.sh HOST SOURCE_DIR
# KAVRIN_HOST, when set, is the host command instead of HOST, possibly of
# several words (e.g. "wine /path/kavrin-host.exe").
set -euo pipefail
hostcmd=("$1")
[[ -z ${KAVRIN_HOST:-} ]] || read -ra hostcmd <<<"$KAVRIN_HOST"
host() { "${hostcmd[@]}" "$@"; }
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
args=()
for f in "$src"/examples/templates/*.tif; do args+=("$(basename "$f" .tif)=$f"); done
host build "$work/set.kset" "${args[@]}" >/dev/null
host list "$work/set.kset" | grep -q '^templates: 5$'
out=$(host identify "$work/set.kset" "$src/examples/pages/page.tif" --rotation --offsets)
echo "$out"
grep -q ': template 0 (invoice, value 0), ' <<<"$out"
json=$(host identify "$work/set.kset" - --json <"$src/examples/pages/page.tif")
echo "$json"
grep -q '"name": "invoice"' <<<"$json"
grep -q '"orientation": 0' <<<"$json"
# A file that is no image makes the call fail: exit status 1.
echo "not an image" >"$work/bad.tif"
if host identify "$work/set.kset" "$work/bad.tif" 2>/dev/null; then exit 1; fi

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
  host "$@" >"$work/out" 2>"$work/err" || rc=$?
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
# lines N: the last check printed N lines on standard output, and no control
# character (C0 but the line break, DEL, or a byte 0x80-0x9f) anywhere.
lines() {
  local n
  n=$(wc -l <"$work/out")
  if [[ $n != "$1" ]] || LC_ALL=C grep -q $'[\x01-\x09\x0b-\x1f\x7f-\x9f]' "$work/out" "$work/err"; then
    echo "FAIL: $1 lines wanted, without control characters; printed:"
    cat -A "$work/out" "$work/err"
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
check 0 ': template 1 \(b, value 7\), ' identify "$work/two.kset" "$work/two.tif" --page 1
check 0 ': template 0 \(a, value 0\), ' identify "$work/two.kset" "$work/two.tif" --page 0
# Values: signed 32-bit; a name keeps a ':' that no integer follows; without
# a value the template's position is its value, as before.
check 0 'x \(value -2147483648\)' build "$work/v.kset" "x:-2147483648=$tpl/invoice.tif"
check 0 'y \(value 2147483647\)' build "$work/v.kset" "y:+2147483647=$tpl/invoice.tif"
check 0 'a:b \(value 0\)' build "$work/v.kset" "a:b=$tpl/invoice.tif"
check 0 't:10 \(value 0\)' build "$work/v.kset" "t:10:0=$tpl/invoice.tif"
check 0 '^1: letter \(value 1\)$' list "$set"
# Names with line breaks, other control characters and backslashes stay on
# their template's line, escaped as in C: in the lines of build, list and
# identify, and in usage errors.
check 0 '^added template 0: two\\nlines\\r \(value 0\)$' build "$work/odd.kset" "$(printf 'two\nlines\r')=$tpl/invoice.tif" \
  "$(printf 'tab\there\033[1m')=$tpl/letter.tif" "back\\slash=$tpl/survey.tif"
grep -q '^added template 1: tab\\there\\x1b\[1m (value 1)$' "$work/out" || { echo "FAIL: build escapes"; failures=$((failures + 1)); }
lines 4
check 0 '^0: two\\nlines\\r \(value 0\)$' list "$work/odd.kset"
check 0 '^1: tab\\there\\x1b\[1m \(value 1\)$' list "$work/odd.kset"
check 0 '^2: back\\\\slash \(value 2\)$' list "$work/odd.kset"
lines=$(host list "$work/odd.kset" | wc -l)
if [[ $lines != 4 ]]; then
  echo "FAIL: kavrin-host list of three templates printed $lines lines"
  failures=$((failures + 1))
fi
check 0 ': template 1 \(tab\\there\\x1b\[1m, value 1\), ' identify "$work/odd.kset" "$tpl/invoice.tif" "$tpl/letter.tif"
grep -q ': template 0 (two\\nlines\\r, value 0), ' "$work/out" || { echo "FAIL: identify escapes"; failures=$((failures + 1)); }
lines 2
check 2 '^kavrin-host: a\\nb\\x1b\[2J is not NAME' build "$work/u.kset" "$(printf 'a\nb\033[2J')"
# C1 controls (0x9b starts a terminal command as ESC [ does): in valid UTF-8
# their two bytes are escaped, in other text each byte 0x80-0x9f, and JSON
# gives them as \u0080-\u009f. (Under an emulator the command line passes
# through a code page without them.)
if [[ -z ${KAVRIN_HOST:-} ]]; then
  check 2 'unknown option --\\xc2\\x9b2J' identify "$set" "$page" $'--\xc2\x9b2J'
  utf8=$'u\xc2\x9b2J' latin1=$'l\x9b2J\xe9'
  while read -r n command; do
    # shellcheck disable=SC2086
    check 0 'u\\xc2\\x9b2J' $command
    lines "$n"
    grep -q 'l\\x9b2J' "$work/out" || { echo "FAIL: Latin-1 C1: $(cat -A "$work/out")"; failures=$((failures + 1)); }
  done <<CASES
3 build $work/c1.kset $utf8=$tpl/invoice.tif $latin1=$tpl/letter.tif
3 list $work/c1.kset
2 identify $work/c1.kset $tpl/invoice.tif $tpl/letter.tif
CASES
  check 0 '' identify "$work/c1.kset" "$tpl/invoice.tif" "$tpl/letter.tif" --json
  lines 2
  jq -e -s 'map(.name) == ["u\u009b2J", "l\u009b2J\u00e9"]' "$work/out" >/dev/null ||
    { echo "FAIL: C1 in JSON: $(cat -A "$work/out")"; failures=$((failures + 1)); }
  # File names with control characters.
  odd=$work/$'p\nq\033[1m\xc2\x9b'
  cp "$page" "$odd.tif"
  check 1 'p\\nq\\x1b\[1m\\xc2\\x9b\.tif: template 0 \(invoice, ' identify "$set" "$odd.tif" "$odd.png"
  grep -q 'p\\nq\\x1b\[1m\\xc2\\x9b\.png: error: cannot read page ".*p\\u000aq\\u001b\[1m\\u009b\.png": No such' "$work/out" ||
    { echo "FAIL: missing page with control characters"; failures=$((failures + 1)); }
  lines 2
  check 0 "saved 1 templates to .*/p\\\\nq\\\\x1b\\[1m\\\\xc2\\\\x9b\\.kset$" build "$odd.kset" "x=$page"
  lines 2
fi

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
check 0 ', resolution x 1.00 y 1.00 of the template.s$' identify "$set" "$page" --rotation
lacks '(offset|scale) x'
check 0 ", offset x 72 y 12 pixels$" identify "$set" "$page" --offsets
lacks 'scale x'
check 0 ', scale x -?[0-9]+ y -?[0-9]+ pixels$' identify "$set" "$page" --scale
lacks 'offset x'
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
printf 'II*\0\377\377\0\0not really a TIFF' >"$work/damaged.tif"
check 1 'KAVRIN_AddFile\(session, ".*/damaged.tif", 0, "x", 0\) failed' build "$work/f.kset" "x=$work/damaged.tif"
check 1 'KAVRIN_ProcessFile\(session, ".*/damaged.tif", 0, 1, 1, 0\) failed' identify "$set" "$work/damaged.tif" --rotation --offsets
check 1 'the library cannot use the TIFF image of page ".*/damaged.tif": the file is damaged' identify "$set" "$work/damaged.tif"
check 1 'the page from standard input is no image file the library reads' identify "$set" - <"$work/bad.tif"
lacks 'kavrin-host-'
check 1 'KAVRIN_Load\(session, ".*/bad.tif"\) failed' list "$work/bad.tif"
check 1 'cannot write in folder ".*/nowhere": No such file' build "$work/nowhere/s.kset" "x=$tpl/invoice.tif"
check 1 'KAVRIN_Save\(session, ".*/nowhere/s.kset"\) failed' build "$work/nowhere/s.kset" "x=$tpl/invoice.tif"
if [[ $(id -u) != 0 ]]; then  # root reads every file
  cp "$tpl/invoice.tif" "$work/locked.tif"
  chmod 000 "$work/locked.tif"
  check 1 'cannot read image ".*/locked.tif": Permission denied' build "$work/f.kset" "x=$work/locked.tif"
fi

# Several pages in one run, options anywhere: one line (or JSON object) per
# page, in order; a failed page says why and the run goes on to the next,
# ending with status 1.
img2pdf -o "$work/two.pdf" "$tpl/invoice.tif" "$tpl/letter.tif"
check 1 '' --json identify "$set" "$page" "$work/missing.png" "$work/two.pdf@3" --rotation
jq -e -s 'length == 3 and .[0].name == "invoice" and .[0].matched and
  (.[1].error | test("cannot read page .*missing.png.: No such file")) and
  (.[2].error | test("PDF with 2 embedded images, numbered 0 to 1; image 3 is past them"))' \
  "$work/out" >/dev/null || { echo "FAIL: three pages as JSON: $(cat "$work/out")"; failures=$((failures + 1)); }
check 0 'two.pdf@1: template 1 \(letter, value 1\), ' identify --page 1 "$set" "$work/two.pdf" "$work/two.pdf@1"
grep -q 'two.pdf: template 1 (letter' "$work/out" || { echo "FAIL: --page for pages without @N"; failures=$((failures + 1)); }
check 2 'standard input \(-\) can be read only once' identify "$set" - -
check 2 '--json is an option of identify, not of list' list "$set" --json
check 0 '^kavrin-host [0-9]+\.[0-9]+\.[0-9]+$' --version

# Why an input cannot be used, told before anything is computed: each case
# as a page (identify) and as the last template of a build, which then
# stops before its first template.
: >"$work/empty.tif"
convert-im6.q16 "$tpl/invoice.tif" -strip "$work/nores.png"
convert-im6.q16 "$tpl/invoice.tif" pgm:- | cjpeg >"$work/nores.jpg"  # JFIF without a density unit
convert-im6.q16 "$tpl/invoice.tif" -units PixelsPerInch -density 0 "BMP3:$work/nores.bmp"
cp "$tpl/invoice.tif" "$work/nores.tif" && tiffset -u 282 "$work/nores.tif"
while read -r file pattern; do
  check 1 "$pattern" identify "$set" "$work/$file" --json
  check 1 "$pattern" build "$work/w.kset" "a=$tpl/invoice.tif" "b=$work/$file"
  lacks 'added template'
done <<'CASES'
empty.tif    ".*/empty.tif.? is empty
bad.tif      ".*/bad.tif.? is no image file the library reads \(BMP, TIFF, PNG, GIF, JPEG or PDF\): it starts with bytes 6e 6f 74 20 61 6e 20 69 \(not an i\)
nores.png    ".*/nores.png.? is a PNG image without a resolution .*-density 300
nores.jpg    ".*/nores.jpg.? is a JPEG image without a resolution .*-density 300
nores.bmp    ".*/nores.bmp.? is a BMP image without a resolution .*-density 300
nores.tif    ".*/nores.tif.? is a TIFF image without a resolution .*-density 300
CASES
# The same page with a resolution is identified: only that was in the way.
convert-im6.q16 "$tpl/invoice.tif" -units PixelsPerInch -density 300 "$work/res.png"
check 0 '"name": "invoice"' identify "$set" "$work/res.png" --json
# After the call: a PDF without that image (how many it has), a file held by
# another process (with flock, as the library locks; not under an emulator).
img2pdf -o "$work/one.pdf" "$tpl/invoice.tif"
check 1 'PDF with 1 embedded image, numbered 0; image 5 is past it' identify "$set" "$work/one.pdf@5"
# Page and image numbers about the last one and about 65536: counted from
# the file's structure by the host, not by asking the library for image
# after image. Each number as a page (identify) and as a template (build);
# the TIFF also big-endian and as a BigTIFF.
tiffcp -B "$tpl/invoice.tif" "$tpl/survey.tif" "$work/two-mm.tif"
tiffcp -8 "$tpl/invoice.tif" "$tpl/survey.tif" "$work/two-big.tif"
while read -r arg pattern; do
  check 1 "$pattern" identify "$set" "$work/$arg"
  check 1 "$pattern" build "$work/w.kset" "a=$work/$arg"
done <<'CASES'
two.tif@2     TIFF with 2 pages, numbered 0 to 1; page 2 is past them
two.tif@3     TIFF with 2 pages, numbered 0 to 1; page 3 is past them
two.tif@65535 TIFF with 2 pages, numbered 0 to 1; page 65535 is past them
two.tif@65536 TIFF with 2 pages, numbered 0 to 1; page 65536 is past them
two.tif@65537 TIFF with 2 pages, numbered 0 to 1; page 65537 is past them
two-mm.tif@2  TIFF with 2 pages, numbered 0 to 1; page 2 is past them
two-big.tif@2 TIFF with 2 pages, numbered 0 to 1; page 2 is past them
scan@2.tif@1  TIFF with 1 page, numbered 0; page 1 is past it
two.pdf@2     PDF with 2 embedded images, numbered 0 to 1; image 2 is past them
two.pdf@3     PDF with 2 embedded images, numbered 0 to 1; image 3 is past them
two.pdf@65536 PDF with 2 embedded images, numbered 0 to 1; image 65536 is past them
CASES
check 0 ': template 0 \(invoice, value 0\), ' identify "$set" "$work/two.tif@0"
check 0 ': template 3 \(survey, value 3\), ' identify "$set" "$work/two.tif@1"
check 0 ': template 1 \(letter, value 1\), ' identify "$set" "$work/two.pdf@1"
# The same document with its pages in compressed object streams: the host
# cannot count its images and names a number past the last as one cause.
qpdf --object-streams=generate "$work/two.pdf" "$work/packed.pdf"
check 1 'cannot use image 2 of page ".*packed.pdf": it may be past the document.s last image \(the host cannot count them in this file\), or the image or the file is damaged, of a kind the library does not read, or larger or more work to decode than the library takes' identify "$set" "$work/packed.pdf@2"
check 0 ': template 1 \(letter, value 1\), ' identify "$set" "$work/packed.pdf@1"
# pdf PATH DICT DATA: a one-page PDF of one image (no cross-reference
# table: the library rebuilds it, the host needs none).
pdf() {
  printf '%%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] %s >>\nendobj\n4 0 obj\n<< /Type /XObject /Subtype /Image %s /Length %d >>\nstream\n%s\nendstream\nendobj\ntrailer\n<< /Root 1 0 R /Size 5 >>\n%%%%EOF\n' \
    "$2" "$3" "${#4}" "$4" >"$1"
}
# An image the library refuses for its size: one image, so the cause is
# the image, not its number.
pdf "$work/huge.pdf" '/Resources << /XObject << /Im0 4 0 R >> >>' \
  '/Width 60000 /Height 60000 /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 60000 >>' 'xyz'
check 1 'cannot use image 0 of page ".*huge.pdf" \(it has 1 embedded image\): the image is damaged, of a kind the library does not read, or larger or more work to decode than the library takes' identify "$set" "$work/huge.pdf"
check 1 'huge.pdf" is a PDF with 1 embedded image, numbered 0; image 1 is past it' identify "$set" "$work/huge.pdf@1"
# And one refused for its work: a JBIG2 text region that declares two
# billion symbol instances in 64 bytes.
python3 - "$work/jbig2.pdf" <<'PY'
import struct, sys
seg = lambda n, kind, data: struct.pack(">IBBBI", n, kind, 0, 1, len(data)) + data
region = struct.pack(">IIIIB", 238, 548, 0, 0, 0)
data = seg(0, 48, region + b"\0\0") + seg(1, 6, region + b"\0\x10" + struct.pack(">I", 2113929220) + b"\xff" * 64)
data += seg(2, 49, b"")
open(sys.argv[1], "wb").write(
    b"%%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] "
    b"/Count 1 >>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject "
    b"<< /Im0 4 0 R >> >> >>\nendobj\n4 0 obj\n<< /Type /XObject /Subtype /Image /Width 238 /Height 548 "
    b"/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode /Length %d >>\nstream\n" % len(data) +
    data + b"\nendstream\nendobj\ntrailer\n<< /Root 1 0 R /Size 5 >>\n%%EOF\n")
PY
check 1 'cannot use image 0 of page ".*jbig2.pdf" \(it has 1 embedded image\): .* or larger or more work to decode than the library takes' identify "$set" "$work/jbig2.pdf"
# Inherited resources count; an image no page names does not.
pdf "$work/inherit.pdf" '' '/Width 8 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 8' 'xyz'
sed -i 's|/Count 1 >>|/Count 1 /Resources << /XObject << /Im0 4 0 R >> >> >>|' "$work/inherit.pdf"
check 1 'inherit.pdf" \(it has 1 embedded image\)' identify "$set" "$work/inherit.pdf"
pdf "$work/none.pdf" '' '/Width 8 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 8' 'xyz'
check 1 'none.pdf" is a PDF without an embedded image \(its pages name none\)' identify "$set" "$work/none.pdf"
# Bytes inside a stream are no objects: the one-image PDF (uncompressed, with
# its cross-reference table) and after its objects an embedded file holding
# text that reads like its page tree with no pages. The stream's /Length is
# direct, in another object, too short or past the end of the file.
qpdf --qdf --object-streams=disable "$work/one.pdf" "$work/qdf.pdf"
for length in direct indirect short long; do
  python3 - "$work/qdf.pdf" "$work/embedded-$length.pdf" "$length" <<'PY'
import re, sys
src, dst, length = sys.argv[1:]
body = open(src, "rb").read()
body = body[:body.rindex(b"\nxref\n") + 1]
offsets = {int(m.group(1)): m.start() for m in re.finditer(rb"^(\d+) 0 obj\b", body, re.M)}
pages = int(re.search(rb"/Pages (\d+) 0 R", body).group(1))
root = int(re.search(rb"(\d+) 0 obj\s*<<\s*/Pages", body).group(1))
fake = b"%d 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n" % pages
n = max(offsets) + 1
given = {"direct": b"%d" % len(fake), "indirect": b"%d 0 R" % (n + 1), "short": b"3", "long": b"999999"}[length]
offsets[n] = len(body)
body += b"%d 0 obj\n<< /Type /EmbeddedFile /Length %s >>\nstream\n%s\nendstream\nendobj\n" % (n, given, fake)
offsets[n + 1] = len(body)
body += b"%d 0 obj\n%d\nendobj\n" % (n + 1, len(fake))
xref = len(body)
body += b"xref\n0 %d\n0000000000 65535 f \n" % (n + 2)
body += b"".join(b"%010d 00000 n \n" % offsets[i] for i in range(1, n + 2))
body += b"trailer\n<< /Root %d 0 R /Size %d >>\nstartxref\n%d\n%%%%EOF\n" % (root, n + 2, xref)
open(dst, "wb").write(body)
PY
  check 0 ': template 0 \(invoice, value 0\), ' identify "$set" "$work/embedded-$length.pdf"
  check 1 "embedded-$length.pdf\" is a PDF with 1 embedded image, numbered 0; image 1 is past it" \
    identify "$set" "$work/embedded-$length.pdf@1"
done
# A TIFF whose chain of pages loops: the library and the host both stop.
printf 'II*\0\010\0\0\0\0\0\010\0\0\0' >"$work/loop.tif"
check 1 'the library cannot use the TIFF image of page ".*loop.tif": the file is damaged, or holds an image of a kind' identify "$set" "$work/loop.tif@5"
if [[ -z ${KAVRIN_HOST:-} ]] && command -v flock >/dev/null; then
  cp "$page" "$work/held.tif"
  flock -x "$work/held.tif" sleep 60 &
  holder=$!
  for _ in $(seq 100); do flock -n -s "$work/held.tif" true 2>/dev/null || break; sleep 0.1; done
  check 1 '"error": "page \\".*held.tif\\" is in use by another process' identify "$set" "$work/held.tif" --json
  check 1 'image ".*held.tif" is in use by another process' build "$work/w.kset" "a=$work/held.tif"
  kill "$holder"
  wait "$holder" 2>/dev/null || true
fi

# JSON is valid whatever the bytes of a name or path: valid UTF-8 as it is,
# anything else read as Latin-1.
# (Under an emulator, names pass through its own encoding of the command line
# and the file system: there the UTF-8 one alone.)
names=($'caf\xe9' $'caf\xc3\xa9')
[[ -z ${KAVRIN_HOST:-} ]] || names=($'caf\xc3\xa9')
for name in "${names[@]}"; do
  host build "$work/names.kset" "$name=$tpl/invoice.tif" >/dev/null
  cp "$page" "$work/$name.tif"
  check 0 '' identify "$work/names.kset" "$work/$name.tif" --json
  jq -e '.name == "café" and (.page | endswith("café.tif"))' "$work/out" >/dev/null ||
    { echo "FAIL: JSON of name $(od -c <<<"$name" | head -1): $(cat "$work/out")"; failures=$((failures + 1)); }
done
# However long a string grows: a name of 9000 characters, one of 1500 ESC
# (each escaped to six bytes), the long argument of a missing page and
# (natively) the long path of a page that is identified, all read as Latin-1.
long=$(printf 'n%.0s' {1..9000})
esc=$(printf '\033%.0s' {1..1500})
host build "$work/long.kset" "$long=$tpl/invoice.tif" "$esc=$tpl/letter.tif" >/dev/null
missing=$work/$(printf 'm%.0s' {1..9000}).tif
deep=$work
if [[ -z ${KAVRIN_HOST:-} ]]; then
  for _ in {1..10}; do deep+=/$(printf '\xe9%.0s' {1..250}); done
fi
mkdir -p "$deep"
cp "$page" "$deep/p.tif"
check 1 '' identify "$work/long.kset" "$tpl/invoice.tif" "$tpl/letter.tif" "$missing" "$deep/p.tif" --json
jq -e -s --arg long "$long" --arg esc "$esc" --arg missing "$missing" --arg work "$work" \
  --argjson depth "$([[ -z ${KAVRIN_HOST:-} ]] && echo 10 || echo 0)" '
  length == 4 and .[0].name == $long and .[1].name == $esc and
  .[2].page == $missing and (.[2].error | contains("page \"" + $missing + "\"")) and
  .[3].matched and .[3].page == $work + ([range($depth)] | map("/" + "\u00e9" * 250) | add // "") + "/p.tif"' \
  "$work/out" >/dev/null || { echo "FAIL: long JSON strings: $(head -c 300 "$work/out")"; failures=$((failures + 1)); }
# No match: matched false, and name, value and all fourteen measures null.
convert-im6.q16 -size 2550x3300 xc:white -units PixelsPerInch -density 300 -type Bilevel "$work/blank.tif"
check 0 '"matched": false' identify "$set" "$work/blank.tif" --json
jq -e '(keys | length) == 18 and ([.[]] | map(select(. == null)) | length) == 16' "$work/out" >/dev/null ||
  { echo "FAIL: no-match JSON: $(cat "$work/out")"; failures=$((failures + 1)); }

if ((failures > 0)); then
  echo "$failures host cases failed"
  exit 1
fi

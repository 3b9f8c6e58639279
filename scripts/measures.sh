#!/usr/bin/env bash
# Prints the fourteen measures of every page of a generated corpus, one line
# per page and flag set, so that two builds can be compared with diff:
#   scripts/measures.sh build-before before.txt
#   scripts/measures.sh build-after after.txt
#   diff before.txt after.txt
#
#   scripts/measures.sh BUILD_DIR [OUT_FILE]
#
# The corpus is made from examples/templates/*.tif with ImageMagick: small
# turns within 4 degrees, shifts, small scale changes, impulse noise (fixed
# seed), 24-bit BMP, 8-bit PNG, JPEG and 1-bit TIFF pages, one page turned
# 180 degrees, one blank page and one page at 200 dpi. It is deterministic and
# cached in a temp folder keyed by this script and the templates, so only the
# first run pays for it. Each page is identified with
# --rotation --offsets --scale and with none of them. A page that matches no
# template prints matched=false alone (the host gives its measures as null).
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: scripts/measures.sh BUILD_DIR [OUT_FILE]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
out=${2:-/dev/stdout}
host="$build/tools/kavrin-host"
[ -x "$host" ] || { echo "measures.sh: $host not found (build kavrin-host first)" >&2; exit 1; }
command -v convert-im6.q16 >/dev/null || { echo "measures.sh: convert-im6.q16 not found" >&2; exit 1; }
command -v jq >/dev/null || { echo "measures.sh: jq not found" >&2; exit 1; }

templates=("$root"/examples/templates/*.tif)
key=$(cat "$0" "${templates[@]}" | sha256sum | cut -c1-16)
corpus="${TMPDIR:-/tmp}/kavrin-measures-$key"

# One thread: ImageMagick's noise depends on how many threads make it, and
# the corpus must not depend on the machine.
im() { MAGICK_THREAD_LIMIT=1 convert-im6.q16 "$@"; }
# Pixels and resolution only: no dates or other chunks that change per run.
png_opts=(-define png:exclude-chunks=date,time,tIME)

make_corpus() {
  local dir=$1 t name src
  mkdir -p "$dir"
  local dpi=(-units PixelsPerInch -density 300)
  local letter=2550x3300
  local i=0
  for t in "${templates[@]}"; do
    name=$(basename "$t" .tif)
    src="$dir/$name-src.png"
    im "$t" -colorspace Gray "${png_opts[@]}" "$src"
    # Turn (with the canvas kept at Letter) in a different direction per form.
    local angles=("-3.6" "-1.2" "0.7" "2.3" "4")
    local a=${angles[$i]}
    im "$src" -background white -rotate "$a" -gravity center -extent $letter +repage "${dpi[@]}" \
      -threshold 50% -type Bilevel -compress Group4 "$dir/$name-turn$a.tif"
    # Shift right and down (or left and up), 1-bit.
    im "$src" -background white -gravity northwest -splice $((20 + 7 * i))x$((35 + 5 * i)) \
      -crop $letter+0+0 +repage "${dpi[@]}" -threshold 50% -type Bilevel -compress Group4 "$dir/$name-shift.tif"
    # Small scale change, as a 24-bit BMP.
    local pct=$((98 + i))
    im "$src" -resize "$pct%" -background white -gravity center -extent $letter +repage "${dpi[@]}" \
      -type TrueColor "BMP3:$dir/$name-scale$pct.bmp"
    # Turn plus impulse noise, as an 8-bit grey PNG.
    im "$src" -background white -rotate "-$a" -gravity center -extent $letter +repage -seed 1 \
      -attenuate 0.4 +noise Impulse -colorspace Gray "${dpi[@]}" \
      -define png:bit-depth=8 -define png:color-type=0 "${png_opts[@]}" "$dir/$name-noise.png"
    # Shift and slight turn, as a JPEG.
    im "$src" -background white -rotate 1.5 -gravity northwest -splice 12x18 -crop $letter+0+0 +repage \
      "${dpi[@]}" -quality 85 "$dir/$name-turn.jpg"
    i=$((i + 1))
  done
  local first=${templates[0]}
  local fname
  fname=$(basename "$first" .tif)
  im "$dir/$fname-src.png" -rotate 180 "${dpi[@]}" -threshold 50% -type Bilevel -compress Group4 \
    "$dir/$fname-turn180.tif"
  im -size $letter xc:white "${dpi[@]}" -type Bilevel -compress Group4 "$dir/blank.tif"
  local second=${templates[1]}
  local sname
  sname=$(basename "$second" .tif)
  im "$dir/$sname-src.png" -resize 1700x2200! -units PixelsPerInch -density 200 \
    -threshold 50% -type Bilevel -compress Group4 "$dir/$sname-200dpi.tif"
  rm -f "$dir"/*-src.png
  touch "$dir/.complete"
}

if [ ! -f "$corpus/.complete" ]; then
  rm -rf "$corpus"
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-measures-new.XXXXXX")
  make_corpus "$tmp"
  # Another run may have won the race; -T keeps this one from landing inside
  # the winner's folder as one more "page".
  mv -T "$tmp" "$corpus" 2>/dev/null || rm -rf "$tmp"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-measures-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
set_args=()
for t in "${templates[@]}"; do
  set_args+=("$(basename "$t" .tif)=$t")
done
"$host" build "$work/forms.kset" "${set_args[@]}" >/dev/null

{
  for page in "$corpus"/*; do
    base=$(basename "$page")
    for flags in "--rotation --offsets --scale" ""; do
      label=${flags:-plain}
      label=${label// /}
      # shellcheck disable=SC2086
      if json=$("$host" identify "$work/forms.kset" "$page" $flags --json 2>/dev/null); then
        line=$(jq -r 'del(.page) | with_entries(select(.value != null)) | to_entries | map("\(.key)=\(.value)") | join(" ")' <<<"$json")
      else
        line="error"
      fi
      printf '%s %s %s\n' "$base" "$label" "$line"
    done
  done
} >"$out"

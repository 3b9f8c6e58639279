#!/usr/bin/env bash
# Regenerates the bundled example forms (templates/) and a scanned page
# (pages/) with ImageMagick: five Letter-size forms at 300 dpi, each a
# different layout of boxes, rules and text-like blocks, stored as Group 4
# TIFF. The page is form "invoice" as a scanner would deliver it: turned by
# 1.5 degrees, moved by 30 and 45 pixels, with a little noise (README.md
# tells why the demo reports other offsets).
set -euo pipefail
cd "$(dirname "$0")"
im=convert-im6.q16
mkdir -p templates pages

# Text-like block: rows of short dark bars at (x, y), n lines, line width w.
text_block() {
  local x=$1 y=$2 n=$3 w=$4 out=""
  for ((i = 0; i < n; i++)); do
    local yy=$((y + i * 45)) xx=$x
    while ((xx < x + w)); do
      local len=$(( 40 + ((xx * 7 + yy * 3) % 110) ))
      ((xx + len > x + w)) && len=$((x + w - xx))
      out+=" rectangle $xx,$yy $((xx + len)),$((yy + 22))"
      xx=$((xx + len + 25))
    done
  done
  printf '%s' "$out"
}

form() {
  local name=$1; shift
  $im -size 2550x3300 xc:white -fill black -stroke black -strokewidth 1 -draw "$*" \
      -units PixelsPerInch -density 300 -monochrome -compress Group4 "templates/$name.tif"
}

form invoice   "$(text_block 200 180 2 900) rectangle 1700,150 2350,420 fill none rectangle 200,600 2350,2500 line 200,800 2350,800 line 1200,600 1200,2500 fill black $(text_block 260 650 1 800) $(text_block 260 900 30 850) $(text_block 1300 900 30 900) $(text_block 1500 2650 5 850)"
form letter    "$(text_block 250 200 3 700) $(text_block 1600 200 4 700) $(text_block 250 700 45 2050) rectangle 250,3000 900,3010"
form survey    "$(text_block 200 200 2 2100) fill none $(for i in $(seq 0 11); do y=$((500 + i * 220)); echo -n " rectangle 220,$y 300,$((y + 80))"; done) fill black $(for i in $(seq 0 11); do y=$((510 + i * 220)); echo -n " $(text_block 400 $y 2 1600)"; done)"
form timesheet "$(text_block 200 150 2 1000) fill none $(for i in $(seq 0 20); do y=$((500 + i * 120)); echo -n " line 200,$y 2350,$y"; done) $(for x in 200 700 1100 1500 1900 2350; do echo -n " line $x,500 $x,2900"; done)"
form receipt   "rectangle 700,200 1850,330 $(text_block 750 450 12 1050) fill none rectangle 700,1100 1850,2300 fill black $(text_block 760 1150 20 1000) rectangle 700,2450 1850,2470 $(text_block 1200 2550 2 650)"

$im templates/invoice.tif -background white -rotate 1.5 -gravity center -extent 2550x3300 \
    -page +30+45 -flatten -units PixelsPerInch -density 300 -attenuate 0.1 +noise Impulse \
    -monochrome +repage -compress Group4 pages/page.tif

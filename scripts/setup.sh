#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and
# fuzzing kavrin needs. Safe to run again: apt-get skips what is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libtiff-dev libjpeg62-turbo-dev zlib1g-dev libpng-dev libgif-dev
  libqpdf-dev libjbig2dec0-dev libopenjp2-7-dev
  # fixture producers for the tests
  imagemagick libtiff-tools libjpeg-turbo-progs img2pdf qpdf poppler-utils libopenjp2-tools
  valgrind
  # scripts/measures.sh reads the host's JSON output
  jq
  # the header test compiles beside <X11/Xmd.h>
  x11proto-dev
  # libFuzzer targets (scripts/fuzz.sh)
  clang libclang-rt-14-dev
  # reference library the geometry benchmarks compare against
  libleptonica-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

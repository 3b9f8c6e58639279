#!/usr/bin/env bash
# The main job on a fresh Debian machine: builds kavrin, builds a template
# set from the bundled example forms, and identifies a bundled scanned page.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build kavrin-host >/dev/null
host=build/tools/kavrin-host
set_file=build/examples.kset
args=()
for f in examples/templates/*.tif; do
  name=$(basename "$f" .tif)
  args+=("$name=$f")
done
"$host" build "$set_file" "${args[@]}"
"$host" list "$set_file"
"$host" identify "$set_file" examples/pages/page.tif --rotation --offsets

#!/usr/bin/env bash
# The sample host end to end on the bundled examples: build a set, list it,
# identify the scanned page (from a file and from standard input, as text
# and as JSON), and fail on a page that is no image.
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

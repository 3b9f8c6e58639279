#!/usr/bin/env bash
# The shared library exports exactly the functions the public header
# declares with KAVRIN_API: no symbol of its own internals, of the libraries
# it links (qpdf, libstdc++ templates) or of anything else.
set -euo pipefail
lib=$1
header=$2
declared=$(grep -oE '^KAVRIN_API [^(]*\b[A-Za-z_][A-Za-z0-9_]*\(' "$header" |
  sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*)\($/\1/' | sort)
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort)
if [[ $declared != "$exported" ]]; then
  echo "exported symbols differ from the header's declarations (< header, > library):"
  diff <(echo "$declared") <(echo "$exported") || true
  exit 1
fi
[[ $(grep -c '^KAVRIN_' <<<"$exported") == 13 ]] || { echo "not thirteen KAVRIN_ functions"; exit 1; }
echo "$exported"

#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds kavrin and runs its tests.
#   scripts/test.sh          release build (build/)
#   scripts/test.sh --asan   AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

dir=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--asan" ]; then
  dir=build-asan
  flags+=(-DKAVRIN_SANITIZE=ON -DKAVRIN_BUILD_BENCH=OFF)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
ninja -C "$dir"
cd "$dir"
ctest --output-on-failure -j"$(nproc)"

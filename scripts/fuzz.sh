#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each one
# for a bounded time on its seed corpus (fuzz/make_seeds.sh) plus the
# regression corpus under tests/corpus/. Fails on any finding: crash, leak,
# sanitizer report, timeout (10 s) or memory beyond 2 GB.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]     (default 60)
#
# FUZZ_SEED fixes libFuzzer's random seed (CI does, so its short runs
# repeat the same mutations); unset, every run explores afresh.
#
# The targets run side by side; each writes its log and any finding under
# build-fuzz/fuzz-run/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
seed_args=()
[ -n "${FUZZ_SEED:-}" ] && seed_args=(-seed="$FUZZ_SEED")
targets=(fuzz_load_image fuzz_set_file fuzz_dib_block fuzz_export_files)
build=build-fuzz
run="$build/fuzz-run"

bash scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRIN_FUZZ=ON >/dev/null
ninja -C "$build" "${targets[@]}" >/dev/null
# The sample host that saves the template set seeds, built plainly (the
# instrumented tree links no shared library).
cmake -S . -B "$build/host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRIN_BUILD_TESTS=OFF \
  -DKAVRIN_BUILD_BENCH=OFF >/dev/null
ninja -C "$build/host" kavrin-host >/dev/null

rm -rf "$run" "$build/seeds"
bash fuzz/make_seeds.sh "$build/seeds" "$build/host/tools/kavrin-host" >/dev/null

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$run/$t/corpus" "$run/$t/findings"
  regression=()
  [ -d "tests/corpus/$t" ] && regression=("tests/corpus/$t")
  # New inputs go to the scratch corpus; the seeds and the regression
  # files are only read.
  "$build/fuzz/$t" "${seed_args[@]}" -rss_limit_mb=2048 -timeout=10 -max_total_time="$seconds" -max_len=20000 \
    -print_final_stats=1 -artifact_prefix="$run/$t/findings/" \
    "$run/$t/corpus" "$build/seeds/$t" "${regression[@]}" >"$run/$t/log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "== $t: $(grep -E '^#[0-9]+.*(DONE|pulse)' "$run/$t/log" | tail -n 1)"
  else
    failed=1
    echo "== $t: FINDING (log: $run/$t/log)"
    grep -E 'ERROR|SUMMARY|Test unit written' "$run/$t/log" | head -n 5
  fi
done
exit "$failed"

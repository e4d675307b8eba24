#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a bounded time, starting
# from the seed corpus in tests/fuzz/corpus/<target>/. A refused input is an expected outcome;
# a crash, a sanitizer report, a hang (-timeout) or a broken invariant stops that target, leaves
# the input as <build>/<target>-crash-* and makes the script fail.
#
#   tests/fuzz/run_fuzz.sh [seconds per target, default 60] [target ...]
#
# BUILD (default build-fuzz) is the build directory. New inputs the fuzzer finds go to a
# scratch corpus under it, so the seeds in the repository stay as they are.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
shift || true
build=${BUILD:-build-fuzz}
CXX=clang++ cmake -S . -B "$build" -DREADPREP_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in tests/fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi
failed=()
for t in "${targets[@]}"; do
  scratch="$build/corpus/$t"
  mkdir -p "$scratch"
  log="$build/$t.log"
  if "$build/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=8192 -print_final_stats=1 -artifact_prefix="$build/$t-" \
      "$scratch" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$t: ${runs:-?} executions in ${seconds} s, no finding"
  else
    echo "$t: FINDING, see $log"
    grep -E 'ERROR|invariant|SUMMARY' "$log" | head -5 || true
    failed+=("$t")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "findings in: ${failed[*]}"; exit 1; }

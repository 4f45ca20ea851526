#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset: clang, ASan + UBSan) and runs them
# for a fixed total time, shared evenly between the targets, each starting
# from its committed seeds in fuzz/corpus/<name>.
# New inputs the fuzzer finds go to build/fuzz/corpus/<name>, never into the
# committed seeds. A crash, leak or time-out fails the run and its input is kept
# in $ZARVO_FUZZ_ARTIFACTS (default build/fuzz/crashes) for replay:
#   build/fuzz/fuzz/<name> <that file>
#
#   fuzz/run.sh [total seconds, default 90] [target...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

total="${1:-90}"
shift || true
targets=("$@")
((${#targets[@]})) || targets=(fuzz_json fuzz_args fuzz_archive fuzz_extract fuzz_boxes)
seconds=$((total / ${#targets[@]}))
((seconds > 0)) || seconds=1
artifacts="${ZARVO_FUZZ_ARTIFACTS:-$root/build/fuzz/crashes}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

mkdir -p "$artifacts"
status=0
for t in "${targets[@]}"; do
  work="build/fuzz/corpus/$t"
  mkdir -p "$work"
  echo "== fuzz $t for ${seconds}s"
  # -timeout: one input taking longer than this is a hang and counts as a failure.
  if ! ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      "build/fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$work" "fuzz/corpus/$t" \
        >"build/fuzz/$t.log" 2>&1; then
    status=1
    tail -n 60 "build/fuzz/$t.log"
    echo "fuzz $t: FAILED; kept input(s):"
    ls -1 "$artifacts"/"$t"-* 2>/dev/null || echo "  (none written: see build/fuzz/$t.log)"
  else
    grep -E "stat::number_of_executed_units|cov:" "build/fuzz/$t.log" | tail -n 2
    echo "fuzz $t: 0 crashes"
  fi
done
exit $status

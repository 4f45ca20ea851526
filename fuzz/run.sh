#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset: clang, ASan + UBSan) and runs them
# for a fixed total time, shared evenly between the targets, each starting
# from its committed seeds in fuzz/corpus/<name>. Each target runs on one core,
# so as many run at once as there are cores (ZARVO_FUZZ_JOBS to change it): on
# two cores the 90 s take 54 s of wall time, each target still getting its share.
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
((${#targets[@]})) || targets=(fuzz_json fuzz_args fuzz_archive fuzz_extract fuzz_boxes fuzz_stun)
seconds=$((total / ${#targets[@]}))
((seconds > 0)) || seconds=1
artifacts="${ZARVO_FUZZ_ARTIFACTS:-$root/build/fuzz/crashes}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

mkdir -p "$artifacts"
jobs="${ZARVO_FUZZ_JOBS:-$(nproc)}"
((jobs > 0)) || jobs=1

# run_target <name>: one target's run, its output in build/fuzz/<name>.log.
run_target() {
  local t="$1" work="build/fuzz/corpus/$1"
  mkdir -p "$work"
  # -timeout: one input taking longer than this is a hang and counts as a failure.
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "build/fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$work" "fuzz/corpus/$t" \
      >"build/fuzz/$t.log" 2>&1
}

declare -A pid_of=()
running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  echo "== fuzz $t for ${seconds}s"
  run_target "$t" &
  pid_of[$t]=$!
  running=$((running + 1))
done

# Each target's result in the order given, whatever order they ended in.
status=0
for t in "${targets[@]}"; do
  if ! wait "${pid_of[$t]}"; then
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

#!/usr/bin/env bash
# Builds and runs every test: unit tests, the window tests under Xvfb, the page's
# own tests and its end-to-end tests in headless Chromium, the unit tests again
# under AddressSanitizer + UndefinedBehaviorSanitizer, then a bounded run of
# every fuzz target. Exits non-zero when
# any stage fails; the stages' results are repeated at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

jobs=$(nproc)
status=0
summary=()

# run_ctest <stage> <build dir> [ctest arguments...]: keeps ctest's summary line.
run_ctest() {
  local stage="$1" dir="$2"
  shift 2
  local log="$dir/ctest.log" rc=0
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log" || rc=$?
  local line
  line=$(grep -E "tests passed|tests failed|No tests were found" "$log" | tail -n 1 || true)
  summary+=("$stage: ${line:-ctest printed no summary} (status $rc)")
  ((rc == 0)) || status=1
}

stage() {
  local name="$1"
  shift
  if "$@"; then summary+=("$name: ok"); else summary+=("$name: FAILED"); status=1; fi
}

echo "== release build and tests"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
# Window tests bring their own Xvfb and session bus.
run_ctest "release, all tests" build/release

if [[ -f ui/package.json ]]; then
  echo "== page tests"
  stage "page tests" bash -c 'cd ui && npm test'
  echo "== page end-to-end tests (headless Chromium, real dispatcher)"
  stage "page end-to-end tests" bash -c "cd ui && npm run build >/dev/null &&
    ZARVO_IPC_STDIO='$root/build/release/tests/support/zarvo-ipc-stdio' npm run e2e"
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and unit tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
# Leak detection and the ThreadSanitizer run (preset tsan) stay out of this
# gate until the process-wide HTTP client's thread is stopped before the pools'
# static destruction and OpenSSL's per-thread allocation is accounted for.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest "asan+ubsan, unit tests" build/asan -L unit

echo "== fuzzing (60 s per target)"
stage "fuzzing" bash fuzz/run.sh 60

echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status

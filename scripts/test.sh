#!/usr/bin/env bash
# Builds and runs every test: the window tests under Xvfb and the checks that
# need an optimised build, the page's own tests and its end-to-end tests in
# headless Chromium, the unit tests under AddressSanitizer +
# UndefinedBehaviorSanitizer (leaks included), those whose code starts or shares
# threads again under ThreadSanitizer, then a bounded run of every fuzz target. Exits non-zero when any stage fails; the stages' results and
# times are repeated at the end.
#
# With ZARVO_CI=1 (set by .ci/run) each build's outputs are removed once no
# later stage needs them, so that the sanitizer builds fit a small CI disk.
# A developer's build folders are never touched otherwise.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

jobs=$(nproc)
status=0
summary=()

# run_reaped <command...>: runs the command as a child subreaper (scripts/reaper.py),
# so that what it leaves running when its parent has gone (Chromium's zygotes
# and renderers once the browser has closed, a window test's accessibility
# bus) is waited for here: counted in the stage's CPU time and ended with it.
run_reaped() {
  python3 "$root/scripts/reaper.py" "$@"
}

# run_ctest <stage> <build dir> [ctest arguments...]: keeps ctest's summary line.
run_ctest() {
  local stage="$1" dir="$2"
  shift 2
  local log="$dir/ctest.log" rc=0
  run_reaped ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log" || rc=$?
  local line
  line=$(grep -E "tests passed|tests failed|No tests were found" "$log" | tail -n 1 || true)
  summary+=("$stage: ${line:-ctest printed no summary} (status $rc)")
  # Only the end of a CI log may be kept: name what failed where it will be read.
  local failed
  failed=$(sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' || true)
  [[ -z "$failed" ]] || summary+=("$failed")
  # ...and why: each failed test's assertion and sanitizer lines, cut short.
  local why
  why=$(awk '
    /Test +#[0-9]+: / { keep = ($0 ~ /\*\*\*/ && $0 !~ /\*\*\*(Skipped|Not Run)/); n = 0; if (keep) print "  " substr($0, 1, 160); next }
    keep && n < 12 && /\[  FAILED  \] [^ ]+\.[^ ]+ \(|Failure|Expected|Which is|Value of|Actual|WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error|SUMMARY: | #[0-9]+ .*\/(src|tests)\// {
      print "    " substr($0, 1, 200); n++ }' "$log" | head -n 80 || true)
  [[ -z "$why" ]] || summary+=("$why")
  ((rc == 0)) || status=1
}

stage() {
  local name="$1"
  shift
  if "$@"; then summary+=("$name: ok"); else summary+=("$name: FAILED"); status=1; fi
}

# CI only: drops a build's objects and programs (its ctest.log stays).
free_build() {
  [[ "${ZARVO_CI:-}" == 1 ]] || return 0
  echo "== freeing $1 (CI)"
  cmake --build --preset "$1" --target clean >/dev/null || true
  df -h . | tail -n 1
}

# Background jobs: work run beside the foreground stages where those leave
# cores idle (the page's tests beside the ASan build; the TSan build beside the
# ASan unit tests, whose processes spend much of their time waiting; the fuzz
# build beside the TSan unit tests). Each runs in a subshell with a process
# group of its own (a stage that ends the script early takes it along), its
# output in build/<name>.log, printed when it is joined.
# bg_pid: the jobs not joined yet; bg_child and bg_began: every job started,
# its subshell's id and the script's second it began at.
declare -A bg_pid=() bg_child=() bg_began=()
# bg_start <name> <command...>: runs the command (a function of this script or
# a program) as the job <name>.
bg_start() {
  local name="$1"
  shift
  rm -f "$root/build/$name.cpu" "$root/build/$name.end"
  mkdir -p "$root/build"
  set -m
  (
    rc=0
    "$@" || rc=$?
    # Its status and wall time, and its CPU time and that of every child it
    # waited for, for the step that joins it.
    echo "$rc $SECONDS" >"$root/build/$name.end"
    proc_cpu "$BASHPID" >"$root/build/$name.cpu"
  ) >"$root/build/$name.log" 2>&1 &
  bg_pid[$name]=$!
  bg_child[$name]=$!
  bg_began[$name]=$SECONDS
  set +m
}
trap 'for n in "${!bg_pid[@]}"; do kill -- "-${bg_pid[$n]}" 2>/dev/null || true; done' EXIT

# bg_join <name>: waits for the job, prints its output; sets bg_status (its
# exit status), bg_cpu (its CPU seconds) and bg_wall (its own wall time).
bg_join() {
  local name="$1"
  wait "${bg_pid[$name]}" || true
  unset "bg_pid[$name]"
  cat "$root/build/$name.log"
  bg_status=1 bg_wall=0 bg_cpu=0
  if [[ -s "$root/build/$name.end" ]]; then
    read -r bg_status bg_wall <"$root/build/$name.end"
    bg_wall=$((bg_wall - bg_began[$name]))
  fi
  [[ ! -s "$root/build/$name.cpu" ]] || read -r bg_cpu <"$root/build/$name.cpu"
}

# CPU seconds (user + system) this script and every child it has waited for
# have used so far: a stage's CPU time predicts its wall time on a machine with
# fewer cores far better than its wall time on this one does.
# A background job's subshell is reaped by bash whenever it ends, in the middle
# of whichever stage runs then, and its CPU time joins this script's at that
# moment; once it is reaped it is left out here, and the step that joins it
# books it from the job's own count.
# proc_cpu <pid>: CPU seconds of a process and of every child it has waited for.
proc_cpu() {
  local stat
  read -r stat </proc/"$1"/stat
  # Fields after the command name: utime, stime, cutime, cstime are 12-15.
  # shellcheck disable=SC2086
  set -- ${stat##*) }
  echo $(((${12} + ${13} + ${14} + ${15}) / $(getconf CLK_TCK)))
}
# The jobs this shell has reaped, and the CPU seconds they counted: a job's
# process is gone, or (its id taken again) no longer this shell's child.
bg_reaped() {
  local name parent cpu list="" sum=0
  for name in "${!bg_child[@]}"; do
    parent=$(awk '{ sub(/.*\) /, ""); print $2 }' /proc/"${bg_child[$name]}"/stat 2>/dev/null || true)
    [[ "$parent" != "$$" ]] || continue
    cpu=0
    [[ ! -s "$root/build/$name.cpu" ]] || read -r cpu <"$root/build/$name.cpu"
    list+="$name "
    sum=$((sum + cpu))
  done
  echo "$list$sum"
}
cpu_seconds() {
  local total reaped
  while :; do
    reaped=$(bg_reaped)
    total=$(proc_cpu $$)
    [[ "$(bg_reaped)" != "$reaped" ]] || break
  done
  echo $((total - ${reaped##* }))
}

# Marks the wall and CPU time of the step that ends here in the summary;
# a second argument is CPU time to book to it that no child of this script
# used in it (a background job's).
timed() {
  local now=$SECONDS cpu
  cpu=$(cpu_seconds)
  summary+=("  ($1: $((now - stage_start)) s wall, $((cpu - stage_cpu + ${2:-0})) s CPU)")
  stage_start=$now
  stage_cpu=$cpu
}
stage_start=$SECONDS
stage_cpu=$(cpu_seconds)

# A build that fails ends the run here: nothing after it can run.
build_failed() {
  summary+=("$1: FAILED")
  echo "== summary"
  printf '%s\n' "${summary[@]}"
  exit 1
}

# The release stage runs what only an optimised build without sanitizers can
# check (target `release_checks`: the program, the window tests, the `plain`
# test programs, the page's dispatcher, the benchmarks). The unit tests run
# once, under AddressSanitizer + UndefinedBehaviorSanitizer below, and those
# that start threads under ThreadSanitizer: a third, optimised run of every
# test program found nothing those two don't, and cost a third of the script's
# time on two cores.
echo "== release build and tests"
# In CI (a clean clone whose programs nobody runs afterwards) the benchmarks
# are built unoptimised, since they only run once at tiny sizes there (the
# `bench` label: a benchmark that crashes or no longer works fails the
# stage); elsewhere they stay optimised.
# There the build also goes without debug information: g++ makes the same
# code with or without it, no stage reads its line tables (the sanitizer
# builds keep theirs for their reports), and it costs 6-10 % of each unit.
# It builds every target, as the README's build command does, so that a test
# only clang accepts (the sanitizer builds) cannot land: in CI the unit test
# programs, which run under the sanitizers, are only compiled and linked there.
release_args=()
if [[ "${ZARVO_CI:-}" == 1 ]]; then
  release_args=(-DZARVO_BENCH_BUILD_CHECK_ONLY=ON -DZARVO_TESTS_BUILD_CHECK_ONLY=ON
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g0 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g0 -DNDEBUG")
else
  release_args=(-DZARVO_BENCH_BUILD_CHECK_ONLY=OFF -DZARVO_TESTS_BUILD_CHECK_ONLY=OFF)
fi
cmake --preset release "${release_args[@]}" >/dev/null
cmake --build --preset release -j "$jobs" || build_failed "release build"
timed "release build"
# The page's tests are mostly serial and spend much of their time waiting on
# Chromium and the dispatcher, so they run beside the release stage's own
# tests (which leave a core of two idle) and then the ASan build, whose
# compiling fills the cores they leave idle; their own CPU time (every
# Chromium process included, through run_reaped: 1,700-2,500 seconds) is the
# page stage's line in the summary. Their output is printed whole once they end.
# The release build stays until then: they drive its dispatcher.
page_results="$root/build/page-tests.results"
page_job() {
  cd ui
  # The release build has just built the page (ui/dist) it embeds.
  # Only the result lines go to the results file; the tests' output stays in the log.
  if run_reaped npm test; then r=ok; else r=FAILED; fi
  echo "page tests: $r" >>"$page_results"
  if { [[ -f dist/index.html ]] || npm run build >/dev/null; } &&
    ZARVO_IPC_STDIO="$root/build/release/tests/support/zarvo-ipc-stdio" run_reaped npm run e2e; then
    r=ok
  else
    r=FAILED
  fi
  echo "page end-to-end tests (headless Chromium, real dispatcher): $r" >>"$page_results"
}
page_started=0
if [[ -f ui/package.json ]]; then
  echo "== page tests and end-to-end tests, beside the release tests and the ASan build (output at the end)"
  : >"$page_results"
  bg_start page-tests page_job
  page_started=1
fi

# Window tests bring their own Xvfb and session bus.
run_ctest "release, window and plain tests, benchmarks at tiny sizes" build/release -L 'window|plain|bench'
timed "release tests"

# Waits for the page's tests, prints their output and takes their results.
finish_page_tests() {
  ((page_started)) || return 0
  page_started=0
  echo "== page tests and end-to-end tests (ran beside the release tests and the ASan build)"
  bg_join page-tests
  local line
  while IFS= read -r line; do
    summary+=("$line")
    [[ "$line" != *FAILED ]] || status=1
  done <"$page_results"
  [[ -s "$page_results" ]] || { summary+=("page tests: FAILED (no result)"); status=1; }
  # Only the end of a CI log may be kept: what failed, and why, cut short.
  local why
  why=$(sed 's/\x1b\[[0-9;]*m//g' "$root/build/page-tests.log" | awk '
    /^ FAIL  / { print "  " substr($0, 1, 200); n = 4; next }
    /^ *not ok [0-9]+ - / { print "  " substr($0, 1, 200); n = 12; next }
    n > 0 && /Error|error:|message:|Timeout|waiting for|expected|actual|location:|waited|Expected|Received|^[-+] / { print "    " substr($0, 1, 200); n-- }' | head -n 80 || true)
  [[ -z "$why" ]] || summary+=("$why")
  timed "page tests ($bg_wall s wall of their own, beside the ASan stage)" "$bg_cpu"
  free_build release
}
((page_started)) || free_build release

# The next build beside a unit test stage, at a lower priority: the tests'
# processes get the cores whenever they want them, the build takes what they
# leave (on two cores the ASan and TSan unit test stages kept them a third
# idle). build_job <preset> <target...>
build_job() {
  local preset="$1"
  shift
  cmake --preset "$preset" >/dev/null || return 1
  nice -n 10 cmake --build --preset "$preset" -j "$jobs" "$@"
}

# Joins a build started beside a test stage: its output, its own time, and
# the end of the run if it failed. finish_build <job> <title>
finish_build() {
  echo "== $2 (begun beside the unit tests before it)"
  bg_join "$1"
  timed "$2, the rest of it ($bg_wall s wall of its own)" "$bg_cpu"
  ((bg_status == 0)) || build_failed "$2"
}

# Both sanitizer builds (and the fuzzers) compile with clang 16 (the presets in
# CMakePresets.json): at -O0 with the sanitizers it needs far less CPU time than
# g++ 12 for the same code (docs/performance.md). The release build, what users
# get, stays on g++.
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and unit tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs" || build_failed "asan build"
timed "asan build"
bg_start tsan-build build_job tsan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest "asan+ubsan, unit tests" build/asan -L unit
timed "asan tests"
free_build asan
finish_page_tests

# ThreadSanitizer runs the unit test programs whose code under test starts
# threads or shares state between them (declared THREADS in zarvo_test, label
# `threads`, which the preset's target `thread_tests` builds); the SEQUENTIAL
# ones run under ASan+UBSan only. Tests too heavy for it skip themselves under
# it and run in the other stages (docs/performance.md).
echo "== ThreadSanitizer build and unit tests"
finish_build tsan-build "tsan build"
bg_start fuzz-build build_job fuzz
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
  run_ctest "tsan, unit tests" build/tsan -L threads
timed "tsan tests"
free_build tsan

echo "== fuzzing (90 s in all)"
finish_build fuzz-build "fuzz build"
stage "fuzzing" bash fuzz/run.sh 90
timed "fuzzing"

echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status

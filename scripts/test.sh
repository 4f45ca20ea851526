#!/usr/bin/env bash
# Builds and runs every test: unit tests, the window tests under Xvfb, the page's
# own tests and its end-to-end tests in headless Chromium, then the unit tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

jobs=$(nproc)
status=0

echo "== release build and tests"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
# Window tests bring their own Xvfb and session bus.
ctest --test-dir build/release --output-on-failure -j "$jobs" || status=1

if [[ -f ui/package.json ]]; then
  echo "== page tests"
  (cd ui && npm test) || status=1
  echo "== page end-to-end tests (headless Chromium, real dispatcher)"
  (cd ui && npm run build >/dev/null &&
    ZARVO_IPC_STDIO="$root/build/release/tests/support/zarvo-ipc-stdio" npm run e2e) || status=1
fi

echo "== sanitizer build and unit tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -L unit || status=1

exit $status

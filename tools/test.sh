#!/usr/bin/env bash
# Builds the launcher and runs the whole test suite: the tests of the release
# build (the real program under Xvfb included), the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the install tests under
# ThreadSanitizer. Any failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs=$(nproc)
# Sanitizer reports end the test with a failure instead of scrolling past.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

build() {  # build FOLDER [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

status=0
build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build/release && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DKARVO_SANITIZE=ON -DKARVO_BUILD_SHELL=OFF
(cd build/asan && ctest --output-on-failure -j "$jobs" --timeout 900 -LE gui) || status=1

echo "== install tests under ThreadSanitizer"
build build/tsan -DCMAKE_BUILD_TYPE=Debug -DKARVO_TSAN=ON -DKARVO_BUILD_SHELL=OFF
(cd build/tsan && ctest --output-on-failure -j "$jobs" --timeout 900 -L concurrency) || status=1

exit $status

#!/usr/bin/env bash
# Build both modules (stepcore24cyg, stepcore25) and run every test suite.
#   ./test.sh                       build in ./build and test
#   STEPCORE_BUILD_DIR=dir ./test.sh -DSTEPCORE_SANITIZE=ON
# Extra arguments go to cmake.  STEPCORE_PYTHON names the 2.7 interpreter
# when it is not under $PYENV_ROOT/versions/2.7.*.
set -euo pipefail
cd "$(dirname "$0")"
build="${STEPCORE_BUILD_DIR:-build}"
jobs="$(nproc 2>/dev/null || echo 2)"
cmake -S . -B "$build" "$@"
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"

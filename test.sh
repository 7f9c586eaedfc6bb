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
# The DAP suites' test client, fetched once when npm is there (without it
# those suites are skipped).  Offline, that is said and the rest runs.
if command -v npm >/dev/null && [ ! -d tests/dap/node_modules ]; then
    if ! (cd tests/dap && npm ci --no-audit --no-fund --fetch-retries=1 \
            --fetch-retry-mintimeout=2000 --fetch-retry-maxtimeout=5000); then
        rm -rf tests/dap/node_modules   # a partial install would fail the suites, not skip them
        echo "test.sh: note: 'npm ci' in tests/dap failed (no network?); the DAP suites are skipped" >&2
    fi
fi
ctest --test-dir "$build" --output-on-failure -j"$jobs"

#!/usr/bin/env bash
# Runs the DAP suites (node's test runner driving stepdap with the DAP test
# client).  Needs node and the client installed by `npm ci` here; without
# them the suites are skipped (exit 77), as on a machine that never ran
# .ci/run.  STEPCORE_MODULE and STEPCORE_MODULE_DIR pick the tracer module.
set -euo pipefail
cd "$(dirname "$0")"
if ! command -v node >/dev/null || [ ! -d node_modules/@vscode/debugadapter-testsupport ]; then
    echo "DAP suites skipped: run 'npm ci' in tests/dap (node and npm needed)"
    exit 77
fi
exec node --test --test-concurrency="${STEPDAP_TEST_CONCURRENCY:-2}" "$@"

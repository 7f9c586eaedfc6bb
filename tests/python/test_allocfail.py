"""Allocation failures: for each scenario, every heap allocation the module
makes is failed in turn (allocfail_walk.py, with the allocator of
tests/failalloc preloaded).  Each must end in MemoryError or pass
unnoticed, never in a crash or another error, and a new init must work
after it.  The allocator is built for the plain build only: the
sanitizers bring their own."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import HERE, MODULE_DIR, main

SHIM = os.path.join(MODULE_DIR, 'libfailalloc.so')


def walk(scenario):
    directory = tempfile.mkdtemp(prefix='stepcore-allocfail-')
    try:
        env = dict(os.environ)
        env['LD_PRELOAD'] = SHIM
        env['STEPCORE_MODULE_DIR'] = os.path.abspath(MODULE_DIR)
        proc = subprocess.Popen(
            [sys.executable, '-S', '-B', os.path.join(HERE, 'allocfail_walk.py'), scenario],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=directory, env=env)
        out, err = proc.communicate()
        return proc.returncode, out, err
    finally:
        shutil.rmtree(directory, ignore_errors=True)


@unittest.skipUnless(os.path.exists(SHIM), 'no allocation-failing allocator in this build')
class AllocationFailureTests(unittest.TestCase):
    def check_walk(self, scenario, least):
        status, out, err = walk(scenario)
        match = re.search(r'^%s walked (\d+) allocations$' % scenario, out, re.M)
        self.assertTrue(status == 0 and match, 'exit status %d\n%s%s' % (status, out, err))
        # The allocator saw the module's allocations.
        self.assertTrue(int(match.group(1)) >= least, out)

    def test_init(self):
        self.check_walk('init', 1)

    def test_set_break_reset_and_a_traced_run(self):
        self.check_walk('break_reset_run', 100)

    def test_conditions_temporaries_ignores_exceptions_imports(self):
        self.check_walk('features', 100)


if __name__ == '__main__':
    main()

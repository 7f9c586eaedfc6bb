# pythons: 2.6+
"""The random-call fuzzer (fuzz_calls.py) over the whole method table, for a
fixed number of calls with a fixed seed, in a fresh interpreter in its own
directory.  It runs in every build, the sanitizer build included; for a
longer run:

    python fuzz_calls.py --calls 1000000 --seed 7"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import HERE, main

CALLS = 20000
SEED = 1


class FuzzTests(unittest.TestCase):
    def test_random_calls_never_crash(self):
        directory = tempfile.mkdtemp(prefix='stepcore-fuzz-')
        try:
            env = dict(os.environ)
            env['PYTHONPATH'] = HERE + os.pathsep + env.get('PYTHONPATH', '')
            with open(os.devnull) as devnull:
                proc = subprocess.Popen(
                    [sys.executable, '-B', os.path.join(HERE, 'fuzz_calls.py'),
                     '--calls', str(CALLS), '--seed', str(SEED)],
                    stdin=devnull, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    cwd=directory, env=env)
                out, err = proc.communicate()
        finally:
            shutil.rmtree(directory, ignore_errors=True)
        expected = 'fuzz: %d calls, seed %d, no crash' % (CALLS, SEED)
        self.assertEqual((0, expected), (proc.returncode, out.strip()[-len(expected):]),
                         'exit status %d; rerun with --verbose to see the calls\n%s%s'
                         % (proc.returncode, out[-2000:], err[-4000:]))


if __name__ == '__main__':
    main()

"""Modules imported while the program runs: each round imports a module
never imported before, from a directory made at start, and calls it."""
import os
import shutil
import sys
import tempfile
import atexit

# The modules main imports: as many as the scale asks for (the driver
# sets it), at most 1,000.
COUNT = max(1, min(1000, int(10000 * float(os.environ.get('STEPCORE_BENCH_SCALE', '1')))))
DIRECTORY = tempfile.mkdtemp(prefix='stepcore-bench-imports-')
atexit.register(shutil.rmtree, DIRECTORY, True)
for _i in xrange(COUNT):
    with open(os.path.join(DIRECTORY, 'imp%04d.py' % _i), 'w') as _out:
        _out.write('def value(i):\n    j = i + %d\n    return j * 2\n' % _i)
sys.path.insert(0, DIRECTORY)


def main(scale):
    total = 0
    for i in xrange(COUNT):
        module = __import__('imp%04d' % i)   # HOT
        total += module.value(i)
    return total

HOT_CONDITION = 'i < 0'

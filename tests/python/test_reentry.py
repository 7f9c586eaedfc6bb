"""Python code that the tracer runs may take the tracer away -- a failing
init (which tears it down), destroy, reset or a new init -- at every point
where the tracer runs such code: callbacks, conditions and their values,
class tests, clause name and attribute look-ups, dictionary keys, the
forwarded import and import_cb, __del__ methods of what it releases, and
other threads while a condition releases the interpreter lock.  The
tracer survives each, the program goes on, and a new init works after.

The programs are in reentry_cases.py; each case runs in a fresh
interpreter in its own directory."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import HERE, run_python, main

import reentry_cases

ACTIONS = [name for name, _ in reentry_cases.ACTIONS]


def run_case(name):
    directory = tempfile.mkdtemp(prefix='stepcore-reentry-')
    try:
        env = dict(os.environ)
        env['PYTHONPATH'] = HERE + os.pathsep + env.get('PYTHONPATH', '')
        proc = subprocess.Popen(
            [sys.executable, '-B', os.path.join(HERE, 'reentry_cases.py'), name],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=directory, env=env)
        out, err = proc.communicate()
        return proc.returncode, out, err
    finally:
        shutil.rmtree(directory, ignore_errors=True)


class ReentryTests(unittest.TestCase):
    def check_case(self, name):
        status, out, err = run_case(name)
        expected = ['%s %s done' % (name, action) for action in ACTIONS]
        expected.append('%s works' % name)
        lines = out.splitlines()
        self.assertEqual((0, expected), (status, lines[-len(expected):]),
                         'exit status %d\n%s%s' % (status, out, err))


class ReleaseTests(unittest.TestCase):
    """reset and init release what they drop only when the record is whole
    again: code run by that release (a __del__ that fails an init) finds
    no half-reset tracer, and nothing is left behind in the record."""

    def test_reset_whose_release_tears_the_tracer_down(self):
        status, out, err = run_python('''
            import sys
            def nop(*args):
                pass
            class Local(object):
                def __del__(self):
                    try:
                        tracer.init(0, 0, 0, 0, 1, nop, nop, nop, nop, 5, None, __import__)
                    except TypeError:
                        pass
            def inner():
                local = Local()
                return 1
            def line_cb(frame, changed):
                # The finished frame of inner, holding its Local, stays
                # the step target until reset drops it.
                tracer.step_over()
            def once():
                tracer.init(0, 0, 0, 0, 1, nop, line_cb, nop, nop, nop, None, __import__)
                tracer.start_trace(1 << 20, 1 << 20)
                inner()
                tracer.stop_trace()
                tracer.reset()
                try:
                    tracer.get_tracing()
                except RuntimeError:
                    return 'gone'
                return 'still there'
            once()
            before = sys.getrefcount(None)
            results = set(once() for _ in range(100))
            print sorted(results), sys.getrefcount(None) - before
        ''')
        self.assertEqual((0, "['gone'] 0\n"), (status, out), err)


def add_case(name):
    def test(self):
        self.check_case(name)
    test.__name__ = 'test_' + name
    test.__doc__ = reentry_cases.CASES[name].__doc__
    setattr(ReentryTests, test.__name__, test)


for case_name in sorted(reentry_cases.CASES):
    add_case(case_name)


if __name__ == '__main__':
    main()

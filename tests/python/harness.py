"""Shared test support: loads the module under test (STEPCORE_MODULE from
STEPCORE_MODULE_DIR), runs programs under the tracer recording each stop,
and runs snippets in fresh interpreters."""
import difflib
import gc
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

import __builtin__

if sys.version_info < (2, 7):
    # 2.6's unittest lacks the conveniences of 2.7's that the suites use.
    import re

    class _RaisesContext(object):
        def __init__(self, case, expected, pattern=None):
            self.case, self.expected, self.pattern = case, expected, pattern

        def __enter__(self):
            return self

        def __exit__(self, kind, value, tb):
            if kind is None:
                self.case.fail('%s not raised' % getattr(self.expected, '__name__', self.expected))
            if not issubclass(kind, self.expected):
                return False
            self.exception = value
            if self.pattern is not None and not re.search(self.pattern, str(value)):
                self.case.fail('%r does not match %r' % (self.pattern, str(value)))
            return True

    def _assertRaises(self, expected, func=None, *args, **kwargs):
        context = _RaisesContext(self, expected)
        if func is None:
            return context
        context.__enter__()
        try:
            func(*args, **kwargs)
        except:
            if not context.__exit__(*sys.exc_info()):
                raise
        else:
            context.__exit__(None, None, None)

    def _assertRaisesRegexp(self, expected, pattern, func=None, *args, **kwargs):
        context = _RaisesContext(self, expected, pattern)
        if func is None:
            return context
        context.__enter__()
        try:
            func(*args, **kwargs)
        except:
            if not context.__exit__(*sys.exc_info()):
                raise
        else:
            context.__exit__(None, None, None)

    def _assertIn(self, member, container, msg=None):
        if member not in container:
            self.fail(msg or '%r not found in %r' % (member, container))

    def _assertNotIn(self, member, container, msg=None):
        if member in container:
            self.fail(msg or '%r unexpectedly found in %r' % (member, container))

    def _assertLess(self, a, b, msg=None):
        if not a < b:
            self.fail(msg or '%r not less than %r' % (a, b))

    def _skip_if(condition, reason):
        def decorate(item):
            if not condition:
                return item
            if isinstance(item, type):
                for name in dir(item):
                    if name.startswith('test'):
                        setattr(item, name, lambda self: None)
                return item
            def skipped(self):
                pass
            skipped.__name__ = item.__name__
            return skipped
        return decorate

    unittest.TestCase.assertRaises = _assertRaises
    unittest.TestCase.failUnlessRaises = _assertRaises
    unittest.TestCase.assertRaisesRegexp = _assertRaisesRegexp
    unittest.TestCase.assertIn = _assertIn
    unittest.TestCase.assertNotIn = _assertNotIn
    unittest.TestCase.assertLess = _assertLess
    unittest.skipIf = _skip_if
    unittest.skipUnless = lambda condition, reason: _skip_if(not condition, reason)

# The interpreter's own __import__, before any hook of ours replaced it.
ORIGINAL_IMPORT = __builtin__.__import__
HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_NAME = os.environ.get('STEPCORE_MODULE', 'stepcore24cyg')
MODULE_DIR = os.environ.get('STEPCORE_MODULE_DIR',
                            os.path.join(HERE, '..', '..', 'build', 'lib'))
if MODULE_DIR not in sys.path:
    sys.path.insert(0, MODULE_DIR)
tracer = __import__(MODULE_NAME)
WINDOWS_BUILD = MODULE_NAME == 'stepcore25'

# Frame range that holds no frame: the first call event becomes the bottom.
NO_FRAMES = 1 << 20


def nop(*args):
    pass


def native(path):
    """The name the module under test gives a host file: in the Windows
    build the host file system reads as drive C: with '\\' separators."""
    if not WINDOWS_BUILD:
        return path
    return 'C:' + os.path.abspath(path).replace('/', '\\')


def host(name):
    """The host path of a name the module under test gave."""
    if WINDOWS_BUILD and name[1:3] == ':\\':
        return name[2:].replace('\\', '/') or '/'
    return name


def code_file(func):
    return os.path.abspath(func.func_code.co_filename)


class Session(object):
    """One init of the tracer whose stop callbacks record
    (event, line - co_firstlineno, co_name) rows and answer each stop with
    the next command of a script.  A command is a method name of the
    tracer or a callable taking (session, frame).  Stops in frames of other
    files than the program's are answered with continue_run and not
    recorded."""

    def __init__(self, idle_period=0, optimize_nobps=0, use_import_hook=0,
                 exception_mode=0, allow_synonyms=1, files=(), idle_cb=nop,
                 quit_cb=None, import_cb=None):
        self.files = set(os.path.abspath(f) for f in files)
        self.rows = []
        self.answers = []
        self.reports = []
        self.quits = 0
        self.extra = []
        tracer.init(idle_period, optimize_nobps, use_import_hook,
                    exception_mode, allow_synonyms, idle_cb, self.line_cb,
                    self.return_cb, self.exception_cb,
                    quit_cb or self.quit_cb, import_cb, ORIGINAL_IMPORT)

    def quit_cb(self):
        self.quits += 1

    def _stop(self, event, frame, changed, extra=None):
        co = frame.f_code
        if os.path.abspath(co.co_filename) not in self.files:
            tracer.continue_run()
            return
        row = (event, frame.f_lineno - co.co_firstlineno, co.co_name)
        if extra is not None:
            row += (extra,)
        self.rows.append(row)
        self.reports.append(changed)
        answer = self.answers.pop(0) if self.answers else 'continue_run'
        if callable(answer):
            answer(self, frame)
        else:
            getattr(tracer, answer)()

    def line_cb(self, frame, changed):
        self._stop('line', frame, changed)

    def return_cb(self, frame, changed):
        self._stop('return', frame, changed)

    def exception_cb(self, frame, exc_info, changed):
        self._stop('exception', frame, changed, exc_info[0].__name__)

    def run(self, func, *args, **kwargs):
        """Trace func(*args) from its call on; returns its result."""
        self.files.add(code_file(func))
        enabled = gc.isenabled()
        gc.disable()
        try:
            tracer.start_trace(NO_FRAMES, NO_FRAMES); return func(*args, **kwargs)
        finally:
            tracer.stop_trace()
            if enabled:
                gc.enable()


class TracerTestCase(unittest.TestCase):
    def tearDown(self):
        try:
            tracer.stop_trace()
            tracer.destroy()
        except RuntimeError:
            pass

    def session(self, **kwargs):
        return Session(**kwargs)

    def assertRows(self, expected, actual):
        if list(expected) != list(actual):
            diff = '\n'.join(difflib.ndiff([repr(r) for r in expected],
                                           [repr(r) for r in actual]))
            self.fail('stops differ (- expected, + actual):\n' + diff)

    def check_program(self, program, **kwargs):
        """Run program, whose .stops lists ((event, offset, name), answer)
        rows, and compare the stops with them."""
        session = self.session(**kwargs)
        session.answers = [answer for _, answer in program.stops]
        session.run(program)
        self.assertRows([row for row, _ in program.stops], session.rows)
        return session


def run_python(source, cwd=None, env=None, args=()):
    """Run source in a fresh interpreter with the module importable as
    `tracer`.  Returns (exit status, stdout, stderr)."""
    prelude = ('import sys\nsys.path.insert(0, %r)\nimport %s as tracer\n'
               % (MODULE_DIR, MODULE_NAME))
    # The program lives in cwd, or else in a fresh directory of its own.
    own_dir = tempfile.mkdtemp(prefix='stepcore-run-') if cwd is None else None
    handle, path = tempfile.mkstemp(suffix='.py', dir=cwd or own_dir)
    with os.fdopen(handle, 'w') as out:
        out.write(prelude + textwrap.dedent(source))
    try:
        proc = subprocess.Popen([sys.executable, '-B', path] + list(args),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                cwd=cwd, env=env)
        stdout, stderr = proc.communicate()
        return proc.returncode, stdout, stderr
    finally:
        os.unlink(path)
        if own_dir is not None:
            shutil.rmtree(own_dir, ignore_errors=True)


def write_files(directory, files):
    """Write {relative name: source} under directory; returns full names."""
    paths = {}
    for name, source in files.items():
        path = os.path.join(directory, name)
        if not os.path.isdir(os.path.dirname(path)):
            os.makedirs(os.path.dirname(path))
        with open(path, 'w') as out:
            out.write(textwrap.dedent(source))
        paths[name] = path
    return paths


def main():
    unittest.main(testRunner=unittest.TextTestRunner(verbosity=2))

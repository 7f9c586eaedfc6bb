# pythons: 2.6+
"""The import hook, import callback, load and reload reports and module
scans.  Each case runs in a fresh interpreter, since the hook replaces
__import__ in its builtins."""
import os
import shutil
import tempfile
import textwrap
import unittest

from harness import run_python, write_files, main

PACKAGE = {
    'pkg/__init__.py': 'VALUE = 1\n',
    'pkg/sub.py': 'import sys\nLOADED_TRACING = "tracer" in sys.modules and sys.modules["tracer"].get_tracing()\n',
    'plain.py': 'X = 1\n',
    'other.py': 'Y = 2\n',
}

PRELUDE = '''
import os, sys
sys.path.insert(0, os.getcwd())
sys.modules['tracer'] = tracer
def f(*a): pass
handed = []
def import_cb(module):
    handed.append(module.__name__)
def start(use_hook=1, import_cb=import_cb, synonyms=1):
    tracer.init(0, 0, use_hook, 0, synonyms, f, f, f, f, f, import_cb, __builtins__.__import__)
    tracer.continue_run()
    tracer.start_trace(0, 1 << 20)
def host(name):
    if name[1:3] == ':\\\\':
        return name[2:].replace('\\\\', '/')
    return name
def rel(names):
    return [os.path.relpath(host(n), os.getcwd()) for n in names]
'''


class ImportTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix='stepcore-imports-'))
        write_files(self.dir, PACKAGE)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_case(self, source, expected):
        status, out, err = run_python(PRELUDE + textwrap.dedent(source), cwd=self.dir)
        self.assertEqual((0, expected), (status, out), err)
        return err


class ImportHookTests(ImportTestCase):
    def test_dotted_import_hands_top_package_and_reports_submodule(self):
        self.run_case('''
        start()
        tracer.get_new_imports()
        del handed[:]
        import pkg.sub
        print handed
        print rel(tracer.get_new_imports())
        print tracer.get_new_imports()
        ''', "['sys', 'pkg']\n['pkg/__init__.py', 'pkg/sub.py']\n[]\n")
        # pkg.sub imports sys while it loads; the outer import hands pkg.

    def test_reload_is_reported_again(self):
        # Once until the list is read, then again.
        self.run_case('''
        start()
        tracer.get_new_imports()
        import plain
        reload(plain)
        print rel(tracer.get_new_imports())
        reload(plain)
        reload(plain)
        print rel(tracer.get_new_imports())
        reload(plain)
        tracer.reset()                  # empties the list unread
        tracer.start_trace(0, 1 << 20)
        reload(plain)
        print rel(tracer.get_new_imports())
        ''', "['plain.py']\n['plain.py']\n['plain.py']\n")

    def test_unread_list_grows_with_files_not_executions(self):
        # A million executions of module code with the list unread: each
        # file is listed once, and memory stays put (an entry per
        # execution would take tens of megabytes).
        self.run_case('''
        import resource
        def memory():
            return int(open('/proc/self/statm').read().split()[1]) * resource.getpagesize()
        names = [os.path.abspath(n) for n in ('plain.py', 'other.py')]
        codes = [compile('X = 1\\n', name, 'exec') for name in names]
        def run(count):
            for i in xrange(count):
                exec codes[i & 1] in {'__file__': names[i & 1], '__name__': 'm'}
        start()
        tracer.get_new_imports()
        run(1000)
        before = memory()
        run(1000000)
        growth = memory() - before
        print rel(tracer.get_new_imports()), growth < 4 << 20 or growth
        run(10)
        print rel(tracer.get_new_imports())
        ''', "['plain.py', 'other.py'] True\n['plain.py', 'other.py']\n")

    def test_import_inside_import_cb_does_not_reenter(self):
        self.run_case('''
        calls = []
        def cb(module):
            calls.append(module.__name__)
            import other
        start(import_cb=cb)
        del calls[:]
        import plain
        print calls, 'other' in sys.modules
        ''', "['plain'] True\n")

    def test_failing_import_cb_keeps_the_import(self):
        err = self.run_case('''
        def cb(module):
            raise KeyError('cb failed')
        start(import_cb=cb)
        import plain
        print plain.X
        ''', "1\n")
        self.assertIn('cb failed', err)

    def test_failed_import_propagates(self):
        self.run_case('''
        start()
        try:
            import no_such_module
        except ImportError as e:
            print 'ImportError'
        ''', "ImportError\n")

    def test_hook_rearms_tracing_after_settrace_none(self):
        self.run_case('''
        start()
        sys.settrace(None)
        print tracer.get_tracing(), sys.gettrace()
        import pkg.sub
        print pkg.sub.LOADED_TRACING, 'pkg/sub.py' in rel(tracer.get_new_imports())
        ''', "1 None\n1 True\n")

    def test_no_rearm_after_stop_trace(self):
        self.run_case('''
        start()
        tracer.stop_trace()
        import pkg.sub
        print tracer.get_tracing()
        ''', "0\n")

    def test_hook_equal_to_default_is_refused(self):
        self.run_case('''
        start()
        hook = __builtins__.__import__
        print hook is tracer.import_hook
        try:
            tracer.init(0, 0, 1, 0, 1, f, f, f, f, f, None, hook)
        except AssertionError as e:
            print e
        print tracer.get_tracing()
        ''', "True\nThe default import hook cannot be equal to our import hook\n0\n")

    def test_keywords_reach_the_default_import_unchanged(self):
        # 2.7's codec search imports with fromlist and level by name.
        self.run_case('''
        original = __builtins__.__import__
        start()
        print 'abc'.encode('hex'), 'encodings.hex_codec' in sys.modules
        calls = []
        def recording_import(*args, **kwargs):
            calls.append((args[:1] + args[2:], sorted(kwargs.items())))
            return original(*args, **kwargs)
        tracer.init(0, 0, 0, 0, 1, f, f, f, f, f, None, recording_import)
        mod = tracer.import_hook('os.path', fromlist=['join'], level=-1)
        print mod.__name__, calls
        del calls[:]
        print tracer.import_hook('pkg', globals(), None, ['VALUE'], 0).VALUE, calls
        try:
            tracer.import_hook('plain', nosuch=1)
        except TypeError as e:
            print 'TypeError'
        ''', "616263 True\n"
            "posixpath [(('os.path',), [('fromlist', ['join']), ('level', -1)])]\n"
            "1 [(('pkg', None, ['VALUE'], 0), [])]\n"
            "TypeError\n")

    def test_second_init_keeps_forwarding_to_the_real_import(self):
        # The debugger passes __builtins__['__import__'], which after the
        # first init is the hook itself.
        for use_hook in (1, 0):
            self.run_case('''
            start()
            hook = __builtins__.__import__
            try:
                tracer.init(0, 0, %d, 0, 1, f, f, f, f, f, import_cb, hook)
                print 'accepted'
            except AssertionError as e:
                print e
            del handed[:]
            import plain
            print plain.X, handed, __builtins__.__import__ is hook
            ''' % use_hook,
                ("The default import hook cannot be equal to our import hook\n"
                 if use_hook else "accepted\n") + "1 ['plain'] True\n")

    def test_comparison_that_raises_fails_init(self):
        self.run_case('''
        original = __builtins__.__import__
        class Import(object):
            def __call__(self, *args, **kwargs):
                return original(*args, **kwargs)
            def __eq__(self, other):
                raise ValueError('no comparison')
        try:
            tracer.init(0, 0, 1, 0, 1, f, f, f, f, f, None, Import())
            print 'accepted'
        except ValueError as e:
            print e
        print __builtins__.__import__ is original
        start()
        import plain
        print plain.X, __builtins__.__import__ is tracer.import_hook
        ''', "no comparison\nTrue\n1 True\n")

    def test_reset_and_destroy_leave_hook_installed(self):
        self.run_case('''
        start()
        tracer.reset()
        tracer.destroy()
        print __builtins__.__import__ is tracer.import_hook
        import plain
        print plain.X
        ''', "True\n1\n")

    def test_no_hook_without_use_import_hook(self):
        self.run_case('''
        original = __builtins__.__import__
        start(use_hook=0)
        print __builtins__.__import__ is original
        ''', "True\n")


class ModuleScanTests(ImportTestCase):
    def test_connect_scan_lists_loaded_files_in_module_order(self):
        self.run_case('''
        start()
        tracer.get_new_imports()
        import plain
        tracer.connect_module_scan()
        names = tracer.get_new_imports()
        expected = []
        for m in sys.modules.values():
            if m is not None and getattr(m, '__file__', None):
                name = m.__file__
                if name.endswith(('.pyc', '.pyo')):
                    name = name[:-1]
                expected.append(os.path.abspath(name))
        print rel(names[:1]), [host(n) for n in names[1:]] == expected
        ''', "['plain.py'] True\n")

    def test_register_module(self):
        self.run_case('''
        start()
        import plain
        print rel([tracer.register_module(plain)]), tracer.register_module(sys)
        del handed[:]
        tracer.register_module(plain)
        print handed
        ''', "['plain.py'] None\n['plain']\n")

    def test_initial_scan_calls_import_cb_for_loaded_modules(self):
        self.run_case('''
        import plain
        start()
        print 'plain' in handed, 'sys' in handed
        ''', "True True\n")


if __name__ == '__main__':
    main()

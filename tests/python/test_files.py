# pythons: 2.6+
"""File names of frames and the code-object path table: which name a code
object is recorded under, and that recorded names outlive __file__
changes, while dead code objects leave the table."""
import os
import resource
import shutil
import sys
import tempfile
import types
import unittest

from harness import tracer, TracerTestCase, Session, NO_FRAMES, write_files, host, main


def frame_file(frame):
    """get_frame_file as a host path."""
    return host(tracer.get_frame_file(frame))


def frame_of(func, *args):
    """Call func and return the frame it ran in."""
    holder = []
    def grab():
        holder.append(sys._getframe(1))
    func(grab, *args)
    return holder[0]


class FileNameTestCase(TracerTestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix='stepcore-files-'))
        sys.path.insert(0, self.dir)
        self.added = []

    def tearDown(self):
        TracerTestCase.tearDown(self)
        sys.path.remove(self.dir)
        for name in self.added:
            sys.modules.pop(name, None)
        shutil.rmtree(self.dir)

    def traced(self, func, *args):
        """Run func(*args) with tracing on and no stops."""
        Session(optimize_nobps=0)
        tracer.continue_run()
        tracer.start_trace(NO_FRAMES, NO_FRAMES); result = func(*args)
        tracer.stop_trace()
        return result

    def module(self, name, source, traced=True):
        write_files(self.dir, {name + '.py': source})
        self.added.append(name)
        if traced:
            return self.traced(__import__, name)
        return __import__(name)


NESTED = '''
def outer(grab):
    def inner(grab):
        grab()
    inner(grab)
    (lambda grab: grab())(grab)
    return inner
class New(object):
    def method(self, grab):
        grab()
class Old:
    def method(self, grab):
        grab()
'''


class PathTableTests(FileNameTestCase):
    def test_nested_code_is_recorded_with_module_code(self):
        m = self.module('nested_m', NESTED)
        path = os.path.join(self.dir, 'nested_m.py')
        m.__file__ = '/elsewhere/renamed.py'
        inner = frame_of(m.outer(lambda: None))
        new_method = frame_of(m.New().method)
        old_method = frame_of(m.Old().method)
        for frame in (inner, new_method, old_method):
            self.assertEqual(path, frame_file(frame), frame.f_code.co_name)

    def test_lambda_is_recorded_with_outer_function(self):
        m = self.module('lambda_m', NESTED)
        lambdas = []
        m.outer(lambda: lambdas.append(sys._getframe(1)))
        m.__file__ = '/elsewhere/renamed.py'
        self.assertEqual(os.path.join(self.dir, 'lambda_m.py'), frame_file(lambdas[1]))

    def test_unrecorded_frame_follows_file_global(self):
        m = self.module('plain_m', NESTED, traced=False)
        Session()
        m.__file__ = os.path.join(self.dir, 'renamed.pyc')
        frame = frame_of(m.New().method)
        self.assertEqual(os.path.join(self.dir, 'renamed.py'), frame_file(frame))

    def test_registration_skips_functions_of_other_modules(self):
        a = self.module('owner_a', 'def f(grab):\n    grab()\n', traced=False)
        b = self.module('importer_b', 'from owner_a import f\ndef g(grab):\n    grab()\n', traced=False)
        Session()
        self.assertEqual(os.path.join(self.dir, 'importer_b.py'), host(tracer.register_module(b)))
        a.__file__ = '/elsewhere/a.py'
        b.__file__ = '/elsewhere/b.py'
        self.assertEqual('/elsewhere/a.py', frame_file(frame_of(b.f)))
        self.assertEqual(os.path.join(self.dir, 'importer_b.py'), frame_file(frame_of(b.g)))

    def test_registration_walks_classic_classes_not_new_style(self):
        m = self.module('walk_m', NESTED, traced=False)
        Session()
        tracer.register_module(m)
        m.__file__ = '/elsewhere/walk.py'
        path = os.path.join(self.dir, 'walk_m.py')
        self.assertEqual(path, frame_file(frame_of(m.Old().method)))
        self.assertEqual('/elsewhere/walk.py', frame_file(frame_of(m.New().method)))

    def test_classic_classes_are_walked_eight_levels_deep(self):
        lines = []
        for level in range(1, 11):
            pad = '    ' * (level - 1)
            lines.append('%sclass L%d:' % (pad, level))
            lines.append('%s    def method(self, grab):' % pad)
            lines.append('%s        grab()' % pad)
        m = self.module('deep_m', '\n'.join(lines) + '\n', traced=False)
        Session()
        tracer.register_module(m)
        m.__file__ = '/elsewhere/deep.py'
        cls = m
        names = []
        for level in range(1, 11):
            cls = getattr(cls, 'L%d' % level)
            names.append(frame_file(frame_of(cls().method)))
        path = os.path.join(self.dir, 'deep_m.py')
        self.assertEqual([path] * 8 + ['/elsewhere/deep.py'] * 2, names)

    def test_recorded_name_outlives_file_change(self):
        m = self.module('keep_m', 'def f(grab):\n    grab()\n', traced=False)
        frames = []
        self.traced(m.f, lambda: frames.append(sys._getframe(1)))
        frame = frames[0]
        m.__file__ = '/elsewhere/keep.py'
        self.assertEqual(os.path.join(self.dir, 'keep_m.py'), frame_file(frame))


class UserFileNameTests(FileNameTestCase):
    def frame_file(self, file_value, co_filename='<string>'):
        namespace = {'__file__': file_value} if file_value is not None else {}
        code = compile('frame = __import__("sys")._getframe()', co_filename, 'exec')
        exec code in namespace
        return frame_file(namespace['frame'])

    def test_compiled_suffixes_fold_to_source(self):
        Session()
        self.assertEqual('/a/b.py', self.frame_file('/a/b.pyc'))
        self.assertEqual('/a/b.py', self.frame_file('/a/b.pyo'))

    def test_other_final_letters_stay(self):
        Session()
        self.assertEqual('/usr/local/bin/repo', self.frame_file('/usr/local/bin/repo'))
        self.assertEqual('/a/Makefile.doc', self.frame_file('/a/Makefile.doc'))

    def test_falls_back_to_co_filename(self):
        Session()
        self.assertEqual('/c/code.py', self.frame_file(None, '/c/code.py'))
        self.assertEqual('/c/code.py', self.frame_file(u'/a/unicode.py', '/c/code.py'))

    def test_no_source_gives_absolute_pseudo_name(self):
        Session()
        for name in ('<string>', '<freeze>', '<lambda>'):
            self.assertEqual(os.path.join(os.getcwd(), name), self.frame_file(None, name))

    def test_overlong_file_name(self):
        Session()
        self.assertEqual(os.path.join(os.getcwd(), '<string>'), self.frame_file('/' + 'x' * 32000))
        exact = '/' + 'y' * 31999
        self.assertEqual(exact, self.frame_file(exact))

    def test_name_ends_at_a_nul_character(self):
        Session()
        self.assertEqual('/a/b.py', self.frame_file('/a/b.pyc\0tail'))
        self.assertEqual('/a/b.py', self.frame_file('/a/b.py\0' + 'x' * 40000))
        code = compile('frame = __import__("sys")._getframe()', '<string>', 'exec')
        code = types.CodeType(code.co_argcount, code.co_nlocals, code.co_stacksize, code.co_flags,
                              code.co_code, code.co_consts, code.co_names, code.co_varnames,
                              '/c/code.pyo\0', code.co_name, code.co_firstlineno, code.co_lnotab)
        namespace = {}
        exec code in namespace
        self.assertEqual('/c/code.py', frame_file(namespace['frame']))

    def test_get_frame_file_requires_a_frame(self):
        Session()
        self.assertRaises(TypeError, tracer.get_frame_file, 'frame')

    def test_register_module_without_file(self):
        Session()
        self.assertEqual(None, tracer.register_module(sys))


class Bytecode(str):
    """A bytecode string that notes its tag in freed when it is freed."""
    freed = []

    def __del__(self):
        Bytecode.freed.append(self.tag)


class SweepTests(FileNameTestCase):
    def churn(self, count, filename, tag=None):
        """Make, call and drop count code objects of file filename (% the
        number of the object modulo 7), each a fresh table key."""
        template = (lambda: None).func_code
        for i in xrange(count):
            bytecode = Bytecode(template.co_code)
            bytecode.tag = tag
            code = types.CodeType(0, 0, 1, template.co_flags, bytecode, (None,), (), (),
                                  filename % (i % 7) if '%' in filename else filename, 'f', 1, '')
            types.FunctionType(code, {})()

    def test_dead_code_objects_leave_the_table(self):
        # The table holds the bytecode string of each code object it has
        # met (never the code object), and once the code object is gone it
        # drops the entry and the string, a few buckets on each new entry:
        # for code of a file, and for code of no file (kept under the name
        # its first frame gave it).  Live code stays recorded.  One init
        # throughout: init empties the table.
        freed = Bytecode.freed
        self.churn(10, '/churn/f%d.py', 'untraced')
        self.assertEqual(10, freed.count('untraced'))       # freed at once
        namespace = {'__file__': '/churn/kept.py'}
        exec compile('def kept(grab):\n    grab()\n', '/churn/kept.py', 'exec') in namespace
        kept = namespace['kept']
        Session()
        tracer.continue_run()
        def traced(func, *args):
            tracer.start_trace(NO_FRAMES, NO_FRAMES); func(*args)
            tracer.stop_trace()
        traced(kept, lambda: None)
        for filename in ('/churn/f%d.py', '<string>'):
            traced(self.churn, 1, filename, 'one')
            self.assertEqual(0, freed.count('one'), filename)     # the table holds it
            traced(self.churn, 20000, filename, filename)
            self.assertEqual(1, freed.count('one'), filename)
            self.assertLess(20000 - freed.count(filename), 10000, filename)
            del freed[:]
        namespace['__file__'] = '/elsewhere/now.py'
        self.assertEqual('/churn/kept.py', frame_file(frame_of(kept)))

    @unittest.skipIf('libasan' in os.environ.get('LD_PRELOAD', ''),
                     'AddressSanitizer keeps freed memory in quarantine')
    def test_dropped_entries_give_their_memory_back(self):
        self.traced(self.churn, 50000, '/churn/f%d.py')
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        self.traced(self.churn, 250000, '/churn/f%d.py')
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        # Kept entries would cost well over 100 bytes each: 25 MB here.
        self.assertLess(grown, 8 * 1024)


if __name__ == '__main__':
    main()

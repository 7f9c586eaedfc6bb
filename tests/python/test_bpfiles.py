"""Which breakpoints the code of a file meets is worked out once per file
and kept until file identity changes.  These programs change it between
runs and in the middle of one -- a breakpoint added or removed, a module
imported, a file linked or renamed -- and compare the stops with what the
rules give.  Many breakpoints on one line number, in many files or in
one, and code that started before tracing did, are here too."""
import os
import shutil
import sys
import tempfile
import time
import unittest

from harness import (tracer, TracerTestCase, Session, NO_FRAMES, write_files,
                     native, WINDOWS_BUILD, main)

PROG = '''\
def work(n):
    total = 0
    for i in range(n):
        total += i
    return total

def twice():
    return work(1) + work(2)
'''
# Lines of PROG, and the stops rows' offsets from work's first line.
TOTAL_SET, TOTAL_ADD = 2, 4
ROW_SET, ROW_ADD = ('line', 1, 'work'), ('line', 3, 'work')

# A module of the same shape, for the imports.
MOD = PROG

# The answers of a missing file are kept for about this long (the same-file
# test trusts a failed look-up for less).
MISSING_FILE_SECONDS = 3.2


class FileMatchTestCase(TracerTestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix='stepcore-bpfiles-'))
        self.paths = write_files(self.dir, {'prog.py': PROG, 'other.py': PROG})
        self.prog = self.load('prog.py')
        self.saved_path = list(sys.path)

    def tearDown(self):
        TracerTestCase.tearDown(self)
        sys.path[:] = self.saved_path
        for name in ('mod', 'linked'):
            sys.modules.pop(name, None)
        shutil.rmtree(self.dir)

    def load(self, name, path=None):
        """Run a file's code as its module would, without importing it."""
        path = path or os.path.join(self.dir, name)
        namespace = {'__name__': name[:-3], '__file__': path}
        exec compile(open(path).read(), path, 'exec') in namespace
        return namespace

    def session(self, **kwargs):
        files = [os.path.join(self.dir, name) for name in os.listdir(self.dir) if name.endswith('.py')]
        session = Session(files=files, **kwargs)
        tracer.continue_run()
        return session

    def name(self, filename):
        return native(os.path.join(self.dir, filename))


class CachedAnswerTests(FileMatchTestCase):
    def test_breakpoint_added_after_a_miss(self):
        session = self.session()
        # The line number has a breakpoint, in another file: work misses.
        tracer.set_break(self.name('other.py'), TOTAL_ADD, 1, 0, None, 0)
        self.assertEqual(3, session.run(self.prog['work'], 3))
        self.assertEqual([], session.rows)
        tracer.set_break(self.name('prog.py'), TOTAL_ADD, 1, 0, None, 0)
        session.run(self.prog['work'], 2)
        self.assertRows([ROW_ADD] * 2, session.rows)

    def test_breakpoint_added_by_a_stop_in_the_same_run(self):
        session = self.session()
        tracer.set_break(self.name('other.py'), TOTAL_ADD, 1, 0, None, 0)
        prog = self.name('prog.py')
        tracer.set_break(prog, TOTAL_SET, 1, 0, None, 0)
        # work(1) misses on its add line before the stop in work(2) adds
        # the breakpoint there.
        def add(session, frame):
            if frame.f_locals['n'] == 2:
                tracer.set_break(prog, TOTAL_ADD, 1, 0, None, 0)
            tracer.continue_run()
        session.answers = [add, add]
        session.run(self.prog['twice'])
        self.assertRows([ROW_SET, ROW_SET, ROW_ADD, ROW_ADD], session.rows)

    def test_breakpoint_removed(self):
        session = self.session()
        prog = self.name('prog.py')
        tracer.set_break(self.name('other.py'), TOTAL_ADD, 1, 0, None, 0)
        tracer.set_break(prog, TOTAL_ADD, 1, 0, None, 0)
        session.run(self.prog['work'], 2)
        self.assertRows([ROW_ADD] * 2, session.rows)
        tracer.clear_breaks(prog, TOTAL_ADD)
        session.run(self.prog['work'], 2)
        self.assertRows([ROW_ADD] * 2, session.rows)
        # Removed at its first stop: no second one.
        tracer.set_break(prog, TOTAL_ADD, 1, 0, None, 0)
        session.answers = [lambda s, f: (tracer.clear_breaks(prog, TOTAL_ADD), tracer.continue_run())]
        session.run(self.prog['work'], 3)
        self.assertRows([ROW_ADD] * 3, session.rows)
        self.assertEqual(1, len(tracer.get_breaks(self.name('other.py'), TOTAL_ADD)))

    def test_module_imported_after_a_miss(self):
        write_files(self.dir, {'mod.py': MOD})
        sys.path.insert(0, self.dir)
        session = self.session(use_import_hook=1)
        # mod.py waits for its module; prog's code misses on the line.
        tracer.set_break(self.name('mod.py'), TOTAL_ADD, 1, 0, None, 0)
        def run_both():
            first = self.prog['work'](2)
            mod = __import__('mod')
            return first + mod.work(2) + self.prog['work'](2)
        self.prog['run_both'] = run_both
        session.run(run_both)
        self.assertRows([ROW_ADD] * 2, session.rows)
        self.assertEqual([(1, 1, 0, None, 0, 2)], tracer.get_breaks(self.name('mod.py'), TOTAL_ADD))

    @unittest.skipIf(WINDOWS_BUILD, 'Windows names a file by its short name: a link is another file')
    def test_file_linked_after_a_miss(self):
        link = os.path.join(self.dir, 'alias.py')
        session = self.session()
        tracer.set_break(link, TOTAL_ADD, 1, 0, None, 0)
        session.run(self.prog['work'], 2)
        self.assertEqual([], session.rows)
        os.symlink(self.paths['prog.py'], link)
        # Until the missing name is looked up again, it stays missing.
        session.run(self.prog['work'], 2)
        self.assertEqual([], session.rows)
        time.sleep(MISSING_FILE_SECONDS)
        session.run(self.prog['work'], 2)
        self.assertRows([ROW_ADD] * 2, session.rows)

    @unittest.skipIf(WINDOWS_BUILD, 'Windows names a file by its short name: a renamed file is another')
    def test_file_renamed_after_a_miss(self):
        old = os.path.join(self.dir, 'old.py')
        new = os.path.join(self.dir, 'new.py')
        write_files(self.dir, {'old.py': PROG})
        code = self.load('old.py')
        session = self.session()
        tracer.set_break(new, TOTAL_ADD, 1, 0, None, 0)
        session.run(code['work'], 2)
        self.assertEqual([], session.rows)
        # The code ran from old.py, which is new.py now.
        os.rename(old, new)
        time.sleep(MISSING_FILE_SECONDS)
        session.run(code['work'], 2)
        self.assertRows([ROW_ADD] * 2, session.rows)

    def test_reset_forgets_the_answers(self):
        session = self.session()
        tracer.set_break(self.name('prog.py'), TOTAL_ADD, 1, 0, None, 0)
        session.run(self.prog['work'], 1)
        tracer.reset()
        tracer.continue_run()
        session.run(self.prog['work'], 2)
        self.assertRows([ROW_ADD], session.rows)
        tracer.set_break(self.name('other.py'), TOTAL_ADD, 1, 0, None, 0)
        session.run(self.prog['work'], 2)
        self.assertRows([ROW_ADD], session.rows)


class ManyBreakpointsTests(FileMatchTestCase):
    def test_one_line_number_in_many_files(self):
        names = ['f%02d.py' % i for i in range(40)]
        write_files(self.dir, dict((name, PROG) for name in names))
        session = self.session()
        prog = self.name('prog.py')
        for name in names[:20]:
            tracer.set_break(self.name(name), TOTAL_ADD, 1, 0, None, 0)
        mine = tracer.set_break(prog, TOTAL_ADD, 1, 0, None, 1)
        for name in names[20:]:
            tracer.set_break(self.name(name), TOTAL_ADD, 1, 0, 'undefined_name', 0)
        session.run(self.prog['work'], 4)
        # The ignore count passes over the first hit; the other files'
        # breakpoints (one with a failing condition) count nothing.
        self.assertRows([ROW_ADD] * 3, session.rows)
        self.assertEqual([(mine, 1, 0, None, 0, 4)], tracer.get_breaks(prog, TOTAL_ADD))
        for name in names:
            self.assertEqual(0, tracer.get_breaks(self.name(name), TOTAL_ADD)[0][5], name)

    def test_many_breakpoints_on_one_line_of_one_file(self):
        session = self.session()
        prog = self.name('prog.py')
        tracer.set_break(self.name('other.py'), TOTAL_ADD, 1, 0, None, 0)
        ids = [tracer.set_break(prog, TOTAL_ADD, 1, 0, 'i %% %d == 0' % (k + 1), 0) for k in range(40)]
        session.run(self.prog['work'], 3)
        # i = 0 and 2 satisfy some condition; i = 1 only k = 0's.
        self.assertRows([ROW_ADD] * 3, session.rows)
        breaks = tracer.get_breaks(prog, TOTAL_ADD)
        self.assertEqual(sorted(ids, reverse=True), [row[0] for row in breaks])
        self.assertEqual([3] * 40, [row[5] for row in breaks])
        # Every hit is reported, the one counted last (the oldest) first.
        self.assertEqual(sorted(ids), [row[2] for row in session.reports[1][1]])

    def test_conditions_that_clear_the_line_in_a_long_walk(self):
        session = self.session()
        prog = self.name('prog.py')
        self.prog['clear'] = lambda: tracer.clear_breaks(prog, TOTAL_ADD)
        first = [tracer.set_break(prog, TOTAL_ADD, 1, 0, None, 0) for _ in range(20)]
        tracer.set_break(prog, TOTAL_ADD, 1, 0, 'clear()', 0)
        later = [tracer.set_break(prog, TOTAL_ADD, 1, 0, None, 0) for _ in range(20)]
        session.run(self.prog['work'], 2)
        # The newest twenty stop; the condition clears the line, so the
        # oldest twenty are gone before they are reached and the report,
        # which leaves cleared breakpoints out, is empty.
        self.assertRows([ROW_ADD], session.rows)
        self.assertEqual(([], []), session.reports[0])
        self.assertEqual([], tracer.get_breaks(prog, TOTAL_ADD))
        self.assertTrue(max(first) < min(later))


class UnrecordedCodeTests(FileMatchTestCase):
    def test_code_running_before_tracing_meets_its_breakpoints(self):
        source = ('def starts_tracing(n):\n'
                  '    tracer.start_trace(1 << 20, 1 << 20)\n'
                  '    total = 0\n'
                  '    for i in range(n):\n'
                  '        total += i\n'
                  '    tracer.stop_trace()\n'
                  '    return total\n')
        path = write_files(self.dir, {'starts.py': source})['starts.py']
        code = self.load('starts.py')
        code['tracer'] = tracer
        session = self.session()
        tracer.set_break(native(path), 5, 1, 0, None, 0)
        tracer.set_break(self.name('other.py'), 5, 1, 0, None, 0)
        self.assertEqual(3, code['starts_tracing'](3))
        self.assertRows([('line', 4, 'starts_tracing')] * 3, session.rows)


if __name__ == '__main__':
    main()

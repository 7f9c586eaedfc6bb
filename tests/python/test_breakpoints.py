# pythons: 2.6+
"""Breakpoints: the commands on the table, stops with conditions, hit and
ignore counts and temporary breakpoints, binding to module files, and the
change reports.  Stops of single breakpoints are checked against the
standard library's bdb, whose counting rules are the same."""
import bdb
import ctypes
import os
import shutil
import sys
import tempfile
import unittest

from harness import (tracer, TracerTestCase, Session, NO_FRAMES, write_files,
                     run_python, native, WINDOWS_BUILD, main)

PROGRAM = '''\
def work(n):
    total = 0
    for i in range(n):
        total += i
        if i % 3 == 0:
            total -= 1
    return total

def helper(x):
    y = x * 2
    return y

def main():
    s = 0
    for k in range(6):
        s += helper(k)
        s += work(k)
    return s
'''
# Line numbers of PROGRAM.
TOTAL_ADD, TOTAL_SUB, RETURN_TOTAL, Y_LINE, RETURN_Y, S_HELPER, S_WORK = 4, 6, 7, 10, 11, 16, 17

OTHER = '''\
def work(n):
    total = 0
    for i in range(n):
        total += i
    return total
'''


class BreakpointTestCase(TracerTestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix='stepcore-bps-'))
        self.paths = write_files(self.dir, {'prog.py': PROGRAM, 'other.py': OTHER})
        self.file = self.paths['prog.py']
        self.prog = self.load('prog')

    def tearDown(self):
        TracerTestCase.tearDown(self)
        shutil.rmtree(self.dir)

    def load(self, name):
        namespace = {'__name__': name, '__file__': self.paths[name + '.py'], 'tracer': tracer}
        exec compile(open(self.paths[name + '.py']).read(), self.paths[name + '.py'], 'exec') in namespace
        return namespace

    def session(self, **kwargs):
        session = Session(files=self.paths.values(), **kwargs)
        tracer.continue_run()
        return session

    def run_main(self, session, func='main', *args):
        return session.run(self.prog[func], *args)

    def stops(self, session):
        return [(row[0], row[1] + self.prog[row[2]].func_code.co_firstlineno, row[2])
                for row in session.rows]


# The thread state's pending exception: three object pointers after the
# frame pointer, three ints and four pointers (the same in every 2.x).
_POINTER = ctypes.sizeof(ctypes.c_void_p)
_PENDING_OFFSET = -(-(3 * _POINTER + 3 * ctypes.sizeof(ctypes.c_int)) // _POINTER) * _POINTER + 4 * _POINTER
_thread_state = ctypes.pythonapi.PyThreadState_Get
_thread_state.restype = ctypes.c_void_p


def _state_slots(offset):
    return (ctypes.c_void_p * 3).from_address(_thread_state() + offset)


def _check_thread_state_layout():
    """The frame pointer and, three pointers after the pending exception,
    the exception being handled must be where the offsets say."""
    try:
        raise KeyError('layout')
    except KeyError:
        handled = sys.exc_info()
        assert _state_slots(2 * _POINTER)[0] == id(sys._getframe()), 'frame'
        assert list(_state_slots(_PENDING_OFFSET + 3 * _POINTER))[:2] == [id(handled[0]), id(handled[1])], 'handled'
        assert list(_state_slots(_PENDING_OFFSET)) == [None] * 3, 'pending'


def call_with_pending(exc, func, *args):
    """Call func(*args), a function of the module, with exc pending on the
    thread, as C code may call it.  ('raised', exception) when the call
    raised, ('returned', value, pending exception or None) otherwise."""
    _check_thread_state_layout()
    slots = _state_slots(_PENDING_OFFSET)
    for obj in (type(exc), exc):
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(obj))
    values = (ctypes.c_void_p * 3)(id(type(exc)), id(exc), None)
    ctypes.memmove(slots, values, ctypes.sizeof(values))
    try:
        result = func(*args)
    except Exception:
        return ('raised', sys.exc_info()[1])
    left = slots[1]
    if slots[0] is not None:
        ctypes.pythonapi.PyErr_Clear()
    return ('returned', result, left)


class Oracle(bdb.Bdb):
    """bdb continuing from breakpoint to breakpoint."""

    def __init__(self):
        bdb.Bdb.__init__(self)
        self.rows = []
        self.first = True

    def user_line(self, frame):
        if self.first:
            self.first = False      # the initial step stop of runcall
        else:
            self.rows.append(('line', frame.f_lineno, frame.f_code.co_name))
        self.set_continue()

    def user_return(self, frame, value):
        self.set_continue()

    def user_exception(self, frame, info):
        self.set_continue()

    def do_clear(self, number):
        self.clear_bpbynumber(number)


class CommandTests(BreakpointTestCase):
    def test_set_break_makes_a_new_record_each_time(self):
        self.session()
        self.assertEqual(1, tracer.set_break(self.file, 4, 1, 0, None, 0))
        self.assertEqual(2, tracer.set_break(self.file, 4, 0, 1, 'i > 2', 3))
        self.assertEqual([(2, 0, 1, 'i > 2', 3, 0), (1, 1, 0, None, 0, 0)],
                         tracer.get_breaks(self.file, 4))

    def test_names_are_compared_exactly(self):
        self.session()
        tracer.set_break('/a/Prog.py', 4, 1, 0, None, 0)
        self.assertEqual([], tracer.get_breaks('/a/prog.py', 4))
        tracer.clear_breaks('/a/prog.py', 4)
        self.assertEqual(1, len(tracer.get_breaks('/a/Prog.py', 4)))

    def test_two_files_share_a_line(self):
        # prog.py and other.py both have code on line TOTAL_ADD: one line
        # entry holds the records of both files, and clearing one file's
        # leaves the other's.  With both cleared no breakpoint is left, so
        # continue_run switches tracing off (optimize_nobps).
        session = self.session(optimize_nobps=1)
        other = self.load('other')
        tracer.set_break(self.file, TOTAL_ADD, 1, 0, None, 0)
        theirs = tracer.set_break(self.paths['other.py'], TOTAL_ADD, 1, 0, None, 0)
        tracer.clear_breaks(self.file, TOTAL_ADD)
        self.assertEqual([], tracer.get_breaks(self.file, TOTAL_ADD))
        self.assertEqual([(theirs, 1, 0, None, 0, 0)], tracer.get_breaks(self.paths['other.py'], TOTAL_ADD))
        self.assertEqual(4, session.run(self.prog['work'], 4))
        self.assertEqual([], session.rows)
        self.assertEqual(6, session.run(other['work'], 4))
        self.assertEqual([('line', TOTAL_ADD - 1, 'work')] * 4, session.rows)
        self.assertEqual(4, tracer.get_breaks(self.paths['other.py'], TOTAL_ADD)[0][5])

        def tracing_after_continue_run():
            tracer.start_trace(NO_FRAMES, NO_FRAMES)
            tracer.continue_run()
            tracing = tracer.get_tracing()
            tracer.stop_trace()
            return tracing
        self.assertEqual(1, tracing_after_continue_run())
        tracer.clear_breaks(self.paths['other.py'], TOTAL_ADD)
        self.assertEqual([], tracer.get_breaks(self.paths['other.py'], TOTAL_ADD))
        self.assertEqual(0, tracing_after_continue_run())

    def test_ids_are_not_reused_until_reset(self):
        self.session()
        tracer.set_break('a.py', 1, 1, 0, None, 0)
        tracer.set_break('a.py', 2, 1, 0, None, 0)
        tracer.clear_all_breaks('any', 'arguments')
        self.assertEqual(3, tracer.set_break('a.py', 1, 1, 0, None, 0))
        tracer.reset()
        self.assertEqual(1, tracer.set_break('a.py', 1, 1, 0, None, 0))

    def test_get_file_breaks(self):
        self.session()
        tracer.set_break('a.py', 1, 1, 0, None, 0)
        tracer.set_break('a.py', 30, 0, 0, 'x', 2)
        tracer.set_break('b.py', 1, 1, 0, None, 0)
        self.assertEqual([(1, 1, 1, 0, None, 0, 0), (30, 2, 0, 0, 'x', 2, 0)],
                         sorted(tracer.get_file_breaks('a.py')))
        self.assertEqual([], tracer.get_file_breaks('c.py'))

    def test_edit_commands(self):
        self.session()
        tracer.set_break('a.py', 5, 1, 0, 'x', 0)
        tracer.ignore_breaks('a.py', 5, -3)
        tracer.enable_breaks('a.py', 5, 0)
        tracer.set_breaks_cond('a.py', 5, '')
        self.assertEqual([(1, 0, 0, None, -3, 0)], tracer.get_breaks('a.py', 5))
        tracer.set_breaks_cond('a.py', 5, 'y > 1')
        self.assertEqual([(1, 0, 0, 'y > 1', -3, 0)], tracer.get_breaks('a.py', 5))

    def test_bad_condition_type_creates_nothing(self):
        self.session()
        self.assertRaises(TypeError, tracer.set_break, 'a.py', 5, 1, 0, 12, 0)
        self.assertEqual([], tracer.get_breaks('a.py', 5))
        self.assertEqual(1, tracer.set_break('a.py', 5, 1, 0, None, 0))

    def test_set_break_rearms_tracing_once_started(self):
        Session(optimize_nobps=1)
        tracer.set_break('a.py', 5, 1, 0, None, 0)
        self.assertEqual(0, tracer.get_tracing())      # never started
        tracer.clear_all_breaks()
        tracer.start_trace(NO_FRAMES, NO_FRAMES)
        tracer.continue_run()
        self.assertEqual(0, tracer.get_tracing())
        tracer.set_break('a.py', 5, 0, 0, None, 0)
        self.assertEqual(1, tracer.get_tracing())
        tracer.clear_all_breaks()
        tracer.continue_run()
        tracer.set_break('a.py', 6, 0, 0, None, 0)
        tracer.stop_trace()
        tracer.enable_breaks('a.py', 99, 1)            # matches nothing
        self.assertEqual(0, tracer.get_tracing())
        tracer.enable_breaks('a.py', 6, 0)
        self.assertEqual(0, tracer.get_tracing())
        tracer.enable_breaks('a.py', 6, 1)
        self.assertEqual(1, tracer.get_tracing())
        tracer.stop_trace()

    def test_long_names(self):
        # A breakpoint's file name of any length is kept as given.
        self.session()
        name = '/' + 'n' * 40000
        bp = tracer.set_break(name, 3, 1, 0, None, 0)
        self.assertEqual([(bp, 1, 0, None, 0, 0)], tracer.get_breaks(name, 3))
        self.assertEqual([(3, bp, 1, 0, None, 0, 0)], tracer.get_file_breaks(name))
        tracer.destroy()

        # A module file name is registered only when shorter than 32000
        # characters: a longer one is refused, neither registered whole nor
        # cut.  Without synonyms this shows as a stop or none: code stops
        # at a breakpoint named as the registered module file that its own
        # file name finds, here the main script's name (sys.argv[0]),
        # registered when tracing starts.  The code's file is a source name
        # s; the module file name that s finds is, in the POSIX build, s
        # and "o" (its compiled name), in the Windows build s itself (the
        # registry keeps it in lower case).
        def module_file(source):
            return native(source) + ('' if WINDOWS_BUILD else 'o')
        def run(length, tail):
            """Register a module file name of length characters, module_file
            of a source name and tail; the stops in code of the source."""
            extra = len(module_file('/x.py') + tail) - len('/x.py')
            source = '/' + 'd' * (length - extra - 4) + '.py'
            registered = module_file(source) + tail
            self.assertEqual(length, len(registered))
            namespace = {}
            exec compile('def f():\n    return 1\n', source, 'exec') in namespace
            session = Session(allow_synonyms=0, files=[source])
            tracer.continue_run()
            tracer.set_break(module_file(source).lower(), 2, 1, 0, None, 0)
            saved = sys.argv[0]
            sys.argv[0] = registered
            try:
                session.run(namespace['f'])
            finally:
                sys.argv[0] = saved
            tracer.destroy()
            return session.rows
        self.assertEqual([('line', 1, 'f')], run(31999, ''))
        self.assertEqual([], run(32000, ''))
        # Cut to 31999 characters, this name would be the one that stops.
        self.assertEqual([], run(32000, 'x'))


class StopTests(BreakpointTestCase):
    def test_plain_breakpoint_counts_and_reports(self):
        session = self.session()
        bp = tracer.set_break(self.file, Y_LINE, 1, 0, None, 0)
        self.run_main(session)
        self.assertEqual([('line', Y_LINE, 'helper')] * 6, self.stops(session))
        self.assertEqual([(bp, 1, 0, None, 0, 6)], tracer.get_breaks(self.file, Y_LINE))
        self.assertEqual(([], [(self.file, Y_LINE, bp, 1, 0, None, 0, 1)]), session.reports[0])
        self.assertEqual(([], [(self.file, Y_LINE, bp, 1, 0, None, 0, 2)]), session.reports[1])

    def test_conditions(self):
        cases = [
            ('True', 6, 6), ('False', 0, 6), ('x > 3', 2, 6),
            ('undefined_name', 6, 6), ('1/0', 6, 6), ('x +', 6, 6), ('', 6, 6),
        ]
        for cond, stops, hits in cases:
            session = self.session()
            tracer.set_break(self.file, Y_LINE, 1, 0, cond, 0)
            self.run_main(session)
            self.assertEqual(stops, len(session.rows), cond)
            self.assertEqual(hits, tracer.get_breaks(self.file, Y_LINE)[0][5], cond)
            tracer.destroy()

    def test_failing_condition_consumes_nothing(self):
        session = self.session()
        bp = tracer.set_break(self.file, Y_LINE, 1, 1, 'undefined_name', 2)
        self.run_main(session)
        self.assertEqual(6, len(session.rows))
        self.assertEqual([(bp, 1, 1, 'undefined_name', 2, 6)], tracer.get_breaks(self.file, Y_LINE))

    def test_condition_leaves_pending_exception_alone(self):
        # A condition that raises or does not compile is a reason to stop;
        # its error is dropped and the exception pending before it is put
        # back.  C code may call into the module with an exception pending,
        # which Python code cannot: it is set here by hand, right before
        # break_here, so that only the module's code runs with it.
        session = self.session()
        tracer.set_break(self.file, Y_LINE, 1, 0, 'undefined_name', 0)
        tracer.set_break(self.file, RETURN_Y, 1, 0, 'x +', 0)
        pending = KeyError('pending')
        def probe(then):
            def answer(session, frame):
                session.extra.append(call_with_pending(pending, tracer.break_here, frame))
                getattr(tracer, then)()
            return answer
        session.answers = [probe('step_over'), probe('continue_run')]
        self.run_main(session, 'helper', 3)
        self.assertEqual([('line', Y_LINE, 'helper'), ('line', RETURN_Y, 'helper')], self.stops(session))
        self.assertEqual([('raised', pending)] * 2, session.extra)
        self.assertTrue(all(raised is pending for _, raised in session.extra))

        # The exception being handled stays the one sys.exc_info gives.
        def catcher():
            try:
                raise KeyError('handled')
            except KeyError:
                self.prog['helper'](2)
                return sys.exc_info()[1]
        self.prog['catcher'] = catcher
        session.answers = []
        self.assertEqual("'handled'", str(session.run(catcher)))

    def test_ignore_count(self):
        session = self.session()
        bp = tracer.set_break(self.file, Y_LINE, 1, 0, None, 2)
        self.run_main(session)
        self.assertEqual(4, len(session.rows))
        self.assertEqual([(bp, 1, 0, None, 0, 6)], tracer.get_breaks(self.file, Y_LINE))
        self.assertEqual(([], [(self.file, Y_LINE, bp, 1, 0, None, 0, 3)]), session.reports[0])

    def test_temporary_stops_once_and_is_reported_deleted(self):
        session = self.session()
        bp = tracer.set_break(self.file, Y_LINE, 1, 1, None, 0)
        other = tracer.set_break(self.file, S_WORK, 1, 0, 'k == 0', 0)
        session.answers = ['continue_run'] * 10
        self.run_main(session)
        self.assertEqual([('line', Y_LINE, 'helper'), ('line', S_WORK, 'main')], self.stops(session))
        self.assertEqual(([bp], []), session.reports[0])
        self.assertEqual(([], [(self.file, S_WORK, other, 1, 0, 'k == 0', 0, 1)]), session.reports[1])
        self.assertEqual([], tracer.get_breaks(self.file, Y_LINE))

    def test_temporary_with_ignore_count(self):
        session = self.session()
        bp = tracer.set_break(self.file, Y_LINE, 1, 1, None, 1)
        self.run_main(session)
        self.assertEqual([('line', Y_LINE, 'helper')], self.stops(session))
        self.assertEqual(([bp], []), session.reports[0])

    def test_two_breakpoints_on_one_line(self):
        session = self.session()
        first = tracer.set_break(self.file, Y_LINE, 1, 0, None, 0)
        second = tracer.set_break(self.file, Y_LINE, 1, 0, 'False', 0)
        self.run_main(session)
        self.assertEqual(6, len(session.rows))
        self.assertEqual([(second, 1, 0, 'False', 0, 6), (first, 1, 0, None, 0, 6)],
                         tracer.get_breaks(self.file, Y_LINE))
        self.assertEqual(2, len(session.reports[0][1]))

    def test_same_line_in_another_file_does_not_count(self):
        session = self.session()
        tracer.set_break(self.paths['other.py'], TOTAL_ADD, 1, 0, None, 0)
        self.run_main(session, 'work', 4)
        self.assertEqual([], session.rows)
        self.assertEqual(0, tracer.get_breaks(self.paths['other.py'], TOTAL_ADD)[0][5])

    def test_disabled_condition_is_never_evaluated(self):
        session = self.session()
        calls = []
        self.prog['note'] = lambda: calls.append(1) or True
        tracer.set_break(self.file, Y_LINE, 0, 0, 'note()', 0)
        self.run_main(session)
        self.assertEqual(([], 0), (calls, len(session.rows)))

    def test_condition_sees_function_locals(self):
        session = self.session()
        tracer.set_break(self.file, TOTAL_SUB, 1, 0, 'total == 5 and n == 5', 0)
        self.run_main(session)
        self.assertEqual([('line', TOTAL_SUB, 'work')], self.stops(session))

    def test_condition_sees_cells_and_free_variables(self):
        source = (
            'def outer(limit):\n'
            '    seen = []\n'
            '    def inner(i):\n'
            '        seen.append(i)\n'
            '        return i\n'
            '    for i in range(5):\n'
            '        inner(i)\n'
            '    return seen\n')
        path = write_files(self.dir, {'closures.py': source})['closures.py']
        namespace = {}
        exec compile(source, path, 'exec') in namespace
        session = Session(files=[path])
        tracer.continue_run()
        # seen is a free variable of inner and a cell of outer.
        tracer.set_break(path, 4, 1, 0, 'i >= 3 and len(seen) == 3', 0)
        tracer.set_break(path, 7, 1, 0, 'len(seen) == 2 and i == 2', 0)
        self.assertEqual([0, 1, 2, 3, 4], session.run(namespace['outer'], 4))
        self.assertEqual([('line', 6, 'outer'), ('line', 1, 'inner')], session.rows)

    def test_condition_sees_locals_of_unoptimized_functions(self):
        # exec and import * make a function unoptimized, yet its variables
        # stay in fast slots; names exec binds live in its locals dict only.
        source = (
            'total = "global total"\n'
            'k = "global k"\n'
            'def with_exec(n):\n'
            '    exec "extra = 5"\n'
            '    total = 0\n'
            '    for k in range(n):\n'
            '        total += k\n'
            '    return total\n'
            'def with_import_star(n):\n'
            '    from os.path import *\n'
            '    total = 0\n'
            '    for k in range(n):\n'
            '        total += k\n'
            '    return total\n')
        path = write_files(self.dir, {'unoptimized.py': source})['unoptimized.py']
        namespace = {}
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter('ignore')         # import * in a function
            exec compile(source, path, 'exec') in namespace
        session = Session(files=[path])
        tracer.continue_run()
        tracer.set_break(path, 7, 1, 0, 'k == 2 and total == 1 and extra == 5', 0)
        tracer.set_break(path, 13, 1, 0, 'k == 3 and total == 3 and n == 4', 0)
        # Not yet bound: the name is not a local, the global shows through.
        tracer.set_break(path, 5, 1, 0, 'total == "global total"', 0)
        self.assertEqual(6, session.run(namespace['with_exec'], 4))
        self.assertEqual(6, session.run(namespace['with_import_star'], 4))
        self.assertEqual([('line', 2, 'with_exec'), ('line', 4, 'with_exec'), ('line', 4, 'with_import_star')],
                         session.rows)

    def test_condition_keeps_no_local_alive(self):
        import weakref
        source = ('class Token(object):\n'
                  '    pass\n'
                  'def make(refs):\n'
                  '    token = Token()\n'
                  '    refs.append(weakref.ref(token))\n'
                  '    x = 1\n'
                  '    return x\n')
        path = write_files(self.dir, {'tokens.py': source})['tokens.py']
        namespace = {'weakref': weakref}
        exec compile(source, path, 'exec') in namespace
        session = Session(files=[path])
        tracer.continue_run()
        tracer.set_break(path, 6, 1, 0, 'token is None', 0)
        refs = []
        session.run(namespace['make'], refs)
        self.assertEqual([], session.rows)
        self.assertEqual(None, refs[0]())

    def test_report_is_empty_after_a_report(self):
        session = self.session()
        tracer.set_break(self.file, Y_LINE, 1, 0, None, 0)
        tracer.set_break(self.file, RETURN_Y, 1, 0, 'False', 0)
        session.answers = ['step_over', 'step_over', 'continue_run']
        self.run_main(session)
        # The stepping stop on RETURN_Y counted its hit, reported once.
        self.assertEqual(([], [(self.file, RETURN_Y, 2, 1, 0, 'False', 0, 1)]), session.reports[1])
        self.assertEqual(('return', RETURN_Y, 'helper'), self.stops(session)[2])
        self.assertEqual(([], []), session.reports[2])

    def test_stepping_onto_breakpoint_counts_once(self):
        session = self.session()
        bp = tracer.set_break(self.file, RETURN_Y, 1, 0, None, 0)
        tracer.set_break(self.file, Y_LINE, 1, 0, 'x == 0', 0)
        session.answers = ['step_over', 'continue_run']
        self.run_main(session)
        self.assertEqual([('line', Y_LINE, 'helper'), ('line', RETURN_Y, 'helper')] +
                         [('line', RETURN_Y, 'helper')] * 5, self.stops(session))
        self.assertEqual(6, tracer.get_breaks(self.file, RETURN_Y)[0][5])

    def test_break_here_does_not_count(self):
        session = self.session()
        tracer.step_into()
        tracer.set_break(self.file, Y_LINE, 1, 1, None, 3)
        tracer.set_break(self.file, RETURN_Y, 0, 0, None, 0)
        answers = []
        def ask(s, frame):
            answers.append(tracer.break_here(frame))
            tracer.step_over()
        session.answers = [ask, ask, 'continue_run']
        session.run(self.prog['helper'], 3)
        self.assertEqual([True, False], answers)
        # The stepping stop on Y_LINE counted one hit; break_here none.
        self.assertEqual([(1, 1, 1, None, 2, 1)], tracer.get_breaks(self.file, Y_LINE))
        self.assertEqual([(2, 0, 0, None, 0, 0)], tracer.get_breaks(self.file, RETURN_Y))

    def test_break_here_reads_the_line_of_an_untraced_frame(self):
        # Tracing is off: the frame's own line field still holds the line
        # of its first instruction, not the line it is running.
        self.session()
        probe = {}
        exec compile('import sys\n'
                     'def probe(tracer):\n'
                     '    x = 1\n'
                     '    return tracer.break_here(sys._getframe())\n',
                     self.file, 'exec') in probe
        tracer.set_break(self.file, 4, 1, 0, None, 0)
        self.assertTrue(probe['probe'](tracer))
        tracer.clear_all_breaks()
        tracer.set_break(self.file, 3, 1, 0, None, 0)
        self.assertFalse(probe['probe'](tracer))

    def test_conditions_that_edit_breakpoints(self):
        self.prog['file'] = self.file
        self.prog['line'] = Y_LINE
        # A temporary breakpoint (id 1), the editing one (2), and one
        # ignoring a hit (3), walked newest first on each of the six hits
        # of Y_LINE (helper(x) for x in 0..5); each edit with the values
        # of x where it stops and the breakpoints it leaves.  The new
        # temporary breakpoint (4) is walked from the next hit on, where
        # its condition clears everything.  The ignore counts of 5 are set
        # at the first hit, after 3 used its own: 2 and 1 stop at the
        # sixth hit, where 1 fires.
        edits = [
            ('tracer.clear_breaks(file, line) or True', [], []),
            ('tracer.clear_all_breaks() or True', [], []),
            ('tracer.set_break(file, line, 1, 1, "tracer.clear_all_breaks()", 0) and True', [0], []),
            ('tracer.ignore_breaks(file, line, 5) or tracer.set_breaks_cond(file, line, "") or True', [5],
             [(Y_LINE, 2, 1, 0, None, 0, 6), (Y_LINE, 3, 1, 0, None, 0, 6)]),
            ('tracer.reset() or True', [], []),
        ]
        def note_x(session, frame):
            session.extra.append(frame.f_locals['x'])
            tracer.continue_run()
        for cond, stops, left in edits:
            session = self.session()
            session.answers = [note_x] * 6
            tracer.set_break(self.file, Y_LINE, 1, 1, None, 0)
            tracer.set_break(self.file, Y_LINE, 1, 0, cond, 0)
            tracer.set_break(self.file, Y_LINE, 1, 0, None, 1)
            self.assertEqual(self.prog['main'](), self.run_main(session))
            self.assertEqual(stops, session.extra, cond)
            self.assertEqual(left, sorted(tracer.get_file_breaks(self.file)), cond)
            tracer.destroy()


class BindingTests(BreakpointTestCase):
    def alias(self):
        """Another name of prog.py: a symbolic link, or in the Windows
        build the name in upper case with '\\' separators."""
        if WINDOWS_BUILD:
            return native(self.file).upper()
        link = os.path.join(self.dir, 'alias.py')
        os.symlink(self.file, link)
        return link

    def test_synonym_binds_to_loaded_module(self):
        link = self.alias()
        for use_hook in (0, 1):
            session = self.session(use_import_hook=use_hook)
            tracer.set_break(link, Y_LINE, 1, 0, None, 0)
            self.run_main(session)
            self.assertEqual(6, len(session.rows))
            self.assertEqual(6, tracer.get_breaks(link, Y_LINE)[0][5])
            self.assertEqual(link, session.reports[0][1][0][0])
            tracer.destroy()

    @unittest.skipUnless(WINDOWS_BUILD, 'Windows reads names so')
    def test_trailing_dots_and_spaces_are_not_part_of_the_name(self):
        for tail in ('.', ' ', '. .'):
            spelled = native(self.file) + tail
            session = self.session()
            tracer.set_break(spelled, Y_LINE, 1, 0, None, 0)
            self.run_main(session)
            self.assertEqual(6, len(session.rows), repr(tail))
            self.assertEqual(6, tracer.get_breaks(spelled, Y_LINE)[0][5])
            tracer.destroy()

    def test_relative_name_binds(self):
        here = os.getcwd()
        os.chdir(self.dir)
        try:
            session = self.session()
            tracer.set_break('prog.py', Y_LINE, 1, 0, None, 0)
            self.run_main(session)
            self.assertEqual(6, len(session.rows))
        finally:
            os.chdir(here)

    def test_without_synonyms_names_must_match_exactly(self):
        link = self.alias()
        session = self.session(allow_synonyms=0)
        tracer.set_break(link, Y_LINE, 1, 0, None, 0)
        tracer.set_break(native(self.file), RETURN_Y, 1, 0, None, 0)
        self.run_main(session)
        self.assertEqual([('line', RETURN_Y, 'helper')] * 6, self.stops(session))

    def test_binding_at_import(self):
        source = '''
        import os, sys
        original_import = __builtins__.__import__
        sys.path.insert(0, %(dir)r)
        lines = []
        def line_cb(frame, changed):
            lines.append(frame.f_lineno)
            tracer.continue_run()
        def f(*a): pass
        for synonyms in (1, 0):
            tracer.init(0, 0, 1, 0, synonyms, f, line_cb, f, f, f, None, original_import)
            tracer.continue_run()
            tracer.set_break(%(alias)r, %(y)d, 1, 0, None, 0)
            tracer.start_trace(0, 1 << 20)
            sys.modules.pop('prog', None)
            import prog
            prog.helper(1)
            tracer.stop_trace()
            print synonyms, lines
            del lines[:]
            tracer.destroy()
        '''
        link = self.alias()
        status, out, err = run_python(source % {'dir': self.dir, 'alias': link, 'y': Y_LINE})
        self.assertEqual((0, '1 [%d]\n0 []\n' % Y_LINE), (status, out), err)


class OracleTests(BreakpointTestCase):
    CONFIGS = [
        [(TOTAL_ADD, 0, 'i % 2 == 0', 0)],
        [(Y_LINE, 0, None, 2)],
        [(TOTAL_SUB, 1, None, 0)],
        [(S_WORK, 1, 'k > 3', 0)],
        [(RETURN_Y, 0, 'undefined', 1)],
        [(TOTAL_SUB, 1, None, 1)],
        [(RETURN_TOTAL, 0, 'total > 3', 1)],
        [(TOTAL_ADD, 0, 'i == 2', 1), (Y_LINE, 1, 'x > 2', 0), (S_HELPER, 0, None, 3),
         (RETURN_Y, 1, None, 2), (TOTAL_SUB, 0, 'n > 4', 0)],
    ]

    def test_stops_and_hits_agree_with_bdb(self):
        for config in self.CONFIGS:
            oracle = Oracle()
            for line, temporary, cond, ignore in config:
                oracle.set_break(self.file, line, temporary, cond)
                if ignore:
                    bdb.Breakpoint.bplist[self.file, line][-1].ignore = ignore
            oracle_result = oracle.runcall(self.prog['main'])
            sys.settrace(None)
            hits = dict((line, bdb.Breakpoint.bplist.get((self.file, line), [None])[0])
                        for line, _, _, _ in config)
            oracle.clear_all_breaks()

            session = self.session()
            for line, temporary, cond, ignore in config:
                tracer.set_break(self.file, line, 1, temporary, cond, ignore)
            result = self.run_main(session)
            self.assertEqual(oracle_result, result)
            self.assertRows(oracle.rows, self.stops(session))
            for line, temporary, _, _ in config:
                ours = tracer.get_breaks(self.file, line)
                if hits[line] is None:
                    self.assertEqual([], ours, config)
                else:
                    self.assertEqual(hits[line].hits, ours[0][5], config)
            tracer.destroy()


if __name__ == '__main__':
    main()

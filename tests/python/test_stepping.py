# pythons: 2.6+
"""Stepping, continuing, the bottom frame and start_trace ranges: small
programs run under the tracer, each with the stops it must make and the
answer given at each stop."""
import bdb
import inspect
import os
import sys
import unittest
import warnings

from harness import (tracer, TracerTestCase, Session, NO_FRAMES, nop,
                     run_python, main)


def keep(session, frame):
    """Answer that leaves the stepping state as it is."""


def callee(x):            # 0
    y = x + 1             # 1
    return y              # 2


def body():               # 0
    a = 1                 # 1
    b = callee(a)         # 2
    return b              # 3


def asks_outside_callbacks(how):  # 0
    a = 1                 # 1
    ask(how)              # 2
    return a              # 3


def ask(how):             # 0
    getattr(tracer, how)()  # 1


def step_into_everywhere():
    return body()
step_into_everywhere.stops = [
    (('line', 1, 'step_into_everywhere'), 'step_into'),
    (('line', 1, 'body'), 'step_into'),
    (('line', 2, 'body'), 'step_into'),
    (('line', 1, 'callee'), 'step_into'),
    (('line', 2, 'callee'), 'step_into'),
    (('return', 2, 'callee'), 'step_into'),
    (('line', 3, 'body'), 'step_into'),
    (('return', 3, 'body'), 'step_into'),
    (('return', 1, 'step_into_everywhere'), 'continue_run'),
]


def step_over_calls():    # 0
    a = 1                 # 1
    b = callee(a)         # 2
    c = callee(b)         # 3
    return c              # 4
step_over_calls.stops = [
    (('line', 1, 'step_over_calls'), 'step_over'),
    (('line', 2, 'step_over_calls'), 'step_over'),
    (('line', 3, 'step_over_calls'), 'step_over'),
    (('line', 4, 'step_over_calls'), 'step_over'),
    (('return', 4, 'step_over_calls'), 'continue_run'),
]


def step_over_into_caller():
    x = body()            # 1
    return x              # 2
step_over_into_caller.stops = [
    (('line', 1, 'step_over_into_caller'), 'step_into'),
    (('line', 1, 'body'), 'step_into'),
    (('line', 2, 'body'), 'step_over'),
    (('line', 3, 'body'), 'step_over'),
    (('return', 3, 'body'), 'step_over'),
    # body has returned; its caller lies between it and the bottom frame.
    (('line', 2, 'step_over_into_caller'), 'continue_run'),
]


def step_out_of_callee():
    a = 1                 # 1
    b = callee(a)         # 2
    return b              # 3
step_out_of_callee.stops = [
    (('line', 1, 'step_out_of_callee'), 'step_into'),
    (('line', 2, 'step_out_of_callee'), 'step_into'),
    (('line', 1, 'callee'), 'step_out'),
    (('return', 2, 'callee'), keep),
    (('line', 3, 'step_out_of_callee'), 'continue_run'),
]


def deep(n):              # 0
    if n:                 # 1
        return deep(n - 1)  # 2
    return 0              # 3


def step_out_skips_callees():
    r = deep(2)           # 1
    return r              # 2
step_out_skips_callees.stops = [
    (('line', 1, 'step_out_skips_callees'), 'step_into'),
    (('line', 1, 'deep'), 'step_out'),
    (('return', 2, 'deep'), keep),
    (('line', 2, 'step_out_skips_callees'), 'continue_run'),
]


def step_over_deep_call():
    a = deep(40)          # 1
    b = deep(a + 3)       # 2
    return b              # 3
step_over_deep_call.stops = [
    (('line', 1, 'step_over_deep_call'), 'step_over'),
    (('line', 2, 'step_over_deep_call'), 'step_over'),
    (('line', 3, 'step_over_deep_call'), 'step_over'),
    (('return', 3, 'step_over_deep_call'), 'continue_run'),
]


def step_over_inside_deep_recursion():
    return deep(30)       # 1
step_over_inside_deep_recursion.stops = [
    (('line', 1, 'step_over_inside_deep_recursion'), 'step_into'),
    (('line', 1, 'deep'), 'step_into'),
    (('line', 2, 'deep'), 'step_into'),
    # One level down: stepping over the recursive call goes on at the
    # return of this frame, then in its caller.
    (('line', 1, 'deep'), 'step_over'),
    (('line', 2, 'deep'), 'step_over'),
    (('return', 2, 'deep'), 'step_over'),
    (('return', 2, 'deep'), 'continue_run'),
]


def step_out_of_bottom():
    a = 1                 # 1
    b = callee(a)         # 2
    return b              # 3
step_out_of_bottom.stops = [
    # Stepping out of the bottom frame targets a frame outside the
    # program: every event at or below the bottom frame stops.
    (('line', 1, 'step_out_of_bottom'), 'step_out'),
    (('line', 2, 'step_out_of_bottom'), 'step_out'),
    (('line', 1, 'callee'), 'step_out'),
    (('return', 2, 'callee'), 'continue_run'),
]


def stop_after_step_out():
    return callee(1)
stop_after_step_out.stops = [
    (('line', 1, 'stop_after_step_out'), 'step_into'),
    (('line', 1, 'callee'), lambda s, f: (tracer.step_out(), tracer.stop())),
    (('line', 2, 'callee'), keep),
    (('return', 2, 'callee'), 'continue_run'),
]


def continue_to_end():
    a = callee(1)
    return callee(a)
continue_to_end.stops = [
    (('line', 1, 'continue_to_end'), 'continue_run'),
]


def raise_in_line_cb(session, frame):
    tracer.continue_run()
    raise ValueError('from line_cb')


marks = []


def raising_target():
    marks.append(1)       # 1
    return 2              # 2
raising_target.stops = [
    (('line', 1, 'raising_target'), raise_in_line_cb),
    # The exception leaves the bottom frame outside any try block.
    (('exception', 1, 'raising_target', 'ValueError'), 'continue_run'),
]


def untaken_branch(x=0):  # 0
    if x:                 # 1
        print x           # 2
untaken_branch.stops = [
    (('line', 1, 'untaken_branch'), 'step_into'),
    # The implicit return belongs to line 2, which never ran.
    (('return', 1, 'untaken_branch'), 'continue_run'),
]


def countdown(n):         # 0
    while n:              # 1
        yield n           # 2
        n -= 1            # 3


def loop_to_the_end():    # 0
    total = 0             # 1
    for n in countdown(1):  # 2
        total += n        # 3
    return total          # 4
loop_to_the_end.stops = [
    (('line', 1, 'loop_to_the_end'), 'step_into'),
    (('line', 2, 'loop_to_the_end'), 'step_into'),
    (('line', 1, 'countdown'), 'step_into'),
    (('line', 2, 'countdown'), 'step_into'),
    (('return', 2, 'countdown'), 'step_into'),
    (('line', 3, 'loop_to_the_end'), 'step_into'),
    (('line', 2, 'loop_to_the_end'), 'step_into'),
    (('line', 3, 'countdown'), 'step_into'),
    (('line', 1, 'countdown'), 'step_into'),
    # The loop test was the last line to run, not the yield after it.
    (('return', 1, 'countdown'), 'continue_run'),
]


class Manager(object):
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False      # 1


def with_block():         # 0
    with Manager():       # 1
        x = 1             # 2
        if x > 5:         # 3
            x = 2         # 4
    return x              # 5


def try_finally():        # 0
    try:                  # 1
        x = 1             # 2
        if x > 5:         # 3
            x = 2         # 4
    finally:              # 5
        x = 3             # 6
    for i in []:          # 7
        pass              # 8
    return x              # 9


def frame_lines():
    untaken_branch()
    with_block()
    try_finally()
    return loop_to_the_end()


def line_in_caller():
    """The caller's line as the standard library reads it (warnings,
    logging and inspect read f_lineno)."""
    frame = inspect.currentframe().f_back
    return frame.f_lineno - frame.f_code.co_firstlineno


def resumed_untraced():   # 0
    gen = numbered()      # 1
    first = next(gen)     # 2
    marker = 0            # 3: stop here and switch tracing off
    second = next(gen)    # 4
    with warnings.catch_warnings(record=True) as caught:  # 5
        warnings.simplefilter('always')                   # 6
        warnings.warn('untraced')                         # 7
    here = line_in_caller()                               # 8
    return first, second, caught[0].lineno - resumed_untraced.func_code.co_firstlineno, here


def numbered():           # 0
    yield line_in_caller()  # 1
    yield line_in_caller()  # 2


class PdbOracle(bdb.Bdb):
    """The standard library's debugger stepping into everything: the
    (event, stack lines) rows of the stops in this file."""

    def __init__(self):
        bdb.Bdb.__init__(self)
        self.rows = []

    def user_line(self, frame):
        self.record('line', frame)

    def user_return(self, frame, value):
        self.record('return', frame)

    def record(self, event, frame):
        if where(frame):
            self.rows.append((event, where(frame)))
        self.set_step()


def where(frame):
    """(name, line) of frame and its callers in this file, as `where`
    shows them."""
    rows = []
    here = os.path.abspath(__file__).rstrip('co')
    while frame is not None and os.path.abspath(frame.f_code.co_filename).rstrip('co') == here:
        rows.append((frame.f_code.co_name, frame.f_lineno))
        frame = frame.f_back
    return rows


class StepTests(TracerTestCase):
    def test_step_into(self):
        self.check_program(step_into_everywhere)

    def test_step_over_stays_in_frame(self):
        self.check_program(step_over_calls)

    def test_step_over_a_return_stops_in_caller(self):
        self.check_program(step_over_into_caller)

    def test_step_out(self):
        self.check_program(step_out_of_callee)

    def test_step_out_does_not_stop_in_callees(self):
        self.check_program(step_out_skips_callees)

    def test_step_over_a_deep_call(self):
        self.check_program(step_over_deep_call)

    def test_step_over_inside_a_deep_recursion(self):
        self.check_program(step_over_inside_deep_recursion)

    def test_step_out_of_the_bottom_frame(self):
        self.check_program(step_out_of_bottom)

    def test_bottom_frame_defined_below_the_stepped_frame(self):
        # Tracing starts in this frame with no bottom frame; the first call
        # made while stepping over makes the callee the bottom frame, whose
        # events then stop: nothing lies between it and the bottom.
        def starts_here():                                  # 0
            tracer.start_trace(NO_FRAMES, NO_FRAMES)        # 1
            a = 1                                           # 2
            b = deep(a)                                     # 3
            tracer.stop_trace()                             # 4
            return b
        session = Session(files=[__file__])
        session.answers = ['step_over'] * 3 + ['continue_run']
        starts_here()
        self.assertRows([('line', 2, 'starts_here'), ('line', 3, 'starts_here'),
                         ('line', 1, 'deep'), ('line', 2, 'deep')], session.rows)

    def test_stop_after_step_out_stops_at_next_event(self):
        self.check_program(stop_after_step_out)

    def test_continue_runs_to_end_and_quits(self):
        session = self.check_program(continue_to_end)
        self.assertEqual(1, session.quits)

    def test_continue_without_breakpoints_switches_tracing_off(self):
        seen = []
        def answer(session, frame):
            tracer.continue_run()
            seen.append(tracer.get_tracing())
        session = Session(optimize_nobps=1)
        session.answers = [answer]
        session.run(continue_to_end)
        self.assertEqual([('line', 1, 'continue_to_end')], session.rows)
        self.assertEqual([0], seen)
        self.assertEqual(0, session.quits)
        self.assertEqual(0, tracer.get_tracing())

    def test_raising_line_cb_raises_in_program(self):
        del marks[:]
        session = Session()
        session.answers = [answer for _, answer in raising_target.stops]
        with self.assertRaises(ValueError):
            session.run(raising_target)
        self.assertEqual([], marks)
        self.assertRows([row for row, _ in raising_target.stops], session.rows)
        self.assertEqual(1, tracer.exiting_on_exception())

    def test_curr_frame_is_set_only_during_callbacks(self):
        frames = []
        def answer(session, frame):
            # step_over outside a callback would target None; here it
            # targets the stopped frame, so the next stop is in body.
            frames.append(frame)
            tracer.step_over()
        session = Session()
        session.answers = [answer, answer, answer, answer]
        session.run(body)
        self.assertEqual([('line', 1, 'body'), ('line', 2, 'body'),
                          ('line', 3, 'body'), ('return', 3, 'body')], session.rows)
        self.assertTrue(all(f.f_code is body.func_code for f in frames))
        # After a callback there is no current frame again: asked by the
        # program itself, step_over and step_out act as step_into and stop
        # at the next event, the return of ask (with the frame of the
        # last stop kept, at the next line of asks_outside_callbacks).
        for how in ('step_over', 'step_out'):
            session = Session()
            session.answers = ['continue_run', 'continue_run']
            self.assertEqual(1, session.run(asks_outside_callbacks, how))
            self.assertEqual([('line', 1, 'asks_outside_callbacks'), ('return', 1, 'ask')], session.rows, how)
            tracer.destroy()

    def test_step_out_outside_callback_stops_at_next_event(self):
        session = Session()
        tracer.step_out()
        session.run(body)
        self.assertEqual(('line', 1, 'body'), session.rows[0])

    def test_report_is_empty_without_breakpoints(self):
        session = Session()
        session.answers = ['step_into'] * 3
        session.run(body)
        self.assertEqual([([], [])] * len(session.rows), session.reports)


class FrameLineTests(TracerTestCase):
    """Every frame reports through f_lineno the line that last ran, as the
    standard library's debugger shows it, and code that runs on untraced
    afterwards reads its real line."""
    longMessage = True

    def test_return_stop_shows_the_line_that_ran(self):
        self.check_program(untaken_branch)

    def test_generator_return_after_loop_test(self):
        self.check_program(loop_to_the_end)

    def test_stops_and_stack_lines_agree_with_pdb(self):
        oracle = PdbOracle()
        oracle.runcall(frame_lines)
        self.assertTrue(len(oracle.rows) > 30)
        def record(session, frame):
            session.extra.append((session.rows[-1][0], where(frame)))
            tracer.step_into()
        session = Session(files=[__file__])
        session.answers = [record] * len(oracle.rows)
        session.run(frame_lines)
        self.assertRows(oracle.rows, session.extra)

    def test_frames_of_start_trace_walk_show_their_line(self):
        def inner():
            Session(files=[__file__])
            tracer.continue_run()
            tracer.start_trace(0, 1 << 20)
            lines = [(f.f_lineno, f.f_trace is tracer.trace_dispatch) for f in (outer_frame, sys._getframe())]
            tracer.stop_trace()
            return lines
        outer_frame = sys._getframe()
        line = outer_frame.f_lineno + 1
        lines = inner()
        self.assertEqual([(line, True), (inner.func_code.co_firstlineno + 4, True)], lines)

    def test_untraced_code_reads_its_real_line(self):
        def switch_off(how):
            def answer(session, frame):
                if how == 'continue_run':
                    tracer.continue_run()
                else:
                    getattr(tracer, how)()
            return answer
        for how, optimize in [('continue_run', 1), ('stop_trace', 0), ('reset', 0)]:
            session = Session(optimize_nobps=optimize)
            session.answers = ['step_over', 'step_over', switch_off(how)]
            result = session.run(resumed_untraced)
            self.assertEqual([('line', 1, 'resumed_untraced'), ('line', 2, 'resumed_untraced'),
                              ('line', 3, 'resumed_untraced')], session.rows, how)
            self.assertEqual(0, tracer.get_tracing(), how)
            self.assertEqual((1, 2, 7, 8), result, how)
            tracer.destroy()


def first():
    return 1


def second():
    return 2


class BottomFrameTests(TracerTestCase):
    def run_two(self, autoquit):
        session = Session()
        tracer.set_autoquit(autoquit)
        bottoms = []
        def answer(s, frame):
            bottoms.append(tracer.is_botframe(frame))
            tracer.continue_run()
        session.answers = [answer, answer]
        session.files.add(os.path.abspath(__file__))
        for func in (first, second):
            tracer.set_break(__file__, func.func_code.co_firstlineno + 1, 1, 0, None, 0)
        tracer.start_trace(NO_FRAMES, NO_FRAMES); first(); second()
        tracer.stop_trace()
        self.assertEqual([('line', 1, 'first'), ('line', 1, 'second')], session.rows)
        self.assertEqual([1, 1], bottoms)
        return session

    def test_autoquit_calls_quit_once_per_bottom_frame(self):
        self.assertEqual(2, self.run_two(1).quits)

    def test_no_quit_without_autoquit(self):
        self.assertEqual(0, self.run_two(0).quits)

    def test_stop_at_bottom_return_keeps_bottom_frame(self):
        session = Session()
        session.answers = ['step_into', lambda s, f: s.extra.append(tracer.is_botframe(f))]
        session.run(first)
        self.assertEqual([('line', 1, 'first'), ('return', 1, 'first')], session.rows)
        self.assertEqual([1], session.extra)
        self.assertEqual(0, session.quits)

    def test_range_without_frames_leaves_bottom_to_first_call(self):
        Session()
        tracer.start_trace(NO_FRAMES, NO_FRAMES)
        self.assertEqual(1, tracer.is_botframe(None))
        tracer.stop_trace()

    def test_range_picks_bottom_and_current_frame(self):
        Session()
        depth = len(self.stack())
        here = sys._getframe()
        tracer.continue_run()
        tracer.start_trace(depth - 2, depth)
        tracer.stop_trace()
        self.assertEqual(1, tracer.is_botframe(here.f_back))
        tracer.start_trace(-5, depth)
        outermost = self.stack()[0]
        tracer.stop_trace()
        self.assertEqual(1, tracer.is_botframe(outermost))
        self.assertEqual(0, tracer.is_botframe(here))

    def test_range_sets_frame_traces(self):
        Session()
        here = sys._getframe()
        depth = len(self.stack())
        tracer.continue_run()
        tracer.start_trace(depth - 1, depth)
        self.assertTrue(here.f_trace is tracer.trace_dispatch)
        self.assertTrue(here.f_back.f_trace is None)
        tracer.stop_trace()
        self.assertTrue(here.f_trace is None)

    def test_start_while_tracing_changes_nothing(self):
        Session()
        tracer.continue_run()
        tracer.start_trace(NO_FRAMES, NO_FRAMES)
        self.assertEqual(None, tracer.start_trace(0, 1 << 20))
        self.assertEqual(1, tracer.is_botframe(None))
        tracer.stop_trace()

    def test_is_botframe_needs_an_argument(self):
        Session()
        self.assertRaises(TypeError, tracer.is_botframe)

    @staticmethod
    def stack():
        frames = []
        f = sys._getframe(1)
        while f is not None:
            frames.insert(0, f)
            f = f.f_back
        return frames


class TraceDispatchTests(TracerTestCase):
    def test_requires_frame_event_and_arg(self):
        Session()
        frame = sys._getframe()
        for args in [(), (frame,), (frame, 'line'), (1, 'line', None), (frame, 1, None)]:
            self.assertRaises(TypeError, tracer.trace_dispatch, *args)

    def test_events_by_first_letter(self):
        session = Session()
        tracer.continue_run()
        frame = sys._getframe()
        tracer.start_trace(NO_FRAMES, NO_FRAMES)
        result = tracer.trace_dispatch(frame, 'cxyz', None)
        tracer.stop_trace()
        self.assertTrue(result is tracer.trace_dispatch)
        self.assertEqual(1, tracer.is_botframe(frame))
        self.assertEqual(None, tracer.trace_dispatch(frame, 'line', None))
        tracer.start_trace(NO_FRAMES, NO_FRAMES)
        try:
            tracer.trace_dispatch(frame, 'xyz', None)
        except TypeError as e:
            self.assertEqual('Unknown debugger event type', str(e))
        else:
            self.fail('unknown event accepted')
        finally:
            tracer.stop_trace()

    def test_line_event_stops_like_native_dispatch(self):
        session = Session(files=[__file__])
        session.answers = ['continue_run']
        frame = sys._getframe()
        tracer.continue_run()
        tracer.start_trace(NO_FRAMES, NO_FRAMES); tracer.step_into(); result = tracer.trace_dispatch(frame, 'line', None)
        tracer.stop_trace()
        self.assertTrue(result is tracer.trace_dispatch)
        self.assertEqual(1, len(session.rows))


class RobustnessTests(TracerTestCase):
    def test_start_and_stop_past_recursion_limit(self):
        Session()
        frame = sys._getframe()
        before = sys.getrefcount(None), sys.getrefcount(frame)
        for _ in range(sys.getrecursionlimit() + 100):
            tracer.continue_run()
            tracer.start_trace(0, 1 << 20)
            tracer.stop_trace()
        tracer.reset()
        self.assertEqual(before, (sys.getrefcount(None), sys.getrefcount(frame)))

    def test_reference_counts_after_a_run(self):
        session = Session()
        session.answers = ['step_into'] * 20
        before = sys.getrefcount(None), sys.getrefcount(body)
        session.run(body)
        tracer.reset()
        self.assertEqual(before, (sys.getrefcount(None), sys.getrefcount(body)))

    def test_locals_written_back(self):
        def changed_local():
            x = 1
            x = x                     # 2: the stop changes x
            return x
        def answer(session, frame):
            frame.f_locals['x'] = 42
            tracer.locals_to_fast(frame)
            tracer.continue_run()
        session = Session()
        session.answers = ['step_into', answer]
        self.assertEqual(42, session.run(changed_local))


def give(x):
    return [x, x]


def fail():
    raise KeyError('k')


def two_values():
    yield 'first'
    yield 'second'


def returns_values():
    a = give(3)
    try:
        fail()
    except KeyError:
        pass
    g = two_values()
    next(g)
    return a


class ReturnValueTests(TracerTestCase):
    """get_return_value: the value of the return being stopped at, None at
    every other time."""

    def record(self, values):
        def answer(session, frame):
            values.append((session.rows[-1][0], frame.f_code.co_name, tracer.get_return_value()))
            tracer.step_into()
        return answer

    def test_value_during_return_stops_only(self):
        values = []
        session = Session()
        session.answers = [self.record(values)] * 40
        self.assertEqual([3, 3], session.run(returns_values))
        returns = [(name, value) for event, name, value in values if event == 'return']
        self.assertEqual([('give', [3, 3]), ('fail', None), ('two_values', 'first'),
                          ('returns_values', [3, 3])], returns)
        self.assertEqual([None], list(set(value for event, _, value in values if event != 'return')))
        self.assertTrue(any(event == 'exception' for event, _, _ in values))
        self.assertEqual(None, tracer.get_return_value())

    def test_python_level_dispatch_and_references(self):
        values = []
        session = Session(files=[__file__])
        session.answers = [self.record(values)]
        token = object()
        before = sys.getrefcount(token)
        frame = sys._getframe()
        tracer.continue_run()
        tracer.start_trace(NO_FRAMES, NO_FRAMES); tracer.step_into(); tracer.trace_dispatch(frame, 'return', token)
        tracer.stop_trace()
        self.assertEqual([('return', frame.f_code.co_name, token)], values)
        del values[:]
        self.assertEqual(before, sys.getrefcount(token))
        self.assertEqual(None, tracer.get_return_value())

    def test_raising_callback_and_no_init(self):
        def answer(session, frame):
            tracer.continue_run()
            raise ValueError('from return_cb')
        session = Session()
        session.answers = ['step_into', answer]
        self.assertRaises(ValueError, session.run, first)
        self.assertEqual(None, tracer.get_return_value())
        status, out, err = run_python('print tracer.get_return_value()')
        self.assertEqual((0, 'None\n'), (status, out), err)


class IdleTests(unittest.TestCase):
    def test_idle_timing(self):
        source = '''
        import sys, time
        ticks = []
        calls = []
        def idle():
            event = sys._getframe(1)
            calls.append((len(ticks), event.f_lineno - event.f_code.co_firstlineno, int(time.time())))
        def f(*a): pass
        def loop(seconds):
            end = time.time() + seconds
            while time.time() < end:
                ticks.append(1)
        def first_events():
            for i in xrange(1000):
                ticks.append(i)
        tracer.init(1, 0, 0, 0, 1, idle, f, f, f, f, None, __import__)
        tracer.continue_run()
        tracer.start_trace(1 << 20, 1 << 20); first_events()
        tracer.stop_trace()
        print calls[0][:2]
        del calls[:]
        tracer.start_trace(1 << 20, 1 << 20); loop(4.5)
        tracer.stop_trace()
        stamps = [c[2] for c in calls]
        print all(b - a >= 2 for a, b in zip(stamps, stamps[1:])), len(stamps) >= 2
        '''
        status, out, err = run_python(source)
        # Event 1 is the call, then a for line and a body line per item:
        # the 101st event is the body line (1 below the for line) of item
        # 49, which has not run yet.
        self.assertEqual((0, '(49, 2)\nTrue True\n'), (status, out), out + err)

    def test_trace_dispatch_counts_events_alike(self):
        # Events given to trace_dispatch count as the native ones do:
        # idle_cb runs on the 101st, once 100 have been handled.  The
        # interpreter's own hook is taken away right after start_trace, so
        # that only the calls made here are events.
        source = '''
        import sys
        handled = []
        calls = []
        def idle():
            calls.append(len(handled))
        def f(*a): pass
        def events(frame, count):
            for i in xrange(count):
                tracer.trace_dispatch(frame, 'line', None)
                handled.append(i)
        tracer.init(1, 0, 0, 0, 1, idle, f, f, f, f, None, __import__)
        tracer.continue_run()
        frame = sys._getframe()
        tracer.start_trace(1 << 20, 1 << 20); sys.settrace(None); events(frame, 150)
        tracer.stop_trace()
        print calls
        '''
        status, out, err = run_python(source)
        self.assertEqual((0, '[100]\n'), (status, out), out + err)

    def test_idle_frame_and_failures(self):
        # The 101st event is the body line of work for i == 19 (events:
        # the call of main, its line, the call of work, its first line,
        # then five per item: the for line, the body line, the call, line
        # and return of leaf).  During idle_cb the current frame is work's,
        # which step_out shows: the next stop is work's return (with no
        # current frame it would be the idle event itself).  Afterwards
        # there is none: step_over asked by the program acts as step_into
        # (with work's frame kept, it would stop in work after ask).  A
        # failing idle_cb is reported and does not fail the event.
        source = '''
        rows = []
        calls = []
        def idle(how):
            def call():
                calls.append(how)
                if how:
                    getattr(tracer, how)()
                raise KeyError('idle failed')
            return call
        def stop(event):
            def callback(frame, report):
                rows.append((event, frame.f_lineno - frame.f_code.co_firstlineno, frame.f_code.co_name))
                tracer.continue_run()
            return callback
        def f(*a): pass
        def leaf(i):
            return i
        def ask(how):
            if how:
                getattr(tracer, how)()
        def work(how):
            total = 0
            for i in xrange(200):
                total += leaf(i)
            ask(how)
            return total
        def main(how):
            return work(how)
        for in_idle, in_program in (('step_out', None), (None, 'step_over')):
            tracer.init(1, 0, 0, 0, 1, idle(in_idle), stop('line'), stop('return'), f, f, None, __import__)
            tracer.continue_run()
            tracer.start_trace(1 << 20, 1 << 20); r = main(in_program)
            tracer.stop_trace()
            print r, calls, rows
            del calls[:], rows[:]
        '''
        status, out, err = run_python(source)
        self.assertEqual((0, "19900 ['step_out'] [('return', 5, 'work')]\n"
                             "19900 [None] [('return', 2, 'ask')]\n"), (status, out), out + err)
        self.assertEqual(2, err.count('idle failed'), err)

    def test_no_idle_with_zero_or_negative_period(self):
        for period in (0, -1):
            source = '''
            calls = []
            def idle(): calls.append(1)
            def f(*a): pass
            def work():
                return sum(i for i in xrange(5000))
            tracer.init(%d, 0, 0, 0, 1, idle, f, f, f, f, None, __import__)
            tracer.continue_run()
            tracer.start_trace(1 << 20, 1 << 20); work()
            tracer.stop_trace()
            print len(calls)
            ''' % period
            status, out, err = run_python(source)
            self.assertEqual((0, '0\n'), (status, out), err)

    def test_huge_period_means_practically_never(self):
        # The first clock reading calls idle_cb; the next call is due a
        # period later, far past the end of this run for every period here
        # (the largest ones overflow a 32-bit clock sum).
        source = '''
        import sys
        calls = []
        def idle(): calls.append(1)
        def f(*a): pass
        def work():
            total = 0
            for i in xrange(20000):
                total += i
            return total
        for period in (400000000, 2000000000, sys.maxint if sys.maxint < 2**31 else 2**31 - 1):
            del calls[:]
            tracer.init(period, 0, 0, 0, 1, idle, f, f, f, f, None, __import__)
            tracer.continue_run()
            tracer.start_trace(1 << 20, 1 << 20); work()
            tracer.stop_trace()
            tracer.set_idle_period(2**31 - 1)
            tracer.start_trace(1 << 20, 1 << 20); work()
            tracer.stop_trace()
            print len(calls),
        '''
        status, out, err = run_python(source)
        self.assertEqual((0, '1 1 1\n'), (status, out), err)


if __name__ == '__main__':
    main()

# pythons: 2.6+
"""A fired temporary breakpoint is reported, and freed, by the change report
of the next stop.  That stop may come while the walk over its line's
breakpoints is still going on: from a later condition of the same line
that runs a nested trace event, or on another thread while a condition
waits.  The walk must not meet the freed record, and the deletion is
reported exactly once.  (A read of the freed record shows up as a crash or
a heap-use-after-free report of the sanitizer build.)"""
import sys
import threading

from harness import tracer, ORIGINAL_IMPORT, main
from test_breakpoints import BreakpointTestCase, Y_LINE, RETURN_Y

OTHER_TOTAL_ADD = 4


class Recorder(object):
    """Stop callbacks that record (function, line) and every report, and
    answer continue_run."""

    def __init__(self):
        self.stops = []
        self.reports = []
        tracer.init(0, 0, 0, 0, 1, lambda: None, self.line_cb, self.line_cb,
                    lambda *args: None, lambda: None, None, ORIGINAL_IMPORT)
        tracer.continue_run()

    def line_cb(self, frame, changed):
        self.stops.append((frame.f_code.co_name, frame.f_lineno))
        self.reports.append(changed)
        tracer.continue_run()

    def deleted(self):
        return [bp for deleted, changed in self.reports for bp in deleted]


class TemporaryBreakpointRaceTests(BreakpointTestCase):
    def run_traced(self, func):
        tracer.start_trace(1 << 20, 1 << 20)
        try:
            return func()
        finally:
            tracer.stop_trace()

    def test_stop_from_a_later_condition_of_the_line(self):
        recorder = Recorder()
        done = []

        def nested():
            # Once: a stop right here, by a trace event of this frame.
            if not done:
                done.append(1)
                tracer.step_into()
                tracer.trace_dispatch(sys._getframe(), 'line', None)
            return False
        self.prog['nested'] = nested
        # Walked newest first: the temporary breakpoint fires, then the
        # condition of the older one stops elsewhere.
        later = tracer.set_break(self.file, Y_LINE, 1, 0, 'nested()', 0)
        temporary = tracer.set_break(self.file, Y_LINE, 1, 1, None, 0)
        self.run_traced(self.prog['main'])
        nested_line = nested.func_code.co_firstlineno + 5
        self.assertEqual([('nested', nested_line), ('helper', Y_LINE)], recorder.stops)
        self.assertEqual([temporary], recorder.deleted())
        # The nested stop reported the deletion; the line's own stop has
        # nothing new to report.
        self.assertEqual(([temporary], [(self.file, Y_LINE, later, 1, 0, 'nested()', 0, 1)]),
                         recorder.reports[0])
        self.assertEqual(([], []), recorder.reports[1])
        self.assertEqual([(later, 1, 0, 'nested()', 0, 6)], tracer.get_breaks(self.file, Y_LINE))

    def test_stop_on_another_thread_while_a_condition_waits(self):
        recorder = Recorder()
        other = self.load('other')
        go, finished = threading.Event(), threading.Event()

        def handoff():
            # Once: let the other thread stop, and wait for it.
            if not go.is_set():
                go.set()
                finished.wait()
            return False
        self.prog['handoff'] = handoff

        def second():
            go.wait()
            sys.settrace(tracer.trace_dispatch)
            try:
                other['work'](2)
            finally:
                sys.settrace(None)
                finished.set()
        thread = threading.Thread(target=second)
        thread.start()
        try:
            tracer.set_break(self.paths['other.py'], OTHER_TOTAL_ADD, 1, 0, None, 0)
            tracer.set_break(self.file, Y_LINE, 1, 0, 'handoff()', 0)
            temporary = tracer.set_break(self.file, Y_LINE, 1, 1, None, 0)
            self.run_traced(self.prog['main'])
        finally:
            go.set()
            thread.join()
        self.assertEqual([('work', OTHER_TOTAL_ADD)] * 2 + [('helper', Y_LINE)], recorder.stops)
        self.assertEqual([temporary], recorder.deleted())
        self.assertEqual([temporary], recorder.reports[0][0])
        self.assertEqual([], tracer.get_breaks(self.file, Y_LINE)[1:])

    def test_two_temporary_breakpoints_and_a_nested_stop(self):
        # Both fire in the one walk (the nested stop comes between them);
        # each is reported once, and neither is hit again.
        recorder = Recorder()
        done = []

        def nested():
            if not done:
                done.append(1)
                tracer.step_into()
                tracer.trace_dispatch(sys._getframe(), 'line', None)
            return True
        self.prog['nested'] = nested
        first = tracer.set_break(self.file, RETURN_Y, 1, 1, None, 0)
        tracer.set_break(self.file, RETURN_Y, 1, 1, 'nested()', 0)
        newest = tracer.set_break(self.file, RETURN_Y, 1, 1, None, 0)
        self.run_traced(self.prog['main'])
        deleted = recorder.deleted()
        self.assertEqual(3, len(deleted))
        self.assertEqual(sorted(set(deleted)), sorted(deleted))
        self.assertTrue(first in deleted and newest in deleted)
        self.assertEqual([], tracer.get_breaks(self.file, RETURN_Y))
        self.assertEqual(1, recorder.stops.count(('helper', RETURN_Y)))


if __name__ == '__main__':
    main()

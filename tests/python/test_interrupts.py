# pythons: 2.6+
"""KeyboardInterrupt and SystemExit raised by the debugger's own code
inside an event (idle_cb, import_cb, quit_cb, a breakpoint condition)
reach the program at that event, as an exception from a stop callback
does; other exceptions from those are reported as ignored.  Each case runs
in a fresh interpreter."""
import textwrap
import unittest

from harness import run_python, main

PRELUDE = '''
import sys
def f(*a): pass
kind = sys.argv[1]
raised = []
def interrupt(*args):
    """Raise the interrupt of this run, once."""
    if not raised:
        raised.append(1)
        if kind == 'KeyboardInterrupt':
            raise KeyboardInterrupt()
        if kind == 'SystemExit':
            raise SystemExit(7)
        raise ValueError('plain failure')
    return True
def run(func):
    """func traced from its call on, as the bottom frame; what reached
    the program."""
    try:
        tracer.start_trace(1 << 20, 1 << 20); result = func()
    except KeyboardInterrupt:
        result = 'KeyboardInterrupt'
    except SystemExit, e:
        result = 'SystemExit %s' % e.code
    tracer.stop_trace()
    return result
'''

KINDS = ('KeyboardInterrupt', 'SystemExit')


class InterruptTests(unittest.TestCase):
    longMessage = True

    def check(self, source, expected, kinds=KINDS):
        for kind in kinds:
            status, out, err = run_python(PRELUDE + textwrap.dedent(source), args=(kind,))
            raised = kind + (' 7' if kind == 'SystemExit' else '')
            self.assertEqual((0, expected % {'kind': kind, 'raised': raised}, ''),
                             (status, out, err), kind)

    def test_from_idle_cb(self):
        # Events: the call, three lines, then two lines per item; the
        # 101st is the body line of item 48, before it adds.
        self.check('''
        def work():
            total = 0
            try:
                for i in xrange(1000):
                    total += i
            except (KeyboardInterrupt, SystemExit), e:
                return 'work caught %s after %d' % (e.__class__.__name__, total)
            return 'not interrupted'
        tracer.init(1, 0, 0, 0, 1, interrupt, f, f, f, f, None, __import__)
        tracer.continue_run()
        print run(work)
        ''', 'work caught %(kind)s after %(sum)d\n' % {'kind': '%(kind)s', 'sum': sum(range(48))})

    def test_from_import_cb(self):
        self.check('''
        def cb(module):
            if module.__name__ == 'colorsys':
                interrupt()
        def work():
            try:
                import colorsys
            except (KeyboardInterrupt, SystemExit), e:
                return 'import raised %s' % e.__class__.__name__
            return 'imported'
        tracer.init(0, 0, 1, 0, 1, f, f, f, f, f, cb, __import__)
        tracer.continue_run()
        print run(work), 'colorsys' in sys.modules
        ''', 'import raised %(kind)s True\n')

    def test_from_import_cb_in_a_module_scan(self):
        # start_trace scans sys.modules, calling import_cb for each.
        self.check('''
        def cb(module):
            if module.__name__ == 'sys':
                interrupt()
        tracer.init(0, 0, 0, 0, 1, f, f, f, f, f, cb, __import__)
        tracer.continue_run()
        try:
            tracer.start_trace(1 << 20, 1 << 20)
        except (KeyboardInterrupt, SystemExit), e:
            print 'start_trace raised', e.__class__.__name__
        try:
            tracer.register_module(sys)
        except (KeyboardInterrupt, SystemExit):
            print 'register_module raised again'
        else:
            print 'register_module ok'
        ''', 'start_trace raised %(kind)s\nregister_module ok\n')

    def test_from_quit_cb_at_the_bottom_frame(self):
        # The bottom frame's return fails: its caller gets the interrupt.
        self.check('''
        def work():
            return 'returned'
        tracer.init(0, 0, 0, 0, 1, f, f, f, f, interrupt, None, __import__)
        tracer.continue_run()
        print run(work)
        ''', '%(raised)s\n')

    def test_from_a_condition(self):
        self.check('''
        def work():
            total = 0
            try:
                for i in xrange(10):
                    total += i                  # the conditional breakpoint
            except (KeyboardInterrupt, SystemExit), e:
                return 'work caught %s after %d' % (e.__class__.__name__, total)
            return 'not interrupted'
        stops = []
        def line(frame, changed):
            stops.append(frame.f_lineno)
        tracer.init(0, 0, 0, 0, 1, f, line, f, f, f, None, __import__)
        tracer.set_break(__file__, work.func_code.co_firstlineno + 4, 1, 0, 'interrupt()', 0)
        tracer.continue_run()
        print run(work), len(stops)
        ''', 'work caught %(kind)s after 0 0\n')

    def test_from_a_condition_asked_by_break_here(self):
        self.check('''
        tracer.init(0, 0, 0, 0, 1, f, f, f, f, f, None, __import__)
        def ask():
            frame = sys._getframe()
            # The line of the call below.
            tracer.set_break(__file__, frame.f_lineno + 2, 1, 0, 'interrupt()', 0)
            try:
                tracer.break_here(frame)
            except (KeyboardInterrupt, SystemExit), e:
                return 'break_here raised %s' % e.__class__.__name__
            return 'no interrupt'
        print ask()
        ''', 'break_here raised %(kind)s\n')

    def test_other_exceptions_are_reported_as_ignored(self):
        source = '''
        def cb(module):
            if module.__name__ == 'colorsys':
                raise ValueError('import_cb failed')
        def work():
            total = 0
            for i in xrange(1000):
                total += i
            import colorsys
            return total
        def quit():
            raise ValueError('quit_cb failed')
        def idle():
            raise ValueError('idle_cb failed')
        tracer.init(1, 0, 1, 0, 1, idle, f, f, f, quit, cb, __import__)
        tracer.continue_run()
        print run(work)
        '''
        status, out, err = run_python(PRELUDE + textwrap.dedent(source), args=('ValueError',))
        self.assertEqual((0, '499500\n'), (status, out), err)
        for name in ('idle_cb', 'import_cb', 'quit_cb'):
            self.assertIn("ValueError: ValueError('%s failed',) in" % name, err)


class InterruptAtExitTests(unittest.TestCase):
    """quit_cb run by the exit function: the exit functions before ours
    still run, then the interrupt is raised from ours, and the interpreter
    treats it as one from its own exit function."""

    SOURCE = PRELUDE + textwrap.dedent('''
    def previous():
        sys.stdout.write('previous\\n')
    sys.exitfunc = previous
    tracer.init(0, 0, 0, 0, 1, f, f, f, f, interrupt, None, __import__)
    print 'end'
    ''')

    def test_system_exit_sets_the_exit_status(self):
        status, out, err = run_python(self.SOURCE, args=('SystemExit',))
        self.assertEqual((7, 'end\nprevious\n', ''), (status, out, err))

    def test_keyboard_interrupt_is_printed(self):
        status, out, err = run_python(self.SOURCE, args=('KeyboardInterrupt',))
        self.assertEqual((0, 'end\nprevious\n'), (status, out), err)
        self.assertTrue(err.startswith('Error in sys.exitfunc:\nTraceback'), err)
        self.assertTrue(err.endswith('KeyboardInterrupt\n'), err)


if __name__ == '__main__':
    main()

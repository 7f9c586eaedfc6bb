# pythons: 2.6+
"""init, reset, destroy and the exit function, mostly in fresh
interpreters since they touch sys.exitfunc and process exit."""
import sys
import unittest

from harness import tracer, run_python, nop, TracerTestCase, main

import textwrap


def run(source):
    return run_python("def f(*a): pass\n" + textwrap.dedent(source))


class InitTests(TracerTestCase):
    def test_callbacks_are_checked_in_order(self):
        good = [nop] * 5 + [None, __import__]
        names = ['idle_cb', 'line_cb', 'return_cb', 'exception_cb', 'quit_cb',
                 'import_cb', 'default_import']
        for index, name in enumerate(names):
            args = list(good)
            args[index] = 5
            # Every earlier callback is valid, every later one invalid too:
            # the message names the first bad one.
            for later in range(index + 1, 7):
                args[later] = 6
            expected = name + (' must be None or callable' if name == 'import_cb'
                               else ' must be callable')
            try:
                tracer.init(0, 0, 0, 0, 1, *args)
            except TypeError as e:
                self.assertEqual(expected, str(e))
            else:
                self.fail(name + ' accepted')

    def test_import_cb_may_be_none(self):
        tracer.init(0, 0, 0, 0, 1, nop, nop, nop, nop, nop, None, __import__)
        self.assertEqual(0, tracer.get_tracing())

    def test_get_tracing_takes_no_argument(self):
        tracer.init(0, 0, 0, 0, 1, nop, nop, nop, nop, nop, None, __import__)
        self.assertRaisesRegexp(TypeError, 'get_tracing', tracer.get_tracing, 1)

    def test_tracing_flag_follows_start_and_reset(self):
        tracer.init(0, 0, 0, 0, 1, nop, nop, nop, nop, nop, None, __import__)
        tracer.continue_run()
        tracer.start_trace(1 << 20, 1 << 20)
        self.assertEqual(1, tracer.get_tracing())
        tracer.set_break('a.py', 10, 1, 0, None, 0)
        tracer.reset()
        self.assertEqual(0, tracer.get_tracing())
        self.assertEqual([], tracer.get_breaks('a.py', 10))
        self.assertEqual(1, tracer.set_break('a.py', 10, 1, 0, None, 0))
        tracer.reset()
        tracer.reset()
        tracer.start_trace(1 << 20, 1 << 20)
        self.assertEqual(1, tracer.get_tracing())
        tracer.stop_trace()

    def test_reference_counts_survive_many_inits(self):
        frame = sys._getframe()
        tracer.init(0, 0, 0, 0, 1, nop, nop, nop, nop, nop, None, __import__)
        before = sys.getrefcount(None), sys.getrefcount(nop), sys.getrefcount(frame)
        for _ in range(50):
            tracer.init(0, 0, 0, 0, 1, nop, nop, nop, nop, nop, None, __import__)
            tracer.start_trace(0, 1 << 20)
            tracer.stop_trace()
            tracer.reset()
        tracer.destroy()
        after = sys.getrefcount(None), sys.getrefcount(nop), sys.getrefcount(frame)
        # Each init holds its callbacks until the next one releases them.
        self.assertEqual(before, after)


class ExitFuncTests(unittest.TestCase):
    def test_init_installs_and_destroy_restores(self):
        status, out, err = run('''
        import sys
        def previous(): print 'previous'
        sys.exitfunc = previous
        tracer.init(0, 0, 0, 0, 1, f, f, f, f, f, None, __import__)
        print sys.exitfunc is tracer.exitfunc
        tracer.destroy()
        print sys.exitfunc is previous
        del sys.exitfunc
        tracer.init(0, 0, 0, 0, 1, f, f, f, f, f, None, __import__)
        tracer.destroy()
        print hasattr(sys, 'exitfunc')
        ''')
        self.assertEqual((0, 'True\nTrue\nFalse\n'), (status, out), err)

    def test_exit_calls_quit_then_previous(self):
        status, out, err = run('''
        import sys
        def previous(): sys.stdout.write('previous\\n')
        def quit(): sys.stdout.write('quit\\n')
        sys.exitfunc = previous
        tracer.init(0, 0, 0, 0, 1, f, f, f, f, quit, None, __import__)
        ''')
        self.assertEqual((0, 'quit\nprevious\n', ''), (status, out, err))

    def test_failing_previous_exitfunc_is_reported(self):
        status, out, err = run('''
        import sys
        def previous(): raise ValueError('boom')
        sys.exitfunc = previous
        tracer.init(0, 0, 0, 0, 1, f, f, f, f, f, None, __import__)
        ''')
        self.assertEqual(0, status)
        self.assertTrue(err.startswith('Error in sys.exitfunc (called from debugger core):\n'), err)
        self.assertIn('Traceback', err)
        self.assertIn('ValueError: boom', err)

    def test_failing_previous_exitfunc_reported_on_a_writer_object(self):
        # A debugger that forwards standard error replaces sys.stderr with
        # an object that has write: the header reaches it too.
        status, out, err = run('''
        import os, sys
        class Writer(object):
            def write(self, text):
                os.write(2, text)
        def previous(): raise ValueError('boom')
        sys.exitfunc = previous
        tracer.init(0, 0, 0, 0, 1, f, f, f, f, f, None, __import__)
        sys.stderr = Writer()
        ''')
        self.assertEqual((0, ''), (status, out), err)
        self.assertTrue(err.startswith('Error in sys.exitfunc (called from debugger core):\n'
                                       'Traceback (most recent call last):\n'), err)
        self.assertTrue(err.endswith('ValueError: boom\n'), err)

    def test_previous_exitfunc_that_replaces_stderr(self):
        # The previous exit function closes and drops the only stream that
        # sys.stderr named, then fails: the report goes to the new one.
        status, out, err = run('''
        import os, sys
        class Writer(object):
            def write(self, text):
                os.write(2, text)
        def previous():
            sys.stderr.close()
            sys.stderr = Writer()
            raise ValueError('boom')
        sys.exitfunc = previous
        tracer.init(0, 0, 0, 0, 1, f, f, f, f, f, None, __import__)
        sys.stderr = os.fdopen(os.dup(2), 'w')
        ''')
        self.assertEqual((0, ''), (status, out), err)
        self.assertTrue(err.startswith('Error in sys.exitfunc (called from debugger core):\n'
                                       'Traceback (most recent call last):\n'), err)
        self.assertTrue(err.endswith('ValueError: boom\n'), err)
        self.assertNotIn('closed file', err)

    def test_failing_quit_cb_is_reported_and_exit_goes_on(self):
        status, out, err = run('''
        import sys
        def previous(): sys.stdout.write('previous\\n')
        def quit(): raise KeyError('quit failed')
        sys.exitfunc = previous
        tracer.init(0, 0, 0, 0, 1, f, f, f, f, quit, None, __import__)
        ''')
        self.assertEqual((0, 'previous\n'), (status, out))
        self.assertIn('quit failed', err)
        self.assertIn('ignored', err)

    def test_second_init_releases_the_first(self):
        status, out, err = run('''
        import sys
        calls = []
        def previous(): sys.stdout.write('previous\\n')
        def quit1(): sys.stdout.write('quit1\\n')
        def quit2(): sys.stdout.write('quit2\\n')
        sys.exitfunc = previous
        tracer.init(0, 0, 0, 0, 1, f, f, f, f, quit1, None, __import__)
        tracer.set_break('a.py', 3, 1, 0, None, 0)
        before = sys.getrefcount(quit1)
        tracer.init(0, 0, 0, 0, 1, f, f, f, f, quit2, None, __import__)
        print before - sys.getrefcount(quit1)
        print tracer.get_breaks('a.py', 3)
        ''')
        self.assertEqual((0, '1\n[]\nquit2\nprevious\n', ''), (status, out, err))



class ExitChainTests(unittest.TestCase):
    """Exit functions registered after init (atexit, logging) survive a
    second init, a refused one and destroy: each runs once at exit."""

    PRELUDE = '''
    import sys
    def out(text): sys.stdout.write(text + '\\n')
    def previous(): out('previous')
    def quit1(): out('quit1')
    def quit2(): out('quit2')
    def h(): out('h')
    sys.exitfunc = previous
    tracer.init(0, 0, 0, 0, 1, f, f, f, f, quit1, None, __import__)
    '''

    def check(self, source, expected):
        status, out, err = run(textwrap.dedent(self.PRELUDE) + textwrap.dedent(source))
        self.assertEqual((0, expected, ''), (status, out, err))

    def test_atexit_handler_across_second_init(self):
        self.check('''
        import atexit
        atexit.register(h)
        tracer.init(0, 0, 0, 0, 1, f, f, f, f, quit2, None, __import__)
        print sys.exitfunc is tracer.exitfunc
        ''', 'True\nquit2\nh\nprevious\n')

    def test_logging_shutdown_across_second_init(self):
        self.check('''
        import logging
        class Handler(logging.Handler):
            def emit(self, record): pass
            def close(self):
                out('logging closed')
                logging.Handler.close(self)
        logging.getLogger().addHandler(Handler())
        tracer.init(0, 0, 0, 0, 1, f, f, f, f, quit2, None, __import__)
        ''', 'quit2\nlogging closed\nprevious\n')

    def test_refused_second_init_keeps_registered_handlers(self):
        self.check('''
        import atexit
        atexit.register(h)
        try:
            tracer.init(0, 0, 0, 0, 1, f, f, f, f, 5, None, __import__)
        except TypeError:
            pass
        print sys.exitfunc is atexit._run_exitfuncs
        ''', 'True\nh\nprevious\n')

    def test_refused_second_init_then_init(self):
        self.check('''
        import atexit
        atexit.register(h)
        try:
            tracer.init(0, 0, 0, 0, 1, f, f, f, f, 5, None, __import__)
        except TypeError:
            pass
        tracer.init(0, 0, 0, 0, 1, f, f, f, f, quit2, None, __import__)
        ''', 'quit2\nh\nprevious\n')

    def test_destroy_keeps_registered_handlers(self):
        # The debugger has let go: no quit_cb at exit.
        self.check('''
        import atexit
        atexit.register(h)
        tracer.destroy()
        print sys.exitfunc is atexit._run_exitfuncs
        tracer.destroy()
        print sys.exitfunc is atexit._run_exitfuncs
        ''', 'True\nTrue\nh\nprevious\n')

    def test_destroy_twice_keeps_the_restored_function(self):
        self.check('''
        tracer.destroy()
        tracer.destroy()
        print sys.exitfunc is previous
        ''', 'True\nprevious\n')

    def test_destroy_then_init_again(self):
        self.check('''
        import atexit
        atexit.register(h)
        tracer.destroy()
        tracer.init(0, 0, 0, 0, 1, f, f, f, f, quit2, None, __import__)
        atexit.register(lambda: out('h2'))
        ''', 'quit2\nh2\nh\nprevious\n')

    def test_exitfunc_called_early_runs_each_function_once(self):
        self.check('''
        import atexit
        atexit.register(h)
        tracer.init(0, 0, 0, 0, 1, f, f, f, f, quit2, None, __import__)
        sys.exitfunc()
        out('early')
        ''', 'quit2\nh\nprevious\nearly\n')


class QuietExitTests(unittest.TestCase):
    """A program debugged to its end exits as quietly as it runs alone:
    once the exit function has called quit_cb nothing is traced and no
    callback runs while the interpreter clears module globals."""

    PROGRAM = '''
    import os, sys
    def out(text):
        sys.stdout.write(text + '\\n')
    def quit():
        out('quit %d' % len(stops))
    stops = []
    def line(frame, changed):
        stops.append(frame.f_lineno)
        tracer.continue_run()
    idles = []
    def idle():
        idles.append(len(stops))
    class Holder(object):
        def __del__(self, write=os.write):
            write(1, 'del\\n')
    holders = [Holder(), Holder()]
    def work(n):
        return sum(range(n))
    tracer.init(1, 0, 1, 2, 1, idle, line, line, lambda f, e, c: line(f, c), quit, None, __import__)
    tracer.set_autoquit(int(sys.argv[2]))
    tracer.continue_run()
    tracer.set_break(__file__, Holder.__del__.func_code.co_firstlineno + 1, 1, 0, None, 0)
    tracer.set_break(__file__, work.func_code.co_firstlineno + 1, 1, 0, None, 0)
    if sys.argv[1] == 'all':
        tracer.start_trace(0, 1 << 24)
    else:
        tracer.start_trace(1 << 20, 1 << 20)
    total = work(5000)
    '''

    def test_program_run_to_its_end(self):
        for frames in ('all', 'none'):
            for autoquit in ('1', '0'):
                status, out, err = run_python(self.PROGRAM, args=(frames, autoquit))
                # One stop at the breakpoint in work; the objects are
                # freed untraced.
                self.assertEqual((0, 'quit 1\ndel\ndel\n', ''), (status, out, err),
                                 (frames, autoquit, out, err))

    def test_without_the_debugger(self):
        program = self.PROGRAM.replace('tracer.', 'len or ').replace('\n    if ', '\n    if 0 and ')
        status, out, err = run_python(program, args=('all', '1'))
        self.assertEqual((0, 'del\ndel\n', ''), (status, out, err))


class CallbackRobustnessTests(unittest.TestCase):
    """Callbacks that stop tracing, reset the tracer or tear it down with a
    failing init, at each kind of call into Python: the program goes on."""

    SOURCE = '''
    import sys, time
    def f(*a): pass
    action = sys.argv[1]
    def act(*args):
        if which == 'imp' and args[0].__name__ != 'colorsys':
            return
        if action == 'reset':
            tracer.reset()
        elif action == 'teardown':
            try:
                tracer.init(0, 0, 0, 0, 1, f, f, f, f, 5, None, __import__)
            except TypeError:
                pass
        elif action == 'stop':
            tracer.stop_trace()
    def work():
        total = 0
        for i in range(300):
            total += i
        try:
            {}[1]
        except KeyError:
            pass
        import colorsys
        return total
    which = sys.argv[2]
    callbacks = dict(idle=f, line=f, ret=f, exc=f, quit=f, imp=None)
    callbacks[which] = act
    tracer.init(1 if which == 'idle' else 0, 0, 1, 1, 1, callbacks['idle'], callbacks['line'],
                callbacks['ret'], callbacks['exc'], callbacks['quit'], callbacks['imp'], __import__)
    if which == 'cond':
        tracer.set_break(__file__, work.func_code.co_firstlineno + 3, 1, 0, 'act()', 0)
    if which in ('idle', 'quit', 'cond', 'imp'):
        tracer.continue_run()
    tracer.start_trace(1 << 20, 1 << 20); result = work()
    try:
        tracer.stop_trace()
    except RuntimeError:
        pass
    print result
    '''

    def test_callbacks_that_tear_down(self):
        for which in ('idle', 'line', 'ret', 'exc', 'quit', 'imp', 'cond'):
            for action in ('reset', 'teardown', 'stop'):
                status, out, err = run_python(self.SOURCE, args=(action, which))
                self.assertEqual((0, '44850\n'), (status, out), (which, action, err))


if __name__ == '__main__':
    main()

"""The DAP server's hand-over between its reader thread and the traced
thread around a pause: a pause frozen by the reader (the traced thread
was not reached at once), a client that resumes from it, and the traced
thread taking it over.  The interleavings that matter are forced here
with a recording stand-in for the tracer and the client, at the points
where the two threads meet."""
import os
import sys
import thread
import threading
import time
import unittest

from harness import main

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'debugger'))
from stepdap import native, server   # noqa: E402


class FakeCore(object):
    """Records the tracer commands it is given; get_tracing runs a hook
    first (the moment the traced thread asks the tracer, mid-decision)."""

    def __init__(self):
        self.calls = []
        self.on_get_tracing = None

    def get_tracing(self):
        hook, self.on_get_tracing = self.on_get_tracing, None
        if hook is not None:
            hook()
        return 0

    def get_new_imports(self):
        return ()

    def stop(self):
        self.calls.append('stop')
        hook, self.on_stop = getattr(self, 'on_stop', None), None
        if hook is not None:
            hook()

    def __getattr__(self, name):
        if name.startswith('__'):
            raise AttributeError(name)

        def command(*args):
            self.calls.append(name)
            return 0
        return command


class FakeChannel(object):
    """Collects what the server sends.  A stop nobody expects would block
    the test's thread in the stop loop: it is answered with a continue."""

    def __init__(self):
        self.messages = []
        self.closed = False
        self.session = None
        self.continue_from = 2              # the first unexpected stop

    def send(self, message):
        self.messages.append(message)
        if message.get('event') == 'stopped' and len(self.stops()) >= self.continue_from:
            self.session.tasks.append(('request', {'seq': 99, 'type': 'request',
                                                   'command': 'continue',
                                                   'arguments': {'threadId': 1}}))
        return True

    def stops(self):
        return [m['body']['reason'] for m in self.messages if m.get('event') == 'stopped']


class HookedLock(object):
    """The session's lock, running after_release once, right after the
    first release that leaves the program stopped."""

    def __init__(self, session, after_release):
        self.inner = threading.RLock()
        self.session = session
        self.after_release = after_release

    def acquire(self, *args):
        return self.inner.acquire(*args)

    def release(self):
        self.inner.release()
        if self.after_release is not None and self.session.state == 'stopped':
            hook, self.after_release = self.after_release, None
            hook()

    __enter__ = acquire

    def __exit__(self, *exc):
        self.release()

    # What threading.Condition uses when its lock has them.
    def _is_owned(self):
        return self.inner._is_owned()

    def _release_save(self):
        return self.inner._release_save()

    def _acquire_restore(self, state):
        self.inner._acquire_restore(state)


def new_session():
    session = server.Session(FakeCore(), thread.get_ident(), 'launch')
    session.pending = None                  # nothing scheduled behind the test's back
    session.channel = FakeChannel()
    session.channel.session = session
    session.initialize_seen = True
    session.configured = True
    session.program_started = True
    session.state = 'running'
    return session


def request(command, seq=10):
    return {'seq': seq, 'type': 'request', 'command': command, 'arguments': {'threadId': 1}}


def busy_program_frame(session):
    """Stands for a frame of the program: the traced thread's pending call
    lands here (the caller of service is the interrupted frame)."""
    session.service()


class FrozenPauseHandOver(unittest.TestCase):
    def frozen(self):
        session = new_session()
        session.pause_requested = True
        session.freeze()
        self.assertEqual('frozen', session.state)
        self.assertEqual(['pause'], session.channel.stops())
        return session

    def test_next_sent_while_the_traced_thread_decides_to_take_the_pause(self):
        # The traced thread has seen the frozen pause and goes to take it;
        # the client's next (served by the reader, the program being shown
        # frozen) gets in first.  The next must be obeyed: no second stop.
        session = self.frozen()
        session.core.on_get_tracing = lambda: session.dispatch(request('next'), session.channel)
        busy_program_frame(session)
        self.assertEqual(['pause'], session.channel.stops())
        self.assertEqual('over', session.intent.kind)
        self.assertEqual('running', session.state)
        self.assertIn('stop', session.core.calls)   # armed to stop where the step ends

    def test_next_sent_as_the_traced_thread_takes_the_pause_over(self):
        # The reader saw the program frozen and runs the client's next just
        # after the traced thread took the pause over: the stop ends at once
        # and the step is armed, not lost.
        session = self.frozen()
        session.lock = HookedLock(session, lambda: session.run_request(request('next'), {'threadId': 1}))
        session.wake = threading.Condition(session.lock)
        busy_program_frame(session)
        self.assertEqual(['pause'], session.channel.stops())
        self.assertEqual('over', session.intent.kind)
        self.assertEqual('running', session.state)
        self.assertIn('stop', session.core.calls)

    def test_the_traced_thread_is_asked_to_take_over_while_frozen(self):
        # Pending calls scheduled on the traced thread keep coming while the
        # reader shows it frozen (one dropped before the freeze is not the
        # last); a thread that never ran its call would never really stop.
        session = self.frozen()
        scheduled = threading.Event()

        class Pending(object):
            def schedule(self):
                scheduled.set()
                return False
        session.pending = Pending()
        session.kick()
        deadline = time.time() + 5
        while not scheduled.is_set() and time.time() < deadline:
            scheduled.wait(0.05)
        with session.lock:
            session.state = 'exited'    # the poker goes quiet
        self.assertTrue(scheduled.is_set())


class PauseRequest(unittest.TestCase):
    """What a pause request does at once, on the reader thread."""

    def paused(self, tracing):
        session = new_session()
        callers = []

        class Pending(object):
            def schedule(self):
                callers.append(thread.get_ident())
                return True                 # outstanding: never run in this test
        session.pending = Pending()
        session.core.get_tracing = lambda: tracing
        try:
            session.req_pause(request('pause'), {'threadId': 1})
        finally:
            with session.lock:
                session.state = 'exited'    # the poker goes quiet
                session.wake.notify_all()
        return session, callers

    def test_the_traced_thread_is_scheduled_before_the_reader_waits(self):
        # On a loaded machine the poker thread may not run for a while: the
        # traced thread would then run on freely while shown frozen.
        session, callers = self.paused(tracing=0)
        self.assertIn(thread.get_ident(), callers)
        self.assertEqual(['pause'], session.channel.stops())     # frozen after the wait
        self.assertNotIn('stop', session.core.calls)             # tracing is off

    def test_with_tracing_on_the_tracer_stops_at_the_next_line(self):
        # The pending call may land inside a tracer callback, where it must
        # wait; the tracer itself stops the program at its next line.
        session, callers = self.paused(tracing=1)
        self.assertIn('stop', session.core.calls)


class TraceCounter(unittest.TestCase):
    """The thread state's trace-nesting counter, which says whether a
    pending call landed inside a trace function (where tracer commands must
    not run).  Its place is found by watching it, not assumed."""

    def test_found_in_any_layout(self):
        # The leading ints of a thread state outside a trace function and
        # inside it, for layouts worked out from the fields' order: pointers
        # (next, interp, frame), recursion depth, tracing, use_tracing, ...
        p64 = [0x1000, 0x7f, 0x2000, 0x7f]          # next, interp as int pairs
        layouts = [
            # 64-bit: frame pointer changes, depth 5 -> 7
            (p64 + [0x3000, 0x7f, 5, 0, 1, 0], p64 + [0x3800, 0x7f, 7, 1, 0, 0], 7),
            # 32-bit pointers
            ([0x1000, 0x2000, 0x3000, 5, 0, 1], [0x1000, 0x2000, 0x3800, 6, 1, 0], 4),
            # a build with one more int before the counter
            ([0x1000, 0x2000, 0x3000, 5, 3, 0, 1], [0x1000, 0x2000, 0x3800, 6, 3, 1, 0], 5),
        ]
        for outside, inside, expected in layouts:
            self.assertEqual(expected, native.find_counter(outside, inside))
        # Two candidates, or none: not told apart, so unknown.
        self.assertEqual(None, native.find_counter([0, 0, 1], [1, 1, 0]))
        self.assertEqual(None, native.find_counter([5, 1], [6, 0]))
        self.assertEqual(None, native.find_counter([0, 0], []))

    def test_reads_the_running_interpreter(self):
        self.assertTrue(native.tracing_available())
        seen = []

        def called_from_tracer():
            seen.append(('callee', native.tracing_depth()))

        def tracer(frame, event, arg):
            if event == 'call' and not seen:
                seen.append(('tracer', native.tracing_depth()))
                called_from_tracer()
            return None

        def traced():
            pass

        before = native.tracing_depth()
        sys.settrace(tracer)
        try:
            traced()
        finally:
            sys.settrace(None)
        self.assertEqual((0, [('tracer', 1), ('callee', 1)], 0),
                         (before, seen, native.tracing_depth()))
        # Looking for it left this thread's tracing alone.
        self.assertEqual(None, sys.gettrace())

    def test_unknown_counter_falls_back_to_our_own_callbacks(self):
        # A pending call that lands inside the idle callback must not take
        # the pause there, even when the counter could not be found.
        saved = native._tracing_offset
        native._tracing_offset = False
        try:
            self.assertEqual(None, native.tracing_depth())
            session = new_session()
            session.channel.continue_from = 1
            session.pause_requested = True
            session.core.on_stop = session._pending_call
            session.idle_cb()
            self.assertEqual(([], True), (session.channel.stops(), session.pause_requested))
            # Between two bytecodes of the program it is taken.
            busy_program_frame_via_pending_call(session)
            self.assertEqual((['pause'], False), (session.channel.stops(), session.pause_requested))
        finally:
            native._tracing_offset = saved


def busy_program_frame_via_pending_call(session):
    session._pending_call()



class OutputBeforeExit(unittest.TestCase):
    """Output the program wrote before it ended reaches the client before
    the exited event, also when the pump's worker took it out of the pipe
    and has not sent it yet."""

    def test_drain_waits_for_a_read_in_flight(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)
        sent = []
        worker_sending = threading.Event()
        release = threading.Event()

        def send(category, text):
            if threading.current_thread().name == 'pump worker':
                worker_sending.set()
                release.wait(5)
            sent.append((category, text))

        pump = server.OutputPump.__new__(server.OutputPump)
        pump.send = send
        pump.lock = threading.Lock()
        pump.streams = {read_end: ('stderr', server.codecs.getincrementaldecoder('utf-8')('replace'))}
        os.write(write_end, 'Traceback\n')
        worker = threading.Thread(target=pump.read, args=([read_end],), name='pump worker')
        worker.start()
        self.assertTrue(worker_sending.wait(5))
        finisher = threading.Thread(target=lambda: (pump.drain(), sent.append(('event', 'exited'))))
        finisher.start()
        time.sleep(0.2)
        release.set()
        worker.join(5)
        finisher.join(5)
        self.assertEqual([('stderr', 'Traceback\n'), ('event', 'exited')], sent)

if __name__ == '__main__':
    main()

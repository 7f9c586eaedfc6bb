"""Stopping on unhandled exceptions (mode 2) while one exception unwinds
through many frames: the analysis of whether it is caught runs once for
the exception and answers for the frames it passes through, so these
programs check that every event still stops exactly when the analysis
from its own frame says nothing up to the bottom frame catches it --
handlers deep and shallow, loops ended by an item access, finally blocks
that raise and catch their own exception, re-raises, generators closed,
and stops in between."""
import sys

import os

from harness import tracer, TracerTestCase, Session, NO_FRAMES, main

UNHANDLED = 2


def down(n, exc):                       # 0
    if n == 0:                          # 1
        raise exc('bottom')             # 2
    return down(n - 1, exc)             # 3


def caught_at_top():                    # 0
    try:                                # 1
        down(40, KeyError)              # 2
    except KeyError:                    # 3
        return 'caught'                 # 4
caught_at_top.stops = []


def caught_in_the_middle():             # 0
    return catcher(20)                  # 1
caught_in_the_middle.stops = []


def catcher(n):                         # 0
    try:                                # 1
        down(n, ValueError)             # 2
    except (KeyError, ValueError):      # 3
        return 'caught'                 # 4


def caught_by_base_class_above():      # 0
    try:                                # 1
        return catcher_of_others(10)    # 2
    except LookupError:                 # 3
        return 'caught'                 # 4


def catcher_of_others(n):               # 0
    try:                                # 1
        down(n, KeyError)               # 2
    except ValueError:                  # 3
        return 'wrong'                  # 4
caught_by_base_class_above.stops = []


def uncaught():                         # 0
    return down(3, KeyError)            # 1
# Nothing catches it: every frame's event stops, innermost first.
uncaught.stops = [
    (('exception', 2, 'down', 'KeyError'), 'continue_run'),
    (('exception', 3, 'down', 'KeyError'), 'continue_run'),
    (('exception', 3, 'down', 'KeyError'), 'continue_run'),
    (('exception', 3, 'down', 'KeyError'), 'continue_run'),
    (('exception', 1, 'uncaught', 'KeyError'), 'continue_run'),
]


class Items(object):
    """The old sequence protocol: the for loop ends on IndexError."""

    def __getitem__(self, i):           # 0
        if i == 3:                      # 1
            raise IndexError(i)         # 2
        return i                        # 3


def loop_ended_by_item_access():        # 0
    total = 0                           # 1
    for i in Items():                   # 2
        total += i                      # 3
    return total                        # 4
loop_ended_by_item_access.stops = []


def cleanup_that_catches(n):            # 0
    try:                                # 1
        down(n, KeyError)               # 2
    finally:                            # 3
        try:                            # 4
            raise ValueError('cleanup') # 5
        except ValueError:              # 6
            pass                        # 7


def finally_block_raising_its_own():    # 0
    try:                                # 1
        cleanup_that_catches(5)         # 2
    except KeyError:                    # 3
        return 'caught'                 # 4
finally_block_raising_its_own.stops = []


def finally_block_then_uncaught():      # 0
    return cleanup_that_catches(1)      # 1
# The KeyError is unhandled throughout; the cleanup's ValueError is caught
# where it is raised.
finally_block_then_uncaught.stops = [
    (('exception', 2, 'down', 'KeyError'), 'continue_run'),
    (('exception', 3, 'down', 'KeyError'), 'continue_run'),
    (('exception', 2, 'cleanup_that_catches', 'KeyError'), 'continue_run'),
    (('exception', 1, 'finally_block_then_uncaught', 'KeyError'), 'continue_run'),
]


def reraise_inside(n):                  # 0
    try:                                # 1
        down(n, KeyError)               # 2
    except KeyError:                    # 3
        raise                           # 4


def reraised_and_caught_above():        # 0
    try:                                # 1
        reraise_inside(4)               # 2
    except KeyError:                    # 3
        return 'caught'                 # 4
reraised_and_caught_above.stops = []


def reraised_and_uncaught():            # 0
    try:                                # 1
        return reraise_inside(0)        # 2
    finally:                            # 3
        pass                            # 4
# Caught by reraise_inside at first; its bare raise makes no event of its
# own (the interpreter re-raises), and then nothing catches it.
reraised_and_uncaught.stops = [
    (('exception', 2, 'reraised_and_uncaught', 'KeyError'), 'continue_run'),
]


def numbers():                          # 0
    for i in range(5):                  # 1
        yield i                         # 2


def generator_closed():                 # 0
    for i in numbers():                 # 1
        if i == 2:                      # 2
            break                       # 3
    gen = numbers()                     # 4
    next(gen)                           # 5
    gen.close()                         # 6
    return i                            # 7
generator_closed.stops = []


def replaced_by_the_callback():         # 0
    try:                                # 1
        return middle()                 # 2
    except ValueError:                  # 3
        return 'replaced'               # 4


def middle():                           # 0
    return down(2, KeyError)            # 1


def catches_above_the_bottom():         # 0
    tracer.start_trace(NO_FRAMES, NO_FRAMES)    # 1
    try:                                # 2
        return bottom()                 # 3
    except KeyError:                    # 4
        return 'caught'                 # 5
    finally:                            # 6
        tracer.stop_trace()             # 7


def bottom():                           # 0
    try:                                # 1
        return down(2, KeyError)        # 2
    finally:                            # 3
        pass                            # 4


def raise_value_error(session, frame):
    tracer.continue_run()
    raise ValueError('from exception_cb')


class UnwindingTests(TracerTestCase):
    def session(self, **kwargs):
        session = Session(exception_mode=UNHANDLED, **kwargs)
        tracer.continue_run()
        return session

    def check(self, program, raises=None):
        session = self.session()
        session.answers = [answer for _, answer in program.stops]
        if raises is None:
            session.run(program)
        else:
            self.assertRaises(raises, session.run, program)
        self.assertRows([row for row, _ in program.stops], session.rows)

    def test_caught_far_up(self):
        for program in (caught_at_top, caught_by_base_class_above):
            self.check(program)

    def test_caught_in_the_middle(self):
        caught_in_the_middle.stops = []
        self.check(caught_in_the_middle)

    def test_uncaught_stops_at_every_frame(self):
        self.check(uncaught, KeyError)

    def test_loop_ended_by_item_access(self):
        self.check(loop_ended_by_item_access)

    def test_finally_blocks_with_their_own_exception(self):
        self.check(finally_block_raising_its_own)
        self.check(finally_block_then_uncaught, KeyError)

    def test_reraised(self):
        self.check(reraised_and_caught_above)
        self.check(reraised_and_uncaught, KeyError)

    def test_generators_closed(self):
        self.check(generator_closed)

    def test_exception_replaced_by_a_stop_while_unwinding(self):
        # The first event stops, and its callback raises: from there on the
        # frames unwind with that exception, which the top frame catches.
        session = self.session()
        session.answers = [raise_value_error]
        self.assertEqual('replaced', session.run(replaced_by_the_callback))
        self.assertRows([('exception', 2, 'down', 'KeyError')], session.rows)

    def test_caught_above_the_bottom_frame(self):
        # The walk ends at the bottom frame: the handler above it counts
        # only for the event of its own frame.
        session = self.session(files=[os.path.abspath(__file__)])
        self.assertEqual('caught', catches_above_the_bottom())
        self.assertRows([('exception', 2, 'down', 'KeyError'), ('exception', 3, 'down', 'KeyError'),
                         ('exception', 3, 'down', 'KeyError'), ('exception', 2, 'bottom', 'KeyError')],
                        session.rows)

    def test_same_exception_raised_again_from_another_frame(self):
        # One exception object raised twice: the second raise is a new
        # exception event chain, analysed afresh.
        error = KeyError('shared')
        def raise_it(n):
            if n == 0:
                raise error
            return raise_it(n - 1)
        def twice():
            try:
                raise_it(3)
            except KeyError:
                pass
            return raise_it(2)
        session = self.session()
        with self.assertRaises(KeyError):
            session.run(twice)
        names = [row[2] for row in session.rows]
        self.assertEqual(['raise_it'] * 3 + ['twice'], names)


if __name__ == '__main__':
    main()

"""Programs in which Python code that the tracer runs takes the tracer
away: a failing init (which tears it down), destroy, reset, or a new init.
Each case runs its program once per such action, in this interpreter, and
prints "CASE ACTION done" after each; then a new init and a traced run
must still work ("CASE works").  test_reentry.py runs every case in a
fresh interpreter and reads what it printed.

    python reentry_cases.py CASE      run one case
    python reentry_cases.py --list    the cases, one a line

Inside a program, hit() is the point where the tracer may go away: it
performs the action of the run once and does nothing after that."""
import dis
import gc
import os
import sys
import threading
import time

import __builtin__

# The module under test, loaded as harness.py does; harness itself, with
# the unittest machinery, would only slow the start of each case.
ORIGINAL_IMPORT = __import__
sys.path.insert(0, os.environ.get('STEPCORE_MODULE_DIR', os.path.join(
    os.path.dirname(os.path.abspath(__file__)), '..', '..', 'build', 'lib')))
tracer = __import__(os.environ.get('STEPCORE_MODULE', 'stepcore24cyg'))
# Frame range that holds no frame: the first call event becomes the bottom.
NO_FRAMES = 1 << 20


def nop(*args):
    pass


def init(line_cb=nop, return_cb=nop, exception_cb=nop, quit_cb=nop,
         idle_cb=nop, import_cb=None, mode=0, idle_period=0, hook=0,
         default_import=ORIGINAL_IMPORT):
    tracer.init(idle_period, 0, hook, mode, 1, idle_cb, line_cb, return_cb,
                exception_cb, quit_cb, import_cb, default_import)


def failing_init():
    try:
        tracer.init(0, 0, 0, 0, 1, nop, nop, nop, nop, 5, None,
                    ORIGINAL_IMPORT)
    except TypeError:
        return
    raise AssertionError('init accepted a bad quit_cb')


ACTIONS = [
    ('failing_init', failing_init),
    ('destroy', lambda: tracer.destroy()),
    ('reset', lambda: tracer.reset()),
    ('new_init', lambda: init()),
]

pending = []


def hit():
    """The point where the tracer goes away, once per run."""
    if pending:
        pending.pop()()
    return True


def calm(*args):
    """A tracer method call that may fail once the tracer is gone."""
    try:
        return getattr(tracer, args[0])(*args[1:])
    except RuntimeError:
        return None


def asked_by_tracer(frame):
    """Is the program's own instruction in frame not the one that calls
    back (an exception match, an attribute or name load)?  The tracer asks
    at the exception event, while the frame still stands at its raise."""
    op = dis.opname[ord(frame.f_code.co_code[frame.f_lasti])]
    return op not in ('COMPARE_OP', 'LOAD_ATTR', 'LOAD_GLOBAL', 'LOAD_NAME')


def here():
    return os.path.abspath(__file__)


def line_of(func, offset):
    return func.func_code.co_firstlineno + offset


def everything():
    return Exception


def traced(func, *args):
    """Run func(*args) traced from its call on; any exception of the
    program is returned instead of raised."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        calm('start_trace', NO_FRAMES, NO_FRAMES)
        try:
            return func(*args)
        except everything() as e:
            # A handler that the handled-exception analysis does not
            # read (its clause calls): nothing above the program seems
            # to catch its exceptions.
            return e
    finally:
        calm('stop_trace')
        if enabled:
            gc.enable()


def running(frame, changed):
    calm('continue_run')


# The programs.  Each case is a function that sets the tracer up and runs
# a program in which hit() is called by code the tracer runs.

def work(n):
    total = 0                       # 1
    for i in range(n):              # 2
        total += i                  # 3
    return total                    # 4


def case_line_cb():
    init(line_cb=lambda frame, changed: hit())
    traced(work, 3)


def case_return_cb():
    init(line_cb=lambda frame, changed: calm('step_out'),
         return_cb=lambda frame, changed: hit())
    traced(work, 3)


def case_exception_cb():
    init(exception_cb=lambda frame, exc, changed: hit(), mode=1)

    def raising():
        try:
            raise KeyError('x')
        except KeyError:
            return 1
    traced(raising)


def case_callback_result_del():
    class Result(object):
        def __del__(self):
            hit()
    init(line_cb=lambda frame, changed: Result())
    traced(work, 3)


def case_quit_cb():
    init(line_cb=running,
         quit_cb=lambda: hit())
    traced(work, 3)


def case_idle_cb():
    init(idle_cb=lambda: hit(), idle_period=1,
         line_cb=running)
    traced(work, 300)


def case_ignored_error_report():
    # A failing idle_cb is reported on sys.stderr, whose write tears the
    # tracer down.
    class Stream(object):
        def write(self, text):
            hit()
    def idle():
        raise ValueError('idle')
    init(idle_cb=idle, idle_period=1,
         line_cb=running)
    saved, sys.stderr = sys.stderr, Stream()
    try:
        traced(work, 300)
    finally:
        sys.stderr = saved


def case_condition():
    init(line_cb=running)
    calm('set_break', here(), line_of(work, 3), 1, 0, 'hit()', 0)
    traced(work, 3)


def case_condition_while_stepping():
    # Stepping stops on every line; the stepping decision counts the
    # breakpoint of the line, running its condition, before the stop.
    init()
    calm('set_break', here(), line_of(work, 3), 1, 0, 'hit()', 0)
    traced(work, 3)


def case_condition_truth():
    class Truth(object):
        def __nonzero__(self):
            return hit()
    init(line_cb=running)
    globals()['Truth'] = Truth
    calm('set_break', here(), line_of(work, 3), 1, 0, 'Truth()', 0)
    traced(work, 3)


def case_condition_error_del():
    # The condition's exception is dropped by the tracer; its __del__
    # runs then.
    class Gone(Exception):
        def __del__(self):
            hit()
    def fail():
        raise Gone()
    globals()['fail'] = fail
    init(line_cb=running)
    calm('set_break', here(), line_of(work, 3), 1, 0, 'fail()', 0)
    traced(work, 3)


def case_break_here_method():
    # The method runs the conditions of the frame's line.
    armed = []
    globals()['armed'] = armed

    def line_cb(frame, changed):
        if frame.f_code is work.func_code and frame.f_lineno == line_of(work, 3):
            armed.append(1)
            calm('break_here', frame)
            del armed[:]
    init(line_cb=line_cb)
    calm('set_break', here(), line_of(work, 3), 1, 0, 'armed and hit()', 0)
    traced(work, 3)


class Meta(type):
    """Its classes claim every class when the program asks; when the
    tracer asks, they answer as their tracer_answer says."""

    def __subclasscheck__(cls, sub):
        if asked_by_tracer(sys._getframe(1)):
            hit()
            return cls.tracer_answer
        return True


class Odd(Exception):
    __metaclass__ = Meta
    tracer_answer = False


class Every(Exception):
    __metaclass__ = Meta
    tracer_answer = True


def raise_and_catch():
    try:
        raise KeyError('x')
    except Exception:
        return 1


def case_never_list_subclasscheck():
    init(mode=2, line_cb=running)
    calm('set_never_stop_excepts', (Odd,))
    traced(raise_and_catch)


def case_always_list_subclasscheck():
    init(mode=0, line_cb=running)
    calm('set_always_stop_excepts', (Every,))
    traced(raise_and_catch)


def catch_odd():
    try:
        raise ValueError('x')
    except Odd:
        return 1


def case_clause_subclasscheck():
    # The handled-exception analysis compares the exception with the
    # class of the clause.
    init(mode=2, line_cb=running)
    traced(catch_odd)


class Namespace(object):
    def __getattr__(self, name):
        if asked_by_tracer(sys._getframe(1)):
            hit()
        return KeyError


space = Namespace()


def catch_dotted():
    try:
        raise ValueError('x')
    except space.Missing:
        return 1


def case_clause_dotted_name():
    init(mode=2, line_cb=running)
    traced(catch_dotted)


class Key(object):
    """A dictionary key that collides with the str name."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if asked_by_tracer(sys._getframe(1)):
            hit()
        return False


def catch_global():
    try:
        raise ValueError('x')
    except Undefined:            # noqa: looked up in the globals
        return 1


def case_clause_name_lookup():
    globals()[Key('Undefined')] = 1
    try:
        init(mode=2, line_cb=running)
        traced(catch_global)
    finally:
        for key in [k for k in globals() if isinstance(k, Key)]:
            del globals()[key]


def case_module_file_lookup():
    # The call event of module code looks __file__ up in its globals.
    init(line_cb=running)
    namespace = {Key('__file__'): 1, '__name__': 'odd'}
    code = compile('def f():\n    return 1\nx = f()\n', 'odd_module.py', 'exec')

    def run():
        exec code in namespace
    traced(run)


def case_frame_file_lookup():
    # A breakpoint on a line of code without a source file: the break
    # decision looks the frame's __file__ up on each hit.
    init(line_cb=running)
    namespace = {Key('__file__'): 1, '__name__': 'odd'}
    code = compile('def f():\n    return 1\n', '<string>', 'exec')
    exec code in namespace
    calm('set_break', '<string>', 2, 1, 0, None, 0)
    traced(namespace['f'])


def case_get_frame_file():
    init()
    namespace = {Key('__file__'): 1, '__name__': 'odd'}
    code = compile('import sys\ndef f():\n    return sys._getframe()\n', '<string>', 'exec')
    exec code in namespace
    calm('get_frame_file', namespace['f']())


def case_connect_module_scan():
    init()
    module = type(sys)('odd_scanned')
    module.__dict__[Key('__file__')] = 1
    sys.modules['odd_scanned'] = module
    try:
        calm('connect_module_scan')
    finally:
        del sys.modules['odd_scanned']


def write_module(name):
    directory = os.path.join(os.getcwd(), 'mods')
    if not os.path.isdir(directory):
        os.makedirs(directory)
        sys.path.insert(0, directory)
    with open(os.path.join(directory, name + '.py'), 'w') as out:
        out.write('def f():\n    return 1\nvalue = f()\n')
    sys.modules.pop(name, None)


def importing(name):
    return __import__(name).value


def case_forwarded_import():
    def forward(*args, **kwargs):
        hit()
        return ORIGINAL_IMPORT(*args, **kwargs)
    write_module('fwd')
    init(hook=1, default_import=forward,
         line_cb=running)
    traced(importing, 'fwd')


def case_import_cb_from_hook():
    write_module('icb')
    init(hook=1, import_cb=lambda module: hit(),
         line_cb=running)
    traced(importing, 'icb')


def case_import_cb_in_start_trace():
    init(line_cb=running)
    calm('set_import_cb', lambda module: hit())
    traced(work, 3)


def case_import_cb_in_set_break():
    # set_break turns tracing back on, which scans the modules.
    init()
    calm('start_trace', NO_FRAMES, NO_FRAMES)
    calm('stop_trace')
    calm('set_import_cb', lambda module: hit())
    calm('set_break', here(), line_of(work, 3), 1, 0, None, 0)
    calm('stop_trace')


def case_import_cb_in_enable_breaks():
    init()
    calm('set_break', here(), line_of(work, 3), 1, 0, None, 0)
    calm('start_trace', NO_FRAMES, NO_FRAMES)
    calm('stop_trace')
    calm('set_import_cb', lambda module: hit())
    calm('enable_breaks', here(), line_of(work, 3), 1)
    calm('stop_trace')


def case_import_cb_in_register_module():
    init(import_cb=lambda module: hit())
    calm('register_module', sys.modules['os'])


def case_import_cb_in_hook_rearm():
    # The traced thread lost its trace function; the hook turns tracing
    # back on before the import, which scans the modules.
    write_module('rearm')

    def body():
        sys.settrace(None)
        calm('set_import_cb', lambda module: hit())
        return importing('rearm')
    init(hook=1, line_cb=running)
    calm('set_break', here(), line_of(work, 3), 1, 0, None, 0)
    traced(body)


def case_frame_trace_released():
    # start_trace drops the frames' own trace functions.
    class Trace(object):
        def __call__(self, *args):
            return self

        def __del__(self):
            hit()
    init(line_cb=running)
    frame = sys._getframe()
    frame.f_trace = Trace()
    del frame
    calm('start_trace', 0, NO_FRAMES)
    calm('stop_trace')


def case_stepping_frame_released():
    # A step target held past its frame's end is dropped by the next step
    # method; that frame's last local goes with it.
    class Local(object):
        def __del__(self):
            hit()

    def inner():
        local = Local()
        return 1

    def outer():
        return inner() + 1

    def line_cb(frame, changed):
        if frame.f_code is inner.func_code:
            calm('step_over')
        else:
            calm('continue_run')
    init(line_cb=line_cb)
    traced(outer)
    calm('step_into')


def case_reset_frame_released():
    class Local(object):
        def __del__(self):
            hit()

    def inner():
        local = Local()
        return 1

    def line_cb(frame, changed):
        calm('step_over')
        calm('continue_run')
        calm('step_over')
    init(line_cb=line_cb)
    traced(inner)
    calm('reset')


def case_callback_released():
    # A new init releases the callbacks of the one before.
    class Callback(object):
        def __call__(self, *args):
            pass

        def __del__(self):
            hit()
    init(line_cb=Callback())
    init()


def case_import_replaced():
    # init puts its hook in place of an __import__ whose last reference
    # the builtins held.
    class Local(object):
        def __del__(self):
            hit()

    def make():
        kept = Local()

        def importer(*args, **kwargs):
            assert kept
            return ORIGINAL_IMPORT(*args, **kwargs)
        return importer
    __builtin__.__import__ = make()
    try:
        init(hook=1)
    finally:
        __builtin__.__import__ = ORIGINAL_IMPORT


class Storm(object):
    """Garbage whose collection calls hit(): a cycle holding an object
    with __del__.  Once armed, the collector runs at every allocation of a
    list, tuple or dict that the free lists cannot serve, so the module's
    own allocations collect it; the garbage renews itself until the
    at-th collection after arming, which calls hit()."""

    def __init__(self, at):
        self.at = at
        self.held = None
        self.state = 'waiting'
        self.renew()

    def renew(self):
        cycle = []
        cycle.append(cycle)
        cycle.append(StormItem(self))

    def arm(self):
        # Lists, tuples and dicts come from free lists first, without the
        # collector; held, these are empty (the lists last: making the
        # tuples frees lists).
        tuples = [tuple(range(size)) for size in range(1, 14) for _ in range(2100)]
        dicts = [{} for _ in xrange(100)]
        lists = [[] for _ in xrange(100)]
        self.held = lists, dicts, tuples
        self.count = 0
        self.state = 'armed'
        gc.set_threshold(1)

    def collected(self):
        if self.state == 'waiting':
            self.renew()
            return
        if self.state != 'armed':
            return
        self.count += 1
        if self.count < self.at:
            self.renew()
            return
        self.state = 'done'
        gc.set_threshold(700)
        self.held = None
        hit()


class StormItem(object):
    def __init__(self, storm):
        self.storm = storm

    def __del__(self):
        self.storm.collected()


def case_collection_while_listing():
    # A listing makes a tuple per breakpoint: the third collection (after
    # the argument tuple's and the list's) comes while it walks them.
    init()
    for line in range(1, 60):
        calm('set_break', here(), line, 1, 0, 'x', 0)
        calm('set_break', 'other.py', line, 1, 0, None, 0)
    every = (here(),)
    storm = Storm(3)
    storm.arm()
    try:
        tracer.get_file_breaks(*every)
    except RuntimeError:
        pass
    gc.set_threshold(700)


def case_collection_while_reporting():
    # A stop makes the change report (a tuple per changed breakpoint) and
    # the callback's arguments.
    # Armed at the stop on "total += i" (whose report is kept, so that its
    # tuples do not fill the free list again): the next stop, on the "for"
    # line, reports the three breakpoints of that line, and the first
    # tuple's collection is the third (after the report's two lists).
    storm = Storm(3)

    def line_cb(frame, changed):
        if frame.f_code is work.func_code and frame.f_lineno == line_of(work, 3):
            storm.kept = changed
            storm.arm()
    init(line_cb=line_cb)
    for line in range(1, 5):
        calm('set_break', here(), line_of(work, line), 1, 0, None, 0)
    for _ in range(2):
        calm('set_break', here(), line_of(work, 2), 1, 0, None, 0)
    # Traced with the collector on (traced() turns it off).
    calm('start_trace', NO_FRAMES, NO_FRAMES)
    work(3)
    calm('stop_trace')
    gc.set_threshold(700)


def case_collection_while_resetting():
    init()
    calm('set_break', here(), line_of(work, 3), 1, 0, None, 0)
    nothing = ()
    storm = Storm(1)
    storm.arm()
    try:
        tracer.reset(*nothing)
    except RuntimeError:
        pass
    gc.set_threshold(700)


def case_collection_while_initialising():
    init()
    arguments = (0, 0, 0, 0, 1, nop, nop, nop, nop, nop, None, ORIGINAL_IMPORT)
    storm = Storm(2)
    storm.arm()
    try:
        tracer.init(*arguments)
    except Exception:
        pass
    gc.set_threshold(700)


def case_trace_dispatch_callback():
    # The Python-level trace function, as another thread uses it.
    init(line_cb=lambda frame, changed: hit())
    calm('start_trace', NO_FRAMES, NO_FRAMES)
    result = []

    def body():
        sys.settrace(tracer.trace_dispatch)
        try:
            result.append(work(3))
        finally:
            sys.settrace(None)
    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    calm('stop_trace')


def case_other_thread():
    # A condition that releases the interpreter lock lets another thread
    # take the tracer away before the condition returns.
    go = threading.Event()
    done = threading.Event()

    def other():
        go.wait()
        hit()
        done.set()

    def wait():
        go.set()
        done.wait()
        return True
    globals()['wait'] = wait
    thread = threading.Thread(target=other)
    thread.start()
    init()
    calm('set_break', here(), line_of(work, 3), 1, 0, 'wait()', 0)
    traced(work, 3)
    thread.join()


def case_exitfunc():
    init(quit_cb=lambda: hit())
    calm('exitfunc')


CASES = dict((name[5:], func) for name, func in globals().items()
             if name.startswith('case_'))


def check_works(name):
    """A new init and a traced run with a breakpoint stop as usual."""
    stops = []

    def line_cb(frame, changed):
        if frame.f_code is work.func_code:
            stops.append(frame.f_lineno)
        tracer.continue_run()
    init(line_cb=line_cb)
    tracer.set_break(here(), line_of(work, 3), 1, 0, None, 0)
    tracer.start_trace(NO_FRAMES, NO_FRAMES)
    tracer.continue_run()
    work(2)
    tracer.stop_trace()
    assert stops == [line_of(work, 3)] * 2, stops
    tracer.destroy()
    print name, 'works'


def main():
    if sys.argv[1] == '--list':
        for name in sorted(CASES):
            print name
        return
    name = sys.argv[1]
    for action, func in ACTIONS:
        del pending[:]
        pending.append(func)
        sys.stdout.flush()
        CASES[name]()
        calm('stop_trace')
        sys.settrace(None)
        if pending:
            print name, action, 'not reached'
            sys.exit(1)
        print name, action, 'done'
        sys.stdout.flush()
    check_works(name)


if __name__ == '__main__':
    main()

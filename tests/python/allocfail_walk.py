"""Walk every heap allocation that the module makes in a scenario, failing
the Nth one for N = 1, 2, ... until a run of the scenario makes fewer than
N.  Each failure must end in MemoryError or pass unnoticed (a cache that
does without), never in a crash or another error, and after each run a
new init and a traced run with a breakpoint must work as usual.

Runs with the allocator of tests/failalloc preloaded:

    LD_PRELOAD=.../libfailalloc.so python -S allocfail_walk.py SCENARIO

and prints "SCENARIO walked N allocations" at the end, or exits non-zero
("SCENARIO allocation N: ..." names the failing step).  Few modules are
loaded (no harness, no site): every start of tracing registers the code of
each, and every registration is an allocation to walk."""
import ctypes
import gc
import os
import sys

MODULE_DIR = os.environ['STEPCORE_MODULE_DIR']
sys.path.insert(0, MODULE_DIR)
tracer = __import__(os.environ.get('STEPCORE_MODULE', 'stepcore24cyg'))
ORIGINAL_IMPORT = __import__
# Frame range that holds no frame: the first call event becomes the bottom.
NO_FRAMES = 1 << 20

shim = ctypes.CDLL(os.path.join(MODULE_DIR, 'libfailalloc.so'))
shim.failalloc_watch.argtypes = [ctypes.c_char_p]
shim.failalloc_fail_at.argtypes = [ctypes.c_long]
shim.failalloc_count.restype = ctypes.c_long
shim.failalloc_failed.restype = ctypes.c_long


def nop(*args):
    pass


def running(frame, changed):
    tracer.continue_run()


def init(mode=0, hook=0, line_cb=running, exception_cb=nop):
    tracer.init(0, 0, hook, mode, 1, nop, line_cb, running, exception_cb, nop,
                None, ORIGINAL_IMPORT)


def here():
    return os.path.abspath(__file__)


def work(n):
    total = 0                       # 1
    for i in range(n):              # 2
        total += i                  # 3
    return total                    # 4


def raising():
    try:                            # 1
        {}['missing']               # 2
    except KeyError:
        return 1


def raising_too():
    try:                            # 1
        int('x')                    # 2
    except Exception:
        return 1


def line_of(func, offset):
    return func.func_code.co_firstlineno + offset


def traced(func, *args):
    gc.disable()
    try:
        tracer.start_trace(NO_FRAMES, NO_FRAMES)
        try:
            return func(*args)
        finally:
            tracer.stop_trace()
    finally:
        gc.enable()


MODULE_SOURCE = 'def f(x):\n    return x + 1\nvalue = f(1)\n'


def fresh_module():
    """A module written to the working directory and not imported yet."""
    sys.modules.pop('walked', None)
    with open('walked.py', 'w') as out:
        out.write(MODULE_SOURCE)
    if os.getcwd() not in sys.path:
        sys.path.insert(0, os.getcwd())


class Recorder(object):
    def __init__(self):
        self.stops = []

    def line_cb(self, frame, changed):
        self.stops.append((frame.f_code.co_name, frame.f_lineno - frame.f_code.co_firstlineno))
        tracer.continue_run()

    def exception_cb(self, frame, exc_info, changed):
        self.stops.append((frame.f_code.co_name, exc_info[0].__name__))
        tracer.continue_run()


# Each scenario returns what it saw; a run without a failed allocation
# must see what EXPECTED says.

def scenario_init():
    init()
    return tracer.get_tracing()


def scenario_break_reset_run():
    recorder = Recorder()
    init(line_cb=recorder.line_cb)
    tracer.continue_run()
    tracer.set_break(here(), line_of(work, 3), 1, 0, None, 0)
    traced(work, 2)
    tracer.reset()
    tracer.continue_run()
    tracer.set_break(here(), line_of(work, 4), 1, 0, None, 0)
    traced(work, 2)
    return recorder.stops


def scenario_features():
    fresh_module()
    recorder = Recorder()
    init(mode=2, hook=1, line_cb=recorder.line_cb, exception_cb=recorder.exception_cb)
    tracer.continue_run()
    tracer.set_break(here(), line_of(work, 3), 1, 0, 'i > 0', 0)
    tracer.set_break(here(), line_of(work, 4), 1, 1, None, 0)
    tracer.ignore_exception_loc(here(), line_of(raising, 2), 1)
    tracer.set_always_stop_excepts((KeyError, ValueError))

    def program():
        work(3)
        raising()
        raising_too()
        return __import__('walked').value
    value = traced(program)
    # (The Windows build names files C:\\...)
    imports = [name.replace('\\', '/').split('/')[-1] for name in tracer.get_new_imports()]
    return recorder.stops, value, imports


EXPECTED = {
    'init': 0,
    'break_reset_run': [('work', 3), ('work', 3), ('work', 4)],
    'features': ([('work', 3), ('work', 3), ('work', 4), ('raising_too', 'ValueError')],
                 2, ['walked.py']),
}


SCENARIOS = dict((name[9:], func) for name, func in globals().items()
                 if name.startswith('scenario_'))


def check_works():
    """A new init and a traced run with a breakpoint stop as usual."""
    stops = []

    def line_cb(frame, changed):
        if frame.f_code is work.func_code:
            stops.append(frame.f_lineno)
        tracer.continue_run()
    init(line_cb=line_cb)
    tracer.set_break(here(), line_of(work, 3), 1, 0, None, 0)
    traced(work, 2)
    if stops != [line_of(work, 3)] * 2:
        return 'a new init then stopped at %r' % stops
    tracer.destroy()
    return None


def calm(name, *args):
    try:
        getattr(tracer, name)(*args)
    except Exception:
        pass


def walk(name):
    scenario = SCENARIOS[name]
    if not shim.failalloc_watch(os.path.basename(tracer.__file__)):
        sys.exit('the module is not loaded')
    n = int(os.environ.get('FAILALLOC_FIRST', '1')) - 1
    verbose = os.environ.get('FAILALLOC_VERBOSE')
    while True:
        n += 1
        if verbose:
            sys.stderr.write('%s %d\n' % (name, n))
        shim.failalloc_fail_at(n)
        problem = None
        try:
            seen = scenario()
            if shim.failalloc_failed() == 0 and seen != EXPECTED[name]:
                problem = 'the scenario saw %r' % (seen,)
        except MemoryError:
            pass
        except Exception as e:
            problem = 'the scenario raised %s: %s' % (type(e).__name__, e)
        failed = shim.failalloc_failed()
        shim.failalloc_fail_at(0)
        calm('stop_trace')
        sys.settrace(None)
        problem = problem or check_works()
        if problem:
            print '%s allocation %d: %s' % (name, n, problem)
            sys.exit(1)
        if not failed:
            break
    print name, 'walked', n - 1, 'allocations'


if __name__ == '__main__':
    walk(sys.argv[1])

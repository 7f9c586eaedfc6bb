"""Random calls over the whole method table of the module.

Each call picks a method of the module and arguments from a pool of
ordinary and hostile objects: wrong types, huge and odd strings and
numbers, objects whose __eq__, __hash__, __str__ or truth test raise,
exception classes whose class tests raise, frames alive and finished,
modules, buffers, files, and callbacks that themselves call random methods
with random arguments (and sometimes raise).  Some calls run a small
traced program, whose stops, conditions, imports and exceptions call
those callbacks back.  Any Python exception is fine; the interpreter must
not crash, and a new init must work at the end.

    python fuzz_calls.py [--calls N] [--seed S] [--verbose]

(with the module chosen as for the suites: STEPCORE_MODULE and
STEPCORE_MODULE_DIR).  It works in a temporary directory of its own and
prints "fuzz: N calls, seed S, no crash" at the end.  With --verbose each
call is printed before it is made, to find the one that crashes.  The
same seed makes the same calls (but for idle callbacks, which depend on
the clock).

The stop callbacks given to init are the pool's callbacks, or not callable
at all: a traced loop whose line_cb raises at every line (len, say) could
not go on.  The callbacks raise only in frames of the traced program."""
import array
import gc
import os
import shutil
import sys
import tempfile
import types

import __builtin__

from harness import tracer, ORIGINAL_IMPORT, NO_FRAMES, WINDOWS_BUILD

WORKLOAD = '''\
import sys

def helper(x):
    y = x * 2
    return y

def gen(n):
    for i in range(n):
        yield i

def fails():
    try:
        {}['missing']
    except KeyError:
        pass
    try:
        raise ValueError('x')
    except (TypeError, ValueError):
        pass
    return int('nope')

def work(n):
    total = 0
    for i in range(n):
        total += helper(i)
    for v in gen(3):
        total += v
    try:
        fails()
    except ValueError:
        total += 1
    hook()
    return total
'''
# Lines of WORKLOAD worth a breakpoint.
WORKLOAD_LINES = [4, 5, 9, 13, 17, 20, 23, 24, 25, 26, 27, 29, 30, 31, 32, 33]

MODULE = 'def f():\n    return 1\nvalue = f()\n'


class State(object):
    pass


state = State()
state.depth = 0
state.ready = False
state.calls = 0
state.limit = 0
state.verbose = False
state.frames = []
state.pool = []


# Hostile objects.

class Boom(Exception):
    pass


def boom(*args):
    raise Boom('boom')


class Hostile(object):
    """Every protocol raises."""
    __eq__ = __ne__ = __lt__ = __cmp__ = boom
    __hash__ = __str__ = __repr__ = __nonzero__ = __len__ = boom
    __int__ = __index__ = __iter__ = __call__ = boom

    def __getattr__(self, name):
        raise Boom(name)


class HostileStr(str):
    __eq__ = __ne__ = __hash__ = boom


class HostileInt(int):
    __eq__ = __hash__ = __str__ = boom


class HostileKey(object):
    """A dictionary key with the hash of '__file__' whose __eq__ calls
    random methods."""

    def __hash__(self):
        return hash('__file__')

    def __eq__(self, other):
        random_calls(1)
        return False


class Meta(type):
    def __subclasscheck__(cls, sub):
        random_calls(1)
        if state.rng.random() < 0.3:
            raise Boom('subclasscheck')
        return state.rng.random() < 0.5

    __instancecheck__ = __subclasscheck__


class OddError(Exception):
    __metaclass__ = Meta


class Bomb(object):
    """Calls random methods when it is freed."""

    def __del__(self):
        try:
            random_calls(1)
        except Exception:
            pass        # at exit, when the module's globals are gone


class Storm(object):
    """For a number of calls, the garbage collector runs at nearly every
    allocation of a list, tuple or dict, and collects garbage whose
    __del__ calls random methods: in the middle of the module's own
    allocations."""

    def __init__(self):
        self.left = 0
        self.held = None

    def start(self, calls):
        if self.left == 0:
            self.left = calls
            self.renew()
            # Lists, tuples and dicts come from free lists first, without
            # the collector; held, these are empty.
            tuples = [tuple(range(size)) for size in range(1, 14) for _ in range(2100)]
            dicts = [{} for _ in xrange(100)]
            self.held = tuples, dicts, [[] for _ in xrange(100)]
            gc.set_threshold(1)

    def renew(self):
        cycle = []
        cycle.append(cycle)
        cycle.append(StormItem())

    def tick(self):
        if self.left > 0:
            self.left -= 1
            if self.left == 0:
                gc.set_threshold(700)
                self.held = None


class StormItem(object):
    def __del__(self):
        try:
            if storm.left > 0:
                if state.ready and state.rng.random() < 0.5:
                    takes_away(state.rng)
                else:
                    random_calls(1)
                storm.renew()
        except Exception:
            pass        # at exit, when the module's globals are gone


def takes_away(rng):
    """A call that frees records or the tracer itself."""
    name = rng.choice(['clear_all_breaks', 'reset', 'destroy', 'init', 'clear_breaks'])
    args = {'init': (0, 0, 0, 0, 1, None, None, None, None, None, None, None),
            'clear_breaks': (state.workload_file, rng.choice(WORKLOAD_LINES))}.get(name, ())
    try:
        getattr(tracer, name)(*args)
    except Exception:
        pass


storm = Storm()


class Namespace(object):
    def __getattr__(self, name):
        random_calls(1)
        return KeyError


# Callbacks.

def make_callback(rng):
    calls = rng.randint(0, 3)
    raises = rng.random() < 0.2
    returns = rng.choice([None, 1, Bomb, Hostile])

    def callback(*args):
        # Frames of the program join the pool; the fuzzing loop's own stay
        # out (PyFrame_LocalsToFast may clear a frame's variables).
        for arg in args:
            if (isinstance(arg, types.FrameType) and arg.f_code.co_filename == state.workload_file
                    and len(state.frames) < 40):
                state.frames.append(arg)
        random_calls(calls)
        # Raising only into the traced program: the fuzzing loop itself
        # may be traced, and must go on.
        if raises and any(isinstance(a, types.FrameType) and a.f_code.co_filename == state.workload_file
                          for a in args):
            raise Boom('callback')
        return returns() if callable(returns) else returns
    callback.made = True
    return callback


def finished_frame():
    def inner():
        return sys._getframe()
    return inner()


def fresh_module():
    sys.modules.pop('fuzz_walked', None)
    with open('fuzz_walked.py', 'w') as out:
        out.write(MODULE)


def hook():
    """Called by the workload, and by conditions: more random calls."""
    random_calls(state.rng.randint(0, 2))
    return state.rng.random() < 0.5


def make_pool(rng):
    path = state.workload_file
    strings = [
        path, path, path, os.path.dirname(path), '', 'a', 'x' * 100000, 'x' * 31999,
        'x' * 32000, '\x00abc', 'a\x00b', '\xff\xfe\x80', '<string>', '<lambda>', '<freeze>',
        '/', '.', '..', '../' * 50, path + '/', path + 'c', path.upper(), 'C:\\x\\y.py',
        'fuzz_walked.py', os.devnull, 'sys', 'os', 'fuzz_walked', 'no_such_module_here',
        HostileStr('abc'), HostileStr(path), 'l', 'c', 'r', 'e', 'line', 'call', 'return',
        'exception', 'x', 'True', 'False', 'i > 1', 'undefined', '1/0', 'x +', 'hook()',
        '__import__("os")', 'Hostile()', 'Bomb()', 'ns.missing', '[' * 200 + ']' * 200,
    ]
    ints = [0, 1, -1, 2, 3, 5, 100, 2 ** 31 - 1, -2 ** 31, 2 ** 31, 2 ** 64, -2 ** 63,
            1 << 20, 0xFFFFFF, HostileInt(3), True] + WORKLOAD_LINES
    others = [None, 1.5, float('nan'), (), (1, 2), [], [1, 2], {}, {1: 2}, object(), Hostile(),
              Bomb(), (KeyError,), (KeyError, ValueError), (OddError,), (Hostile(),), (Exception, 5),
              (HostileStr('x'),), sys, os, types.ModuleType('fake'), array.array('c', 'xxxx'),
              array.array('i', [1, 2]), bytearray('abc'), buffer('abc'), open(path),
              closed_file(path), sys.stdin, [sys.stdin.fileno()], [-1, 10 ** 6], [Hostile()],
              ORIGINAL_IMPORT, tracer.import_hook, boom, len, Hostile, OddError, KeyError,
              {'__name__': 'a.b', '__package__': 'a'}, {HostileKey(): 1}, ('x',), ['*'],
              sys.exc_info]
    module = types.ModuleType('odd')
    module.__file__ = path
    module.__dict__[HostileKey()] = 1
    others.append(module)
    return strings, ints, others


def closed_file(path):
    f = open(path)
    f.close()
    return f


def any_value(rng):
    kind = rng.random()
    if kind < 0.3:
        return rng.choice(state.strings)
    if kind < 0.55:
        return rng.choice(state.ints)
    if kind < 0.65:
        return make_callback(rng)
    if kind < 0.75 and state.frames:
        return rng.choice(state.frames)
    return rng.choice(state.others)


def value_of(kind, rng):
    """An argument of the kind a method expects, now and then any value."""
    if kind == 'cb':
        return make_callback(rng) if rng.random() < 0.9 else rng.choice([None, 5, 'x', HostileInt(3)])
    if rng.random() < 0.1:
        return any_value(rng)
    if kind == 's':
        return rng.choice(state.strings[:3] + state.strings) if rng.random() < 0.5 else state.workload_file
    if kind == 'i':
        return rng.choice(state.ints)
    if kind == 'period':
        # Idle callbacks that depend on the clock only at the first check.
        return rng.choice([0, -1, 2 ** 31 - 1, 10 ** 6])
    if kind == 'line':
        return rng.choice(WORKLOAD_LINES)
    if kind == 'flag':
        return rng.choice([0, 1, 1, 2, -1])
    if kind == 'mode':
        return rng.choice([0, 1, 2, 2, 3, -1])
    if kind == 'import':
        return ORIGINAL_IMPORT if rng.random() < 0.8 else rng.choice([boom, tracer.import_hook, len])
    if kind == 'cond':
        return rng.choice(['True', 'False', 'i > 1', 'x > 0', 'undefined', '1/0', 'x +', '',
                           'hook()', 'hook() and hook()', 'Hostile()', 'Bomb() and True',
                           'ns.missing', '(lambda: tracer.clear_all_breaks())() or True', None])
    if kind == 'frame':
        return rng.choice(state.frames) if state.frames else finished_frame()
    if kind == 'event':
        return rng.choice(['line', 'call', 'return', 'exception', 'l', 'c', 'x', ''])
    if kind == 'excepts':
        return rng.choice([(), (KeyError,), (Exception,), (OddError,), (KeyError, OddError),
                           (Hostile(),), (ValueError, TypeError)])
    if kind == 'module':
        return rng.choice([sys, os, types.ModuleType('m'), state.others[-1]])
    if kind == 'buffer':
        return rng.choice([array.array('c', 'x' * 16), bytearray(8), 'abc'])
    return any_value(rng)


# The arguments each method expects; others get random ones.
SHAPES = {
    'init': ['period', 'flag', 'flag', 'mode', 'flag', 'cb', 'cb', 'cb', 'cb', 'cb', 'cb', 'import'],
    'set_exception_mode': ['mode'],
    'ignore_exception_loc': ['s', 'line', 'flag'],
    'is_botframe': ['frame'],
    'set_break': ['s', 'line', 'flag', 'flag', 'cond', 'i'],
    'clear_breaks': ['s', 'line'],
    'enable_breaks': ['s', 'line', 'flag'],
    'ignore_breaks': ['s', 'line', 'i'],
    'set_breaks_cond': ['s', 'line', 'cond'],
    'get_breaks': ['s', 'line'],
    'get_file_breaks': ['s'],
    'break_here': ['frame'],
    'start_trace': ['i', 'i'],
    'locals_to_fast': ['frame'],
    'trace_dispatch': ['frame', 'event', 'any'],
    'set_import_cb': ['cb'],
    'set_autoquit': ['flag'],
    'import_hook': ['s', 'any', 'any', 'any', 'i'],
    'set_always_stop_excepts': ['excepts'],
    'set_never_stop_excepts': ['excepts'],
    'set_idle_period': ['period'],
    'get_frame_file': ['frame'],
    'register_module': ['module'],
    'WaitForInput': ['any', 'any'],
    'CopyIntoBuffer': ['buffer', 'i', 's'],
    'PyFrame_LocalsToFast': ['frame', 'flag'],
}


def one_call(rng):
    # Counted first: the arguments' making may run Python code that calls
    # in turn (a collection's __del__).
    if state.calls >= state.limit:
        return
    state.calls += 1
    storm.tick()
    if rng.random() < 0.005:
        storm.start(rng.randint(5, 50))
    if rng.random() < 0.08:
        run_workload(rng)
        return
    name = rng.choice(state.methods)
    shape = SHAPES.get(name)
    if shape is not None and rng.random() < 0.8:
        args = [value_of(kind, rng) for kind in shape]
        if rng.random() < 0.05:
            args = args[:rng.randint(0, len(args))]
    else:
        args = [any_value(rng) for _ in range(rng.choice([0, 0, 1, 2, 3, 6]))]
    if name == 'init':
        # Stop callbacks from the pool only (see above).
        args = [make_callback(rng) if callable(a) and not getattr(a, 'made', False) else a for a in args]
    if name == 'import_hook' and args and not isinstance(args[0], str):
        args[0] = 'os'
    if state.verbose:
        sys.__stdout__.write('%d %s(%s)\n' % (state.calls, name, ', '.join(describe(a) for a in args)))
        sys.__stdout__.flush()
    try:
        getattr(tracer, name)(*args)
    except Exception:
        pass


def describe(value):
    try:
        text = object.__repr__(value) if isinstance(value, (Hostile, HostileStr, HostileInt)) else repr(value)
    except Exception:
        text = '<unprintable>'
    return text[:60]


def random_calls(count):
    """Random method calls from inside a callback, a condition or a hook,
    nested at most three deep."""
    if state.depth >= 3 or state.calls >= state.limit or not state.ready:
        return
    state.depth += 1
    try:
        for _ in range(count):
            one_call(state.rng)
    finally:
        state.depth -= 1


def run_workload(rng):
    """The workload, traced from its call on (when tracing is started),
    with a fresh module imported on the way."""
    fresh_module()
    gc.disable()
    try:
        try:
            if rng.random() < 0.7:
                tracer.start_trace(NO_FRAMES, NO_FRAMES)
            state.workload['work'](rng.randint(0, 4))
            __import__('fuzz_walked')
        except Exception:
            pass
    finally:
        gc.enable()
        try:
            tracer.stop_trace()
        except Exception:
            pass


def restore():
    """Undo what would stop the fuzzing itself: a hook forwarding
    nowhere, a Python-level trace function."""
    __builtin__.__import__ = ORIGINAL_IMPORT
    sys.settrace(None)


def check_works():
    stops = []
    work = state.workload['work']

    def line_cb(frame, changed):
        if frame.f_code is work.func_code:
            stops.append(frame.f_lineno)
        tracer.continue_run()
    tracer.init(0, 0, 0, 0, 1, lambda: None, line_cb, line_cb, lambda *a: None,
                lambda: None, None, ORIGINAL_IMPORT)
    tracer.set_break(state.workload_file, 23, 1, 0, None, 0)
    tracer.start_trace(NO_FRAMES, NO_FRAMES)
    tracer.continue_run()
    state.workload['hook'] = lambda: None
    work(2)
    tracer.stop_trace()
    tracer.destroy()
    assert stops == [23], stops


def main():
    import random
    calls, seed = 2000, 1
    args = sys.argv[1:]
    while args:
        option = args.pop(0)
        if option == '--calls':
            calls = int(args.pop(0))
        elif option == '--seed':
            seed = int(args.pop(0))
        elif option == '--verbose':
            state.verbose = True
        else:
            sys.exit(__doc__)
    directory = tempfile.mkdtemp(prefix='stepcore-fuzz-')
    os.chdir(directory)
    state.rng = random.Random(seed)
    state.limit = calls
    state.workload_file = os.path.abspath('fuzz_workload.py')
    with open(state.workload_file, 'w') as out:
        out.write(WORKLOAD)
    sys.path.insert(0, os.getcwd())
    state.workload = {'__name__': 'fuzz_workload', '__file__': state.workload_file,
                      'hook': hook, 'Hostile': Hostile, 'Bomb': Bomb, 'ns': Namespace(),
                      'tracer': tracer}
    exec compile(WORKLOAD, state.workload_file, 'exec') in state.workload
    state.methods = sorted(name for name in dir(tracer)
                           if not name.startswith('_') and callable(getattr(tracer, name)))
    state.strings, state.ints, state.others = make_pool(state.rng)
    state.frames.append(finished_frame())
    state.ready = True
    stderr = sys.stderr
    if not state.verbose:
        sys.stderr = open(os.devnull, 'w')
    try:
        while state.calls < calls:
            try:
                one_call(state.rng)
            except BaseException:
                pass
            restore()
    finally:
        sys.stderr = stderr
    state.ready = False
    storm.left = 0
    storm.held = None
    gc.set_threshold(700)
    del state.frames[:]
    check_works()
    sys.exitfunc = lambda: None
    os.chdir('/')
    shutil.rmtree(directory, ignore_errors=True)
    print 'fuzz: %d calls, seed %d, no crash' % (state.calls, seed)


if __name__ == '__main__':
    main()

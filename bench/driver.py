"""Runs one workload under one tracer configuration and prints one JSON
line: the seconds the workload took (start-up and set-up excluded), its
checksum, peak resident memory, and the stops and breakpoint hits.

    driver.py MODULE_DIR MODULE CONFIG WORKLOAD SCALE [SETTINGS]

SETTINGS is a JSON object: "hot", the workload's busiest line numbers,
busiest first; "bpdir", a directory of files bpf0000.py ... bpf0999.py
that breakpoints are set in.  The workload runs inside noptrace.measure,
the one function callgrind counts in (--toggle-collect).

Two configurations are no workload run: "profile" prints the busiest
line numbers of a workload, "bind" the time that start_trace and imports
take with 10,000 breakpoints in 1,000 files and 1,000 loaded modules.
"""
import __builtin__
import bdb
import itertools
import json
import os
import resource
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The interpreter's own __import__: after init it is the tracer's hook.
ORIGINAL_IMPORT = __builtin__.__import__
NO_FRAMES = 1 << 20
# The breakpoint line in other.py: a line number no workload runs hot.
OTHER_LINE = 36
BP_FILES = 1000
# Configurations with n breakpoints on the busiest line numbers, in files
# never imported or in files imported before tracing starts.
HOT = {'hot1': (1, False), 'hot100': (100, False), 'hot10k': (10000, False),
       'hot1i': (1, True), 'hot100i': (100, True), 'hot10ki': (10000, True)}


def source_file(module):
    path = module.__file__
    return path[:-1] if path.endswith(('.pyc', '.pyo')) else path


def marked_line(module, mark):
    path = source_file(module)
    with open(path) as source:
        for number, line in enumerate(source, 1):
            if mark in line:
                return path, number
    raise ValueError('no %s line in %s' % (mark, path))


def nop(*args):
    pass


def bp_file(bpdir, index):
    return os.path.join(bpdir, 'bpf%04d.py' % index)


def hot_breakpoints(count, hot, bpdir):
    """count (file, line) pairs: file k % 1000, the k // 1000-th busiest
    line number, so that 10,000 cover the ten busiest in every file."""
    return [(bp_file(bpdir, k % BP_FILES), hot[(k // BP_FILES) % len(hot)]) for k in range(count)]


def import_bp_files(bpdir):
    sys.path.insert(0, bpdir)
    for index in range(BP_FILES):
        __import__('bpf%04d' % index)


class ContinuingBdb(bdb.Bdb):
    def user_line(self, frame):
        self.set_continue()


class SteppingBdb(bdb.Bdb):
    """Steps over the marked line, then continues: a `next`."""

    def __init__(self, hot_line, stops):
        bdb.Bdb.__init__(self)
        self.hot_line = hot_line
        self.stops = stops

    def user_line(self, frame):
        self.stops[0] += 1
        if frame.f_lineno == self.hot_line and frame.f_code.co_name == 'main':
            self.set_next(frame)
        else:
            self.set_continue()


def profile(workload, scale):
    """The busiest line numbers of the workload, any file, busiest first."""
    counts = {}

    def trace(frame, event, arg):
        if event == 'line':
            counts[frame.f_lineno] = counts.get(frame.f_lineno, 0) + 1
        return trace

    sys.settrace(trace)
    workload.main(scale)
    sys.settrace(None)
    lines = sorted(counts, key=lambda line: -counts[line])
    print json.dumps({'hot': lines[:10]})


def bind(tracer, bpdir):
    """start_trace with 10,000 breakpoints (on 10,000 line numbers) in 1,000
    files and 1,000 loaded modules: in files never imported, and in the
    loaded modules' files; then imports with the breakpoints waiting."""
    loaded = tempfile.mkdtemp(prefix='stepcore-bench-loaded-')
    try:
        for index in range(BP_FILES + 20):
            with open(os.path.join(loaded, 'mod%04d.py' % index), 'w') as out:
                out.write('def f():\n    return %d\n' % index)
        sys.path.insert(0, loaded)
        for index in range(BP_FILES):
            __import__('mod%04d' % index)
        result = {}
        for name, folder, prefix in (('waiting', bpdir, 'bpf'), ('loaded', loaded, 'mod')):
            tracer.init(1, 0, 1, 0, 1, nop, nop, nop, nop, nop, None, ORIGINAL_IMPORT)
            tracer.continue_run()
            started = time.time()
            for k in range(10 * BP_FILES):
                tracer.set_break(os.path.join(folder, '%s%04d.py' % (prefix, k % BP_FILES)), k + 1, 1, 0, None, 0)
            result['set_break_ms_' + name] = (time.time() - started) * 1000
            started = time.time()
            tracer.start_trace(NO_FRAMES, NO_FRAMES)
            result['start_trace_ms_' + name] = (time.time() - started) * 1000
            tracer.stop_trace()
            tracer.destroy()
        # Imports while tracing, with the 10,000 breakpoints of never
        # imported files waiting.
        tracer.init(1, 0, 1, 0, 1, nop, nop, nop, nop, nop, None, ORIGINAL_IMPORT)
        tracer.continue_run()
        for k in range(10 * BP_FILES):
            tracer.set_break(bp_file(bpdir, k % BP_FILES), k + 1, 1, 0, None, 0)
        tracer.start_trace(NO_FRAMES, NO_FRAMES)
        started = time.time()
        for index in range(BP_FILES, BP_FILES + 20):
            __import__('mod%04d' % index)
        result['import_ms'] = (time.time() - started) * 1000 / 20
        tracer.stop_trace()
        tracer.destroy()
        print json.dumps(result)
    finally:
        shutil.rmtree(loaded, True)


def main():
    module_dir, module_name, config, workload_name, scale = sys.argv[1:6]
    settings = json.loads(sys.argv[6]) if len(sys.argv) > 6 else {}
    scale = float(scale)
    sys.path.insert(0, module_dir)
    sys.path.insert(0, os.path.join(HERE, 'workloads'))
    os.environ['STEPCORE_BENCH_SCALE'] = repr(scale)
    import noptrace
    workload = __import__(workload_name)
    if config == 'profile':
        return profile(workload, scale)
    other = __import__('other')
    other_file = source_file(other)
    hot_file, hot = marked_line(workload, '# HOT')
    stops = [0]

    def count_stop(frame, changed):
        stops[0] += 1
        tracer.step_into()

    def floor_stop(frame, changed):
        stops[0] += 1
        noptrace.nothing()

    def rare_stop(frame, changed):
        stops[0] += 1
        tracer.continue_run()

    def step_over_hot(frame, changed):
        stops[0] += 1
        if frame.f_lineno == hot and frame.f_code.co_name == 'main':
            tracer.step_over()
        else:
            tracer.continue_run()

    tracer = None
    if config not in ('untraced', 'noop', 'step_floor', 'bdb', 'bdb_stepover', 'eval', 'evalloop'):
        tracer = __import__(module_name)
    if config == 'bind':
        return bind(tracer, settings['bpdir'])
    if tracer is not None:
        line_cb = {'step': count_stop, 'stepover': step_over_hot}.get(config, rare_stop)
        mode = 2 if config == 'unhandled' else 0
        tracer.init(1, 1 if config == 'stepcore_off' else 0, 1, mode, 1, nop, line_cb, nop, nop, nop,
                    None, ORIGINAL_IMPORT)
        if config in ('stepcore', 'unhandled'):
            tracer.set_break(other_file, OTHER_LINE, 1, 0, None, 0)
        elif config == 'cond_false':
            tracer.set_break(hot_file, hot, 1, 0, workload.HOT_CONDITION, 0)
        elif config == 'cond_rare':
            workload._tick = itertools.count(1).next
            tracer.set_break(hot_file, hot, 1, 0, '_tick() % 1000 == 0', 0)
        elif config == 'stepover':
            tracer.set_break(hot_file, hot, 1, 0, None, 0)
        elif config in HOT:
            count, imported = HOT[config]
            if imported:
                import_bp_files(settings['bpdir'])
            for filename, line in hot_breakpoints(count, settings['hot'], settings['bpdir']):
                tracer.set_break(filename, line, 1, 0, None, 0)
        if config == 'step':
            tracer.step_into()
        else:
            tracer.continue_run()

    if config in ('eval', 'evalloop'):
        # One evaluation of the hot condition, compiled once; evalloop is
        # the same loop without the evaluation, to be subtracted.
        code = compile(workload.HOT_CONDITION, '<condition>', 'eval')
        namespace = {'i': 1, 'n': 1}
        count = int(200000 * max(scale, 0.01))

        def run_eval(count):
            for _ in xrange(count):
                eval(code, namespace, namespace)

        def run_loop(count):
            for _ in xrange(count):
                pass

        start = time.time()
        noptrace.measure(run_eval if config == 'eval' else run_loop, count)
        elapsed = time.time() - start
        print json.dumps({'seconds': elapsed, 'count': count, 'checksum': 0, 'stops': 0, 'hits': 0,
                          'maxrss_kb': 0})
        return

    # The workload's time: its main alone, inside noptrace.measure.
    clock = {}

    def measure(func, *args):
        clock['start'] = time.time()
        try:
            return noptrace.measure(func, *args)
        finally:
            clock['end'] = time.time()

    # Work the workload wants done traced but not counted (first calls).
    setup = getattr(workload, 'traced_setup', None) or (lambda: None)
    if config == 'untraced':
        setup(); result = measure(workload.main, scale)
    elif config == 'noop':
        noptrace.install(); setup(); result = measure(workload.main, scale)
        noptrace.uninstall()
    elif config == 'step_floor':
        noptrace.install_callback(floor_stop); result = measure(workload.main, scale)
        noptrace.uninstall()
    elif config == 'bdb':
        debugger = ContinuingBdb()
        debugger.set_break(other_file, OTHER_LINE)
        result = measure(debugger.runcall, workload.main, scale)
        sys.settrace(None)
    elif config == 'bdb_stepover':
        debugger = SteppingBdb(hot, stops)
        debugger.set_break(hot_file, hot)
        result = measure(debugger.runcall, workload.main, scale)
        sys.settrace(None)
    elif config == 'stepcore_off':
        # As a debugger continues from its first stop: with no breakpoint
        # and optimize_nobps set, tracing goes off.
        tracer.start_trace(NO_FRAMES, NO_FRAMES); tracer.continue_run(); setup()
        result = measure(workload.main, scale)
    else:
        tracer.start_trace(NO_FRAMES, NO_FRAMES); setup(); result = measure(workload.main, scale)
        tracer.stop_trace()
    elapsed = clock['end'] - clock['start']
    hits = 0
    if config in ('cond_false', 'cond_rare'):
        hits = tracer.get_breaks(hot_file, hot)[0][5]
    imports = workload.COUNT if workload_name == 'imports' else 0
    print json.dumps({'seconds': elapsed, 'checksum': result, 'stops': stops[0], 'hits': hits, 'imports': imports,
                      'maxrss_kb': resource.getrusage(resource.RUSAGE_SELF).ru_maxrss})


if __name__ == '__main__':
    main()

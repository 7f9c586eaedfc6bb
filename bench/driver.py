"""Runs one workload under one tracer configuration and prints one JSON
line: the seconds the workload took (start-up excluded), its checksum,
peak resident memory and, for stepping, the number of stops.

    driver.py MODULE_DIR MODULE CONFIG WORKLOAD SCALE
"""
import bdb
import itertools
import json
import os
import resource
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NO_FRAMES = 1 << 20
# The breakpoint line in other.py: a line number no workload runs hot.
OTHER_LINE = 36


def hot_line(module):
    path = module.__file__
    if path.endswith(('.pyc', '.pyo')):
        path = path[:-1]
    with open(path) as source:
        for number, line in enumerate(source, 1):
            if '# HOT' in line:
                return path, number
    raise ValueError('no # HOT line in ' + path)


def nop(*args):
    pass


class ContinuingBdb(bdb.Bdb):
    def user_line(self, frame):
        self.set_continue()


def main():
    module_dir, module_name, config, workload_name, scale = sys.argv[1:6]
    scale = float(scale)
    sys.path.insert(0, module_dir)
    sys.path.insert(0, os.path.join(HERE, 'workloads'))
    workload = __import__(workload_name)
    other = __import__('other')
    other_file = os.path.abspath(other.__file__.rstrip('co') if other.__file__.endswith(('.pyc', '.pyo'))
                                 else other.__file__)
    hot_file, hot = hot_line(workload)
    stops = [0]

    def count_stop(frame, changed):
        stops[0] += 1

    def rare_stop(frame, changed):
        stops[0] += 1
        tracer.continue_run()

    tracer = None
    if config not in ('untraced', 'noop', 'step_floor', 'bdb', 'eval'):
        tracer = __import__(module_name)
        line_cb = count_stop if config == 'step' else rare_stop
        tracer.init(1, 1 if config == 'stepcore_off' else 0, 1, 0, 1, nop, line_cb, nop, nop, nop,
                    None, __import__)
        if config in ('stepcore', 'stepcore_off'):
            if config == 'stepcore':
                tracer.set_break(other_file, OTHER_LINE, 1, 0, None, 0)
        elif config == 'cond_false':
            tracer.set_break(hot_file, hot, 1, 0, workload.HOT_CONDITION, 0)
        elif config == 'cond_rare':
            workload._tick = itertools.count(1).next
            tracer.set_break(hot_file, hot, 1, 0, '_tick() % 1000 == 0', 0)
        if config == 'step':
            tracer.step_into()
        else:
            tracer.continue_run()

    if config == 'eval':
        # The cost of evaluating the hot condition once, precompiled.
        code = compile(workload.HOT_CONDITION, '<condition>', 'eval')
        namespace = {'i': 1, 'n': 1}
        count = int(200000 * max(scale, 0.01))
        start = time.time()
        for _ in xrange(count):
            eval(code, namespace, namespace)
        elapsed = time.time() - start
        print json.dumps({'seconds': elapsed, 'per_call': elapsed / count})
        return

    if config == 'noop' or config == 'step_floor':
        import noptrace
    start = time.time()
    if config == 'untraced':
        result = workload.main(scale)
    elif config == 'noop':
        noptrace.install(); result = workload.main(scale)
        noptrace.uninstall()
    elif config == 'step_floor':
        noptrace.install_callback(count_stop); result = workload.main(scale)
        noptrace.uninstall()
    elif config == 'bdb':
        debugger = ContinuingBdb()
        debugger.set_break(other_file, OTHER_LINE)
        result = debugger.runcall(workload.main, scale)
        sys.settrace(None)
    elif config == 'stepcore_off':
        # As a debugger continues from its first stop: with no breakpoint
        # and optimize_nobps set, tracing goes off.
        tracer.start_trace(NO_FRAMES, NO_FRAMES); tracer.continue_run(); result = workload.main(scale)
    else:
        tracer.start_trace(NO_FRAMES, NO_FRAMES); result = workload.main(scale)
        tracer.stop_trace()
    elapsed = time.time() - start
    print json.dumps({'seconds': elapsed, 'checksum': result, 'stops': stops[0],
                      'maxrss_kb': resource.getrusage(resource.RUSAGE_SELF).ru_maxrss})


if __name__ == '__main__':
    main()

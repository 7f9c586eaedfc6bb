"""The cost of the DAP server next to the core alone.

    python2.7 bench/dap.py [--scale S] [--steps N] [--module-dir DIR] [--no-callgrind]

1. Instructions (callgrind): the calls workload at scale S, then a stop at a
   breakpoint in a function called after it, then the end.  Once under
   stepdap, launched by a client that sets the breakpoint and continues
   from it, and once under the core alone with the same settings, the same
   breakpoint and a callback that continues.  Whole processes are counted
   (start-up included), and again at scale 0: the difference is the run.
2. The round trip next -> stopped -> stackTrace -> scopes -> variables over
   N steps through a loop, as a client sees it (median, 95th percentile),
   against the bare core callback: resuming with step_over, reaching the
   next line, and the same inspection done in process.

Build first (./test.sh or cmake --build build).
"""
import json
import optparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import Queue

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'debugger'))
from stepdap import wire   # noqa: E402

TARGET = '''\
import sys
sys.path.insert(0, %(workloads)r)
import calls
def reached(total):
    return total
total = calls.main(%(scale)r)
reached(total)
def loop(n):
    acc = 0
    for i in range(n):
        acc += i
        values = [acc, i, 'text']
    return acc
loop(%(steps)d)
'''
BREAK_LINE = 5          # 'return total' in reached()
LOOP_LINE = 11          # 'acc += i'

CORE_ALONE = '''\
import os, sys, time, __builtin__
sys.path.insert(0, %(module_dir)r)
sys.path.insert(0, %(debugger)r)
tracer = __import__(%(module)r)
from stepdap import reprs
target, mode, steps = sys.argv[1], sys.argv[2], int(sys.argv[3])
trips = []
state = {'exit': None}

def nop(*args):
    pass

def inspect(frame):
    frames = []
    f = frame
    while f is not None:
        frames.append((f.f_code.co_name, f.f_lineno, f.f_code.co_filename))
        f = f.f_back
    local = frame.f_locals
    return frames, [(name, reprs.safe_repr(value), reprs.type_name(value)) for name, value in local.items()]

def line_cb(frame, changed):
    if mode == 'continue':
        tracer.continue_run()
        return
    # Each stop in loop(): the same inspection as the client's requests,
    # timed from the previous callback's return.
    inspect(frame)
    if state['exit'] is not None:
        trips.append(time.time() - state['exit'])
    if len(trips) >= steps:
        tracer.clear_all_breaks()
        tracer.continue_run()
        return
    state['exit'] = time.time()
    tracer.step_over()

tracer.init(1, 1, 1, 2, 1, nop, line_cb, nop, nop, nop, None, __builtin__.__import__)
tracer.set_autoquit(0)
tracer.continue_run()
line = %(break_line)d if mode == 'continue' else %(loop_line)d
tracer.set_break(target, line, 1, 0, None, 0)
sys.argv = [target]
namespace = {'__name__': '__main__', '__file__': target, '__builtins__': __builtin__}
code = compile(open(target).read(), target, 'exec')
tracer.start_trace(1 << 20, 1 << 20)
exec code in namespace
tracer.stop_trace()
if mode == 'steps':
    print 'TRIPS ' + ' '.join('%%.6f' %% t for t in trips)
'''


class Client(object):
    """A minimal DAP client for the measurements (the tests use the real one)."""

    def __init__(self, command, env):
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.messages = Queue.Queue()
        self.seq = 0
        reader = threading.Thread(target=self._read)
        reader.daemon = True
        reader.start()

    def _read(self):
        frames = wire.FrameReader()
        while True:
            data = os.read(self.proc.stdout.fileno(), 65536)
            if not data:
                self.messages.put(None)
                return
            frames.feed(data)
            while True:
                frame = frames.next_frame()
                if frame is None:
                    break
                self.messages.put(frame.message)

    def send(self, command, **arguments):
        self.seq += 1
        self.proc.stdin.write(wire.encode({'type': 'request', 'seq': self.seq, 'command': command,
                                           'arguments': arguments}))
        self.proc.stdin.flush()
        return self.seq

    def wait(self, predicate):
        while True:
            # A blocking get: Queue.get with a timeout polls with sleeps,
            # which would add milliseconds to each measured round trip.
            message = self.messages.get()
            if message is None:
                raise RuntimeError('the adapter ended')
            if predicate(message):
                return message

    def request(self, command, **arguments):
        seq = self.send(command, **arguments)
        response = self.wait(lambda m: m.get('type') == 'response' and m.get('request_seq') == seq)
        if not response['success']:
            raise RuntimeError('%s failed: %s' % (command, response.get('message')))
        return response

    def event(self, name):
        return self.wait(lambda m: m.get('event') == name)


def adapter_env(options):
    env = dict(os.environ, STEPCORE_MODULE_DIR=options.module_dir, STEPCORE_MODULE=options.module)
    env.pop('PYTHONUNBUFFERED', None)
    return env


def callgrind_prefix(log):
    return ['valgrind', '--tool=callgrind', '--callgrind-out-file=/dev/null', '--log-file=' + log]


def collected(log):
    with open(log) as lines:
        found = [line for line in lines if 'Collected :' in line]
    return int(found[-1].split(':')[-1].strip())


def run_stepdap(options, target, prefix=()):
    """Launches target under stepdap, to the breakpoint and on to the end;
    with steps, measures the round trips instead."""
    client = Client(list(prefix) + [sys.executable, os.path.join(ROOT, 'debugger', 'stepdap', '__main__.py')],
                    adapter_env(options))
    client.request('initialize', adapterID='bench', linesStartAt1=True, columnsStartAt1=True)
    client.request('launch', program=target)
    client.event('initialized')
    line = BREAK_LINE if not options.measure_steps else LOOP_LINE
    client.request('setBreakpoints', source={'path': target}, breakpoints=[{'line': line}])
    client.request('configurationDone')
    client.event('stopped')
    trips = []
    if options.measure_steps:
        client.request('setBreakpoints', source={'path': target}, breakpoints=[])
        for _ in range(options.steps):
            started = time.time()
            client.send('next', threadId=1)
            client.event('stopped')
            frames = client.request('stackTrace', threadId=1)['body']['stackFrames']
            scopes = client.request('scopes', frameId=frames[0]['id'])['body']['scopes']
            client.request('variables', variablesReference=scopes[0]['variablesReference'])
            trips.append(time.time() - started)
    client.send('continue', threadId=1)
    client.event('terminated')
    client.send('disconnect')
    client.proc.wait()
    return trips


def run_core(options, target, mode, prefix=()):
    script = os.path.join(options.work, 'core_alone.py')
    with open(script, 'w') as out:
        out.write(CORE_ALONE % {'module_dir': options.module_dir, 'module': options.module,
                                'debugger': os.path.join(ROOT, 'debugger'),
                                'break_line': BREAK_LINE, 'loop_line': LOOP_LINE})
    proc = subprocess.Popen(list(prefix) + [sys.executable, script, target, mode, str(options.steps)],
                            stdout=subprocess.PIPE, env=adapter_env(options))
    out, _ = proc.communicate()
    if proc.returncode != 0:
        raise SystemExit('the core-alone run failed')
    for line in out.splitlines():
        if line.startswith('TRIPS '):
            return [float(x) for x in line.split()[1:]]
    return []


def write_target(options, scale):
    target = os.path.join(options.work, 'target_%s.py' % str(scale).replace('.', '_'))
    with open(target, 'w') as out:
        out.write(TARGET % {'workloads': os.path.join(HERE, 'workloads'), 'scale': scale,
                            'steps': options.steps + 5})
    return target


def percentile(values, fraction):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(fraction * (len(values) - 1))))]


def main():
    parser = optparse.OptionParser(usage=__doc__)
    parser.add_option('--scale', type='float', default=0.05)
    parser.add_option('--steps', type='int', default=200)
    parser.add_option('--module', default='stepcore24cyg')
    parser.add_option('--module-dir', default=os.path.join(ROOT, 'build', 'lib'))
    parser.add_option('--no-callgrind', action='store_true')
    options, _ = parser.parse_args()
    options.module_dir = os.path.abspath(options.module_dir)
    options.work = tempfile.mkdtemp(prefix='stepdap-bench-')
    # The server's modules compiled once, as an installed package is: the
    # runs below then load them instead of compiling them at each start.
    import compileall
    compileall.compile_dir(os.path.join(ROOT, 'debugger', 'stepdap'), quiet=True)
    try:
        if not options.no_callgrind:
            print 'instructions to a breakpoint and on (callgrind, whole process):'
            print '%8s %16s %16s %9s' % ('scale', 'core alone', 'stepdap', 'stepdap/core')
            counts = {}
            for scale in (0.0, options.scale):
                target = write_target(options, scale)
                log = os.path.join(options.work, 'callgrind.log')
                options.measure_steps = False
                run_core(options, target, 'continue', callgrind_prefix(log))
                core = collected(log)
                run_stepdap(options, target, callgrind_prefix(log))
                server = collected(log)
                print '%8s %16d %16d %9.3f' % (scale, core, server, server / float(core))
                counts[scale] = (core, server)
            core = counts[options.scale][0] - counts[0.0][0]
            server = counts[options.scale][1] - counts[0.0][1]
            print 'the run itself (scale %s less scale 0): core %d, stepdap %d, stepdap/core %.3f' % (
                options.scale, core, server, server / float(core))
            sys.stdout.flush()
        target = write_target(options, 0.0)
        options.measure_steps = True
        dap = run_stepdap(options, target)
        bare = run_core(options, target, 'steps')
        print 'round trip over %d steps (ms)     median     p95' % options.steps
        print 'next->stopped->stackTrace->scopes->variables  %7.3f %7.3f' % (
            percentile(dap, 0.5) * 1000, percentile(dap, 0.95) * 1000)
        print 'bare core callback (step_over, inspect)       %7.3f %7.3f' % (
            percentile(bare, 0.5) * 1000, percentile(bare, 0.95) * 1000)
    finally:
        shutil.rmtree(options.work)


if __name__ == '__main__':
    main()

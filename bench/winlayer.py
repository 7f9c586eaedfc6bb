"""The Windows build's file identity against the POSIX build's: the same
import-heavy work traced by each module, side by side, as wall-clock
times and instruction counts, with the Windows build's ratio to the
POSIX build.

    python2.7 bench/winlayer.py [--modules N] [--reps N] [--callgrind]

Workloads, each run in a fresh interpreter:
  imports  import N modules from packages of long-named directories,
           traced with the import hook and a breakpoint in the last one;
  cycle    init, start_trace and reset, repeated (N / 10 times);
  matching set a breakpoint by a relative, differently spelled name in
           each of N / 10 loaded modules, then run a function of each.
The modules live in a fresh temporary directory; compiled files are
written beforehand, so the imports themselves are cheap.  Build first
(./test.sh or cmake --build build); the modules are taken from build/lib.
"""
import compileall
import json
import optparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = ['stepcore24cyg', 'stepcore25']
WORKLOADS = ['imports', 'cycle', 'matching']
PACKAGES = 10

MODULE_SOURCE = '''
import os
VALUE = %d
def work(n):
    total = VALUE
    for i in range(n):
        total += i
    return total
'''


def make_tree(root, count):
    """count modules in PACKAGES packages under root; their import names."""
    names = []
    for p in range(PACKAGES):
        package = 'ImportHeavyPackage_%02d' % p
        os.mkdir(os.path.join(root, package))
        open(os.path.join(root, package, '__init__.py'), 'w').close()
        for m in range(count // PACKAGES):
            module = 'module_with_a_long_name_%03d' % m
            with open(os.path.join(root, package, module + '.py'), 'w') as out:
                out.write(MODULE_SOURCE % m)
            names.append(package + '.' + module)
    compileall.compile_dir(root, quiet=1)
    return names


def native(module_name, path):
    if module_name == 'stepcore25':
        return 'C:' + path.replace('/', '\\')
    return path


def child(module_dir, module_name, workload, root, count):
    """One measurement: prints JSON {seconds}."""
    sys.path.insert(0, module_dir)
    sys.path.insert(0, root)
    import __builtin__
    default_import = __builtin__.__import__
    tracer = __import__(module_name) if module_name != 'none' else None
    with open(os.path.join(root, 'names.json')) as source:
        names = json.load(source)[:count]

    def nop(*args):
        pass

    def init():
        tracer.init(0, 0, 1, 0, 1, nop, nop, nop, nop, nop, None, default_import)
        tracer.continue_run()

    started = time.time()
    if workload == 'imports':
        if tracer is not None:
            init()
            if names:
                last = os.path.join(root, *names[-1].split('.')) + '.py'
                tracer.set_break(native(module_name, last), 5, 1, 0, None, 0)
            tracer.start_trace(0, 1 << 20)
        for name in names:
            __import__(name)
        if tracer is not None:
            tracer.stop_trace()
    elif workload == 'cycle':
        if tracer is not None:
            for _ in range(count // 10):
                init()
                tracer.start_trace(0, 1 << 20)
                tracer.reset()
    elif workload == 'matching':
        modules = [__import__(name, fromlist=['work']) for name in names[::10]]
        if tracer is not None:
            init()
            os.chdir(root)
            for module in modules:
                relative = module.__name__.replace('.', '/') + '.py'
                if module_name == 'stepcore25':
                    relative = relative.upper().replace('/', '\\')[:-3] + '.py'
                tracer.set_break(relative, 1000, 1, 0, None, 0)
            tracer.start_trace(0, 1 << 20)
        for module in modules:
            module.work(3)
        if tracer is not None:
            tracer.stop_trace()
    print json.dumps({'seconds': time.time() - started})


def run_child(options, module_name, workload, count, prefix=()):
    command = list(prefix) + [sys.executable, '-B', os.path.abspath(__file__), '--child', options.module_dir,
                              module_name, workload, options.root, str(count)]
    env = dict(os.environ)
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = proc.communicate()
    if proc.returncode != 0:
        raise SystemExit('%s %s failed:\n%s' % (module_name, workload, err))
    return json.loads(out.strip().splitlines()[-1]), err


def wall_clock(options):
    best = {}
    for _ in range(options.reps):
        for workload in WORKLOADS:
            for module_name in ['none'] + MODULES:
                data, _ = run_child(options, module_name, workload, options.modules)
                key = (workload, module_name)
                best[key] = min(best.get(key, data['seconds']), data['seconds'])
    lines = ['wall clock, best of %d (ms)' % options.reps,
             '%-9s %10s %14s %12s %14s' % ('workload', 'untraced', 'stepcore24cyg', 'stepcore25', 'windows/posix')]
    for workload in WORKLOADS:
        posix, windows = best[(workload, 'stepcore24cyg')], best[(workload, 'stepcore25')]
        lines.append('%-9s %10.2f %14.2f %12.2f %14.2f' % (
            workload, best[(workload, 'none')] * 1000, posix * 1000, windows * 1000, windows / posix))
    return '\n'.join(lines)


def instructions(options):
    """Instruction counts with callgrind: the count with the modules less
    the count with none."""
    lines = ['instructions (callgrind; the count for %d modules less that for 0)' % options.modules,
             '%-9s %14s %14s %12s %14s' % ('workload', 'untraced', 'stepcore24cyg', 'stepcore25',
                                           'windows/posix')]
    for workload in WORKLOADS:
        counts = {}
        for module_name in ['none'] + MODULES:
            values = []
            for count in (0, options.modules):
                out_file = os.path.join(options.root, 'callgrind.out')
                _, err = run_child(options, module_name, workload, count,
                                   prefix=['valgrind', '--tool=callgrind', '--callgrind-out-file=' + out_file])
                os.unlink(out_file)
                total = [line for line in err.splitlines() if 'Collected :' in line][-1]
                values.append(int(total.split(':')[-1].strip()))
            counts[module_name] = values[1] - values[0]
        lines.append('%-9s %14d %14d %12d %14.2f' % (
            workload, counts['none'], counts['stepcore24cyg'], counts['stepcore25'],
            counts['stepcore25'] / float(max(counts['stepcore24cyg'], 1))))
    return '\n'.join(lines)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == '--child':
        module_dir, module_name, workload, root, count = sys.argv[2:7]
        child(module_dir, module_name, workload, root, int(count))
        return
    parser = optparse.OptionParser(usage=__doc__)
    parser.add_option('--modules', type='int', default=300)
    parser.add_option('--reps', type='int', default=5)
    parser.add_option('--module-dir', default=os.path.join(HERE, '..', 'build', 'lib'))
    parser.add_option('--callgrind', action='store_true')
    options, _ = parser.parse_args()
    options.module_dir = os.path.abspath(options.module_dir)
    for module_name in MODULES:
        if not os.path.exists(os.path.join(options.module_dir, module_name + '.so')):
            raise SystemExit('build first: %s.so is missing from %s' % (module_name, options.module_dir))
    options.root = os.path.realpath(tempfile.mkdtemp(prefix='stepcore-winlayer-bench-'))
    try:
        names = make_tree(options.root, options.modules)
        with open(os.path.join(options.root, 'names.json'), 'w') as out:
            json.dump(names, out)
        started = time.time()
        print 'Windows build against POSIX build: %d modules, %s' % (options.modules, time.strftime('%Y-%m-%d'))
        print
        print wall_clock(options)
        if options.callgrind:
            print
            print instructions(options)
        sys.stderr.write('took %.0f s\n' % (time.time() - started))
    finally:
        shutil.rmtree(options.root)


if __name__ == '__main__':
    main()

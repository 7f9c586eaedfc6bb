"""The cost of tracing, side by side: every workload under each tracer
configuration it is measured in, repeated in interleaved rounds, each run
in a fresh interpreter.  Prints wall-clock ratios (best and median of the
rounds), the worst and the best breakpoint configuration of each workload,
and the figures the targets speak of; --callgrind adds the same ratios in
instructions, which do not drift with the machine's load.

    python2.7 bench/run.py [--scale S] [--reps N] [--module stepcore24cyg]
                           [--workloads a,b] [--configs a,b] [--callgrind]
                           [--callgrind-scale S] [--no-wall]

Build first (./test.sh or cmake --build build); the modules and the
no-op tracer are taken from build/lib (--module-dir to change).

Configurations (see driver.py):
  untraced      no trace function
  noop          a native trace function that does nothing: the floor
  stepcore      one breakpoint on a line number nothing runs, continue_run
  unhandled     the same with exceptions stopping when unhandled (mode 2,
                the console debugger's default)
  hot1 hot100 hot10k      1, 100, 10,000 breakpoints on the workload's
                busiest line numbers, in files (1,000 of them) never imported
  hot1i hot100i hot10ki   the same with those files imported
  stepcore_off  no breakpoint and optimize_nobps: tracing goes off
  bdb           the standard library's bdb, one breakpoint elsewhere
  cond_false    a false condition on the workload's hot line
  cond_rare     a condition true once in 1,000 hits there
  step          a stop on every line; the callback answers step_into
  step_floor    a native trace function calling a callback on every line
  stepover      a `next` over the hot line's call on every round (deepstep)
  bdb_stepover  the same `next` with bdb
"""
import json
import optparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BP_CONFIGS = ['stepcore', 'unhandled', 'hot1', 'hot100', 'hot10k', 'hot1i', 'hot100i', 'hot10ki']
CLASSIC_CONFIGS = ['untraced', 'noop', 'stepcore_off', 'bdb', 'cond_false', 'cond_rare', 'step',
                   'step_floor'] + BP_CONFIGS
# Workload -> the configurations it runs under, in table order.
PLAN = [
    ('calls', CLASSIC_CONFIGS),
    ('stdlib', CLASSIC_CONFIGS),
    ('recursion', CLASSIC_CONFIGS),
    ('raising', CLASSIC_CONFIGS),
    ('execcode', ['untraced', 'noop', 'bdb'] + BP_CONFIGS),
    ('imports', ['untraced', 'noop', 'stepcore', 'hot10k', 'hot10ki']),
    ('deepraise', ['untraced', 'noop', 'bdb', 'stepcore', 'unhandled']),
    ('deepstep', ['untraced', 'noop', 'stepcore', 'stepover', 'bdb_stepover']),
    ('manycode', ['untraced', 'noop', 'stepcore']),
    ('newcode', ['untraced', 'noop', 'stepcore']),
    ('knowncode', ['untraced', 'noop', 'stepcore']),
    ('makeonly', ['untraced', 'noop', 'stepcore']),
]
BP_FILES = 1000


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2.0


def run_driver(options, config, workload, scale, prefix=()):
    settings = json.dumps({'hot': options.hot.get(workload, []), 'bpdir': options.bpdir})
    command = list(prefix) + [sys.executable, '-B', os.path.join(HERE, 'driver.py'), options.module_dir,
                              options.module, config, workload, repr(scale), settings]
    env = dict(os.environ)
    env.pop('PYTHONUNBUFFERED', None)
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = proc.communicate()
    if proc.returncode != 0:
        raise SystemExit('%s %s failed:\n%s' % (config, workload, err))
    return json.loads(out.strip().splitlines()[-1]), err


def make_bp_files():
    """1,000 small files that breakpoints are set in; importable."""
    directory = tempfile.mkdtemp(prefix='stepcore-bench-bps-')
    for index in range(BP_FILES):
        with open(os.path.join(directory, 'bpf%04d.py' % index), 'w') as out:
            out.write('X = %d\n' % index)
    return directory


def profile(options):
    """The busiest line numbers of each workload, for the hot configurations."""
    for workload, _ in options.plan:
        data, _ = run_driver(options, 'profile', workload, min(0.01, options.scale))
        options.hot[workload] = data['hot']


def measure(options):
    results = {}
    for round_number in range(options.reps):
        for workload, configs in options.plan:
            for config in configs:
                data, _ = run_driver(options, config, workload, options.scale)
                results.setdefault((workload, config), []).append(data)
        sys.stderr.write('round %d of %d done\n' % (round_number + 1, options.reps))
    return results


def overhead(values, config):
    """A configuration's cost over the untraced run, against the no-op
    tracer's: 1.0 costs what a native trace function that does nothing
    costs."""
    floor = float(values['noop'] - values['untraced'])
    return (values[config] - values['untraced']) / floor if floor > 0 else float('nan')


def worst_and_best(values, configs):
    bps = [c for c in configs if c in BP_CONFIGS and c in values]
    if not bps:
        return None
    ranked = sorted(bps, key=lambda c: overhead(values, c))
    return ranked[-1], ranked[0]


def ratio_table(options, values, unit):
    """values: {(workload, config): figure}.  One row per configuration:
    the figure, its ratio to untraced, its overhead against the no-op."""
    lines = ['%-10s %-13s %16s %10s %14s' % ('workload', 'config', unit, 'x untraced', 'vs no-op')]
    for workload, configs in options.plan:
        row = dict((c, values[workload, c]) for c in configs if (workload, c) in values)
        for config in configs:
            if config not in row:
                continue
            cost = '%.2f' % overhead(row, config) if config not in ('untraced', 'eval') else ''
            lines.append('%-10s %-13s %16s %10.3f %14s' % (
                workload, config, format_figure(row[config], unit), row[config] / float(row['untraced']), cost))
        pair = worst_and_best(row, configs)
        if pair:
            lines.append('%-10s worst %s %.2f, best %s %.2f (overhead vs no-op)' % (
                workload, pair[0], overhead(row, pair[0]), pair[1], overhead(row, pair[1])))
    return '\n'.join(lines)


def format_figure(value, unit):
    return '%.3f' % value if unit == 'seconds' else '{:,}'.format(int(value))


def summary(options, values, counts, unit):
    """bdb against ours, conditions against one eval, stops against the
    floor, first calls against known ones."""
    lines = []
    for workload, configs in options.plan:
        row = dict((c, values[workload, c]) for c in configs if (workload, c) in values)
        ours = row.get('stepcore', 0) - row.get('untraced', 0)
        if 'bdb' in row and ours > 0:
            lines.append('%-10s bdb overhead / ours: %.1f (>= 10)' % (workload, (row['bdb'] - row['untraced']) / float(ours)))
        if 'bdb_stepover' in row and 'stepover' in row:
            lines.append('%-10s bdb next / ours: %.1f' % (
                workload, (row['bdb_stepover'] - row['untraced']) / float(row['stepover'] - row['untraced'])))
        imported = counts.get((workload, 'stepcore'), {}).get('imports', 0)
        if imported:
            # Tracing an import registers its module and code: a cost per
            # import, not a share of a trace function's.
            for config in ('stepcore', 'hot10k', 'hot10ki'):
                if config in row:
                    lines.append('%-10s %s: per import %s more than untraced, the no-op tracer %s' % (
                        workload, config, format_figure((row[config] - row['untraced']) * scale_n(unit) / imported, 'n'),
                        format_figure((row['noop'] - row['untraced']) * scale_n(unit) / imported, 'n')))
        if 'stepover' in row:
            lines.append('%-10s next over a deep call, overhead vs no-op: %.2f' % (workload, overhead(row, 'stepover')))
        hits = counts.get((workload, 'cond_false'), {}).get('hits', 0)
        if hits and 'cond_false' in row and ('eval', 'eval') in values:
            per_hit = (row['cond_false'] - row['stepcore']) / float(hits)
            per_eval = values['eval', 'eval']
            lines.append('%-10s false condition %s per hit, one eval %s: %.2f (<= 3)' % (
                workload, format_figure(per_hit * (1e9 if unit == 'seconds' else 1), 'n'),
                format_figure(per_eval * (1e9 if unit == 'seconds' else 1), 'n'), per_hit / per_eval))
        stops = counts.get((workload, 'step'), {}).get('stops', 0)
        if stops and 'step' in row and 'step_floor' in row:
            ours_stop = (row['step'] - row['stepcore']) / float(stops)
            floor_stop = (row['step_floor'] - row['noop']) / float(stops)
            lines.append('%-10s per stop, ours : floor %s : %s (%.2f)' % (
                workload, format_figure(ours_stop * (1e9 if unit == 'seconds' else 1), 'n'),
                format_figure(floor_stop * (1e9 if unit == 'seconds' else 1), 'n'), ours_stop / floor_stop))
    if all((w, 'stepcore') in values for w in ('newcode', 'knowncode', 'makeonly')):
        # A call, first or known: the workload less the one without it.
        for config in ('untraced', 'noop', 'stepcore'):
            first = values['newcode', config] - values['makeonly', config]
            known = values['knowncode', config] - values['makeonly', config]
            lines.append('%-10s a first call against a known call: %.2f' % (config, first / float(known)))
    if unit == 'seconds':
        lines.append('(figures in ns for wall clock, instructions for callgrind)')
    return '\n'.join(lines)


def scale_n(unit):
    return 1e9 if unit == 'seconds' else 1


def wall_values(results, pick):
    return dict((key, pick([d['seconds'] for d in data])) for key, data in results.items())


def eval_cost(options, runs):
    """Seconds of one eval of the condition: the loop without it subtracted."""
    figures = {}
    for config in ('eval', 'evalloop'):
        data = [run_driver(options, config, 'calls', options.scale)[0] for _ in range(runs)]
        figures[config] = min(d['seconds'] for d in data)
        count = data[0]['count']
    return (figures['eval'] - figures['evalloop']) / count


def bind(options):
    data, _ = run_driver(options, 'bind', 'calls', 0)
    return ('10,000 breakpoints in 1,000 files, 1,000 loaded modules: start_trace %.1f ms (files never '
            'imported), %.1f ms (the loaded modules\' files); set_break x 10,000 %.1f ms; an import with '
            'the breakpoints waiting %.2f ms (targets: < 100 ms, < 1 ms)' % (
                data['start_trace_ms_waiting'], data['start_trace_ms_loaded'], data['set_break_ms_waiting'],
                data['import_ms']))


def memory(options):
    """Peak memory of a run that creates and drops many functions."""
    peaks = {}
    for config in ('noop', 'stepcore'):
        data, _ = run_driver(options, config, 'churn', options.scale)
        peaks[config] = data['maxrss_kb']
    return 'churn peak memory: stepcore %d KB, no-op %d KB (%+.1f%%, target <=10%%)' % (
        peaks['stepcore'], peaks['noop'], (peaks['stepcore'] / float(peaks['noop']) - 1) * 100)


def instructions(options):
    """Instruction counts with callgrind, collected inside the workload's
    main only."""
    values, counts = {}, {}
    # bdb's `next` walks the whole stack on every event: at depth 1,000
    # that is hours under callgrind.  Its figure is wall clock only.
    pairs = [(w, c) for w, configs in options.plan for c in configs if c != 'bdb_stepover']
    pairs += [('eval', 'eval'), ('eval', 'evalloop')]
    out_file = os.path.join(options.tmp, 'callgrind.out')
    for workload, config in pairs:
        data, err = run_driver(options, config, 'calls' if workload == 'eval' else workload,
                               options.callgrind_scale,
                               prefix=['valgrind', '--tool=callgrind', '--callgrind-out-file=' + out_file,
                                       '--collect-atstart=no', '--toggle-collect=StepcoreBenchMeasure'])
        os.unlink(out_file)
        total = [line for line in err.splitlines() if 'Collected :' in line][-1]
        values[workload, config] = int(total.split(':')[-1].strip())
        counts[workload, config] = data
        sys.stderr.write('callgrind %s %s: %s\n' % (workload, config, values[workload, config]))
    loop = values.pop(('eval', 'evalloop'))
    values['eval', 'eval'] = (values['eval', 'eval'] - loop) / float(counts['eval', 'eval']['count'])
    return values, counts


def main():
    parser = optparse.OptionParser(usage=__doc__)
    parser.add_option('--scale', type='float', default=1.0)
    parser.add_option('--reps', type='int', default=5)
    parser.add_option('--module', default='stepcore24cyg')
    parser.add_option('--module-dir', default=os.path.join(HERE, '..', 'build', 'lib'))
    parser.add_option('--workloads', default=','.join(w for w, _ in PLAN))
    parser.add_option('--configs', default='', help='only these configurations (untraced and noop always)')
    parser.add_option('--callgrind', action='store_true')
    parser.add_option('--callgrind-scale', type='float', default=0.02)
    parser.add_option('--no-wall', action='store_true', help='skip the wall-clock rounds')
    options, _ = parser.parse_args()
    options.module_dir = os.path.abspath(options.module_dir)
    if not os.path.exists(os.path.join(options.module_dir, 'noptrace.so')):
        raise SystemExit('build first: noptrace.so is missing from ' + options.module_dir)
    chosen = options.workloads.split(',')
    only = set(options.configs.split(',')) | set(['untraced', 'noop']) if options.configs else None
    options.plan = [(w, [c for c in configs if only is None or c in only]) for w, configs in PLAN if w in chosen]
    options.tmp = tempfile.mkdtemp(prefix='stepcore-bench-')
    options.bpdir = make_bp_files()
    options.hot = {}
    started = time.time()
    try:
        profile(options)
        print 'stepcore benchmark: module %s, %s' % (options.module, time.strftime('%Y-%m-%d'))
        print 'busiest line numbers: ' + ', '.join('%s %s' % (w, options.hot[w][:3]) for w, _ in options.plan)
        if not options.no_wall:
            results = measure(options)
            per_eval = eval_cost(options, 3)
            print '\nwall clock, scale %g, %d rounds: best time of each configuration' % (options.scale, options.reps)
            print '(wall-clock times here swing by tens of percent; the instruction counts below do not)\n'
            values = wall_values(results, min)
            values['eval', 'eval'] = per_eval
            counts = dict((key, data[0]) for key, data in results.items())
            print ratio_table(options, values, 'seconds')
            print
            print summary(options, values, counts, 'seconds')
            print '\nthe same from the median of each configuration\n'
            medians = wall_values(results, median)
            medians['eval', 'eval'] = per_eval
            print ratio_table(options, medians, 'seconds')
            print
            print memory(options)
        print
        print bind(options)
        if options.callgrind:
            values, counts = instructions(options)
            print '\ninstructions (callgrind, scale %g, counted inside the workload only)\n' % options.callgrind_scale
            print ratio_table(options, values, 'instructions')
            print
            print summary(options, values, counts, 'instructions')
    finally:
        shutil.rmtree(options.tmp, True)
        shutil.rmtree(options.bpdir, True)
    sys.stderr.write('took %.0f s\n' % (time.time() - started))


if __name__ == '__main__':
    main()

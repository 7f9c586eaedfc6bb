"""The cost of tracing, side by side: every workload under every tracer
configuration, repeated in interleaved rounds, each run in a fresh
interpreter.  Prints medians as ratios to the untraced run of the same
round set, with their spread, then the figures the targets speak of.

    python2.7 bench/run.py [--scale S] [--reps N] [--module stepcore24cyg]
                           [--workloads a,b] [--callgrind]

Build first (./test.sh or cmake --build build); the modules and the
no-op tracer are taken from build/lib (--module-dir to change).
"""
import json
import optparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WORKLOADS = ['calls', 'stdlib', 'recursion', 'raising']
CONFIGS = ['untraced', 'noop', 'stepcore', 'stepcore_off', 'bdb', 'cond_false', 'cond_rare',
           'step', 'step_floor']
LABELS = {
    'untraced': 'untraced', 'noop': 'no-op native', 'stepcore': 'stepcore bp elsewhere',
    'stepcore_off': 'stepcore off', 'bdb': 'bdb bp elsewhere', 'cond_false': 'cond false',
    'cond_rare': 'cond 1/1000', 'step': 'step every line', 'step_floor': 'native cb per line',
}


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2.0


def run_driver(options, config, workload, scale, prefix=()):
    command = list(prefix) + [sys.executable, '-B', os.path.join(HERE, 'driver.py'), options.module_dir,
                              options.module, config, workload, repr(scale)]
    env = dict(os.environ)
    env.pop('PYTHONUNBUFFERED', None)
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = proc.communicate()
    if proc.returncode != 0:
        raise SystemExit('%s %s failed:\n%s' % (config, workload, err))
    return json.loads(out.strip().splitlines()[-1]), err


def measure(options):
    results = {}
    for round_number in range(options.reps):
        for workload in options.workloads:
            for config in CONFIGS:
                data, _ = run_driver(options, config, workload, options.scale)
                results.setdefault((workload, config), []).append(data)
        sys.stderr.write('round %d of %d done\n' % (round_number + 1, options.reps))
    return results


def table(options, results, pick=median):
    """Ratios of each configuration's pick (median or best) of times."""
    lines = []
    header = '%-11s' % 'workload' + ''.join('%22s' % LABELS[c] for c in CONFIGS)
    lines.append(header)
    summary = []
    for workload in options.workloads:
        base = pick([d['seconds'] for d in results[workload, 'untraced']])
        checksums = set(d['checksum'] for c in CONFIGS for d in results[workload, c])
        cells = []
        ratio = {}
        for config in CONFIGS:
            times = [d['seconds'] for d in results[workload, config]]
            ratio[config] = pick(times) / base
            spread = (max(times) - min(times)) / median(times) * 100 if len(times) > 1 else 0.0
            cells.append('%14.3f \xc2\xb1%4.1f%%' % (ratio[config], spread / 2))
        lines.append('%-11s' % workload + ''.join('%22s' % cell for cell in cells))
        if len(checksums) != 1:
            lines.append('  checksums differ: %r' % sorted(checksums))
        floor = ratio['noop'] - 1
        ours = ratio['stepcore'] - 1
        bdb_over = ratio['bdb'] - 1
        step_stops = median([d['stops'] for d in results[workload, 'step']])
        per_stop_ours = (ratio['step'] - ratio['stepcore']) * base / max(step_stops, 1) * 1e9
        per_stop_floor = (ratio['step_floor'] - ratio['noop']) * base / max(step_stops, 1) * 1e9
        summary.append((workload, ours / floor if floor > 0 else float('nan'),
                        bdb_over / ours if ours > 0 else float('nan'),
                        (ratio['stepcore_off'] - 1) * 100, per_stop_ours, per_stop_floor))
    lines.append('')
    lines.append('%-11s %24s %18s %14s %22s' % ('workload', 'overhead vs no-op (<=1.25)',
                                                'bdb/ours (>=10)', 'off vs untraced',
                                                'ns/stop ours : floor'))
    for workload, vs_floor, vs_bdb, off, ours_ns, floor_ns in summary:
        lines.append('%-11s %24.2f %18.1f %13.1f%% %13.0f : %-6.0f (%.2f)'
                     % (workload, vs_floor, vs_bdb, off, ours_ns, floor_ns,
                        ours_ns / floor_ns if floor_ns > 0 else float('nan')))
    return '\n'.join(lines)


def condition_cost(options, results, pick=median):
    """Added cost of one false condition against eval of its code."""
    lines = []
    for workload in options.workloads:
        eval_data, _ = run_driver(options, 'eval', workload, options.scale)
        # Hits of the hot line: the rare condition stops once per 1000 hits.
        hits = median([d['stops'] for d in results[workload, 'cond_rare']]) * 1000
        cond = pick([d['seconds'] for d in results[workload, 'cond_false']])
        plain = pick([d['seconds'] for d in results[workload, 'stepcore']])
        if hits > 0:
            per_hit = (cond - plain) / hits
            lines.append('%-11s false condition %.0f ns/hit, eval %.0f ns: %.2f (<=3)'
                         % (workload, per_hit * 1e9, eval_data['per_call'] * 1e9,
                            per_hit / eval_data['per_call']))
    return '\n'.join(lines)


def memory(options):
    """Peak memory of a run that creates and drops many functions."""
    peaks = {}
    for config in ('noop', 'stepcore'):
        data, _ = run_driver(options, config, 'churn', options.scale)
        peaks[config] = data['maxrss_kb']
    return 'churn peak memory: stepcore %d KB, no-op %d KB (%+.1f%%, target <=10%%)' % (
        peaks['stepcore'], peaks['noop'], (peaks['stepcore'] / float(peaks['noop']) - 1) * 100)


def instructions(options):
    """Instruction counts with callgrind: the workload's share is the
    count at the scale less the count at scale 0."""
    lines = ['%-11s %16s %16s %16s %12s' % ('workload', 'untraced Ir', 'no-op Ir', 'stepcore Ir',
                                            'ours/floor')]
    for workload in options.workloads:
        counts = {}
        for config in ('untraced', 'noop', 'stepcore'):
            values = []
            for scale in (0.0, options.scale):
                out_file = '/tmp/stepcore-callgrind.%d.out' % os.getpid()
                _, err = run_driver(options, config, workload, scale,
                                    prefix=['valgrind', '--tool=callgrind', '--callgrind-out-file=' + out_file])
                os.unlink(out_file)
                total = [line for line in err.splitlines() if 'Collected :' in line][-1]
                values.append(int(total.split(':')[-1].strip()))
            counts[config] = values[1] - values[0]
        floor = counts['noop'] - counts['untraced']
        ours = counts['stepcore'] - counts['untraced']
        lines.append('%-11s %16d %16d %16d %12.2f' % (workload, counts['untraced'], counts['noop'],
                                                      counts['stepcore'], ours / float(floor)))
    return '\n'.join(lines)


def main():
    parser = optparse.OptionParser(usage=__doc__)
    parser.add_option('--scale', type='float', default=1.0)
    parser.add_option('--reps', type='int', default=5)
    parser.add_option('--module', default='stepcore24cyg')
    parser.add_option('--module-dir', default=os.path.join(HERE, '..', 'build', 'lib'))
    parser.add_option('--workloads', default=','.join(WORKLOADS))
    parser.add_option('--callgrind', action='store_true')
    options, _ = parser.parse_args()
    options.module_dir = os.path.abspath(options.module_dir)
    options.workloads = options.workloads.split(',')
    if not os.path.exists(os.path.join(options.module_dir, 'noptrace.so')):
        raise SystemExit('build first: noptrace.so is missing from ' + options.module_dir)
    started = time.time()
    results = measure(options)
    print 'stepcore benchmark: module %s, scale %g, %d rounds, %s' % (
        options.module, options.scale, options.reps, time.strftime('%Y-%m-%d'))
    print 'times as ratios to untraced (median, \xc2\xb1 half the spread)\n'
    print table(options, results)
    print
    print condition_cost(options, results)
    print
    print 'the same from the best time of each configuration (less sensitive to bursts of load)\n'
    print table(options, results, min)
    print
    print condition_cost(options, results, min)
    print memory(options)
    if options.callgrind:
        print
        print instructions(options)
    sys.stderr.write('took %.0f s\n' % (time.time() - started))


if __name__ == '__main__':
    main()

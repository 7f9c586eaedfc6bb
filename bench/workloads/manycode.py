"""Calls while 200,000 live functions, each with its own code object,
are known to the tracer: every one is called once before the count
starts (traced_setup), then a few are called many times over."""
import os
import types

# 200,000 at the scales that are measured; fewer in tiny runs that only
# check that the benchmark works (the driver sets the scale).
COUNT = int(200000 * min(1.0, 50 * float(os.environ.get('STEPCORE_BENCH_SCALE', '1'))))


def _make(i):
    template = (lambda x: x + 1).func_code
    # A fresh bytecode string: each code object is its own entry.
    code_string = ''.join([template.co_code[:-1], template.co_code[-1]])
    code = types.CodeType(1, 1, 2, template.co_flags, code_string, template.co_consts,
                          template.co_names, template.co_varnames, template.co_filename,
                          'f%d' % i, template.co_firstlineno, template.co_lnotab)
    return types.FunctionType(code, {})

FUNCTIONS = [_make(i) for i in xrange(COUNT)]


def add(a, b):
    return a + b


def traced_setup():
    for f in FUNCTIONS:
        f(1)


def main(scale):
    total = 0
    hot = FUNCTIONS[:16]
    for i in xrange(int(1500000 * scale)):
        total = add(total, hot[i & 15](i))   # HOT
    return total

HOT_CONDITION = 'i < 0'

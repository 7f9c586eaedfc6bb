"""First calls: every round makes a function with its own code object
and calls it once.  knowncode.py makes the same functions but calls one
it has called before, so the two differ only in the call's first time."""
import types

TEMPLATE = (lambda x: x + 1).func_code


def make():
    code_string = ''.join([TEMPLATE.co_code[:-1], TEMPLATE.co_code[-1]])
    code = types.CodeType(1, 1, 2, TEMPLATE.co_flags, code_string, TEMPLATE.co_consts,
                          TEMPLATE.co_names, TEMPLATE.co_varnames, TEMPLATE.co_filename,
                          'f', TEMPLATE.co_firstlineno, TEMPLATE.co_lnotab)
    return types.FunctionType(code, {})


def main(scale):
    total = 0
    for i in xrange(int(300000 * scale)):
        f = make()
        total += f(i)   # HOT
    return total

HOT_CONDITION = 'i < 0'

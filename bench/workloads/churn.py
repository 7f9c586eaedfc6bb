"""Creates and drops a great many functions, each with its own code."""
import types


def main(scale):
    template = (lambda: 7).func_code
    total = 0
    for i in xrange(int(1000000 * scale)):
        code_string = ''.join([template.co_code[:-1], template.co_code[-1]])
        code = types.CodeType(0, 0, 1, template.co_flags, code_string, template.co_consts, (), (),
                              template.co_filename, 'f', 1, '')
        total += types.FunctionType(code, {})()   # HOT
    return total

HOT_CONDITION = 'i < 0'

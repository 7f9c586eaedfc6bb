# pythons: 2.4+
"""The behaviours that differ between the interpreters 2.4, 2.5, 2.6 and
2.7, run under each of them: the bytecode shapes of except clauses and of
for loops, EXTENDED_ARG, line events of statements spread over several
lines, the name of module code ("?" on 2.4), string exceptions (2.4 and
2.5), the parser and recursion rules, the import hook, the exit function,
and the refusal of a module built for another version.

Each case runs a probe program of versions/ in a fresh interpreter
(versions/runner.py) and checks its rows: against the interpreter's own
sys.settrace where the tracer steps through every line, and against tables
worked out from the probe otherwise.  When STEPCORE_REFERENCE_PYTHON and
STEPCORE_REFERENCE_MODULE_DIR name a 2.7 interpreter and a 2.7 build, the
same cases also run there and the rows must agree, but for the differences
the interpreters themselves make.

Written in the Python that 2.4 to 2.7 share: no with, no "except ... as",
no conditional expressions; opcode numbers come from the running
interpreter's opcode module."""
import opcode
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROBES = os.path.join(HERE, 'versions')
RUNNER = os.path.join(PROBES, 'runner.py')
SETTRACE_ROWS = os.path.join(PROBES, 'settrace_rows.py')
MODULE_NAME = os.environ.get('STEPCORE_MODULE', 'stepcore24cyg')
MODULE_DIR = os.path.abspath(os.environ.get('STEPCORE_MODULE_DIR',
                                            os.path.join(HERE, '..', '..', 'build', 'lib')))
REFERENCE_PYTHON = os.environ.get('STEPCORE_REFERENCE_PYTHON')
REFERENCE_MODULE_DIR = os.environ.get('STEPCORE_REFERENCE_MODULE_DIR')
VERSION = sys.version_info[:2]
VERSION_TEXT = '%d.%d' % VERSION
COMPARE_WITH_REFERENCE = bool(REFERENCE_PYTHON and REFERENCE_MODULE_DIR and VERSION != (2, 7))

# The name of module top-level code in this interpreter.
MODULE_CODE = '<module>'
if VERSION < (2, 5):
    MODULE_CODE = '?'


def read(path):
    handle = open(path)
    try:
        return handle.read()
    finally:
        handle.close()


def write(path, text):
    handle = open(path, 'w')
    try:
        handle.write(text)
    finally:
        handle.close()


def line_of(probe, function, text):
    """The line of the first line holding text after "def function(" (or
    "class function") in the probe's source."""
    lines = read(os.path.join(PROBES, probe + '.py')).split('\n')
    start = None
    for number in range(len(lines)):
        if start is None:
            header = lines[number].strip()
            if header.startswith('def %s(' % function) or header.startswith('class %s:' % function) \
                    or header.startswith('class %s(' % function):
                start = number
        elif text in lines[number]:
            return number + 1
    raise AssertionError('%r not found in %s.%s' % (text, probe, function))


def first_line(probe, function):
    """The first line of the body of a probe function."""
    lines = read(os.path.join(PROBES, probe + '.py')).split('\n')
    for number in range(len(lines)):
        if lines[number].startswith('def %s(' % function):
            return number + 2
    raise AssertionError('%s.%s not found' % (probe, function))


def run_rows(python, args, extra_files):
    """Run a script of versions/ with python in a fresh temporary
    directory holding copies of the probes (and extra_files, {name: text});
    returns (rows, stdout, stderr)."""
    directory = tempfile.mkdtemp(prefix='stepcore-versions-')
    try:
        for name in os.listdir(PROBES):
            if name.startswith('probe_') and name.endswith('.py'):
                shutil.copy(os.path.join(PROBES, name), directory)
        for name in extra_files:
            write(os.path.join(directory, name), extra_files[name])
        argv = [python] + [arg.replace('{dir}', directory) for arg in args]
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   cwd=directory)
        out, err = process.communicate()
    finally:
        shutil.rmtree(directory, True)
    rows = []
    for line in out.split('\n'):
        if line.startswith('('):
            rows.append(eval(line))
    return rows, out, err


def traced(probe, entry, options=(), python=None, module_dir=None, extra_files={}):
    """The rows of probe.entry under the tracer; returns (rows, stderr)."""
    if python is None:
        python = sys.executable
    if module_dir is None:
        module_dir = MODULE_DIR
    rows, out, err = run_rows(python, [RUNNER, module_dir, MODULE_NAME, '{dir}', probe, entry]
                              + list(options), extra_files)
    return rows, err


def oracle(probe, entry, extra_files={}):
    """The rows of probe.entry from this interpreter's own sys.settrace."""
    rows, out, err = run_rows(sys.executable, [SETTRACE_ROWS, '{dir}', probe, entry], extra_files)
    return rows


def reference_form(rows):
    """Rows as a 2.7 run gives them: module code is "<module>" on 2.7."""
    result = []
    for row in rows:
        if row[0] in ('line', 'return', 'exception') and row[3] == '?':
            row = row[:3] + ('<module>',) + row[4:]
        result.append(row)
    return result


def without_stdlib_lines(rows):
    """Rows with the line numbers of other files than the probes' blanked:
    the standard library's lines differ between versions."""
    result = []
    for row in rows:
        if row[0] == 'exception' and not row[1].startswith('probe_'):
            row = row[:2] + (None,) + row[3:]
        result.append(row)
    return result


def diff_text(expected, actual):
    lines = []
    for row in expected:
        if row not in actual:
            lines.append('- %r' % (row,))
    for row in actual:
        if row not in expected:
            lines.append('+ %r' % (row,))
    return '\n'.join(lines)


class VersionTestCase(unittest.TestCase):
    def assertRows(self, expected, actual, what=''):
        if list(expected) != list(actual):
            self.fail('%s rows differ (- expected, + actual):\n%s\nall actual rows:\n%s' % (
                what, diff_text(expected, actual), '\n'.join([repr(r) for r in actual])))

    def assertSameAsReference(self, rows, probe, entry, options=(), extra_files={},
                              as_set=False):
        """Outside 2.7, when a 2.7 build is at hand: the same case gives the
        same rows there, but for module code names and standard-library
        line numbers (and the number of repeated rows, with as_set)."""
        if not COMPARE_WITH_REFERENCE:
            return
        theirs, err = traced(probe, entry, options, REFERENCE_PYTHON, REFERENCE_MODULE_DIR,
                             extra_files)
        ours = without_stdlib_lines(reference_form(rows))
        theirs = without_stdlib_lines(theirs)
        if as_set:
            ours = unique(ours)
            theirs = unique(theirs)
        self.assertRows(theirs, ours, 'this interpreter against 2.7:')

    def assertSteppingMatchesSettrace(self, probe, entry, extra_options=(), extra_files={}):
        """Stepping into every line with every exception stopping gives the
        rows the interpreter's own sys.settrace gives."""
        rows, err = traced(probe, entry, ['answer=step_into', 'mode=1'] + list(extra_options),
                           extra_files=extra_files)
        rows = [row for row in rows if row[0] != 'quit']
        self.assertRows(oracle(probe, entry, extra_files), rows, 'tracer against settrace:')
        return rows


def unique(rows):
    result = []
    for row in rows:
        if row not in result:
            result.append(row)
    result.sort()
    return result


def probe_result(probe, entry):
    """repr of what probe.entry() returns, run untraced in a fresh
    interpreter."""
    rows, out, err = run_rows(sys.executable, ['-c', 'import sys; sys.path.insert(0, %r); '
                                               'import %s; print repr(%s.%s())'
                                               % ('{dir}', probe, probe, entry)], {})
    return out.strip()


class LineEventTests(VersionTestCase):
    def test_stepping_gives_the_interpreters_line_events(self):
        rows = self.assertSteppingMatchesSettrace('probe_lines', 'main')
        lines = [row[2] for row in rows if row[0] == 'line']
        # 2.4 gives no line event for the continuation lines of a display
        # or a condition; later versions do.  The tracer follows.
        continuation = line_of('probe_lines', 'multi_line_statements', '2,')
        condition = line_of('probe_lines', 'multi_line_statements', "table['a'] == 1")
        self.assertEqual(VERSION >= (2, 5), continuation in lines)
        self.assertEqual(VERSION >= (2, 5), condition in lines)
        if VERSION >= (2, 5):
            self.assertSameAsReference(rows, 'probe_lines', 'main', ['answer=step_into', 'mode=1'])

    def test_stepping_over_and_out(self):
        # Over each line of main; the stop at its return takes the place
        # of the quit callback.
        rows, err = traced('probe_lines', 'main', ['answer=step_over'])
        first = first_line('probe_lines', 'main')
        self.assertRows([('line', 'probe_lines.py', first, 'main'),
                         ('line', 'probe_lines.py', first + 1, 'main'),
                         ('line', 'probe_lines.py', first + 2, 'main'),
                         ('return', 'probe_lines.py', first + 2, 'main'),
                         ('result', probe_result('probe_lines', 'main'))], rows)
        self.assertSameAsReference(rows, 'probe_lines', 'main', ['answer=step_over'])


class FlowTests(VersionTestCase):
    """probe_flow: closures, decorators, classes, generators, loops with
    else, try/finally, exec and eval, recursion."""

    def test_stepping_gives_the_interpreters_events(self):
        rows = self.assertSteppingMatchesSettrace('probe_flow', 'main')
        # 2.4 names generator expressions '<generator expression>' and gives
        # no events for continuation lines: compared with 2.7 from 2.5 on.
        if VERSION >= (2, 5):
            self.assertSameAsReference(rows, 'probe_flow', 'main', ['answer=step_into', 'mode=1'])

    def test_step_over_stops_on_the_lines_of_main_only(self):
        rows, err = traced('probe_flow', 'main', ['answer=step_over'])
        expected = [row for row in oracle('probe_flow', 'main')
                    if row[0] == 'result' or (row[0] in ('line', 'return') and row[3] == 'main')]
        self.assertRows(expected, rows)
        if VERSION >= (2, 5):
            self.assertSameAsReference(rows, 'probe_flow', 'main', ['answer=step_over'])

    def test_breakpoints_stop_where_their_lines_run(self):
        lines = [line_of('probe_flow', 'wrapper', 'return function'),
                 line_of('probe_flow', 'inner', 'return n + m'),
                 line_of('probe_flow', 'bump', 'return self.value'),
                 line_of('probe_flow', 'loops', 'found = i'),
                 line_of('probe_flow', 'factorial', 'return n * factorial'),
                 line_of('probe_flow', 'failing', "raise ValueError")]
        options = ['answer=continue_run', 'mode=2', 'breaks=' + ','.join([str(line) for line in lines])]
        rows, err = traced('probe_flow', 'main', options)
        everything = oracle('probe_flow', 'main')
        expected = ([everything[0]]
                    + [row for row in everything[1:] if row[0] == 'line' and row[2] in lines]
                    + [('quit',), everything[-1]])
        self.assertRows(expected, rows)
        self.assertSameAsReference(rows, 'probe_flow', 'main', options)


class FailingCallbackTests(VersionTestCase):
    def test_a_raising_line_callback_raises_in_the_program(self):
        # The third stop's callback raises KeyError: the program gets it on
        # that line, and it leaves the function and main as any exception.
        options = ['answer=step_into', 'mode=2', 'fail=3']
        rows, err = traced('probe_lines', 'main', options)
        stops = [row for row in oracle('probe_lines', 'main') if row[0] == 'line'][:3]
        third, main_line = stops[2][1:], stops[0][2]
        self.assertRows(stops + [('exception',) + third + ('KeyError',), ('return',) + third,
                                 ('exception', 'probe_lines.py', main_line, 'main', 'KeyError'),
                                 ('return', 'probe_lines.py', main_line, 'main'),
                                 ('raised', 'KeyError')],
                        [row for row in rows if row[0] == 'raised' or row[1] != 'runner.py'])
        if VERSION >= (2, 5):
            self.assertSameAsReference(rows, 'probe_lines', 'main', options)


class ConditionTests(VersionTestCase):
    """probe_conditions: breakpoint conditions over locals, arguments,
    globals, an unoptimized function's locals and a class body's names;
    ignore counts and temporary breakpoints."""

    def test_conditions_in_functions(self):
        loop = line_of('probe_conditions', 'count', 'total = total + i')
        unoptimized = line_of('probe_conditions', 'unoptimized', 'return value')
        for extra, hits in [(['ignore%d=1' % loop], 2), (['temp%d=1' % loop], 1)]:
            options = ['answer=continue_run', 'breaks=%d,%d' % (loop, unoptimized),
                       'cond%d=i >= LIMIT and total > 2' % loop,
                       'cond%d=extra == 1 and value == 5' % unoptimized] + extra
            rows, err = traced('probe_conditions', 'main', options)
            # The condition holds for i = 3, 4 and 5: the first is ignored,
            # or the temporary breakpoint stops once.
            self.assertRows([('line', 'probe_conditions.py', first_line('probe_conditions', 'main'), 'main')]
                            + [('line', 'probe_conditions.py', loop, 'count')] * hits
                            + [('line', 'probe_conditions.py', unoptimized, 'unoptimized'),
                               ('quit',), ('result', probe_result('probe_conditions', 'main'))], rows)
            self.assertSameAsReference(rows, 'probe_conditions', 'main', options)

    def test_condition_in_a_class_body(self):
        body = line_of('probe_conditions', 'Body', 'members.append(k)')
        options = ['answer=continue_run', 'breaks=%d' % body, 'cond%d=k %% 2 == 1 and LIMIT == 3' % body]
        rows, err = traced('probe_conditions', 'import', options)
        self.assertEqual(MODULE_CODE, rows[0][3])
        self.assertRows([('line', 'probe_conditions.py', body, 'Body')] * 2       # k = 1, 3
                        + [('quit',), ('result', "'probe_conditions'")], rows[1:])
        self.assertSameAsReference(rows, 'probe_conditions', 'import', options)


class HandlerTests(VersionTestCase):
    """probe_handlers: every form of except clause, and for loops ended by
    a generator and by an old-style sequence."""

    def raise_line(self):
        return line_of('probe_handlers', 'raiser', 'raise exc(')

    def stop_rows(self, stops):
        """Rows of exception stops: stops lists (function, the text of its
        line that raised) pairs."""
        rows = []
        for function, text in stops:
            if function == 'raiser':
                rows.append(('exception', 'probe_handlers.py', self.raise_line(), 'raiser', 'KeyError'))
            else:
                rows.append(('exception', 'probe_handlers.py', line_of('probe_handlers', function, text),
                             function, 'KeyError'))
        return rows

    def expected(self, stops):
        return ([('line', 'probe_handlers.py', first_line('probe_handlers', 'main'), 'main')]
                + self.stop_rows(stops)
                + [('quit',), ('result', probe_result('probe_handlers', 'main'))])

    def test_stepping_gives_the_interpreters_events(self):
        rows = self.assertSteppingMatchesSettrace('probe_handlers', 'main')
        self.assertSameAsReference(rows, 'probe_handlers', 'main', ['answer=step_into', 'mode=1'])

    def test_unhandled_mode_sees_every_clause_form_catch(self):
        # Only the clauses with a call and a subscript are beyond the
        # analysis: those exceptions count as not caught, and stop where
        # raised and in the function of the clause.  The generator's
        # StopIteration and the old-style sequence's IndexError end for
        # loops in the caller and do not stop.
        options = ['mode=2', 'answer=continue_run']
        rows, err = traced('probe_handlers', 'main', options)
        raised = 'raiser(KeyError)'
        self.assertRows(self.expected([('raiser', None), ('call_in_clause', raised),
                                       ('raiser', None), ('subscript_in_clause', raised)]), rows)
        self.assertSameAsReference(rows, 'probe_handlers', 'main', options)

    def test_always_list_needs_a_clause_naming_the_class_in_the_frame(self):
        options = ['mode=0', 'always=KeyError', 'answer=continue_run']
        rows, err = traced('probe_handlers', 'main', options)
        raised = 'raiser(KeyError)'
        # Every KeyError stops where raised (raiser has no handler); then
        # in the function of the handler unless a clause there names
        # KeyError itself (directly, in a global tuple, in a local).
        stops = [('raiser', None), ('bare', raised),                  # bare except
                 ('raiser', None),                                     # named
                 ('raiser', None),                                     # global tuple
                 ('raiser', None), ('base_class', raised),             # LookupError
                 ('raiser', None),                                     # local name
                 ('raiser', None),                                     # second clause
                 ('raiser', None), ('clause_then_bare', raised),
                 ('raiser', None),                                     # nested
                 ('raiser', None),                                     # around finally
                 ('raiser', None), ('call_in_clause', raised),
                 ('raiser', None), ('subscript_in_clause', raised),
                 ('raiser', None), ('undefined_name', raised),
                 ('raiser', None), ('callee_raises', raised),          # caller names it
                 ('raiser', None)]                                     # exec'd code names it
        self.assertRows(self.expected(stops), rows)
        self.assertSameAsReference(rows, 'probe_handlers', 'main', options)

    def test_always_stop_mode(self):
        options = ['mode=1', 'answer=continue_run']
        rows, err = traced('probe_handlers', 'main', options)
        # Every exception event stops: the undefined name of a clause, and
        # the ends of the for loops too.
        names = [row[4] for row in rows if row[0] == 'exception']
        self.assertEqual(['NameError', 'StopIteration', 'IndexError'],
                         [name for name in names if name not in ('KeyError', 'ValueError', 'Custom')])
        self.assertSameAsReference(rows, 'probe_handlers', 'main', options)

    def test_clause_shapes_of_this_interpreter(self):
        # The shape the analysis reads: DUP_TOP, the loads, COMPARE_OP 10
        # (exception match), then the jump to the next clause.
        # Imported from a copy: 2.4 and 2.5 would write a .pyc beside it.
        directory = tempfile.mkdtemp(prefix='stepcore-versions-')
        shutil.copy(os.path.join(PROBES, 'probe_handlers.py'), directory)
        sys.path.insert(0, directory)
        try:
            import probe_handlers
        finally:
            del sys.path[0]
            shutil.rmtree(directory, True)
        jump = opcode.opmap.get('POP_JUMP_IF_FALSE', opcode.opmap.get('JUMP_IF_FALSE'))
        for function, loads in [(probe_handlers.named, ['LOAD_GLOBAL']),
                                (probe_handlers.tuple_clause, ['LOAD_GLOBAL', 'LOAD_GLOBAL', 'BUILD_TUPLE']),
                                (probe_handlers.dotted_two, ['LOAD_GLOBAL', 'LOAD_ATTR']),
                                (probe_handlers.local_name, ['LOAD_FAST'])]:
            ops = instructions(function.func_code.co_code)
            names = [opcode.opname[op] for op, arg in ops]
            start = names.index('DUP_TOP')
            self.assertEqual(loads, names[start + 1:start + 1 + len(loads)], function.__name__)
            compare = ops[start + 1 + len(loads)]
            self.assertEqual((opcode.opmap['COMPARE_OP'], 10), compare, function.__name__)
            self.assertEqual(jump, ops[start + 2 + len(loads)][0], function.__name__)


def instructions(code):
    """(opcode, argument or None) of each instruction of a code string."""
    result = []
    index = 0
    while index < len(code):
        op = ord(code[index])
        if op >= opcode.HAVE_ARGUMENT:
            result.append((op, ord(code[index + 1]) + 256 * ord(code[index + 2])))
            index = index + 3
        else:
            result.append((op, None))
            index = index + 1
    return result


def big_probe():
    """A function that first loads 66000 globals, so that the names of its
    clauses have indexes beyond 65535 and each load carries an
    EXTENDED_ARG; from 2.5 on the first clause's body is long enough for
    its jump to carry one too (2.4 cannot compile jumps that long)."""
    names = ['n%d' % i for i in range(66000)]
    lines = ['for _i in range(66000):',
             "    globals()['n%d' % _i] = _i",
             'def big():',
             '    names = (%s)' % ', '.join(names),
             '    try:',
             '        raise KeyError(1)',
             '    except ValueError:']
    body = 10
    if VERSION >= (2, 5):
        body = 12000
    lines = lines + ['        x = 1'] * body
    lines = lines + ['    except KeyError:',
                     '        return "caught"',
                     '']
    return '\n'.join(lines)


class ExtendedArgTests(VersionTestCase):
    def test_extended_loads_and_jumps_are_read(self):
        source = big_probe()
        namespace = {}
        exec compile(source, 'probe_big.py', 'exec') in namespace
        ops = instructions(namespace['big'].func_code.co_code)
        after = []
        for index in range(len(ops) - 1):
            if ops[index][0] == opcode.opmap['EXTENDED_ARG']:
                after.append(opcode.opname[ops[index + 1][0]])
        handler = after[after.index('BUILD_TUPLE') + 1:]
        jump = opcode.opname[opcode.opmap.get('POP_JUMP_IF_FALSE', opcode.opmap.get('JUMP_IF_FALSE'))]
        if VERSION >= (2, 5):
            # raise KeyError, the jump over the handler, ValueError and
            # its clause's jump, KeyError
            expected = ['LOAD_GLOBAL', 'JUMP_FORWARD', 'LOAD_GLOBAL', jump, 'LOAD_GLOBAL']
        else:
            expected = ['LOAD_GLOBAL', 'LOAD_GLOBAL', 'LOAD_GLOBAL']
        self.assertEqual(expected, handler[:len(expected)])

        text = source + CAUGHT_BIG
        files = {'probe_big.py': text}
        first = text.split('\n').index('    return big()') + 1
        for options in (['mode=2', 'answer=continue_run'],
                        ['mode=0', 'always=KeyError', 'answer=continue_run']):
            rows, err = traced('probe_big', 'caught_big', options, extra_files=files)
            self.assertRows([('line', 'probe_big.py', first, 'caught_big'),
                             ('quit',), ('result', "'caught'")], rows, ' '.join(options))
            self.assertSameAsReference(rows, 'probe_big', 'caught_big', options, files)


CAUGHT_BIG = '''

def caught_big():
    return big()
'''


class ModuleCodeTests(VersionTestCase):
    def test_module_code_name_and_load_reports(self):
        options = ['hook=1', 'imports=1', 'answer=step_into', 'mode=1']
        rows, err = traced('probe_imports', 'import_twice', options)
        names = unique([row[3] for row in rows
                        if row[0] in ('line', 'return') and row[1] == 'probe_imported.py'])
        expected = ['counter', MODULE_CODE]
        expected.sort()
        self.assertEqual(expected, names)
        # The first import and the reload run the module's code: both are
        # loads, and the file is listed once until the list is read; the
        # hook hands the module on the import statements only.
        self.assertEqual(('new imports', ['probe_imported.py']), rows[-1])
        self.assertEqual([('import', 'probe_imported'), ('import', 'probe_imported')],
                         [row for row in rows if row[0] == 'import' and row[1] == 'probe_imported'])
        stepping = [row for row in rows if row[0] in ('line', 'return', 'exception', 'result')]
        self.assertRows(oracle('probe_imports', 'import_twice'), stepping, 'tracer against settrace:')
        self.assertSameAsReference(rows, 'probe_imports', 'import_twice', options)

    def test_traced_import_of_the_program_itself(self):
        options = ['answer=step_into', 'imports=1']
        rows, err = traced('probe_imports', 'import', options)
        self.assertEqual(('line', 'probe_imports.py', MODULE_CODE),
                         (rows[0][0], rows[0][1], rows[0][3]))
        self.assertEqual(('new imports', ['probe_imports.py']), rows[-1])
        self.assertSameAsReference(rows, 'probe_imports', 'import', options)


class ImportHookTests(VersionTestCase):
    def test_hook_reports_imports_and_passes_failures_on(self):
        for entry, expected in [('import_inside_function', [('import', 'probe_imported'), ('result', '1')]),
                                ('import_missing', [('result', "'missing'")])]:
            options = ['hook=1', 'answer=continue_run']
            rows, err = traced('probe_imports', entry, options)
            self.assertSameAsReference(rows, 'probe_imports', entry, options)
            rows = [row for row in rows if row[0] in ('import', 'result') and row[1] != 'probe_imports']
            self.assertRows(expected, rows, entry)


class ExitTests(VersionTestCase):
    def test_exit_function_reports_a_failing_quit_cb_and_chains(self):
        options = ['exit=1', 'autoquit=0', 'previous=1', 'quitfail=1', 'answer=continue_run']
        rows, err = traced('probe_imports', 'import_inside_function', options)
        self.assertRows([('line', 'probe_imports.py', first_line('probe_imports', 'import_inside_function'),
                          'import_inside_function'),
                         ('result', '1'), ('quit',), ('previous',)], rows)
        # The report keeps the exception's message on every version (2.4's
        # own report wrote "<exceptions.KeyError instance at 0x...>").
        self.assert_(re.search(r"^Exception KeyError: KeyError\('quit failed',\) in "
                               r"<function quit_cb at 0x[0-9a-fA-F]+> ignored$", err, re.M), err)
        self.assertSameAsReference(rows, 'probe_imports', 'import_inside_function', options)


class RuleTests(VersionTestCase):
    def test_parser_rule_covers_the_parsers_own_index_error(self):
        # sre_parse's SubPattern.__getitem__ raises IndexError for the
        # parser's loops to end; that line, and only that one, is passed
        # over even when every exception stops.
        import sre_parse
        lines = read(sre_parse.__file__.replace('.pyc', '.py')).split('\n')
        getitem = None
        for number in range(len(lines)):
            if lines[number].strip().startswith('def __getitem__'):
                getitem = number
                break
        rule_line = None
        for number in range(getitem, len(lines)):
            if lines[number].strip() == 'return self.data[index]':
                rule_line = number + 1
                break
        self.assertEqual({(2, 4): 131, (2, 5): 137, (2, 6): 139, (2, 7): 145}[VERSION], rule_line)
        options = ['mode=1', 'answer=continue_run']
        rows, err = traced('probe_rules', 'parse_patterns', options)
        self.assertEqual([], [row for row in rows if row[0] == 'exception'])
        self.assertSameAsReference(rows, 'probe_rules', 'parse_patterns', options)
        # A pattern ending in a backslash: the look-ahead's IndexError is
        # no internal one and stops.
        rows, err = traced('probe_rules', 'bad_pattern', options)
        self.assertEqual([('exception', 'sre_parse.py', '__next', 'IndexError')],
                         [(row[0], row[1], row[3], row[4]) for row in rows
                          if row[0] == 'exception' and row[4] == 'IndexError'])
        self.assertEqual(('result', "'refused'"), rows[-1])

    def test_recursion_rule_gives_the_callback_room(self):
        # Every stop of a "maximum recursion depth exceeded" has room for
        # the callback's 20 nested calls, in the raise frame (the value is
        # the bare message) and in the frames it passes on its way out (an
        # exception instance; old-style on 2.4 after a handler took it).
        for entry in ('run_out_of_depth', 'run_out_of_depth_through_handlers'):
            options = ['mode=1', 'answer=continue_run', 'deep=20']
            rows, err = traced('probe_rules', entry, options)
            depths = [row for row in rows if row[0] == 'depth']
            exceptions = [row for row in rows if row[0] == 'exception']
            self.assert_(len(exceptions) > 60, rows)
            self.assertEqual([('depth', 'ok')] * len(exceptions), depths, entry)
            self.assertEqual(('result', "'out of depth'"), rows[-1])
            self.assertSameAsReference(rows, 'probe_rules', entry, options, as_set=True)


if VERSION < (2, 6):
    class StringExceptionTests(VersionTestCase):
        """2.4 and 2.5 raise strings; clauses match them by identity."""

        def test_stepping_gives_the_interpreters_events(self):
            self.assertSteppingMatchesSettrace('probe_strexc', 'main')

        def test_unhandled_mode(self):
            rows, err = traced('probe_strexc', 'main', ['mode=2', 'answer=continue_run'])
            self.assertRows([('line', 'probe_strexc.py', first_line('probe_strexc', 'main'), 'main'),
                             ('quit',),
                             ('result', "['constant', 'name', 'tuple', 'bare']")], rows)
            rows, err = traced('probe_strexc', 'uncaught', ['mode=2', 'answer=continue_run'])
            self.assertRows([('line', 'probe_strexc.py', first_line('probe_strexc', 'uncaught'), 'uncaught'),
                             ('exception', 'probe_strexc.py', line_of('probe_strexc', 'raise_string', 'raise text'),
                              'raise_string', 'string:oops'),
                             ('exception', 'probe_strexc.py', first_line('probe_strexc', 'uncaught'),
                              'uncaught', 'string:oops'),
                             ('quit',),
                             ('raised', 'string:oops')], rows)


if VERSION < (2, 6):
    class LauncherTests(VersionTestCase):
        def test_stepdbg_asks_for_2_6_or_later(self):
            environment = os.environ.copy()
            environment['STEPCORE_PYTHON'] = sys.executable
            process = subprocess.Popen([os.path.join(HERE, '..', '..', 'stepdbg'), 'nothing.py'],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
            out, err = process.communicate()
            self.assertEqual((2, ''), (process.returncode, out))
            self.assertEqual('stepdbg: needs CPython 2.6 or 2.7, and %s is %s\n'
                             % (sys.executable, VERSION_TEXT), err)


class ModuleVersionTests(VersionTestCase):
    def test_module_imports_into_its_own_interpreter(self):
        rows, out, err = run_rows(sys.executable, [
            '-c', 'import sys; sys.path.insert(0, %r); import %s; print "(%%r,)" %% %s.__name__'
            % (MODULE_DIR, MODULE_NAME, MODULE_NAME)], {})
        self.assertEqual([(MODULE_NAME,)], rows, err)

    if COMPARE_WITH_REFERENCE:
        def test_modules_refuse_the_other_interpreter(self):
            script = ('import sys\n'
                      'sys.path.insert(0, %r)\n'
                      'for attempt in (1, 2):\n'
                      '    try:\n'
                      '        import %s\n'
                      '    except ImportError:\n'
                      '        print repr((str(sys.exc_info()[1]),))\n')
            for python, module_dir, built, runs in [
                    (sys.executable, REFERENCE_MODULE_DIR, '2.7', VERSION_TEXT),
                    (REFERENCE_PYTHON, MODULE_DIR, VERSION_TEXT, '2.7')]:
                rows, out, err = run_rows(python, ['-c', script % (module_dir, MODULE_NAME)], {})
                message = '%s was built for Python %s and cannot run in Python %s' % (MODULE_NAME, built, runs)
                # Refused twice: the first attempt left nothing behind.
                self.assertEqual([(message,), (message,)], rows, err)


def main():
    unittest.main(testRunner=unittest.TextTestRunner(verbosity=2))


if __name__ == '__main__':
    main()

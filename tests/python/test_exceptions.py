# pythons: 2.6+
"""The exception stop policy and the handled-exception analysis behind it:
which exception events stop under each mode, list and location rule, and
whether the bytecode reading of except clauses agrees with what the
interpreter then does."""
import opcode
import os
import random
import shutil
import sys
import tempfile
import textwrap
import unittest

from harness import (tracer, TracerTestCase, Session, NO_FRAMES, write_files,
                     run_python, main)

PROGRAMS = '''\
import errors
import errors as pkg_alias
ERRS = (KeyError, ValueError)
E = ValueError

def raiser(exc):
    raise exc('raised')

def bare():
    try:
        raiser(KeyError)
    except:
        return 'caught'

def tuple_clause():
    try:
        raiser(ValueError)
    except (KeyError, ValueError):
        return 'caught'

def as_target():
    try:
        raiser(ValueError)
    except (KeyError, ValueError) as e:
        return 'caught'

def global_tuple():
    try:
        raiser(KeyError)
    except ERRS:
        return 'caught'

def dotted_two():
    try:
        raiser(errors.Custom)
    except errors.Custom:
        return 'caught'

def dotted_three():
    try:
        raiser(errors.Custom)
    except pkg_alias.inner.Custom:
        return 'caught'

def base_class():
    try:
        raiser(KeyError)
    except LookupError:
        return 'caught'

def undefined_first_name():
    try:
        try:
            raiser(KeyError)
        except nosuchname.Error:
            return 'inner'
    except Exception:
        return 'caught'

def errors_by_call():
    return (KeyError,)

def call_in_clause():
    try:
        raiser(KeyError)
    except errors_by_call():
        return 'caught'
    except KeyError:
        return 'caught'

def call_then_outer():
    try:
        call_in_clause()
    except KeyError:
        return 'outer'

def finally_only():
    try:
        raiser(KeyError)
    finally:
        pass

def nested_try():
    try:
        try:
            raiser(KeyError)
        except ValueError:
            return 'inner'
    except KeyError:
        return 'caught'

def fast_local():
    Err = KeyError
    try:
        raiser(KeyError)
    except Err:
        return 'caught'

def caller_catches():
    try:
        return bare_raise()
    except KeyError:
        return 'caught'

def bare_raise():
    raiser(KeyError)

def three_up():
    try:
        return one_up()
    except KeyError:
        return 'caught'

def one_up():
    return two_up()

def two_up():
    raiser(KeyError)

def uncaught():
    return one_up()

def gen_stop():
    yield 1
    raise StopIteration

def loop_over_generator():
    total = 0
    for x in gen_stop():
        total += x
    return total

class OldSequence:
    def __getitem__(self, index):
        if index > 2:
            raise IndexError(index)
        return index

def loop_over_sequence():
    return [x for x in OldSequence()] and sum(x for x in [1]) and [x for x in OldSequence()]

def old_protocol_loop():
    total = 0
    for x in OldSequence():
        total += x
    return total

def gen_index():
    yield 1
    raise IndexError('from a generator')

def loop_over_index_generator():
    total = 0
    for x in gen_index():
        total += x
    return total

def bare_in_bottom():
    raiser(KeyError)

def counter():
    n = 0
    while True:
        yield n
        n += 1

def break_out_of_generator():
    for n in counter():
        if n == 2:
            break
    return 'caught'

def any_over_genexpr():
    if any(x > 1 for x in [1, 2, 3]):
        return 'caught'

def drop_suspended_generator():
    gen = counter()
    next(gen)
    del gen
    return 'caught'

def closing_raises():
    try:
        yield 1
    finally:
        raise ValueError('from close')

def close_lets_other_exception_escape():
    gen = closing_raises()
    next(gen)
    gen.close()

def raise_generator_exit():
    raise GeneratorExit

def item_of(self, index):
    if index > 2:
        raise IndexError(index)
    return index

class AliasedSequence(object):
    __getitem__ = item_of

class LambdaSequence:
    __getitem__ = lambda self, index: (0, 1, 2)[index]

class InheritedSequence(LambdaSequence):
    pass

def loop_over_aliased_getitem():
    total = 0
    for x in AliasedSequence():
        total += x
    for x in LambdaSequence():
        total += x
    total += sum([x for x in InheritedSequence()])
    return total

class NamedLikeItemAccess(object):
    """An iterator whose next() is a function named __getitem__: the loop
    calls it as next(), so its IndexError leaves the loop."""
    def __iter__(self):
        return self
    def __getitem__(self, index=None):
        raise IndexError('from next()')
    next = __getitem__

def loop_over_named_like_item_access():
    for x in NamedLikeItemAccess():
        pass
'''

ERRORS = '''\
class Custom(Exception):
    pass
class inner:
    Custom = Custom
'''


class ExceptionTestCase(TracerTestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix='stepcore-exc-'))
        self.paths = write_files(self.dir, {'programs.py': PROGRAMS, 'errors.py': ERRORS})
        sys.path.insert(0, self.dir)
        for name in ('programs', 'errors'):
            sys.modules.pop(name, None)
        import programs
        self.p = programs

    def tearDown(self):
        TracerTestCase.tearDown(self)
        sys.path.remove(self.dir)
        for name in ('programs', 'errors'):
            sys.modules.pop(name, None)
        shutil.rmtree(self.dir)

    def stops(self, func, mode, always=(), never=(), stepping=False, setup=None):
        """Exception stops of func under mode: (function, exception) rows.
        setup runs after init."""
        session = Session(exception_mode=mode, files=[self.paths['programs.py']])
        if setup is not None:
            setup()
        if always:
            tracer.set_always_stop_excepts(tuple(always))
        if never:
            tracer.set_never_stop_excepts(tuple(never))
        if not stepping:
            tracer.continue_run()
        session.answers = ['step_into' if stepping else 'continue_run'] * 50
        try:
            session.run(func)
        except BaseException:
            pass
        return [(row[2], row[3]) for row in session.rows if row[0] == 'exception']


class AnalysisTests(ExceptionTestCase):
    """Mode 2 stops exactly where the analysis finds no handler."""

    def assertCaught(self, name, expected_result='caught'):
        func = getattr(self.p, name)
        self.assertEqual([], self.stops(func, 2), name)
        if expected_result is not None:
            self.assertEqual(expected_result, func())

    def test_handlers_that_catch(self):
        for name in ('bare', 'tuple_clause', 'as_target', 'global_tuple', 'dotted_two',
                     'dotted_three', 'base_class', 'nested_try', 'fast_local',
                     'caller_catches', 'three_up'):
            self.assertCaught(name)

    def test_undefined_first_name_does_not_match(self):
        # The inner clause does not match; the outer handler catches both
        # the KeyError and the NameError its evaluation raises.
        self.assertCaught('undefined_first_name')

    def test_call_in_clause_gives_up_on_that_handler_only(self):
        self.assertEqual([('raiser', 'KeyError'), ('call_in_clause', 'KeyError')],
                         self.stops(self.p.call_in_clause, 2))
        self.assertEqual([], self.stops(self.p.call_then_outer, 2))

    def test_finally_does_not_catch(self):
        self.assertEqual([('raiser', 'KeyError'), ('finally_only', 'KeyError')],
                         self.stops(self.p.finally_only, 2))

    def test_uncaught_stops_at_every_event_up_to_bottom(self):
        self.assertEqual([('raiser', 'KeyError'), ('two_up', 'KeyError'),
                          ('one_up', 'KeyError'), ('uncaught', 'KeyError')],
                         self.stops(self.p.uncaught, 2))

    def test_for_loop_ends_on_generator_stop_iteration(self):
        self.assertCaught('loop_over_generator', 1)

    def test_for_loop_ends_on_old_protocol_index_error(self):
        self.assertCaught('old_protocol_loop', 3)

    def test_index_error_from_generator_escapes_the_loop(self):
        self.assertEqual([('gen_index', 'IndexError'), ('loop_over_index_generator', 'IndexError')],
                         self.stops(self.p.loop_over_index_generator, 2))

    def test_generator_closed_by_leaving_it(self):
        # Leaving a for loop early, any() over a generator expression and
        # dropping a suspended generator throw GeneratorExit into it, which
        # close() takes back.
        for name in ('break_out_of_generator', 'any_over_genexpr', 'drop_suspended_generator'):
            self.assertCaught(name)

    def test_other_exceptions_leaving_a_closed_generator_stop(self):
        self.assertEqual([('closing_raises', 'ValueError'),
                          ('close_lets_other_exception_escape', 'ValueError')],
                         self.stops(self.p.close_lets_other_exception_escape, 2))
        self.assertEqual([('raise_generator_exit', 'GeneratorExit')],
                         self.stops(self.p.raise_generator_exit, 2))

    def test_for_loop_ends_on_index_error_of_what_it_calls(self):
        self.assertCaught('loop_over_aliased_getitem', 9)

    def test_index_error_from_next_named_like_item_access_escapes(self):
        self.assertEqual([('__getitem__', 'IndexError'), ('loop_over_named_like_item_access', 'IndexError')],
                         self.stops(self.p.loop_over_named_like_item_access, 2))
        self.assertRaises(IndexError, self.p.loop_over_named_like_item_access)

    def test_names_resolve_in_load_name_order(self):
        source = textwrap.dedent('''
        try:
            raise KeyError('x')
        except E:
            result = 'caught'
        ''')
        code = compile(source, self.paths['programs.py'], 'exec')
        def run():
            namespace = {'E': KeyError}
            exec code in {'E': ValueError, '__builtins__': __builtins__}, namespace
            return namespace['result']
        self.p.run_exec = run
        self.assertEqual([], self.stops(run, 2))

    def test_extended_arg_before_a_load(self):
        names = ['n%d' % i for i in range(66000)]
        source = 'def big(flag):\n    if flag:\n        return (%s)\n' % ', '.join(names)
        source += '    try:\n        raise KeyError(1)\n    except KeyError:\n        return "caught"\n'
        namespace = {}
        exec compile(source, self.paths['programs.py'], 'exec') in namespace
        code = namespace['big'].func_code.co_code
        self.assertIn(chr(opcode.opmap['EXTENDED_ARG']), code)
        self.assertEqual([], self.stops(lambda: namespace['big'](0), 2))

    @unittest.skipIf(sys.version_info < (2, 7), 'the handlers are written in 2.7 bytecode')
    def test_malformed_handlers_count_as_not_catching(self):
        # Generators suspended inside a try block whose handler bytes are
        # malformed: the interpreter never runs the handler (the process
        # leaves with os._exit), only the analysis reads it.
        source = '''
        import opcode, os, signal, sys, types
        signal.alarm(60)            # a scan that never ends kills the process
        def op(name, arg=None):
            return chr(opcode.opmap[name]) + ('' if arg is None else chr(arg & 255) + chr(arg >> 8))
        def generator(handler, handler_offset=None):
            prefix = op('LOAD_CONST', 0) + op('YIELD_VALUE')
            offset = 3 + len(prefix) if handler_offset is None else handler_offset
            code = op('SETUP_EXCEPT', offset - 3) + prefix + handler
            co = types.CodeType(0, 1, 4, 0x20 | 0x3, code, (None,), ('KeyError', 'x'), ('v',),
                                'malformed.py', 'g', 1, '')
            gen = types.FunctionType(co, globals())()
            gen.next()
            return gen
        EXC_MATCH = opcode.cmp_op.index('exception match')
        clause = op('DUP_TOP') + op('LOAD_GLOBAL', 0) + op('COMPARE_OP', EXC_MATCH)
        no_match = op('DUP_TOP') + op('LOAD_CONST', 0) + op('COMPARE_OP', EXC_MATCH)
        handler_start = 3 + len(op('LOAD_CONST', 0) + op('YIELD_VALUE'))
        cases = [
            ('beyond the code', generator(op('POP_TOP'), handler_offset=5000)),
            ('const index', generator(op('DUP_TOP') + op('LOAD_CONST', 999) + op('COMPARE_OP', EXC_MATCH) + op('POP_JUMP_IF_FALSE', 0))),
            ('name index', generator(op('DUP_TOP') + op('LOAD_GLOBAL', 999) + op('COMPARE_OP', EXC_MATCH) + op('POP_JUMP_IF_FALSE', 0))),
            ('fast index', generator(op('DUP_TOP') + op('LOAD_FAST', 999) + op('COMPARE_OP', EXC_MATCH) + op('POP_JUMP_IF_FALSE', 0))),
            ('attr without base', generator(op('DUP_TOP') + op('LOAD_ATTR', 0) + op('COMPARE_OP', EXC_MATCH) + op('POP_JUMP_IF_FALSE', 0))),
            ('jump outside', generator(clause + op('POP_JUMP_IF_FALSE', 60000))),
            ('truncated argument', generator(op('DUP_TOP') + chr(opcode.opmap['LOAD_CONST']))),
            ('extended at end', generator(op('DUP_TOP') + op('EXTENDED_ARG', 1) + op('EXTENDED_ARG', 1))),
            ('no jump', generator(clause)),
            # A clause that does not match and jumps back to the handler.
            ('backward jump', generator(no_match + op('POP_JUMP_IF_FALSE', handler_start))),
            ('jump to itself', generator(no_match + op('POP_JUMP_IF_FALSE', handler_start + len(no_match)))),
            # Four prefixes: 64 bits of argument and more.
            ('four extended', generator(op('DUP_TOP') + op('EXTENDED_ARG', 0xFFFF) * 4 + op('LOAD_CONST', 0xFFFF)
                                        + op('COMPARE_OP', EXC_MATCH) + op('POP_JUMP_IF_FALSE', 0))),
            ('four extended jump', generator(clause + op('EXTENDED_ARG', 0xFFFF) * 4 + op('POP_JUMP_IF_FALSE', 0xFFFF))),
        ]
        valid_body = clause
        valid_body += op('POP_JUMP_IF_FALSE', 7 + len(clause) + 3 + 3)   # END_FINALLY
        valid_body += op('POP_TOP') * 3 + op('END_FINALLY')
        cases.append(('valid', generator(valid_body)))
        stops = []
        def f(*a): pass
        def exception_cb(frame, info, changed):
            stops.append(frame)
        tracer.init(0, 0, 0, 2, 1, f, f, f, exception_cb, f, None, __import__)
        tracer.continue_run()
        for name, gen in cases:
            del stops[:]
            tracer.start_trace(1 << 20, 1 << 20); tracer.trace_dispatch(gen.gi_frame, 'exception', (KeyError, None, None))
            tracer.stop_trace()
            print name, len(stops), sys.exc_info()[0]
        sys.stdout.flush()
        os._exit(0)
        '''
        status, out, err = run_python(source)
        expected = ['beyond the code', 'const index', 'name index', 'fast index',
                    'attr without base', 'jump outside', 'truncated argument',
                    'extended at end', 'no jump', 'backward jump', 'jump to itself',
                    'four extended', 'four extended jump']
        self.assertEqual((0, ''.join('%s 1 None\n' % name for name in expected) + 'valid 0 None\n'),
                         (status, out), err)


class PolicyTests(ExceptionTestCase):
    def test_mode_one_stops_everywhere_even_on_never_list(self):
        self.assertEqual([('raiser', 'KeyError'), ('bare', 'KeyError')],
                         self.stops(self.p.bare, 1, never=[KeyError]))
        self.assertEqual(0, tracer.exiting_on_exception())

    def test_mode_zero_stops_only_leaving_bottom_frame(self):
        self.assertEqual([], self.stops(self.p.bare, 0))
        self.assertEqual([('bare_in_bottom', 'KeyError')], self.stops(self.p.bare_in_bottom, 0))
        self.assertEqual(1, tracer.exiting_on_exception())
        tracer.reset()
        self.assertEqual(0, tracer.exiting_on_exception())

    def test_never_list_matches_subclasses(self):
        for mode in (0, 2):
            self.assertEqual([], self.stops(self.p.uncaught, mode, never=[LookupError]))
        self.assertEqual(0, tracer.exiting_on_exception())

    def test_never_list_yields_to_stepping(self):
        stops = self.stops(self.p.bare_raise, 0, never=[LookupError], stepping=True)
        self.assertEqual([('raiser', 'KeyError'), ('bare_raise', 'KeyError')], stops)
        self.assertEqual(0, tracer.exiting_on_exception())

    def test_always_list_uses_explicit_leaf_test(self):
        always = [KeyError]
        self.assertEqual([('raiser', 'KeyError')], self.stops(self.p.fast_local, 0, always=always))
        self.assertEqual([('raiser', 'KeyError'), ('bare', 'KeyError')],
                         self.stops(self.p.bare, 0, always=always))
        self.assertEqual([('raiser', 'KeyError'), ('base_class', 'KeyError')],
                         self.stops(self.p.base_class, 0, always=always))
        # Caught by the caller's clause naming KeyError: the callee's event
        # stops (leaf only), the caller's does not.
        self.assertEqual([('raiser', 'KeyError'), ('bare_raise', 'KeyError')],
                         self.stops(self.p.caller_catches, 0, always=always))

    def test_always_list_explicit_tuple_and_direct_raise(self):
        source = textwrap.dedent('''
        def direct():
            try:
                raise KeyError(1)
            except (ValueError, KeyError):
                return 'caught'
        ''')
        namespace = {}
        exec compile(source, self.paths['programs.py'], 'exec') in namespace
        self.assertEqual([], self.stops(namespace['direct'], 0, always=[KeyError]))

    def test_exception_lists_are_kept_as_given(self):
        # The tuple given is the tuple kept and given back (a subclass stays
        # one), its items unchecked; an empty one clears the list.
        class Classes(tuple):
            pass
        Session()
        always = Classes((KeyError, ValueError))
        never = (IOError, 'not a class', 3)
        held = sys.getrefcount(always), sys.getrefcount(never)
        self.assertEqual((), tracer.get_always_stop_excepts())
        self.assertEqual((), tracer.get_never_stop_excepts())
        tracer.set_always_stop_excepts(always)
        tracer.set_never_stop_excepts(never)
        self.assertTrue(tracer.get_always_stop_excepts() is always)
        self.assertTrue(tracer.get_never_stop_excepts() is never)
        self.assertEqual((held[0] + 1, held[1] + 1), (sys.getrefcount(always), sys.getrefcount(never)))
        tracer.set_always_stop_excepts(Classes())
        cleared = tracer.get_always_stop_excepts()
        self.assertEqual(((), tuple), (cleared, type(cleared)))
        self.assertTrue(tracer.get_never_stop_excepts() is never)
        self.assertEqual((held[0], held[1] + 1), (sys.getrefcount(always), sys.getrefcount(never)))
        self.assertRaises(TypeError, tracer.set_never_stop_excepts, [KeyError])
        self.assertTrue(tracer.get_never_stop_excepts() is never)
        tracer.set_exception_mode(7)
        self.assertEqual(7, tracer.get_exception_mode())
        tracer.reset()
        self.assertEqual((), tracer.get_never_stop_excepts())
        self.assertEqual(held[1], sys.getrefcount(never))
        self.assertEqual(7, tracer.get_exception_mode())

    def test_unknown_mode_acts_like_zero(self):
        self.assertEqual([('uncaught', 'KeyError')], self.stops(self.p.uncaught, 5))

    def test_ignored_location_under_two_names(self):
        path = self.paths['programs.py']
        link = os.path.join(self.dir, 'alias.py')
        os.symlink(path, link)
        line = self.p.raiser.func_code.co_firstlineno + 1
        def ignore_by_alias():
            tracer.ignore_exception_loc(path, line, 1)
            tracer.ignore_exception_loc(link, line, 1)     # same file: kept once
            tracer.ignore_exception_loc(link, line, 0)     # not the name given
        self.assertEqual([], self.stops(self.p.uncaught, 1, setup=ignore_by_alias))
        def ignore_and_remove():
            ignore_by_alias()
            tracer.ignore_exception_loc(path, line, 0)
        self.assertEqual(4, len(self.stops(self.p.uncaught, 1, setup=ignore_and_remove)))
        def ignore_then_clear():
            ignore_by_alias()
            tracer.clear_exception_ignores()
        self.assertEqual(4, len(self.stops(self.p.uncaught, 1, setup=ignore_then_clear)))

    def test_ignored_location_is_never_reported(self):
        line = self.p.raiser.func_code.co_firstlineno + 1
        session = Session(exception_mode=1, files=[self.paths['programs.py']])
        tracer.ignore_exception_loc(self.paths['programs.py'], line, 1)
        session.answers = ['step_into'] * 40
        try:
            session.run(self.p.uncaught)
        except KeyError:
            pass
        self.assertEqual([], [r for r in session.rows if r[0] == 'exception'])

    def test_recursion_limit_is_raised_during_the_callback(self):
        limits = []
        def deep(n):
            return deep(n + 1)
        self.p.deep = deep
        session = Session(exception_mode=1, files=[__file__])
        tracer.continue_run()
        original = sys.getrecursionlimit()
        def exception_cb(frame, info, changed):
            limits.append(sys.getrecursionlimit())
        tracer.init(0, 0, 0, 1, 1, lambda: None, session.line_cb, session.return_cb,
                    exception_cb, session.quit_cb, None, __import__)
        tracer.continue_run()
        sys.setrecursionlimit(200)
        try:
            tracer.start_trace(NO_FRAMES, NO_FRAMES); deep(0)
        except RuntimeError:
            pass
        finally:
            tracer.stop_trace()
            sys.setrecursionlimit(original)
        self.assertTrue(limits and all(limit == 250 for limit in limits), limits[:3])

    def test_recursion_limit_below_the_depth(self):
        # The program lowers the limit below the depth it runs at: the
        # message is recognised without a class test at that depth, and the
        # limit is raised above the depth for the stop and the callback.
        source = '''
        import sys
        seen = []
        def f(*a): pass
        def exception_cb(frame, info, changed):
            def nested(n):
                return nested(n - 1) if n else n
            seen.append((str(info[1]).startswith('maximum recursion depth exceeded'), nested(20)))
        tracer.init(0, 0, 0, 1, 1, f, f, f, exception_cb, f, None, __import__)
        tracer.continue_run()
        def down(n):
            if n:
                return down(n - 1)
            sys.setrecursionlimit(60)
            return down(1)
        try:
            tracer.start_trace(1 << 20, 1 << 20); down(100)
        except RuntimeError as e:
            print e
        finally:
            tracer.stop_trace()
        print sys.getrecursionlimit(), len(seen), set(seen)
        '''
        status, out, err = run_python(source)
        # One event in each of the 101 frames of down and in the module's.
        self.assertEqual((0, 'maximum recursion depth exceeded\n60 102 set([(True, 0)])\n', ''),
                         (status, out, err))

    def test_regular_expression_parser_internal_index_error(self):
        # Iterating a SubPattern ends on an IndexError from its
        # __getitem__: no reason to stop, even in mode 1.  Other IndexErrors
        # of the parser still stop.
        import sre_compile, sre_parse
        parser = os.path.abspath(sre_parse.__file__).rstrip('co')
        def stops(pattern):
            session = Session(exception_mode=1, files=[parser])
            tracer.continue_run()
            try:
                session.run(lambda: sre_compile.compile(pattern))
            except Exception:
                pass
            tracer.destroy()
            return [(row[2], row[3]) for row in session.rows if row[0] == 'exception']
        self.assertEqual([], stops('(a|b)*c'))
        self.assertIn(('__next', 'IndexError'), stops('a\\'))

    def test_non_tuple_argument_passes(self):
        Session(exception_mode=1)
        tracer.start_trace(NO_FRAMES, NO_FRAMES)
        result = tracer.trace_dispatch(sys._getframe(), 'exception', None)
        tracer.stop_trace()
        self.assertTrue(result is tracer.trace_dispatch)


class GeneratedProgramTests(ExceptionTestCase):
    """Random nests of handlers: in mode 2 the raise frame stops exactly
    when the exception, run untraced, escapes the bottom frame."""

    EXCEPTIONS = ['KeyError', 'ValueError', 'IndexError', 'ZeroDivisionError']
    CLAUSES = ['KeyError', 'ValueError', '(KeyError, IndexError)', 'LookupError',
               'ArithmeticError', 'errors.Custom', 'E', 'ERRS', None]

    def make_program(self, rng, index):
        depth = rng.randint(1, 4)
        raised = rng.choice(self.EXCEPTIONS)
        lines = ['import errors', 'E = ValueError', 'ERRS = (KeyError, ZeroDivisionError)']
        for level in range(depth):
            name = 'f%d' % level
            callee = 'f%d()' % (level + 1) if level + 1 < depth else 'raise %s("x")' % raised
            lines.append('def %s():' % name)
            body = ['    ' + callee]
            for _ in range(rng.randint(0, 2)):
                clauses = rng.sample(self.CLAUSES, rng.randint(1, 3))
                if None in clauses:
                    clauses.remove(None)
                    clauses.append(None)       # a bare except comes last
                wrapped = ['    try:'] + ['    ' + b for b in body]
                for clause in clauses:
                    wrapped.append('    except %s:' % clause if clause else '    except:')
                    wrapped.append('        return "caught"')
                body = wrapped
            lines.extend(body)
        source = '\n'.join(lines) + '\n'
        path = os.path.join(self.dir, 'gen%d.py' % index)
        with open(path, 'w') as out:
            out.write(source)
        namespace = {'__name__': 'gen%d' % index}
        exec compile(source, path, 'exec') in namespace
        return path, namespace['f0'], depth

    def test_stop_at_raise_frame_iff_exception_escapes(self):
        rng = random.Random(20261208)
        for index in range(300):
            path, entry, depth = self.make_program(rng, index)
            try:
                entry()
                escaped = False
            except Exception:
                escaped = True
            session = Session(exception_mode=2, files=[path])
            tracer.continue_run()
            try:
                session.run(entry)
            except Exception:
                pass
            raise_frame = 'f%d' % (depth - 1)
            stopped = ('exception', raise_frame) in [(r[0], r[2]) for r in session.rows]
            self.assertEqual(escaped, stopped, open(path).read())
            tracer.destroy()


if __name__ == '__main__':
    main()

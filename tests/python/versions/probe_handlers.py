"""Every form of except clause the handled-exception analysis reads, and
the ends of for loops; each case raises and catches.  main() runs them in
order and returns what each handler saw."""


class Custom(Exception):
    pass


class Holder:
    class inner:
        Custom = Custom


ERRS = (KeyError, ValueError)
ERRLIST = [KeyError]
E = ValueError


def raiser(exc):
    raise exc('raised')


def errors_by_call():
    return KeyError


def bare():
    try:
        raiser(KeyError)
    except:
        return 'bare'


def named():
    try:
        raiser(KeyError)
    except KeyError:
        return 'named'


def tuple_clause():
    try:
        raiser(ValueError)
    except (KeyError, ValueError):
        return 'tuple'


def with_target():
    try:
        raiser(ValueError)
    except (KeyError, ValueError), e:
        return 'target ' + str(e)


def global_tuple():
    try:
        raiser(KeyError)
    except ERRS:
        return 'global tuple'


def dotted_two():
    try:
        raiser(Custom)
    except Holder.inner:
        return 'not this one'
    except Holder.inner.Custom:
        return 'dotted'


def base_class():
    try:
        raiser(KeyError)
    except LookupError:
        return 'base'


def local_name():
    L = KeyError
    try:
        raiser(KeyError)
    except L:
        return 'local'


def second_clause():
    try:
        raiser(KeyError)
    except ValueError:
        return 'first'
    except KeyError:
        return 'second'


def clause_then_bare():
    try:
        raiser(KeyError)
    except ValueError:
        return 'first'
    except:
        return 'bare after clause'


def nested():
    try:
        try:
            raiser(KeyError)
        except ValueError:
            return 'inner'
    except KeyError:
        return 'outer'


def inside_finally():
    try:
        try:
            raiser(KeyError)
        finally:
            pass
    except KeyError:
        return 'around finally'


def call_in_clause():
    try:
        raiser(KeyError)
    except errors_by_call():
        return 'call'


def subscript_in_clause():
    try:
        raiser(KeyError)
    except ERRLIST[0]:
        return 'subscript'


def undefined_name():
    try:
        try:
            raiser(KeyError)
        except nosuchname.Error:
            return 'inner'
    except Exception:
        return 'undefined then outer'


def callee_raises():
    raiser(KeyError)


def caller_catches():
    try:
        callee_raises()
    except KeyError:
        return 'caller'


def exec_shadowing():
    code = compile('try:\n    raiser(KeyError)\nexcept E:\n    result = "shadowed"\n',
                   __file__, 'exec')
    namespace = {'E': KeyError, 'raiser': raiser}
    exec code in {'E': ValueError}, namespace
    return namespace['result']


def generator():
    yield 1
    yield 2
    raise StopIteration


def for_generator():
    total = 0
    for item in generator():
        total = total + item
    return 'generator %d' % total


class OldSequence:
    def __getitem__(self, index):
        if index < 3:
            return index
        raise IndexError(index)


def for_old_sequence():
    total = 0
    for item in OldSequence():
        total = total + item
    return 'old sequence %d' % total


def uncaught():
    raiser(KeyError)


CASES = [bare, named, tuple_clause, with_target, global_tuple, dotted_two, base_class,
         local_name, second_clause, clause_then_bare, nested, inside_finally,
         call_in_clause, subscript_in_clause, undefined_name, caller_catches,
         exec_shadowing, for_generator, for_old_sequence]


def main():
    seen = []
    for case in CASES:
        seen.append(case())
    return seen

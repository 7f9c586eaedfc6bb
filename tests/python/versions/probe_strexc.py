"""String exceptions, which 2.4 and 2.5 still raise: a clause matches them
by identity, as a constant or through a name."""
import warnings

warnings.filterwarnings('ignore', category=DeprecationWarning)

OOPS = 'oops'
OTHER = 'other'


def raise_string(text):
    raise text


def by_constant():
    try:
        raise_string('oops')
    except 'oops':
        return 'constant'


def by_name():
    try:
        raise_string(OOPS)
    except OOPS:
        return 'name'


def in_tuple():
    try:
        raise_string(OOPS)
    except (OTHER, OOPS):
        return 'tuple'


def other_string_then_bare():
    try:
        raise_string(OOPS)
    except OTHER:
        return 'other'
    except:
        return 'bare'


def uncaught():
    raise_string(OOPS)


def main():
    return [by_constant(), by_name(), in_tuple(), other_string_then_bare()]

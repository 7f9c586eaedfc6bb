"""Exceptions the tracer treats by rule: the IndexError the regular
expression parser raises and catches itself, and running out of
recursion depth."""
import sre_compile
import sys


def parse_patterns():
    # sre_compile.compile bypasses re's cache: every pattern is parsed.
    flags = 0
    for pattern in ['a(b|c)*d', '[a-z]+x?', '(?P<name>a)(?P=name)', 'x{2,3}y']:
        sre_compile.compile(pattern, flags)
    return 'parsed'


def bad_pattern():
    try:
        sre_compile.compile('a\\', 0)
    except Exception:
        return 'refused'


def recurse(n):
    return recurse(n + 1)


def recurse_through_handlers(n):
    # Each level's handler takes the exception in and raises it on: from
    # the first level up the value is an exception instance (on 2.4 an
    # old-style one), no longer the bare message.
    try:
        return recurse_through_handlers(n + 1)
    except ValueError:
        return 'never'


def run_out_of_depth():
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(80)
    try:
        try:
            recurse(0)
        except RuntimeError:
            return 'out of depth'
    finally:
        sys.setrecursionlimit(limit)


def run_out_of_depth_through_handlers():
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(80)
    try:
        try:
            recurse_through_handlers(0)
        except RuntimeError:
            return 'out of depth'
    finally:
        sys.setrecursionlimit(limit)

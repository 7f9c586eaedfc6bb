"""Imports under the tracer: the import hook and callback, load and reload
detection, and the name of module top-level code ('?' before 2.5)."""
import sys

VALUE = 1


def import_twice():
    import probe_imported
    first = probe_imported.counter()
    reload(probe_imported)
    second = probe_imported.counter()
    from probe_imported import counter
    return first, second, counter()


def import_inside_function():
    module = __import__('probe_imported', globals(), locals(), ['counter'])
    return module.counter()


def import_missing():
    try:
        import probe_no_such_module
    except ImportError:
        return 'missing'

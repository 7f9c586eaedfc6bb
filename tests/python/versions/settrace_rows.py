"""The rows runner.py would print when stepping into every line, from the
interpreter's own sys.settrace: line events, return events and exception
events of the probe's frames, as the oracle for stepping.

    python settrace_rows.py PROBE_DIR PROBE ENTRY

Written in the Python that 2.4 to 2.7 share."""
import os
import sys


def emit(row):
    sys.stdout.write(repr(row) + '\n')
    sys.stdout.flush()


def exc_name(exc):
    if isinstance(exc, str):
        return 'string:' + exc
    return getattr(exc, '__name__', repr(exc))


def main(argv):
    probe_dir, probe, entry = argv[1:4]
    sys.path.insert(0, probe_dir)
    probe_dir = os.path.realpath(probe_dir)
    module = __import__(probe)

    def where(frame):
        return (os.path.basename(frame.f_code.co_filename), frame.f_lineno, frame.f_code.co_name)

    def trace(frame, event, arg):
        if os.path.dirname(os.path.realpath(frame.f_code.co_filename)) != probe_dir:
            return None
        if event == 'line' or event == 'return':
            emit((event,) + where(frame))
        elif event == 'exception':
            emit(('exception',) + where(frame) + (exc_name(arg[0]),))
        return trace

    sys.settrace(trace)
    try:
        try:
            result = getattr(module, entry)()
        finally:
            sys.settrace(None)
    except:
        emit(('raised', exc_name(sys.exc_info()[0])))
    else:
        emit(('result', repr(result)))


if __name__ == '__main__':
    main(sys.argv)

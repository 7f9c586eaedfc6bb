"""Runs one probe program under the tracer in this interpreter and prints
every stop and callback as a row, one repr() per line, as it happens.

    python runner.py MODULE_DIR MODULE PROBE_DIR PROBE ENTRY [key=value ...]

PROBE is a module in PROBE_DIR.  ENTRY is a function of it, called with the
tracer started, or "import" to trace the import of the probe itself.
Options:
    answer=step_into|step_over|step_out|continue_run   answer to each stop
    mode=0|1|2          exception mode
    always=A,B          exception names (builtins, or of the probe) always
    never=A,B           and never stopping
    breaks=L,L          breakpoints on these lines of the probe
    condL=EXPR          the condition of the breakpoint on line L
    ignoreL=N           its ignore count
    tempL=1             it is temporary
    hook=1              use the import hook
    exit=1              leave the tracer initialised at exit
    imports=1           after the entry, a row ('new imports', base names of
                        get_new_imports() in PROBE_DIR)
    autoquit=0          no quit_cb when the bottom frame returns
    previous=1          an exit function set before init, adding ('previous',)
    fail=N              the callback of the N-th recorded stop (from 1) raises
                        KeyError('callback failed') after recording it
    quitfail=1          quit_cb raises KeyError('quit failed')
    deep=N              exception_cb runs N nested calls and adds a row
                        ('depth', 'ok' or the exception name)

Rows: ('line'|'return', file, line, code name), ('exception', file, line,
code name, exception name), ('import', module name), ('quit',),
('result', repr) or ('raised', exception name) of the entry.  file is the
base name of the frame's file; only frames of PROBE_DIR are recorded, stops
elsewhere are answered with step_out, except exception stops, which are
recorded wherever they happen.

Written in the Python that 2.4 to 2.7 share: no with, no "except ... as",
no conditional expressions.
"""
import os
import sys

# A frame range that holds no frame: the first call event is the bottom.
NO_FRAMES = 1 << 20


def exc_name(exc):
    if isinstance(exc, str):
        return 'string:' + exc
    return getattr(exc, '__name__', repr(exc))


def host(name):
    """The host path of a file name the module gave: the Windows build
    names host files as drive C: with backslashes."""
    if name[1:3] == ':\\':
        return name[2:].replace('\\', '/') or '/'
    return name


def emit(row):
    sys.stdout.write(repr(row) + '\n')
    sys.stdout.flush()


def main(argv):
    module_dir, module_name, probe_dir, probe, entry = argv[1:6]
    options = {}
    for item in argv[6:]:
        key, value = item.split('=', 1)
        options[key] = value
    sys.path.insert(0, module_dir)
    sys.path.insert(0, probe_dir)
    tracer = __import__(module_name)
    probe_dir = os.path.realpath(probe_dir)
    answer = options.get('answer', 'step_into')

    def mine(frame):
        name = frame.f_code.co_filename
        return os.path.dirname(os.path.realpath(name)) == probe_dir

    def where(frame):
        return (os.path.basename(frame.f_code.co_filename), frame.f_lineno, frame.f_code.co_name)

    fail_at = int(options.get('fail', '0'))
    recorded = [0]

    def go_on(frame):
        if mine(frame):
            getattr(tracer, answer)()
            recorded[0] = recorded[0] + 1
            if recorded[0] == fail_at:
                raise KeyError('callback failed')
        else:
            tracer.step_out()

    def line_cb(frame, changed):
        if mine(frame):
            emit(('line',) + where(frame))
        go_on(frame)

    def return_cb(frame, changed):
        if mine(frame):
            emit(('return',) + where(frame))
        go_on(frame)

    deep = int(options.get('deep', '0'))

    def nest(n):
        if n > 0:
            nest(n - 1)

    def exception_cb(frame, info, changed):
        emit(('exception',) + where(frame) + (exc_name(info[0]),))
        if deep:
            try:
                nest(deep)
            except:
                emit(('depth', exc_name(sys.exc_info()[0])))
            else:
                emit(('depth', 'ok'))
        go_on(frame)

    def quit_cb():
        emit(('quit',))
        if int(options.get('quitfail', '0')):
            raise KeyError('quit failed')

    def import_cb(*args):
        # Modules of the probe only: which others are loaded differs
        # between interpreters.
        module = args[0]
        name = getattr(module, '__file__', None)
        if name and os.path.dirname(os.path.realpath(name)) == probe_dir:
            emit(('import', module.__name__))

    def idle_cb():
        pass

    if int(options.get('previous', '0')):
        def previous():
            emit(('previous',))
        sys.exitfunc = previous

    hook = int(options.get('hook', '0'))
    import_callback = None
    if hook:
        import_callback = import_cb
    tracer.init(0, 0, hook, int(options.get('mode', '0')), 1, idle_cb, line_cb,
                return_cb, exception_cb, quit_cb, import_callback, __import__)

    if options.get('autoquit'):
        tracer.set_autoquit(int(options['autoquit']))

    module = None
    if entry != 'import':
        module = __import__(probe)

    def lookup(name):
        if module is not None and hasattr(module, name):
            return getattr(module, name)
        return getattr(__import__('__builtin__'), name)

    for key, setter in (('always', tracer.set_always_stop_excepts),
                        ('never', tracer.set_never_stop_excepts)):
        if options.get(key):
            setter(tuple([lookup(name) for name in options[key].split(',')]))
    if options.get('breaks'):
        path = os.path.join(probe_dir, probe + '.py')
        for line in options['breaks'].split(','):
            tracer.set_break(path, int(line), 1, int(options.get('temp' + line, '0')),
                             options.get('cond' + line), int(options.get('ignore' + line, '0')))

    tracer.start_trace(NO_FRAMES, NO_FRAMES)
    try:
        try:
            if entry == 'import':
                result = __import__(probe)
                result = result.__name__
            else:
                result = getattr(module, entry)()
        finally:
            tracer.stop_trace()
    except:
        emit(('raised', exc_name(sys.exc_info()[0])))
    else:
        emit(('result', repr(result)))
    if int(options.get('imports', '0')):
        names = []
        for name in tracer.get_new_imports():
            if os.path.dirname(os.path.realpath(host(name))) == probe_dir:
                names.append(os.path.basename(host(name)))
        emit(('new imports', names))
    if not int(options.get('exit', '0')):
        tracer.destroy()


if __name__ == '__main__':
    main(sys.argv)

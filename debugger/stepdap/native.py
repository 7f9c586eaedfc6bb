"""The few interpreter services the server reaches through ctypes: a
call scheduled on the main thread (the interpreter's pending calls, run
between two bytecodes of whatever the main thread executes, traced or
not), the trace-nesting counter of the current thread (non-zero inside a
trace function, where tracer commands must not run), and the C library's
stdio flushing for output written by C code."""
import sys

try:
    import ctypes
except ImportError:                         # an interpreter built without ctypes
    ctypes = None


class PendingCall(object):
    """Schedules func to run on the main thread at its next bytecode."""

    def __init__(self, func):
        self.func = func
        self.add = None
        if ctypes is None:
            return
        try:
            prototype = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
            self.callback = prototype(self._run)
            add = ctypes.pythonapi.Py_AddPendingCall
            add.argtypes = [prototype, ctypes.c_void_p]
            add.restype = ctypes.c_int
            self.add = add
        except (AttributeError, TypeError):
            self.add = None

    def _run(self, arg):
        try:
            self.func()
        except BaseException:
            pass
        return 0                            # never an error in the interrupted code

    def schedule(self):
        if self.add is None:
            return False
        return self.add(self.callback, None) == 0


_thread_state = None
_tracing_offset = None                      # None: not looked for yet; False: not found
PROBE_BYTES = 64                            # the thread state's leading fields searched


def find_counter(outside, inside):
    """The index of the one int that reads 0 in plain code and 1 inside a
    trace function (outside and inside: the thread state's leading ints,
    read with a trace function installed, then from within it); None if
    there is not exactly one."""
    found = [i for i, (a, b) in enumerate(zip(outside, inside)) if a == 0 and b == 1]
    return found[0] if len(found) == 1 else None


def _state_ints(state):
    count = PROBE_BYTES // ctypes.sizeof(ctypes.c_int)
    return list((ctypes.c_int * count).from_address(state))


def _probe_in_thread(result):
    """Runs on a fresh thread of its own (its tracing is nobody else's):
    installs a trace function, reads the thread state's leading ints, then
    reads them again from inside the trace function."""
    seen = {}

    def tracer(frame, event, arg):
        if 'inside' not in seen:
            seen['inside'] = _state_ints(_thread_state())
        return None

    def traced():
        pass

    sys.settrace(tracer)
    try:
        outside = _state_ints(_thread_state())
        traced()
    finally:
        sys.settrace(None)
    index = find_counter(outside, seen.get('inside', []))
    if index is not None:
        result.append(index * ctypes.sizeof(ctypes.c_int))


def _find_tracing_offset():
    """Where the thread state keeps its trace-nesting counter, found by
    watching it change on a thread of our own (its place differs between
    interpreter versions and builds); False when it cannot be told."""
    global _thread_state
    try:
        import threading
        get = ctypes.pythonapi.PyThreadState_Get
        get.restype = ctypes.c_void_p
        get.argtypes = []
        _thread_state = get
        result = []
        worker = threading.Thread(target=_probe_in_thread, args=(result,),
                                  name='stepdap.probe')
        worker.start()
        worker.join()
        return result[0] if result else False
    except Exception:
        return False


def tracing_available():
    """Is the trace-nesting counter known (after looking for it once)?"""
    global _tracing_offset
    if ctypes is None:
        return False
    if _tracing_offset is None:
        _tracing_offset = _find_tracing_offset()
    return _tracing_offset is not False


def tracing_depth():
    """The current thread's trace-nesting counter (tstate->tracing): 0 in
    plain code, positive inside a trace function and what it calls; None
    when it is not known (see tracing_available)."""
    if not tracing_available():
        return None
    state = _thread_state()
    if not state:
        return None
    return ctypes.c_int.from_address(state + _tracing_offset).value


_libc = None


def _c_library():
    global _libc
    if _libc is None and ctypes is not None:
        try:
            _libc = ctypes.CDLL(None)
        except OSError:
            _libc = False
    return _libc or None


def flush_c_stdio():
    libc = _c_library()
    if libc is not None:
        try:
            libc.fflush(None)
        except (AttributeError, ValueError):
            pass


_stdout_buffer = None


def line_buffer_c_stdout():
    """C's stdout line-buffered (as on a terminal), so that output reaches
    the editor a line at a time, not when a block fills."""
    global _stdout_buffer
    libc = _c_library()
    if libc is None:
        return False
    try:
        stream = ctypes.c_void_p.in_dll(libc, 'stdout')
        # glibc needs a buffer given to line-buffer a pipe; it must live on.
        _stdout_buffer = ctypes.create_string_buffer(65536)
        libc.setvbuf(stream, _stdout_buffer, 1, len(_stdout_buffer))   # _IOLBF
        return True
    except (AttributeError, ValueError):
        return False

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
_tracing_offset = None


def tracing_depth():
    """The current thread's trace-nesting counter (tstate->tracing): 0 in
    plain code, positive inside a trace function and what it calls."""
    global _thread_state, _tracing_offset
    if ctypes is None:
        return 0
    if _thread_state is None:
        get = ctypes.pythonapi.PyThreadState_Get
        get.restype = ctypes.c_void_p
        get.argtypes = []
        _thread_state = get
        # next, interp, frame pointers, then int recursion_depth, int tracing.
        _tracing_offset = 3 * ctypes.sizeof(ctypes.c_void_p) + ctypes.sizeof(ctypes.c_int)
    state = _thread_state()
    if not state:
        return 0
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

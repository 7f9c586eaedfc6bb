"""The debug server: a Debug Adapter Protocol session inside the debugged
interpreter, on the stepcore tracer.

Threads.  The traced thread runs the program and, while it is stopped,
serves the requests that touch the program (stack, variables, evaluation,
run control) in a loop inside the tracer's stop callback.  A reader
thread reads the protocol and answers what needs no program state; what
must change the tracer while the program runs (breakpoints, exception
settings, pause) is handed to the traced thread, because the tracer acts
on the thread that calls it.  The main thread is reached within a
bytecode by a pending call, whether tracing is on or off; a thread that
blocks in a system call is shown paused from the reader thread at once
("frozen") and takes over its own pause when the call returns.

Stepping is kept as an intent (continue, into, over F, out F, pause) and
re-armed on every callback with the tracer's step commands, so that the
debugger's own frames, library frames (justMyCode) and returns are
stepped through the way editors expect.
"""
import __builtin__
import codecs
import collections
import errno
import fcntl
import imp
import keyword
import linecache
import opcode
import os
import re
import runpy
import select
import socket
import sys
import thread
import threading
import time
import traceback
import types

from stepdap import logic, native, reprs, wire

NO_FRAMES = 1 << 20
ALL_FRAMES = 0xFFFFFF
OWN_DIR = os.path.dirname(os.path.abspath(__file__))
CONDITION_HOOK = '__stepdap_bp__'

# Requests served only while the program is stopped.
STOPPED_REQUESTS = frozenset(['stackTrace', 'scopes', 'variables', 'evaluate', 'setVariable',
                              'setExpression', 'completions', 'continue', 'next', 'stepIn',
                              'stepOut', 'exceptionInfo'])
RUN_REQUESTS = frozenset(['continue', 'next', 'stepIn', 'stepOut'])


class RequestError(Exception):
    """A request that fails: its message goes back in the error response."""


class ClientGone(Exception):
    pass


def _log(text):
    stream = _log.stream
    try:
        stream.write('stepdap: %s\n' % text)
        stream.flush()
    except (IOError, ValueError):
        pass


_log.stream = sys.__stderr__


def load_core(name=None):
    """The tracer module: name, else $STEPCORE_MODULE, else stepcore24cyg;
    looked up in $STEPCORE_MODULE_DIR, the source tree's build/lib, then
    sys.path (an installed copy)."""
    name = name or os.environ.get('STEPCORE_MODULE') or 'stepcore24cyg'
    candidates = [os.environ.get('STEPCORE_MODULE_DIR'),
                  os.path.join(OWN_DIR, '..', '..', 'build', 'lib')]
    for directory in candidates:
        if directory and os.path.exists(os.path.join(directory, name + '.so')):
            sys.path.insert(0, os.path.abspath(directory))
            try:
                return __import__(name)
            finally:
                del sys.path[0]
    return __import__(name)


def _set_cloexec(fd):
    flags = fcntl.fcntl(fd, fcntl.F_GETFD)
    fcntl.fcntl(fd, fcntl.F_SETFD, flags | fcntl.FD_CLOEXEC)


# ---- channels ----

class Channel(object):
    """One client connection: frames in, messages out (thread-safe)."""

    def __init__(self, read_fd=None, write_fd=None, sock=None):
        self.read_fd = read_fd
        self.write_fd = write_fd
        self.sock = sock
        self.reader = wire.FrameReader()
        self.write_lock = threading.Lock()
        self.seq = 0
        self.closed = False

    def read_frame(self):
        """The next frame, or None at the end of the connection."""
        while True:
            frame = self.reader.next_frame()
            if frame is not None:
                return frame
            try:
                if self.sock is not None:
                    data = self.sock.recv(65536)
                else:
                    data = os.read(self.read_fd, 65536)
            except (OSError, IOError, socket.error) as e:
                if getattr(e, 'errno', None) == errno.EINTR:
                    continue
                return None
            if not data:
                return None
            self.reader.feed(data)

    def send(self, message):
        with self.write_lock:
            if self.closed:
                return False
            self.seq += 1
            message['seq'] = self.seq
            data = wire.encode(message)
            try:
                if self.sock is not None:
                    self.sock.sendall(data)
                else:
                    while data:
                        written = os.write(self.write_fd, data)
                        data = data[written:]
                return True
            except (OSError, IOError, socket.error):
                self.closed = True
                return False

    def close(self):
        with self.write_lock:
            self.closed = True
        if self.sock is not None:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except socket.error:
                pass
            try:
                self.sock.close()
            except socket.error:
                pass


# ---- output capture (launch mode) ----

class OutputPump(object):
    """The program's descriptors 1 and 2 become pipes whose data goes to
    the editor as output events; what C code and child processes write
    there arrives as well."""

    def __init__(self, send):
        self.send = send
        self.lock = threading.Lock()
        self.streams = {}
        for fd, category in ((1, 'stdout'), (2, 'stderr')):
            read_end, write_end = os.pipe()
            os.dup2(write_end, fd)
            os.close(write_end)
            _set_cloexec(read_end)
            fcntl.fcntl(read_end, fcntl.F_SETFL, fcntl.fcntl(read_end, fcntl.F_GETFL) | os.O_NONBLOCK)
            self.streams[read_end] = (category, codecs.getincrementaldecoder('utf-8')('replace'))
        native.line_buffer_c_stdout()
        worker = threading.Thread(target=self.run, name='stepdap.output')
        worker.daemon = True
        worker.start()

    def run(self):
        while self.streams:
            try:
                ready = select.select(list(self.streams), [], [], 1.0)[0]
            except (select.error, OSError, ValueError):
                continue
            if ready:
                self.read(ready)

    def read(self, ready):
        with self.lock:
            self.read_locked(ready)

    def read_locked(self, ready):
        for fd in ready:
            if fd not in self.streams:
                continue
            category, decoder = self.streams[fd]
            chunks = []
            while True:
                try:
                    data = os.read(fd, 65536)
                except OSError as e:
                    if e.errno == errno.EINTR:
                        continue
                    data = None
                    break
                if not data:
                    break
                chunks.append(data)
                if len(data) < 65536:
                    break
            if data == '' and not chunks:
                del self.streams[fd]
                continue
            if chunks:
                text = decoder.decode(''.join(chunks))
                if text:
                    self.send(category, text)

    def drain(self):
        """Everything the program wrote so far, sent before whatever the
        caller sends next."""
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (IOError, ValueError, AttributeError):
                pass
        native.flush_c_stdio()
        # Under the lock: a read the worker has begun (its data already out
        # of the pipe, not yet sent) ends first, so nothing is sent after
        # what the caller sends next.
        with self.lock:
            for _ in range(64):
                try:
                    ready = select.select(list(self.streams), [], [], 0)[0]
                except (select.error, OSError, ValueError):
                    return
                if not ready:
                    return
                self.read_locked(ready)


# ---- breakpoints ----

class Breakpoint(object):
    def __init__(self, bp_id, kind):
        self.id = bp_id
        self.kind = kind                    # 'line' or 'function'
        self.path = None                    # program-side absolute name
        self.client_path = None
        self.name = None                    # function breakpoints
        self.requested_line = None
        self.line = None                    # the line it is set on (None: nowhere)
        self.condition = None
        self.condition_code = None
        self.hit_condition = None
        self.log_parts = None
        self.verified = False
        self.message = None
        self.hits = 0
        self.error = None                   # the request's problem, if any

    def plain(self):
        return (self.kind == 'line' and self.condition is None and self.hit_condition is None
                and self.log_parts is None)

    def core_condition(self):
        return None if self.plain() else '%s(%d)' % (CONDITION_HOOK, self.id)


class Intent(object):
    """What the program is to do until the next stop."""

    def __init__(self, kind, frame=None):
        self.kind = kind                    # continue, into, over, out, pause, entry
        self.frame = frame


class StopState(object):
    def __init__(self, frames, reason, thread_id):
        self.frames = frames                # [(frame, line)], innermost first
        self.reason = reason
        self.thread_id = thread_id
        self.refs = {}
        self.next_ref = 1
        self.exception = None               # (type, value, traceback, break mode)
        self.returning = None               # (function name, value)
        self.callback_frame = None          # the tracer's current frame, if any
        self.live = True                    # frames can still run (not post-mortem)

    def ref(self, item):
        ref = self.next_ref
        self.next_ref += 1
        self.refs[ref] = item
        return ref


def _chain_contains(frame, target):
    while frame is not None:
        if frame is target:
            return True
        frame = frame.f_back
    return False


def _tb_contains(tb, target):
    while tb is not None:
        if tb is target:
            return True
        tb = tb.tb_next
    return False


def _exit_code(value):
    """SystemExit's code from an exception value that may still be its bare
    arguments."""
    if isinstance(value, SystemExit):
        return value.code
    if isinstance(value, tuple):
        return None if not value else (value[0] if len(value) == 1 else value)
    return value


def _normalized(exc_type, value):
    if isinstance(value, BaseException) or not isinstance(exc_type, type):
        return value
    try:
        if value is None:
            return exc_type()
        if isinstance(value, tuple):
            return exc_type(*value)
        return exc_type(value)
    except BaseException:
        return value


def exit_status(code):
    if code is None:
        return 0
    if isinstance(code, (int, long)) and not isinstance(code, bool):
        return int(code) & 0xFF if code >= 0 else int(code) & 0xFF
    if isinstance(code, bool):
        return int(code)
    try:
        sys.stderr.write('%s\n' % (code,))
    except BaseException:
        pass
    return 1


class Session(object):
    def __init__(self, core, traced_ident, mode):
        self.core = core
        self.mode = mode                    # 'launch' or 'attach'
        self.traced_ident = traced_ident
        self.traced_is_main = traced_ident == _main_thread_ident()
        self.lock = threading.RLock()
        self.wake = threading.Condition(self.lock)
        self.tasks = collections.deque()
        self.channel = None
        self.initialize_seen = False
        self.configured = False
        self.launch_config = None
        self.columns_from_1 = True
        self.lines_from_1 = True
        self.state = 'idle'                 # idle, running, stopped, frozen, exited
        self.stop_state = None
        self.resume = False
        self.intent = Intent('continue')
        self.pause_requested = False
        self.rearm_needed = False
        self.in_stop = False
        self.in_callback = False
        self.in_service = False
        self.program_started = False
        self.program_done = False
        self.main_code = None
        self.main_file = None
        self.justmycode = True
        self.mapper = logic.PathMapper()
        self.pump = None
        self.exit_code = None
        # breakpoints
        self.next_bp_id = 1
        self.line_bps = {}                  # program-side path -> [Breakpoint]
        self.function_bps = []
        self.bps_by_id = {}
        self.applied = {}                   # (file, line) -> [condition]
        self.core_owner = {}                # tracer breakpoint id -> Breakpoint
        self.core_dirty = False
        self.fired = []
        # exceptions
        self.raised = False
        self.uncaught = True
        self.exception_options = []         # (names, break mode)
        self.always = ()
        self.never = ()
        self.always_names = set()
        self.never_names = set()
        self.pending_exception_names = False
        self.reported_tb = None
        self.reported_kind = None
        self.last_exc_frame = None
        # modules and sources
        self.known_files = {}               # real path -> module name
        self.modules_len = 0
        self.source_refs = {}               # ref -> (filename, globals)
        self.source_ref_by_name = {}
        self.code_lines_cache = {}
        self.user_cache = {}
        self.thread_ids = {traced_ident: 1}
        self.poke_outstanding = False
        self.poker = None
        self.pending = native.PendingCall(self._pending_call) if self.traced_is_main else None
        if self.pending is not None:
            native.tracing_available()      # looked for now, before any tracing
        self.in_hook = 0                    # idle, import and condition callbacks running
        self.library_roots = _library_roots()
        self.gone_event = threading.Event()

    # ---- core setup ----

    def init_core(self):
        optimize = 1 if self.pending is not None and self.pending.add is not None else 0
        default_import = __builtin__.__import__
        self.core.init(1, optimize, 1, 2, 1, self.idle_cb, self.line_cb, self.return_cb,
                       self.exception_cb, self.quit_cb, self.import_cb, default_import)
        self.core.set_autoquit(0)
        self.core.continue_run()            # no stop until asked (the tracer starts at 'stop')
        setattr(__builtin__, CONDITION_HOOK, self._condition_hook)
        self.modules_len = len(sys.modules)
        for module in sys.modules.values():
            self._note_module(module, announce=False)

    # ---- output to the client ----

    def send_event(self, event, body=None):
        channel = self.channel
        if channel is None:
            return False
        message = {'type': 'event', 'event': event}
        if body is not None:
            message['body'] = body
        return channel.send(message)

    def respond(self, request, body=None, channel=None):
        channel = channel or self.channel
        if channel is None:
            return
        message = {'type': 'response', 'request_seq': request.get('seq', 0), 'success': True,
                   'command': request.get('command', '')}
        if body is not None:
            message['body'] = body
        channel.send(message)

    def fail(self, request, text, channel=None):
        channel = channel or self.channel
        if channel is None:
            return
        channel.send({'type': 'response', 'request_seq': request.get('seq', 0), 'success': False,
                      'command': request.get('command', ''), 'message': text,
                      'body': {'error': {'id': 1, 'format': text.replace('{', '{{').replace('}', '}}'),
                                         'showUser': False}}})

    def output(self, category, text):
        self.send_event('output', {'category': category, 'output': text})

    def drain_output(self):
        if self.pump is not None:
            self.pump.drain()

    # ---- reading requests ----

    def serve(self, channel):
        """Reads and dispatches the requests of one client until it leaves."""
        while True:
            frame = channel.read_frame()
            if frame is None:
                break
            if frame.error is not None:
                self.fail({'seq': frame.seq, 'command': frame.command}, frame.error, channel)
                continue
            message = frame.message
            if message.get('type') != 'request':
                continue
            try:
                self.dispatch(message, channel)
            except Exception:
                _log('request failed:\n' + traceback.format_exc())
                self.fail(message, 'Internal error: %s' % reprs._error_text(), channel)
            if channel.closed:
                break
        self.client_gone(channel)

    def dispatch(self, request, channel):
        command = request['command']
        arguments = request.get('arguments') or {}
        try:
            if not re.match(r'^[A-Za-z][A-Za-z0-9]*$', command) or \
                    getattr(self, 'req_' + command, None) is None:
                raise RequestError("Unknown request '%s'" % command[:80])
            if command != 'initialize' and not self.initialize_seen:
                raise RequestError("Request '%s' sent before 'initialize'" % command)
            if command in STOPPED_REQUESTS:
                with self.lock:
                    state = self.state
                    if state == 'stopped':
                        self.tasks.append(('request', request))
                        self.wake.notify_all()
                        return
                if state != 'frozen':
                    if command == 'continue' and state == 'running':
                        self.respond(request, {'allThreadsContinued': True}, channel)
                        return
                    raise RequestError("'%s' needs a stopped program; the program is %s"
                                       % (command, 'running' if state == 'running' else
                                          'not running'))
            self.run_request(request, arguments, channel)
        except RequestError as e:
            self.fail(request, str(e), channel)

    def run_request(self, request, arguments, channel=None):
        command = request['command']
        try:
            body = getattr(self, 'req_' + command)(request, arguments)
        except RequestError as e:
            self.fail(request, str(e), channel)
            return
        except ClientGone:
            raise
        except Exception:
            exc_type, value = sys.exc_info()[:2]
            _log('internal error in %s:\n%s' % (command, traceback.format_exc()))
            self.fail(request, 'Internal error in %s: %s: %s' % (command, exc_type.__name__, value),
                      channel)
            return
        if body is not False:               # False: the handler responded itself
            self.respond(request, body, channel)

    def client_gone(self, channel):
        with self.lock:
            if self.channel is not channel:
                return
        channel.close()
        if self.mode == 'launch':
            self.terminate_process(self.exit_code if self.exit_code is not None else 1, notify=False)
            return
        self.detach()

    # ---- session requests (reader thread) ----

    def req_initialize(self, request, args):
        self.initialize_seen = True
        self.lines_from_1 = args.get('linesStartAt1', True) is not False
        self.columns_from_1 = args.get('columnsStartAt1', True) is not False
        return {
            'supportsConfigurationDoneRequest': True,
            'supportsFunctionBreakpoints': True,
            'supportsConditionalBreakpoints': True,
            'supportsHitConditionalBreakpoints': True,
            'supportsLogPoints': True,
            'supportsEvaluateForHovers': True,
            'supportsSetVariable': True,
            'supportsSetExpression': True,
            'supportsCompletionsRequest': True,
            'completionTriggerCharacters': ['.'],
            'supportsExceptionOptions': True,
            'supportsExceptionInfoRequest': True,
            'supportsLoadedSourcesRequest': True,
            'supportsModulesRequest': True,
            'supportsTerminateRequest': True,
            'supportsDelayedStackTraceLoading': True,
            'supportTerminateDebuggee': True,
            'exceptionBreakpointFilters': [
                {'filter': 'raised', 'label': 'Raised Exceptions', 'default': False,
                 'description': 'Stop where any exception is raised'},
                {'filter': 'uncaught', 'label': 'Uncaught Exceptions', 'default': True,
                 'description': 'Stop on exceptions that nothing catches'},
            ],
        }

    def _common_config(self, args):
        mappings = args.get('pathMappings') or []
        if not isinstance(mappings, list):
            raise RequestError("'pathMappings' must be a list of {localRoot, remoteRoot}")
        pairs = []
        for item in mappings:
            if not isinstance(item, dict) or not isinstance(item.get('localRoot'), basestring) \
                    or not isinstance(item.get('remoteRoot'), basestring):
                raise RequestError("Each path mapping needs 'localRoot' and 'remoteRoot'")
            remote = _str(item['remoteRoot'])
            if not remote.startswith('/'):
                remote = os.path.abspath(remote)    # relative to the program's directory
            pairs.append((_str(item['localRoot']), remote))
        self.mapper = logic.PathMapper(pairs)
        self.justmycode = args.get('justMyCode', True) is not False
        self.user_cache.clear()

    def req_launch(self, request, args):
        if self.mode != 'launch':
            raise RequestError("This server was started to be attached to: use an 'attach' request")
        if self.launch_config is not None:
            raise RequestError('The program is already launched')
        program = args.get('program')
        module = args.get('module')
        if not isinstance(program, basestring) or not program:
            if isinstance(module, basestring) and module:
                program = None
            else:
                raise RequestError("Missing argument 'program' in request 'launch'")
        cwd = args.get('cwd')
        if cwd is not None:
            if not isinstance(cwd, basestring) or not os.path.isdir(_str(cwd)):
                raise RequestError("Launch 'cwd' is not a directory: %r" % (cwd,))
            cwd = _str(cwd)
        program_args = args.get('args') or []
        if isinstance(program_args, basestring):
            program_args = program_args.split()
        if not isinstance(program_args, list):
            raise RequestError("Launch 'args' must be a list of strings")
        env = args.get('env') or {}
        if not isinstance(env, dict):
            raise RequestError("Launch 'env' must be an object")
        self._common_config(args)
        if program is not None:
            path = _str(program)
            if not os.path.isabs(path):
                path = os.path.join(cwd or os.getcwd(), path)
            path = os.path.abspath(path)
            if not os.path.isfile(path):
                raise RequestError('Program not found: %s' % path)
            self.main_file = path
        else:
            try:
                loader_name, loader, code, fname = runpy._get_module_details(_str(module))
            except BaseException:
                raise RequestError('Module not found: %s' % module)
            self.main_file = os.path.abspath(fname)
        config = {'program': self.main_file, 'module': _str(module) if program is None else None,
                  'args': [_str(a) for a in program_args], 'cwd': cwd,
                  'env': dict((_str(k), None if v is None else _str(v)) for k, v in env.items()),
                  'stopOnEntry': bool(args.get('stopOnEntry', False))}
        with self.lock:
            self.launch_config = config
            self.known_files[os.path.realpath(self.main_file)] = '__main__'
            self.wake.notify_all()
        self.respond(request)
        self.send_initialized()
        return False

    def send_initialized(self):
        # A moment after the response, so that a client that waits for the
        # event only once its launch or attach request is answered sees it.
        timer = threading.Timer(0.05, self.send_event, ('initialized',))
        timer.daemon = True
        timer.start()

    def req_attach(self, request, args):
        if self.mode != 'attach':
            raise RequestError("This server runs the program it launched: use a 'launch' request")
        self._common_config(args)
        self.respond(request)
        self.send_initialized()
        return False

    def req_configurationDone(self, request, args):
        with self.lock:
            self.configured = True
            self.wake.notify_all()
        return None

    def req_disconnect(self, request, args):
        terminate = args.get('terminateDebuggee')
        if terminate is None:
            terminate = self.mode == 'launch'
        if terminate:
            self.respond(request)
            self.terminate_process(self.exit_code if self.exit_code is not None else 1, notify=False)
            return False
        # The slot is free before the answer goes out: the client may
        # connect again at once.
        channel = self.channel
        self.detach()
        self.respond(request, channel=channel)
        if channel is not None:
            channel.close()
        return False

    def req_terminate(self, request, args):
        self.respond(request)
        self.terminate_process(1, notify=True)
        return False

    def req_threads(self, request, args):
        threads = []
        names = {}
        for item in threading.enumerate():
            names[item.ident] = item.name
        frames = sys._current_frames()
        for ident in sorted(frames, key=lambda i: (i != self.traced_ident, i)):
            if _is_own_thread(names.get(ident)):
                continue
            number = self.thread_ids.get(ident)
            if number is None:
                number = self.thread_ids[ident] = len(self.thread_ids) + 1
            name = names.get(ident, 'Thread-%d' % number)
            if ident != self.traced_ident:
                name += ' (running)'
            threads.append({'id': number, 'name': name})
        if not threads:
            threads.append({'id': 1, 'name': 'MainThread'})
        return {'threads': threads}

    def req_pause(self, request, args):
        with self.lock:
            if self.state != 'running':
                return None
            self.pause_requested = True
        self.respond(request)
        if not self.traced_is_main or self.core.get_tracing():
            # Tracing is on (it stays on for a thread a pending call cannot
            # reach): the tracer stops at the thread's next line, even if the
            # pending call lands inside one of its callbacks and must wait.
            self.core.stop()
        self.schedule_now()
        self.kick()
        deadline = time.time() + 0.03
        while time.time() < deadline:
            with self.lock:
                if not self.pause_requested or self.state != 'running':
                    return False
            time.sleep(0.005)
        self.freeze()
        return False

    def schedule_now(self):
        """A pending call for the traced thread, scheduled from here rather
        than by the poker thread (which may not get to run for a while on a
        loaded machine): once it is there, the thread runs hardly an
        instruction of the program before taking its pause."""
        if self.pending is None:
            return
        with self.lock:
            if not self.poke_outstanding:
                self.poke_outstanding = self.pending.schedule()

    def freeze(self):
        """Shows the traced thread paused where it blocks (it runs no Python
        code): its frames are served from here until it takes over."""
        self.schedule_now()                 # it takes over as soon as it runs
        with self.lock:
            if not self.pause_requested or self.state != 'running':
                return
            frame = sys._current_frames().get(self.traced_ident)
            while frame is not None and self.is_own(frame):
                frame = frame.f_back
            if frame is None:
                return
            self.stop_state = StopState(self.collect_frames(frame), 'pause', 1)
            self.stop_state.callback_frame = None
            self.state = 'frozen'
        self.drain_output()
        self.send_stopped('pause')

    # ---- breakpoints (reader thread: bookkeeping; traced thread: the tracer) ----

    def req_setBreakpoints(self, request, args):
        source = args.get('source')
        if not isinstance(source, dict):
            raise RequestError("Missing argument 'source' in request 'setBreakpoints'")
        client_path = source.get('path')
        if not isinstance(client_path, basestring) or not client_path:
            if source.get('sourceReference'):
                raise RequestError('Breakpoints need a source file; this source has none')
            raise RequestError("Missing argument 'source.path' in request 'setBreakpoints'")
        specs = args.get('breakpoints')
        if specs is None:
            specs = [{'line': line} for line in (args.get('lines') or [])]
        if not isinstance(specs, list):
            raise RequestError("'breakpoints' must be a list")
        path = os.path.abspath(_str(self.mapper.to_remote(_str(client_path))))
        if not os.path.isfile(path):
            raise RequestError('No such file: %s' % path)
        lines = self.code_lines(path)
        loaded = self.is_loaded(path)
        result = []
        created = []
        for spec in specs:
            if not isinstance(spec, dict) or not isinstance(spec.get('line'), (int, long)) \
                    or isinstance(spec.get('line'), bool):
                raise RequestError("Each breakpoint needs a 'line' number")
            bp = self._new_bp('line', spec)
            bp.path = path
            bp.client_path = client_path
            requested = spec['line'] if self.lines_from_1 else spec['line'] + 1
            bp.requested_line = requested
            if bp.error is None:
                if lines is None:
                    bp.line = requested
                else:
                    bp.line = logic.resolve_line(lines, requested)
                    if bp.line is None:
                        bp.error = 'No code at or after line %d' % requested
                    elif bp.line != requested:
                        bp.message = 'Moved from line %d to line %d, the next line with code' % (
                            requested, bp.line)
            if bp.error is not None:
                bp.line = None
                bp.message = bp.error
            bp.verified = bp.line is not None and loaded
            if bp.line is not None and not loaded and bp.message is None:
                bp.message = 'The module of this file is not loaded yet'
            created.append(bp)
            result.append(self.bp_body(bp))
        with self.lock:
            for old in self.line_bps.get(path, []):
                self.bps_by_id.pop(old.id, None)
            self.line_bps[path] = created
            for bp in created:
                self.bps_by_id[bp.id] = bp
        self.request_sync()
        return {'breakpoints': result}

    def _new_bp(self, kind, spec):
        with self.lock:
            bp = Breakpoint(self.next_bp_id, kind)
            self.next_bp_id += 1
        condition = spec.get('condition')
        if isinstance(condition, basestring) and condition.strip():
            bp.condition = _str(condition)
            try:
                bp.condition_code = compile(bp.condition.strip(), '<condition>', 'eval')
            except SyntaxError as e:
                bp.error = 'Invalid condition %r: %s' % (bp.condition, e.msg)
        hit = spec.get('hitCondition')
        if isinstance(hit, basestring) and hit.strip():
            try:
                bp.hit_condition = logic.HitCondition(_str(hit))
            except ValueError as e:
                bp.error = str(e)
        log = spec.get('logMessage')
        if isinstance(log, basestring) and log:
            parts = []
            for is_expression, text in logic.parse_log_message(_str(log)):
                if is_expression:
                    try:
                        parts.append((True, text, compile(text.strip(), '<log message>', 'eval')))
                    except SyntaxError as e:
                        parts.append((False, '{%s: SyntaxError: %s}' % (text, e.msg), None))
                else:
                    parts.append((False, text, None))
            bp.log_parts = parts
        return bp

    def bp_body(self, bp):
        body = {'id': bp.id, 'verified': bool(bp.verified)}
        if bp.line is not None:
            body['line'] = bp.line if self.lines_from_1 else bp.line - 1
        elif bp.requested_line is not None:
            body['line'] = bp.requested_line if self.lines_from_1 else bp.requested_line - 1
        if bp.message:
            body['message'] = bp.message
        if bp.client_path:
            body['source'] = {'path': bp.client_path, 'name': os.path.basename(bp.client_path)}
        elif bp.path:
            body['source'] = self.source_body(bp.path)
        return body

    def req_setFunctionBreakpoints(self, request, args):
        specs = args.get('breakpoints')
        if not isinstance(specs, list):
            raise RequestError("Missing argument 'breakpoints' in request 'setFunctionBreakpoints'")
        created = []
        for spec in specs:
            if not isinstance(spec, dict) or not isinstance(spec.get('name'), basestring) \
                    or not spec['name'].strip():
                raise RequestError("Each function breakpoint needs a 'name'")
            bp = self._new_bp('function', spec)
            bp.name = _str(spec['name']).strip()
            self.resolve_function(bp)
            created.append(bp)
        with self.lock:
            for old in self.function_bps:
                self.bps_by_id.pop(old.id, None)
            self.function_bps = created
            for bp in created:
                self.bps_by_id[bp.id] = bp
        self.request_sync()
        return {'breakpoints': [self.bp_body(bp) for bp in created]}

    def resolve_function(self, bp):
        """Finds the file and first line of a function named module.func,
        Class.method, func (in the program), from the source, without running
        anything."""
        if bp.error is not None:
            bp.message = bp.error
            return
        parts = bp.name.split('.')
        candidates = []
        for cut in range(len(parts) - 1, 0, -1):
            filename = self.module_file('.'.join(parts[:cut]))
            if filename:
                candidates.append((filename, parts[cut:]))
        if self.main_file:
            candidates.append((self.main_file, parts))
        main = sys.modules.get('__main__')
        main_path = getattr(main, '__file__', None)
        if main_path and self.mode == 'attach':
            candidates.append((os.path.abspath(logic.source_file(main_path)), parts))
        for filename, names in candidates:
            code = self.compiled(filename)
            if code is None:
                continue
            found = logic.find_code(code, names)
            if found is not None:
                bp.path = filename
                bp.line = logic.first_line(found)
                bp.verified = self.is_loaded(filename)
                bp.message = None if bp.verified else 'The module of this function is not loaded yet'
                return
        bp.path = None
        bp.line = None
        bp.verified = False
        bp.message = 'Function %s not found' % bp.name

    def module_file(self, name):
        module = sys.modules.get(name)
        filename = getattr(module, '__file__', None) if module is not None else None
        if isinstance(filename, str):
            return os.path.abspath(logic.source_file(filename))
        path = list(sys.path)
        if self.main_file:
            path.insert(0, os.path.dirname(self.main_file))
        for candidate in logic.module_file_candidates(name, path):
            if os.path.isfile(candidate):
                return os.path.abspath(candidate)
        return None

    def compiled(self, filename):
        try:
            stamp = os.stat(filename).st_mtime
        except OSError:
            return None
        cached = self.code_lines_cache.get(filename)
        if cached is not None and cached[0] == stamp:
            return cached[1]
        try:
            with open(filename, 'rU') as source:
                text = source.read()
            code = compile(text + '\n', filename, 'exec', 0, 1)
        except (SyntaxError, TypeError, ValueError, IOError):
            code = None
        lines = logic.code_lines(code) if code is not None else None
        self.code_lines_cache[filename] = (stamp, code, lines)
        return code

    def code_lines(self, filename):
        self.compiled(filename)
        cached = self.code_lines_cache.get(filename)
        return cached[2] if cached else None

    def req_setExceptionBreakpoints(self, request, args):
        filters = args.get('filters')
        if not isinstance(filters, list):
            raise RequestError("Missing argument 'filters' in request 'setExceptionBreakpoints'")
        unknown = [f for f in filters if f not in ('raised', 'uncaught')]
        if unknown:
            raise RequestError('Unknown exception filter %r: use raised or uncaught' % (unknown[0],))
        options = []
        for option in args.get('exceptionOptions') or []:
            if not isinstance(option, dict):
                raise RequestError('Each exception option must be an object')
            mode = option.get('breakMode', 'always')
            names = []
            for segment in option.get('path') or []:
                if isinstance(segment, dict) and not segment.get('negate'):
                    names.extend(_str(n) for n in segment.get('names') or [] if isinstance(n, basestring))
            names = [n for n in names if n not in ('Python Exceptions', 'Python')]
            if names:
                options.append((names, mode))
        with self.lock:
            self.raised = 'raised' in filters
            self.uncaught = 'uncaught' in filters
            self.exception_options = options
            self.resolve_exception_classes()
        self.request_sync()
        return {'breakpoints': [{'verified': True} for _ in filters]}

    def resolve_exception_classes(self):
        """The classes named by the exception options, for the tracer's
        always and never lists; names of classes not defined yet are
        matched by name in the exception callback meanwhile."""
        always, never = [], []
        self.always_names, self.never_names = set(), set()
        pending = False
        for names, mode in self.exception_options:
            for name in names:
                if mode == 'always':
                    self.always_names.add(name)
                elif mode == 'never':
                    self.never_names.add(name)
                cls = _exception_class(name)
                if cls is None:
                    pending = pending or mode == 'always'
                    continue
                if mode == 'always':
                    always.append(cls)
                elif mode == 'never':
                    never.append(cls)
        self.always = tuple(always)
        self.never = tuple(never)
        self.pending_exception_names = pending

    def exception_mode(self):
        # An always-stop class not defined yet: every raise calls back and is
        # matched by name; unhandled exceptions are then caught at the end.
        if self.raised or self.pending_exception_names:
            return 1
        return 2 if self.uncaught else 0

    # ---- handing work to the traced thread ----

    def request_sync(self):
        with self.lock:
            self.core_dirty = True
            if self.state in ('stopped', 'idle'):
                self.tasks.append(('sync', None))
                self.wake.notify_all()
                return
        self.kick()

    def kick(self):
        """Gets the traced thread to service the pending work soon."""
        if self.pending is None:
            return                          # the idle callback picks it up
        with self.lock:
            if self.poker is None:
                self.poker = threading.Thread(target=self._poke_loop, name='stepdap.poke')
                self.poker.daemon = True
                self.poker.start()
            self.wake.notify_all()

    def _work_pending(self):
        # A frozen thread is asked too: it takes over its pause as soon as
        # it runs a bytecode (a call dropped before the freeze is not lost).
        return self.state == 'frozen' or \
            ((self.core_dirty or self.pause_requested or self.rearm_needed) and
             self.state == 'running')

    def _poke_loop(self):
        while True:
            with self.lock:
                while not self._work_pending():
                    self.wake.wait()
                if not self.poke_outstanding:
                    self.poke_outstanding = self.pending.schedule()
            time.sleep(0.02)

    def _pending_call(self):
        self.poke_outstanding = False
        if thread.get_ident() != self.traced_ident:
            return
        depth = native.tracing_depth()
        if depth is None:
            # The interpreter's counter is unknown: our own callbacks are
            # what the tracer runs.
            depth = self.in_hook + (1 if self.in_callback else 0)
        if depth > 0:
            return                          # inside a trace function: retried later
        self.service()

    def service(self):
        """Work handed to the traced thread while it runs: tracer changes
        and a pause, taken here, between two bytecodes of the program."""
        if self.in_stop or self.in_service or self.in_callback:
            return
        self.in_service = True
        try:
            if self.core_dirty:
                self.sync_core()
            with self.lock:
                take = self.state == 'frozen' or (self.pause_requested and self.state == 'running')
            if take and self.program_running():
                frame = sys._getframe(1)
                while frame is not None and self.is_own(frame):
                    frame = frame.f_back
                if frame is not None:
                    tracing = self.core.get_tracing()
                    if tracing:
                        self.core.stop_trace()  # evaluations while paused run untraced
                    # No stop if the client resumed from the frozen pause in
                    # the meantime; either way the intent is armed below.
                    self.stop_at(frame, 'pause', None)
                    # From here on the events of these frames go through the
                    # intent like any others.
                    self.in_service = False
                    self.rearm_needed = False
                    self.arm_outside()
            elif self.rearm_needed and self.program_running():
                self.rearm_needed = False
                self.in_service = False
                self.arm_outside()
            elif self.program_running() and not self.need_tracing() and self.core.get_tracing() \
                    and self.channel is None:
                self.core.stop_trace()
        finally:
            self.in_service = False

    def program_running(self):
        return self.program_started and not self.program_done

    # ---- the tracer ----

    def bottom_index(self):
        """Index (from the outermost frame) of the program's bottom frame on
        the current stack."""
        frames = []
        frame = sys._getframe()
        while frame is not None:
            frames.append(frame)
            frame = frame.f_back
        frames.reverse()
        if self.main_code is None:
            return 0
        for index, frame in enumerate(frames):
            if frame.f_code is self.main_code:
                return index
        return None

    def arm(self):
        """Tracing on for the traced thread, with the program's module frame
        as the bottom frame (set_break alone would take the outermost)."""
        if self.core.get_tracing() or not self.program_running():
            return
        index = self.bottom_index()
        if index is None:
            return
        self.core.start_trace(index, ALL_FRAMES)

    def trace_now(self):
        """Tracing on for the calling (traced) thread, every frame in range."""
        self.core.continue_run()
        self.core.start_trace(0, ALL_FRAMES)

    def need_tracing(self):
        return bool(self.applied) or self.exception_mode() == 1 or bool(self.always) or \
            self.intent.kind != 'continue'

    def sync_core(self):
        """Brings the tracer's breakpoints and exception settings in line
        with the client's (on the traced thread)."""
        with self.lock:
            self.core_dirty = False
            desired = {}
            for bp in self.bps_by_id.values():
                if bp.line is None or bp.path is None or bp.error is not None:
                    continue
                desired.setdefault((bp.path, bp.line), []).append((bp.core_condition(), bp))
            mode = self.exception_mode()
            always, never = self.always, self.never
        for key in set(self.applied) | set(desired):
            wanted = sorted(desired.get(key, []), key=lambda item: (item[0], item[1].id))
            if [c for c, _ in wanted] == self.applied.get(key) and key in desired:
                # Same conditions: keep the tracer's breakpoints (and their
                # counts), with the new owners.
                self._refresh_owners(key, wanted)
                continue
            if key in self.applied:
                self.core.clear_breaks(key[0], key[1])
                for cid in [c for c, (k, _) in self.core_owner.items() if k == key]:
                    del self.core_owner[cid]
                del self.applied[key]
            if wanted:
                if self.program_started:
                    self.arm()
                for condition, bp in wanted:
                    cid = self.core.set_break(key[0], key[1], 1, 0, condition, 0)
                    self.core_owner[cid] = (key, bp)
                self.applied[key] = [c for c, _ in wanted]
        self.core.set_exception_mode(mode)
        self.core.set_always_stop_excepts(tuple(always))
        self.core.set_never_stop_excepts(tuple(never))
        if self.program_running() and self.need_tracing():
            self.arm()

    def _refresh_owners(self, key, wanted):
        owned = sorted([cid for cid, (k, _) in self.core_owner.items() if k == key])
        for cid, (condition, bp) in zip(owned, wanted):
            self.core_owner[cid] = (key, bp)

    def _condition_hook(self, bp_id):
        """Runs as the tracer's condition of breakpoints with a condition,
        hit condition or log message (and of function breakpoints): True
        stops.  It never raises."""
        self.in_hook += 1
        try:
            frame = sys._getframe(1)
            if frame.f_code.co_filename == '<string>' and frame.f_back is not None:
                frame = frame.f_back
            bp = self.bps_by_id.get(bp_id)
            if bp is None:
                return False
            if bp.kind == 'function' and frame.f_lasti > 0:
                return False                # only the function's entry, not loops or resumes
            if bp.condition_code is not None:
                try:
                    if not eval(bp.condition_code, frame.f_globals, frame.f_locals):
                        return False
                except BaseException:
                    self.output('console', 'Breakpoint condition %r raised %s; stopping\n'
                                % (bp.condition, reprs._error_text()))
                    self.fired.append(bp.id)
                    return True
            bp.hits += 1
            if bp.hit_condition is not None and not bp.hit_condition.matches(bp.hits):
                return False
            if bp.log_parts is not None:
                self.output('console', self.format_log(bp, frame) + '\n')
                return False
            self.fired.append(bp.id)
            return True
        except BaseException:
            return True
        finally:
            self.in_hook -= 1

    def format_log(self, bp, frame):
        pieces = []
        for is_expression, text, code in bp.log_parts:
            if not is_expression:
                pieces.append(text)
                continue
            try:
                pieces.append(reprs.safe_str(eval(code, frame.f_globals, frame.f_locals)))
            except BaseException:
                pieces.append('<%s>' % reprs._error_text())
        return ''.join(pieces)

    # ---- callbacks of the tracer (traced thread) ----

    def idle_cb(self):
        self.in_hook += 1
        try:
            self._idle()
        finally:
            self.in_hook -= 1

    def _idle(self):
        if thread.get_ident() != self.traced_ident or self.in_stop or self.in_service:
            return
        if self.core_dirty:
            self.in_service = True
            try:
                self.sync_core()
            finally:
                self.in_service = False
        with self.lock:
            pause = self.pause_requested or self.state == 'frozen' or self.rearm_needed
            self.rearm_needed = False
        if pause:
            self.core.stop()                # the event being dispatched stops

    def quit_cb(self):
        pass

    def import_cb(self, module):
        self.in_hook += 1
        try:
            self._imported(module)
        except Exception:
            _log('import callback failed:\n' + traceback.format_exc())
        finally:
            self.in_hook -= 1

    def _imported(self, module):
        self.poll_imports()

    def poll_imports(self):
        """Module events for what loaded (or ran again: a reload) since the
        last poll, from the tracer's import reports and sys.modules."""
        files = self.core.get_new_imports()
        changed = len(sys.modules) != self.modules_len or files
        if not changed:
            return
        self.modules_len = len(sys.modules)
        announced = []
        for module in sys.modules.values():
            if self._note_module(module, announce=True):
                announced.append(os.path.realpath(os.path.abspath(logic.source_file(module.__file__))))
        # The tracer reports every run of a module's top-level code: a file
        # known before ran again, so it was reloaded.
        for filename in files:
            filename = _host_path(filename)
            real = os.path.realpath(logic.source_file(filename))
            name = self.known_files.get(real)
            if name is not None and real not in announced and self.configured:
                self.send_event('module', {'reason': 'changed', 'module': {
                    'id': name, 'name': name, 'path': self.mapper.to_local(
                        os.path.abspath(logic.source_file(filename)))}})
        if announced:
            self.verify_loaded()
            if self.pending_exception_names:
                with self.lock:
                    self.resolve_exception_classes()
                self.request_sync()

    def _note_module(self, module, announce):
        if not isinstance(module, types.ModuleType):
            return False
        filename = getattr(module, '__file__', None)
        if not isinstance(filename, str):
            return False
        real = os.path.realpath(os.path.abspath(logic.source_file(filename)))
        if real in self.known_files:
            return False
        self.known_files[real] = module.__name__
        if announce and self.configured:
            path = self.mapper.to_local(os.path.abspath(logic.source_file(filename)))
            self.send_event('module', {'reason': 'new', 'module': {
                'id': module.__name__, 'name': module.__name__, 'path': path}})
            self.send_event('loadedSource', {'reason': 'new', 'source': {
                'name': os.path.basename(path), 'path': path}})
        return True

    def is_loaded(self, path):
        real = os.path.realpath(path)
        if real in self.known_files:
            return True
        for module in sys.modules.values():
            self._note_module(module, announce=False)
        return real in self.known_files

    def verify_loaded(self):
        """Breakpoint events for breakpoints whose file has just loaded."""
        with self.lock:
            waiting = [bp for bp in self.bps_by_id.values() if not bp.verified and bp.line is not None
                       and bp.path is not None and bp.error is None]
        function_retry = [bp for bp in self.function_bps if bp.line is None and bp.error is None]
        for bp in function_retry:
            self.resolve_function(bp)
            if bp.line is not None:
                self.request_sync()
                self.send_event('breakpoint', {'reason': 'changed', 'breakpoint': self.bp_body(bp)})
        for bp in waiting:
            if os.path.realpath(bp.path) in self.known_files:
                bp.verified = True
                if bp.message == 'The module of this file is not loaded yet' or \
                        bp.message == 'The module of this function is not loaded yet':
                    bp.message = None
                self.send_event('breakpoint', {'reason': 'changed', 'breakpoint': self.bp_body(bp)})

    def line_cb(self, frame, changed):
        self.event('line', frame, changed, None)

    def return_cb(self, frame, changed):
        self.event('return', frame, changed, None)

    def exception_cb(self, frame, exc_info, changed):
        self.event('exception', frame, changed, exc_info)

    def event(self, kind, frame, changed, exc_info):
        if thread.get_ident() != self.traced_ident:
            # Tracing that reached another thread: off for that thread.
            sys.settrace(None)
            return
        if self.in_stop or self.in_service or self.in_callback:
            # Code run by the debugger itself (an evaluation): no stops.
            self.core.continue_run()
            return
        self.in_callback = True
        try:
            if self.core_dirty:
                self.sync_core()
            hits = self.collect_hits(frame, changed)
            if self.program_done or self.is_internal(frame):
                # The debugger's own code, or what it calls (its locks are
                # Python code): never a stop, and no lock taken here.
                self.rearm(frame, kind)
                return
            if kind == 'line':
                self.on_line(frame, hits)
            elif kind == 'return':
                self.on_return(frame)
            else:
                self.on_exception(frame, exc_info)
        finally:
            self.in_callback = False

    def collect_hits(self, frame, changed):
        hits = list(self.fired)
        del self.fired[:]
        try:
            deleted, updated = changed
        except (TypeError, ValueError):
            return hits
        for item in updated:
            owner = self.core_owner.get(item[2])
            if owner is None:
                continue
            key, bp = owner
            if bp.plain() and item[1] == frame.f_lineno and bp.id not in hits:
                hits.append(bp.id)
        return hits

    def on_line(self, frame, hits):
        self.last_exc_frame = None
        with self.lock:
            pause = self.pause_requested or self.state == 'frozen'
        if pause and not hits and self.stop_at(frame, 'pause', frame):
            self.rearm(frame, 'line')
            return
        # (A pause the client resumed from meanwhile leaves its new intent.)
        intent = self.intent
        if hits:
            reason = 'breakpoint'
        elif intent.kind == 'entry':
            reason = 'entry'
        elif self.step_reached(frame):
            reason = 'step'
        else:
            self.rearm(frame, 'line')
            return
        self.stop_at(frame, reason, frame, hit_ids=hits)
        self.rearm(frame, 'line')

    def step_reached(self, frame):
        intent = self.intent
        if intent.kind == 'into':
            return self.is_user(frame)
        if intent.kind == 'over':
            return frame is intent.frame or (not _chain_contains(frame, intent.frame)
                                             and self.is_user(frame))
        if intent.kind == 'out':
            return not _chain_contains(frame, intent.frame) and self.is_user(frame)
        return intent.kind == 'pause'

    def on_return(self, frame):
        intent = self.intent
        with self.lock:
            pause = self.pause_requested or self.state == 'frozen'
        if pause:
            self.core.stop()
            return
        if self.last_exc_frame is frame:
            # The frame is left by an exception: stepping goes on in the caller.
            self.last_exc_frame = None
            caller = frame.f_back
            if intent.kind in ('over', 'out') and intent.frame is frame and caller is not None \
                    and not self.is_bottom(frame):
                self.intent = Intent('over', caller)
                self.core.step_out()
            else:
                self.rearm(frame, 'return')
            return
        reached = ((intent.kind in ('over', 'out') and intent.frame is frame) or
                   (intent.kind == 'into' and self.is_user(frame)))
        if not reached:
            self.rearm(frame, 'return')
            return
        caller = frame.f_back
        if self.is_bottom(frame) or caller is None or self.is_own(caller):
            self.intent = Intent('continue')
            self.rearm(frame, 'return')
            return
        if not self.is_user(caller):
            self.intent = Intent('into')
            self.core.step_into()
            return
        # The value is the tracer's only during this return callback (a
        # yield's value at a generator's yield).
        returning = (frame.f_code.co_name, self.core.get_return_value())
        self.stop_at(caller, 'step', frame, returning=returning)
        self.rearm(frame, 'return')

    def on_exception(self, frame, exc_info):
        self.last_exc_frame = frame
        try:
            exc_type, value, tb = exc_info[0], exc_info[1], exc_info[2]
        except (TypeError, IndexError):
            self.rearm(frame, 'exception')
            return
        kind = self.classify_exception(frame, exc_type, value, tb)
        if kind is None:
            self.rearm(frame, 'exception')
            return
        self.reported_tb = tb
        self.reported_kind = kind
        self.stop_at(frame, 'exception', frame, exception=(exc_type, value, tb, kind))
        self.rearm(frame, 'exception')

    def classify_exception(self, frame, exc_type, value, tb):
        """'always', 'unhandled' or None (no stop) for an exception event."""
        if isinstance(exc_type, type) and issubclass(exc_type, SystemExit) and \
                _exit_code(value) in (0, None):
            return None
        if (self.never and _matches(exc_type, self.never)) or \
                (self.never_names and _name_matches(exc_type, self.never_names)):
            return None
        exiting = self.is_bottom(frame) and self.core.exiting_on_exception()
        if self.reported_tb is not None and _tb_contains(tb, self.reported_tb):
            # The same exception passing through another frame.
            if self.reported_kind == 'always' and exiting and self.uncaught:
                return 'unhandled'
            return None
        stepping = self.step_would_stop(frame)
        always = self.raised or (self.always and _matches(exc_type, self.always)) or \
            (self.always_names and _name_matches(exc_type, self.always_names))
        if always:
            # With justMyCode, an exception raised in library code stops where
            # it reaches the program's code, not inside the library.
            return 'always' if self.is_user(frame) else None
        if self.exception_mode() == 1:
            return None                     # every raise calls back: unhandled ones stop at the end
        if not stepping:
            # Only the policy made the tracer stop: unhandled.
            if self.uncaught and (self.exception_mode() == 2 or exiting):
                return 'unhandled'
            return None
        if exiting and self.uncaught:
            return 'unhandled'
        return None

    def step_would_stop(self, frame):
        """Would the tracer's stepping state alone stop at this frame?"""
        intent = self.intent
        if intent.kind == 'continue':
            return False
        if intent.kind in ('into', 'pause', 'entry'):
            return True
        return not _chain_contains(frame.f_back, intent.frame) or frame is intent.frame

    def rearm(self, frame, kind):
        """Tells the tracer how to go on from a callback at frame, so that
        the next callback comes where the intent may be reached."""
        core = self.core
        intent = self.intent
        if intent.kind == 'continue':
            core.continue_run()
            if self.need_tracing() and not self.program_done:
                self.arm()
            return
        if intent.kind in ('pause', 'entry'):
            core.stop()
            return
        skip = kind == 'line' and frame.f_back is not None and \
            (self.is_own(frame) or not self.is_user(frame))
        if intent.kind == 'into':
            if skip:
                core.step_out()
            else:
                core.step_into()
            return
        target = intent.frame
        if frame is target and kind != 'return':
            if intent.kind == 'out':
                core.step_out()
            else:
                core.step_over()
        elif frame is not target and _chain_contains(frame, target):
            core.step_out()
        elif skip:
            core.step_out()
        else:
            core.step_into()

    def arm_outside(self):
        """As rearm, from outside a tracer callback (a pause taken between
        two bytecodes): the next event decides."""
        if self.intent.kind == 'continue':
            self.core.continue_run()
            if self.need_tracing():
                self.arm()
            return
        self.core.stop()
        self.arm()

    # ---- frames ----

    def is_own(self, frame):
        filename = frame.f_code.co_filename
        return filename.startswith(OWN_DIR) and os.path.dirname(os.path.abspath(filename)) == OWN_DIR

    def is_internal(self, frame):
        """Is frame the debugger's, or called by the debugger's code (a
        frame of ours between it and the program's bottom frame)?"""
        while frame is not None:
            if self.is_own(frame):
                return True
            if self.is_bottom(frame):
                return False
            frame = frame.f_back
        return False

    def is_bottom(self, frame):
        if self.main_code is not None:
            return frame.f_code is self.main_code
        return frame.f_back is None

    def is_user(self, frame):
        if not self.justmycode:
            return not self.is_own(frame)
        filename = frame.f_code.co_filename
        known = self.user_cache.get(filename)
        if known is None:
            known = self.user_cache[filename] = self._user_file(filename)
        return known

    def _user_file(self, filename):
        if filename.startswith('<'):
            return True
        path = os.path.abspath(filename)
        if os.path.dirname(path) == OWN_DIR:
            return False
        if self.main_file and path == self.main_file:
            return True
        for root in self.library_roots:
            if path.startswith(root):
                return False
        return True

    def collect_frames(self, top):
        frames = []
        frame = top
        while frame is not None:
            if not self.is_own(frame):
                frames.append((frame, None))
            if self.main_code is not None and frame.f_code is self.main_code:
                break
            frame = frame.f_back
        return frames

    def frame_line(self, frame, line):
        if line is not None:
            return line
        return logic.addr_to_line(frame.f_code, frame.f_lasti)

    # ---- a stop ----

    def stop_at(self, top, reason, callback_frame, hit_ids=(), exception=None, returning=None,
                frames=None, live=True):
        """Reports a stop and serves requests until the client resumes.
        A pause is taken only while it is still wanted: the client may have
        resumed from a frozen pause (on the reader thread) since the caller
        looked; then nothing stops and False is returned."""
        state = StopState(frames if frames is not None else self.collect_frames(top), reason, 1)
        state.callback_frame = callback_frame
        state.exception = exception
        state.returning = returning
        state.live = live
        with self.lock:
            # Deciding, taking the state and resetting the intent happen
            # under one lock: a resume from the reader comes before all of
            # it (and is obeyed) or after all of it (and ends this stop).
            if reason == 'pause' and not hit_ids and not (
                    self.state == 'frozen' or (self.pause_requested and self.state == 'running')):
                return False
            adopted = self.state == 'frozen' and reason == 'pause'
            if adopted:
                # The client already shows this pause: keep its frame and
                # variable references.
                old = self.stop_state
                state.refs, state.next_ref, state.frames = old.refs, old.next_ref, old.frames
            self.pause_requested = False
            self.stop_state = state
            self.state = 'stopped'
            self.resume = False
            self.intent = Intent('continue')
        if not adopted:
            try:
                self.poll_imports()
            except Exception:
                _log('module poll failed:\n' + traceback.format_exc())
            self.drain_output()
            description = None
            if exception is not None:
                description = self.exception_description(exception[0], exception[1])
            self.send_stopped(reason, hit_ids, description)
        self.in_stop = True
        try:
            self.stop_loop()
        finally:
            self.in_stop = False
            with self.lock:
                self.stop_state = None
                if self.state == 'stopped':
                    self.state = 'running'
        return True

    def send_stopped(self, reason, hit_ids=(), description=None):
        body = {'reason': reason, 'threadId': 1, 'allThreadsStopped': False,
                'preserveFocusHint': False}
        if hit_ids:
            body['hitBreakpointIds'] = list(hit_ids)
        if description:
            body['description'] = description
            body['text'] = description
        self.send_event('stopped', body)

    def stop_loop(self):
        while True:
            with self.lock:
                while not self.tasks and not self.resume:
                    self.wake.wait()
                if self.resume and not self.tasks:
                    self.resume = False
                    return
                task, payload = self.tasks.popleft()
            if task == 'sync':
                self.sync_core()
            elif task == 'request':
                self.run_request(payload, payload.get('arguments') or {})
                if payload['command'] in RUN_REQUESTS:
                    with self.lock:
                        if self.resume:
                            self.resume = False
                            return
            with self.lock:
                if self.resume:
                    self.resume = False
                    return

    # ---- run control (traced thread while stopped, reader while frozen) ----

    def _resume(self, request, intent):
        with self.lock:
            state = self.stop_state
            self.intent = intent
            if self.state == 'frozen':
                self.state = 'running'
                self.stop_state = None
                self.pause_requested = False
                if intent.kind != 'continue':
                    self.rearm_needed = True    # the traced thread re-arms when it wakes
            else:
                self.resume = True
            self.wake.notify_all()
        self.respond(request, {'allThreadsContinued': True} if request['command'] == 'continue'
                     else None)
        if state is not None and not state.live:
            return False
        self.send_event('continued', {'threadId': 1, 'allThreadsContinued': True})
        if self.state == 'running' and intent.kind != 'continue':
            self.kick()
        return False

    def _top_frame(self):
        state = self.stop_state
        if state is None or not state.frames:
            raise RequestError('No frame to step from')
        return state.frames[0][0]

    def req_continue(self, request, args):
        return self._resume(request, Intent('continue'))

    def req_next(self, request, args):
        return self._resume(request, Intent('over', self._top_frame()))

    def req_stepIn(self, request, args):
        self._top_frame()
        return self._resume(request, Intent('into'))

    def req_stepOut(self, request, args):
        return self._resume(request, Intent('out', self._top_frame()))

    # ---- inspection ----

    def _state(self):
        state = self.stop_state
        if state is None:
            raise RequestError('The program is not stopped')
        return state

    def _check_thread(self, args):
        thread_id = args.get('threadId')
        if thread_id is None:
            raise RequestError("Missing argument 'threadId'")
        if thread_id != 1:
            raise RequestError('Thread %r is running: only the traced thread stops' % (thread_id,))

    def req_stackTrace(self, request, args):
        self._check_thread(args)
        state = self._state()
        start = args.get('startFrame') or 0
        levels = args.get('levels') or 0
        if not isinstance(start, (int, long)) or not isinstance(levels, (int, long)) or start < 0:
            raise RequestError("'startFrame' and 'levels' must be non-negative numbers")
        frames = state.frames
        chosen = frames[start:start + levels] if levels > 0 else frames[start:]
        result = []
        for frame, line in chosen:
            ref = self._frame_ref(state, frame, line)
            name = frame.f_code.co_name
            body = {'id': ref, 'name': name,
                    'line': self.frame_line(frame, line) if self.lines_from_1
                    else self.frame_line(frame, line) - 1,
                    'column': 1 if self.columns_from_1 else 0,
                    'source': self.source_body(frame.f_code.co_filename, frame.f_globals)}
            if self.justmycode and not self.is_user(frame):
                body['presentationHint'] = 'subtle'
            result.append(body)
        return {'stackFrames': result, 'totalFrames': len(frames)}

    def _frame_ref(self, state, frame, line):
        for ref, item in state.refs.items():
            if item[0] == 'frame' and item[1] is frame:
                return ref
        return state.ref(('frame', frame, line))

    def _frame(self, args, key='frameId', required=True):
        state = self._state()
        frame_id = args.get(key)
        if frame_id is None:
            if required:
                raise RequestError("Missing argument '%s'" % key)
            return state.frames[0][0] if state.frames else None
        item = state.refs.get(frame_id) if isinstance(frame_id, (int, long)) else None
        if item is None or item[0] != 'frame':
            raise RequestError('Unknown frame id %r' % (frame_id,))
        return item[1]

    def source_body(self, filename, module_globals=None):
        path = os.path.abspath(filename) if not filename.startswith('<') else filename
        if os.path.isfile(path):
            local = self.mapper.to_local(path)
            return {'name': os.path.basename(local), 'path': local}
        ref = self.source_ref_by_name.get(filename)
        if ref is None:
            ref = len(self.source_refs) + 1
            self.source_refs[ref] = (filename, module_globals)
            self.source_ref_by_name[filename] = ref
        return {'name': filename, 'sourceReference': ref, 'presentationHint': 'deemphasize'}

    def req_scopes(self, request, args):
        frame = self._frame(args)
        state = self._state()
        scopes = []
        local_ref = state.ref(('scope', frame, 'locals'))
        scopes.append({'name': 'Locals', 'variablesReference': local_ref, 'expensive': False,
                       'presentationHint': 'locals'})
        scopes.append({'name': 'Globals', 'variablesReference': state.ref(('scope', frame, 'globals')),
                       'expensive': False})
        return {'scopes': scopes}

    def variable_body(self, state, name, value, evaluate_name):
        body = {'name': name, 'value': reprs.safe_repr(value), 'type': reprs.type_name(value),
                'variablesReference': 0}
        if evaluate_name:
            body['evaluateName'] = evaluate_name
        if reprs.has_children(value):
            body['variablesReference'] = state.ref(('value', value, evaluate_name))
            count = reprs.indexed_length(value)
            if count:
                body['indexedVariables'] = count
        return body

    def req_variables(self, request, args):
        state = self._state()
        ref = args.get('variablesReference')
        if ref is None:
            raise RequestError("Missing argument 'variablesReference'")
        item = state.refs.get(ref) if isinstance(ref, (int, long)) else None
        if item is None or item[0] not in ('scope', 'value'):
            raise RequestError('Unknown variables reference %r' % (ref,))
        start = args.get('start') or 0
        count = args.get('count') or None
        which = args.get('filter')
        result = []
        if item[0] == 'scope':
            frame, scope = item[1], item[2]
            mapping = frame.f_locals if scope == 'locals' else frame.f_globals
            if scope == 'locals' and state.returning is not None and frame is state.frames[0][0]:
                name, value = state.returning
                result.append(self.variable_body(state, '(return) %s' % name, value, None))
            names = sorted(mapping.keys(), key=lambda k: (str(k).startswith('__'), str(k)))
            for name in names:
                if scope == 'globals' and name == '__builtins__':
                    continue
                result.append(self.variable_body(state, str(name), mapping[name],
                                                 name if isinstance(name, str) else None))
            if count:
                result = result[start:start + count]
            return {'variables': result}
        value, evaluate_name = item[1], item[2]
        if which != 'indexed':
            for name, child, child_name in reprs.named_children(value, evaluate_name):
                result.append(self.variable_body(state, name, child, child_name))
        if which != 'named':
            limit = count
            if limit is None and which is None:
                limit = reprs.UNPAGED_LIMIT
            for name, child, child_name, key in reprs.indexed_children(value, evaluate_name,
                                                                      start, limit):
                result.append(self.variable_body(state, name, child, child_name))
        return {'variables': result}

    def _eval_frame(self, args):
        state = self._state()
        frame = self._frame(args, required=False)
        if frame is None:
            raise RequestError('No frame to evaluate in')
        return state, frame

    def evaluate_in(self, frame, expression, allow_statements):
        """The value of expression in frame; statements run too when allowed
        (value None).  Changed locals are written back to the frame."""
        global_ns = frame.f_globals
        local_ns = frame.f_locals
        try:
            try:
                code = compile(expression, '<debug>', 'eval')
            except SyntaxError:
                if not allow_statements:
                    raise
                code = compile(expression + '\n', '<debug>', 'exec')
                exec code in global_ns, local_ns
                return None, False
            return eval(code, global_ns, local_ns), True
        finally:
            if local_ns is not global_ns:
                try:
                    self.core.locals_to_fast(frame)
                except (TypeError, SystemError):
                    pass

    def req_evaluate(self, request, args):
        expression = args.get('expression')
        if not isinstance(expression, basestring):
            raise RequestError("Missing argument 'expression' in request 'evaluate'")
        state, frame = self._eval_frame(args)
        context = args.get('context') or 'repl'
        capture = _Capture(self) if context == 'repl' else None
        try:
            if capture is not None:
                capture.start()
            try:
                value, is_value = self.evaluate_in(frame, _str(expression).strip() if context != 'repl'
                                                   else _str(expression), context == 'repl')
            except BaseException:
                raise RequestError(reprs._error_text())
        finally:
            if capture is not None:
                capture.stop()
        if not is_value:
            return {'result': '', 'variablesReference': 0}
        body = self.variable_body(state, '', value, _str(expression).strip())
        result = {'result': reprs.safe_repr(value, 65536 if context == 'repl' else reprs.MAX_REPR),
                  'type': body['type'], 'variablesReference': body['variablesReference']}
        if 'indexedVariables' in body:
            result['indexedVariables'] = body['indexedVariables']
        return result

    def req_setVariable(self, request, args):
        state = self._state()
        ref = args.get('variablesReference')
        name = args.get('name')
        text = args.get('value')
        if not isinstance(name, basestring) or not isinstance(text, basestring):
            raise RequestError("Missing argument 'name' or 'value' in request 'setVariable'")
        item = state.refs.get(ref) if isinstance(ref, (int, long)) else None
        if item is None or item[0] not in ('scope', 'value'):
            raise RequestError('Unknown variables reference %r' % (ref,))
        name = _str(name)
        frame = state.frames[0][0]
        if item[0] == 'scope':
            frame = item[1]
        try:
            value = self.evaluate_in(frame, _str(text), False)[0]
        except BaseException:
            raise RequestError(reprs._error_text())
        if item[0] == 'scope':
            frame, scope = item[1], item[2]
            if scope == 'locals':
                local_ns = frame.f_locals
                local_ns[name] = value
                if local_ns is not frame.f_globals:
                    self.core.locals_to_fast(frame)
            else:
                frame.f_globals[name] = value
        else:
            target = item[1]
            try:
                if isinstance(target, (list, tuple)):
                    target[int(name)] = value
                elif isinstance(target, dict):
                    keys = [k for k in target.keys() if reprs.safe_repr(k, 200) == name]
                    if not keys:
                        raise RequestError('No key %s in the dictionary' % name)
                    target[keys[0]] = value
                else:
                    setattr(target, name, value)
            except RequestError:
                raise
            except BaseException:
                raise RequestError(reprs._error_text())
        body = self.variable_body(state, name, value, None)
        return {'value': body['value'], 'type': body['type'],
                'variablesReference': body['variablesReference']}

    def req_setExpression(self, request, args):
        expression = args.get('expression')
        text = args.get('value')
        if not isinstance(expression, basestring) or not isinstance(text, basestring):
            raise RequestError("Missing argument 'expression' or 'value' in request 'setExpression'")
        state, frame = self._eval_frame(args)
        try:
            value = self.evaluate_in(frame, _str(text), False)[0]
            global_ns, local_ns = frame.f_globals, frame.f_locals
            holder = '__stepdap_value__'
            local_ns[holder] = value
            try:
                exec compile('%s = %s\n' % (_str(expression), holder), '<debug>', 'exec') \
                    in global_ns, local_ns
            finally:
                local_ns.pop(holder, None)
                if local_ns is not global_ns:
                    self.core.locals_to_fast(frame)
        except BaseException:
            raise RequestError(reprs._error_text())
        body = self.variable_body(state, '', value, _str(expression))
        return {'value': body['value'], 'type': body['type'],
                'variablesReference': body['variablesReference']}

    def req_completions(self, request, args):
        text = args.get('text')
        if not isinstance(text, basestring):
            raise RequestError("Missing argument 'text' in request 'completions'")
        text = _str(text)
        column = args.get('column')
        if not isinstance(column, (int, long)):
            column = len(text) + (1 if self.columns_from_1 else 0)
        cursor = column - (1 if self.columns_from_1 else 0)
        before = text[:max(0, cursor)]
        word = re.search(r'[\w.]*$', before).group(0)
        state, frame = self._eval_frame(args)
        if '.' in word:
            base, _, prefix = word.rpartition('.')
            try:
                value = self.evaluate_in(frame, base, False)[0]
                names = dir(value)
            except BaseException:
                names = []
        else:
            prefix = word
            names = set(frame.f_locals) | set(frame.f_globals) | set(dir(__builtin__)) | \
                set(keyword.kwlist)
        targets = []
        for name in sorted(set(n for n in names if isinstance(n, str) and n.startswith(prefix))):
            if name.startswith('__') and not prefix.startswith('__'):
                continue
            targets.append({'label': name, 'text': name, 'type': 'property' if '.' in word else
                            ('keyword' if keyword.iskeyword(name) else 'variable'),
                            'start': cursor - len(prefix) + (1 if self.columns_from_1 else 0),
                            'length': len(prefix)})
        return {'targets': targets}

    def exception_description(self, exc_type, value):
        name = getattr(exc_type, '__name__', str(exc_type))
        text = reprs.safe_str(_normalized(exc_type, value), 4096)
        return '%s: %s' % (name, text) if text else name

    def req_exceptionInfo(self, request, args):
        self._check_thread(args)
        state = self._state()
        if state.exception is None:
            raise RequestError('The program is not stopped at an exception')
        exc_type, value, tb, mode = state.exception
        value = _normalized(exc_type, value)
        name = getattr(exc_type, '__name__', str(exc_type))
        module = getattr(exc_type, '__module__', None)
        full = name if module in (None, 'exceptions', '__builtin__') else '%s.%s' % (module, name)
        message = reprs.safe_str(value, 4096)
        if state.live:
            entries = [(f.f_code.co_filename, self.frame_line(f, line), f.f_code.co_name, None)
                       for f, line in reversed(state.frames)]
            entries = [(fn, ln, nm, linecache.getline(fn, ln).strip() or None)
                       for fn, ln, nm, _ in entries]
            stack = 'Traceback (most recent call last):\n' + ''.join(traceback.format_list(entries))
        else:
            stack = 'Traceback (most recent call last):\n' + ''.join(
                traceback.format_tb(tb))
        try:
            stack += ''.join(traceback.format_exception_only(exc_type, value))
        except BaseException:
            stack += '%s\n' % name
        return {'exceptionId': full, 'description': message or name,
                'breakMode': mode, 'details': {'message': message, 'typeName': name,
                                               'fullTypeName': full, 'stackTrace': stack}}

    # ---- sources and modules ----

    def req_source(self, request, args):
        ref = args.get('sourceReference')
        source = args.get('source') or {}
        if not ref and isinstance(source, dict):
            ref = source.get('sourceReference')
        if ref:
            entry = self.source_refs.get(ref)
            if entry is None:
                raise RequestError('Unknown source reference %r' % (ref,))
            filename, module_globals = entry
            lines = linecache.getlines(filename, module_globals) if module_globals else \
                linecache.getlines(filename)
            if lines:
                return {'content': ''.join(lines), 'mimeType': 'text/x-python'}
            return {'content': self.pseudo_source(filename), 'mimeType': 'text/plain'}
        path = source.get('path') if isinstance(source, dict) else None
        if not isinstance(path, basestring):
            raise RequestError("Missing argument 'sourceReference' or 'source.path' in request 'source'")
        path = _str(self.mapper.to_remote(_str(path)))
        try:
            with open(path) as stream:
                return {'content': stream.read().decode('utf-8', 'replace')}
        except IOError as e:
            raise RequestError('Cannot read %s: %s' % (path, e.strerror))

    def pseudo_source(self, filename):
        """For code without source text: one comment line per line of code,
        with the operations compiled from it, so that line numbers match."""
        codes = []
        state = self.stop_state
        if state is not None:
            for frame, line in state.frames:
                if frame.f_code.co_filename == filename:
                    codes.append(frame.f_code)
        if not codes:
            return '# The source of %s is not available.\n' % filename
        text = {}
        for code in codes:
            for each in logic.iter_code(code):
                starts = logic.line_starts(each)
                bytecode = each.co_code
                for index, (addr, line) in enumerate(starts):
                    end = starts[index + 1][0] if index + 1 < len(starts) else len(bytecode)
                    names = []
                    i = addr
                    while i < end:
                        op = ord(bytecode[i])
                        names.append(opcode.opname[op])
                        i += 3 if op >= opcode.HAVE_ARGUMENT else 1
                    text.setdefault(line, ' '.join(names))
        last = max(text)
        lines = ['# %s has no source: the operations of each line' % filename] + \
            ['' for _ in range(last)]
        for line, ops in text.items():
            if line >= 1:
                lines[line - 1] = '# %s' % ops if line > 1 else lines[0] + ' | ' + ops
        return '\n'.join(lines[:last]) + '\n'

    def _module_entries(self):
        entries = []
        for name, module in sorted(sys.modules.items()):
            filename = getattr(module, '__file__', None) if module is not None else None
            if isinstance(filename, str):
                entries.append((name, self.mapper.to_local(os.path.abspath(logic.source_file(filename)))))
        return entries

    def req_modules(self, request, args):
        entries = self._module_entries()
        start = args.get('startModule') or 0
        count = args.get('moduleCount') or 0
        chosen = entries[start:start + count] if count else entries[start:]
        return {'modules': [{'id': name, 'name': name, 'path': path} for name, path in chosen],
                'totalModules': len(entries)}

    def req_loadedSources(self, request, args):
        seen = set()
        sources = []
        for name, path in self._module_entries():
            if path not in seen:
                seen.add(path)
                sources.append({'name': os.path.basename(path), 'path': path})
        return {'sources': sources}

    # ---- ending ----

    def detach(self):
        """The client left an attached program: it runs on untraced, and
        another client may attach."""
        with self.lock:
            self.channel = None
            self.initialize_seen = False
            self.configured = False
            self.line_bps = {}
            self.function_bps = []
            self.bps_by_id = {}
            self.raised = False
            self.uncaught = False
            self.exception_options = []
            self.always = self.never = ()
            self.intent = Intent('continue')
            self.pause_requested = False
            self.core_dirty = True
            if self.state == 'frozen':
                self.state = 'running'
                self.stop_state = None
            elif self.state == 'stopped':
                self.resume = True
                self.tasks.append(('sync', None))
            self.wake.notify_all()
        self.kick()
        self.gone_event.set()

    def terminate_process(self, code, notify):
        if notify:
            try:
                self.drain_output()
            except BaseException:
                pass
            self.send_event('terminated')
        channel = self.channel
        if channel is not None:
            channel.close()
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except BaseException:
                pass
        os._exit(code)


class _Capture(object):
    """sys.stdout and sys.stderr sent as output events while a repl
    statement runs."""

    def __init__(self, session):
        self.session = session

    def start(self):
        self.saved = sys.stdout, sys.stderr
        sys.stdout = _EventStream(self.session, 'stdout')
        sys.stderr = _EventStream(self.session, 'stderr')

    def stop(self):
        streams = sys.stdout, sys.stderr
        sys.stdout, sys.stderr = self.saved
        for stream in streams:
            stream.flush()


class _EventStream(object):
    softspace = 0

    def __init__(self, session, category):
        self.session = session
        self.category = category
        self.pieces = []

    def write(self, text):
        if isinstance(text, unicode):
            text = text.encode('utf-8', 'replace')
        if text:
            self.pieces.append(text)
            if text.endswith('\n') and sum(len(p) for p in self.pieces) > 8192:
                self.flush()

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        if self.pieces:
            text = ''.join(self.pieces)
            del self.pieces[:]
            self.session.output(self.category, text)

    def isatty(self):
        return False


def _host_path(name):
    """A file name the tracer reports, as this host spells it: the Windows
    build reads the host file system as drive C: with backslashes."""
    if len(name) > 2 and name[1:3] == ':\\' and os.sep == '/':
        return name[2:].replace('\\', '/')
    return name


def _str(value):
    if isinstance(value, unicode):
        return value.encode('utf-8')
    return value


def _matches(exc_type, classes):
    try:
        return isinstance(exc_type, (type, types.ClassType)) and issubclass(exc_type, classes)
    except TypeError:
        return False


def _name_matches(exc_type, names):
    """Is exc_type, or one of its bases, called by one of names (bare or
    with its module)?"""
    try:
        classes = exc_type.__mro__ if isinstance(exc_type, type) else (exc_type,)
    except AttributeError:
        return False
    for cls in classes:
        name = getattr(cls, '__name__', None)
        module = getattr(cls, '__module__', None)
        if name in names or ('%s.%s' % (module, name)) in names:
            return True
    return False


def _exception_class(name):
    if '.' not in name:
        value = getattr(__builtin__, name, None)
        if value is None:
            main = sys.modules.get('__main__')
            value = getattr(main, name, None)
    else:
        module_name, _, attr = name.rpartition('.')
        module = sys.modules.get(module_name)
        value = getattr(module, attr, None) if module is not None else None
    if isinstance(value, (type, types.ClassType)) and issubclass(value, BaseException):
        return value
    return None


def _main_thread_ident():
    main = getattr(threading, '_MainThread', None)
    for item in threading.enumerate():
        if isinstance(item, main):
            return item.ident
    return thread.get_ident()


def _is_own_thread(name):
    return bool(name) and name.startswith('stepdap.')


def _library_roots():
    roots = set()
    for prefix in (sys.prefix, sys.exec_prefix, getattr(sys, 'real_prefix', None)):
        if prefix:
            roots.add(os.path.join(os.path.abspath(prefix), 'lib', 'python%d.%d' % sys.version_info[:2]))
    roots.add(os.path.dirname(os.path.abspath(os.__file__)))
    for entry in sys.path:
        if entry and ('site-packages' in entry or 'dist-packages' in entry):
            roots.add(os.path.abspath(entry))
    return sorted(root.rstrip(os.sep) + os.sep for root in roots)


# ---- running the program ----

def _run_methods():
    """Methods of Session that start, run and end the program; kept apart
    from the request handlers above."""

    def wait_configured(self):
        """Serves the tracer work on this (the traced) thread until the client
        has sent configurationDone (and, when launching, launch)."""
        while True:
            self.in_service = True
            try:
                with self.lock:
                    while not self.tasks and not self._configured_enough() and \
                            not self.gone_event.is_set():
                        self.wake.wait()
                    if not self.tasks:
                        return self._configured_enough()
                    task, payload = self.tasks.popleft()
            finally:
                self.in_service = False
            if task == 'sync':
                self.sync_core()
            elif task == 'request':
                self.fail(payload, "'%s' needs a stopped program; the program is not running"
                          % payload['command'])

    def _configured_enough(self):
        return self.configured and (self.mode != 'launch' or self.launch_config is not None)

    def run_program(self):
        """Runs the launched program as __main__ under the tracer; returns
        its exit status."""
        config = self.launch_config
        if config['cwd']:
            os.chdir(config['cwd'])
        for key, value in config['env'].items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        path = self.main_file
        main = imp.new_module('__main__')
        main.__file__ = path
        main.__builtins__ = __builtin__
        try:
            if config.get('module'):
                loader_name, loader, code, fname = runpy._get_module_details(config['module'])
                main.__package__ = loader_name.rpartition('.')[0] or None
                main.__loader__ = loader
            else:
                main.__package__ = None
                with open(path, 'rU') as source:
                    code = compile(source.read() + '\n', path, 'exec', 0, 1)
        except BaseException:
            traceback.print_exc()
            return 1
        self.saved_main = sys.modules.get('__main__')
        sys.modules['__main__'] = main
        sys.argv = [path] + list(config['args'])
        sys.path[0] = os.path.dirname(path)
        return self.execute(code, main.__dict__, config['stopOnEntry'])

    def execute(self, code, namespace, stop_on_entry):
        self.main_code = code
        self.program_started = True
        with self.lock:
            self.state = 'running'
            if self.core_dirty:
                self.tasks.append(('sync', None))
        if self.core_dirty:
            self.sync_core()
        self.intent = Intent('entry') if stop_on_entry else Intent('continue')
        if self.intent.kind != 'continue':
            self.core.step_into()
        else:
            self.core.continue_run()
        if self.intent.kind != 'continue' or self.need_tracing():
            self.core.start_trace(NO_FRAMES, NO_FRAMES)
        status = 0
        try:
            exec code in namespace
        except SystemExit as e:
            info = sys.exc_info()
            self.core.stop_trace()
            if _exit_code(e) not in (0, None):
                self.post_mortem(info)
            status = exit_status(e.code)
        except BaseException:
            info = sys.exc_info()
            self.core.stop_trace()
            self.post_mortem(info)
            tb = info[2]
            while tb is not None and self.is_own(tb.tb_frame):
                tb = tb.tb_next
            try:
                traceback.print_exception(info[0], info[1], tb)
            except BaseException:
                pass
            status = 1
        finally:
            self.core.stop_trace()
            self.program_done = True
        return status

    def post_mortem(self, info):
        """A stop at an exception that ended the program, shown from its
        traceback, when the tracer did not stop for it already."""
        exc_type, value, tb = info
        if not self.uncaught or self.channel is None:
            return
        if self.reported_tb is not None and _tb_contains(tb, self.reported_tb) and \
                self.reported_kind == 'unhandled':
            return
        if (self.never and _matches(exc_type, self.never)) or \
                (self.never_names and _name_matches(exc_type, self.never_names)):
            return
        frames = []
        while tb is not None:
            if not self.is_own(tb.tb_frame):
                frames.append((tb.tb_frame, tb.tb_lineno))
            tb = tb.tb_next
        if not frames:
            return
        frames.reverse()
        self.reported_tb = info[2]
        self.reported_kind = 'unhandled'
        self.stop_at(frames[0][0], 'exception', None,
                     exception=(exc_type, value, info[2], 'unhandled'), frames=frames, live=False)

    def finish(self, status):
        """The program ended: its exit handlers run, its output goes out,
        then exited and terminated; the process ends when the client leaves."""
        self.exit_code = status
        try:
            shutdown = getattr(threading, '_shutdown', None)
            if shutdown is not None:
                shutdown()
        except BaseException:
            pass
        exitfunc = getattr(sys, 'exitfunc', None)
        if exitfunc is not None:
            try:
                del sys.exitfunc
            except AttributeError:
                pass
            try:
                exitfunc()
            except SystemExit:
                pass
            except BaseException:
                traceback.print_exc()
        with self.lock:
            self.state = 'exited'
        self.drain_output()
        self.send_event('exited', {'exitCode': status})
        self.send_event('terminated')
        if self.channel is not None:
            self.gone_event.wait(30)
        self.terminate_process(status, notify=False)

    return dict((name, value) for name, value in locals().items() if callable(value))


for _name, _method in _run_methods().items():
    setattr(Session, _name, _method)
del _name, _method


# ---- entry points ----

def launch_main(core_name=None):
    """The adapter on standard input and output: the editor launches it
    and it runs the program named by the launch request in this process."""
    proto_in = os.dup(0)
    proto_out = os.dup(1)
    _set_cloexec(proto_in)
    _set_cloexec(proto_out)
    log_fd = os.dup(2)
    _set_cloexec(log_fd)
    _log.stream = os.fdopen(log_fd, 'w', 0)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    core = load_core(core_name)
    session = Session(core, thread.get_ident(), 'launch')
    session.channel = Channel(read_fd=proto_in, write_fd=proto_out)
    session.pump = OutputPump(session.output)
    session.init_core()
    reader = threading.Thread(target=session.serve, args=(session.channel,), name='stepdap.reader')
    reader.daemon = True
    reader.start()
    if not session.wait_configured():
        session.terminate_process(0, notify=False)
    status = session.run_program()
    session.finish(status)


class Listener(object):
    """Accepts clients on a socket, one at a time."""

    def __init__(self, session, host, port):
        self.session = session
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(4)
        _set_cloexec(self.sock.fileno())
        self.address = self.sock.getsockname()
        worker = threading.Thread(target=self.run, name='stepdap.listener')
        worker.daemon = True
        worker.start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except socket.error as e:
                if e.args and e.args[0] == errno.EINTR:
                    continue
                return
            _set_cloexec(conn.fileno())
            worker = threading.Thread(target=self.admit, args=(conn,), name='stepdap.admit')
            worker.daemon = True
            worker.start()

    def admit(self, conn):
        """Serves a new connection, or refuses it when another client is
        attached (after a moment's grace for one that is just leaving)."""
        session = self.session
        deadline = time.time() + 1.0
        while True:
            with session.lock:
                if session.channel is None:
                    channel = Channel(sock=conn)
                    session.channel = channel
                    session.gone_event.clear()
                    break
            if time.time() > deadline:
                _refuse(conn)
                return
            time.sleep(0.02)
        session.serve(channel)


def _refuse(conn):
    """A second client: its first request gets an error, then the
    connection closes."""
    channel = Channel(sock=conn)
    text = 'Another client is already attached to this program (one client at a time)'
    try:
        conn.settimeout(2.0)
        frame = channel.read_frame()
        request = {'seq': 0, 'command': ''}
        if frame is not None and frame.message is not None:
            request = frame.message
        elif frame is not None:
            request = {'seq': frame.seq, 'command': frame.command}
        channel.send({'type': 'response', 'request_seq': request.get('seq', 0), 'success': False,
                      'command': request.get('command', ''), 'message': text})
    except (socket.error, socket.timeout):
        pass
    channel.close()


def parse_address(text):
    host, colon, port = text.rpartition(':')
    if not colon:
        host = '127.0.0.1'
    try:
        port = int(port)
    except ValueError:
        raise ValueError('Bad address %r: use [HOST:]PORT' % text)
    if not 0 <= port < 65536:
        raise ValueError('Bad port %d' % port)
    return host or '127.0.0.1', port

"""stepdbg: a console debugger for Python 2.7 programs, in the manner of
pdb, driven entirely by the stepcore tracer.

    stepdbg.py [-c COMMAND]... [--commands FILE] [--exceptions MODE]
               [--windows-build] script.py [args...]

Commands are read from ~/.stepdbgrc and ./.stepdbgrc, then from -c options
and the commands file, then from standard input (with line editing,
history and completion when it is a terminal); the end of input quits.
"""
# The modules loaded are those python2.7 -m pdb has loaded when the program
# starts (and C modules): a program's import of a module not loaded yet
# runs the module's code, and stepping into the import stops in it as it
# does under pdb.  cmd, fnmatch (2.7's pdb), pkgutil, runpy and string are
# loaded for that reason only.
import __builtin__
import _ast
import cmd
import imp
import linecache
import os
import pkgutil
import pprint
import repr as reprlib
import runpy
import signal
import string
import sys
import traceback
if sys.version_info >= (2, 7):
    import fnmatch

__file__ = os.path.abspath(__file__)
# Replacing sys.modules['__main__'] with the program's module must not
# free this one (a freed module's globals become None).
_SELF = sys.modules.get(__name__)

PROMPT = '(Stepdbg) '
NO_FRAMES = 1 << 20
ALL_FRAMES = 1 << 24
EXCEPTION_MODES = {'never': 0, 'always': 1, 'unhandled': 2}
HISTORY_FILE = '.stepdbg_history'
RC_FILE = '.stepdbgrc'
HISTORY_LENGTH = 1000

# How values are shortened in stop lines, as pdb does.
_exception_repr = reprlib.Repr()
_exception_repr.maxstring = 200
safe_repr = _exception_repr.repr
short_repr = reprlib.Repr().repr

IDENT_CHARS = frozenset('abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_')

# The stepping target of the core when it never stops by stepping.
NOWHERE = object()


class Quit(BaseException):
    """Raised into the program to end it when the user quits."""


class UsageError(Exception):
    """A script or option the debugger cannot start with."""


def own_file(filename, cache={}):
    """Is filename the debugger's own source (or compiled) file?"""
    mine = cache.get(filename)
    if mine is None:
        base = os.path.abspath(filename)
        if base.endswith(('.pyc', '.pyo')):
            base = base[:-1]
        mine = cache[filename] = base == __file__
    return mine


def canonic(filename):
    """The name shown for a code object's file: pseudo names such as
    <string> as they are, others absolute."""
    if filename.startswith('<') and filename.endswith('>'):
        return filename
    return os.path.abspath(filename)


def exception_text(exc_type, value):
    """'Name: message', the last line of a traceback, on one line."""
    if isinstance(value, SyntaxError) and value.msg:
        return '%s: %s' % (exc_type.__name__, value.msg)
    return ''.join(traceback.format_exception_only(exc_type, value)).strip().splitlines()[-1]


def first_line(code):
    """The line of the first line event of code: its first instruction's,
    from the line number table (pairs of address and line increments)."""
    table = code.co_lnotab
    lineno = code.co_firstlineno
    for position in range(0, len(table) - 1, 2):
        if ord(table[position]):
            break
        lineno += ord(table[position + 1])
    return lineno


def code_of(value):
    """The code object behind a function or method, or None."""
    value = getattr(value, 'im_func', value)
    code = getattr(value, 'func_code', None)
    return code if hasattr(code, 'co_filename') else None


def body_line(node):
    """The line of the first statement of a def's body that makes code:
    not its docstring nor a global statement."""
    body = list(node.body)
    if body and isinstance(body[0], _ast.Expr) and isinstance(body[0].value, _ast.Str):
        body = body[1:]
    while body and isinstance(body[0], _ast.Global):
        body = body[1:]
    return body[0].lineno if body else node.lineno


def find_def(filename, names):
    """The first body line of the def named by names (a class or function
    path) in a source file, or None.  Defs are looked for in the
    statements of the module or class, also inside if/try/loop/with blocks."""
    try:
        with open(filename, 'rU') as source:
            tree = compile(source.read(), filename, 'exec', _ast.PyCF_ONLY_AST)
    except (IOError, SyntaxError, TypeError, ValueError):
        return None
    node = tree
    for position, name in enumerate(names):
        found = None
        pending = list(node.body)
        while pending and found is None:
            stmt = pending.pop(0)
            if isinstance(stmt, (_ast.FunctionDef, _ast.ClassDef)):
                if stmt.name == name:
                    found = stmt
                continue
            for field in ('body', 'orelse', 'finalbody'):
                pending.extend(getattr(stmt, field, None) or [])
            for handler in getattr(stmt, 'handlers', None) or []:
                pending.extend(handler.body)
        if found is None:
            return None
        node = found
    if not isinstance(node, _ast.FunctionDef):
        return None
    return body_line(node)


def module_source(dotted):
    """The source file of a module named by a dotted name, whether it is
    loaded or only findable along sys.path; None when there is none."""
    module = sys.modules.get(dotted)
    filename = getattr(module, '__file__', None) if module is not None else None
    if filename is None:
        path = None
        for part in dotted.split('.'):
            try:
                handle, filename, description = imp.find_module(part, path)
            except (ImportError, TypeError, ValueError):
                return None
            if handle is not None:
                handle.close()
            if description[2] == imp.PKG_DIRECTORY:
                path = [filename]
                filename = os.path.join(filename, '__init__.py')
            else:
                path = []
    if not filename:
        return None
    if filename.endswith(('.pyc', '.pyo')):
        filename = filename[:-1]
    if not filename.endswith('.py') or not os.path.exists(filename):
        return None
    return os.path.abspath(filename)


class Output(object):
    """The debugger's standard output: a file of its own on the process's
    standard output, so that it still works when the program closes or
    replaces sys.stdout.  The program's buffered output is flushed before
    each write so that the two keep their order."""

    def __init__(self):
        self.program_stdout = sys.stdout
        try:
            self.file = os.fdopen(os.dup(sys.stdout.fileno()), 'w')
        except (AttributeError, IOError, OSError, ValueError):
            self.file = sys.stdout
        self.softspace = 0

    def sync(self):
        for stream in (sys.stdout, self.program_stdout):
            if stream is not self and stream is not self.file:
                try:
                    stream.flush()
                except Exception:
                    pass

    def write(self, text):
        self.sync()
        try:
            self.file.write(text)
            self.file.flush()
        except (IOError, ValueError):
            pass

    def flush(self):
        try:
            self.file.flush()
        except (IOError, ValueError):
            pass

    def fileno(self):
        return self.file.fileno()

    def isatty(self):
        return stream_is_tty(self.file)


class Breakpoint(object):
    """What the debugger knows of one breakpoint of the core, kept up to
    date from the change reports."""

    def __init__(self, number, filename, lineno, temporary, cond):
        self.number = number
        self.filename = filename
        self.lineno = lineno
        self.temporary = temporary
        self.cond = cond
        self.enabled = True
        self.ignore = 0
        self.hits = 0


class PendingBreak(object):
    """A breakpoint on a function of a module that cannot be found yet; it
    is set when the module is imported."""

    def __init__(self, name, temporary, cond):
        self.name = name
        self.temporary = temporary
        self.cond = cond


class Resume(object):
    """A step the core cannot take in one go: next, until or return in a
    frame F other than the stopped one.  The core is stepped out frame by
    frame towards F; stops on the way are not shown."""

    def __init__(self, kind, frame, lineno=None):
        self.kind = kind
        self.frame = frame
        self.lineno = lineno


class Debugger(object):
    def __init__(self, tracer, commands=(), stdin=None, stdout=None, exception_mode=2,
                 rc_commands=(), interactive=None):
        self.tracer = tracer
        self.queue = [(line, False) for line in rc_commands] + [(line, True) for line in commands]
        self.stdin = stdin if stdin is not None else sys.stdin
        # Our own standard input for when the program closes sys.stdin.
        try:
            self.spare_stdin = os.fdopen(os.dup(self.stdin.fileno()), 'r')
        except (AttributeError, IOError, OSError, ValueError):
            self.spare_stdin = None
        self.out = stdout if stdout is not None else Output()
        self.exception_mode = exception_mode
        # Whether continue with no breakpoint switches tracing off (exception
        # stops are then lost until a breakpoint is set or Ctrl-C is pressed).
        self.optimize_nobps = 0
        if interactive is None:
            interactive = stream_is_tty(self.stdin)
        self.readline = load_readline() if interactive else None
        self.history_mark = None
        self.breaks = {}
        # The highest breakpoint number given so far: lower numbers not in
        # breaks were deleted.
        self.last_number = 0
        self.pending_breaks = []
        # Breakpoint number -> (command lines, silent, prompt after them).
        self.bp_commands = {}
        self.always = []
        # As pdb, no stop on the program's own exit (stepping still stops).
        self.never = [SystemExit]
        self.aliases = {}
        self.displays = {}
        self.lastcmd = ''
        self.main_file = None
        self.main_code = None
        self.completions = []
        # The stop being shown.
        self.stack = []
        self.index = 0
        self.stop_kind = None
        self.stop_frame = None
        self.return_value = None
        self.exc_info = None
        self.last_list = None
        # The stepping target given to the core (mirrored to tell stepping
        # stops from breakpoint and exception stops), and a step under way.
        self.core_target = None
        self.resume = None
        # The innermost traceback entry of the last exception stopped at:
        # its later events while it unwinds are not stops again.
        self.seen_exception = None
        # Ctrl-C handling.
        self.in_callback = False
        self.at_stop = False
        self.commanding = False
        self.interrupt_requested = False
        self.running = False
        self.quitting = False
        # Set while the debugger's own code runs outside a stop (the import
        # callback): its events are not the program's.
        self.busy = False

    # ---- output ----

    def say(self, text=''):
        self.out.write(text + '\n')

    def error(self, text):
        self.say('*** ' + text)

    def frame_line(self, frame, lineno, current):
        text = '%s(%r)%s()' % (canonic(frame.f_code.co_filename), lineno,
                               frame.f_code.co_name or '<lambda>')
        if self.stop_kind == 'return' and frame is self.stop_frame:
            text += '->' + short_repr(self.return_value)
        return ('> ' if current else '  ') + text

    def print_entry(self, position):
        frame, lineno = self.stack[position]
        self.say(self.frame_line(frame, lineno, position == self.index))
        line = linecache.getline(frame.f_code.co_filename, lineno, frame.f_globals)
        if line:
            self.say('-> ' + line.strip())

    # ---- run control: the core's stepping state, mirrored ----

    def core_step_into(self):
        self.tracer.step_into()
        self.core_target = None

    def core_step_over(self, frame):
        """Step over in frame, the frame of the running callback."""
        self.tracer.step_over()
        self.core_target = frame

    def core_step_out(self, frame):
        """Step out of frame, the frame of the running callback."""
        self.tracer.step_out()
        self.core_target = frame.f_back

    def core_return(self, frame):
        """pdb's return in frame, the frame of the running callback.  The
        core's step out from the bottom frame (the script's module frame)
        stops at its next line: that frame is stepped over, line after
        unshown line, to its return instead."""
        if self.tracer.is_botframe(frame):
            self.core_step_over(frame)
            self.resume = Resume('return', frame)
        else:
            self.core_step_out(frame)
            self.resume = None

    def core_continue(self):
        self.tracer.continue_run()
        self.core_target = NOWHERE

    def core_stop(self):
        self.tracer.stop()
        self.core_target = None

    def stepping_stops(self, frame):
        """Would the core's stepping state alone stop at an event of frame?"""
        target = self.core_target
        if target is NOWHERE:
            return False
        if target is None or target is frame:
            return True
        f = frame
        while f is not None and f is not target:
            if self.tracer.is_botframe(f):
                return True
            f = f.f_back
        return False

    @staticmethod
    def below(frame, target):
        """Is target an outer frame of frame?"""
        f = frame.f_back
        while f is not None:
            if f is target:
                return True
            f = f.f_back
        return False

    # ---- callbacks of the core ----

    def line_cb(self, frame, changed):
        self.callback('line', frame, changed, None)

    def return_cb(self, frame, changed):
        self.callback('return', frame, changed, None)

    def exception_cb(self, frame, exc_info, changed):
        self.callback('exception', frame, changed, exc_info)

    def quit_cb(self):
        pass

    def idle_cb(self):
        pass

    def import_cb(self, module):
        self.busy = True
        try:
            self.set_pending_breaks(getattr(module, '__name__', None))
        finally:
            self.busy = False

    def callback(self, kind, frame, changed, exc_info):
        self.in_callback = True
        try:
            self.event(kind, frame, changed, exc_info)
        finally:
            self.in_callback = False
            # Ctrl-C during a stop that was not shown: stop at the next event.
            if self.interrupt_requested and not self.quitting:
                self.core_stop()

    def event(self, kind, frame, changed, exc_info):
        deleted, updated = changed
        if self.busy:
            self.apply_report(changed)
            return
        if own_file(frame.f_code.co_filename):
            # The debugger's own frames: after the program, or a signal
            # handler.  Nothing to show.
            self.apply_report(changed)
            if self.interrupt_requested:
                self.core_stop()
            elif self.running:
                self.core_continue()
            return
        if self.interrupt_requested:
            self.apply_report(changed)
            return self.stop(kind, frame, exc_info, interrupted=True)
        stepping = self.stepping_stops(frame)
        resume = self.resume
        if resume is not None:
            target = resume.frame
            if self.below(frame, target):
                # A stop on the way out to the target frame.
                fired = self.fired(deleted, self.hits_here(frame, updated)) if kind == 'line' else []
                if fired:
                    self.apply_report(changed)
                    return self.stop(kind, frame, exc_info, fired=fired)
                if (kind == 'exception' and (self.tracer.get_exception_mode() == 1 or not stepping)
                        and not self.seen_unwinding(exc_info)):
                    # The core's exception policy stops here (stepping out
                    # does not stop at exceptions): one nothing will catch.
                    self.apply_report(changed)
                    return self.stop(kind, frame, exc_info, stepping=stepping)
                self.apply_report(changed)
                self.core_step_out(frame)
                return
            if frame is target and kind == 'line':
                if resume.kind == 'return' or (resume.kind == 'until' and frame.f_lineno < resume.lineno):
                    fired = self.fired(deleted, self.hits_here(frame, updated))
                    if fired:
                        self.apply_report(changed)
                        return self.stop(kind, frame, exc_info, fired=fired)
                    self.apply_report(changed)
                    if resume.kind == 'return':
                        self.core_return(frame)
                    else:
                        self.core_step_over(frame)
                    return
            if frame is target and kind == 'exception' and resume.kind == 'return':
                self.apply_report(changed)
                if self.tracer.is_botframe(frame) and self.tracer.get_exception_mode() == 1:
                    # Every exception stops.
                    return self.stop(kind, frame, exc_info, stepping=False)
                self.core_return(frame)
                return
        if kind == 'exception' and not stepping and self.seen_unwinding(exc_info):
            # The exception already stopped at unwinds through this frame:
            # the program goes on as it was told.
            self.apply_report(changed)
            return
        errors = fired = []
        if kind == 'line' and not stepping:
            hits = self.hits_here(frame, updated)
            errors = [error for bp, ignore, truth, error in hits if error is not None]
            if self.bp_commands:
                fired = self.fired(deleted, hits)
        self.apply_report(changed)
        for text in errors:
            self.error(text)
        self.stop(kind, frame, exc_info, stepping=stepping, fired=fired)

    def seen_unwinding(self, exc_info):
        """Is this exception event the last exception stopped at, unwinding?"""
        if self.seen_exception is None:
            return False
        tb = exc_info[2]
        while tb is not None and tb is not self.seen_exception:
            tb = tb.tb_next
        return tb is not None

    def apply_report(self, changed):
        deleted, updated = changed
        for number in deleted:
            bp = self.breaks.pop(number, None)
            if bp is not None:
                self.say('Deleted breakpoint %d' % number)
        for filename, lineno, number, enabled, temporary, cond, ignore, hits in updated:
            bp = self.breaks.get(number)
            if bp is not None:
                bp.enabled, bp.cond, bp.ignore, bp.hits = bool(enabled), cond, ignore, hits

    def hit_now(self, frame, updated):
        """Our breakpoints on frame's line whose hit counts the report
        raises, with the ignore count they had before."""
        filename = canonic(frame.f_code.co_filename)
        for name, lineno, number, enabled, temporary, cond, ignore, hits in updated:
            bp = self.breaks.get(number)
            if (bp is not None and lineno == frame.f_lineno and enabled and hits > bp.hits
                    and bp.filename == filename):
                yield bp, ignore, cond

    def hits_here(self, frame, updated):
        """(breakpoint, ignore count before, truth of its condition, error
        text) of each breakpoint hit here.  The core does not say what a
        condition gave, so each condition is evaluated here once more: a
        failing one stops, and the user is told why once."""
        hits = []
        for bp, ignore, cond in self.hit_now(frame, updated):
            truth, error = True, None
            if cond:
                try:
                    truth = bool(eval(cond, frame.f_globals, frame.f_locals))
                except Exception:
                    error = ('Error in condition of breakpoint %d (%s): %s'
                             % (bp.number, cond, exception_text(*sys.exc_info()[:2])))
            hits.append((bp, ignore, truth, error))
        return hits

    def fired(self, deleted, hits):
        """The numbers of the breakpoints that stop at this line event, as
        the core decided while counting them (a temporary one fired; one
        was hit without consuming its ignore count, and its condition holds
        or fails), lowest first."""
        numbers = set(number for number in deleted if number in self.breaks)
        for bp, ignore, truth, error in hits:
            if ignore >= bp.ignore and (truth or error is not None):
                numbers.add(bp.number)
        return sorted(numbers)

    def exception_label(self, frame, exc_type, stepping):
        if stepping:
            # A stop made by stepping says nothing of who will catch it.
            return ''
        if self.tracer.exiting_on_exception() and self.tracer.is_botframe(frame):
            return ' (unhandled: the program will exit)'
        if self.tracer.get_exception_mode() != 2:
            return ''
        try:
            chosen = issubclass(exc_type, tuple(self.always)) if self.always else False
        except TypeError:
            chosen = False
        return '' if chosen else ' (unhandled)'

    # ---- a stop ----

    def stop(self, kind, frame, exc_info, stepping=True, interrupted=False, fired=()):
        self.at_stop = True
        self.interrupt_requested = False
        self.resume = None
        self.stop_kind = kind
        self.stop_frame = frame
        self.return_value = self.tracer.get_return_value() if kind == 'return' else None
        traceback_ = None
        if kind == 'exception':
            exc_type, value, traceback_ = exc_info
            name = exc_type if isinstance(exc_type, str) else getattr(exc_type, '__name__', str(exc_type))
            self.say('%s: %s%s' % (name, safe_repr(value), self.exception_label(frame, exc_type, stepping)))
            self.exc_info = exc_info
            tb = traceback_
            while tb is not None and tb.tb_next is not None:
                tb = tb.tb_next
            self.seen_exception = tb
        elif kind == 'line':
            self.seen_exception = None
        if kind == 'return':
            self.say('--Return--')
        self.stack, self.index = self.get_stack(frame, traceback_)
        self.last_list = None
        # Ctrl-C at the prompt is ours, even if the program took it over.
        program_sigint = signal.getsignal(signal.SIGINT)
        if program_sigint is None or program_sigint == self.on_sigint:
            program_sigint = None
        else:
            signal.signal(signal.SIGINT, self.on_sigint)
        try:
            # The command list of the first breakpoint that has one, run
            # before the stop is shown (as pdb runs it).
            commands = [self.bp_commands[number] for number in fired if number in self.bp_commands]
            lines, silent, prompt = commands[0] if commands else ((), False, True)
            if lines:
                self.run_bp_commands(lines)
            if not silent:
                self.print_entry(self.index)
                self.show_displays(frame)
            if prompt:
                self.interact()
        finally:
            if program_sigint is not None:
                signal.signal(signal.SIGINT, program_sigint)
            self.stack = []
            self.exc_info = None
            self.stop_frame = None
            self.return_value = None
            self.stop_kind = None
            self.at_stop = False

    def get_stack(self, frame, tb):
        """The frames from the bottom frame to frame, then, at an exception
        stop, the frames the exception came from."""
        stack = []
        f = frame
        while f is not None and not own_file(f.f_code.co_filename):
            stack.append((f, f.f_lineno))
            if self.tracer.is_botframe(f):
                break
            f = f.f_back
        stack.reverse()
        index = len(stack) - 1
        if tb is not None and tb.tb_frame is frame:
            tb = tb.tb_next
        while tb is not None:
            stack.append((tb.tb_frame, tb.tb_lineno))
            tb = tb.tb_next
        return stack, index

    def show_displays(self, frame):
        # Per frame, [expression, last value shown] pairs in the order given.
        for entry in self.displays.get(frame, []):
            expression, old = entry
            value = entry[1] = self.display_value(frame, expression)
            text = 'display %s: %s' % (expression, value)
            if value != old:
                text += '  [old: %s]' % old
            self.say(text)

    @staticmethod
    def display_value(frame, expression):
        try:
            return repr(eval(expression, frame.f_globals, frame.f_locals))
        except Exception:
            return '** raised %s **' % exception_text(*sys.exc_info()[:2])

    # ---- reading and running commands ----

    def read_command(self, prompt=PROMPT):
        if self.queue:
            line, echo = self.queue.pop(0)
            if echo:
                self.out.write(prompt + line + '\n')
            return line
        if self.readline is not None:
            return self.read_terminal(prompt)
        self.out.write(prompt)
        self.out.flush()
        try:
            line = self.stdin.readline()
        except ValueError:
            # The program closed sys.stdin: read on from our own.
            if self.spare_stdin is None or self.stdin is self.spare_stdin:
                return 'EOF'
            self.stdin = self.spare_stdin
            line = self.stdin.readline()
        if not line:
            return 'EOF'
        return line.rstrip('\r\n')

    def read_terminal(self, prompt=PROMPT):
        """One line from the terminal through readline, with our own
        completer and history; sys.stdin and sys.stdout are ours for the
        time of the call, as the program may have replaced them."""
        readline = self.readline
        length = readline.get_current_history_length()
        if self.history_mark is not None and length > self.history_mark:
            # Lines the program read through readline are not ours.
            for position in range(length - 1, self.history_mark - 1, -1):
                readline.remove_history_item(position)
        saved = sys.stdin, sys.stdout, readline.get_completer(), readline.get_completer_delims()
        sys.stdin, sys.stdout = self.stdin, getattr(self.out, 'file', self.out)
        readline.set_completer(self.complete)
        readline.set_completer_delims(' \t\n`~!@#$%^&*()=+[{]}\\|;:\'",<>/?')
        try:
            return raw_input(prompt)
        except EOFError:
            return 'EOF'
        except ValueError:
            # The program closed sys.stdin: read on from our own.
            if self.spare_stdin is None or self.stdin is self.spare_stdin:
                return 'EOF'
            self.stdin = self.spare_stdin
            return ''
        finally:
            sys.stdin, sys.stdout = saved[:2]
            readline.set_completer(saved[2])
            readline.set_completer_delims(saved[3])
            self.history_mark = readline.get_current_history_length()

    def run_bp_commands(self, lines):
        lastcmd = self.lastcmd
        self.commanding = True
        try:
            for line in lines:
                try:
                    self.onecmd(line)
                except KeyboardInterrupt:
                    self.say()
                    self.say('--KeyboardInterrupt--')
                    break
        finally:
            self.commanding = False
            self.lastcmd = lastcmd

    def interact(self):
        while True:
            try:
                self.commanding = True
                try:
                    try:
                        line = self.read_command()
                    except (Quit, KeyboardInterrupt):
                        raise
                    except Exception:
                        # Input is gone (a terminal closed): as at its end.
                        line = 'EOF'
                    if self.onecmd(line):
                        return
                finally:
                    self.commanding = False
            except KeyboardInterrupt:
                # Ctrl-C cancels the command being typed or run.
                self.say()
                self.say('--KeyboardInterrupt--')

    def onecmd(self, line):
        """Run one command line; true when the program is to run on."""
        line = line.strip()
        if not line:
            line = self.lastcmd
            if not line:
                return False
        line = self.expand_alias(line)
        name, arg = self.parse(line)
        if name != 'alias':
            marker = line.find(';;')
            if marker >= 0:
                self.queue.insert(0, (line[marker + 2:].lstrip(), False))
                line = line[:marker].rstrip()
                name, arg = self.parse(line)
        self.lastcmd = '' if line == 'EOF' else line
        if line.startswith('!'):
            self.do_exec(line[1:])
            return False
        name = self.ALIASES.get(name, name)
        handler = getattr(self, 'do_' + name.replace('-', '_'), None) if name else None
        if handler is None:
            # As pdb does, anything else is a statement.
            self.do_exec(line)
            return False
        try:
            return handler(arg)
        except (Quit, KeyboardInterrupt):
            raise
        except Exception:
            self.error(exception_text(*sys.exc_info()[:2]))
            return False

    def parse(self, line):
        """(command name, argument): the name is the leading identifier,
        or a hyphenated command name."""
        end = 0
        while end < len(line) and (line[end] in IDENT_CHARS or line[end] == '-'):
            end += 1
        name = line[:end]
        if '-' in name and not hasattr(self, 'do_' + name.replace('-', '_')):
            end = 0
            while end < len(line) and line[end] in IDENT_CHARS:
                end += 1
            name = line[:end]
        return name, line[end:].strip()

    def expand_alias(self, line):
        seen = set()
        words = line.split()
        while words and words[0] in self.aliases and words[0] not in seen:
            seen.add(words[0])
            line = self.aliases[words[0]]
            for position, word in enumerate(words[1:]):
                line = line.replace('%' + str(position + 1), word)
            line = line.replace('%*', ' '.join(words[1:]))
            words = line.split()
        return line

    ALIASES = {
        'b': 'break', 'cl': 'clear', 's': 'step', 'n': 'next', 'r': 'return',
        'c': 'continue', 'cont': 'continue', 'w': 'where', 'bt': 'where', 'u': 'up',
        'd': 'down', 'l': 'list', 'a': 'args', 'h': 'help', 'q': 'quit', 'exit': 'quit',
        'unt': 'until', 'j': 'jump', 'rv': 'retval',
    }

    def current_frame(self):
        return self.stack[self.index][0] if self.stack else None

    # ---- running on ----

    def do_step(self, arg):
        self.core_step_into()
        return True

    def step_in_selected(self, kind, lineno=None):
        """next, until or return, acting on the selected frame as pdb's do."""
        selected = self.stack[self.index][0]
        stopped = self.stop_frame
        if selected is stopped:
            if kind == 'return':
                self.core_return(stopped)
            else:
                self.core_step_over(stopped)
                if kind == 'until':
                    self.resume = Resume(kind, stopped, lineno)
        elif self.below(stopped, selected):
            # An outer frame: step out towards it first.
            self.core_step_out(stopped)
            self.resume = Resume(kind, selected, lineno)
        else:
            # A frame the exception has left will not run again: stop at
            # the next event anywhere, as pdb does.
            self.core_step_into()
        return True

    def do_next(self, arg):
        return self.step_in_selected('next')

    def do_return(self, arg):
        return self.step_in_selected('return')

    def do_until(self, arg):
        frame = self.current_frame()
        if arg:
            try:
                lineno = int(arg)
            except ValueError:
                self.error('Error in argument: %r' % arg)
                return False
            if lineno <= self.stack[self.index][1]:
                self.error('"until" line number is smaller than current line number')
                return False
        else:
            lineno = self.stack[self.index][1] + 1
        return self.step_in_selected('until', lineno)

    def do_continue(self, arg):
        self.core_continue()
        return True

    def do_jump(self, arg):
        if self.index + 1 != len(self.stack) or self.stack[self.index][0] is not self.stop_frame:
            self.error('You can only jump within the bottom frame')
            return False
        try:
            lineno = int(arg)
        except ValueError:
            self.error("The 'jump' command requires a line number.")
            return False
        if self.stop_kind != 'line':
            # The interpreter moves a frame safely only at a line event.
            self.error("Jump failed: can only jump from a 'line' trace event")
            return False
        frame = self.stop_frame
        try:
            if frame.f_trace is None:
                # The interpreter lets a frame move only while it is traced.
                frame.f_trace = self.tracer.trace_dispatch
            frame.f_lineno = lineno
        except ValueError as e:
            self.error('Jump failed: %s' % e)
            return False
        self.stack[self.index] = frame, lineno
        self.print_entry(self.index)
        return False

    def do_quit(self, arg):
        self.quitting = True
        self.tracer.stop_trace()
        raise Quit()

    def do_EOF(self, arg):
        self.say()
        return self.do_quit(arg)

    # ---- the stack ----

    def do_where(self, arg):
        for position in range(len(self.stack)):
            self.print_entry(position)

    def move(self, step):
        target = self.index + step
        if not 0 <= target < len(self.stack):
            self.error('Oldest frame' if step < 0 else 'Newest frame')
            return
        self.index = target
        self.last_list = None
        self.print_entry(target)

    def count(self, arg):
        if not arg:
            return 1
        try:
            return int(arg)
        except ValueError:
            self.error('Invalid frame count (%s)' % arg)
            return None

    def do_up(self, arg):
        count = self.count(arg)
        if count is not None:
            self.move(-count)

    def do_down(self, arg):
        count = self.count(arg)
        if count is not None:
            self.move(count)

    # ---- inspecting ----

    def breakpoint_lines(self, filename):
        return set(bp.lineno for bp in self.breaks.values() if bp.filename == filename)

    def do_list(self, arg):
        self.lastcmd = 'list'
        frame, current = self.stack[self.index]
        last = None
        if arg:
            try:
                parts = [int(part) for part in arg.split(',')]
                if len(parts) > 2:
                    raise ValueError
            except ValueError:
                self.error('Error in argument: %r' % arg)
                return
            if len(parts) == 2:
                first, last = parts
                if last < first:
                    # As in pdb, a second number below the first is a count.
                    last = first + last
            else:
                first = max(1, parts[0] - 5)
        elif self.last_list is None:
            first = max(1, current - 5)
        else:
            first = self.last_list + 1
        if last is None:
            last = first + 10
        filename = frame.f_code.co_filename
        marks = self.breakpoint_lines(canonic(filename))
        for lineno in range(first, last + 1):
            line = linecache.getline(filename, lineno, frame.f_globals)
            if not line:
                self.say('[EOF]')
                break
            text = repr(lineno).rjust(3)
            if len(text) < 4:
                text += ' '
            text += 'B' if lineno in marks else ' '
            if lineno == current:
                text += '->'
            self.say(text + '\t' + line.rstrip('\r\n'))
            self.last_list = lineno

    def do_args(self, arg):
        frame = self.current_frame()
        code = frame.f_code
        count = code.co_argcount + bool(code.co_flags & 4) + bool(code.co_flags & 8)
        local = frame.f_locals
        for name in code.co_varnames[:count]:
            if name in local:
                self.say('%s = %s' % (name, local[name]))
            else:
                self.say('%s = *** undefined ***' % name)

    def do_retval(self, arg):
        if self.stop_kind == 'return' and self.current_frame() is self.stop_frame:
            self.say('%s' % (self.return_value,))
        else:
            self.error('Not yet returned!')

    def evaluate(self, expression):
        frame = self.current_frame()
        return eval(expression, frame.f_globals, frame.f_locals)

    def value_of(self, expression):
        """(True, value), or (False, None) after reporting the error."""
        try:
            return True, self.evaluate(expression)
        except (Quit, KeyboardInterrupt):
            raise
        except:
            exc_type, value = sys.exc_info()[:2]
            name = exc_type if isinstance(exc_type, str) else exc_type.__name__
            self.say('*** %s: %r' % (name, value))
            return False, None

    def do_p(self, arg):
        ok, value = self.value_of(arg)
        if ok:
            self.say(repr(value))

    def do_pp(self, arg):
        ok, value = self.value_of(arg)
        if ok:
            self.say(pprint.pformat(value).rstrip())

    def do_whatis(self, arg):
        ok, value = self.value_of(arg)
        if not ok:
            return
        code = getattr(value, 'func_code', None)
        if code is not None:
            self.say('Function %s' % code.co_name)
            return
        code = getattr(getattr(value, 'im_func', None), 'func_code', None)
        if code is not None:
            self.say('Method %s' % code.co_name)
            return
        self.say(str(type(value)))

    def display_hook(self, value):
        if value is not None:
            self.say(repr(value))

    def do_exec(self, statement):
        frame = self.current_frame()
        if frame is None:
            self.error('No frame to run statements in')
            return
        local = frame.f_locals
        saved = sys.stdout, sys.stdin, sys.displayhook
        try:
            code = compile(statement + '\n', '<stdin>', 'single')
            sys.stdout, sys.stdin, sys.displayhook = self.out, self.stdin, self.display_hook
            try:
                exec code in frame.f_globals, local
            finally:
                sys.stdout, sys.stdin, sys.displayhook = saved
                # Write changed locals back into the frame's fast locals.
                self.tracer.locals_to_fast(frame)
        except (Quit, KeyboardInterrupt):
            raise
        except:
            exc_type, value = sys.exc_info()[:2]
            name = exc_type if isinstance(exc_type, str) else exc_type.__name__
            self.say('*** %s: %s' % (name, value))

    def do_display(self, arg):
        frame = self.current_frame()
        if not arg:
            self.say('Currently displaying:')
            for expression, value in self.displays.get(frame, []):
                self.say('%s: %s' % (expression, value))
            return
        value = self.display_value(frame, arg)
        shown = self.displays.setdefault(frame, [])
        for entry in shown:
            if entry[0] == arg:
                entry[1] = value
                break
        else:
            shown.append([arg, value])
        self.say('display %s: %s' % (arg, value))

    def do_undisplay(self, arg):
        frame = self.current_frame()
        if not arg:
            self.displays.pop(frame, None)
            return
        shown = self.displays.get(frame, [])
        kept = [entry for entry in shown if entry[0] != arg]
        if len(kept) == len(shown):
            self.error('not displaying %s' % arg)
        elif kept:
            self.displays[frame] = kept
        else:
            del self.displays[frame]

    def do_alias(self, arg):
        words = arg.split()
        if not words:
            for name in sorted(self.aliases):
                self.say('%s = %s' % (name, self.aliases[name]))
            return
        if words[0] in self.aliases and len(words) == 1:
            self.say('%s = %s' % (words[0], self.aliases[words[0]]))
        else:
            self.aliases[words[0]] = ' '.join(words[1:])

    def do_unalias(self, arg):
        words = arg.split()
        if words:
            self.aliases.pop(words[0], None)

    # ---- breakpoints ----

    def default_file(self):
        frame = self.current_frame()
        if frame is not None and not frame.f_code.co_filename.startswith('<'):
            return canonic(frame.f_code.co_filename)
        return self.main_file

    def lookup_file(self, name):
        """The file a breakpoint location names: a path (".py" may be left
        out) relative to the current directory, the script's directory or
        sys.path, or a dotted module name.  None when not found."""
        names = [name]
        if not os.path.splitext(name)[1]:
            names.insert(0, name + '.py')
        for candidate in names:
            if os.path.isabs(candidate):
                if os.path.isfile(candidate):
                    return candidate
                continue
            bases = [os.getcwd(), os.path.dirname(self.main_file or '')] + sys.path
            for base in bases:
                path = os.path.join(base or os.curdir, candidate)
                if os.path.isfile(path):
                    return os.path.abspath(path)
        if '/' not in name and os.sep not in name:
            return module_source(name)
        return None

    def resolve_function(self, name):
        """(file, first body line) of a function named name, or None:
        evaluated in the selected frame, found in loaded modules, or found
        in the source of a module along sys.path, or of the current file."""
        frame = self.current_frame()
        if frame is not None:
            try:
                code = code_of(eval(name, frame.f_globals, frame.f_locals))
            except Exception:
                code = None
            if code is not None:
                return canonic(code.co_filename), first_line(code)
        parts = name.split('.')
        if not all(parts):
            return None
        found = self.resolve_loaded(parts)
        if found is not None:
            return found
        for split in range(len(parts) - 1, 0, -1):
            filename = module_source('.'.join(parts[:split]))
            if filename is not None:
                lineno = find_def(filename, parts[split:])
                if lineno is not None:
                    return filename, lineno
        filename = self.default_file()
        if filename is not None:
            lineno = find_def(filename, parts)
            if lineno is not None:
                return filename, lineno
        return None

    @staticmethod
    def resolve_loaded(parts):
        """(file, first body line) of the function named by parts in a
        loaded module, or None."""
        for split in range(len(parts) - 1, 0, -1):
            module = sys.modules.get('.'.join(parts[:split]))
            if module is None:
                continue
            value = module
            try:
                for part in parts[split:]:
                    value = getattr(value, part)
            except AttributeError:
                continue
            code = code_of(value)
            if code is not None:
                return canonic(code.co_filename), first_line(code)
        return None

    @staticmethod
    def check_condition(cond):
        """None when cond compiles as an expression, else the error."""
        try:
            compile(cond, '<string>', 'eval')
        except (SyntaxError, TypeError, ValueError):
            return exception_text(*sys.exc_info()[:2])
        return None

    def do_break(self, arg, temporary=False):
        if not arg:
            self.list_breaks()
            return
        cond = None
        comma = arg.find(',')
        if comma > 0:
            cond = arg[comma + 1:].strip() or None
            arg = arg[:comma].strip()
        if cond is not None:
            problem = self.check_condition(cond)
            if problem is not None:
                self.error('Invalid condition %s: %s' % (cond, problem))
                return
        colon = arg.rfind(':')
        if colon >= 0:
            name, place = arg[:colon].strip(), arg[colon + 1:].strip()
            filename = self.lookup_file(name)
            if filename is None:
                # pdb's own spacing.
                self.say('***  %r not found from sys.path' % name)
                return
            try:
                lineno = int(place)
            except ValueError:
                lineno = find_def(filename, place.split('.')) if place else None
                if lineno is None:
                    self.error('Bad lineno: %s' % place)
                    return
        else:
            try:
                lineno = int(arg)
                filename = self.default_file()
            except ValueError:
                found = self.resolve_function(arg)
                if found is None:
                    if '.' in arg and all(arg.split('.')):
                        self.pending_breaks.append(PendingBreak(arg, temporary, cond))
                        self.tracer.set_import_cb(self.import_cb)
                        self.say('Breakpoint pending on %s: it is set when its module is imported' % arg)
                        return
                    self.error('The specified object %r is not a function' % arg)
                    self.say('or was not found along sys.path.')
                    return
                filename, lineno = found
        if not self.check_line(filename, lineno):
            return
        self.add_break(filename, lineno, temporary, cond)

    def add_break(self, filename, lineno, temporary, cond):
        number = self.tracer.set_break(filename, lineno, 1, int(temporary), cond, 0)
        self.breaks[number] = Breakpoint(number, filename, lineno, temporary, cond)
        self.last_number = max(self.last_number, number)
        self.say('Breakpoint %d at %s:%d' % (number, filename, lineno))

    def check_line(self, filename, lineno):
        frame = self.current_frame()
        line = linecache.getline(filename, lineno, frame.f_globals if frame is not None else None)
        if not line:
            self.say('End of file')
            return False
        line = line.strip()
        if not line or line[0] == '#' or line[:3] in ('"""', "'''"):
            self.error('Blank or comment')
            return False
        return True

    def set_pending_breaks(self, imported):
        """Set the pending breakpoints on functions of the module (or
        package) just imported that can now be found."""
        if not isinstance(imported, str):
            return
        for pending in list(self.pending_breaks):
            if not pending.name.startswith(imported + '.'):
                continue
            found = self.resolve_loaded(pending.name.split('.'))
            if found is None:
                continue
            self.pending_breaks.remove(pending)
            filename, lineno = found
            self.add_break(filename, lineno, pending.temporary, pending.cond)
        if not self.pending_breaks:
            self.tracer.set_import_cb(None)

    RESUMING = frozenset(['continue', 'step', 'next', 'return', 'until', 'jump', 'quit'])

    def do_commands(self, arg):
        """Read a breakpoint's command list, up to 'end' or a command that
        runs the program on."""
        if not arg:
            number = self.last_number
        else:
            try:
                number = int(arg)
            except ValueError:
                self.say('Usage : commands [bnum]\n        ...\n        end')
                return
        lines, silent, prompt = [], False, True
        while True:
            line = self.read_command('(com) ').strip()
            name, rest = self.parse(line)
            name = self.ALIASES.get(name, name)
            if not line:
                continue
            if line == 'EOF' or name == 'end':
                break
            if name == 'silent':
                silent = True
                continue
            lines.append(line)
            if name in self.RESUMING:
                prompt = False
                break
        self.bp_commands[number] = (lines, silent, prompt)

    def do_tbreak(self, arg):
        self.do_break(arg, True)

    def list_breaks(self):
        if self.breaks:
            self.say('Num Type         Disp Enb   Where')
        for number in sorted(self.breaks):
            bp = self.breaks[number]
            self.say('%-4dbreakpoint   %s%s at %s:%d' % (
                number, 'del  ' if bp.temporary else 'keep ', 'yes  ' if bp.enabled else 'no   ',
                bp.filename, bp.lineno))
            if bp.cond:
                self.say('\tstop only if %s' % bp.cond)
            if bp.ignore > 0:
                self.say('\tignore next %d hits' % bp.ignore)
            if bp.hits:
                self.say('\tbreakpoint already hit %d time%s' % (bp.hits, '' if bp.hits == 1 else 's'))
        for pending in self.pending_breaks:
            self.say('pending %s at %s (set when its module is imported)'
                     % ('tbreak' if pending.temporary else 'break', pending.name))

    def numbered(self, arg, deleted=None):
        """The breakpoints named by numbers in arg, with pdb's words for
        the others; deleted (a format taking the number) is said of the
        numbers of deleted breakpoints, when given."""
        found = []
        for word in arg.replace(',', ' ').split():
            try:
                number = int(word)
            except ValueError:
                self.say('Breakpoint index %r is not a number' % word)
                continue
            if number in self.breaks:
                found.append(self.breaks[number])
            elif not 0 <= number <= self.last_number:
                self.say('No breakpoint numbered %d' % number)
            elif deleted is not None:
                self.say(deleted % number)
        return found

    def one_numbered(self, word):
        """The breakpoint named by word (condition and ignore), or None
        after saying why, in pdb's words; None too for a deleted one."""
        try:
            number = int(word)
        except ValueError:
            self.say('Breakpoint index %r is not a number' % word)
            return None
        if not 0 <= number <= self.last_number:
            self.say('Breakpoint index %r is not valid' % word)
            return None
        return self.breaks.get(number)

    def do_clear(self, arg):
        if not arg:
            reply = self.read_command('Clear all breaks? ').strip().lower()
            if reply not in ('y', 'yes'):
                return
            # As pdb, silently.
            self.tracer.clear_all_breaks()
            self.breaks.clear()
            del self.pending_breaks[:]
            self.tracer.set_import_cb(None)
            return
        if ':' in arg:
            colon = arg.rfind(':')
            filename = self.lookup_file(arg[:colon].strip())
            try:
                lineno = int(arg[colon + 1:])
            except ValueError:
                self.error('Invalid line number (%s)' % arg[colon + 1:])
                return
            if filename is None:
                filename = canonic(arg[:colon].strip())
            in_file = [bp for bp in self.breaks.values() if bp.filename == filename]
            targets = [bp for bp in in_file if bp.lineno == lineno]
            if not in_file:
                self.error('There are no breakpoints in %s' % filename)
            elif not targets:
                self.error('There is no breakpoint at %s:%d' % (filename, lineno))
            else:
                # As pdb, silently.
                self.tracer.clear_breaks(filename, lineno)
                for bp in targets:
                    del self.breaks[bp.number]
            return
        targets = self.numbered(arg, '*** Breakpoint (%d) already deleted')
        for bp in targets:
            if bp.number not in self.breaks:
                continue
            # The core clears every breakpoint of the location.
            self.tracer.clear_breaks(bp.filename, bp.lineno)
            for other in sorted(b.number for b in self.breaks.values()
                                if (b.filename, b.lineno) == (bp.filename, bp.lineno)):
                del self.breaks[other]
                self.say('Deleted breakpoint %d' % other)

    def enable(self, arg, flag):
        for bp in self.numbered(arg):
            self.tracer.enable_breaks(bp.filename, bp.lineno, flag)
            for other in self.breaks.values():
                if (other.filename, other.lineno) == (bp.filename, bp.lineno):
                    other.enabled = bool(flag)

    def do_enable(self, arg):
        self.enable(arg, 1)

    def do_disable(self, arg):
        self.enable(arg, 0)

    def do_ignore(self, arg):
        words = arg.split()
        if not words:
            self.error('Usage: ignore bpnumber [count]')
            return
        try:
            # As pdb, no count (or a bad one) means 0.
            count = int(words[1]) if len(words) > 1 else 0
        except ValueError:
            count = 0
        bp = self.one_numbered(words[0])
        if bp is not None:
            self.tracer.ignore_breaks(bp.filename, bp.lineno, count)
            bp.ignore = count
            if count > 0:
                self.say('Will ignore next %d crossing%s of breakpoint %d.'
                         % (count, '' if count == 1 else 's', bp.number))
            else:
                self.say('Will stop next time breakpoint %d is reached.' % bp.number)

    def do_condition(self, arg):
        number, _, cond = arg.strip().partition(' ')
        cond = cond.strip()
        bp = self.one_numbered(number)
        if bp is not None and cond:
            problem = self.check_condition(cond)
            if problem is not None:
                self.error('Invalid condition %s: %s' % (cond, problem))
                return
        if bp is not None:
            self.tracer.set_breaks_cond(bp.filename, bp.lineno, cond)
            bp.cond = cond or None
            if not bp.cond:
                self.say('Breakpoint %d is now unconditional.' % bp.number)

    # ---- exceptions ----

    def do_catch(self, arg):
        words = arg.split()
        if len(words) == 1 and words[0] in EXCEPTION_MODES:
            self.tracer.set_exception_mode(EXCEPTION_MODES[words[0]])
            self.say('Exceptions: stop %s' % {'never': 'never', 'always': 'on every exception',
                                               'unhandled': 'on unhandled exceptions'}[words[0]])
            return
        if len(words) == 2 and words[0] in ('add', 'remove'):
            exc = self.exception_class(words[1])
            if exc is None:
                return
            if words[0] == 'add':
                self.always = [e for e in self.always if e is not exc] + [exc]
                self.never = [e for e in self.never if e is not exc]
                self.say('Always stopping on %s' % words[1])
            else:
                self.never = [e for e in self.never if e is not exc] + [exc]
                self.always = [e for e in self.always if e is not exc]
                self.say('Never stopping on %s' % words[1])
            self.tracer.set_always_stop_excepts(tuple(self.always))
            self.tracer.set_never_stop_excepts(tuple(self.never))
            return
        if not words:
            mode = dict((v, k) for k, v in EXCEPTION_MODES.items()).get(
                self.tracer.get_exception_mode(), 'never')
            self.say('Exceptions: %s; always: %s; never: %s' % (
                mode, ' '.join(e.__name__ for e in self.always) or '-',
                ' '.join(e.__name__ for e in self.never) or '-'))
            return
        self.error('Usage: catch never|always|unhandled, or catch add|remove NAME')

    def exception_class(self, name):
        value = getattr(__builtin__, name, None)
        if value is None and self.current_frame() is not None:
            try:
                value = self.evaluate(name)
            except Exception:
                value = None
        if not (isinstance(value, type) and issubclass(value, BaseException)):
            self.error('Not an exception class: %s' % name)
            return None
        return value

    def do_ignore_here(self, arg):
        if self.exc_info is None:
            self.error('Not stopped at an exception')
            return
        tb = self.exc_info[2]
        if tb is None:
            frame, lineno = self.stop_frame, self.stop_frame.f_lineno
        else:
            while tb.tb_next is not None:
                tb = tb.tb_next
            frame, lineno = tb.tb_frame, tb.tb_lineno
        self.tracer.ignore_exception_loc(self.tracer.get_frame_file(frame), lineno, 1)
        self.say('Ignoring exceptions raised at %s:%d' % (canonic(frame.f_code.co_filename), lineno))

    def do_modules(self, arg):
        for name in self.tracer.get_new_imports():
            self.say(name)

    # ---- help ----

    HELP_TEXTS = [
        ('break', 'b(reak) [([file:]line | function) [, condition]]\n'
                  'Set a breakpoint at a line of the current file or of file (".py" may be\n'
                  'left out), or at the first line of the body of a function: func,\n'
                  'module.func, Class.method or file:func.  A function of a module that is\n'
                  'not loaded yet is found in its source; one whose module cannot be found\n'
                  'is set when the module is imported.  A condition that is not a valid\n'
                  'expression is refused; one that raises stops, and its error is shown.\n'
                  'With no argument, list the breakpoints with their counts.'),
        ('tbreak', 'tbreak [([file:]line | function) [, condition]]\n'
                   'A breakpoint that is removed when it first stops.'),
        ('clear', 'cl(ear) [number ...|file:line]\n'
                  'Delete breakpoints: by number, at a location, or all with no argument\n'
                  '(after asking).\n'
                  'All breakpoints of the same line go together.'),
        ('disable', 'disable number ...\nDisable breakpoints (all of their line).'),
        ('enable', 'enable number ...\nEnable breakpoints (all of their line).'),
        ('ignore', 'ignore number [count]\nPass over the next count hits of a breakpoint (none: stop at the next).'),
        ('condition', 'condition number [expression]\n'
                      'Set the breakpoint\'s condition, or remove it with no expression.'),
        ('commands', 'commands [number]\n'
                     'Give the breakpoint (the last one set by default) commands to run\n'
                     'when it stops, one a line, up to "end": "silent" first shows no stop\n'
                     'line; a command that runs the program on (continue, step, next...)\n'
                     'ends the list and runs on with no prompt.  An empty list removes them.'),
        ('step', 's(tep)\nRun to the next line, into called functions.'),
        ('next', 'n(ext)\nRun to the next line of the selected frame, or until it returns.'),
        ('return', 'r(eturn)\nRun until the selected frame returns.'),
        ('until', 'unt(il) [line]\n'
                  'Run to a line of the selected frame greater than the current one (or\n'
                  'than line), or until the frame returns.'),
        ('continue', 'c(ont(inue))\nRun to the next breakpoint, exception stop or Ctrl-C.'),
        ('jump', 'j(ump) line\n'
                 'Set the next line to run, in the bottom frame of a line stop.'),
        ('where', 'w(here), bt\nPrint the stack, the selected frame marked ">".'),
        ('up', 'u(p) [count]\nSelect an older frame.'),
        ('down', 'd(own) [count]\nSelect a newer frame.'),
        ('list', 'l(ist) [first[, last | count]]\n'
                 'List source lines around the current line, or from first; a second\n'
                 'number below the first is a count.'),
        ('args', 'a(rgs)\nPrint the arguments of the selected frame.'),
        ('p', 'p expression\nPrint the value of the expression.'),
        ('pp', 'pp expression\nPretty-print the value of the expression.'),
        ('whatis', 'whatis expression\nPrint the type of the value.'),
        ('retval', 'retval, rv\nAt a return stop, print the value being returned.'),
        ('display', 'display [expression]\n'
                    'Show the expression\'s value at each stop in the selected frame, with\n'
                    'its old value when it changed.  With no argument, list them.'),
        ('undisplay', 'undisplay [expression]\n'
                      'Stop showing the expression (all of the frame\'s with no argument).'),
        ('!', '[!]statement\n'
              'Run a statement in the selected frame; changed locals are kept.'),
        ('alias', 'alias [name [command]]\n'
                  'Define a command name; %1, %2 ... and %* stand for its arguments.'),
        ('unalias', 'unalias name\nDelete an alias.'),
        ('catch', 'catch never|always|unhandled\n'
                  'Stop on no exception, on every exception, or on an exception that\n'
                  'nothing will catch (the default).  Such an exception stops once, where\n'
                  'it is raised, before the stack unwinds; continue lets it end the\n'
                  'program.  Whether an exception will be caught is read from the try\n'
                  'blocks of the frames: an exception swallowed by a context manager\'s\n'
                  '__exit__ cannot be foreseen, and stops as unhandled.\n'
                  'catch add NAME: always stop on that exception; catch remove NAME: never\n'
                  'stop on it (SystemExit starts on the never list).  With no argument,\n'
                  'show the settings.'),
        ('ignore-here', 'ignore-here\nStop no more on exceptions raised where this one was.'),
        ('modules', 'modules\nFiles loaded or reloaded since the last call.'),
        ('help', 'h(elp) [command]\nList the commands, or describe one.'),
        ('quit', 'q(uit), exit\nEnd the program and the debugger.'),
    ]
    HELP = dict(HELP_TEXTS)

    def do_help(self, arg):
        name = self.ALIASES.get(arg, arg)
        if name:
            text = self.HELP.get(name)
            if text is None:
                self.error('No help on %s' % arg)
            else:
                self.say(text)
            return
        self.say('Commands (help COMMAND for more):')
        self.say(' '.join(name for name, _ in self.HELP_TEXTS))
        self.say('Ctrl-C stops the running program at its next line; at the prompt it '
                 'cancels the command.')

    # ---- completion ----

    def command_names(self):
        names = set(self.HELP) | set(self.ALIASES) | set(self.aliases)
        names.discard('!')
        return sorted(names)

    def complete(self, text, state):
        if state == 0:
            try:
                self.completions = self.completion_matches(text)
            except Exception:
                self.completions = []
        if state < len(self.completions):
            return self.completions[state]
        return None

    def completion_matches(self, text):
        buffer = self.readline.get_line_buffer()
        before = buffer[:self.readline.get_begidx()]
        if not before.strip():
            return [name for name in self.command_names() if name.startswith(text)]
        frame = self.current_frame()
        if frame is None:
            return []
        if '.' in text:
            head, _, tail = text.rpartition('.')
            if not all(part and part.replace('_', 'a').isalnum() and not part[0].isdigit()
                       for part in head.split('.')):
                return []
            value = eval(head, frame.f_globals, frame.f_locals)
            return ['%s.%s' % (head, name) for name in sorted(set(dir(value)))
                    if name.startswith(tail)]
        names = set(frame.f_locals) | set(frame.f_globals) | set(dir(__builtin__))
        return sorted(name for name in names if name.startswith(text))

    # ---- Ctrl-C ----

    def on_sigint(self, signum, frame):
        if self.commanding:
            # At the prompt or while a command runs: cancel the command.
            raise KeyboardInterrupt
        if self.at_stop or not self.running:
            return
        self.say()
        self.say("Program interrupted. (Use 'cont' to resume).")
        if self.interrupt_requested:
            # Pressed again before the program reached a line.
            return
        self.interrupt_requested = True
        self.resume = None
        if not self.in_callback:
            self.rearm()
        # Else a stop that is not shown is being handled: when it ends, the
        # next event stops.

    def rearm(self):
        """Stop at the next event, with tracing installed again in case it
        was switched off: the bottom frame stays the script's."""
        frames = []
        f = sys._getframe()
        while f is not None:
            frames.append(f)
            f = f.f_back
        bottom = NO_FRAMES
        for position, f in enumerate(frames):
            if f.f_code is self.main_code:
                bottom = len(frames) - 1 - position
        self.tracer.stop_trace()
        self.tracer.start_trace(bottom, ALL_FRAMES)
        self.core_stop()

    # ---- running a script ----

    def run(self, script, args, code):
        self.main_file = os.path.abspath(script)
        self.main_code = code
        sys.argv = [script] + list(args)
        sys.path[0] = os.path.dirname(self.main_file)
        module = imp.new_module('__main__')
        module.__dict__.update({'__file__': script, '__builtins__': __builtin__})
        sys.modules['__main__'] = module
        self.tracer.init(0, self.optimize_nobps, 1, self.exception_mode, 1, self.idle_cb, self.line_cb,
                         self.return_cb, self.exception_cb, self.quit_cb, None,
                         __builtin__.__import__)
        self.tracer.set_autoquit(0)
        self.tracer.set_never_stop_excepts(tuple(self.never))
        if self.readline is not None:
            load_history(self.readline)
        saved_sigint = signal.signal(signal.SIGINT, self.on_sigint)
        status = 0
        self.running = True
        try:
            self.core_step_into()
            self.tracer.start_trace(NO_FRAMES, NO_FRAMES); exec code in module.__dict__
        except Quit:
            self.tracer.stop_trace()
            self.running = False
            self.say('Quit: the program did not finish')
            return 0
        except SystemExit as e:
            self.tracer.stop_trace()
            self.running = False
            status = exit_status(e.code)
        except BaseException:
            exc_type, value, tb = sys.exc_info()
            self.tracer.stop_trace()
            self.running = False
            self.out.sync()
            print_uncaught(exc_type, value, tb)
            status = 1
        finally:
            self.tracer.stop_trace()
            self.running = False
            self.seen_exception = None
            if signal.getsignal(signal.SIGINT) == self.on_sigint:
                signal.signal(signal.SIGINT, saved_sigint)
            if self.readline is not None:
                save_history(self.readline)
        self.say('The program finished with exit status %d' % status)
        return status


def print_uncaught(exc_type, value, tb):
    """Report an exception that ended the program as the interpreter
    would, without the debugger's own frames."""
    while tb is not None and own_file(tb.tb_frame.f_code.co_filename):
        tb = tb.tb_next
    stream = sys.stderr
    try:
        if sys.excepthook is not sys.__excepthook__:
            sys.excepthook(exc_type, value, tb)
            return
        entries = [entry for entry in traceback.extract_tb(tb) if not own_file(entry[0])]
        text = ''
        if entries:
            text = 'Traceback (most recent call last):\n' + ''.join(traceback.format_list(entries))
        stream.write(text + ''.join(traceback.format_exception_only(exc_type, value)))
        stream.flush()
    except Exception:
        traceback.print_exception(exc_type, value, tb, file=sys.__stderr__)


def exit_status(code):
    """The process status of SystemExit(code), as the interpreter gives it."""
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xff if code >= 0 else code % 256
    try:
        sys.stderr.write('%s\n' % (code,))
    except Exception:
        pass
    return 1


def stream_is_tty(stream):
    try:
        return os.isatty(stream.fileno())
    except (AttributeError, IOError, OSError, ValueError):
        return False


def load_readline():
    try:
        import readline
    except ImportError:
        return None
    readline.parse_and_bind('tab: complete')
    readline.set_history_length(HISTORY_LENGTH)
    return readline


def history_path():
    return os.path.join(os.path.expanduser('~'), HISTORY_FILE)


def load_history(readline):
    try:
        readline.read_history_file(history_path())
    except (IOError, OSError):
        pass


def save_history(readline):
    try:
        readline.write_history_file(history_path())
    except (IOError, OSError):
        pass


def rc_commands():
    """Commands of ~/.stepdbgrc, then ./.stepdbgrc (once when they are the
    same file): blank lines and # comments left out."""
    commands = []
    seen = []
    for directory in (os.path.expanduser('~'), os.getcwd()):
        path = os.path.join(directory, RC_FILE)
        try:
            with open(path) as lines:
                identity = os.fstat(lines.fileno())
                if any(os.path.samestat(identity, other) for other in seen):
                    continue
                seen.append(identity)
                for line in lines:
                    line = line.strip()
                    if line and not line.startswith('#'):
                        commands.append(line)
        except (IOError, OSError):
            pass
    return commands


def load_script(script):
    """The compiled script; UsageError when it cannot be debugged."""
    if not os.path.exists(script):
        raise UsageError('%s: no such file' % script)
    if os.path.isdir(script):
        raise UsageError('%s is a directory, not a script' % script)
    try:
        with open(script, 'rU') as source:
            text = source.read()
    except IOError as e:
        raise UsageError('cannot read %s: %s' % (script, e.strerror or e))
    try:
        return compile(text, os.path.abspath(script), 'exec')
    except SyntaxError as e:
        raise UsageError('%s, line %s: SyntaxError: %s' % (script, e.lineno, e.msg))
    except (TypeError, ValueError, OverflowError, MemoryError):
        raise UsageError('cannot compile %s: %s' % (script, exception_text(*sys.exc_info()[:2])))


def read_commands(path):
    try:
        with open(path) as lines:
            return [line.rstrip('\r\n') for line in lines
                    if line.strip() and not line.lstrip().startswith('#')]
    except IOError as e:
        raise UsageError('cannot read the commands file %s: %s' % (path, e.strerror or e))


def load_tracer(windows_build):
    module_dir = os.environ.get('STEPCORE_MODULE_DIR') or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), '..', 'build', 'lib')
    sys.path.insert(0, os.path.abspath(module_dir))
    try:
        return __import__('stepcore25' if windows_build else 'stepcore24cyg')
    finally:
        del sys.path[0]


def main(argv):
    try:
        return start(argv)
    except KeyboardInterrupt:
        # Ctrl-C before the program started.
        sys.stderr.write('\n')
        return 1


USAGE = """usage: stepdbg [options] script.py [args...]

options:
  -h, --help          show this help and exit
  -c COMMAND          a command to run at the first stop (repeatable)
  --commands FILE     a file of commands to run first
  --exceptions MODE   when exceptions stop: never, always or unhandled (default)
  --windows-build     use the stepcore25 module
"""


class Options(object):
    def __init__(self):
        self.commands = []
        self.command_file = None
        self.exceptions = 'unhandled'
        self.windows_build = False


def parse_options(argv):
    """(Options, the script and its arguments); UsageError for a bad
    option.  Options end at the script's name (or "--")."""
    options = Options()
    args = list(argv)
    while args and args[0].startswith('-') and args[0] != '-':
        option = args.pop(0)
        if option == '--':
            break
        name, equals, value = option.partition('=')
        if name.startswith('-c') and not name.startswith('--'):
            name, value, equals = '-c', option[2:], bool(option[2:])
        if name in ('-h', '--help'):
            sys.stdout.write(USAGE)
            raise SystemExit(0)
        if name == '--windows-build' and not equals:
            options.windows_build = True
            continue
        if name not in ('-c', '--commands', '--exceptions'):
            raise UsageError('no such option: %s' % option)
        if not equals:
            if not args:
                raise UsageError('%s option requires an argument' % name)
            value = args.pop(0)
        if name == '-c':
            options.commands.append(value)
        elif name == '--commands':
            options.command_file = value
        elif value in EXCEPTION_MODES:
            options.exceptions = value
        else:
            raise UsageError('--exceptions takes never, always or unhandled, not %r' % value)
    if not args:
        raise UsageError('no script to debug (stepdbg -h for the options)')
    return options, args


def start(argv):
    try:
        options, args = parse_options(argv)
        code = load_script(args[0])
        commands = list(options.commands)
        if options.command_file:
            commands += read_commands(options.command_file)
        tracer = load_tracer(options.windows_build)
    except (UsageError, ImportError) as e:
        sys.stderr.write('stepdbg: %s\n' % e)
        return 2
    debugger = Debugger(tracer, commands, exception_mode=EXCEPTION_MODES[options.exceptions],
                        rc_commands=rc_commands())
    return debugger.run(args[0], args[1:], code)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

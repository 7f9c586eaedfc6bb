"""stepdbg: a console debugger for Python 2.7 programs, in the manner of
pdb, driven entirely by the stepcore tracer.

    stepdbg.py [-c COMMAND]... [--commands FILE] [--exceptions MODE]
               [--windows-build] script.py [args...]

Commands are read from -c options and the commands file first, then from
standard input; the end of input quits.
"""
import __builtin__
import linecache
import optparse
import os
import pprint
import sys
import traceback

__file__ = os.path.abspath(__file__)

PROMPT = '(Stepdbg) '
NO_FRAMES = 1 << 20
EXCEPTION_MODES = {'never': 0, 'always': 1, 'unhandled': 2}


class Quit(BaseException):
    """Raised into the program to end it when the user quits."""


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


class Debugger(object):
    def __init__(self, tracer, commands=(), stdin=sys.stdin, stdout=sys.stdout,
                 exception_mode=2):
        self.tracer = tracer
        self.queue = list(commands)
        self.stdin = stdin
        self.out = stdout
        self.exception_mode = exception_mode
        self.breaks = {}
        self.always = []
        # As pdb, no stop on the program's own exit (stepping still stops).
        self.never = [SystemExit]
        self.stack = []
        self.index = 0
        self.exc_info = None
        self.last_list = None
        self.main_file = None
        self.quitting = False

    # ---- output ----

    def say(self, text=''):
        self.out.write(text + '\n')

    def error(self, text):
        self.say('*** ' + text)

    @staticmethod
    def filename(frame):
        return os.path.abspath(frame.f_code.co_filename)

    def where_line(self, frame, lineno=None):
        lineno = frame.f_lineno if lineno is None else lineno
        return '%s(%d)%s()' % (self.filename(frame), lineno, frame.f_code.co_name)

    def print_location(self, frame, marker='> '):
        self.say(marker + self.where_line(frame))
        line = linecache.getline(self.filename(frame), frame.f_lineno, frame.f_globals)
        if line:
            self.say('-> ' + line.strip())

    # ---- callbacks of the core ----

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

    def line_cb(self, frame, changed):
        self.stop(frame, changed)

    def return_cb(self, frame, changed):
        self.apply_report(changed)
        self.say('--Return--')
        self.stop(frame, None)

    def exception_cb(self, frame, exc_info, changed):
        self.apply_report(changed)
        exc_type, value = exc_info[0], exc_info[1]
        name = getattr(exc_type, '__name__', str(exc_type))
        if self.tracer.exiting_on_exception():
            judged = ' (unhandled: the program will exit)'
        elif self.tracer.get_exception_mode() == 2:
            judged = ' (unhandled)'
        else:
            judged = ''
        self.say('%s: %s%s' % (name, self.safe_repr(value), judged))
        self.exc_info = exc_info
        try:
            self.stop(frame, None)
        finally:
            self.exc_info = None

    def quit_cb(self):
        pass

    def idle_cb(self):
        pass

    @staticmethod
    def safe_repr(value):
        try:
            # An exception's value may still be its bare arguments.
            if isinstance(value, BaseException):
                value = value.args
            if isinstance(value, tuple) and len(value) == 1:
                value = value[0]
            return repr(value)
        except Exception:
            return '<unprintable>'

    # ---- a stop ----

    def stop(self, frame, changed):
        if changed is not None:
            self.apply_report(changed)
        if os.path.abspath(frame.f_code.co_filename).rstrip('co') == __file__.rstrip('co'):
            # The debugger's own frame, after the program: nothing to show.
            self.tracer.continue_run()
            return
        self.stack = []
        f = frame
        while f is not None:
            self.stack.insert(0, f)
            if self.tracer.is_botframe(f):
                break
            f = f.f_back
        self.index = len(self.stack) - 1
        self.last_list = None
        self.print_location(frame)
        self.interact()

    def read_command(self):
        if self.queue:
            command = self.queue.pop(0)
            self.out.write(PROMPT + command + '\n')
            return command
        self.out.write(PROMPT)
        self.out.flush()
        line = self.stdin.readline()
        if not line:
            self.say()
            return 'quit'
        return line.rstrip('\r\n')

    def interact(self):
        while True:
            command = self.read_command().strip()
            if not command:
                continue
            try:
                if self.execute(command):
                    return
            except Quit:
                raise
            except Exception:
                exc_type, value = sys.exc_info()[:2]
                self.error('%s: %s' % (exc_type.__name__, value))

    # ---- commands ----

    ALIASES = {
        'b': 'break', 'cl': 'clear', 's': 'step', 'n': 'next', 'r': 'return',
        'c': 'continue', 'cont': 'continue', 'w': 'where', 'bt': 'where', 'u': 'up',
        'd': 'down', 'l': 'list', 'a': 'args', 'h': 'help', 'q': 'quit', 'exit': 'quit',
    }

    def execute(self, command):
        """Run one command; true when the program is to run on."""
        if command.startswith('!'):
            self.do_exec(command[1:])
            return False
        name, _, arg = command.partition(' ')
        name = self.ALIASES.get(name, name)
        handler = getattr(self, 'do_' + name.replace('-', '_'), None)
        if handler is None:
            if name in self.HELP or not self.current_frame():
                self.error('Unknown command: %r' % name)
                return False
            # As pdb does, anything else is a statement.
            self.do_exec(command)
            return False
        return handler(arg.strip())

    def current_frame(self):
        return self.stack[self.index] if self.stack else None

    def do_step(self, arg):
        self.tracer.step_into()
        return True

    def do_next(self, arg):
        self.tracer.step_over()
        return True

    def do_return(self, arg):
        self.tracer.step_out()
        return True

    def do_continue(self, arg):
        self.tracer.continue_run()
        return True

    def do_quit(self, arg):
        self.quitting = True
        self.tracer.stop_trace()
        raise Quit()

    def do_where(self, arg):
        for position, frame in enumerate(self.stack):
            self.print_location(frame, '> ' if position == self.index else '  ')

    def move(self, step):
        target = self.index + step
        if not 0 <= target < len(self.stack):
            self.error('Oldest frame' if step < 0 else 'Newest frame')
            return
        self.index = target
        self.last_list = None
        self.print_location(self.stack[target])

    def do_up(self, arg):
        self.move(-int(arg or 1))

    def do_down(self, arg):
        self.move(int(arg or 1))

    def breakpoint_lines(self, filename):
        return set(bp.lineno for bp in self.breaks.values() if bp.filename == filename)

    def do_list(self, arg):
        frame = self.current_frame()
        filename = self.filename(frame)
        if arg:
            parts = [int(x) for x in arg.split(',')]
            first = max(1, parts[0] - 5) if len(parts) == 1 else parts[0]
            last = first + 10 if len(parts) == 1 else parts[1]
        elif self.last_list is not None:
            first = self.last_list + 1
            last = first + 10
        else:
            first = max(1, frame.f_lineno - 5)
            last = first + 10
        marks = self.breakpoint_lines(filename)
        for lineno in range(first, last + 1):
            line = linecache.getline(filename, lineno, frame.f_globals)
            if not line:
                self.say('[EOF]')
                break
            flag = ('B' if lineno in marks else ' ') + ('->' if lineno == frame.f_lineno else '  ')
            self.say('%3d %s\t%s' % (lineno, flag, line.rstrip('\n')))
            self.last_list = lineno

    def do_args(self, arg):
        frame = self.current_frame()
        code = frame.f_code
        count = code.co_argcount + bool(code.co_flags & 4) + bool(code.co_flags & 8)
        local = frame.f_locals
        for name in code.co_varnames[:count]:
            self.say('%s = %r' % (name, local.get(name, '*** undefined ***')))

    def evaluate(self, expression):
        frame = self.current_frame()
        return eval(expression, frame.f_globals, frame.f_locals)

    def do_p(self, arg):
        self.say(repr(self.evaluate(arg)))

    def do_pp(self, arg):
        self.say(pprint.pformat(self.evaluate(arg)).rstrip())

    def do_exec(self, statement):
        frame = self.current_frame()
        local = frame.f_locals
        code = compile(statement + '\n', '<stdin>', 'single')
        saved = sys.stdout
        sys.stdout = self.out
        try:
            exec code in frame.f_globals, local
        finally:
            sys.stdout = saved
            # Write changed locals back into the frame's fast locals.
            self.tracer.locals_to_fast(frame)

    # breakpoints

    def resolve_file(self, name):
        if os.path.isabs(name):
            return name
        for base in [os.getcwd(), os.path.dirname(self.main_file or '')] + sys.path:
            candidate = os.path.join(base, name)
            if os.path.exists(candidate):
                return os.path.abspath(candidate)
        return os.path.abspath(name)

    def parse_location(self, arg):
        location, _, cond = arg.partition(',')
        location = location.strip()
        filename, colon, line = location.rpartition(':')
        if not colon:
            frame = self.current_frame()
            filename = self.filename(frame) if frame is not None else self.main_file
        else:
            filename = self.resolve_file(filename)
        try:
            lineno = int(line)
        except ValueError:
            raise ValueError('Bad line number: %r' % line)
        source = linecache.getline(filename, lineno)
        if not source:
            raise ValueError('Line %s:%d does not exist' % (filename, lineno))
        if not source.strip() or source.strip().startswith('#'):
            raise ValueError('Blank or comment')
        return filename, lineno, cond.strip() or None

    def set_break(self, arg, temporary):
        if not arg:
            self.list_breaks()
            return
        try:
            filename, lineno, cond = self.parse_location(arg)
        except ValueError as e:
            self.error(str(e))
            return
        number = self.tracer.set_break(filename, lineno, 1, int(temporary), cond, 0)
        self.breaks[number] = Breakpoint(number, filename, lineno, temporary, cond)
        self.say('%s %d at %s:%d' % ('Breakpoint', number, filename, lineno))

    def do_break(self, arg):
        self.set_break(arg, False)

    def do_tbreak(self, arg):
        self.set_break(arg, True)

    def list_breaks(self):
        if not self.breaks:
            return
        self.say('Num Type         Disp Enb   Where')
        for number in sorted(self.breaks):
            bp = self.breaks[number]
            self.say('%-3d breakpoint   %-4s %-5s at %s:%d' % (
                number, 'del' if bp.temporary else 'keep', 'yes' if bp.enabled else 'no',
                bp.filename, bp.lineno))
            if bp.cond:
                self.say('\tstop only if %s' % bp.cond)
            if bp.ignore > 0:
                self.say('\tignore next %d hits' % bp.ignore)
            if bp.hits:
                self.say('\tbreakpoint already hit %d time%s' % (bp.hits, '' if bp.hits == 1 else 's'))

    def numbered(self, arg):
        """The breakpoints named by numbers in arg."""
        found = []
        for word in arg.replace(',', ' ').split():
            try:
                found.append(self.breaks[int(word)])
            except (ValueError, KeyError):
                self.error('No breakpoint numbered %s' % word)
        return found

    def do_clear(self, arg):
        if not arg:
            self.tracer.clear_all_breaks()
            for number in sorted(self.breaks):
                self.say('Deleted breakpoint %d' % number)
            self.breaks.clear()
            return
        if ':' in arg:
            try:
                filename, lineno, _ = self.parse_location(arg)
            except ValueError as e:
                self.error(str(e))
                return
            targets = [bp for bp in self.breaks.values()
                       if bp.filename == filename and bp.lineno == lineno]
        else:
            targets = self.numbered(arg)
        for bp in targets:
            # The core clears every breakpoint of the location.
            self.tracer.clear_breaks(bp.filename, bp.lineno)
            for other in [b for b in self.breaks.values()
                          if (b.filename, b.lineno) == (bp.filename, bp.lineno)]:
                del self.breaks[other.number]
                self.say('Deleted breakpoint %d' % other.number)

    def enable(self, arg, flag):
        for bp in self.numbered(arg):
            self.tracer.enable_breaks(bp.filename, bp.lineno, flag)
            for other in self.breaks.values():
                if (other.filename, other.lineno) == (bp.filename, bp.lineno):
                    other.enabled = bool(flag)
            self.say('%s breakpoint %d' % ('Enabled' if flag else 'Disabled', bp.number))

    def do_enable(self, arg):
        self.enable(arg, 1)

    def do_disable(self, arg):
        self.enable(arg, 0)

    def do_ignore(self, arg):
        words = arg.split()
        if len(words) != 2:
            self.error('Usage: ignore bpnumber count')
            return
        for bp in self.numbered(words[0]):
            count = int(words[1])
            self.tracer.ignore_breaks(bp.filename, bp.lineno, count)
            bp.ignore = count
            if count > 0:
                self.say('Will ignore next %d crossing%s of breakpoint %d.'
                         % (count, '' if count == 1 else 's', bp.number))
            else:
                self.say('Will stop next time breakpoint %d is reached.' % bp.number)

    def do_condition(self, arg):
        number, _, cond = arg.partition(' ')
        for bp in self.numbered(number):
            self.tracer.set_breaks_cond(bp.filename, bp.lineno, cond.strip())
            bp.cond = cond.strip() or None
            if bp.cond:
                self.say('New condition set for breakpoint %d.' % bp.number)
            else:
                self.say('Breakpoint %d is now unconditional.' % bp.number)

    # exceptions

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
            frame, lineno = self.current_frame(), self.current_frame().f_lineno
        else:
            while tb.tb_next is not None:
                tb = tb.tb_next
            frame, lineno = tb.tb_frame, tb.tb_lineno
        self.tracer.ignore_exception_loc(self.tracer.get_frame_file(frame), lineno, 1)
        self.say('Ignoring exceptions raised at %s:%d' % (self.filename(frame), lineno))

    def do_modules(self, arg):
        for name in self.tracer.get_new_imports():
            self.say(name)

    HELP = {
        'break': 'b(reak) [file:]line[, condition]: set a breakpoint; with no argument, list them',
        'tbreak': 'tbreak [file:]line[, condition]: a breakpoint removed when it first stops',
        'clear': 'cl(ear) [number ...|file:line]: delete breakpoints (all with no argument)',
        'disable': 'disable number ...: disable breakpoints (all of their line)',
        'enable': 'enable number ...: enable breakpoints (all of their line)',
        'ignore': 'ignore number count: pass over the next count hits',
        'condition': 'condition number [expression]: set or remove the condition',
        'step': 's(tep): run to the next line, into calls',
        'next': 'n(ext): run to the next line of this function',
        'return': 'r(eturn): run until this function returns',
        'continue': 'c(ontinue): run to the next breakpoint',
        'where': 'w(here), bt: print the stack, the selected frame marked >',
        'up': 'u(p) [count]: select an older frame',
        'down': 'd(own) [count]: select a newer frame',
        'list': 'l(ist) [first[, last]]: list source lines',
        'args': 'a(rgs): print the arguments of the selected frame',
        'p': 'p expression: print its value',
        'pp': 'pp expression: pretty-print its value',
        '!': '!statement: execute it in the selected frame; changed locals are kept',
        'catch': 'catch never|always|unhandled: when exceptions stop; '
                 'catch add NAME: always stop on it; catch remove NAME: never stop on it '
                 '(SystemExit starts on the never list)',
        'ignore-here': 'ignore-here: stop no more on exceptions raised where this one was',
        'modules': 'modules: files loaded or reloaded since the last call',
        'help': 'h(elp) [command]: this help',
        'quit': 'q(uit): end the program and the debugger',
    }

    def do_help(self, arg):
        name = self.ALIASES.get(arg, arg)
        if name:
            self.say(self.HELP.get(name, 'No help on %r' % arg))
            return
        self.say('Commands: ' + ' '.join(sorted(self.HELP)))

    # ---- running a script ----

    def run(self, script, args):
        self.main_file = os.path.abspath(script)
        sys.argv = [script] + list(args)
        sys.path[0] = os.path.dirname(self.main_file)
        namespace = {'__name__': '__main__', '__file__': script, '__builtins__': __builtin__}
        with open(script) as source:
            code = compile(source.read(), self.main_file, 'exec')
        self.tracer.init(1, 0, 1, self.exception_mode, 1, self.idle_cb, self.line_cb,
                         self.return_cb, self.exception_cb, self.quit_cb, None,
                         __builtin__.__import__)
        self.tracer.set_autoquit(0)
        self.tracer.set_never_stop_excepts(tuple(self.never))
        status = 0
        try:
            self.tracer.step_into()
            self.tracer.start_trace(NO_FRAMES, NO_FRAMES); exec code in namespace
        except Quit:
            self.say('Quit: the program did not finish')
            return 0
        except SystemExit as e:
            status = exit_status(e.code)
        except BaseException:
            self.tracer.stop_trace()
            traceback.print_exc(file=self.out)
            status = 1
        finally:
            self.tracer.stop_trace()
        self.say('The program finished with exit status %d' % status)
        return status


def exit_status(code):
    if code is None:
        return 0
    if isinstance(code, int):
        return code
    sys.stderr.write('%s\n' % code)
    return 1


def load_tracer(windows_build):
    module_dir = os.environ.get('STEPCORE_MODULE_DIR') or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), '..', 'build', 'lib')
    sys.path.insert(0, os.path.abspath(module_dir))
    try:
        return __import__('stepcore25' if windows_build else 'stepcore24cyg')
    finally:
        del sys.path[0]


def main(argv):
    parser = optparse.OptionParser(usage='%prog [options] script.py [args...]')
    parser.disable_interspersed_args()
    parser.add_option('-c', dest='commands', action='append', default=[],
                      help='a command to run at the first stop (repeatable)')
    parser.add_option('--commands', dest='command_file', help='a file of commands to run first')
    parser.add_option('--exceptions', choices=sorted(EXCEPTION_MODES), default='unhandled',
                      help='when exceptions stop: never, always or unhandled (default)')
    parser.add_option('--windows-build', action='store_true', help='use the stepcore25 module')
    options, args = parser.parse_args(argv)
    if not args:
        parser.error('no script to debug')
    if not os.path.exists(args[0]):
        parser.error('no such script: ' + args[0])
    commands = list(options.commands)
    if options.command_file:
        with open(options.command_file) as lines:
            commands += [line.rstrip('\n') for line in lines
                         if line.strip() and not line.lstrip().startswith('#')]
    tracer = load_tracer(options.windows_build)
    debugger = Debugger(tracer, commands, exception_mode=EXCEPTION_MODES[options.exceptions])
    return debugger.run(args[0], args[1:])


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

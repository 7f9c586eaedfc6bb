"""minidbg: the smallest complete debugger on stepcore.

    python2.7 minidbg.py [-b FILE:LINE]... script.py [args...]

It runs script.py as __main__ and stops at its first line.  Commands at a
stop, read from standard input (the end of the input quits):

    s            step: to the next line, into calls
    n            next: to the next line of this function
    r            return: run until this function returns
    c            continue: run to a breakpoint or an unhandled exception
    b FILE:LINE  set a breakpoint
    p EXPR       print the value of an expression in the stopped frame
    !STATEMENT   execute a statement there; changed variables are kept
    q            quit: end the program

-b sets a breakpoint before the program starts, also in a module the
program has not imported yet.  STEPCORE_MODULE names the module to use
(stepcore24cyg, the default, or stepcore25), STEPCORE_MODULE_DIR the
directory it is in (by default build/lib of this repository).  The exit
status is the program's.
"""
import __builtin__
import linecache
import os
from repr import repr as short_repr     # as pdb shows values: cut to a line
import sys
import traceback
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get('STEPCORE_MODULE_DIR',
                                  os.path.join(HERE, '..', '..', 'build', 'lib')))
tracer = __import__(os.environ.get('STEPCORE_MODULE', 'stepcore24cyg'))
del sys.path[0]

# The interpreter's own __import__: init replaces it with the tracer's hook,
# which forwards every import to this one.
ORIGINAL_IMPORT = __builtin__.__import__
NO_FRAMES = 1 << 20     # an index beyond any frame's, for start_trace
UNHANDLED = 2           # the exception mode: stop on unhandled exceptions


class Quit(BaseException):
    """Raised into the program to end it (no 'except Exception' catches it)."""


class MiniDbg(object):
    def __init__(self):
        self.top = None         # the frame that runs the program: execute's
        self.running = False    # the last command was c
        self.shown = None       # raise location of the last exception shown
        tracer.init(0,          # idle_period: no idle_cb calls
                    0,          # optimize_nobps: trace on when no breakpoint is set
                    1,          # use_import_hook: bind breakpoints as modules load
                    UNHANDLED,  # exception_mode
                    1,          # allow_synonyms: match breakpoint files by identity
                    self.idle_cb, self.line_cb, self.return_cb, self.exception_cb,
                    self.quit_cb, None, ORIGINAL_IMPORT)
        # As with pdb, the program's own sys.exit() is no reason to stop.
        tracer.set_never_stop_excepts((SystemExit,))

    # ---- running the program ----

    def run(self, script, args):
        """Run script as __main__ under the tracer; its exit status."""
        script = os.path.abspath(script)
        sys.argv = [script] + list(args)
        sys.path[0] = os.path.dirname(script)
        with open(script) as source:
            code = compile(source.read() + '\n', script, 'exec')
        main = types.ModuleType('__main__')
        main.__dict__.update(__file__=script, __builtins__=__builtin__)
        saved_main, sys.modules['__main__'] = sys.modules['__main__'], main
        status = 0
        try:
            self.execute(code, main.__dict__)
        except SystemExit as e:
            status = 0 if e.code is None else e.code
        except Quit:
            status = 1
        except BaseException:
            # Unhandled: reported as the interpreter would, from the
            # program's frames on (the first two are run's and execute's).
            tracer.stop_trace()
            exc_type, value, tb = sys.exc_info()
            traceback.print_exception(exc_type, value, tb.tb_next.tb_next)
            status = 1
        finally:
            tracer.stop_trace()
            sys.modules['__main__'] = saved_main
        return status

    def execute(self, code, globals):
        """Run the program's code in a call from here: this frame is the
        bottom frame, right below the program's, and holds no try block."""
        self.top = sys._getframe()
        tracer.step_into()      # stop at the first line
        tracer.start_trace(frame_index(self.top), NO_FRAMES); exec code in globals

    # ---- the tracer's callbacks ----

    def line_cb(self, frame, changed):
        self.stop(frame)

    def return_cb(self, frame, changed):
        # The value the frame returns can be read while return_cb runs
        # (None when an exception leaves the frame).
        self.stop(frame, '--Return--', '->' + short_repr(tracer.get_return_value()))

    def exception_cb(self, frame, exc_info, changed):
        exc_type, value, tb = exc_info
        while tb is not None and tb.tb_next is not None:
            tb = tb.tb_next
        # An unhandled exception is reported again in each frame it leaves:
        # after c, show it once.
        if self.running and tb is self.shown:
            return
        self.shown = tb
        self.stop(frame, traceback.format_exception_only(exc_type, value)[-1].strip())

    def idle_cb(self):
        pass

    def quit_cb(self):
        pass

    # ---- a stop ----

    def in_program(self, frame):
        """Is frame the program's: called, at any depth, from execute?"""
        while frame is not None and frame.f_back is not self.top:
            frame = frame.f_back
        return frame is not None

    def stop(self, frame, header=None, value=''):
        if not self.in_program(frame):
            # The debugger's own code, once the program is over.
            tracer.stop_trace()
            return
        if header:
            print header
        filename = frame.f_code.co_filename
        print '> %s(%d)%s()%s' % (filename, frame.f_lineno, frame.f_code.co_name, value)
        print '-> ' + linecache.getline(filename, frame.f_lineno).strip()
        while not self.command(frame):
            pass

    def command(self, frame):
        """Read and run one command; true when the program is to go on."""
        sys.stdout.write('(minidbg) ')
        sys.stdout.flush()
        line = sys.stdin.readline() or 'q'
        name, _, arg = line.strip().partition(' ')
        if name in ('s', 'n', 'r', 'c'):
            self.running = name == 'c'
            {'s': tracer.step_into, 'n': tracer.step_over,
             'r': tracer.step_out, 'c': tracer.continue_run}[name]()
            return True
        if name == 'q':
            tracer.stop_trace()         # trace nothing while the program ends
            raise Quit()
        try:
            if name == 'b':
                self.set_break(arg)
            elif name == 'p':
                print repr(eval(arg, frame.f_globals, frame.f_locals))
            elif name.startswith('!'):
                # f_locals is a snapshot of the frame's variables: execute
                # the statement in it, then write it back into the frame.
                local = frame.f_locals
                exec line.strip()[1:] + '\n' in frame.f_globals, local
                tracer.locals_to_fast(frame)
            elif name:
                print '*** unknown command: %s' % name
        except Exception:
            print '***', traceback.format_exc().splitlines()[-1]
        return False

    def set_break(self, location):
        filename, _, lineno = location.rpartition(':')
        filename = os.path.abspath(filename)
        number = tracer.set_break(filename, int(lineno), 1, 0, None, 0)
        print 'Breakpoint %d at %s:%s' % (number, filename, lineno)


def frame_index(frame):
    """The index start_trace gives frame: 0 for the outermost frame."""
    index = 0
    while frame.f_back is not None:
        index += 1
        frame = frame.f_back
    return index


def main(argv):
    breaks = []
    while argv[:1] == ['-b'] and len(argv) > 1:
        breaks.append(argv[1])
        argv = argv[2:]
    if not argv:
        sys.exit(__doc__)
    debugger = MiniDbg()
    for location in breaks:
        debugger.set_break(location)
    status = debugger.run(argv[0], argv[1:])
    print 'The program finished with exit status %s' % status
    tracer.destroy()            # sys.exitfunc as it was: no quit_cb at exit
    return status


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))

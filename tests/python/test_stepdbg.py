# pythons: 2.6+
"""The console debugger end to end: transcripts through the launcher with
piped commands or on a pseudo-terminal (line editing, history, completion,
Ctrl-C), and its output checked against pdb's (python2.7 -m pdb) on the
same programs and commands."""
import difflib
import errno
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from harness import MODULE_DIR, WINDOWS_BUILD, write_files, main

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
LAUNCHER = os.path.join(ROOT, 'stepdbg')
DEBUGGER_DIR = os.path.join(ROOT, 'debugger')
MODULE_DIR = os.path.abspath(MODULE_DIR)

PROGRAM = '''\
def helper(x):
    y = x * 2
    return y

def work(n):
    total = 0
    for i in range(n):
        total += helper(i)
    return total

result = work(5)
print 'result', result
'''

FAILING = '''\
import sys

def lookup(table, key):
    return table[key]

def main():
    try:
        lookup({}, 'handled')
    except KeyError:
        pass
    lookup({}, 'missing')

main()
'''

EXITING = '''\
import sys
count = 0
def bump():
    global count
    count += 1
bump()
print 'count', count
sys.exit(count + 2)
'''

RECURSIVE = '''\
def fact(n):
    if n <= 1:
        return 1
    r = n * fact(n - 1)
    return r

def squares(k):
    for i in range(k):
        yield i * i

def run():
    total = 0
    for v in squares(3):
        total += v
    x = fact(4)
    total += x
    return total

class Greeter(object):
    def greet(self, name):
        """Say hello."""
        text = 'hello ' + name
        return text

print run(), Greeter().greet('you')
'''

# Raised at module level: nothing can catch it.
TOPLEVEL = '''\
x = 1
raise ValueError('at top')
'''

# An exception whose value shows as Nag() (its class keeps no arguments).
NAGGING = '''\
class Nag(Exception):
    def __init__(self, line):
        self.line = line

def check():
    raise Nag(3)

try:
    check()
except Nag:
    pass
'''

PACKAGE = {
    'pkg/__init__.py': '',
    'pkg/mod.py': '''\
        class Thing(object):
            def method(self, v):
                """A docstring."""
                w = v + 1
                return w

        def func(a):
            b = a * 3
            return b
        ''',
    'usepkg.py': '''\
        import os
        import sys

        def main():
            import pkg.mod
            pkg.mod.Thing().method(1)
            pkg.mod.func(2)
            sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'later'))
            import latemod
            return latemod.go(4)

        print main()
        ''',
    'later/latemod.py': '''\
        def go(n):
            m = n + 1
            return m
        ''',
}

# Closes the real standard output, then replaces it.
STDOUT_GAMES = '''\
import sys, StringIO
sys.stdout.write('before\\n')
sys.stdout.close()
a = 1
sys.stdout = StringIO.StringIO()
print 'swallowed'
b = 2
c = 3
'''

# Runs until the file "stop" appears next to it.
SPINNING = '''\
import os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
count = 0
while not os.path.exists(os.path.join(here, 'stop')):
    count += 1
    if count == 3:
        tracer = sys.modules.get('stepcore25') or sys.modules.get('stepcore24cyg')
        sys.stdout.write('tracing %d\\n' % tracer.get_tracing())
    time.sleep(0.01)
print 'finished', count >= 3
'''

INTERACTIVE = '''\
import os
unusual_name = 7
def spin():
    while True:
        pass
print 'finished'
'''


# The comparisons with pdb check the debugger's Python code, the same under
# both builds of the module; the sanitizer run leaves them to the plain one.
SANITIZED = 'asan' in os.environ.get('LD_PRELOAD', '')
plain_run_only = unittest.skipIf(SANITIZED, 'pdb comparisons run in the build without sanitizers')


def stop_lines(text):
    """The '> file(line)func()' lines, without prompts and return values."""
    lines = [re.sub(r'^(\((Stepdbg|Pdb)\) )+', '', line) for line in text.splitlines()]
    return [re.sub(r'->.*$', '', line) for line in lines if line.startswith('> ')]


def pdb_normalized(text):
    """A pdb transcript as stepdbg would print it where they agree by
    design: its prompt, without the frames of pdb's own runner, and up to
    the end of the program."""
    text = text.replace('(Pdb) ', '(Stepdbg) ')
    text = text.split('The program finished')[0].split('The program exited via sys.exit()')[0]
    text = text.split('Uncaught exception. Entering post mortem debugging')[0]
    text = re.sub(r'(?m)^((\(Stepdbg\) )*)  \S*bdb\.py\(\d+\)run\(\)\n-> .*\n'
                  r'  <string>\(1\)<module>\(\)(->None)?\n(?=  |> )', r'\1', text)
    # No --Call-- stops: the pdb scripts take one more step there.
    text = re.sub(r'--Call--\n> .*\n-> .*\n\(Stepdbg\) ', '', text)
    return text


def stepdbg_normalized(text):
    """A stepdbg transcript up to the end of the program."""
    return text.split('The program finished')[0].replace('Quit: the program did not finish\n', '')


class StepdbgTestCase(unittest.TestCase):
    FILES = {'prog.py': PROGRAM, 'failing.py': FAILING, 'exiting.py': EXITING,
             'rec.py': RECURSIVE, 'toplevel.py': TOPLEVEL, 'nagging.py': NAGGING,
             'stdout_games.py': STDOUT_GAMES, 'spinning.py': SPINNING,
             'interactive.py': INTERACTIVE}

    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix='stepcore-dbg-'))
        self.home = os.path.join(self.dir, 'home')
        os.mkdir(self.home)
        files = dict(self.FILES)
        files.update(PACKAGE)
        self.paths = write_files(self.dir, files)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def env(self, plain=False):
        env = dict(os.environ, STEPCORE_MODULE_DIR=MODULE_DIR, STEPCORE_PYTHON=sys.executable,
                   HOME=self.home, TERM='dumb')
        if plain:
            # pdb and the bare program never load the module: no sanitizer.
            for name in ('LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS'):
                env.pop(name, None)
        return env

    def options(self, options):
        return list(options) + (['--windows-build'] if WINDOWS_BUILD else [])

    def start(self, args, commands, cwd=None, plain=False):
        """A process with its input written: processes run side by side."""
        proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=cwd or self.dir, env=self.env(plain))
        proc.stdin.write('\n'.join(commands) + '\n')
        proc.stdin.close()
        proc.stdin = None
        return proc

    @staticmethod
    def result(proc):
        out, err = proc.communicate()
        return proc.returncode, out, err

    def start_stepdbg(self, script, commands, *options, **kwargs):
        return self.start([LAUNCHER] + self.options(options) + [self.paths.get(script, script)],
                          commands, kwargs.get('cwd'))

    def start_pdb(self, script, commands):
        return self.start([sys.executable, '-m', 'pdb', self.paths[script]],
                          list(commands) + ['quit'], plain=True)

    def stepdbg(self, script, commands, *options, **kwargs):
        return self.result(self.start_stepdbg(script, commands, *options, **kwargs))

    def pdb(self, script, commands):
        return self.result(self.start_pdb(script, commands))[1]

    def python(self, script):
        return self.result(self.start([sys.executable, self.paths[script]], [], plain=True))

    def assertSameAsPdb(self, script, commands, pdb_commands=None):
        self.assertAllSameAsPdb([(script, commands, pdb_commands)])

    def assertAllSameAsPdb(self, cases):
        """Each (script, commands, pdb's commands or None) gives the
        transcript pdb gives."""
        started = [(commands, self.start_stepdbg(script, list(commands) + ['quit']),
                    self.start_pdb(script, pdb_commands or commands))
                   for script, commands, pdb_commands in cases]
        for commands, ours, theirs in started:
            status, ours, err = self.result(ours)
            self.assertNotIn('Traceback', err)
            theirs = pdb_normalized(self.result(theirs)[1])
            ours = stepdbg_normalized(ours)
            if ours != theirs:
                self.fail('%s differs from pdb (- pdb, + stepdbg):\n%s' % (commands, ''.join(
                    difflib.ndiff(theirs.splitlines(True), ours.splitlines(True)))))

    def terminal(self, script, *options, **kwargs):
        return Terminal([LAUNCHER] + self.options(options) + [self.paths[script]],
                        self.env(), kwargs.get('cwd', self.dir))


class Terminal(object):
    """A program on a pseudo-terminal: what it wrote, with "\\r\\n" read
    as "\\n"."""

    def __init__(self, argv, env, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.output = ''
        self.mark = 0

    def read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return True
        try:
            data = os.read(self.fd, 65536)
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            data = ''
        if not data:
            return False
        self.output += data.replace('\r\n', '\n')
        return True

    def expect(self, text, timeout=60):
        """Wait for text after the last expected text; the output since."""
        end = time.time() + timeout
        while text not in self.output[self.mark:]:
            if time.time() > end or not self.read(0.1):
                raise AssertionError('%r not seen; the terminal shows:\n%s' % (text, self.output))
        start = self.mark
        self.mark = self.output.index(text, self.mark) + len(text)
        return self.output[start:self.mark]

    def send(self, data):
        os.write(self.fd, data)

    def finish(self, timeout=60):
        """Read to the end; the exit status."""
        end = time.time() + timeout
        while time.time() < end:
            open_ = self.read(0.2)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                while self.read(0.2):
                    pass
                os.close(self.fd)
                return os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1
            if not open_:
                time.sleep(0.05)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)
        raise AssertionError('the debugger did not finish:\n' + self.output)


class TranscriptTests(StepdbgTestCase):
    def test_breakpoint_step_and_end(self):
        status, out, err = self.stepdbg('prog.py', ['break 2', 'continue', 'p x', 'next',
                                                    'p y', 'break', 'clear 1', 'continue'])
        prog = self.paths['prog.py']
        expected = [
            '> %s(1)<module>()' % prog,
            '-> def helper(x):',
            '(Stepdbg) Breakpoint 1 at %s:2' % prog,
            '(Stepdbg) > %s(2)helper()' % prog,
            '-> y = x * 2',
            '(Stepdbg) 0',
            '(Stepdbg) > %s(3)helper()' % prog,
            '-> return y',
            '(Stepdbg) 0',
            '(Stepdbg) Num Type         Disp Enb   Where',
            '1   breakpoint   keep yes   at %s:2' % prog,
            '\tbreakpoint already hit 1 time',
            '(Stepdbg) Deleted breakpoint 1',
            '(Stepdbg) result 20',
            'The program finished with exit status 0',
        ]
        self.assertEqual((0, expected), (status, out.splitlines()), err)

    def test_locals_written_back(self):
        status, out, err = self.stepdbg('prog.py', ['break 3', 'continue', '!y = 100',
                                                    'clear', 'y', 'continue'])
        self.assertEqual(0, status, err)
        self.assertIn('result 120\n', out)        # the first y became 100: 100 + 2 + 4 + 6 + 8
        self.assertIn('The program finished with exit status 0', out)

    def test_conditional_and_ignore_counts(self):
        status, out, err = self.stepdbg('prog.py', ['break 2, x > 1', 'ignore 1 1', 'continue',
                                                    'p x', 'break', 'continue', 'p x', 'continue',
                                                    'p x', 'continue'])
        self.assertEqual(0, status, err)
        values = [line.replace('(Stepdbg) ', '') for line in out.splitlines()
                  if re.match(r'\(Stepdbg\) \d+$', line)]
        self.assertEqual(['3', '4'], values, out)
        self.assertIn('\tstop only if x > 1\n', out)
        self.assertIn('\tbreakpoint already hit 4 times\n', out)

    def test_exception_modes_and_ignore_here(self):
        status, out, err = self.stepdbg('failing.py', ['continue', 'ignore-here', 'continue'],
                                        '--exceptions', 'always')
        # Every later event of both exceptions has its raise at the ignored
        # location: no more stops.
        self.assertEqual(1, status, err)
        self.assertEqual(1, out.count("KeyError: ('handled',)"))
        self.assertEqual(1, len(stop_lines(out.split('Ignoring exceptions')[0])) - 1)
        self.assertEqual([], stop_lines(out.split('Ignoring exceptions')[1]))
        # Mode never still stops where the exception leaves the program.
        status, out, err = self.stepdbg('toplevel.py', ['catch never', 'continue', 'continue'])
        self.assertEqual(1, status, err)
        self.assertEqual(1, out.count('(unhandled'))
        self.assertIn("ValueError: ValueErr...at top',) (unhandled: the program will exit)", out)

    def test_exit_status_and_commands_option(self):
        status, out, err = self.stepdbg('exiting.py', [], '-c', 'break 5', '-c', 'continue',
                                        '-c', 'p count', '-c', 'continue')
        self.assertEqual(3, status, err)
        self.assertIn('(Stepdbg) p count\n0\n', out)
        self.assertIn('count 1\n', out)

    def test_user_errors_keep_the_session(self):
        status, out, err = self.stepdbg('prog.py', ['break 999', 'break nowhere.py:x', 'p 1/0',
                                                    'frobnicate', 'up', 'clear 42', 'continue'])
        self.assertEqual(0, status, err)
        # An error for each command but continue (pdb's bare texts for two).
        self.assertEqual(4, out.count('\n(Stepdbg) *** '), out)
        self.assertIn('\n(Stepdbg) End of file\n', out)
        self.assertIn('\n(Stepdbg) No breakpoint numbered 42\n', out)
        self.assertIn('The program finished with exit status 0', out)

    def test_navigation_and_inspection(self):
        status, out, err = self.stepdbg('prog.py', [
            'tbreak 2', 'continue', 'args', 'where', 'up', 'p n', 'list 5,6', 'down', 'down',
            'pp {"b": [1, 2], "a": 0}', 'modules', 'help next', 'catch add KeyError',
            'catch remove NoSuchThing', 'break', 'continue'])
        prog = self.paths['prog.py']
        self.assertEqual(0, status, err)
        for text in ['Deleted breakpoint 1', '(Stepdbg) x = 0\n',
                     '  %s(8)work()\n-> total += helper(i)\n> %s(2)helper()' % (prog, prog),
                     '(Stepdbg) > %s(8)work()' % prog, '(Stepdbg) 5\n',
                     '  5  \tdef work(n):\n  6  \t    total = 0\n',
                     '*** Newest frame', "{'a': 0, 'b': [1, 2]}",
                     'n(ext)\nRun to the next line of the selected frame',
                     'Always stopping on KeyError', '*** Not an exception class: NoSuchThing',
                     'result 20']:
            self.assertIn(text, out)
        self.assertEqual(1, out.count('Deleted breakpoint 1'))

    def test_end_of_input_quits(self):
        status, out, err = self.stepdbg('prog.py', [])
        self.assertEqual(0, status, err)
        self.assertIn('Quit: the program did not finish', out)
        self.assertNotIn('result', out)

    def test_bundled_session(self):
        proc = subprocess.Popen([LAUNCHER], stdin=open(os.devnull), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env())
        out, err = proc.communicate()
        self.assertEqual(0, proc.returncode, err)
        self.assertIn('breakpoint already hit 3 times', out)
        self.assertIn('total: 110, discount: 5', out)
        self.assertEqual(1, out.count("KeyError: ('plum',) (unhandled)"))


class ExceptionStopTests(StepdbgTestCase):
    def test_one_stop_then_the_normal_traceback(self):
        status, out, err = self.stepdbg('failing.py', ['continue', 'where', 'continue'])
        failing = self.paths['failing.py']
        self.assertEqual(1, status, err)
        locations = [re.sub(r'^(\(Stepdbg\) )+', '', line) for line in out.splitlines()
                     if re.match(r'^(\(Stepdbg\) )*[> ] /', line)]
        self.assertEqual(['> %s(1)<module>()' % failing, '> %s(4)lookup()' % failing,
                          '  %s(13)<module>()' % failing, '  %s(11)main()' % failing,
                          '> %s(4)lookup()' % failing], locations)
        self.assertEqual(1, out.count('KeyError'))
        self.assertIn("KeyError: ('missing',) (unhandled)\n", out)
        self.assertTrue(out.endswith('(Stepdbg) The program finished with exit status 1\n'), out)
        # The traceback is the one the program gives without a debugger.
        self.assertEqual((1, err), self.python('failing.py')[::2])
        self.assertNotIn('stepdbg', err)

    def test_label_only_for_unhandled_exceptions(self):
        status, out, err = self.stepdbg('failing.py', ['break 8', 'continue', 'step', 'step',
                                                       'continue', 'continue'])
        self.assertEqual(1, status, err)
        self.assertIn("(Stepdbg) KeyError: ('handled',)\n> ", out)
        self.assertIn("(Stepdbg) KeyError: ('missing',) (unhandled)\n> ", out)
        self.assertEqual(1, out.count('unhandled'))

    def test_stepping_away_from_the_raise_then_continuing(self):
        failing = self.paths['failing.py']
        status, out, err = self.stepdbg('failing.py', ['continue', 'next', 'next', 'continue'])
        self.assertEqual(1, status, err)
        self.assertEqual(['> %s(1)<module>()' % failing, '> %s(4)lookup()' % failing,
                          '> %s(4)lookup()' % failing, '> %s(11)main()' % failing], stop_lines(out))
        self.assertIn('--Return--\n> %s(4)lookup()->None\n' % failing, out)
        # Stepping stops say nothing of who catches the exception.
        self.assertIn("(Stepdbg) KeyError: ('missing',)\n> %s(11)main()" % failing, out)

    def test_raised_below_the_frame_next_or_return_acts_on(self):
        failing = self.paths['failing.py']
        runs = [self.start_stepdbg('failing.py', ['break 4', 'continue', 'continue', 'up', command,
                                                  'where', 'continue', 'continue'])
                for command in ('next', 'return', 'until')]
        for proc in runs:
            status, out, err = self.result(proc)
            self.assertEqual(1, status, err)
            self.assertIn("(Stepdbg) KeyError: ('missing',) (unhandled)\n> %s(4)lookup()\n"
                          "-> return table[key]\n(Stepdbg)   %s(13)<module>()\n" % (failing, failing),
                          out)
            self.assertEqual(1, out.count('KeyError'))
            self.assertTrue(out.endswith('(Stepdbg) The program finished with exit status 1\n'), out)

    def test_raised_in_the_bottom_frame(self):
        status, out, err = self.stepdbg('toplevel.py', ['continue', 'continue'])
        self.assertEqual(1, status, err)
        # The value is shortened as pdb shortens it.
        self.assertEqual(["ValueError: ValueErr...at top',) (unhandled: the program will exit)"],
                         [line.replace('(Stepdbg) ', '') for line in out.splitlines()
                          if 'ValueErr' in line and '->' not in line])
        self.assertEqual(self.python('toplevel.py')[2], err)

    def test_help_says_what_cannot_be_foreseen(self):
        status, out, err = self.stepdbg('prog.py', ['help catch'])
        self.assertIn("an exception swallowed by a context manager's\n__exit__ cannot be foreseen",
                      out)


class InterruptTests(StepdbgTestCase):
    def test_ctrl_c_while_running_pauses(self):
        term = self.terminal('spinning.py')
        term.expect('(Stepdbg) ')
        term.send('continue\n')
        term.expect('tracing 1\n')
        term.send('\x03')
        term.expect("Program interrupted. (Use 'cont' to resume).\n")
        stop = term.expect('(Stepdbg) ')
        self.assertTrue(re.search(r'^> %s\((4|5|6|9)\)<module>\(\)$' % re.escape(self.paths['spinning.py']),
                                  stop, re.M), stop)
        term.send('p count >= 3\n')
        term.expect('True\n(Stepdbg) ')
        open(os.path.join(self.dir, 'stop'), 'w').close()
        term.send('continue\n')
        term.expect('finished True\n')
        self.assertEqual(0, term.finish())
        self.assertNotIn('KeyboardInterrupt', term.output)
        self.assertIn('The program finished with exit status 0', term.output)

    def test_ctrl_c_while_tracing_is_switched_off(self):
        driver = os.path.join(self.dir, 'driver.py')
        with open(driver, 'w') as out:
            out.write(textwrap.dedent('''\
                import sys
                sys.path.insert(0, %r)
                import stepdbg
                tracer = stepdbg.load_tracer(%r)
                debugger = stepdbg.Debugger(tracer)
                debugger.optimize_nobps = 1
                script = sys.argv[1]
                sys.exit(debugger.run(script, [], stepdbg.load_script(script)))
                ''' % (DEBUGGER_DIR, WINDOWS_BUILD)))
        term = Terminal([sys.executable, '-B', driver, self.paths['spinning.py']], self.env(), self.dir)
        term.expect('(Stepdbg) ')
        term.send('continue\n')
        # continue with no breakpoint switched tracing off.
        term.expect('tracing 0\n')
        term.send('\x03')
        term.expect("Program interrupted. (Use 'cont' to resume).\n")
        term.expect('(Stepdbg) ')
        term.send('p count >= 3\n')
        term.expect('True\n(Stepdbg) ')
        open(os.path.join(self.dir, 'stop'), 'w').close()
        term.send('continue\n')
        term.expect('finished True\n')
        self.assertEqual(0, term.finish())

    def test_ctrl_c_at_the_prompt_and_in_a_command_cancels_it(self):
        term = self.terminal('interactive.py')
        term.expect('(Stepdbg) ')
        term.send('p 1 +')
        # Once readline has echoed the line it waits for more: Ctrl-C then.
        term.expect('p 1 +')
        time.sleep(0.2)
        term.send('\x03')
        term.expect('--KeyboardInterrupt--\n(Stepdbg) ')
        term.send('p max(i for i in xrange(10 ** 12))\n')
        time.sleep(0.5)
        term.send('\x03')
        term.expect('--KeyboardInterrupt--\n(Stepdbg) ')
        term.send('p 6 * 7\n')
        term.expect('42\n(Stepdbg) ')
        term.send('continue\n')
        term.expect('finished\n')
        self.assertEqual(0, term.finish())
        self.assertIn('The program finished with exit status 0', term.output)
        self.assertNotIn('Traceback', term.output)


class SelectedFrameTests(StepdbgTestCase):
    """next, return and until act on the frame selected with up and down."""

    @plain_run_only
    def test_against_pdb(self):
        self.assertAllSameAsPdb([('rec.py', commands, None) for commands in [
                ['break 3', 'continue', 'where', 'up', 'up', 'next', 'next', 'where', 'continue'],
                ['break 3', 'continue', 'up', 'up', 'return', 'where', 'next', 'continue'],
                ['break 3', 'continue', 'up', 'up', 'until', 'where', 'next'],
                ['break 3', 'continue', 'up', 'up', 'up', 'up', 'next', 'where', 'next'],
                ['break 3', 'break 5', 'continue', 'up', 'up', 'next', 'where', 'next', 'next',
                 'continue', 'continue'],
                ['break 3', 'tbreak 5', 'continue', 'up', 'up', 'up', 'return', 'where', 'next',
                 'break'],
                ['break 3', 'break 5', 'ignore 2 1', 'continue', 'up', 'up', 'up', 'next', 'where',
                 'next', 'break'],
                ['break 3', 'break 5', 'condition 2 n == 3', 'continue', 'up', 'up', 'up', 'next',
                 'where', 'next', 'break'],
                ['break 3', 'continue', 'up', 'down', 'next', 'next']]])

    def test_up_with_a_count(self):
        rec = self.paths['rec.py']
        status, out, err = self.stepdbg('rec.py', ['break 3', 'continue', 'up 4', 'next'])
        self.assertEqual(['> %s(15)run()' % rec, '> %s(16)run()' % rec], stop_lines(out)[-2:])


class CommandTests(StepdbgTestCase):
    def test_until_with_a_line(self):
        rec = self.paths['rec.py']
        status, out, err = self.stepdbg('rec.py', ['break 12', 'continue', 'until 15', 'p total',
                                                   'until 14', 'until', 'continue'])
        self.assertEqual(['> %s(12)run()' % rec, '> %s(15)run()' % rec],
                         stop_lines(out)[1:3])
        self.assertIn('(Stepdbg) 5\n', out)
        self.assertIn('*** "until" line number is smaller than current line number', out)
        self.assertEqual('> %s(16)run()' % rec, stop_lines(out)[3])

    def test_jump(self):
        prog = self.paths['prog.py']
        self.assertSameAsPdb('prog.py', ['break 9', 'continue', 'p total', 'jump 6', 'next',
                                         'p total', 'next', 'next', 'p i', 'continue'])
        status, out, err = self.stepdbg('prog.py', ['break 3', 'continue', 'return', 'jump 2',
                                                    'up', 'jump 7', 'continue'])
        self.assertEqual(0, status, err)
        self.assertIn("*** Jump failed: can only jump from a 'line' trace event", out)
        self.assertIn('*** You can only jump within the bottom frame', out)

    def test_return_values(self):
        rec = self.paths['rec.py']
        self.assertSameAsPdb('rec.py', ['break 3', 'continue', 'rv', 'next', 'rv', 'where',
                                        'up', 'rv', 'down', 'next', 'retval', 'continue'])
        status, out, err = self.stepdbg('rec.py', ['break 22', 'continue', 'return', 'rv',
                                                   'continue'])
        self.assertIn("--Return--\n> %s(23)greet()->'hello you'\n-> return text\n"
                      "(Stepdbg) hello you\n" % rec, out)

    def test_display(self):
        status, out, err = self.stepdbg('rec.py', [
            'break 14', 'continue', 'display total', 'display v * 10', 'display nothing',
            'continue', 'display', 'undisplay v * 10', 'undisplay v', 'continue', 'up',
            'display', 'undisplay', 'down', 'undisplay', 'continue', 'continue'])
        self.assertEqual(0, status, err)
        shown = [line.replace('(Stepdbg) ', '') for line in out.splitlines()
                 if 'display' in line or line.startswith(('total:', 'v * 10:', 'nothing:'))]
        self.assertEqual([
            'display total: 0', 'display v * 10: 0',
            "display nothing: ** raised NameError: name 'nothing' is not defined **",
            'display total: 0', 'display v * 10: 10  [old: 0]',
            "display nothing: ** raised NameError: name 'nothing' is not defined **",
            'Currently displaying:', 'total: 0', 'v * 10: 10',
            "nothing: ** raised NameError: name 'nothing' is not defined **",
            '*** not displaying v',
            'display total: 1  [old: 0]',
            "display nothing: ** raised NameError: name 'nothing' is not defined **",
            'Currently displaying:'], shown)

    @plain_run_only
    def test_list_with_a_count(self):
        self.assertSameAsPdb('prog.py', ['list 5, 3', 'list 2, 2', 'list 9, 0', 'list', 'list 3',
                                         'list', 'list 20', 'list 1, 1'])

    def test_exception_value_as_pdb_shows_it(self):
        status, out, err = self.stepdbg('nagging.py', ['break 6', 'continue', 'next'])
        self.assertIn('(Stepdbg) Nag: Nag()\n', out)
        self.assertSameAsPdb('nagging.py', ['break 6', 'continue', 'next', 'next', 'where',
                                            'next', 'next', 'continue'])

    def test_alias_and_separators(self):
        status, out, err = self.stepdbg('prog.py', ['alias both p x, %1', 'break 3;;continue',
                                                    'both y', 'alias', 'unalias both', 'both 1',
                                                    'continue'])
        self.assertIn('(Stepdbg) (0, 0)\n', out)
        self.assertIn('both = p x, %1\n', out)
        self.assertIn("*** SyntaxError: invalid syntax", out)


class BreakpointTests(StepdbgTestCase):
    @plain_run_only
    def test_functions_by_name_stop_where_pdb_stops(self):
        runs = []
        for name in ['fact', 'squares', 'Greeter.greet', 'run']:
            commands = ['break %s' % name, 'continue', 'where', 'continue', 'continue']
            runs.append((name, self.start_stepdbg('rec.py', commands), self.start_pdb('rec.py', commands)))
        for name, ours, theirs in runs:
            theirs = stop_lines(pdb_normalized(self.result(theirs)[1]))
            self.assertEqual(theirs, stop_lines(self.result(ours)[1])[:len(theirs)], name)

    def test_body_lines_of_functions(self):
        rec, mod = self.paths['rec.py'], self.paths['pkg/mod.py']
        status, out, err = self.stepdbg('usepkg.py', [
            'break %s:fact' % rec, 'break %s:Greeter.greet' % rec, 'break pkg.mod.func',
            'break pkg.mod.Thing.method', 'break rec', 'break nowhere.func', 'break', 'continue',
            'where', 'continue', 'continue', 'continue'])
        self.assertEqual(0, status, err)
        for text in ['Breakpoint 1 at %s:2' % rec, 'Breakpoint 2 at %s:22' % rec,
                     'Breakpoint 3 at %s:8' % mod, 'Breakpoint 4 at %s:4' % mod,
                     "*** The specified object 'rec' is not a function\nor was not found along sys.path.",
                     'Breakpoint pending on nowhere.func: it is set when its module is imported',
                     'pending break at nowhere.func (set when its module is imported)']:
            self.assertIn(text, out)
        usepkg = self.paths['usepkg.py']
        self.assertEqual(['> %s(1)<module>()' % usepkg, '> %s(4)method()' % mod,
                          '> %s(4)method()' % mod, '> %s(8)func()' % mod], stop_lines(out))
        self.assertIn('  %s(12)<module>()\n-> print main()\n  %s(6)main()\n' % (usepkg, usepkg), out)

    def test_pending_until_the_module_is_imported(self):
        late = self.paths['later/latemod.py']
        status, out, err = self.stepdbg('usepkg.py', ['break latemod.go', 'continue', 'args',
                                                      'continue'])
        self.assertEqual(0, status, err)
        self.assertIn('(Stepdbg) Breakpoint pending on latemod.go: it is set when its module is '
                      'imported\n(Stepdbg) Breakpoint 1 at %s:2\n> %s(2)go()\n' % (late, late), out)
        self.assertIn('(Stepdbg) n = 4\n', out)
        self.assertIn('5\nThe program finished with exit status 0', out)

    def test_file_without_extension(self):
        prog = self.paths['prog.py']
        self.assertSameAsPdb('prog.py', ['break prog:2', 'continue', 'clear 1', 'continue'])
        status, out, err = self.stepdbg('prog.py', ['break prog:2', 'clear prog:2', 'break',
                                                    'continue'])
        self.assertIn('(Stepdbg) (Stepdbg) (Stepdbg) result 20\n', out)
        status, out, err = self.stepdbg('usepkg.py', ['break pkg/mod:8', 'break pkg.mod:4',
                                                      'continue', 'continue', 'continue'])
        mod = self.paths['pkg/mod.py']
        self.assertIn('Breakpoint 1 at %s:8' % mod, out)
        self.assertIn('Breakpoint 2 at %s:4' % mod, out)
        self.assertEqual(['> %s(4)method()' % mod, '> %s(8)func()' % mod], stop_lines(out)[1:])

    def test_conditions_with_syntax_errors_are_refused(self):
        status, out, err = self.stepdbg('prog.py', [
            'break prog.py:3, (', 'break 2, x >', 'break', 'break 2', 'condition 1 (',
            'condition 1 x ==== 2', 'break', 'condition 1 x == 2', 'continue', 'p x', 'continue'])
        self.assertEqual(0, status, err)
        self.assertIn('*** Invalid condition (: SyntaxError: unexpected EOF while parsing\n', out)
        self.assertIn('*** Invalid condition x >: SyntaxError: unexpected EOF while parsing\n', out)
        self.assertIn('*** Invalid condition (: SyntaxError: unexpected EOF while parsing\n', out)
        self.assertIn('*** Invalid condition x ==== 2: SyntaxError: invalid syntax\n', out)
        self.assertIn('(Stepdbg) (Stepdbg) Breakpoint 1 at', out)
        self.assertNotIn('stop only if (', out)
        self.assertIn('(Stepdbg) 2\n', out)

    def test_a_raising_condition_is_reported_at_its_stops(self):
        status, out, err = self.stepdbg('prog.py', ['break 2, missing > 1', 'continue', 'next',
                                                    'continue', 'clear', 'yes', 'continue'])
        self.assertEqual(0, status, err)
        report = ("*** Error in condition of breakpoint 1 (missing > 1): "
                  "NameError: name 'missing' is not defined\n")
        self.assertEqual(2, out.count(report))
        self.assertEqual(2, out.count(report + '> '))

    def test_a_command_list_costs_no_extra_evaluation_of_the_condition(self):
        # The condition counts its own evaluations: one by the core at each
        # of the four hits, and one at each of the two stops, with a
        # command list or without.
        with open(os.path.join(self.dir, 'counting.py'), 'w') as out:
            out.write('calls = []\n'
                      'def even(i):\n'
                      '    calls.append(i)\n'
                      '    return i % 2 == 0\n'
                      'for i in range(4):\n'
                      '    x = i\n'
                      'print "evaluated", len(calls)\n')
        for extra in ([], ['commands 1', 'p i', 'end']):
            status, out, err = self.stepdbg('counting.py', ['break 6, even(i)'] + extra +
                                            ['continue', 'continue', 'continue'])
            self.assertEqual(0, status, err)
            self.assertIn('evaluated 6\n', out)


def has_readline():
    try:
        import readline
    except ImportError:
        return False
    return True


class TerminalTests(StepdbgTestCase):
    @unittest.skipUnless(has_readline(), 'the interpreter has no readline module')
    def test_line_editing_completion_and_history(self):
        term = self.terminal('interactive.py')
        term.expect('(Stepdbg) ')
        term.send('break 6\n')
        term.expect('(Stepdbg) ')
        term.send('contin\t\n')
        term.expect('-> print')
        term.expect('(Stepdbg) ')
        term.send('p 12\x023\n')                       # Ctrl-B moves back a character
        term.expect('132\n(Stepdbg) ')
        term.send('p unusual_n\t\n')
        term.expect('7\n(Stepdbg) ')
        term.send('p os.path.jo\t\n')
        term.expect('<function join at ')
        term.expect('(Stepdbg) ')
        term.send('wher\t\n')
        term.expect('> %s(6)<module>()' % self.paths['interactive.py'])
        term.expect('(Stepdbg) ')
        term.send('quit\n')
        self.assertEqual(0, term.finish())
        with open(os.path.join(self.home, '.stepdbg_history')) as history:
            lines = history.read().splitlines()
        self.assertEqual(['break 6', 'continue', 'p 132', 'p unusual_name', 'p os.path.join',
                          'where', 'quit'], [line.strip() for line in lines[-7:]])
        # The next session recalls them (Ctrl-P: the previous line).
        term = self.terminal('interactive.py')
        term.expect('(Stepdbg) ')
        term.send('\x10' * 5 + '\n')
        term.expect('132\n(Stepdbg) ')
        term.send('quit\n')
        self.assertEqual(0, term.finish())

    def test_rc_files_in_home_and_current_directory(self):
        with open(os.path.join(self.home, '.stepdbgrc'), 'w') as rc:
            rc.write('# comment\n\nalias twice p %1 * 2\nbreak 2\n')
        work = os.path.join(self.dir, 'work')
        os.mkdir(work)
        with open(os.path.join(work, '.stepdbgrc'), 'w') as rc:
            rc.write('break 3\n  \n')
        prog = self.paths['prog.py']
        status, out, err = self.stepdbg('prog.py', ['continue', 'twice x', 'continue', 'quit'],
                                        cwd=work)
        self.assertEqual(0, status, err)
        self.assertTrue(out.startswith('> %s(1)<module>()\n-> def helper(x):\nBreakpoint 1 at %s:2\n'
                                       'Breakpoint 2 at %s:3\n(Stepdbg) > ' % (prog, prog, prog)), out)
        self.assertIn('(Stepdbg) 0\n', out)
        # The home directory as current directory: its file is read once.
        status, out, err = self.stepdbg(prog, ['quit'], cwd=self.home)
        self.assertEqual(1, out.count('Breakpoint 1'), out)


class OutputTests(StepdbgTestCase):
    def test_start_errors_are_one_line(self):
        with open(os.path.join(self.dir, 'broken.py'), 'w') as out:
            out.write('x = (\n')
        os.mkdir(os.path.join(self.dir, 'adir'))
        cases = [
            (['broken.py'], 'stepdbg: broken.py, line 1: SyntaxError: unexpected EOF while parsing\n'),
            (['adir'], 'stepdbg: adir is a directory, not a script\n'),
            (['--commands', 'nofile', 'prog.py'],
             'stepdbg: cannot read the commands file nofile: No such file or directory\n'),
            (['missing.py'], 'stepdbg: missing.py: no such file\n'),
        ]
        runs = [(message, self.start([LAUNCHER] + self.options(args[:-1]) + args[-1:], []))
                for args, message in cases]
        for message, proc in runs:
            self.assertEqual((2, '', message), self.result(proc))

    def test_writes_through_the_real_stdout(self):
        status, out, err = self.stepdbg('stdout_games.py', ['break 5', 'break 8', 'continue',
                                                            'p a', 'continue', 'p b', 'continue'])
        self.assertEqual((0, ''), (status, err))
        games = self.paths['stdout_games.py']
        self.assertEqual(['> %s(5)<module>()' % games, '> %s(8)<module>()' % games],
                         stop_lines(out)[1:])
        self.assertIn('(Stepdbg) 1\n', out)
        self.assertIn('before\n', out)
        self.assertIn('(Stepdbg) 2\n(Stepdbg) The program finished with exit status 0\n', out)
        self.assertNotIn('swallowed', out)


# Writes the names of the Python-coded modules loaded when it starts.
MODULES = '''\
import sys
names = [name for name, module in sys.modules.items()
         if getattr(module, '__file__', '').endswith(('.py', '.pyc'))]
print ' '.join(sorted(names))
'''


class LoadedModuleTests(StepdbgTestCase):
    FILES = dict(StepdbgTestCase.FILES, **{'modules.py': MODULES})

    @plain_run_only
    def test_the_modules_pdb_has_loaded(self):
        """A program's import of a module runs its code (and stepping stops
        in it) under stepdbg when it does under pdb."""
        ours = self.start_stepdbg('modules.py', ['continue'])
        theirs = self.start_pdb('modules.py', ['continue'])
        ours = set(re.search(r'\(Stepdbg\) (.*)\n', self.result(ours)[1]).group(1).split())
        theirs = set(re.search(r'\(Pdb\) (.*)\n', self.result(theirs)[1]).group(1).split())
        self.assertEqual(set(), ours - theirs)
        self.assertEqual(set(['bdb', 'pdb']), theirs - ours)


ORACLE_SCRIPTS = [
    ['break 8', 'continue', 'continue', 'continue', 'continue', 'continue', 'continue'],
    ['tbreak 2', 'continue', 'continue'],
    ['break 2', 'condition 1 x > 2', 'continue', 'continue', 'continue'],
    ['break 2', 'ignore 1 2', 'continue', 'continue', 'continue'],
    ['break 7', 'continue', 'next', 'next', 'next', 'next', 'continue'],
    ['break 2', 'continue', 'return', 'next', 'next', 'clear 1', 'continue'],
    ['next', 'next', 'next', 'p work', 'break 9', 'continue', 'next', 'continue'],
    ['break 6', 'break 3, y > 4', 'continue', 'step', 'step', 'continue', 'continue',
     'p y', 'continue', 'continue'],
]

# Whole transcripts, the same as pdb's (pdb's --Call-- stops take a step
# more: second list).
TRANSCRIPTS = [
    ('prog.py', ['b 2', 'c', 'a', 'w', 'u', 'l', 'd', 'n', 'n', 'r', 'p y', 'pp x', 'cl 1', 'cont']),
    ('prog.py', ['tbreak 8', 'break 3', 'disable 2', 'continue', 'step', 'step', 'enable 2',
                 'continue', 'break', 'clear 2', 'break 9, total > 0', 'condition 3', 'continue',
                 'whatis total', 'whatis helper', 'whatis work', 'p helper(21)', 'p total',
                 'total', 'continue'],
     ['tbreak 8', 'break 3', 'disable 2', 'continue', 'step', 'step', 'step', 'enable 2',
      'continue', 'break', 'clear 2', 'break 9, total > 0', 'condition 3', 'continue',
      'whatis total', 'whatis helper', 'whatis work', 'p helper(21)', 'p total', 'total',
      'continue']),
    ('prog.py', ['until', 'until', 'unt', 's', 'bt', 'continue']),
    ('rec.py', ['break 13', 'continue', 'until', 'until', 'until', 'next', 'p total']),
    # (pdb 2.6 writes no changed local back: see test_locals_written_back)
    ('rec.py', ['break 16', 'continue', '!print total', 'p total', 'n', 'pp [range(30)] * 3', 'c']),
    ('rec.py', ['break 13', 'continue', 'list', 'list', 'list 1, 4', 'list 3', 'args', 'up', 'args',
                'list', 'continue']),
    ('rec.py', ['break 14', 'continue', 'whatis total', 'whatis fact', 'alias pt p total', 'pt',
                'alias', 'alias pt', 'unalias pt', 'pt', 'continue']),
    ('rec.py', ['break 4', 'condition 1 n == 3', 'continue', 'p n', 'ignore 1 1', 'condition 1',
                'continue', 'p n', 'break', 'continue']),
    ('rec.py', ['break 15', 'continue', 'step', 'step', 'step', 'where', 'return', 'return',
                'return', 'return'],
     ['break 15', 'continue', 'step', 'step', 'step', 'step', 'step', 'where', 'return', 'return',
      'return', 'return']),
    # return in the script's module frame runs to its end.
    ('prog.py', ['return', 'where', 'continue']),
    ('prog.py', ['break 3', 'continue', 'up', 'up', 'return', 'p result', 'continue']),
    ('rec.py', ['break 25', 'return', 'where', 'return']),
    # Command lists run at breakpoint stops.
    ('prog.py', ['b 3', 'commands', 'p y', 'p x', 'end', 'b 8', 'commands 2', 'silent', 'p i',
                 'continue', 'tbreak 9', 'commands', 'p total', 'c', 'continue', 'c', 'c',
                 'commands 1', 'end', 'c', 'c']),
    # clear with no argument asks first.
    ('prog.py', ['b 2', 'b 3', 'clear', 'n', 'break', 'clear', 'Yes', 'break', 'continue']),
    # The breakpoint commands' replies and errors, word for word.
    ('prog.py', ['break 2', 'break 8', 'break 30', 'break 4', 'break nofile:3', 'disable 1 x 7',
                 'enable 1', 'enable 0', 'condition 2 i > 2', 'condition x', 'condition 9 y',
                 'ignore 1', 'ignore 1 2', 'ignore 1 x', 'ignore 9 1', 'ignore x 1', 'break',
                 'clear 1', 'clear 1', 'clear x 9', 'clear prog.py:8', 'clear prog.py:8',
                 'clear nofile.py:3', 'tbreak 3', 'disable 3', 'enable 3', 'continue', 'break',
                 'continue']),
    ('exiting.py', ['step', 'step', 'step', 'step', 'step', 'step', 'step', 'step'],
     ['step', 'step', 'step', 'step', 'step', 'step', 'step', 'step', 'step']),
]


class PdbOracleTests(StepdbgTestCase):
    @plain_run_only
    def test_stop_lines_match_pdb(self):
        runs = [(commands, self.start_stepdbg('prog.py', commands),
                 self.start_pdb('prog.py', commands)) for commands in ORACLE_SCRIPTS]
        for commands, ours, theirs in runs:
            status, ours, err = self.result(ours)
            self.assertEqual(0, status, err)
            theirs = pdb_normalized(self.result(theirs)[1])
            self.assertEqual(stop_lines(theirs), stop_lines(ours), commands)

    @plain_run_only
    def test_transcripts_match_pdb(self):
        self.assertAllSameAsPdb([(entry[0], entry[1], entry[2] if len(entry) > 2 else None)
                                 for entry in TRANSCRIPTS])


if __name__ == '__main__':
    main()

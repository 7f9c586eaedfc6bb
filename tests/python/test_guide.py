"""The guide's example debugger, docs/examples/minidbg.py, end to end: it
debugs the guide's sample program command by command, and its stops are
checked against the stops pdb makes on the same program for the same
commands.  The code docs/GUIDE.md quotes is checked against the file, the
session it shows against what minidbg prints, the README's example is
run, and docs/API.md is checked to document every method of the module,
to count them right and to say which work before init, and for some of
its claims."""
import ast
import difflib
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import MODULE_DIR, MODULE_NAME, tracer, run_python, main

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
MINIDBG = os.path.join(ROOT, 'docs', 'examples', 'minidbg.py')
GUIDE = os.path.join(ROOT, 'docs', 'GUIDE.md')
README = os.path.join(ROOT, 'README.md')
API = os.path.join(ROOT, 'docs', 'API.md')
WINDOWS_ONLY = ('GetUserName', 'GetUserAppDataPath')

EXAMPLES = os.path.join(ROOT, 'docs', 'examples')
SAMPLE_FILES = ('sample.py', 'shapes.py')


def line_of(name, text):
    """The number of the line of the example file name that holds text."""
    with open(os.path.join(EXAMPLES, name)) as source:
        for number, line in enumerate(source, 1):
            if text in line:
                return number
    raise AssertionError('%r not in %s' % (text, name))


FIB_LOOP = line_of('sample.py', 'a, b = b, a + b')
BUMP_BODY = line_of('sample.py', 'self.count += step')
MAIN_PRINT_FIB = line_of('sample.py', "print 'fib', value")
AREA_BODY = line_of('shapes.py', 'width = shape.w')
LAST_LINE = line_of('sample.py', 'main(sys.argv[1]')

# A second program, of other constructs: closures, decorators, recursion,
# a with statement, try/finally, generator expressions, inheritance, a
# lambda, a while loop, an exception raised and caught two frames up.
OTHER = '''\
def logged(func):
    def wrapper(*args):
        result = func(*args)
        return result
    wrapper.__name__ = func.__name__
    return wrapper

@logged
def fact(n):
    if n <= 1:
        return 1
    return n * fact(n - 1)

class Resource(object):
    def __enter__(self):
        self.open = True
        return self
    def __exit__(self, *exc):
        self.open = False
        return False

class Base(object):
    def describe(self):
        return 'base'

class Child(Base):
    def describe(self):
        text = Base.describe(self)
        return text + '+child'

def cleanup():
    try:
        return 'body'
    finally:
        done = True

def deep(level):
    if level == 0:
        raise KeyError(level)
    return deep(level - 1)

def outer():
    try:
        deep(2)
    except KeyError:
        return 'caught'

def counter(limit):
    count = 0
    while count < limit:
        count += 1
    return count

scale = lambda x: x * 3
with Resource() as resource:
    total = sum(scale(i) for i in range(2))
results = fact(3), total, Child().describe(), cleanup(), outer(), counter(2)
print results
'''

STOP = re.compile(r'^> (.*)\((\d+)\)([^(]*)\(\)')
TIMEOUT = 60
# The pdb comparisons check Python code, the debugger's: they run in the
# build without sanitizers only.
SANITIZED = 'asan' in os.environ.get('LD_PRELOAD', '')


class Session(object):
    """A debugger in a subprocess, driven one command at a time through
    pipes: each answer is the output up to the next prompt."""

    def __init__(self, args, prompt, cwd, env=None):
        self.prompt = prompt
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, cwd=cwd, env=env)
        self.output = ''
        self.ended = False

    def read(self):
        """Output up to the next prompt (which is left out), or to the end."""
        chunk = ''
        deadline = time.time() + TIMEOUT
        fd = self.proc.stdout.fileno()
        while not chunk.endswith(self.prompt):
            ready, _, _ = select.select([fd], [], [], max(0, deadline - time.time()))
            if not ready:
                self.proc.kill()
                raise AssertionError('no prompt after:\n' + self.output + chunk)
            data = os.read(fd, 4096)
            if not data:
                self.ended = True
                self.output += chunk
                return chunk
            chunk += data
        self.output += chunk
        return chunk[:-len(self.prompt)]

    def send(self, command):
        self.output += command + '\n'
        self.proc.stdin.write(command + '\n')
        self.proc.stdin.flush()

    def finish(self):
        """Close the input (both debuggers quit at its end) and wait."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except IOError:
                pass
            rest = self.proc.stdout.read()
            self.output += rest
        self.proc.wait()
        return self.proc.returncode


def parse_stop(chunk):
    """The stop a chunk of output reports: (kind, file, line, function),
    kind being 'line', 'call', 'return' or the exception's class name; or
    None when the chunk reports no stop."""
    lines = chunk.splitlines()
    for index, line in enumerate(lines):
        match = STOP.match(line)
        if not match:
            continue
        before = lines[index - 1] if index > 0 else ''
        if before == '--Return--':
            kind = 'return'
        elif before == '--Call--':
            kind = 'call'
        elif re.match(r'^\w+: ', before) and not before.startswith('***'):
            kind = before.split(':')[0]
        else:
            kind = 'line'
        return (kind, match.group(1), int(match.group(2)), match.group(3))
    return None


def returned(chunk):
    """The value a return stop shows after the frame ('->5'), or None."""
    for line in chunk.splitlines():
        match = STOP.match(line)
        if match and line[match.end():].startswith('->'):
            return line[match.end() + 2:]
    return None


class GuideTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix='stepcore-guide-'))
        self.paths = {}
        for name in SAMPLE_FILES:
            self.paths[name] = os.path.join(self.dir, name)
            shutil.copy(os.path.join(EXAMPLES, name), self.paths[name])
        self.paths['other.py'] = os.path.join(self.dir, 'other.py')
        with open(self.paths['other.py'], 'w') as out:
            out.write(OTHER)
        self.program_files = set(self.paths.values())
        self.sessions = []

    def tearDown(self):
        for session in self.sessions:
            if session.proc.poll() is None:
                session.proc.kill()
                session.proc.wait()
        shutil.rmtree(self.dir)

    def minidbg(self, args):
        env = dict(os.environ, STEPCORE_MODULE_DIR=os.path.abspath(MODULE_DIR),
                   STEPCORE_MODULE=MODULE_NAME)
        return self.start([sys.executable, '-u', '-B', MINIDBG] + list(args), '(minidbg) ', env)

    def pdb(self, args):
        # pdb loads no module of ours: no sanitizer runtime for it.
        env = dict((k, v) for k, v in os.environ.items()
                   if k not in ('LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS'))
        return self.start([sys.executable, '-u', '-B', '-m', 'pdb'] + list(args), '(Pdb) ', env)

    def start(self, args, prompt, env):
        session = Session(args, prompt, self.dir, env)
        self.sessions.append(session)
        return session

    def drive(self, session, commands, is_pdb):
        """Answer each stop with the next command until the commands run
        out or the program ends; returns the stops in the program's files
        and the exit status.  pdb also stops where a function is called,
        which the tracer never does: such a stop is answered with a step
        that goes to where the tracer's step already went, and is not
        recorded."""
        stops = []
        session.values = []     # (stop, value shown) of each return stop
        commands = list(commands)
        chunk = session.read()
        while True:
            if is_pdb and ('The program finished' in chunk or 'The program exited' in chunk):
                break
            stop = parse_stop(chunk)
            if is_pdb and 'Entering post mortem debugging' in chunk:
                # pdb reports an uncaught exception after the fact, at the
                # frame that raised it: where the tracer stopped at once.
                name = [l for l in chunk.splitlines() if re.match(r'^\w+: ', l)][0].split(':')[0]
                stops.append((name,) + stop[1:])
                break
            if stop is not None and stop[1] in self.program_files:
                if stop[0] == 'call':
                    session.send('s')
                    chunk = session.read()
                    continue
                stops.append(stop)
                if stop[0] == 'return':
                    session.values.append((stop, returned(chunk)))
            if session.ended or not commands:
                break
            session.send(commands.pop(0))
            chunk = session.read()
        status = session.finish()
        return stops, status

    def compare(self, commands, args=(), minidbg_options=(), script='sample.py'):
        """Run both debuggers on a program with the same commands; the
        stops must agree.  Returns (stops, minidbg's output, its status)."""
        program = [self.paths[script]] + list(args)
        ours = self.minidbg(list(minidbg_options) + program)
        our_stops, status = self.drive(ours, commands, False)
        theirs = self.pdb(program)
        their_stops, _ = self.drive(theirs, commands, True)
        self.assertStops(their_stops, our_stops, ours, theirs)
        self.assertReturnValues(theirs.values, ours.values, ours, theirs)
        return our_stops, ours.output, status

    def assertReturnValues(self, theirs, ours, our_session, their_session):
        """Return stops show the value as pdb does.  pdb shows it from the
        frame's locals, where it also stores it (a class body's namespace
        then holds it too), and objects show addresses: values are compared
        where pdb's reads back as a literal."""
        self.assertEqual([stop for stop, _ in theirs], [stop for stop, _ in ours])
        compared = 0
        for (stop, their_value), (_, our_value) in zip(theirs, ours):
            try:
                ast.literal_eval(their_value)
            except (SyntaxError, ValueError):
                continue
            compared += 1
            self.assertEqual(their_value, our_value, 'return value at %r:\nminidbg:\n%s\npdb:\n%s'
                             % (stop, our_session.output, their_session.output))
        self.assertEqual(compared > 0, len(theirs) > 0)

    def assertStops(self, theirs, ours, our_session, their_session):
        if theirs != ours:
            diff = '\n'.join(difflib.ndiff([repr(s) for s in theirs], [repr(s) for s in ours]))
            self.fail('stops differ (- pdb, + minidbg):\n%s\nminidbg:\n%s\npdb:\n%s'
                      % (diff, our_session.output, their_session.output))


@unittest.skipIf(SANITIZED, 'pdb comparisons run in the build without sanitizers')
class PdbAgreementTests(GuideTestCase):
    def test_step_through_everything(self):
        stops, out, status = self.compare(['s'] * 400)
        self.assertEqual(0, status, out)
        kinds = set(kind for kind, _, _, _ in stops)
        # Line, return and exception stops, in both files.
        self.assertEqual(set(['line', 'return', 'ZeroDivisionError', 'ValueError']), kinds)
        self.assertEqual(set([self.paths['sample.py'], self.paths['shapes.py']]),
                         set(f for _, f, _, _ in stops))
        self.assertIn('The program finished with exit status 0', out)

    def test_next_through_main(self):
        # Over the module's definitions, into main, and through it.
        stops, out, status = self.compare(['n'] * 10 + ['s'] + ['n'] * 30)
        self.assertEqual(0, status, out)
        self.assertIn(('line', self.paths['sample.py'], MAIN_PRINT_FIB, 'main'), stops)

    def test_step_out(self):
        # Into main, then two steps and a return, over and over.
        stops, out, status = self.compare(['n'] * 10 + ['s'] + ['s', 's', 'r'] * 20)
        self.assertEqual(0, status, out)
        self.assertTrue(len(stops) > 20, stops)
        self.assertEqual(('return', self.paths['sample.py'], line_of('sample.py', 'return value'),
                          'main'), stops[-2])

    def test_return_from_the_module_runs_to_its_end(self):
        stops, out, status = self.compare(['r', 's'])
        self.assertEqual([('line', self.paths['sample.py'], 1, '<module>'),
                          ('return', self.paths['sample.py'], LAST_LINE, '<module>')], stops)
        self.assertIn('total 3 area 6\n', out)

    def test_other_constructs(self):
        for commands in (['s'] * 300, ['n'] * 30, ['s', 's', 'r'] * 40):
            stops, out, status = self.compare(commands, script='other.py')
            self.assertEqual(0, status, out)
            self.assertIn("(6, 3, 'base+child', 'body', 'caught', 2)\n", out)

    def test_breakpoints_set_before_the_modules_load(self):
        sample, shapes = self.paths['sample.py'], self.paths['shapes.py']
        # minidbg sets them before the program starts (shapes is not yet
        # imported), pdb at its first stop, before anything has run.
        locations = ['%s:%d' % (sample, FIB_LOOP), '%s:%d' % (shapes, AREA_BODY),
                     '%s:%d' % (sample, BUMP_BODY)]
        options = []
        for location in locations:
            options += ['-b', location]
        ours = self.minidbg(options + [sample])
        our_stops, status = self.drive(ours, ['c'] * 20, False)
        theirs = self.pdb([sample])
        their_stops, _ = self.drive(theirs, ['b ' + l for l in locations] + ['c'] * 20, True)
        self.assertStops(their_stops, our_stops, ours, theirs)
        self.assertEqual(['%s:%d' % (f, l) for _, f, l, _ in our_stops],
                         ['%s:1' % sample] + ['%s:%d' % (sample, BUMP_BODY)] * 2
                         + ['%s:%d' % (sample, FIB_LOOP)] * 5 + ['%s:%d' % (shapes, AREA_BODY)])
        self.assertEqual(0, status, ours.output)

    def test_inspect_and_write_back(self):
        sample = self.paths['sample.py']
        commands = ['b %s:%d' % (sample, FIB_LOOP), 'c', 'p (a, b)', '!b = 10', 'p b',
                    's', 'p (a, b)', 'b %s:%d' % (sample, MAIN_PRINT_FIB)]
        commands += ['c'] * 5 + ['p value', '!value = -value', 'c']
        stops, out, status = self.compare(commands)
        self.assertEqual(0, status, out)
        self.assertIn('(minidbg) p (a, b)\n(0, 1)\n', out)
        self.assertIn('(minidbg) p b\n10\n', out)
        self.assertIn('(minidbg) p (a, b)\n(10, 10)\n', out)
        # fib(5) from a, b = 10, 10 on: 10, 20, 30, 50 -- negated in main.
        self.assertIn('(minidbg) p value\n50\n', out)
        self.assertIn('fib -50 count 3\n', out)

    def test_unhandled_exception(self):
        stops, out, status = self.compare(['c', 'c'], args=['crash'])
        shapes = self.paths['shapes.py']
        self.assertEqual(('AttributeError', shapes, AREA_BODY, 'area'), stops[-1])
        self.assertEqual(1, status)
        # Shown once, at the frame that raised it, then the traceback.
        self.assertEqual(1, out.count("AttributeError: 'NoneType' object has no attribute 'w'\n> "),
                         out)
        self.assertIn('Traceback (most recent call last)', out)
        self.assertIn('The program finished with exit status 1', out)

    def test_exit_status(self):
        stops, out, status = self.compare(['c'], args=['exit'])
        self.assertEqual(3, status, out)
        self.assertIn('The program finished with exit status 3', out)

    def test_quit(self):
        session = self.minidbg([self.paths['sample.py']])
        stops, status = self.drive(session, ['s', 's', 'q'], False)
        self.assertEqual(3, len(stops))
        self.assertEqual(1, status)
        self.assertNotIn('fib', session.output)
        self.assertNotIn('Traceback', session.output)


class GuideTests(GuideTestCase):
    """docs/GUIDE.md shows minidbg's code and a session: both as they are."""

    def guide(self):
        with open(GUIDE) as guide:
            return guide.read()

    def test_quoted_code_is_the_example(self):
        with open(MINIDBG) as example:
            source = example.read()
        blocks = re.findall(r'```python\n(.*?)```', self.guide(), re.S)
        self.assertTrue(len(blocks) >= 10, blocks)
        for block in blocks:
            self.assertIn(block, source)

    def test_the_session_shown(self):
        """The session is run in a copy of docs/examples; the guide shows it
        as run in /src/stepcore/docs/examples."""
        blocks = [block for block in re.findall(r'```text\n(.*?)```', self.guide(), re.S)
                  if block.startswith('$ python2.7 minidbg.py ')]
        self.assertEqual(1, len(blocks))
        lines = blocks[0].splitlines(True)
        args = lines[0].split()[3:]
        shown = ''.join(lines[1:])
        session = self.minidbg(args)
        session.read()
        for command in re.findall(r'^\(minidbg\) (.*)$', shown, re.M):
            self.assertFalse(session.ended, session.output)
            session.send(command)
            session.read()
        self.assertEqual(1, session.finish())
        self.assertEqual(shown, session.output.replace(self.dir, '/src/stepcore/docs/examples'))


    def test_links_resolve(self):
        """Every relative link of the README and the docs names a file that
        is there, and a heading of it when it has an anchor."""
        def anchors(path):
            with open(path) as source:
                headings = re.findall(r'^#+ (.*)$', source.read(), re.M)
            return set(re.sub(r'[^\w\- ]', '', h.strip().lower()).replace(' ', '-')
                       for h in headings)
        checked = 0
        for page in (README, GUIDE, API):
            with open(page) as source:
                targets = re.findall(r'\]\(([^)]+)\)', source.read())
            for target in targets:
                if re.match(r'^\w+:', target):
                    continue
                name, _, anchor = target.partition('#')
                path = os.path.normpath(os.path.join(os.path.dirname(page), name)) if name else page
                self.assertTrue(os.path.exists(path), '%s: %s' % (page, target))
                if anchor:
                    self.assertIn(anchor, anchors(path), '%s: %s' % (page, target))
                checked += 1
        self.assertTrue(checked > 40, checked)

    def test_readme_example(self):
        """The README's short example, on the sample with a breakpoint on
        main's line that calls fib: it steps over main to its end."""
        with open(README) as readme:
            text = readme.read()
        section = text[text.index('## Using the modules'):]
        example = re.findall(r'```python\n(.*?)```', section, re.S)[0]
        first = line_of('sample.py', 'value = fib(5)')
        for old, new in [("'build/lib'", repr(os.path.abspath(MODULE_DIR))),
                         ('import stepcore24cyg as', 'import %s as' % MODULE_NAME),
                         ("'/path/to/script.py'", repr(self.paths['sample.py'])),
                         ('script, 12, 1', 'script, %d, 1' % first)]:
            self.assertIn(old, example)
            example = example.replace(old, new)
        path = os.path.join(self.dir, 'readme_example.py')
        with open(path, 'w') as out:
            out.write(example)
        proc = subprocess.Popen([sys.executable, '-B', path], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=self.dir)
        out, err = proc.communicate()
        self.assertEqual(0, proc.returncode, err)
        stops = [int(line.split()[1]) for line in out.splitlines()
                 if line.startswith(self.paths['sample.py'] + ' ')]
        skipped = (line_of('sample.py', 'shapes.area(None)'), line_of('sample.py', 'sys.exit(3)'))
        self.assertEqual([n for n in range(first, line_of('sample.py', 'return value') + 1)
                          if n not in skipped], stops)
        self.assertIn('total 3 area 6\n', out)


class ReferenceTests(unittest.TestCase):
    """docs/API.md: its method tables, and claims of its text a debugger
    author builds on, against the module."""

    def test_every_method_is_documented(self):
        """docs/API.md has an entry and a row of its method table for each
        method of the module, and none for a method the builds lack."""
        with open(API) as reference:
            text = reference.read()
        methods = set(name for name in dir(tracer)
                      if not name.startswith('__') and callable(getattr(tracer, name)))
        entries = set(re.findall(r'`(\w+)`', ' '.join(re.findall(r'^#### (.*)$', text, re.M))))
        rows = re.findall(r'^\| \d+ \| \[`(\w+)`', text, re.M)
        for name in sorted(methods):
            self.assertIn(name, entries, 'document %s in docs/API.md (section 3)' % name)
            self.assertIn(name, rows, 'add %s to the method table of docs/API.md' % name)
        for name in set(rows) | (entries - set(['line_cb', 'return_cb', 'exception_cb', 'idle_cb',
                                                'quit_cb', 'import_cb', 'default_import'])):
            self.assertTrue(name in methods or name in WINDOWS_ONLY, '%s is no method' % name)
        self.assertEqual(len(rows), len(set(rows)))

    def test_method_counts(self):
        """Both places that count the methods of each build say what the
        module has."""
        with open(API) as reference:
            text = ' '.join(reference.read().split())
        count = len([name for name in dir(tracer)
                     if not name.startswith('__') and callable(getattr(tracer, name))])
        posix, windows = (count - 2, count) if MODULE_NAME == 'stepcore25' else (count, count + 2)
        self.assertIn('(%d methods in `stepcore24cyg`, %d in `stepcore25`)' % (posix, windows), text)
        self.assertIn('| methods | %d | %d: adds `GetUserName`, `GetUserAppDataPath` |'
                      % (posix, windows), text)

    def test_what_works_before_init(self):
        """The method table's column "Before init", and the methods the
        first state of a session lists, are what the module does before
        any init: each method called without arguments either raises the
        RuntimeError of a missing tracer or not."""
        with open(API) as reference:
            text = reference.read()
        column = dict((name, answer.strip()) for name, answer in
                      re.findall(r'^\| \d+ \| \[`(\w+)`[^|]*\|[^|]*\|([^|]*)\|', text, re.M))
        loaded = re.search(r'^\| loaded \|.*$', text, re.M).group(0)
        status, out, err = run_python('''
            for name in sorted(dir(tracer)):
                if name.startswith('__'):
                    continue
                try:
                    getattr(tracer, name)()
                    answer = 'works'
                except RuntimeError as error:
                    missing = str(error) == 'Tracer not initialized: call init first'
                    answer = 'RuntimeError' if missing else 'works'
                except Exception:
                    answer = 'works'
                print name, answer
        ''')
        self.assertEqual(0, status, err)
        answers = dict(line.split() for line in out.splitlines())
        self.assertEqual(set(column) - set(answers), set(WINDOWS_ONLY) - set(answers))
        for name, answer in answers.items():
            self.assertEqual(column[name], answer, name)
        working = set(name for name, answer in answers.items() if answer == 'works')
        self.assertIn('init', working)
        listed = set(re.findall(r'`(\w+)`', loaded)) - set(['import', 'RuntimeError'])
        self.assertEqual(working | set(WINDOWS_ONLY), listed)

    def test_with_and_finally_catch_nothing(self):
        """In the mode "unhandled", an exception that only a context
        manager swallows stops; one that passes a finally block on its way
        to an except clause does not."""
        status, out, err = run_python('''
            import __builtin__, sys
            stops = []
            def exception_cb(frame, exc_info, report):
                stops.append((frame.f_code.co_name, exc_info[0].__name__))
                tracer.continue_run()
            def nop(*args):
                pass
            tracer.init(0, 0, 0, 2, 1, nop, nop, nop, exception_cb, nop, None,
                        __builtin__.__import__)
            class Swallow(object):
                def __enter__(self):
                    return self
                def __exit__(self, *exc):
                    return True
            def swallowed():
                with Swallow():
                    raise KeyError('swallowed')
            def passes_finally():
                try:
                    raise ValueError('caught outside')
                finally:
                    pass
            def program():
                swallowed()
                try:
                    passes_finally()
                except ValueError:
                    pass
                try:
                    with Swallow():
                        raise IndexError('caught here')
                except IndexError:
                    pass
            def run():
                tracer.continue_run()
                tracer.start_trace(1, 1 << 20); program()
                tracer.stop_trace()
            run()
            print stops
        ''')
        self.assertEqual(0, status, err)
        self.assertEqual("[('swallowed', 'KeyError')]\n", out)

    def test_tracing_turned_back_on_takes_the_outermost_frame(self):
        """set_break, enable_breaks and the import hook turn tracing back
        on as start_trace(0, ...) does: the thread's outermost frame
        becomes the bottom frame."""
        status, out, err = run_python('''
            import __builtin__, sys
            def nop(*args):
                pass
            tracer.init(0, 1, 1, 0, 1, nop, nop, nop, nop, nop, None, __builtin__.__import__)
            def outermost():
                frame = sys._getframe()
                while frame.f_back is not None:
                    frame = frame.f_back
                return frame
            def state(here):
                return (tracer.get_tracing(), tracer.is_botframe(here),
                        tracer.is_botframe(outermost()))
            def run():
                here = sys._getframe()
                # No breakpoint and optimize_nobps: continue_run switches tracing off.
                tracer.start_trace(1, 1 << 20); tracer.continue_run()
                print state(here)
                tracer.set_break(__file__, 1000, 1, 0, None, 0)
                print state(here)
                tracer.stop_trace()
                tracer.start_trace(1, 1 << 20); tracer.continue_run(); tracer.stop_trace()
                print state(here)
                tracer.enable_breaks(__file__, 1000, 1)
                print state(here)
                tracer.stop_trace()
                tracer.start_trace(1, 1 << 20); tracer.continue_run(); sys.settrace(None)
                print state(here)
                import os
                print state(here)
                tracer.stop_trace()
            run()
        ''')
        self.assertEqual(0, status, err)
        self.assertEqual(['(0, 1, 0)', '(1, 0, 1)', '(0, 1, 0)', '(1, 0, 1)', '(1, 1, 0)',
                          '(1, 0, 1)'], out.splitlines())


if __name__ == '__main__':
    main()

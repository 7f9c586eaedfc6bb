# pythons: 2.6+
"""The console debugger end to end: transcripts through the launcher with
piped commands, and the stop lines it prints checked against pdb's on
the same programs and commands."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

from harness import MODULE_DIR, WINDOWS_BUILD, write_files, main

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
LAUNCHER = os.path.join(ROOT, 'stepdbg')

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


def stop_lines(text):
    """The '> file(line)func()' lines, without a return value."""
    return [re.sub(r'->.*$', '', line) for line in text.splitlines() if line.startswith('> ')]


class StepdbgTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix='stepcore-dbg-'))
        self.paths = write_files(self.dir, {'prog.py': PROGRAM, 'failing.py': FAILING,
                                            'exiting.py': EXITING})

    def tearDown(self):
        shutil.rmtree(self.dir)

    def stepdbg(self, script, commands, *options):
        env = dict(os.environ, STEPCORE_MODULE_DIR=MODULE_DIR)
        args = [LAUNCHER] + list(options) + (['--windows-build'] if WINDOWS_BUILD else [])
        proc = subprocess.Popen(args + [self.paths[script]], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.dir, env=env)
        out, err = proc.communicate('\n'.join(commands) + '\n')
        return proc.returncode, out, err

    def pdb(self, script, commands):
        proc = subprocess.Popen([sys.executable, '-m', 'pdb', self.paths[script]],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=self.dir)
        out, _ = proc.communicate('\n'.join(list(commands) + ['quit']) + '\n')
        return out.split('The program finished')[0]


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
                                                    'clear', 'continue'])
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
        self.assertEqual(['3', '4'], values)
        self.assertIn('\tstop only if x > 1\n', out)
        self.assertIn('\tbreakpoint already hit 4 times\n', out)

    def test_unhandled_exception(self):
        status, out, err = self.stepdbg('failing.py', ['continue', 'where', 'continue',
                                                       'continue', 'continue'])
        failing = self.paths['failing.py']
        self.assertEqual(1, status, err)
        self.assertEqual(['> %s(1)<module>()' % failing, '> %s(4)lookup()' % failing,
                          '> %s(11)main()' % failing, '> %s(13)<module>()' % failing],
                         [l for l in stop_lines(out) if 'main()' in l or 'lookup()' in l
                          or '<module>' in l][:1] + stop_lines(out)[1:2] + stop_lines(out)[-2:])
        self.assertIn("KeyError: 'missing' (unhandled)", out)
        self.assertIn("KeyError: 'missing' (unhandled: the program will exit)", out)
        self.assertNotIn("'handled'", out)
        self.assertIn('Traceback (most recent call last)', out)
        self.assertIn('The program finished with exit status 1', out)

    def test_exception_modes_and_ignore_here(self):
        status, out, err = self.stepdbg('failing.py', ['continue', 'ignore-here', 'continue'],
                                        '--exceptions', 'always')
        # Every later event of both exceptions has its raise at the ignored
        # location: no more stops.
        self.assertEqual(1, status, err)
        self.assertEqual(1, out.count("KeyError: 'handled'"))
        self.assertEqual(1, len(stop_lines(out.split('Ignoring exceptions')[0])) - 1)
        self.assertEqual([], stop_lines(out.split('Ignoring exceptions')[1]))
        # Mode never still stops where the exception leaves the program.
        status, out, err = self.stepdbg('failing.py', ['catch never', 'continue', 'continue'])
        self.assertEqual(1, status, err)
        self.assertEqual(1, out.count('(unhandled'))
        self.assertIn("KeyError: 'missing' (unhandled: the program will exit)", out)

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
        self.assertEqual(6, out.count('*** '), out)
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
                     '  5    \tdef work(n):\n  6    \t    total = 0\n',
                     '*** Newest frame', "{'a': 0, 'b': [1, 2]}",
                     'n(ext): run to the next line of this function',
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
        env = dict(os.environ, STEPCORE_MODULE_DIR=MODULE_DIR)
        proc = subprocess.Popen([LAUNCHER], stdin=open(os.devnull), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
        out, err = proc.communicate()
        self.assertEqual(0, proc.returncode, err)
        self.assertIn('breakpoint already hit 3 times', out)
        self.assertIn('total: 110, discount: 5', out)
        self.assertIn("KeyError: 'plum' (unhandled)", out)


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


class PdbOracleTests(StepdbgTestCase):
    def test_stop_lines_match_pdb(self):
        for commands in ORACLE_SCRIPTS:
            status, ours, err = self.stepdbg('prog.py', commands)
            self.assertEqual(0, status, err)
            theirs = self.pdb('prog.py', commands)
            self.assertEqual(stop_lines(theirs), stop_lines(ours), commands)


if __name__ == '__main__':
    main()

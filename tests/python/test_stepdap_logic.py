"""The DAP server's pure logic: hit conditions, log message templates,
path mappings, lines with code, frame lines, function lookup, safe
reprs and the children of values, and message framing."""
import os
import shutil
import sys
import tempfile
import textwrap
import unittest

from harness import main

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'debugger'))
from stepdap import logic, reprs, wire   # noqa: E402


class HitConditionTests(unittest.TestCase):
    def test_forms(self):
        # (condition, hits 1..7 that stop), worked out from the forms.
        table = [
            ('3', [3]), ('== 3', [3]), ('==3', [3]), ('>= 5', [5, 6, 7]), ('> 5', [6, 7]),
            ('< 3', [1, 2]), ('<= 2', [1, 2]), ('% 3', [3, 6]), ('  %2 ', [2, 4, 6]),
        ]
        for text, expected in table:
            condition = logic.HitCondition(text)
            self.assertEqual(expected, [n for n in range(1, 8) if condition.matches(n)], text)

    def test_bad_forms_are_refused(self):
        for text in ['', 'x', '== ', '>= -1', '% 0', '3 4', '!= 2', '2.5']:
            with self.assertRaises(ValueError) as caught:
                logic.HitCondition(text)
            self.assertIn('Invalid hit condition', str(caught.exception))


class LogMessageTests(unittest.TestCase):
    def test_parts(self):
        self.assertEqual([(False, 'x='), (True, 'x'), (False, ' {a} '), (True, 'd[{1: 2}[1]]'),
                          (False, ' end')],
                         logic.parse_log_message('x={x} {{a}} {d[{1: 2}[1]]} end'))
        self.assertEqual([(False, 'open {never closed')], logic.parse_log_message('open {never closed'))
        self.assertEqual([], logic.parse_log_message(''))


class PathMapperTests(unittest.TestCase):
    def test_both_ways_longest_root_first(self):
        mapper = logic.PathMapper([('/home/me/proj', '/srv/app'), ('/home/me/proj/lib', '/opt/lib'),
                                   ('C:\\work', '/build')])
        cases = [
            ('/home/me/proj/a/b.py', '/srv/app/a/b.py'),
            ('/home/me/proj/lib/x.py', '/opt/lib/x.py'),
            ('/home/me/projects/x.py', '/home/me/projects/x.py'),   # not under the root
            ('C:\\work\\pkg\\m.py', '/build/pkg/m.py'),
            ('c:\\WORK\\m.py', '/build/m.py'),                      # Windows names ignore case
            ('/elsewhere/y.py', '/elsewhere/y.py'),
        ]
        for local, remote in cases:
            self.assertEqual(remote, mapper.to_remote(local), local)
        self.assertEqual('/home/me/proj/a/b.py', mapper.to_local('/srv/app/a/b.py'))
        self.assertEqual('/home/me/proj/lib/x.py', mapper.to_local('/opt/lib/x.py'))
        self.assertEqual('C:\\work\\pkg\\m.py', mapper.to_local('/build/pkg/m.py'))
        self.assertEqual('/srv/app', mapper.to_remote('/home/me/proj'))

    def test_trailing_separators_and_no_mappings(self):
        mapper = logic.PathMapper([('/local/', '/remote/')])
        self.assertEqual('/remote/x.py', mapper.to_remote('/local/x.py'))
        self.assertEqual('/local/x.py', mapper.to_local('/remote/x.py'))
        self.assertEqual('/a/b.py', logic.PathMapper().to_remote('/a/b.py'))


SOURCE = '''\
"""Module doc."""
import os


def f(x):
    """Doc."""
    y = x + 1

    if y:
        pass
    else:
        y = 2
    return y


class C(object):
    def m(self):
        for i in range(2):
            pass
        return 1


def outer():
    def inner():
        return 3
    return inner
'''


class CodeLineTests(unittest.TestCase):
    def setUp(self):
        self.code = compile(SOURCE, 'mod.py', 'exec')

    def test_lines_with_code_and_moves(self):
        lines = logic.code_lines(self.code)
        # Docstrings of functions, blank lines and 'else:' have no code.
        for line in [1, 2, 5, 7, 9, 12, 13, 16, 17, 18, 20, 23, 24, 25, 26]:
            self.assertIn(line, lines)
        for line in [3, 4, 6, 8, 11, 14, 15, 21, 22]:
            self.assertNotIn(line, lines)
        self.assertEqual(7, logic.resolve_line(lines, 6))
        self.assertEqual(12, logic.resolve_line(lines, 11))
        self.assertEqual(9, logic.resolve_line(lines, 9))
        self.assertIsNone(logic.resolve_line(lines, 27))

    def test_line_starts_match_the_interpreter(self):
        import dis
        for code in logic.iter_code(self.code):
            self.assertEqual(list(dis.findlinestarts(code)), logic.line_starts(code), code.co_name)

    def test_find_code_and_first_line(self):
        self.assertEqual(7, logic.first_line(logic.find_code(self.code, ['f'])))
        self.assertEqual(18, logic.first_line(logic.find_code(self.code, ['C', 'm'])))
        self.assertEqual(25, logic.first_line(logic.find_code(self.code, ['outer', 'inner'])))
        self.assertIsNone(logic.find_code(self.code, ['C', 'nothing']))
        self.assertIsNone(logic.find_code(self.code, ['g']))

    def test_addr_to_line_of_running_frames(self):
        import sys

        def where():
            frame = sys._getframe(1)
            return frame.f_lineno, logic.addr_to_line(frame.f_code, frame.f_lasti)

        first = where()
        x = [where()
             for _ in range(1)][0]
        self.assertEqual(first[0], first[1])
        self.assertEqual(x[0], x[1])
        self.assertEqual(3, logic.addr_to_line(self.code, -1) + 2)

    def test_source_file_names(self):
        self.assertEqual('a/b.py', logic.source_file('a/b.pyc'))
        self.assertEqual('a/b.py', logic.source_file('a/b.pyo'))
        self.assertEqual('a/b.py', logic.source_file('a/b.py'))
        self.assertEqual(['d/p/q.py', 'd/p/q/__init__.py'],
                         list(logic.module_file_candidates('p.q', ['d']))[:2])


class BadRepr(object):
    def __repr__(self):
        raise ValueError('no repr here')


class NotString(object):
    def __repr__(self):
        return 42


class Slotted(object):
    __slots__ = ('a', 'b')

    def __init__(self):
        self.a = 1


class Old:
    def __init__(self):
        self.z = 2


class ReprTests(unittest.TestCase):
    def test_limits(self):
        self.assertEqual("'abc'", reprs.safe_repr('abc'))
        text = reprs.safe_repr('x' * 100000)
        self.assertTrue(text.endswith("'..."), text[-10:])
        self.assertLess(len(text), reprs.MAX_STRING + 10)
        big = reprs.safe_repr(range(10 ** 6))
        self.assertEqual('[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, ...]', big)
        self.assertEqual('(1,)', reprs.safe_repr((1,)))
        self.assertEqual('set()', reprs.safe_repr(set()))
        self.assertEqual('{1: [2]}', reprs.safe_repr({1: [2]}))
        nested = reprs.safe_repr([[[[[1]]]]])
        self.assertEqual('[[[list(len=1)]]]', nested)
        self.assertLessEqual(len(reprs.safe_repr([u'\xe9' * 300] * 50, 100)), 103)

    def test_failing_reprs_show_their_error(self):
        self.assertEqual('<repr failed: ValueError: no repr here>', reprs.safe_repr(BadRepr()))
        self.assertIn('TypeError', reprs.safe_repr(NotString()))
        self.assertEqual('[1, <repr failed: ValueError: no repr here>]', reprs.safe_repr([1, BadRepr()]))

    def test_children(self):
        self.assertEqual([('a', 1, 's.a')], reprs.named_children(Slotted(), 's')[:1])
        name, value, child = reprs.named_children(Slotted(), 's')[1]
        self.assertEqual(('b', 's.b'), (name, child))
        self.assertIn('AttributeError', repr(value))
        self.assertEqual([('z', 2, 'o.z')], reprs.named_children(Old(), 'o'))
        self.assertEqual('Old', reprs.type_name(Old()))
        self.assertEqual([('3', 3, 'l[3]', 3), ('4', 4, 'l[4]', 4)],
                         reprs.indexed_children(range(10), 'l', 3, 2))
        self.assertEqual([], reprs.indexed_children(range(10), 'l', 20, 5))
        items = reprs.indexed_children({(1, 'a'): 2}, 'd')
        self.assertEqual([("(1, 'a')", 2, "d[(1, 'a')]", (1, 'a'))], items)
        self.assertEqual([('0', 7, None, None)], reprs.indexed_children(set([7]), 's'))
        self.assertEqual(None, reprs.key_expression(object()))
        self.assertTrue(reprs.has_children(Slotted()))
        self.assertFalse(reprs.has_children(3))
        self.assertFalse(reprs.has_children([]))
        self.assertEqual(10 ** 6, reprs.indexed_length(xrange(10 ** 6)) or 10 ** 6)


class FramingTests(unittest.TestCase):
    def frames(self, data):
        reader = wire.FrameReader()
        reader.feed(data)
        result = []
        while True:
            frame = reader.next_frame()
            if frame is None:
                return result, reader.buffer
            result.append((frame.message and frame.message.get('command'), frame.error, frame.seq))

    def test_good_and_bad_frames(self):
        good = wire.encode({'seq': 7, 'type': 'request', 'command': 'threads'})
        data = ('Content-Length: x\r\n\r\n' + good + 'Content-Length: 3\r\n\r\n{x}' +
                'junk' + good.replace('"seq": 7', '"seq": 8') +
                wire.encode({'seq': 9, 'type': 'request'}) + 'Content-Length: 10\r\n\r\n{"a')
        frames, rest = self.frames(data)
        self.assertEqual([(None, "Malformed Content-Length 'x'", 0), (u'threads', None, 7),
                          (None, 'Malformed message body: Expecting property name: line 1 column 2 (char 1)', 0),
                          (None, 'Malformed header: no Content-Length', 0), (u'threads', None, 8),
                          (None, "Malformed request: no 'command'", 9)], frames)
        self.assertEqual('Content-Length: 10\r\n\r\n{"a', rest)   # waits for the rest

    def test_encode_never_fails(self):
        text = wire.encode({'a': '\xff', 'b': u'\xe9', 'c': object()})
        self.assertTrue(text.startswith('Content-Length: '))
        self.assertIn('\\ufffd', text)


class SessionStart(unittest.TestCase):
    def test_adapter_answers_initialize_over_stdio(self):
        import json
        import subprocess
        directory = tempfile.mkdtemp(prefix='stepdap-logic-')
        try:
            main_py = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..',
                                   'debugger', 'stepdap', '__main__.py')
            proc = subprocess.Popen([sys.executable, main_py], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=directory)
            out, err = proc.communicate(wire.encode({'seq': 1, 'type': 'request',
                                                     'command': 'initialize', 'arguments': {}}))
            reader = wire.FrameReader()
            reader.feed(out)
            response = reader.next_frame().message
            self.assertTrue(response['success'], err)
            self.assertTrue(response['body']['supportsConfigurationDoneRequest'])
            self.assertEqual(['raised', 'uncaught'],
                             [f['filter'] for f in response['body']['exceptionBreakpointFilters']])
        finally:
            shutil.rmtree(directory)


if __name__ == '__main__':
    main()

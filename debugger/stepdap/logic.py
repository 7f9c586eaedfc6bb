"""Pure helpers of the debug server: hit conditions, path mappings, the
lines of a file that carry code, line numbers of frames, function lookup
by qualified name, and log message templates.  Nothing here touches the
tracer, so all of it is testable on its own."""
import os
import re

# ---- hit conditions ----

_HIT_FORMS = re.compile(r'^\s*(==|>=|<=|>|<|%)?\s*(\d+)\s*$')


class HitCondition(object):
    """A breakpoint's hit condition in the forms editors send: 'N' or
    '== N' (the Nth hit only), '>= N', '> N', '<= N', '< N', and '% N'
    (every Nth hit).  Hits are counted from 1."""

    def __init__(self, text):
        match = _HIT_FORMS.match(text or '')
        if match is None:
            raise ValueError('Invalid hit condition %r: use N, == N, >= N, > N, <= N, < N or %% N'
                             % (text,))
        self.op = match.group(1) or '=='
        self.count = int(match.group(2))
        if self.op == '%' and self.count == 0:
            raise ValueError('Invalid hit condition %r: %% 0 never matches' % (text,))
        self.text = text

    def matches(self, hits):
        op, n = self.op, self.count
        if op == '==':
            return hits == n
        if op == '>=':
            return hits >= n
        if op == '>':
            return hits > n
        if op == '<=':
            return hits <= n
        if op == '<':
            return hits < n
        return hits % n == 0


# ---- log messages ----

def parse_log_message(text):
    """Splits a logpoint message into literal text and {expression}
    parts: a list of (is_expression, text).  '{{' and '}}' stand for
    braces.  An unclosed '{' is kept as text."""
    parts = []
    literal = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == '{' and text.startswith('{{', i):
            literal.append('{')
            i += 2
        elif c == '}' and text.startswith('}}', i):
            literal.append('}')
            i += 2
        elif c == '{':
            depth = 1
            j = i + 1
            while j < n and depth:
                if text[j] == '{':
                    depth += 1
                elif text[j] == '}':
                    depth -= 1
                j += 1
            if depth:
                literal.append(text[i:])
                break
            if literal:
                parts.append((False, ''.join(literal)))
                literal = []
            parts.append((True, text[i + 1:j - 1]))
            i = j
        else:
            literal.append(c)
            i += 1
    if literal:
        parts.append((False, ''.join(literal)))
    return parts


# ---- path mappings ----

def _split_root(path):
    """The separator a path uses and the path without trailing separators."""
    sep = '\\' if ('\\' in path and '/' not in path) else '/'
    stripped = path.rstrip('/\\')
    return sep, (stripped if stripped else path[:1])


class PathMapper(object):
    """Translates file names between the editor's machine (local) and the
    program's (remote) with (local root, remote root) pairs; the longest
    matching root wins, and separators follow the side written to."""

    def __init__(self, mappings=()):
        self.pairs = []
        for local, remote in mappings:
            if local and remote:
                self.pairs.append((_split_root(local), _split_root(remote)))

    @staticmethod
    def _under(path, root, sep):
        if root in ('/', '\\'):
            return path.startswith(root)
        if sep == '\\':
            low, rlow = path.lower(), root.lower()
            return low == rlow or low.startswith(rlow + '\\') or low.startswith(rlow + '/')
        return path == root or path.startswith(root + '/') or path.startswith(root + sep)

    def _map(self, path, source_side, target_side):
        best = None
        for pair in self.pairs:
            (ssep, sroot), (tsep, troot) = pair[source_side], pair[target_side]
            if self._under(path, sroot, ssep) and (best is None or len(sroot) > len(best[0][1])):
                best = ((ssep, sroot), (tsep, troot))
        if best is None:
            return path
        (ssep, sroot), (tsep, troot) = best
        rest = path[len(sroot):].lstrip('/\\') if sroot not in ('/', '\\') else path[1:]
        if not rest:
            return troot
        pieces = re.split(r'[/\\]', rest)
        if troot.endswith(tsep):
            return troot + tsep.join(pieces)
        return troot + tsep + tsep.join(pieces)

    def to_remote(self, path):
        return self._map(path, 0, 1)

    def to_local(self, path):
        return self._map(path, 1, 0)


# ---- code lines ----

def line_starts(code):
    """(offset, line) pairs where a new line starts in code's bytecode,
    as the interpreter's line events see them."""
    lnotab = code.co_lnotab
    byte_increments = [ord(c) for c in lnotab[0::2]]
    line_increments = [ord(c) for c in lnotab[1::2]]
    result = []
    last_line = None
    line = code.co_firstlineno
    addr = 0
    for byte_incr, line_incr in zip(byte_increments, line_increments):
        if byte_incr:
            if line != last_line:
                result.append((addr, line))
                last_line = line
            addr += byte_incr
        line += line_incr
    if line != last_line:
        result.append((addr, line))
    return result


def addr_to_line(code, lasti):
    """The line of the instruction at offset lasti (the line that last ran
    in a frame), as the interpreter computes it."""
    if lasti < 0:
        return code.co_firstlineno
    lnotab = code.co_lnotab
    line = code.co_firstlineno
    addr = 0
    for i in range(0, len(lnotab), 2):
        addr += ord(lnotab[i])
        if addr > lasti:
            break
        line += ord(lnotab[i + 1])
    return line


def iter_code(code):
    """code and every code object nested in it."""
    stack = [code]
    while stack:
        current = stack.pop()
        yield current
        for const in current.co_consts:
            if hasattr(const, 'co_lnotab'):
                stack.append(const)


def code_lines(code):
    """All line numbers at which line events can happen in code."""
    lines = set()
    for each in iter_code(code):
        for addr, line in line_starts(each):
            # A code object's first line number is a line event only where
            # bytecode starts there.
            lines.add(line)
    return lines


def resolve_line(lines, requested):
    """The line a breakpoint asked for at requested goes to: requested if
    it has code, else the next line that has, else None."""
    if requested in lines:
        return requested
    later = [line for line in lines if line > requested]
    return min(later) if later else None


def find_code(module_code, names):
    """The code object of the function or method named by the list names
    (['func'], ['Class', 'method'], ['outer', 'inner']) inside a module's
    code, or None."""
    current = [module_code]
    for name in names:
        found = []
        for code in current:
            for const in code.co_consts:
                if hasattr(const, 'co_lnotab') and const.co_name == name:
                    found.append(const)
        if not found:
            return None
        current = found
    return current[0]


def first_line(code):
    """The line of code's first line event."""
    starts = line_starts(code)
    return starts[0][1] if starts else code.co_firstlineno


def module_file_candidates(name, path_entries):
    """File names the module called name would be loaded from, searched
    along path_entries without importing anything."""
    parts = name.split('.')
    for entry in path_entries:
        base = os.path.join(entry or os.curdir, *parts)
        yield base + '.py'
        yield os.path.join(base, '__init__.py')


def source_file(filename):
    """The source of a module file name: a compiled name ending in .pyc or
    .pyo gives the .py beside it."""
    if filename and filename[-4:] in ('.pyc', '.pyo'):
        return filename[:-1]
    return filename

"""Message framing of the Debug Adapter Protocol: 'Content-Length: N'
headers, a blank line, then N bytes of JSON.  The reader recovers from
bad frames: each one yields an error the server answers, and reading
goes on with the next header."""
import json
import re

MAX_HEADER = 64 * 1024
MAX_BODY = 256 * 1024 * 1024
_SEQ = re.compile(r'"seq"\s*:\s*(\d+)')


class Frame(object):
    """One frame read: message (a dict) or error (a text), and the request
    seq the error answers when it could be found (else 0)."""

    def __init__(self, message=None, error=None, seq=0, command=''):
        self.message = message
        self.error = error
        self.seq = seq
        self.command = command


class FrameReader(object):
    def __init__(self):
        self.buffer = ''

    def feed(self, data):
        self.buffer += data

    def _header_end(self):
        crlf = self.buffer.find('\r\n\r\n')
        lf = self.buffer.find('\n\n')
        ends = [(i, 4) for i in [crlf] if i >= 0] + [(i, 2) for i in [lf] if i >= 0]
        return min(ends) if ends else (-1, 0)

    def next_frame(self):
        """The next complete frame, or None until more data is fed."""
        while True:
            # Blank lines between messages are tolerated.
            stripped = self.buffer.lstrip('\r\n')
            if len(stripped) != len(self.buffer):
                self.buffer = stripped
            if not self.buffer:
                return None
            end, width = self._header_end()
            if end < 0:
                if len(self.buffer) > MAX_HEADER:
                    self.buffer = ''
                    return Frame(error='Malformed message: no end of header within %d bytes' % MAX_HEADER)
                return None
            header = self.buffer[:end]
            length = None
            problem = None
            for line in re.split(r'\r?\n', header):
                name, colon, value = line.partition(':')
                if not colon:
                    problem = 'Malformed header line %r' % line[:80]
                    continue
                if name.strip().lower() == 'content-length':
                    try:
                        length = int(value.strip())
                    except ValueError:
                        problem = 'Malformed Content-Length %r' % value.strip()[:40]
                        length = None
                        break
            if length is None or length < 0 or length > MAX_BODY:
                # Resynchronise on a header that starts inside the bad
                # block (garbage glued to the next message), else drop it.
                found = header.lower().find('content-length', 1)
                if found > 0 and length is None:
                    self.buffer = self.buffer[found:]
                else:
                    self.buffer = self.buffer[end + width:]
                if problem is None:
                    problem = ('Content-Length %d out of range' % length if length is not None
                               else 'Malformed header: no Content-Length')
                return Frame(error=problem)
            if len(self.buffer) < end + width + length:
                return None
            body = self.buffer[end + width:end + width + length]
            self.buffer = self.buffer[end + width + length:]
            return decode_body(body)


def decode_body(body):
    seq_match = _SEQ.search(body)
    seq = int(seq_match.group(1)) if seq_match else 0
    try:
        message = json.loads(body)
    except ValueError as e:
        return Frame(error='Malformed message body: %s' % e, seq=seq)
    if not isinstance(message, dict):
        return Frame(error='Malformed message: not a JSON object', seq=seq)
    seq = message.get('seq')
    if not isinstance(seq, (int, long)) or isinstance(seq, bool):
        seq = 0
    kind = message.get('type')
    command = message.get('command')
    if kind == 'request':
        if not isinstance(command, basestring) or not command:
            return Frame(error="Malformed request: no 'command'", seq=seq)
        arguments = message.get('arguments', {})
        if arguments is None:
            message['arguments'] = {}
        elif not isinstance(arguments, dict):
            return Frame(error="Malformed request '%s': 'arguments' is not an object" % command,
                         seq=seq, command=command)
        return Frame(message=message, seq=seq, command=command)
    if kind in ('response', 'event'):
        return Frame(message=message, seq=seq)
    return Frame(error="Malformed message: 'type' must be 'request'", seq=seq,
                 command=command if isinstance(command, basestring) else '')


def _clean(value):
    if isinstance(value, str):
        try:
            value.decode('utf-8')
            return value
        except UnicodeDecodeError:
            return value.decode('utf-8', 'replace')
    if isinstance(value, dict):
        return dict((_clean(k), _clean(v)) for k, v in value.iteritems())
    if isinstance(value, (list, tuple)):
        return [_clean(v) for v in value]
    return value


def encode(message):
    try:
        body = json.dumps(message, ensure_ascii=True)
    except (UnicodeDecodeError, TypeError, ValueError):
        body = json.dumps(_clean(message), ensure_ascii=True, default=repr)
    return 'Content-Length: %d\r\n\r\n%s' % (len(body), body)

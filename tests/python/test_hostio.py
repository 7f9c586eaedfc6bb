# pythons: 2.6+
"""Host services: copying into writable buffers, waiting for input on a
file or the debug sockets, the user environment of the Windows build, and
the tie of tracing to the thread that started it."""
import array
import os
import pwd
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import tracer, run_python, WINDOWS_BUILD, MODULE_DIR, MODULE_NAME, main


class CopyIntoBufferTests(unittest.TestCase):
    def buffer(self):
        return array.array('c', '0123456789')

    def test_offsets(self):
        for offset, data, copied, result in [
                (0, 'hello', 5, 'hello56789'),
                (8, 'hello', 2, '01234567he'),
                (10, 'hello', 0, '0123456789'),
                (3, '', 0, '0123456789')]:
            buf = self.buffer()
            self.assertEqual(copied, tracer.CopyIntoBuffer(buf, offset, data))
            self.assertEqual(result, buf.tostring())

    def test_offsets_outside_the_buffer_write_nothing(self):
        for offset in (-1, 11, -(1 << 30)):
            buf = self.buffer()
            self.assertRaises(ValueError, tracer.CopyIntoBuffer, buf, offset, 'abc')
            self.assertEqual('0123456789', buf.tostring())

    def test_needs_a_writable_buffer(self):
        self.assertRaises(TypeError, tracer.CopyIntoBuffer, 'readonly', 0, 'abc')
        self.assertRaises(TypeError, tracer.CopyIntoBuffer, bytearray(4), 0, 'abc')
        self.assertRaises(TypeError, tracer.CopyIntoBuffer, self.buffer(), 0)


WAIT_CHILD = '''
import os, socket, sys, time
sys.path.insert(0, %(dir)r)
import %(module)s as tracer
a, b = socket.socketpair()
step = sys.argv[1]
if step == 'buffered':
    sys.stdin.readline()
    print tracer.WaitForInput(sys.stdin, [a])
elif step == 'eof':
    print tracer.WaitForInput(sys.stdin, [a])
elif step == 'socket':
    b.send('x')
    print tracer.WaitForInput(sys.stdin, [a])
    sys.stdout.flush()
    a.recv(1)
    time.sleep(0.5)            # the parent writes a line meanwhile
    print tracer.WaitForInput(sys.stdin, [a]), repr(sys.stdin.readline())
elif step == 'no-file':
    print tracer.WaitForInput('not a file', [a])
elif step == 'bad-socket':
    try:
        tracer.WaitForInput(sys.stdin, [object()])
    except AttributeError:
        print 'AttributeError'
elif step in ('shrinking', 'growing'):
    # The list changes while its descriptors are read: only the items it
    # had when the call began are polled.
    class Held(object):
        def __init__(self, sock):
            self.sock = sock
        def fileno(self):
            return self.sock.fileno()
    class Changing(object):
        def fileno(self):
            if step == 'shrinking':
                del sockets[:]
            else:
                sockets.extend(Held(b) for _ in range(2000))
            return a.fileno()
    sockets = [Changing(), Held(a)]
    b.send('x')
    print tracer.WaitForInput(sys.stdin, sockets), len(sockets)
elif step == 'closing':
    # A fileno() closes the file being waited on.
    r, w = os.pipe()
    f = os.fdopen(r)
    class Closing(object):
        def fileno(self):
            f.close()
            return a.fileno()
    b.send('x')
    print tracer.WaitForInput(f, [Closing()]), f.closed
elif step in ('close-after-socket', 'exit-after-socket'):
    # Once a socket won, nothing holds the file: it can be closed, read and
    # left to the interpreter's exit.
    r, w = os.pipe()
    f = os.fdopen(r)
    b.send('x')
    print tracer.WaitForInput(f, [a])
    sys.stdout.flush()
    if step == 'close-after-socket':
        f.close()
        print 'closed'
    else:
        kept = f
'''


class WaitForInputTests(unittest.TestCase):
    def child(self, step):
        # Standard input keeps its stdio buffer only when not unbuffered.
        env = dict(os.environ)
        env.pop('PYTHONUNBUFFERED', None)
        return subprocess.Popen(
            [sys.executable, '-c', WAIT_CHILD % {'dir': MODULE_DIR, 'module': MODULE_NAME}, step],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)

    def finish(self, proc, data='', seconds=60):
        # A child that hangs is killed and fails the test.
        timer = threading.Timer(seconds, proc.kill)
        timer.start()
        try:
            out, err = proc.communicate(data)
        finally:
            timer.cancel()
        self.assertEqual(0, proc.returncode, err)
        return out

    def test_buffered_input_is_counted(self):
        out = self.finish(self.child('buffered'), 'first\nworld\n')
        self.assertEqual('6\n' if WINDOWS_BUILD else '-1\n', out)

    def test_end_of_file_counts_as_input(self):
        out = self.finish(self.child('eof'))
        self.assertEqual('1\n' if WINDOWS_BUILD else '-1\n', out)

    def test_socket_input_then_a_later_line(self):
        proc = self.child('socket')
        first = proc.stdout.readline()
        proc.stdin.write('line\n')
        proc.stdin.flush()
        rest = self.finish(proc)
        if WINDOWS_BUILD:
            # Nothing read the line before the second call: it waits on
            # the descriptor, which a byte makes readable.
            self.assertEqual('0\n', first)
            self.assertEqual("1 'line\\n'\n", rest)
        else:
            self.assertEqual('-1\n', first)
            self.assertEqual("-1 'line\\n'\n", rest)

    def test_not_a_file(self):
        self.assertEqual('-1\n', self.finish(self.child('no-file')))

    def test_socket_without_fileno(self):
        out = self.finish(self.child('bad-socket'), 'x\n')
        self.assertEqual('AttributeError\n' if WINDOWS_BUILD else '', out.replace('-1\n', ''))

    def result_with_stdin_open(self, step):
        """The child's first line, read while its standard input stays open
        and empty."""
        proc = self.child(step)
        first = proc.stdout.readline()
        return first + self.finish(proc)

    def test_socket_list_shrinking_while_read(self):
        out = self.result_with_stdin_open('shrinking')
        # The POSIX build answers at once, without reading the list.
        self.assertEqual('0 0\n' if WINDOWS_BUILD else '-1 2\n', out)

    def test_socket_list_growing_while_read(self):
        out = self.result_with_stdin_open('growing')
        self.assertEqual('0 2002\n' if WINDOWS_BUILD else '-1 2\n', out)

    def test_fileno_closing_the_file(self):
        out = self.result_with_stdin_open('closing')
        self.assertEqual('-1 True\n' if WINDOWS_BUILD else '-1 False\n', out)

    def test_file_can_be_closed_after_a_socket_won(self):
        out = self.finish(self.child('close-after-socket'), seconds=20)
        self.assertEqual(('0\n' if WINDOWS_BUILD else '-1\n') + 'closed\n', out)

    def test_exit_after_a_socket_won(self):
        out = self.finish(self.child('exit-after-socket'), seconds=20)
        self.assertEqual('0\n' if WINDOWS_BUILD else '-1\n', out)

    def test_second_argument_must_be_a_list(self):
        self.assertRaises(TypeError, tracer.WaitForInput, sys.stdin, ())


@unittest.skipUnless(WINDOWS_BUILD, 'the user environment exists in the Windows build only')
class UserEnvironmentTests(unittest.TestCase):
    def test_user_name(self):
        expected = unicode(pwd.getpwuid(os.geteuid()).pw_name)
        self.assertEqual(expected, tracer.GetUserName())
        self.assertEqual(expected, tracer.GetUserName('ignored', 2))

    @unittest.skipUnless(os.geteuid() == 0, 'needs to run as a user without a name')
    def test_user_without_name(self):
        status, out, err = run_python('''
        import os
        os.setuid(54321)
        try:
            tracer.GetUserName()
        except OSError as e:
            print e
        ''')
        self.assertEqual((0, 'Unable to get user name\n'), (status, out), err)

    def test_app_data_path(self):
        config = tempfile.mkdtemp(prefix='stepcore-config-')
        saved = os.environ.get('XDG_CONFIG_HOME')
        try:
            os.environ['XDG_CONFIG_HOME'] = config
            self.assertEqual(u'C:' + config.replace('/', '\\'), tracer.GetUserAppDataPath())
            os.environ['XDG_CONFIG_HOME'] = config + '/missing'
            self.assertEqual(None, tracer.GetUserAppDataPath())
        finally:
            if saved is None:
                del os.environ['XDG_CONFIG_HOME']
            else:
                os.environ['XDG_CONFIG_HOME'] = saved
            os.rmdir(config)
        self.assertRaises(TypeError, tracer.GetUserAppDataPath, 1)


class ThreadTests(unittest.TestCase):
    def test_only_the_tracing_thread_rearms(self):
        source = '''
        import sys, threading
        stops = []
        def line_cb(frame, changed):
            stops.append(threading.current_thread().name)
            tracer.continue_run()
        def f(*a): pass
        def work():
            return 1
        tracer.init(0, 0, 1, 0, 1, f, line_cb, f, f, f, None, __import__)
        tracer.continue_run()
        tracer.set_break(work.func_code.co_filename, work.func_code.co_firstlineno + 1, 1, 0, None, 0)
        tracer.start_trace(0, 1 << 20)
        def worker():
            import colorsys
            work()
        thread = threading.Thread(target=worker, name='other')
        thread.start()
        thread.join()
        work()
        tracer.stop_trace()
        print stops
        '''
        status, out, err = run_python(source)
        # Both builds tell threads apart: the other thread's import leaves
        # tracing on the thread that started it.
        self.assertEqual((0, "['MainThread']\n"), (status, out), err)


if __name__ == '__main__':
    main()

"""stepdap: a Debug Adapter Protocol server for Python 2.7 programs, on
the stepcore tracer.  It runs inside the debugged interpreter.

    python2.7 -m stepdap                      adapter on stdin/stdout (launch)
    python2.7 -m stepdap --listen [HOST:]PORT [--wait-for-client] program.py args...

From inside a running program (attach):

    import stepdap
    stepdap.listen(5678)          # 127.0.0.1 unless a host is given
    stepdap.wait_for_client()     # optional: until the editor is configured
"""
import sys
import thread

__all__ = ['listen', 'wait_for_client', 'is_client_connected']

_session = None
_listener = None


def _attach_session(core_name=None):
    global _session
    if _session is None:
        from stepdap import server
        session = server.Session(server.load_core(core_name), thread.get_ident(), 'attach')
        session.init_core()
        session.program_started = True
        session.state = 'running'
        _session = session
    return _session


def listen(address=5678, core=None):
    """Accepts a debug client on address (a port, 'HOST:PORT' or (host,
    port)); the host defaults to 127.0.0.1, because a client can run any
    code in this process.  The calling thread is the one debugged.
    Returns the (host, port) listened on."""
    global _listener
    from stepdap import server
    if isinstance(address, tuple):
        host, port = address
    elif isinstance(address, (int, long)):
        host, port = '127.0.0.1', address
    else:
        host, port = server.parse_address(str(address))
    session = _attach_session(core)
    if not session.traced_is_main:
        # No pending call reaches this thread: it is traced from now on, and
        # the idle callback serves the client's changes while it runs.
        session.trace_now()
    if _listener is None:
        _listener = server.Listener(session, host, port)
    return _listener.address


def wait_for_client():
    """Blocks until a client has attached and finished configuring (its
    breakpoints are then in place)."""
    session = _session
    if session is None:
        raise RuntimeError('stepdap.listen() was not called')
    with session.lock:
        session.state = 'idle'
    try:
        session.wait_configured()
    finally:
        with session.lock:
            session.state = 'running'
    if session.need_tracing():
        session.arm()


def is_client_connected():
    return _session is not None and _session.channel is not None

"""Command line of stepdap (python2.7 -m stepdap)."""
import optparse
import os
import sys
import thread

USAGE = '''%prog                          a debug adapter on standard input/output (launch)
       %prog --listen [HOST:]PORT [--wait-for-client] program.py [args...]'''


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    # Empty arguments (a client that must pass one) mean nothing.
    argv = [arg for arg in argv if arg != '']
    parser = optparse.OptionParser(usage=USAGE, prog='stepdap')
    parser.disable_interspersed_args()
    parser.add_option('--listen', metavar='[HOST:]PORT',
                      help='run the program and accept a debug client on this address '
                           '(127.0.0.1 unless a host is given)')
    parser.add_option('--wait-for-client', action='store_true',
                      help='with --listen: start the program once a client is configured')
    parser.add_option('--windows-build', action='store_true', help='use the stepcore25 module')
    parser.add_option('--stdio', action='store_true',
                      help='the protocol on standard input/output (the default without --listen)')
    options, args = parser.parse_args(argv)
    core_name = 'stepcore25' if options.windows_build else None
    from stepdap import server
    if options.listen is None:
        if args:
            parser.error('a program is given by the launch request; use --listen to run one here')
        server.launch_main(core_name)
        return 0
    if not args:
        parser.error('--listen needs a program to run')
    try:
        host, port = server.parse_address(options.listen)
    except ValueError as e:
        parser.error(str(e))
    program = os.path.abspath(args[0])
    if not os.path.isfile(program):
        parser.error('no such program: %s' % args[0])
    import stepdap
    session = stepdap._attach_session(core_name)
    session.program_started = False
    session.state = 'idle'
    session.main_file = program
    session.known_files[os.path.realpath(program)] = '__main__'
    session.launch_config = {'program': program, 'module': None, 'args': args[1:], 'cwd': None,
                             'env': {}, 'stopOnEntry': False}
    listener = server.Listener(session, host, port)
    stepdap._listener = listener
    sys.stderr.write('stepdap: listening on %s:%d\n' % listener.address)
    if options.wait_for_client:
        session.wait_configured()
    status = session.run_program()
    session.exit_code = status
    with session.lock:
        session.state = 'exited'
    if session.channel is not None:
        session.send_event('exited', {'exitCode': status})
        session.send_event('terminated')
    return status


def stepdbg_main():
    """The installed `stepdbg` command: the console debugger's own main."""
    import stepdbg
    return stepdbg.main(sys.argv[1:])

# pythons: 2.6+
"""The module's method table: names, order, docstrings, argument errors,
and methods called before init."""
import ctypes
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import textwrap
import types
import unittest

from harness import tracer, run_python, nop, WINDOWS_BUILD, MODULE_NAME, MODULE_DIR, main

# Every row of the table, in table order; rows not yet implemented are
# simply absent from the module, but those present keep this order.
TABLE = [
    'init', 'reset', 'destroy', 'set_exception_mode', 'get_exception_mode',
    'ignore_exception_loc', 'clear_exception_ignores', 'is_botframe',
    'set_break', 'clear_breaks', 'enable_breaks', 'ignore_breaks',
    'set_breaks_cond', 'get_breaks', 'get_file_breaks', 'clear_all_breaks',
    'break_here', 'step_into', 'step_over', 'step_out', 'continue_run', 'stop',
    'start_trace', 'stop_trace', 'get_tracing', 'locals_to_fast',
    'trace_dispatch', 'set_import_cb', 'set_autoquit', 'import_hook',
    'exiting_on_exception', 'exitfunc', 'set_always_stop_excepts',
    'get_always_stop_excepts', 'set_never_stop_excepts',
    'get_never_stop_excepts', 'set_idle_period', 'get_frame_file',
    'connect_module_scan', 'get_new_imports', 'register_module',
    'GetUserName', 'GetUserAppDataPath', 'WaitForInput', 'CopyIntoBuffer',
    'PyFrame_LocalsToFast', 'get_return_value',
]
WINDOWS_ONLY = ('GetUserName', 'GetUserAppDataPath')

EXC_MODE = ("%s exception mode %s : One of kExcNeverStop=0 to never stop\n"
            "on exceptions, kExcAlwaysStop=1 to always stop on exceptions,\n"
            "or kExcUnhandledStop=2 to only stop on unhandled exceptions.\n")
DOCS = {
    'reset': "Reset the debug tracer to blank initial state",
    'destroy': "Clear all info from the tracer",
    'set_exception_mode': EXC_MODE % ('Set', 'to use'),
    'get_exception_mode': EXC_MODE % ('Get', 'in use'),
    'ignore_exception_loc': "Ignore/un-ignore future exceptions at given file, lineno (filename must be as given\nin the reported exception)",
    'clear_exception_ignores': "Clear exception ignores list to blank",
    'is_botframe': "Compares given frame with bottom frame, returns 1 if same",
    'set_break': "Set a breakpoint at given file/line.  Pass in file, line, enabled flag,\ntemporary flag, conditional as string (or None), and ignore count.  If\na breakpoint exists, its values will be updated accordingly.  The new breakpoint\nid is returned as int.",
    'clear_breaks': "Clear all breakpoints at given file/line",
    'enable_breaks': "Enable/disable all breakpoints at given file and line number",
    'ignore_breaks': "Ignore all breakpoints at given file and line number for a given number\nof hits",
    'set_breaks_cond': "Set conditional for all breakpoints at given file and line number; empty string to set no conditional",
    'get_breaks': "Get all breakpoints at given file and line number: Returns sequence of\n(id, enabled, temporary, cond, ignore_count, hit_count) tuples",
    'get_file_breaks': "Get all breakpoints in given file: Returns sequence of (lineno, id\nenabled, temporary, cond, ignore_count, hit_count) tuples",
    'clear_all_breaks': "Clear all defined breakpoints",
    'break_here': "Check whether we need to break on given execution line.  This will return\nTRUE when program should stop.  This does not update hit or ignore counts\n",
    'step_into': "Set up to step into next function or to next instruction",
    'step_over': "Set up to step over the next instruction",
    'step_out': "Set up to step out of the current stack frame",
    'continue_run': "Set up to continue running freely until next breakpoint",
    'stop': "Set up to stop at next reached run location",
    'start_trace': " Set trace function to start tracing and set the trace in all frames\nin the range from min_trace_frame to max_trace_frame.  If the tracer\nis not installed in any existing frame, the installed trace function \nis instead called the first time when a function call is made (which \nmay not be any any well-defined location except if this is called just \nbefore invoking a call that should be debugged).  In order to understand \nthis, read the Python debugger docs in section 'How it works'.  ",
    'stop_trace': "Remove trace function and stop debugging.",
    'get_tracing': "Returns whether tracing is active in any thread",
    'locals_to_fast': "Call LocalsToFast on given frame so changes made in the frame locals dict get\nput back into the real locals dict\n",
    'trace_dispatch': "The main trace function : called during debugging on every single\nPython instruction so it's very performance critical.  We use\nless-safe fast macro equivalents for Python value access (requires\ncaution in sending correct parameters!), and various other tricks to\nsqueeze every possible CPU cycle out of this code.\n",
    'set_import_cb': "Set the callback called when a module is imported (may be None)",
    'set_autoquit': "Set the autoquit flag.  Set autoquit to 0 to prevent automatic\ndropping of the debug connection when the bottom frame is reached (as\nshould be done in embedded scripting, where the bottom frame is\njust the end of a single script invocation).",
    'import_hook': "Override for default __import__: used to detect new modules and\nupdate the breakpoint file list",
    'exiting_on_exception': "Returns true when the debugger core has seen an unhandled exception at the\nbottom frame, and thus any further stepping, etc, will cause the program\nto exit.  This is used to make sure we close the client connection cleanly\nin all cases.",
    'exitfunc': "Clean up on exit.  This is installed as the sys.exitfunc, and it\nwill call the original exitfunc that may have been set before debugging\nwas started.",
    'set_always_stop_excepts': "Set the tuple of exception types to always stop on",
    'get_always_stop_excepts': "Get the tuple of exception types to always stop on",
    'set_never_stop_excepts': "Set the tuple of exception types to never stop on",
    'get_never_stop_excepts': "Get the tuple of exception types to never stop on",
    'set_idle_period': "Set the idle period (in seconds):  The idle call back is called this often",
    'get_frame_file': "Returns the filename associated with the given frame",
    'connect_module_scan': "Called each time the debug process connects to an IDE in order to set\nup module load/reload detection.",
    'get_new_imports': "Used to obtain list of full path names for modules that have been\nloaded or reloaded since the last call to this function.  Also clears\nthe table of new loaded/reloaded modules to blank.",
    'register_module': "Register module with the debugger",
    'GetUserName': "Return username for process \n",
    'GetUserAppDataPath': "Returns path name of current users application data directory.  Returns None if unable to get path, either because there's no appropriate user or if the directory doesn't exist.",
    'WaitForInput': "Wait until input is available on either the given file object or the socket file descriptor.  Returns -1 if it was unable to wait for any reason (e.g. if arg 1 is not a PyFileObject or an internal error occurs), 0 if input on the debug connection is available, or the number of bytes that can safely be read  for the file object.",
    'CopyIntoBuffer': "Put data into a writable buffer at given offset,  If data is longer than the remaining buffer space, it is truncated.  Returns # of bytes copied.",
    'PyFrame_LocalsToFast': "Wrapper around PyFrame_LocalsToFast internal api call.",
    'get_return_value': "Returns the value being returned during a return callback, or None outside\n"
                        "a return callback or when the frame is left by an exception",
}


# What each build exports: the Windows build its module entry; the POSIX
# build its entry and the library interface of its hash tables (but the
# two dispatchers, which are inline), code-object path table, file
# identity, diagnostics and exception-mode constants.
EXPORTS = {
    'stepcore25': ['initstepcore25'],
    'stepcore24cyg': [
        'initstepcore24cyg',
        'CU_InitHashTable', 'CU_DeleteHashEntry', 'CU_DeallocHashEntry',
        'CU_DeleteHashTable', 'CU_DeallocHashTable', 'CU_FirstHashEntry',
        'CU_NextHashEntry', 'CU_HashStats',
        'InitCOPathnameTable', 'RegisterCOPathname', 'LookupCOPathname',
        'RegisterMatchingCodeValues', 'RegisterMatchingDictValues',
        'CollectGarbage', 'ClearCOPathnameTable',
        'create_file_ops_data', 'destroy_file_ops_data', 'get_absname', 'samefile',
        'do_dprintf', 'do_dprintfv', 'gUseDPrintf',
        'kExcNeverStop', 'kExcAlwaysStop', 'kExcUnhandledStop',
    ],
}

# Symbols the sanitizers' instrumentation adds next to an exported global.
INSTRUMENTATION_PREFIXES = ('__odr_asan', '__asan', '__ubsan')


def dynamic_symbols(path):
    """Names an ELF shared object exports: the global and weak symbols of
    its dynamic symbol table that it defines itself."""
    f = open(path, 'rb')
    try:
        data = f.read()
    finally:
        f.close()
    if data[:4] != '\x7fELF':
        raise ValueError(path + ' is not an ELF file')
    wide = data[4] == '\x02'
    order = '<' if data[5] == '\x01' else '>'
    if wide:
        shoff, = struct.unpack_from(order + 'Q', data, 0x28)
        shentsize, shnum = struct.unpack_from(order + 'HH', data, 0x3A)
        section = order + 'IIQQQQIIQQ'
        symbol, symsize = order + 'IBBHQQ', 24
    else:
        shoff, = struct.unpack_from(order + 'I', data, 0x20)
        shentsize, shnum = struct.unpack_from(order + 'HH', data, 0x2E)
        section = order + 'IIIIIIIIII'
        symbol, symsize = order + 'IIIBBH', 16
    sections = [struct.unpack_from(section, data, shoff + i * shentsize) for i in range(shnum)]
    names = set()
    for header in sections:
        if header[1] != 11:             # SHT_DYNSYM
            continue
        offset, size, link = header[4], header[5], header[6]
        strtab = sections[link][4]
        for at in range(offset, offset + size, symsize):
            fields = struct.unpack_from(symbol, data, at)
            if wide:
                name, info, shndx = fields[0], fields[1], fields[3]
            else:
                name, info, shndx = fields[0], fields[3], fields[5]
            if shndx == 0 or (info >> 4) not in (1, 2, 10):   # undefined; local
                continue
            text = data[strtab + name:data.index('\0', strtab + name)]
            if text and not text.startswith(INSTRUMENTATION_PREFIXES):
                names.add(text)
    return names


def method_def_address(func):
    """Address of the PyMethodDef row behind a builtin function: the rows
    of one table lie in registration order in memory."""
    return ctypes.c_void_p.from_address(id(func) + 2 * ctypes.sizeof(ctypes.c_void_p)).value


class MethodTableTests(unittest.TestCase):
    longMessage = True

    def present(self):
        return [name for name in TABLE if hasattr(tracer, name)]

    def test_only_table_rows_are_registered(self):
        methods = [name for name, value in vars(tracer).items()
                   if isinstance(value, types.BuiltinFunctionType)]
        self.assertEqual(sorted(self.present()), sorted(methods))
        self.assertEqual(None, tracer.__doc__)

    def test_rows_are_in_table_order(self):
        present = self.present()
        by_address = sorted(present, key=lambda n: method_def_address(getattr(tracer, n)))
        self.assertEqual(present, by_address)

    def test_table_is_complete(self):
        expected = [name for name in TABLE if WINDOWS_BUILD or name not in WINDOWS_ONLY]
        self.assertEqual(expected, self.present())
        self.assertEqual(47 if WINDOWS_BUILD else 45, len(self.present()))

    def test_docstrings_are_exact(self):
        for name in self.present():
            if name == 'init':
                continue
            self.assertEqual(DOCS[name], getattr(tracer, name).__doc__, name)

    def test_argument_errors_name_the_method(self):
        tracer.init(0, 0, 0, 0, 1, nop, nop, nop, nop, nop, None, __import__)
        cases = [
            (tracer.start_trace, (1,), 'tracer_start_trace'),
            (tracer.stop_trace, (1,), 'tracer_stop_trace'),
            (tracer.get_frame_file, (1,), 'get_frame_file'),
            (tracer.set_break, ('a.py', 1), 'tracer_set_break'),
            (tracer.clear_breaks, ('a.py',), 'tracer_clear_breaks'),
            (tracer.enable_breaks, ('a.py', 1), 'tracer_enable_breaks'),
            (tracer.ignore_breaks, ('a.py', 1), 'tracer_ignore_breaks'),
            (tracer.set_breaks_cond, ('a.py', 1), 'tracer_set_breaks_cond'),
            (tracer.get_breaks, ('a.py',), 'tracer_get_breaks'),
            (tracer.get_file_breaks, (), 'tracer_get_file_breaks'),
            (tracer.break_here, (1,), 'break_here'),
            (tracer.set_exception_mode, (), 'tracer_set_exception_mode'),
            (tracer.ignore_exception_loc, ('a.py', 1), 'tracer_ignore_exception_loc'),
            (tracer.set_always_stop_excepts, ([],), 'set_always_stop_excepts'),
            (tracer.get_always_stop_excepts, (1,), 'get_always_stop_excepts'),
            (tracer.set_never_stop_excepts, (1,), 'set_never_stop_excepts'),
            (tracer.get_never_stop_excepts, (1,), 'get_never_stop_excepts'),
            (tracer.register_module, (), 'register_module'),
            (tracer.get_tracing, (1,), 'get_tracing'),
            (tracer.set_autoquit, (), 'set_autoquit'),
            (tracer.set_idle_period, (), 'tracer_set_idle_period'),
            (tracer.locals_to_fast, (1,), 'locals_to_fast'),
            (tracer.PyFrame_LocalsToFast, (1, 1), 'PyFrame_LocalsToFast'),
            (tracer.get_return_value, (1,), 'get_return_value'),
        ]
        for func, args, name in cases:
            try:
                func(*args)
            except TypeError as e:
                self.assertIn(name, str(e))
            else:
                self.fail('%s%r did not raise' % (func.__name__, args))
        tracer.destroy()
        self.assertRaisesRegexp(TypeError, 'tracer_init', tracer.init, 1, 2)

    def test_exported_symbols(self):
        library = ctypes.CDLL(tracer.__file__)
        if not WINDOWS_BUILD:
            for name, value in (('kExcNeverStop', 0), ('kExcAlwaysStop', 1), ('kExcUnhandledStop', 2)):
                self.assertEqual(value, ctypes.c_int.in_dll(library, name).value, name)
            self.assertEqual(0, ctypes.c_int.in_dll(library, 'gUseDPrintf').value)
        for module, expected in EXPORTS.items():
            path = os.path.join(MODULE_DIR, module + '.so')
            self.assertEqual(sorted(expected), sorted(dynamic_symbols(path)), module)

    def test_two_modules_loaded_globally_keep_their_own_state(self):
        # As an embedding application may load extension modules: with
        # RTLD_GLOBAL each module still binds its own functions and state.
        # Both load with the flag, so no harness prelude imports one first.
        source = textwrap.dedent('''
        import sys, ctypes
        sys.setdlopenflags(sys.getdlopenflags() | ctypes.RTLD_GLOBAL)
        sys.path.insert(0, sys.argv[1])
        first, second = [__import__(name) for name in sys.argv[2:]]
        def f(*a): pass
        first.init(0, 0, 0, 0, 1, f, f, f, f, f, None, __import__)
        first.set_break('a.py', 3, 1, 0, None, 0)
        try:
            second.get_tracing()
        except RuntimeError:
            print 'separate'
        second.init(0, 0, 0, 0, 1, f, f, f, f, f, None, __import__)
        print len(first.get_breaks('a.py', 3)), len(second.get_breaks('a.py', 3))
        ''')
        directory = tempfile.mkdtemp()
        try:
            for order in (('stepcore24cyg', 'stepcore25'), ('stepcore25', 'stepcore24cyg')):
                proc = subprocess.Popen([sys.executable, '-B', '-c', source, MODULE_DIR] + list(order),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=directory)
                out, err = proc.communicate()
                self.assertEqual((0, 'separate\n1 0\n', ''), (proc.returncode, out, err), order)
        finally:
            shutil.rmtree(directory)

    def test_import_prints_no_warning(self):
        status, out, err = run_python('print tracer.__name__')
        self.assertEqual((0, MODULE_NAME + '\n', ''), (status, out, err))


class BeforeInitTests(unittest.TestCase):
    """A fresh interpreter: every method that needs the tracer state raises
    RuntimeError, the wrappers that need none work."""

    def test_methods_refuse_before_init(self):
        source = '''
        import sys
        calls = [
            ('reset', ()), ('destroy', ()), ('get_tracing', ()),
            ('set_autoquit', (1,)), ('set_idle_period', (1,)), ('exitfunc', ()),
            ('start_trace', (0, 1)), ('stop_trace', ()), ('step_into', ()),
            ('step_over', ()), ('step_out', ()), ('continue_run', ()), ('stop', ()),
            ('is_botframe', (sys._getframe(),)),
            ('trace_dispatch', (sys._getframe(), 'line', None)),
            ('get_frame_file', (sys._getframe(),)),
            ('set_break', ('a.py', 1, 1, 0, None, 0)), ('get_breaks', ('a.py', 1)),
            ('clear_all_breaks', ()), ('break_here', (sys._getframe(),)),
            ('set_exception_mode', (1,)), ('get_exception_mode', ()),
            ('set_always_stop_excepts', ((KeyError,),)), ('exiting_on_exception', ()),
            ('get_new_imports', ()), ('connect_module_scan', ()),
            ('register_module', (sys,)), ('set_import_cb', (None,)),
        ]
        for name, args in calls:
            if not hasattr(tracer, name):
                continue
            try:
                getattr(tracer, name)(*args)
            except RuntimeError as e:
                assert 'call init first' in str(e), (name, e)
            else:
                raise AssertionError(name + ' did not raise')
        f = sys._getframe()
        tracer.locals_to_fast(f)
        tracer.PyFrame_LocalsToFast(f, 0)
        print 'ok'
        '''
        status, out, err = run_python(source)
        self.assertEqual((0, 'ok\n'), (status, out), err)

    def test_failed_init_leaves_tracer_unusable(self):
        source = '''
        def f(*a): pass
        tracer.init(0, 0, 0, 0, 1, f, f, f, f, f, None, __import__)
        tracer.set_break('a.py', 3, 1, 0, None, 0)
        try:
            tracer.init(0, 0, 0, 0, 1, f, f, f, f, 5, None, __import__)
        except TypeError:
            pass
        try:
            tracer.get_breaks('a.py', 3)
        except RuntimeError:
            print 'unusable'
        import sys
        print getattr(sys, 'exitfunc', None)
        '''
        status, out, err = run_python(source)
        self.assertEqual((0, 'unusable\nNone\n'), (status, out), err)


if __name__ == '__main__':
    main()

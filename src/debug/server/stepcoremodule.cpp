/* Module entry and method table of the tracer.  Importing the module only
   registers the methods; no tracer state exists until init. */
#include "tracer.h"

#include <pythread.h>

#ifdef STEPCORE_WINDOWS
#include "winlayer.h"
#endif

#define STEPCORE_STR2(x) #x
#define STEPCORE_STR(x) STEPCORE_STR2(x)
#define STEPCORE_ENTRY2(name) init##name
#define STEPCORE_ENTRY(name) STEPCORE_ENTRY2(name)

PyObject *gModuleSelf = NULL;
long (*gGetThreadIdentFunc)(void) = NULL;

long __tracer_get_thread_ident(void)
{
    if (gGetThreadIdentFunc != NULL)
        return gGetThreadIdentFunc();
    return 1;
}

#define METHOD(pyname, func) {(char *) pyname, (PyCFunction) func, METH_VARARGS, (char *) func##_doc}
/* A method that also takes keyword arguments. */
#define KEYWORD_METHOD(pyname, func) \
    {(char *) pyname, (PyCFunction) (void (*)(void)) func, METH_VARARGS | METH_KEYWORDS, (char *) func##_doc}

/* In table order; the Windows build adds its two user-environment rows. */
static PyMethodDef TracerMethods[] = {
    METHOD("init", _tracer_init),
    METHOD("reset", _tracer_reset),
    METHOD("destroy", _tracer_destroy),
    METHOD("set_exception_mode", _tracer_set_exception_mode),
    METHOD("get_exception_mode", _tracer_get_exception_mode),
    METHOD("ignore_exception_loc", _tracer_ignore_exception_loc),
    METHOD("clear_exception_ignores", _tracer_clear_exception_ignores),
    METHOD("is_botframe", _tracer_is_botframe),
    METHOD("set_break", _tracer_set_break),
    METHOD("clear_breaks", _tracer_clear_breaks),
    METHOD("enable_breaks", _tracer_enable_breaks),
    METHOD("ignore_breaks", _tracer_ignore_breaks),
    METHOD("set_breaks_cond", _tracer_set_breaks_cond),
    METHOD("get_breaks", _tracer_get_breaks),
    METHOD("get_file_breaks", _tracer_get_file_breaks),
    METHOD("clear_all_breaks", _tracer_clear_all_breaks),
    METHOD("break_here", wrap_break_here),
    METHOD("step_into", _tracer_step_into),
    METHOD("step_over", _tracer_step_over),
    METHOD("step_out", _tracer_step_out),
    METHOD("continue_run", _tracer_continue_run),
    METHOD("stop", _tracer_stop),
    METHOD("start_trace", _tracer_start_trace),
    METHOD("stop_trace", _tracer_stop_trace),
    METHOD("get_tracing", _tracer_get_tracing),
    METHOD("locals_to_fast", _tracer_locals_to_fast),
    METHOD("trace_dispatch", _tracer_trace_dispatch),
    METHOD("set_import_cb", _tracer_set_import_cb),
    METHOD("set_autoquit", _tracer_set_autoquit),
    KEYWORD_METHOD("import_hook", _tracer_import_hook),
    METHOD("exiting_on_exception", _tracer_exiting_on_exception),
    METHOD("exitfunc", _tracer_exitfunc),
    METHOD("set_always_stop_excepts", _tracer_set_always_stop_excepts),
    METHOD("get_always_stop_excepts", _tracer_get_always_stop_excepts),
    METHOD("set_never_stop_excepts", _tracer_set_never_stop_excepts),
    METHOD("get_never_stop_excepts", _tracer_get_never_stop_excepts),
    METHOD("set_idle_period", _tracer_set_idle_period),
    METHOD("get_frame_file", _tracer_get_frame_file),
    METHOD("connect_module_scan", _tracer_connect_module_scan),
    METHOD("get_new_imports", _tracer_get_new_imports),
    METHOD("register_module", _tracer_register_module),
#ifdef STEPCORE_WINDOWS
    METHOD("GetUserName", _tracer_GetUserName),
    METHOD("GetUserAppDataPath", _tracer_GetUserAppDataPath),
#endif
    METHOD("WaitForInput", WrapWaitForInput),
    METHOD("CopyIntoBuffer", CopyIntoBuffer),
    METHOD("PyFrame_LocalsToFast", _tracer_PyFrame_LocalsToFast),
    METHOD("get_return_value", _tracer_get_return_value),
    {NULL, NULL, 0, NULL},
};

#ifdef STEPCORE_WINDOWS

/* The interpreter library, found from the address of a function the module
   imports from it.  *owned says whether the handle holds a reference. */
static HMODULE __tracer_interpreter_library(bool *owned)
{
    typedef BOOL(WINAPI * tGetModuleHandleExW)(DWORD, LPCWSTR, HMODULE *);
    *owned = false;
    HMODULE kernel = GetModuleHandleA("kernel32");
    tGetModuleHandleExW getModuleHandleEx =
        kernel != NULL ? (tGetModuleHandleExW) GetProcAddress(kernel, "GetModuleHandleExW") : NULL;
    if (getModuleHandleEx != NULL) {
        HMODULE library = NULL;
        if (getModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, (LPCWSTR) (void *) &PyString_AsString,
                              &library) && library != NULL) {
            *owned = true;
            return library;
        }
        return NULL;
    }
    /* No GetModuleHandleExW: ask the interpreter for its DLL handle. */
    PyObject *dllhandle = PySys_GetObject((char *) "dllhandle");    /* borrowed */
    if (dllhandle == NULL) {
        PyErr_Clear();
        return GetModuleHandleA("Python25");
    }
    long value = PyInt_AsLong(dllhandle);
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return GetModuleHandleA("Python25");
    }
    HMODULE library = (HMODULE) (intptr_t) value;
    if (library != NULL && GetProcAddress(library, "PyString_AsString") != NULL)
        return library;
    return GetModuleHandleA("Python25");
}

static void __tracer_find_thread_ident(void)
{
    bool owned;
    HMODULE library = __tracer_interpreter_library(&owned);
    gGetThreadIdentFunc = NULL;
    if (library == NULL)
        return;
    SetLastError(0);
    FARPROC func = GetProcAddress(library, "PyThread_get_thread_ident");
    if (owned)
        FreeLibrary(library);
    gGetThreadIdentFunc = (long (*)(void)) func;
}

#endif

/* Does the running interpreter have the major.minor version the module was
   built for?  Builds for 2.5, 2.6 and 2.7 share the API version, so the
   interpreter would accept a module built for another of them, whose
   structure layouts and opcodes differ.  Otherwise sets ImportError naming
   both versions.  Calls nothing that only some versions export. */
static bool __tracer_interpreter_matches(void)
{
    const char *running = Py_GetVersion();
    int major = 0, minor = 0;
    const char *p = running;
    while (*p >= '0' && *p <= '9')
        major = major * 10 + (*p++ - '0');
    if (*p == '.') {
        p++;
        while (*p >= '0' && *p <= '9')
            minor = minor * 10 + (*p++ - '0');
    }
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) {
#ifdef STEPCORE_WINDOWS
        /* The wide-character calls of this build exist in one unicode
           width only. */
        PyObject *maxunicode = PySys_GetObject((char *) "maxunicode");    /* borrowed */
        long built = Py_UNICODE_SIZE == 4 ? 0x10FFFFL : 0xFFFFL;
        long runs = maxunicode != NULL && PyInt_Check(maxunicode) ? PyInt_AS_LONG(maxunicode) : built;
        if (runs == built)
            return true;
        PyErr_Format(PyExc_ImportError,
                     "%s was built for Python %d.%d with %d-byte unicode characters; this Python %d.%d has "
                     "%d-byte ones",
                     STEPCORE_STR(STEPCORE_MODULE_NAME), PY_MAJOR_VERSION, PY_MINOR_VERSION,
                     (int) Py_UNICODE_SIZE, major, minor, (int) Py_UNICODE_SIZE == 4 ? 2 : 4);
        return false;
#else
        return true;
#endif
    }
    if (p == running)
        PyErr_Format(PyExc_ImportError, "%s was built for Python %d.%d and cannot run in Python %.20s",
                     STEPCORE_STR(STEPCORE_MODULE_NAME), PY_MAJOR_VERSION, PY_MINOR_VERSION, running);
    else
        PyErr_Format(PyExc_ImportError, "%s was built for Python %d.%d and cannot run in Python %d.%d",
                     STEPCORE_STR(STEPCORE_MODULE_NAME), PY_MAJOR_VERSION, PY_MINOR_VERSION, major, minor);
    return false;
}

/* The module's one export in every build. */
PyMODINIT_FUNC STEPCORE_VISIBLE STEPCORE_ENTRY(STEPCORE_MODULE_NAME)(void)
{
    /* Before registration: a refused module leaves nothing in sys.modules. */
    if (!__tracer_interpreter_matches())
        return;
    gModuleSelf = Py_InitModule4(STEPCORE_STR(STEPCORE_MODULE_NAME), TracerMethods, NULL, NULL,
                                 PYTHON_API_VERSION);
#ifdef STEPCORE_WINDOWS
    __tracer_find_thread_ident();
#else
    /* The interpreter's own thread identity: with a constant, every thread
       would count as the traced one, and an import on another thread would
       install tracing there. */
    gGetThreadIdentFunc = PyThread_get_thread_ident;
#endif
}

/* The tracer state record gSelf and its lifecycle: init, reset, destroy,
   the exit function, and the small settings. */
#include "tracer.h"

#include <stdio.h>
#include <string.h>

/* All of the tracer's state.  Zero before the first init; teardown
   zeroes it again, all but gSelf.kept. */
tTracerData gSelf;

/* gSelf.kept.exit_chain, the exit functions our exit function hands on
   to: init pushes the sys.exitfunc it replaces; destroy pops it back into
   sys.exitfunc, but only while sys.exitfunc is still ours.  When it is
   not, someone registered an exit function after init (atexit, logging)
   and holds ours to call in turn: sys.exitfunc is left alone and the
   list is kept, so that our exit function, when called, still calls the
   one it replaced.  Each call pops one: when a later init pushed the
   function that holds ours, the outer call runs it, and the nested call
   the one before. */

static const char *const kCallbackNames[] = {
    "idle_cb", "line_cb", "return_cb", "exception_cb", "quit_cb", "import_cb", "default_import",
};

int __tracer_require_init(void)
{
    if (gSelf.life != 0)
        return 1;
    PyErr_SetString(PyExc_RuntimeError, "Tracer not initialized: call init first");
    return 0;
}

void __tracer_report_ignored(PyObject *where)
{
    if (PyErr_Occurred())
        PyErr_WriteUnraisable(where);
    PyErr_Clear();
}

bool __tracer_interrupt_pending(void)
{
    PyObject *type = PyErr_Occurred();
    return type != NULL
           && (PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt)
               || PyErr_GivenExceptionMatches(type, PyExc_SystemExit));
}

int __tracer_report_unless_interrupt(PyObject *where)
{
    if (__tracer_interrupt_pending())
        return -1;
    __tracer_report_ignored(where);
    return 0;
}

int __tracer_call_quietly(PyObject *cb)
{
    Py_INCREF(cb);
    PyObject *res = PyObject_CallObject(cb, NULL);
    int status = res != NULL ? 0 : __tracer_report_unless_interrupt(cb);
    Py_XDECREF(res);
    Py_DECREF(cb);
    return status;
}

/* Free every ignored-location, breakpoint and module record, and every
   fired temporary breakpoint still waiting on the changed list. */
static void __tracer_clear_records(void)
{
    __tracer_clear_all_breaks();
    while (gSelf.changed_bps != NULL) {
        tBp *bp = gSelf.changed_bps;
        gSelf.changed_bps = bp->next_changed;
        bp->changed = 0;
        bp->next_changed = NULL;
        if (bp->deleted)
            __tracer_free_bp(bp);
    }
    gSelf.next_bp_id = 1;
    __tracer_clear_exception_ignores();
    __tracer_clear_loaded_modules();
}

/* A new life for the tracer: records taken from the old one are gone. */
static void __tracer_new_life(void)
{
    gSelf.life = ++gSelf.kept.lives;
}

/* References that a reset or a teardown takes out of the record.  They are
   released only once the record is whole again: releasing an object may
   run Python code (a __del__ method), which may call the module. */
enum { MAX_DETACHED = 64 };
typedef struct tDetached {
    PyObject *objects[MAX_DETACHED];
    int count;
    bool untrace;       /* take the calling thread's trace function away */
} tDetached;

/* *field = value (a new reference), keeping the old value for later. */
static void __tracer_detach(tDetached *detached, PyObject **field, PyObject *value)
{
    PyObject *old = *field;
    Py_XINCREF(value);
    *field = value;
    if (detached->count < MAX_DETACHED)
        detached->objects[detached->count++] = old;
    else
        Py_XDECREF(old);
}

/* Take the calling thread's trace function away when a reset asked for
   it, then release what was detached; a pending exception is kept. */
static void __tracer_release_detached(tDetached *detached)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (detached->untrace)
        PyEval_SetTrace(NULL, NULL);
    for (int i = 0; i < detached->count; i++)
        Py_XDECREF(detached->objects[i]);
    detached->count = 0;
    PyErr_Restore(type, value, traceback);
}

/* imports: a new empty list for newly_imported_module_files (owned; taken
   over), or NULL to empty the old one.  Making it may start a garbage
   collection, Python code: the caller makes it before the reset begins. */
static void __tracer_do_reset(tDetached *detached, PyObject *imports)
{
    if (gSelf.life != 0)
        __tracer_new_life();
    gSelf.tracing_thread = 0;
    gSelf.tracing = 0;
    __tracer_remove_frame_traces();
    detached->untrace = true;

    __tracer_detach(detached, &gSelf.bot_frame, Py_None);
    __tracer_detach(detached, &gSelf.stop_frame, Py_None);
    __tracer_detach(detached, &gSelf.return_frame, Py_None);
    __tracer_detach(detached, &gSelf.curr_frame, Py_None);
    gSelf.autoquit = 1;

    __tracer_clear_records();

    /* Without memory for new caches and a new list, the old ones stay:
       the caches hold what is still true, the list is emptied. */
    tFileOpsData *caches = create_file_ops_data();
    if (caches != NULL) {
        destroy_file_ops_data(gSelf.file_ops_data);
        gSelf.file_ops_data = caches;
    }
    __tracer_files_changed();

    if (imports != NULL)
        __tracer_detach(detached, &gSelf.newly_imported_module_files, imports);
    else if (gSelf.newly_imported_module_files != NULL
             && PyList_SetSlice(gSelf.newly_imported_module_files, 0, PY_SSIZE_T_MAX, NULL) != 0)
        PyErr_Clear();
    Py_XDECREF(imports);
    __tracer_forget_new_imports();

    gSelf.initialized = 0;
    gSelf.exiting_on_exception = 0;
    memset(&gSelf.unwinding, 0, sizeof gSelf.unwinding);
    gSelf.step_depth_known = false;
    __tracer_detach(detached, &gSelf.always_stop_excepts, NULL);
    __tracer_detach(detached, &gSelf.never_stop_excepts, NULL);
}

/* An attribute of obj as a new reference, or NULL with no error set. */
static PyObject *__tracer_attr(PyObject *obj, const char *name)
{
    PyObject *value = obj != NULL ? PyObject_GetAttrString(obj, name) : NULL;
    if (value == NULL)
        PyErr_Clear();
    return value;
}

static bool __tracer_is_our_exitfunc(PyObject *obj)
{
    return obj != NULL && PyCFunction_Check(obj) && PyCFunction_GET_FUNCTION(obj) == (PyCFunction) _tracer_exitfunc;
}

/* The last exit function of the chain, taken off it (owned), or NULL. */
static PyObject *__tracer_pop_exitfunc(void)
{
    PyObject *chain = gSelf.kept.exit_chain;        /* borrowed */
    Py_ssize_t size = chain != NULL ? PyList_GET_SIZE(chain) : 0;
    if (size == 0)
        return NULL;
    PyObject *last = PyList_GET_ITEM(chain, size - 1);
    Py_INCREF(last);
    if (PyList_SetSlice(chain, size - 1, size, NULL) != 0)
        PyErr_Clear();
    return last;
}

/* Make our exitfunc sys.exitfunc, keeping the one it replaces in the
   chain.  Nothing changes when the chain cannot hold it. */
static void __tracer_hook_exitfunc(void)
{
    gSelf.quit_at_exit = 1;
    PyObject *ours = __tracer_attr(gSelf.trace_module, "exitfunc");      /* owned */
    PyObject *previous = PySys_GetObject((char *) "exitfunc");          /* borrowed */
    if (ours == NULL || gSelf.sys_module == NULL || __tracer_is_our_exitfunc(previous)) {
        Py_XDECREF(ours);
        return;
    }
    if (gSelf.kept.exit_chain == NULL)
        gSelf.kept.exit_chain = PyList_New(0);
    PyObject *chain = gSelf.kept.exit_chain;        /* borrowed */
    if (chain != NULL && (previous == NULL || PyList_Append(chain, previous) == 0)) {
        if (PyObject_SetAttrString(gSelf.sys_module, "exitfunc", ours) != 0 && previous != NULL)
            Py_XDECREF(__tracer_pop_exitfunc());
    }
    PyErr_Clear();
    Py_DECREF(ours);
}

/* Put back the exit function init replaced (or remove ours when there
   was none), but only while sys.exitfunc is still ours: an exit function
   registered since holds ours and must stay.  Our exit function then
   calls no quit_cb. */
static void __tracer_unhook_exitfunc(void)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    gSelf.quit_at_exit = 0;
    if (__tracer_is_our_exitfunc(PySys_GetObject((char *) "exitfunc"))) {
        PyObject *previous = __tracer_pop_exitfunc();       /* owned or NULL */
        if (PySys_SetObject((char *) "exitfunc", previous) != 0)
            PyErr_Clear();
        Py_XDECREF(previous);
    }
    PyErr_Restore(type, value, traceback);
}

/* Release everything an earlier init took, leaving gSelf all zeros but
   gSelf.kept.  Runs before a second init and after a failed one. */
static void __tracer_teardown(tDetached *detached)
{
    gSelf.life = 0;
    __tracer_do_reset(detached, NULL);
    __tracer_unhook_exitfunc();
    ClearCOPathnameTable(&gSelf.co_pathname_table);
    CU_DeleteHashTable(&gSelf.co_pathname_table.filename_for_co);
    CU_DeleteHashTable(&gSelf.userbps);
    CU_DeleteHashTable(&gSelf.exception_filter);
    CU_DeleteHashTable(&gSelf.loaded_modules);
    __tracer_delete_bp_files();
    __tracer_delete_noted_imports();
    destroy_file_ops_data(gSelf.file_ops_data);
    PyObject **fields[] = {
        &gSelf.idle_cb, &gSelf.line_cb, &gSelf.return_cb, &gSelf.exception_cb, &gSelf.quit_cb,
        &gSelf.bot_frame, &gSelf.stop_frame, &gSelf.return_frame, &gSelf.curr_frame,
        &gSelf.trace_module, &gSelf.trace_function, &gSelf.sys_module, &gSelf.sys_settrace,
        &gSelf.sys_exc_info, &gSelf.newly_imported_module_files, &gSelf.twoargs, &gSelf.threeargs,
        &gSelf.filestring, &gSelf.import_hook, &gSelf.default_import, &gSelf.import_cb,
        &gSelf.import_cb_args, &gSelf.always_stop_excepts, &gSelf.never_stop_excepts,
        &gSelf.condition_locals,
    };
    for (PyObject **field : fields)
        __tracer_detach(detached, field, NULL);
    tTracerKept kept = gSelf.kept;
    memset(&gSelf, 0, sizeof gSelf);
    gSelf.kept = kept;
}

/* Install the module's import_hook as __import__ in the calling frame's
   builtins.  The __import__ it replaces is released later, with what was
   detached. */
static void __tracer_install_import_hook(tDetached *detached)
{
    PyObject *hook = __tracer_attr(gSelf.trace_module, "import_hook");   /* owned */
    if (hook == NULL)
        return;
    gSelf.import_hook = hook;
    PyFrameObject *caller = PyEval_GetFrame();
    PyObject *builtins = caller != NULL ? caller->f_builtins : PyEval_GetBuiltins();
    if (builtins == NULL || !PyDict_Check(builtins))
        return;
    PyObject *previous = PyDict_GetItemString(builtins, "__import__");     /* borrowed, then owned */
    Py_XINCREF(previous);
    __tracer_detach(detached, &previous, NULL);
    if (PyDict_SetItemString(builtins, "__import__", hook) != 0)
        PyErr_Clear();
}

/* The sys module, a new reference, or NULL with no error set.  It is
   taken from sys.modules when it is there: an import goes through the
   import hook to the default import, Python code that may call init. */
static PyObject *__tracer_sys_module(void)
{
    PyObject *modules = PyImport_GetModuleDict();                   /* borrowed */
    PyObject *sys = modules != NULL ? PyDict_GetItemString(modules, "sys") : NULL;
    if (sys != NULL && PyModule_Check(sys)) {
        Py_INCREF(sys);
        return sys;
    }
    sys = PyImport_ImportModule("sys");
    if (sys == NULL)
        PyErr_Clear();
    return sys;
}

const char _tracer_init_doc[] =
    "Initialise the tracer: init(idle_period, optimize_nobps, use_import_hook,\n"
    "exception_mode, allow_synonyms, idle_cb, line_cb, return_cb, exception_cb,\n"
    "quit_cb, import_cb, default_import).  Must be called before any other method.";

PyObject *_tracer_init(PyObject *, PyObject *args)
{
    int idle_period, optimize_nobps, use_import_hook, exception_mode, allow_synonyms;
    PyObject *cb[7];
    fflush(stdout);
    fflush(stderr);

    /* Check everything before touching the record: a second init releases
       what the first one held, and a failed one leaves nothing usable. */
    int parsed = PyArg_ParseTuple(args, "iiiiiOOOOOOO:tracer_init", &idle_period, &optimize_nobps,
                                  &use_import_hook, &exception_mode, &allow_synonyms, &cb[0], &cb[1],
                                  &cb[2], &cb[3], &cb[4], &cb[5], &cb[6]);
    for (int i = 0; parsed && i < 7; i++) {
        bool ok = PyCallable_Check(cb[i]) || (i == 5 && cb[i] == Py_None);
        if (!ok) {
            PyErr_Format(PyExc_TypeError, i == 5 ? "%s must be None or callable" : "%s must be callable",
                         kCallbackNames[i]);
            parsed = 0;
        }
    }
    /* A default_import that is the hook itself (the debugger passes
       __builtins__['__import__'], which is the hook after an earlier init)
       must not become the forward target: the hook would call itself. */
    int isHook = parsed ? __tracer_is_import_hook(cb[6]) : 0;
    if (isHook < 0) {
        if (use_import_hook)
            parsed = 0;         /* init fails with the comparison's error */
        else
            PyErr_Clear();
        isHook = 0;
    }
    /* What may run Python code -- the sys module's look-up, the making of
       objects (a garbage collection) -- is done before the old tracer
       goes.  Owned, until the record takes them. */
    PyObject *sysModule = parsed ? __tracer_sys_module() : NULL;
    PyObject *made[] = {
        parsed ? PyTuple_New(2) : NULL, parsed ? PyTuple_New(3) : NULL,
        parsed ? PyString_FromString("__file__") : NULL, parsed ? PyList_New(0) : NULL,
        parsed ? PyTuple_New(1) : NULL,
    };
    if (parsed)
        PyErr_Clear();
    /* The earlier tracer's references are released at the end, when the
       new record is whole. */
    tDetached detached;
    detached.count = 0;
    detached.untrace = false;
    if (gSelf.life != 0)
        __tracer_teardown(&detached);
    if (!parsed) {
        __tracer_release_detached(&detached);
        return NULL;
    }
    gSelf.twoargs = made[0];
    gSelf.threeargs = made[1];
    gSelf.filestring = made[2];
    gSelf.newly_imported_module_files = made[3];
    gSelf.import_cb_args = made[4];

    gSelf.tracing_thread = 0;
    gSelf.tracing = 0;
    gSelf.trace_module = gModuleSelf;
    Py_XINCREF(gModuleSelf);
    gSelf.initialized = 0;
    gSelf.trace_function = __tracer_attr(gSelf.trace_module, "trace_dispatch");
    gSelf.sys_module = sysModule;
    gSelf.sys_settrace = __tracer_attr(gSelf.sys_module, "settrace");
    gSelf.sys_exc_info = __tracer_attr(gSelf.sys_module, "exc_info");
    gSelf.always_stop_excepts = gSelf.never_stop_excepts = NULL;

    gSelf.idle_period = idle_period;
    gSelf.optimize_nobps = optimize_nobps;
    gSelf.use_import_hook = use_import_hook;
    gSelf.exception_mode = exception_mode;
    gSelf.allow_synonyms = allow_synonyms;
    PyObject **cbFields[] = {&gSelf.idle_cb, &gSelf.line_cb, &gSelf.return_cb, &gSelf.exception_cb,
                             &gSelf.quit_cb, &gSelf.import_cb, &gSelf.default_import};
    for (int i = 0; i < 7; i++) {
        Py_INCREF(cb[i]);
        *cbFields[i] = cb[i];
    }
    if (!isHook)
        __tracer_set_forward_import(gSelf.default_import);

    Py_INCREF(Py_None);
    gSelf.bot_frame = Py_None;
    Py_INCREF(Py_None);
    gSelf.stop_frame = Py_None;
    Py_INCREF(Py_None);
    gSelf.return_frame = Py_None;
    Py_INCREF(Py_None);
    gSelf.curr_frame = Py_None;
    gSelf.autoquit = 1;


    gSelf.idle_instruction_threshold = 100;
    gSelf.idle_instruction_count = gSelf.idle_instruction_threshold;
    gSelf.idle_time_threshold = 0;
    gSelf.codefile[0] = '\0';

    CU_InitHashTable(&gSelf.userbps, 4);
    __tracer_init_bp_files();
    __tracer_forget_new_imports();
    gSelf.file_ops_data = create_file_ops_data();
    gSelf.next_bp_id = 1;
    gSelf.changed_bps = NULL;

    CU_InitHashTable(&gSelf.exception_filter, 4);
    gSelf.exiting_on_exception = 0;
    CU_InitHashTable(&gSelf.loaded_modules, CU_STRING_KEYS);
    gSelf.import_hook = NULL;
    gSelf.import_cb_active = 0;
    gSelf.import_level = 0;

    if (gSelf.use_import_hook && gSelf.import_hook == NULL && !isHook)
        __tracer_install_import_hook(&detached);

    __tracer_hook_exitfunc();

    InitCOPathnameTable(&gSelf.co_pathname_table);
    gSelf.stop_on_assert = 1;
    gSelf.stop_on_system_exit = 0;

    if (gSelf.trace_function == NULL || gSelf.sys_module == NULL || gSelf.twoargs == NULL
        || gSelf.threeargs == NULL || gSelf.filestring == NULL || gSelf.file_ops_data == NULL
        || gSelf.newly_imported_module_files == NULL || gSelf.import_cb_args == NULL) {
        __tracer_teardown(&detached);
        __tracer_release_detached(&detached);
        return PyErr_NoMemory();
    }
    __tracer_new_life();
    __tracer_release_detached(&detached);
    if (gSelf.use_import_hook && isHook) {
        PyErr_SetString(PyExc_AssertionError, "The default import hook cannot be equal to our import hook");
        return NULL;
    }
    Py_RETURN_NONE;
}

const char _tracer_reset_doc[] = "Reset the debug tracer to blank initial state";

PyObject *_tracer_reset(PyObject *, PyObject *)
{
    if (!__tracer_require_init())
        return NULL;
    unsigned long life = gSelf.life;
    PyObject *imports = PyList_New(0);      /* owned, until the record takes it */
    if (imports == NULL)
        PyErr_Clear();
    if (!__tracer_alive(life)) {
        /* Python code run by a garbage collection took the tracer away. */
        Py_XDECREF(imports);
        Py_RETURN_NONE;
    }
    tDetached detached;
    detached.count = 0;
    detached.untrace = false;
    __tracer_do_reset(&detached, imports);
    __tracer_release_detached(&detached);
    Py_RETURN_NONE;
}

const char _tracer_destroy_doc[] = "Clear all info from the tracer";

PyObject *_tracer_destroy(PyObject *self, PyObject *args)
{
    PyObject *result = _tracer_reset(self, args);
    if (result == NULL)
        return NULL;
    __tracer_unhook_exitfunc();
    return result;
}

/* Report the pending failure of the previous exit function as the
   interpreter reports a failing sys.exitfunc: a header, then the
   traceback.  The header is written with the error put aside (a stream
   that is an object with a write method takes no text while an exception
   is pending), to the sys.stderr of now: the exit function may have
   replaced and closed the one there was before, so it is looked up after
   the call and held while it is written to.  SystemExit gets no header:
   printing it ends the process with its status, as it does for the
   interpreter. */
static void __tracer_report_exitfunc_error(void)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!PyErr_GivenExceptionMatches(type, PyExc_SystemExit)) {
        PyObject *err = PySys_GetObject((char *) "stderr");     /* held below */
        Py_XINCREF(err);
        if (err != NULL
            && PyFile_WriteString("Error in sys.exitfunc (called from debugger core):\n", err) != 0)
            PyErr_Clear();
        Py_XDECREF(err);
    }
    PyErr_Restore(type, value, traceback);
    PyErr_Print();
}

const char _tracer_exitfunc_doc[] =
    "Clean up on exit.  This is installed as the sys.exitfunc, and it\n"
    "will call the original exitfunc that may have been set before debugging\n"
    "was started.";

PyObject *_tracer_exitfunc(PyObject *, PyObject *)
{
    /* Torn down or destroyed, it still hands on to the chain: an exit
       function registered after init may hold it. */
    if (gSelf.life == 0 && gSelf.kept.exit_chain == NULL) {
        __tracer_require_init();
        return NULL;
    }
    int callQuit = gSelf.quit_at_exit && gSelf.life != 0 && !gSelf.exited && !gSelf.quit_reported;
    gSelf.quit_at_exit = 0;
    if (gSelf.life != 0) {
        /* The program is over: nothing is traced and no callback is
           called from now on, while the interpreter finalises. */
        gSelf.exited = 1;
        __tracer_stop_trace();
    }
    /* An interrupt from quit_cb is raised from here once the exit
       functions before ours have run: the interpreter then treats it as
       it treats one from its own exit function (SystemExit sets the exit
       status, KeyboardInterrupt is printed). */
    PyObject *itype = NULL, *ivalue = NULL, *itraceback = NULL;
    if (callQuit && __tracer_call_quietly(gSelf.quit_cb) != 0)
        PyErr_Fetch(&itype, &ivalue, &itraceback);

    PyObject *previous = __tracer_pop_exitfunc();       /* owned or NULL */
    if (previous != NULL) {
        PyObject *res = PyObject_CallObject(previous, NULL);
        if (res == NULL)
            __tracer_report_exitfunc_error();
        Py_XDECREF(res);
        Py_DECREF(previous);
    }
    if (Py_FlushLine() != 0)
        PyErr_Clear();
    if (itype != NULL) {
        PyErr_Restore(itype, ivalue, itraceback);
        return NULL;
    }
    Py_RETURN_NONE;
}

const char _tracer_set_autoquit_doc[] =
    "Set the autoquit flag.  Set autoquit to 0 to prevent automatic\n"
    "dropping of the debug connection when the bottom frame is reached (as\n"
    "should be done in embedded scripting, where the bottom frame is\n"
    "just the end of a single script invocation).";

PyObject *_tracer_set_autoquit(PyObject *, PyObject *args)
{
    int flag;
    if (!__tracer_require_init() || !PyArg_ParseTuple(args, "i:set_autoquit", &flag))
        return NULL;
    gSelf.autoquit = flag;
    Py_RETURN_NONE;
}

const char _tracer_set_idle_period_doc[] =
    "Set the idle period (in seconds):  The idle call back is called this often";

PyObject *_tracer_set_idle_period(PyObject *, PyObject *args)
{
    int seconds;
    if (!__tracer_require_init() || !PyArg_ParseTuple(args, "i:tracer_set_idle_period", &seconds))
        return NULL;
    gSelf.idle_period = seconds;
    Py_RETURN_NONE;
}

const char _tracer_get_tracing_doc[] = "Returns whether tracing is active in any thread";

PyObject *_tracer_get_tracing(PyObject *, PyObject *args)
{
    if (!__tracer_require_init() || !PyArg_ParseTuple(args, ":get_tracing"))
        return NULL;
    return PyInt_FromLong(gSelf.tracing);
}

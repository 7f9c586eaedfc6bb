/* Module tracking: the __import__ hook and the import callback, load and
   reload detection, and scans of sys.modules.  The registry loaded_modules
   of module files is kept with the breakpoint files (bpfiles). */
#include "tracer.h"

#include <stdlib.h>
#include <string.h>

void __tracer_set_forward_import(PyObject *default_import)
{
    __tracer_set_field(&gSelf.kept.forward_import, default_import);
}

/* Call import_cb with module unless it is None or already running.  Its
   failure is reported on sys.stderr and cleared: the import stands.  But
   KeyboardInterrupt and SystemExit stay pending, and the result is -1. */
static int __tracer_call_import_cb(PyObject *module)
{
    if (gSelf.import_cb_active || gSelf.import_cb == Py_None || gSelf.import_cb == NULL || gSelf.exited)
        return 0;
    PyObject *cb = gSelf.import_cb;       /* owned here: the callback may replace itself */
    Py_INCREF(cb);
    gSelf.import_cb_active = 1;
    /* A fresh tuple: a callback taking *args may keep it. */
    PyObject *res = PyObject_CallFunctionObjArgs(cb, module, NULL);
    gSelf.import_cb_active = 0;
    int status = res != NULL ? 0 : __tracer_report_unless_interrupt(cb);
    Py_XDECREF(res);
    Py_DECREF(cb);
    return status;
}

/* gSelf.noted_imports holds the names in the list of new imports, so
   that a module whose code runs again and again (reloads, exec of module
   code) is listed once until the list is read: the list grows with
   distinct files, not with executions. */
void __tracer_forget_new_imports(void)
{
    CU_DeleteHashTable(&gSelf.noted_imports);
    CU_InitHashTable(&gSelf.noted_imports, CU_STRING_KEYS);
}

void __tracer_delete_noted_imports(void)
{
    CU_DeleteHashTable(&gSelf.noted_imports);
}

/* Append name, as a new str, to the list of new imports unless it is
   there already (or always: a connection scan lists every module); a
   failure drops the name. */
static void __tracer_note_import(const char *name, bool always)
{
    int isNew = 1;
    if (CU_CreateHashEntry(&gSelf.noted_imports, name, &isNew) != NULL && !isNew && !always)
        return;
    PyObject *str = PyString_FromString(name);
    if (str == NULL || PyList_Append(gSelf.newly_imported_module_files, str) != 0)
        PyErr_Clear();
    Py_XDECREF(str);
}

/* sys.modules.values() as a new list, or NULL with no error set. */
static PyObject *__tracer_module_list(void)
{
    PyObject *modules = PySys_GetObject((char *) "modules");     /* borrowed */
    PyObject *values = modules != NULL && PyDict_Check(modules) ? PyDict_Values(modules) : NULL;
    if (values == NULL)
        PyErr_Clear();
    return values;
}

int initial_module_scan(void)
{
    unsigned long life = gSelf.life;
    int status = 0;
    PyObject *values = __tracer_module_list();       /* owned */
    for (Py_ssize_t i = 0; values != NULL && i < PyList_GET_SIZE(values); i++) {
        PyObject *module = PyList_GET_ITEM(values, i);
        if (!PyModule_Check(module))
            continue;
        /* import_cb, and the dictionary look-ups of __file__, may run
           Python code that takes the tracer away. */
        status = __tracer_call_import_cb(module);
        if (status != 0 || !__tracer_alive(life))
            break;
        PyObject *dict = PyModule_GetDict(module);
        const char *relative = __tracer_get_relative_path(dict, NULL);
        if (!__tracer_alive(life))
            break;
        if (!__tracer_is_pseudo_file(relative)) {
            const char *absolute = get_absname(gSelf.file_ops_data, relative);
            if (absolute != NULL)
                RegisterMatchingCodeValues(&gSelf.co_pathname_table, absolute, dict, 0);
        }
        __tracer_xfer_module_bps(module);
        if (!__tracer_alive(life))
            break;
    }
    Py_XDECREF(values);
    if (status != 0 || !__tracer_alive(life))
        return status;

    /* The main script: its breakpoints bind before its code runs. */
    PyObject *argv = PySys_GetObject((char *) "argv");          /* borrowed */
    if (argv == NULL || !PyList_Check(argv) || PyList_GET_SIZE(argv) < 1)
        return 0;
    PyObject *script = PyList_GET_ITEM(argv, 0);
    if (!PyString_Check(script))
        return 0;
    const char *relative = __tracer_get_relative_path(NULL, script);
    if (!__tracer_is_pseudo_file(relative))
        get_absname(gSelf.file_ops_data, relative);
    __tracer_resolve_bp_filenames(PyString_AS_STRING(script));
    return 0;
}

static bool __tracer_is_module_code(PyCodeObject *co)
{
    if (!PyString_Check(co->co_name))
        return false;
    const char *name = PyString_AS_STRING(co->co_name);
    return strcmp(name, STEPCORE_MODULE_CODE_NAME) == 0 || strcmp(name, STEPCORE_OLD_MODULE_CODE_NAME) == 0;
}

void __tracer_detect_module_reloads(PyCodeObject *co)
{
    const char *name = LookupCOPathname(&gSelf.co_pathname_table, (PyObject *) co);
    if (!__tracer_is_module_code(co) || name == NULL || __tracer_is_pseudo_file(name))
        return;
    __tracer_note_import(name, false);
}

const char _tracer_import_hook_doc[] =
    "Override for default __import__: used to detect new modules and\n"
    "update the breakpoint file list";

int __tracer_is_import_hook(PyObject *obj)
{
    PyObject *hook = gModuleSelf != NULL ? PyObject_GetAttrString(gModuleSelf, "import_hook") : NULL;
    if (hook == NULL) {
        PyErr_Clear();
        return 0;
    }
    int same = PyObject_RichCompareBool(hook, obj, Py_EQ);
    Py_DECREF(hook);
    return same;
}

PyObject *_tracer_import_hook(PyObject *, PyObject *args, PyObject *kwargs)
{
    if (gSelf.kept.forward_import == NULL) {
        PyErr_SetString(PyExc_RuntimeError, "Tracer not initialized: call init first");
        return NULL;
    }
    if (gSelf.life != 0 && gSelf.initialized && __tracer_get_thread_ident() == gSelf.tracing_thread
        && PyThreadState_GET()->c_tracefunc == NULL) {
        /* The thread lost its trace function although tracing was never
           stopped: re-arm before the imported module's code runs. */
        gSelf.tracing = 0;
        if (!__tracer_start_trace(0, ALL_FRAMES_MAX)) {
            if (__tracer_interrupt_pending())
                return NULL;        /* from import_cb: it reaches the import */
            PyErr_Clear();
        }
    }
    /* The import runs Python code, which may take the tracer away or make
       a new one: the module goes to whichever tracer there is after it. */
    unsigned long life = gSelf.life;
    PyObject *forward = gSelf.kept.forward_import;     /* owned here: init may replace it */
    Py_INCREF(forward);
    if (life != 0)
        gSelf.import_level++;
    PyObject *module = PyObject_Call(forward, args, kwargs);
    if (__tracer_alive(life))
        gSelf.import_level--;
    Py_DECREF(forward);
    if (module == NULL || gSelf.life == 0)
        return module;
    life = gSelf.life;
    __tracer_xfer_module_bps(module);
    if (__tracer_alive(life) && __tracer_call_import_cb(module) != 0) {
        Py_DECREF(module);
        return NULL;        /* KeyboardInterrupt or SystemExit reaches the import */
    }
    return module;
}

const char _tracer_set_import_cb_doc[] = "Set the callback called when a module is imported (may be None)";

PyObject *_tracer_set_import_cb(PyObject *, PyObject *args)
{
    if (!__tracer_require_init())
        return NULL;
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) {
        PyErr_SetString(PyExc_IndexError, "set_import_cb takes the callback (or None)");
        return NULL;
    }
    __tracer_set_field(&gSelf.import_cb, PyTuple_GET_ITEM(args, 0));
    Py_RETURN_NONE;
}

const char _tracer_get_new_imports_doc[] =
    "Used to obtain list of full path names for modules that have been\n"
    "loaded or reloaded since the last call to this function.  Also clears\n"
    "the table of new loaded/reloaded modules to blank.";

PyObject *_tracer_get_new_imports(PyObject *, PyObject *)
{
    if (!__tracer_require_init())
        return NULL;
    PyObject *fresh = PyList_New(0);
    /* Making the list may start a garbage collection, whose Python code
       may have taken the tracer away. */
    if (fresh == NULL || !__tracer_require_init()) {
        Py_XDECREF(fresh);
        return NULL;
    }
    PyObject *result = gSelf.newly_imported_module_files;     /* the record's reference */
    gSelf.newly_imported_module_files = fresh;
    __tracer_forget_new_imports();
    return result;
}

const char _tracer_connect_module_scan_doc[] =
    "Called each time the debug process connects to an IDE in order to set\n"
    "up module load/reload detection.";

PyObject *_tracer_connect_module_scan(PyObject *, PyObject *)
{
    if (!__tracer_require_init())
        return NULL;
    PyObject *values = __tracer_module_list();       /* owned */
    for (Py_ssize_t i = 0; values != NULL && i < PyList_GET_SIZE(values); i++) {
        PyObject *module = PyList_GET_ITEM(values, i);
        if (!PyModule_Check(module))
            continue;
        unsigned long life = gSelf.life;
        const char *relative = __tracer_get_relative_path(PyModule_GetDict(module), NULL);
        if (!__tracer_alive(life))
            break;          /* a key's __eq__ took the tracer away */
        if (__tracer_is_pseudo_file(relative))
            continue;
        const char *absolute = get_absname(gSelf.file_ops_data, relative);
        if (absolute != NULL && !__tracer_is_pseudo_file(absolute))
            __tracer_note_import(absolute, true);
    }
    Py_XDECREF(values);
    Py_RETURN_NONE;
}

const char _tracer_register_module_doc[] = "Register module with the debugger";

PyObject *_tracer_register_module(PyObject *, PyObject *args)
{
    PyObject *module;
    if (!__tracer_require_init() || !PyArg_ParseTuple(args, "O:register_module", &module))
        return NULL;
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "register_module takes a module");
        return NULL;
    }
    if (__tracer_call_import_cb(module) != 0 || !__tracer_require_init())
        return NULL;        /* an interrupt, or the callback tore the tracer down */
    const char *absolute = __resolve_module_full_path(PyModule_GetDict(module), NULL, NULL);
    /* Make the result before binding, which reuses the scratch buffers. */
    PyObject *result = absolute != NULL ? PyString_FromString(absolute) : (Py_INCREF(Py_None), Py_None);
    __tracer_xfer_module_bps(module);
    return result;
}

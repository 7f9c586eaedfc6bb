/* Breakpoint evaluation: does a breakpoint tell the tracer to stop at this
   line, keeping hit counts, ignore counts and temporary breakpoints up to
   date as it answers.  A line without breakpoints costs one failed probe.

   A condition runs the program's Python code, which may set, clear or
   change breakpoints of the very line being walked, report and free fired
   temporary breakpoints (a stop reached from the condition, or on another
   thread while it releases the interpreter lock), or take the tracer away.
   The walk therefore takes the ids of the line's records first, finds
   each record again by id whenever Python code may have run, and ends
   quietly when the tracer's life has changed.  A fired temporary
   breakpoint leaves its line's chain at once, so that no walk meets it
   after a report has freed it. */
#include "tracer.h"

#include <stdlib.h>
#include <string.h>

unsigned long gFileGeneration = 0;

/* The generation of file identity: module registrations and resets in
   gFileGeneration, code-object table changes in gCOPathnameChanges. */
static inline unsigned long __tracer_file_generation(void)
{
    return gFileGeneration + gCOPathnameChanges;
}

/* Record id of line lineno if it is still there and its file matches the
   frame's, else NULL.  An unbound record is tested by file identity, and
   the frame's file is registered so that waiting records bind to it; a
   bound one compares module names, and remembers a match with recorded
   code until file identity changes.  Finding the frame's file may run
   Python code (a key's __eq__ in its globals), after which the record is
   found again, and none is returned when the tracer of life is gone. */
static tBp *__tracer_matching_bp(PyFrameObject *f, int lineno, int id, unsigned long life)
{
    tBp *bp = __tracer_find_bp(lineno, id);
    if (bp == NULL)
        return NULL;
    PyObject *code = f->f_code->co_code;
    if (bp->module_filename != NULL && bp->match_code == code
        && bp->match_generation == __tracer_file_generation())
        return bp;
    const char *path = __tracer_get_full_path(f);
    if (!__tracer_alive(life) || (bp = __tracer_find_bp(lineno, id)) == NULL)
        return NULL;
    if (bp->module_filename == NULL) {
        bool match = samefile(gSelf.file_ops_data, path, bp->user_filename) != 0;
        /* path may lie in codefile: copy it before registering. */
        char *copy = strdup(path);
        if (copy != NULL) {
            __tracer_resolve_bp_filenames(copy);
            free(copy);
        }
        return match ? bp : NULL;
    }
    const char *modfile = __tracer_find_module(path);
    if (modfile != NULL && strcmp(modfile, bp->module_filename) == 0) {
        /* Only a recorded code object's name cannot change under us. */
        if (FastLookupCOPathname(&gSelf.co_pathname_table, (PyObject *) f->f_code) == path) {
            bp->match_code = code;
            bp->match_generation = __tracer_file_generation();
        }
        return bp;
    }
    /* Without synonyms names must match exactly, and then they may. */
    return !gSelf.allow_synonyms && strcmp(path, bp->module_filename) == 0 ? bp : NULL;
}

/* Kept between conditions, and emptied after each so that it holds on to
   none of the program's objects. */
static PyObject *gConditionLocals = NULL;     /* owned */

/* Put value under name in dict, or take name out of dict when value is
   NULL (an unbound variable), as PyFrame_FastToLocals does.  0, or -1 on
   failure. */
static int __tracer_map_local(PyObject *dict, PyObject *name, PyObject *value)
{
    if (value != NULL)
        return PyDict_SetItem(dict, name, value);
    if (PyDict_GetItem(dict, name) != NULL)
        return PyDict_DelItem(dict, name);
    return 0;
}

/* A dict of a function frame's local variables, the names and values that
   PyFrame_FastToLocals would put in f_locals, for a condition to read:
   gConditionLocals refilled, or a new dict when someone else holds that
   one.  An optimized function keeps its variables in fast slots, cells
   and free variables; an unoptimized one (containing exec or import *)
   keeps its variables in fast slots and cells too, over the names its
   locals dict holds.  Frames without fast slots or cells (module, class
   and exec'd code) keep their names in f_locals and are read there.
   Borrowed, or NULL on failure. */
static PyObject *__tracer_condition_locals(PyFrameObject *f)
{
    PyObject *&scratch = gConditionLocals;
    PyCodeObject *co = f->f_code;
    bool optimized = (co->co_flags & CO_OPTIMIZED) != 0;
    Py_ssize_t ncells = co->co_cellvars != NULL && PyTuple_Check(co->co_cellvars) ? PyTuple_GET_SIZE(co->co_cellvars) : 0;
    if (!optimized && co->co_nlocals == 0 && ncells == 0)
        return f->f_locals != NULL ? f->f_locals : f->f_globals;
    if (scratch != NULL && Py_REFCNT(scratch) == 1)
        PyDict_Clear(scratch);
    else {
        Py_XDECREF(scratch);
        scratch = PyDict_New();
        if (scratch == NULL)
            return NULL;
    }
    if (!optimized && f->f_locals != NULL && PyDict_Check(f->f_locals) && PyDict_Update(scratch, f->f_locals) != 0)
        return NULL;
    Py_ssize_t nlocals = co->co_nlocals;
    if (PyTuple_Check(co->co_varnames) && PyTuple_GET_SIZE(co->co_varnames) < nlocals)
        nlocals = PyTuple_GET_SIZE(co->co_varnames);
    if (!PyTuple_Check(co->co_varnames))
        nlocals = 0;
    for (Py_ssize_t i = 0; i < nlocals; i++) {
        if (__tracer_map_local(scratch, PyTuple_GET_ITEM(co->co_varnames, i), f->f_localsplus[i]) != 0)
            return NULL;
    }
    /* Free variables only of optimized code: an unoptimized function has
       none, and a class body's must not appear as its own names. */
    PyObject *cellNames[] = {co->co_cellvars, optimized ? co->co_freevars : NULL};
    Py_ssize_t slot = co->co_nlocals;
    for (PyObject *names : cellNames) {
        Py_ssize_t count = names != NULL && PyTuple_Check(names) ? PyTuple_GET_SIZE(names) : 0;
        for (Py_ssize_t i = 0; i < count; i++, slot++) {
            PyObject *cell = f->f_localsplus[slot];
            PyObject *value = cell != NULL && PyCell_Check(cell) ? PyCell_GET(cell) : NULL;
            if (__tracer_map_local(scratch, PyTuple_GET_ITEM(names, i), value) != 0)
                return NULL;
        }
    }
    return scratch;
}

/* bp's condition compiled, a new reference; compiled once per condition
   text.  NULL, with no error set, when it does not compile.  A warning
   of the compiler may run Python code, so the record is found again
   before the code is kept in it. */
static PyObject *__tracer_condition_code(tBp *bp, unsigned long life)
{
    if (bp->cond_code != NULL) {
        Py_INCREF(bp->cond_code);
        return bp->cond_code;
    }
    int lineno = bp->lineno, id = bp->id;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *code = Py_CompileString(bp->cond, "<string>", Py_eval_input);    /* owned */
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    bp = __tracer_alive(life) ? __tracer_find_bp(lineno, id) : NULL;
    if (bp != NULL && bp->cond_code == NULL && code != NULL) {
        Py_INCREF(code);
        bp->cond_code = code;
    }
    return code;
}

/* Evaluate a condition's code in the frame's globals and locals.  1 true,
   0 false, -1 raised (the pending exception is kept), -2 raised
   KeyboardInterrupt or SystemExit (then the pending one).  This runs the
   program's Python code: the caller asks __tracer_alive afterwards. */
static int __tracer_eval_condition(PyFrameObject *f, PyObject *code)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    int result = -1;
    PyObject *locals = __tracer_condition_locals(f);   /* borrowed */
    if (locals != NULL) {
        Py_INCREF(locals);
        PyObject *retval = PyEval_EvalCode((PyCodeObject *) code, f->f_globals, locals);
        if (retval != NULL && !PyErr_Occurred()) {
            /* A truth test that fails counts as true. */
            result = PyObject_IsTrue(retval) != 0 ? 1 : 0;
        }
        Py_XDECREF(retval);
        if (locals == gConditionLocals && Py_REFCNT(locals) == 2)
            PyDict_Clear(locals);
        Py_DECREF(locals);
    }
    if (__tracer_interrupt_pending()) {
        /* KeyboardInterrupt or SystemExit, raised by the condition or its
           truth test: it stays pending and reaches the program. */
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return -2;
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return result;
}

/* Ignore counts pass over a qualifying hit; otherwise stop, and a fired
   temporary breakpoint leaves the table: the changed list keeps it until
   it is reported. */
static bool __tracer_stop_rule(tBp *bp, int update_bps)
{
    if (bp->ignore_count > 0 && update_bps) {
        bp->ignore_count--;
        __tracer_mark_changed(bp);
        return false;
    }
    if (bp->temporary && update_bps) {
        bp->deleted = 1;
        __tracer_mark_changed(bp);
        __tracer_del_bp(bp);
    }
    return true;
}

boolean __tracer_break_here(PyFrameObject *f, int update_bps)
{
    unsigned long life = gSelf.life;
    int lineno = f->f_lineno;
    CUt_HashEntry *entry = CU_FindIntEntry(&gSelf.userbps, lineno);
    if (entry == NULL)
        return 0;

    enum { LOCAL_IDS = 16 };
    int localIds[LOCAL_IDS];
    int *ids = localIds;
    int count = 0;
    for (tBp *bp = (tBp *) entry->clientData; bp != NULL; bp = bp->next_user)
        count++;
    if (count > LOCAL_IDS && (ids = (int *) malloc(sizeof(int) * (size_t) count)) == NULL)
        return 0;
    count = 0;
    for (tBp *bp = (tBp *) entry->clientData; bp != NULL; bp = bp->next_user)
        ids[count++] = bp->id;

    boolean stopping = 0;
    for (int i = 0; i < count; i++) {
        tBp *bp = __tracer_matching_bp(f, lineno, ids[i], life);
        if (!__tracer_alive(life)) {
            stopping = 0;       /* the tracer is gone: the event ends quietly */
            break;
        }
        if (bp == NULL || !bp->enabled)
            continue;
        if (update_bps) {
            /* Hits count before, and whatever, the condition says. */
            bp->hit_count++;
            __tracer_mark_changed(bp);
        }
        if (bp->cond != NULL) {
            PyObject *code = __tracer_condition_code(bp, life);      /* owned */
            int truth = code != NULL ? __tracer_eval_condition(f, code) : -1;
            Py_XDECREF(code);
            if (!__tracer_alive(life) || truth == -2) {
                /* Gone, or an interrupt that fails the event: no stop. */
                stopping = 0;
                break;
            }
            if (truth < 0) {
                /* A failing condition always stops, and consumes nothing. */
                stopping = 1;
                continue;
            }
            bp = __tracer_find_bp(lineno, ids[i]);
            if (truth == 0 || bp == NULL)
                continue;
        }
        if (__tracer_stop_rule(bp, update_bps))
            stopping = 1;
    }
    if (ids != localIds)
        free(ids);
    return stopping;
}

const char wrap_break_here_doc[] =
    "Check whether we need to break on given execution line.  This will return\n"
    "TRUE when program should stop.  This does not update hit or ignore counts\n";

PyObject *wrap_break_here(PyObject *, PyObject *args)
{
    PyObject *frame;
    if (!__tracer_require_init() || !PyArg_ParseTuple(args, "O!:break_here", &PyFrame_Type, &frame))
        return NULL;
    boolean stops = __tracer_break_here((PyFrameObject *) frame, 0);
    if (PyErr_Occurred())
        return NULL;        /* a condition raised KeyboardInterrupt or SystemExit */
    return PyBool_FromLong(stops);
}

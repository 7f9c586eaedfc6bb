/* Breakpoint evaluation: does a breakpoint tell the tracer to stop at this
   line, keeping hit counts, ignore counts and temporary breakpoints up to
   date as it answers.  A line without breakpoints costs one failed probe.

   A condition runs the program's Python code, which may set, clear or
   change breakpoints of the very line being walked.  The walk therefore
   takes the ids of the line's records first and finds each record again
   by id whenever Python code may have run. */
#include "tracer.h"

#include <stdlib.h>
#include <string.h>

/* Record id on line lineno, or NULL when it is gone. */
static tBp *__tracer_find_bp(int lineno, int id)
{
    CUt_HashEntry *entry = CU_FindIntEntry(&gSelf.userbps, lineno);
    for (tBp *bp = entry != NULL ? (tBp *) entry->clientData : NULL; bp != NULL; bp = bp->next_user)
        if (bp->id == id)
            return bp;
    return NULL;
}

unsigned long gFileGeneration = 0;

/* The generation of file identity: module registrations and resets in
   gFileGeneration, code-object table changes in gCOPathnameChanges. */
static inline unsigned long __tracer_file_generation(void)
{
    return gFileGeneration + gCOPathnameChanges;
}

/* Does bp's file match the frame's?  An unbound record is tested by file
   identity, and the frame's file is registered so that waiting records
   bind to it; a bound one compares module names, and remembers a match
   with recorded code until file identity changes. */
static bool __tracer_files_match(PyFrameObject *f, tBp *bp)
{
    PyObject *code = f->f_code->co_code;
    if (bp->module_filename != NULL && bp->match_code == code
        && bp->match_generation == __tracer_file_generation())
        return true;
    const char *path = __tracer_get_full_path(f);
    if (bp->module_filename == NULL) {
        bool match = samefile(gSelf.file_ops_data, path, bp->user_filename) != 0;
        /* path may lie in codefile: copy it before registering. */
        char *copy = strdup(path);
        if (copy != NULL) {
            __tracer_resolve_bp_filenames(copy);
            free(copy);
        }
        return match;
    }
    const char *modfile = __tracer_find_module(path);
    if (modfile != NULL && strcmp(modfile, bp->module_filename) == 0) {
        /* Only a recorded code object's name cannot change under us. */
        if (FastLookupCOPathname(&gSelf.co_pathname_table, (PyObject *) f->f_code) == path) {
            bp->match_code = code;
            bp->match_generation = __tracer_file_generation();
        }
        return true;
    }
    /* Without synonyms names must match exactly, and then they may. */
    return !gSelf.allow_synonyms && strcmp(path, bp->module_filename) == 0;
}

/* Kept between conditions, and emptied after each so that it holds on to
   none of the program's objects. */
static PyObject *gConditionLocals = NULL;     /* owned */

/* A dict of a function frame's local variables (its fast locals, cells
   and free variables), as PyFrame_FastToLocals would put in f_locals,
   for a condition to read: gConditionLocals refilled, or a new dict when
   someone else holds that one.  Other frames already keep their locals
   in f_locals (or have none: their globals).  Borrowed, or NULL on
   failure. */
static PyObject *__tracer_condition_locals(PyFrameObject *f)
{
    PyObject *&scratch = gConditionLocals;
    PyCodeObject *co = f->f_code;
    if (!(co->co_flags & CO_OPTIMIZED))
        return f->f_locals != NULL ? f->f_locals : f->f_globals;
    if (scratch != NULL && Py_REFCNT(scratch) == 1)
        PyDict_Clear(scratch);
    else {
        Py_XDECREF(scratch);
        scratch = PyDict_New();
        if (scratch == NULL)
            return NULL;
    }
    Py_ssize_t nlocals = co->co_nlocals;
    if (PyTuple_Check(co->co_varnames) && PyTuple_GET_SIZE(co->co_varnames) < nlocals)
        nlocals = PyTuple_GET_SIZE(co->co_varnames);
    if (!PyTuple_Check(co->co_varnames))
        nlocals = 0;
    for (Py_ssize_t i = 0; i < nlocals; i++) {
        PyObject *value = f->f_localsplus[i];
        if (value != NULL && PyDict_SetItem(scratch, PyTuple_GET_ITEM(co->co_varnames, i), value) != 0)
            return NULL;
    }
    PyObject *cellNames[] = {co->co_cellvars, co->co_freevars};
    Py_ssize_t slot = co->co_nlocals;
    for (PyObject *names : cellNames) {
        Py_ssize_t count = names != NULL && PyTuple_Check(names) ? PyTuple_GET_SIZE(names) : 0;
        for (Py_ssize_t i = 0; i < count; i++, slot++) {
            PyObject *cell = f->f_localsplus[slot];
            PyObject *value = cell != NULL && PyCell_Check(cell) ? PyCell_GET(cell) : NULL;
            if (value != NULL && PyDict_SetItem(scratch, PyTuple_GET_ITEM(names, i), value) != 0)
                return NULL;
        }
    }
    return scratch;
}

/* Evaluate bp's condition in the frame's globals and locals, as an
   expression compiled once per condition text.  1 true, 0 false, -1
   failed to compile or raised.  The pending exception is kept. */
static int __tracer_eval_condition(PyFrameObject *f, tBp *bp)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (bp->cond_code == NULL)
        bp->cond_code = Py_CompileString(bp->cond, "<string>", Py_eval_input);
    int result = -1;
    PyObject *locals = bp->cond_code != NULL ? __tracer_condition_locals(f) : NULL;   /* borrowed */
    if (locals != NULL) {
        PyObject *code = bp->cond_code;      /* owned here: the condition may clear it */
        Py_INCREF(code);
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
        Py_DECREF(code);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return result;
}

/* Ignore counts pass over a qualifying hit; otherwise stop, and a fired
   temporary breakpoint is marked for removal. */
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
    }
    return true;
}

boolean __tracer_break_here(PyFrameObject *f, int update_bps)
{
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
        tBp *bp = __tracer_find_bp(lineno, ids[i]);
        if (bp == NULL)
            continue;
        if (!__tracer_files_match(f, bp) || !bp->enabled)
            continue;
        if (update_bps) {
            /* Hits count before, and whatever, the condition says. */
            bp->hit_count++;
            __tracer_mark_changed(bp);
        }
        if (bp->cond != NULL) {
            int truth = __tracer_eval_condition(f, bp);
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

    /* Take fired temporary breakpoints out of the table; the changed list
       keeps them until they are reported. */
    if (update_bps) {
        entry = CU_FindIntEntry(&gSelf.userbps, lineno);
        tBp *bp = entry != NULL ? (tBp *) entry->clientData : NULL;
        while (bp != NULL) {
            tBp *next = bp->next_user;
            if (bp->deleted)
                __tracer_del_bp(bp);
            bp = next;
        }
    }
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
    return PyBool_FromLong(__tracer_break_here((PyFrameObject *) frame, 0));
}

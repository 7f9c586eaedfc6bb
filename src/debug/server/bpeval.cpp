/* Breakpoint evaluation: does a breakpoint tell the tracer to stop at this
   line, keeping hit counts, ignore counts and temporary breakpoints up to
   date as it answers.  A line without breakpoints costs one failed probe.

   A condition runs the program's Python code, which may set, clear or
   change breakpoints of the very line being walked, report and free fired
   temporary breakpoints (a stop reached from the condition, or on another
   thread while it releases the interpreter lock), or take the tracer away.
   The walk therefore takes the ids of the records first, finds each
   record again by id whenever Python code may have run, and ends quietly
   when the tracer's life has changed.  Only the records of the files the
   frame's file meets are walked (bpfiles), not every record on the line
   number.  A fired temporary
   breakpoint leaves its line's chain at once, so that no walk meets it
   after a report has freed it. */
#include "tracer.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

/* The frame's code's file record, its answers current: the table's
   record, the one its first frame gave code of no file of its own, or
   for code the table does not know, the record of the frame's path.
   Finding the path may run Python code (a key's __eq__ in the frame's
   globals); NULL when the tracer of life is gone, or memory runs out. */
static tCOPath *__tracer_frame_path(PyFrameObject *f, unsigned long life)
{
    tCOPath *path = LookupCodePath(&gSelf.co_pathname_table, f->f_code->co_code);
    if (path == NULL) {
        const char *name = __tracer_get_full_path(f);
        if (!__tracer_alive(life))
            return NULL;
        path = InternCOPath(&gSelf.co_pathname_table, name);
        if (path == NULL)
            return NULL;
    }
    __tracer_path_refresh(path);
    return path;
}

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

/* Fill dict, held by the caller, with the names and values of f's
   variables.  dict, or NULL on failure. */
static PyObject *__tracer_fill_locals(PyObject *dict, PyFrameObject *f, bool optimized)
{
    PyCodeObject *co = f->f_code;
    if (!optimized && f->f_locals != NULL && PyDict_Check(f->f_locals) && PyDict_Update(dict, f->f_locals) != 0)
        return NULL;
    Py_ssize_t nlocals = co->co_nlocals;
    if (PyTuple_Check(co->co_varnames) && PyTuple_GET_SIZE(co->co_varnames) < nlocals)
        nlocals = PyTuple_GET_SIZE(co->co_varnames);
    if (!PyTuple_Check(co->co_varnames))
        nlocals = 0;
    for (Py_ssize_t i = 0; i < nlocals; i++) {
        if (__tracer_map_local(dict, PyTuple_GET_ITEM(co->co_varnames, i), f->f_localsplus[i]) != 0)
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
            if (__tracer_map_local(dict, PyTuple_GET_ITEM(names, i), value) != 0)
                return NULL;
        }
    }
    return dict;
}

/* Reference counts of gSelf.condition_locals.  SCRATCH_UNUSED: only
   gSelf holds it, so no condition is reading it (a condition that runs
   while another one's dict is filled or read makes a dict of its own).
   SCRATCH_NOT_KEPT: gSelf and the condition that just ran hold it, and
   the condition's code kept no reference to it (as locals() stored away
   would), so it may be emptied for the next one; a kept dict is left as
   it is and the next condition makes a new one. */
enum { SCRATCH_UNUSED = 1, SCRATCH_NOT_KEPT = 2 };

/* A dict of a function frame's local variables, the names and values that
   PyFrame_FastToLocals would put in f_locals, for a condition to read:
   gSelf.condition_locals refilled, or a new dict when someone else holds that
   one.  An optimized function keeps its variables in fast slots, cells
   and free variables; an unoptimized one (containing exec or import *)
   keeps its variables in fast slots and cells too, over the names its
   locals dict holds.  Frames without fast slots or cells (module, class
   and exec'd code) keep their names in f_locals and are read there.
   A new reference, or NULL on failure.  Filling the dict may run Python
   code (a key's __eq__, a value's __del__, a garbage collection), which
   may evaluate a condition in turn: the dict is held from the start, so
   that such a condition makes a dict of its own. */
static PyObject *__tracer_condition_locals(PyFrameObject *f)
{
    /* Kept between conditions, and emptied after each so that it holds on
       to none of the program's objects. */
    PyObject *&scratch = gSelf.condition_locals;
    PyCodeObject *co = f->f_code;
    bool optimized = (co->co_flags & CO_OPTIMIZED) != 0;
    Py_ssize_t ncells = co->co_cellvars != NULL && PyTuple_Check(co->co_cellvars) ? PyTuple_GET_SIZE(co->co_cellvars) : 0;
    if (!optimized && co->co_nlocals == 0 && ncells == 0) {
        PyObject *locals = f->f_locals != NULL ? f->f_locals : f->f_globals;
        Py_XINCREF(locals);
        return locals;
    }
    PyObject *locals;       /* owned */
    if (scratch != NULL && Py_REFCNT(scratch) == SCRATCH_UNUSED) {
        locals = scratch;
        Py_INCREF(locals);
        PyDict_Clear(locals);
    } else {
        locals = PyDict_New();
        if (locals == NULL)
            return NULL;
        PyObject *old = scratch;
        Py_INCREF(locals);
        scratch = locals;
        Py_XDECREF(old);
    }
    if (__tracer_fill_locals(locals, f, optimized) == NULL)
        Py_CLEAR(locals);
    return locals;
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
    PyObject *locals = __tracer_condition_locals(f);   /* owned */
    if (locals != NULL) {
        PyObject *retval = PyEval_EvalCode((PyCodeObject *) code, f->f_globals, locals);
        if (retval != NULL && !PyErr_Occurred()) {
            /* A truth test that fails counts as true. */
            result = PyObject_IsTrue(retval) != 0 ? 1 : 0;
        }
        Py_XDECREF(retval);
        if (locals == gSelf.condition_locals && Py_REFCNT(locals) == SCRATCH_NOT_KEPT)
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

/* The records are walked highest id (newest) first, in batches of
   BATCH: the ids of a batch are taken from the files the frame meets, and
   each record is found again by its id before it is looked at. */
boolean __tracer_break_here(PyFrameObject *f, int update_bps)
{
    unsigned long life = gSelf.life;
    /* The line field is current only while the frame has a trace function;
       a caller may ask about a frame that runs untraced. */
    int lineno = f->f_trace != NULL ? f->f_lineno : PyFrame_GetLineNumber(f);
    if (CU_FindIntEntry(&gSelf.userbps, lineno) == NULL)
        return 0;

    enum { BATCH = 16 };
    boolean stopping = 0;
    int below = INT_MAX;
    for (;;) {
        tCOPath *path = __tracer_frame_path(f, life);
        if (path == NULL)
            return __tracer_alive(life) ? stopping : 0;
        int ids[BATCH];
        int count = __tracer_path_ids(path, lineno, below, ids, BATCH);
        unsigned long generation = gSelf.files.generation;
        for (int i = 0; i < count; i++) {
            tBp *bp = __tracer_find_bp(lineno, ids[i]);
            if (bp == NULL)
                continue;
            if (gSelf.files.generation != generation) {
                /* Python code changed file identity: is its file still met? */
                path = __tracer_frame_path(f, life);
                if (path == NULL)
                    return __tracer_alive(life) ? stopping : 0;
                generation = gSelf.files.generation;
                if (!__tracer_path_meets(path, bp->file))
                    continue;
            }
            if (!bp->enabled)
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
                if (!__tracer_alive(life) || truth == -2)
                    return 0;       /* gone, or an interrupt that fails the event: no stop */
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
        if (count < BATCH)
            return stopping;
        below = ids[BATCH - 1];
    }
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

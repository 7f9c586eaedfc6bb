/* The exception stop policy: whether an exception event stops, by the mode,
   the always and never lists, the bottom-frame rule and the handled-
   exception analysis, then the ignored raise locations; and the methods
   that set that policy. */
#include "tracer.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

/* The exception modes, exported for the debugger's native code. */
extern "C" STEPCORE_EXPORT const int kExcNeverStop = 0;
extern "C" STEPCORE_EXPORT const int kExcAlwaysStop = 1;
extern "C" STEPCORE_EXPORT const int kExcUnhandledStop = 2;

/* The line of sre_parse that raises an IndexError the parser's own loops
   absorb, which is no reason to stop: iterating a SubPattern with the old
   sequence protocol ends on an IndexError from SubPattern.__getitem__
   (its "return self.data[index]"), at a line that moved between
   versions. */
#if PY_VERSION_HEX >= 0x02070000
#define SRE_PARSE_INTERNAL_LINE 145
#elif PY_VERSION_HEX >= 0x02060000
#define SRE_PARSE_INTERNAL_LINE 139
#elif PY_VERSION_HEX >= 0x02050000
#define SRE_PARSE_INTERNAL_LINE 137
#else
#define SRE_PARSE_INTERNAL_LINE 131
#endif

/* Extra recursion depth given to the debugger while it handles a
   "maximum recursion depth exceeded". */
#define RECURSION_HEADROOM 50

static void __tracer_free_exc_filter(tExcFilter *filter)
{
    free(filter->module_filename);
    free(filter);
}

void __tracer_clear_exception_ignores(void)
{
    CUt_HashSearch search;
    for (CUt_HashEntry *entry = CU_FirstHashEntry(&gSelf.exception_filter, &search); entry != NULL;
         entry = CU_NextHashEntry(&search)) {
        tExcFilter *filter = (tExcFilter *) entry->clientData;
        while (filter != NULL) {
            tExcFilter *next = filter->next_exc;
            __tracer_free_exc_filter(filter);
            filter = next;
        }
    }
    CU_DeleteHashTable(&gSelf.exception_filter);
    CU_InitHashTable(&gSelf.exception_filter, 4);
}

/* The record of the same file on lineno, or NULL. */
static tExcFilter *__tracer_find_exc_filter(const char *filename, int lineno)
{
    CUt_HashEntry *entry = CU_FindHashEntry(&gSelf.exception_filter, &lineno);
    for (tExcFilter *filter = entry != NULL ? (tExcFilter *) entry->clientData : NULL; filter != NULL;
         filter = filter->next_exc)
        if (samefile(gSelf.file_ops_data, filename, filter->module_filename))
            return filter;
    return NULL;
}

static tExcFilter *__tracer_add_exc_filter(const char *filename, int lineno)
{
    tExcFilter *filter = __tracer_find_exc_filter(filename, lineno);
    if (filter != NULL)
        return filter;
    filter = (tExcFilter *) malloc(sizeof(tExcFilter));
    if (filter == NULL)
        return NULL;
    filter->next_exc = NULL;
    filter->lineno = lineno;
    filter->module_filename = strdup(filename);
    if (filter->module_filename == NULL) {
        free(filter);
        return NULL;
    }
    int isNew;
    CUt_HashEntry *entry = CU_CreateHashEntry(&gSelf.exception_filter, &lineno, &isNew);
    if (entry == NULL) {
        __tracer_free_exc_filter(filter);
        return NULL;
    }
    filter->next_exc = (tExcFilter *) entry->clientData;
    entry->clientData = filter;
    return filter;
}

/* Remove the first record whose name is filename byte for byte. */
static void __tracer_del_exc_filter(const char *filename, int lineno)
{
    CUt_HashEntry *entry = CU_FindHashEntry(&gSelf.exception_filter, &lineno);
    if (entry == NULL)
        return;
    for (tExcFilter **link = (tExcFilter **) &entry->clientData; *link != NULL; link = &(*link)->next_exc) {
        tExcFilter *filter = *link;
        if (strcmp(filter->module_filename, filename) == 0) {
            *link = filter->next_exc;
            __tracer_free_exc_filter(filter);
            if (entry->clientData == NULL)
                CU_DeleteHashEntry(entry);
            return;
        }
    }
}

/* Does exc_type match a class of list?  The class test may run Python
   code (a metaclass's __subclasscheck__), which may replace the list: it
   is held for the test. */
static bool __tracer_list_matches(PyObject *list, PyObject *exc_type)
{
    if (list == NULL)
        return false;
    Py_INCREF(list);
    bool matches = PyErr_GivenExceptionMatches(exc_type, list) != 0;
    Py_DECREF(list);
    return matches;
}

/* gSelf.unwinding: the answer of the handled-exception analysis for the
   last exception event, kept so that the events of the frames one exception unwinds
   through ask it once: the walk from a frame covers its callers, whose
   block stacks do not change while they wait for the exception.
   Pointers only, compared and never followed: an event continues the
   last one when its traceback's next entry is the last event's traceback,
   whose frame this event's frame called (a live traceback holds that
   entry and its frame). */

/* Does the event of frame with exc_info continue the last one's exception
   one frame out, with the analysis's answer kept? */
static bool __tracer_unwinding_continues(PyFrameObject *frame, PyObject *arg)
{
    PyObject *tb = PyTuple_GET_ITEM(arg, 2);
    if (gSelf.unwinding.tb == NULL || !gSelf.unwinding.answered || tb == NULL || !PyTraceBack_Check(tb))
        return false;
    PyTracebackObject *next = ((PyTracebackObject *) tb)->tb_next;
    return (PyObject *) next == gSelf.unwinding.tb && next->tb_frame == gSelf.unwinding.frame
           && gSelf.unwinding.frame->f_back == frame && PyTuple_GET_ITEM(arg, 0) == gSelf.unwinding.type
           && PyTuple_GET_ITEM(arg, 1) == gSelf.unwinding.value && gSelf.unwinding.bot == gSelf.bot_frame;
}

/* Is the exception of frame's event caught, up to the bottom frame?  The
   last event's walk (in last) answers for its caller: it went through
   it, unless it ended at the bottom frame, or at the frame it called, or
   at this one because of what this one called. */
static bool __tracer_caught_unwinding(PyFrameObject *frame, PyObject *exc_type, const tUnwinding *last)
{
    if (last != NULL) {
        bool reuse = last->handled ? last->where != last->frame && (last->where != frame || !last->byCallee)
                                   : (PyObject *) last->frame != last->bot;
        if (reuse) {
            gSelf.unwinding.answered = true;
            gSelf.unwinding.handled = last->handled;
            gSelf.unwinding.where = last->where;
            gSelf.unwinding.byCallee = last->byCallee;
            return last->handled;
        }
    }
    unsigned long life = gSelf.life;
    PyFrameObject *where;
    bool byCallee;
    bool handled = __tracer_exc_handled_where(frame, exc_type, 0, 0, &where, &byCallee);
    if (__tracer_alive(life)) {
        gSelf.unwinding.answered = true;
        gSelf.unwinding.handled = handled;
        gSelf.unwinding.where = where;
        gSelf.unwinding.byCallee = byCallee;
    }
    return handled;
}

/* The stop decision, before the raise location is looked at.  The class
   tests and the handled-exception analysis may run Python code; a false
   answer is given once the tracer of life is gone, and the caller asks
   as well. */
static bool __tracer_exception_stops(PyFrameObject *frame, PyObject *arg, const tUnwinding *last, unsigned long life)
{
    PyObject *exc_type = PyTuple_GET_ITEM(arg, 0);
    if (__tracer_stop_here(frame, 0))
        return true;
    if (gSelf.exception_mode == kExcAlwaysStop)
        return true;
    if (__tracer_list_matches(gSelf.never_stop_excepts, exc_type) || !__tracer_alive(life))
        return false;
    if ((PyObject *) frame == gSelf.bot_frame && frame->f_iblock == 0) {
        /* Nothing can catch it: the program is about to exit. */
        gSelf.exiting_on_exception = 1;
        return true;
    }
    if (__tracer_list_matches(gSelf.always_stop_excepts, exc_type) && __tracer_alive(life)
        && !__tracer_exc_handled(frame, exc_type, 1, 1))
        return true;
    return __tracer_alive(life) && gSelf.exception_mode == kExcUnhandledStop
           && !__tracer_caught_unwinding(frame, exc_type, last);
}

/* The frame the exception was raised in: the last traceback's frame, or
   frame itself when there is no traceback.  A new reference or NULL. */
static PyFrameObject *__tracer_raise_frame(PyFrameObject *frame, PyObject *tb)
{
    if (tb == Py_None) {
        Py_INCREF(frame);
        return frame;
    }
    if (!PyTraceBack_Check(tb))
        return NULL;
    PyTracebackObject *last = (PyTracebackObject *) tb;
    while (last->tb_next != NULL)
        last = last->tb_next;
    Py_XINCREF(last->tb_frame);
    return last->tb_frame;
}

/* Is value the message of a "maximum recursion depth exceeded" error?  In
   the frame that raised it the value is still the bare message; the frames
   it passes through on the way out may see the exception instance, whose
   args hold the message (in an instance's dictionary for the classic
   exception classes of 2.4).  Reads fields only: no code runs. */
static bool __tracer_is_recursion_error(PyObject *value)
{
    static const char kMessage[] = "maximum recursion depth exceeded";
    PyObject *args = NULL;      /* borrowed */
    if (value != NULL && PyInstance_Check(value)) {
        PyObject *dict = ((PyInstanceObject *) value)->in_dict;
        args = dict != NULL && PyDict_Check(dict) ? PyDict_GetItemString(dict, "args") : NULL;
    }
#if PY_VERSION_HEX >= 0x02050000
    else if (value != NULL && PyExceptionInstance_Check(value))
        args = ((PyBaseExceptionObject *) value)->args;
#endif
    if (args != NULL)
        value = PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : NULL;
    return value != NULL && PyString_CheckExact(value)
           && strncmp(PyString_AS_STRING(value), kMessage, sizeof kMessage - 1) == 0;
}

/* For a "maximum recursion depth exceeded" RuntimeError, raise the limit
   so that the stop decision and the debugger's Python code can run: 50
   above the current depth, which may lie above the limit (a program can
   lower the limit below the depth it runs at).  The message is tested
   first: the class test itself needs depth on some interpreters.
   Returns the limit to put back, or -1 when it was left alone. */
static int __tracer_raise_recursion_limit(PyObject *exc_type, PyObject *value)
{
    if (!__tracer_is_recursion_error(value))
        return -1;
    int oldLimit = Py_GetRecursionLimit();
    int base = oldLimit;
    PyThreadState *tstate = PyThreadState_GET();
    if (tstate != NULL && tstate->recursion_depth > base)
        base = tstate->recursion_depth;
    if (base > INT_MAX - RECURSION_HEADROOM)
        return -1;
    Py_SetRecursionLimit(base + RECURSION_HEADROOM);
    if (!PyErr_GivenExceptionMatches(exc_type, PyExc_RuntimeError)) {
        Py_SetRecursionLimit(oldLimit);
        return -1;
    }
    return oldLimit;
}

/* The stop of an exception event that the policy decided on: the raise
   location decides whether the exception callback is called.  0, or -1
   when the callback raised. */
static int __tracer_report_exception(PyFrameObject *frame, PyObject *arg, unsigned long life)
{
    PyObject *tb = PyTuple_GET_ITEM(arg, 2);
    PyFrameObject *raiseFrame = tb != NULL ? __tracer_raise_frame(frame, tb) : NULL;    /* owned */
    if (raiseFrame == NULL)
        return 0;
    int status = 0;
    const char *path = __tracer_get_full_path(raiseFrame);
    if (!__tracer_alive(life)) {
        Py_DECREF(raiseFrame);
        return 0;
    }
    int lineno = PyFrame_GetLineNumber(raiseFrame);
    size_t length = strlen(path);
    bool ignored = __tracer_find_exc_filter(path, lineno) != NULL;
    bool parserInternal = length >= 12 && strcmp(path + length - 12, "sre_parse.py") == 0
                          && lineno == SRE_PARSE_INTERNAL_LINE;
    if (!ignored && !parserInternal)
        status = do_callback(gSelf.exception_cb, frame, arg);
    Py_DECREF(raiseFrame);
    return status;
}

int dispatch_exception(PyFrameObject *frame, PyObject *arg)
{
    if (arg == NULL || !PyTuple_Check(arg) || PyTuple_GET_SIZE(arg) < 3)
        return 0;
    PyObject *exc_type = PyTuple_GET_ITEM(arg, 0);
    unsigned long life = gSelf.life;
    int oldLimit = __tracer_raise_recursion_limit(exc_type, PyTuple_GET_ITEM(arg, 1));
    int status = 0;
    tUnwinding last = gSelf.unwinding;
    bool continues = __tracer_unwinding_continues(frame, arg);
    /* This event is the last one from now on; the analysis's answer is
       kept when it ran (or was reused) for it.  A stop that runs the
       debugger's code in between changes no waiting frame's handlers. */
    gSelf.unwinding.type = exc_type;
    gSelf.unwinding.value = PyTuple_GET_ITEM(arg, 1);
    gSelf.unwinding.tb = NULL;
    gSelf.unwinding.frame = frame;
    gSelf.unwinding.bot = gSelf.bot_frame;
    gSelf.unwinding.answered = false;
    if (__tracer_exception_stops(frame, arg, continues ? &last : NULL, life) && __tracer_alive(life)) {
        gSelf.unwinding.tb = PyTuple_GET_ITEM(arg, 2);
        status = __tracer_report_exception(frame, arg, life);
    } else if (__tracer_alive(life)) {
        gSelf.unwinding.tb = PyTuple_GET_ITEM(arg, 2);
    }
    if (oldLimit >= 0)
        Py_SetRecursionLimit(oldLimit);
    return status;
}

const char _tracer_set_exception_mode_doc[] =
    "Set exception mode to use : One of kExcNeverStop=0 to never stop\n"
    "on exceptions, kExcAlwaysStop=1 to always stop on exceptions,\n"
    "or kExcUnhandledStop=2 to only stop on unhandled exceptions.\n";

PyObject *_tracer_set_exception_mode(PyObject *, PyObject *args)
{
    int mode;
    if (!__tracer_require_init() || !PyArg_ParseTuple(args, "i:tracer_set_exception_mode", &mode))
        return NULL;
    gSelf.exception_mode = mode;
    Py_RETURN_NONE;
}

const char _tracer_get_exception_mode_doc[] =
    "Get exception mode in use : One of kExcNeverStop=0 to never stop\n"
    "on exceptions, kExcAlwaysStop=1 to always stop on exceptions,\n"
    "or kExcUnhandledStop=2 to only stop on unhandled exceptions.\n";

PyObject *_tracer_get_exception_mode(PyObject *, PyObject *)
{
    if (!__tracer_require_init())
        return NULL;
    return PyInt_FromLong(gSelf.exception_mode);
}

const char _tracer_ignore_exception_loc_doc[] =
    "Ignore/un-ignore future exceptions at given file, lineno (filename must be as given\n"
    "in the reported exception)";

PyObject *_tracer_ignore_exception_loc(PyObject *, PyObject *args)
{
    const char *filename;
    int lineno, ignore;
    if (!__tracer_require_init()
        || !PyArg_ParseTuple(args, "sii:tracer_ignore_exception_loc", &filename, &lineno, &ignore))
        return NULL;
    if (ignore) {
        if (__tracer_add_exc_filter(filename, lineno) == NULL) {
            PyErr_SetString(PyExc_MemoryError, "Out of memory");
            return NULL;
        }
    } else {
        __tracer_del_exc_filter(filename, lineno);
    }
    Py_RETURN_NONE;
}

const char _tracer_clear_exception_ignores_doc[] = "Clear exception ignores list to blank";

PyObject *_tracer_clear_exception_ignores(PyObject *, PyObject *)
{
    if (!__tracer_require_init())
        return NULL;
    __tracer_clear_exception_ignores();
    Py_RETURN_NONE;
}

/* Store tuple in *field, or NULL for an empty tuple.  The old tuple is
   released last: that may run Python code. */
static PyObject *__tracer_set_excepts(PyObject *args, const char *format, PyObject **field)
{
    PyObject *tuple;
    if (!__tracer_require_init() || !PyArg_ParseTuple(args, format, &PyTuple_Type, &tuple))
        return NULL;
    __tracer_set_field(field, PyTuple_GET_SIZE(tuple) > 0 ? tuple : NULL);
    Py_RETURN_NONE;
}

static PyObject *__tracer_get_excepts(PyObject *args, const char *format, PyObject *field)
{
    if (!__tracer_require_init() || !PyArg_ParseTuple(args, format))
        return NULL;
    if (field == NULL)
        return PyTuple_New(0);
    Py_INCREF(field);
    return field;
}

const char _tracer_set_always_stop_excepts_doc[] = "Set the tuple of exception types to always stop on";

PyObject *_tracer_set_always_stop_excepts(PyObject *, PyObject *args)
{
    return __tracer_set_excepts(args, "O!:set_always_stop_excepts", &gSelf.always_stop_excepts);
}

const char _tracer_get_always_stop_excepts_doc[] = "Get the tuple of exception types to always stop on";

PyObject *_tracer_get_always_stop_excepts(PyObject *, PyObject *args)
{
    return __tracer_get_excepts(args, ":get_always_stop_excepts", gSelf.always_stop_excepts);
}

const char _tracer_set_never_stop_excepts_doc[] = "Set the tuple of exception types to never stop on";

PyObject *_tracer_set_never_stop_excepts(PyObject *, PyObject *args)
{
    return __tracer_set_excepts(args, "O!:set_never_stop_excepts", &gSelf.never_stop_excepts);
}

const char _tracer_get_never_stop_excepts_doc[] = "Get the tuple of exception types to never stop on";

PyObject *_tracer_get_never_stop_excepts(PyObject *, PyObject *args)
{
    return __tracer_get_excepts(args, ":get_never_stop_excepts", gSelf.never_stop_excepts);
}

const char _tracer_exiting_on_exception_doc[] =
    "Returns true when the debugger core has seen an unhandled exception at the\n"
    "bottom frame, and thus any further stepping, etc, will cause the program\n"
    "to exit.  This is used to make sure we close the client connection cleanly\n"
    "in all cases.";

PyObject *_tracer_exiting_on_exception(PyObject *, PyObject *)
{
    if (!__tracer_require_init())
        return NULL;
    return PyInt_FromLong(gSelf.exiting_on_exception ? 1 : 0);
}

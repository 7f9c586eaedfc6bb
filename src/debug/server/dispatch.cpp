/* Trace dispatch: the native trace function c_dispatch, its Python-level
   twin trace_dispatch, the stop callbacks and idle processing.  These run
   on every event of the traced thread, so the cheap tests come first: the
   tracing flag, the idle counter, the stepping decision, and only then the
   one-probe breakpoint lookup. */
#include "tracer.h"

#include <time.h>

/* Count the event and, at most once per idle period, call idle_cb with
   curr_frame set to the event's frame.  Reads the clock on every 101st
   event only.  Never fails the event. */
static inline int do_idle(PyFrameObject *frame)
{
    if (gSelf.idle_period <= 0)
        return 0;
    if (++gSelf.idle_instruction_count <= gSelf.idle_instruction_threshold)
        return 0;
    gSelf.idle_instruction_count = 0;
    int now = (int) time(NULL);
    if (now <= gSelf.idle_time_threshold)
        return 0;
    gSelf.idle_time_threshold = now + gSelf.idle_period;
    __tracer_set_field(&gSelf.curr_frame, (PyObject *) frame);
    PyObject *res = PyObject_CallObject(gSelf.idle_cb, NULL);
    if (res == NULL)
        __tracer_report_ignored(gSelf.idle_cb);
    Py_XDECREF(res);
    __tracer_set_field(&gSelf.curr_frame, Py_None);
    return 0;
}

int do_callback(PyObject *cb, PyFrameObject *frame, PyObject *arg)
{
    int status = -1;
    PyObject *changed = NULL;        /* owned */
    PyObject *cbArgs = NULL;         /* owned */
    __tracer_set_field(&gSelf.curr_frame, (PyObject *) frame);
    changed = __tracer_get_changed_bps_lists();
    if (changed == NULL)
        goto done;
    cbArgs = arg != NULL ? PyTuple_Pack(3, (PyObject *) frame, arg, changed)
                         : PyTuple_Pack(2, (PyObject *) frame, changed);
    if (cbArgs != NULL) {
        PyObject *res = PyObject_CallObject(cb, cbArgs);
        if (res != NULL)
            status = 0;
        Py_XDECREF(res);
    }
done:
    Py_XDECREF(cbArgs);
    Py_XDECREF(changed);
    __tracer_set_field(&gSelf.curr_frame, Py_None);
    return status;
}

/* A call event records the code object's file the first time it is met
   and defines the bottom frame when there is none.  It never stops. */
static void __tracer_call_event(PyFrameObject *frame)
{
    PyCodeObject *co = frame->f_code;
    const char *known = LookupCOPathname(&gSelf.co_pathname_table, (PyObject *) co);
    if (frame->f_globals == frame->f_locals) {
        /* Module top level: record it under its module's __file__. */
        if (known == NULL)
            __resolve_module_full_path(frame->f_globals, co->co_filename, (PyObject *) co);
        __tracer_detect_module_reloads(co);
    } else if (known == NULL) {
        __resolve_module_full_path(NULL, co->co_filename, (PyObject *) co);
    }
    if (gSelf.bot_frame == Py_None)
        __tracer_set_field(&gSelf.bot_frame, (PyObject *) frame);
}

static inline int __tracer_line_event(PyFrameObject *frame)
{
    if (__tracer_stop_here(frame, 1) || __tracer_break_here(frame, 1))
        return do_callback(gSelf.line_cb, frame, NULL);
    return 0;
}

static int __tracer_return_event(PyFrameObject *frame)
{
    if ((PyObject *) frame == gSelf.return_frame || __tracer_stop_here(frame, 0))
        return do_callback(gSelf.return_cb, frame, NULL);
    if ((PyObject *) frame == gSelf.bot_frame) {
        /* The debugged code has finished; the next call starts anew. */
        if (gSelf.autoquit) {
            PyObject *res = PyObject_CallObject(gSelf.quit_cb, NULL);
            if (res == NULL)
                __tracer_report_ignored(gSelf.quit_cb);
            Py_XDECREF(res);
        }
        __tracer_set_field(&gSelf.bot_frame, Py_None);
    }
    return 0;
}

int c_dispatch(PyObject *, PyFrameObject *frame, int what, PyObject *arg)
{
    if (!gSelf.tracing) {
        __tracer_stop_trace();
        return 0;
    }
    if (do_idle(frame) != 0)
        return -1;
    switch (what) {
    case PyTrace_LINE:
        return __tracer_line_event(frame);
    case PyTrace_CALL:
        __tracer_call_event(frame);
        return 0;
    case PyTrace_RETURN:
        return __tracer_return_event(frame);
    case PyTrace_EXCEPTION:
        return dispatch_exception(frame, arg);
    default:
        return 0;
    }
}

const char _tracer_trace_dispatch_doc[] =
    "The main trace function : called during debugging on every single\n"
    "Python instruction so it's very performance critical.  We use\n"
    "less-safe fast macro equivalents for Python value access (requires\n"
    "caution in sending correct parameters!), and various other tricks to\n"
    "squeeze every possible CPU cycle out of this code.\n";

PyObject *_tracer_trace_dispatch(PyObject *, PyObject *args)
{
    if (!__tracer_require_init())
        return NULL;
    /* Called by Python code, so the items are checked before they are read. */
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 3 || !PyFrame_Check(PyTuple_GET_ITEM(args, 0))
        || !PyString_Check(PyTuple_GET_ITEM(args, 1))) {
        PyErr_SetString(PyExc_TypeError, "trace_dispatch takes (frame, event string, arg)");
        return NULL;
    }
    PyFrameObject *frame = (PyFrameObject *) PyTuple_GET_ITEM(args, 0);
    const char *event = PyString_AS_STRING(PyTuple_GET_ITEM(args, 1));
    PyObject *arg = PyTuple_GET_ITEM(args, 2);

    if (!gSelf.tracing) {
        __tracer_stop_trace();
        Py_RETURN_NONE;
    }
    if (do_idle(frame) != 0)
        return NULL;
    int status;
    switch (event[0]) {
    case 'l':
        status = __tracer_line_event(frame);
        break;
    case 'c':
        __tracer_call_event(frame);
        status = 0;
        break;
    case 'r':
        status = __tracer_return_event(frame);
        break;
    case 'e':
        status = dispatch_exception(frame, arg);
        break;
    default:
        PyErr_SetString(PyExc_TypeError, "Unknown debugger event type");
        return NULL;
    }
    if (status != 0)
        return NULL;
    /* A callback may have switched tracing off; None drops the frame's trace. */
    if (gSelf.tracing) {
        Py_INCREF(gSelf.trace_function);
        return gSelf.trace_function;
    }
    Py_RETURN_NONE;
}

/* Trace dispatch: the native trace function c_dispatch, its Python-level
   twin trace_dispatch, the stop callbacks and idle processing.  These run
   on every event of the traced thread, so the cheap tests come first: the
   tracing flag, the idle counter, the stepping decision, and only then the
   one-probe breakpoint lookup. */
#include "tracer.h"

#include <time.h>

#define UNLIKELY(x) __builtin_expect(!!(x), 0)

#define COLD __attribute__((noinline, cold))

/* The clock reading of the idle step, on every 101st event: call idle_cb,
   with curr_frame set to the event's frame, once the period is over, and
   let answers that rest on a missing file expire when their time is up.
   Returns 1 when the event goes on, 0 when it ends here: idle_cb switched
   tracing off, or took the tracer away; -1 when idle_cb raised
   KeyboardInterrupt or SystemExit: the event fails with it. */
static COLD int __tracer_idle_check(PyFrameObject *frame)
{
    gSelf.idle_instruction_count = gSelf.idle_instruction_threshold;
    bool idle = gSelf.idle_period > 0;
    if (!idle && __tracer_files_recheck_at() == 0)
        return 1;
    long long now = (long long) time(NULL);
    __tracer_files_recheck((time_t) now);
    if (!idle || now <= gSelf.idle_time_threshold)
        return 1;
    /* In 64 bits: any int period added to the clock stays exact, and a
       huge one means practically never. */
    gSelf.idle_time_threshold = now + gSelf.idle_period;
    unsigned long life = gSelf.life;
    __tracer_set_field(&gSelf.curr_frame, (PyObject *) frame);
    int failed = __tracer_call_quietly(gSelf.idle_cb);
    bool alive = __tracer_alive(life);
    if (alive)
        __tracer_set_field(&gSelf.curr_frame, Py_None);
    if (failed)
        return -1;
    return alive ? gSelf.tracing : 0;
}

/* Count the event down; the clock is read when the count runs out.  1
   when the event goes on, 0 when it ends here, -1 when it fails with an
   interrupt from idle_cb. */
static inline int do_idle(PyFrameObject *frame)
{
    if (__tracer_idle_due())
        return __tracer_idle_check(frame);
    return 1;
}

/* Making the report and the argument tuple may start a garbage
   collection, whose __del__ methods may take the tracer away: then the
   callback is not called. */
int do_callback(PyObject *cb, PyFrameObject *frame, PyObject *arg)
{
    unsigned long life = gSelf.life;
    int status = -1;
    PyObject *changed = NULL;        /* owned */
    PyObject *cbArgs = NULL;         /* owned */
    PyObject *res = NULL;            /* owned */
    Py_INCREF(cb);                   /* held: the callback may replace itself through init */
    __tracer_set_field(&gSelf.curr_frame, (PyObject *) frame);
    changed = __tracer_get_changed_bps_lists();
    if (changed == NULL)
        goto done;
    cbArgs = arg != NULL ? PyTuple_Pack(3, (PyObject *) frame, arg, changed)
                         : PyTuple_Pack(2, (PyObject *) frame, changed);
    if (cbArgs != NULL && !__tracer_alive(life))
        status = 0;
    else if (cbArgs != NULL) {
        res = PyObject_CallObject(cb, cbArgs);
        if (res != NULL)
            status = 0;
    }
done:
    /* Releasing may run Python code as well (a __del__ method). */
    Py_DECREF(cb);
    Py_XDECREF(res);
    Py_XDECREF(cbArgs);
    Py_XDECREF(changed);
    if (__tracer_alive(life))
        __tracer_set_field(&gSelf.curr_frame, Py_None);
    return status;
}

/* Record the file of a code object met for the first time: module code
   under its module's __file__, other code under its co_filename.  Module
   code also reports a load or reload. */
static void __tracer_register_code(PyFrameObject *frame, const char *known)
{
    PyCodeObject *co = frame->f_code;
    unsigned long life = gSelf.life;
    const char *recorded = known;
    if (frame->f_globals == frame->f_locals) {
        if (known == NULL)
            recorded = __resolve_module_full_path(frame->f_globals, co->co_filename, (PyObject *) co);
        if (__tracer_alive(life))
            __tracer_detect_module_reloads(co);
    } else if (known == NULL) {
        recorded = __resolve_module_full_path(NULL, co->co_filename, (PyObject *) co);
    }
    /* Code of no file of its own (compiled from a string): the name its
       frame gives it is kept apart, so that its next calls are known. */
    if (recorded == NULL && __tracer_alive(life)
        && LookupCOFramePath(&gSelf.co_pathname_table, (PyObject *) co) == NULL) {
        const char *path = __tracer_get_full_path(frame);
        if (__tracer_alive(life))
            RegisterCOFramePath(&gSelf.co_pathname_table, (PyObject *) co, path);
    }
}

/* A call event records the code object's file the first time it is met
   and defines the bottom frame when there is none.  It never stops.
   Finding a module's file looks __file__ up in its globals, which may run
   Python code (a key's __eq__). */
static COLD int __tracer_call_event(PyFrameObject *frame)
{
    __tracer_give_frame_trace(frame);
    unsigned long life = gSelf.life;
    const char *known = FastLookupCOPathname(&gSelf.co_pathname_table, (PyObject *) frame->f_code);
    if (known == NULL || frame->f_globals == frame->f_locals)
        __tracer_register_code(frame, known);
    if (!__tracer_alive(life))
        return 0;
    if (gSelf.bot_frame == Py_None) {
        __tracer_set_field(&gSelf.bot_frame, (PyObject *) frame);
        gSelf.quit_reported = 0;
        __tracer_bottom_frame_defined();
    }
    return 0;
}

/* Both decisions may run conditions, after which the tracer may be gone. */
static COLD int __tracer_line_event(PyFrameObject *frame)
{
    unsigned long life = gSelf.life;
    bool stops = __tracer_stepping_stops(frame, 1) || __tracer_line_breaks(frame);
    /* A condition that raised KeyboardInterrupt or SystemExit: the event
       fails with it. */
    if (UNLIKELY(PyErr_Occurred() != NULL))
        return -1;
    if (stops && __tracer_alive(life))
        return do_callback(gSelf.line_cb, frame, NULL);
    return 0;
}

static COLD int __tracer_return_event(PyFrameObject *frame, PyObject *value)
{
    if ((PyObject *) frame == gSelf.return_frame || __tracer_stepping_stops(frame, 0)) {
        PyObject *outer = gSelf.return_value;
        Py_XINCREF(value);
        gSelf.return_value = value;
        int status = do_callback(gSelf.return_cb, frame, NULL);
        gSelf.return_value = outer;
        Py_XDECREF(value);
        __tracer_drop_generator_trace(frame);
        return status;
    }
    __tracer_drop_generator_trace(frame);
    if ((PyObject *) frame == gSelf.bot_frame) {
        /* The debugged code has finished; the next call starts anew. */
        unsigned long life = gSelf.life;
        int status = 0;
        if (gSelf.autoquit) {
            /* The exit function calls no second quit_cb for this end. */
            gSelf.quit_reported = 1;
            status = __tracer_call_quietly(gSelf.quit_cb);
        }
        if (__tracer_alive(life))
            __tracer_set_field(&gSelf.bot_frame, Py_None);
        return status;
    }
    return 0;
}

/* The decisions for one event, after the tracing flag and the idle step. */
static int __tracer_dispatch_event(PyFrameObject *frame, int what, PyObject *arg)
{
    switch (what) {
    case PyTrace_LINE:
        return __tracer_line_event(frame);
    case PyTrace_CALL:
        return __tracer_call_event(frame);
    case PyTrace_RETURN:
        return __tracer_return_event(frame, arg);
    case PyTrace_EXCEPTION:
        return dispatch_exception(frame, arg);
    default:
        return 0;
    }
}

static COLD int __tracer_untrace(void)
{
    __tracer_stop_trace();
    return 0;
}

static COLD int __tracer_idle_then_dispatch(PyFrameObject *frame, int what, PyObject *arg)
{
    if (what == PyTrace_CALL)
        gSelf.event_depth++;
    /* idle_cb may have stopped tracing, reset or torn down the tracer (0),
       or raised an interrupt that fails the event (-1). */
    int go = __tracer_idle_check(frame);
    int status = go > 0 ? __tracer_dispatch_event(frame, what, arg) : go;
    /* A failed call event gets no return event. */
    if (what == PyTrace_RETURN || (what == PyTrace_CALL && status < 0))
        gSelf.event_depth--;
    return status;
}

/* A known frame that resumes (a generator): its line is brought up to
   date as it gets its trace object. */
static COLD int __tracer_resumed_call(PyFrameObject *frame)
{
    __tracer_give_frame_trace(frame);
    return 0;
}

static COLD int __tracer_return_then_count(PyFrameObject *frame, PyObject *value)
{
    int status = __tracer_return_event(frame, value);
    gSelf.event_depth--;
    return status;
}

static COLD int __tracer_generator_returned(PyFrameObject *frame)
{
    __tracer_drop_generator_trace(frame);
    return 0;
}

/* The native trace function.  Its common cases are answered here without
   a call: a line that is not a stop (not stepping, and the line cache
   says the code's file has no breakpoint on the line, or none has its
   line number), a call of known code below the bottom frame, a return of
   a frame that is neither the step-out nor the bottom frame.  Every other
   case goes to the full decisions, always as the last thing done, so the
   common cases need no stack frame.  Call and return events keep
   gSelf.event_depth, the depth of the event's frame, which the stepping
   decision reads. */
int c_dispatch(PyObject *, PyFrameObject *frame, int what, PyObject *arg)
{
    if (UNLIKELY(!gSelf.tracing))
        return __tracer_untrace();
    if (__tracer_idle_due())
        return __tracer_idle_then_dispatch(frame, what, arg);
    if (what == PyTrace_LINE) {
        if (__tracer_stepping_off() && __tracer_line_never_breaks(frame))
            return 0;
        return __tracer_line_event(frame);
    }
    if (what == PyTrace_CALL) {
        gSelf.event_depth++;
        if (__tracer_call_known(frame)) {
            if (frame->f_trace == NULL) {
                if (UNLIKELY(frame->f_lasti >= 0))
                    return __tracer_resumed_call(frame);
                __tracer_give_frame_trace(frame);
            }
            return 0;
        }
        return __tracer_call_event(frame);
    }
    if (what == PyTrace_RETURN) {
        if ((PyObject *) frame == gSelf.return_frame || !__tracer_stepping_off()
            || (PyObject *) frame == gSelf.bot_frame)
            return __tracer_return_then_count(frame, arg);
        gSelf.event_depth--;
        if (UNLIKELY(frame->f_code->co_flags & CO_GENERATOR))
            return __tracer_generator_returned(frame);
        return 0;
    }
    return __tracer_dispatch_event(frame, what, arg);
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
    int go = do_idle(frame);
    if (go < 0)
        return NULL;
    if (go == 0)
        Py_RETURN_NONE;
    int what;
    switch (event[0]) {
    case 'l':
        what = PyTrace_LINE;
        break;
    case 'c':
        what = PyTrace_CALL;
        break;
    case 'r':
        what = PyTrace_RETURN;
        break;
    case 'e':
        what = PyTrace_EXCEPTION;
        break;
    default:
        PyErr_SetString(PyExc_TypeError, "Unknown debugger event type");
        return NULL;
    }
    gSelf.kept.python_dispatch_level++;
    int status = __tracer_dispatch_event(frame, what, arg);
    gSelf.kept.python_dispatch_level--;
    if (status != 0)
        return NULL;
    /* A callback may have switched tracing off; None drops the frame's trace. */
    if (gSelf.tracing) {
        Py_INCREF(gSelf.trace_function);
        return gSelf.trace_function;
    }
    Py_RETURN_NONE;
}

const char _tracer_get_return_value_doc[] =
    "Returns the value being returned during a return callback, or None outside\n"
    "a return callback or when the frame is left by an exception";

PyObject *_tracer_get_return_value(PyObject *, PyObject *args)
{
    if (!PyArg_ParseTuple(args, ":get_return_value"))
        return NULL;
    PyObject *value = gSelf.return_value != NULL ? gSelf.return_value : Py_None;
    Py_INCREF(value);
    return value;
}

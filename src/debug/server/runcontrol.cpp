/* Run control: starting and stopping tracing, the stepping state set from
   inside stop callbacks, and the stepping decision __tracer_stop_here.

   stop_frame is the stepping target: NULL never stops by stepping, None
   stops at the next line or return event anywhere, a frame F stops in F
   and in any frame whose callers reach the bottom frame before F.  A
   return event of return_frame always stops.

   Deciding that for a frame F means a walk along f_back, as long as the
   stack is deep.  c_dispatch therefore counts the depth of its events
   (gSelf.event_depth: call events less return events), and a step command
   notes the depth of its target frame: every event deeper than the
   target, while nothing has made the bottom frame one of them, is in a
   frame the target called, and does not stop. */
#include "tracer.h"

#include <time.h>

/* The stepping target's depth, gSelf.step_depth, is known when a step
   command was given at a c_dispatch event of the frame it names, with the
   bottom frame at or above the target. */

/* Remove trace_function from the f_trace of every frame of every thread. */
void __tracer_remove_frame_traces(void)
{
    PyThreadState *current = PyThreadState_GET();
    if (current == NULL || gSelf.trace_function == NULL)
        return;
    for (PyThreadState *ts = PyInterpreterState_ThreadHead(current->interp); ts != NULL;
         ts = PyThreadState_Next(ts)) {
        for (PyFrameObject *f = ts->frame; f != NULL; f = f->f_back) {
            if (f->f_trace == gSelf.trace_function)
                Py_CLEAR(f->f_trace);
        }
    }
}

void __tracer_drop_generator_trace(PyFrameObject *frame)
{
    if ((frame->f_code->co_flags & CO_GENERATOR) && frame->f_trace == gSelf.trace_function)
        Py_CLEAR(frame->f_trace);
}

/* The module scan calls import_cb, and dropping the frames' earlier trace
   functions and the earlier bottom frame may run __del__ methods: Python
   code that may take the tracer away.  Then nothing more is done, and the
   result says whether there is a tracer left (1), or not (0, with the
   RuntimeError of a method called without one). */
int __tracer_start_trace(int min_trace_frame, int max_trace_frame)
{
    if (gSelf.tracing)
        return 1;
    if (gSelf.exited)
        return 1;       /* the program is over: tracing stays off */
    unsigned long life = gSelf.life;
    gSelf.initialized = 1;
    gSelf.quit_reported = 0;
    if (initial_module_scan() != 0)
        return 0;           /* an interrupt from import_cb, pending */
    if (!__tracer_alive(life))
        return __tracer_require_init();
    __tracer_set_field(&gSelf.curr_frame, Py_None);
    __tracer_set_field(&gSelf.bot_frame, Py_None);
    if (!__tracer_alive(life))
        return __tracer_require_init();
    /* Events were not counted while tracing was off. */
    gSelf.step_depth_known = false;
    /* Files missing when answers were worked out may be there now. */
    __tracer_files_recheck(time(NULL));

    PyFrameObject *current = PyEval_GetFrame();
    int depth = 0;
    for (PyFrameObject *f = current; f != NULL; f = f->f_back)
        depth++;
    int index = depth - 1;
    for (PyFrameObject *f = current; f != NULL; f = f->f_back, index--) {
        PyObject *old = f->f_trace;     /* owned: released once f is set */
        f->f_trace = NULL;
        if (min_trace_frame <= index && index < max_trace_frame) {
            __tracer_give_frame_trace(f);
            if (index == min_trace_frame || f->f_back == NULL)
                __tracer_set_field(&gSelf.bot_frame, (PyObject *) f);
            if (gSelf.curr_frame == Py_None)
                __tracer_set_field(&gSelf.curr_frame, (PyObject *) f);
        }
        Py_XDECREF(old);
        if (!__tracer_alive(life))
            return __tracer_require_init();
    }
    /* This drops the thread's earlier trace object, if any. */
    PyEval_SetTrace(c_dispatch, NULL);
    if (!__tracer_alive(life))
        return __tracer_require_init();
    gSelf.tracing = 1;
    gSelf.tracing_thread = __tracer_get_thread_ident();
    return 1;
}

/* The flags are cleared first: removing the thread's trace object may run
   Python code. */
void __tracer_stop_trace(void)
{
    gSelf.tracing = 0;
    gSelf.tracing_thread = 0;
    __tracer_remove_frame_traces();
    PyEval_SetTrace(NULL, NULL);
}

/* Is the event being decided one that c_dispatch counted?  Only while
   c_dispatch runs on its own thread: other threads' events come through
   trace_dispatch, and Python code may call trace_dispatch itself. */
static inline bool __tracer_counted_event(void)
{
    PyThreadState *tstate = PyThreadState_GET();
    return tstate->c_tracefunc == c_dispatch && tstate->tracing > 0 && gSelf.kept.python_dispatch_level == 0;
}

void __tracer_bottom_frame_defined(void)
{
    /* A bottom frame below the stepping target would stop the events
       between them: back to walking. */
    if (gSelf.step_depth_known && (gSelf.event_depth > gSelf.step_depth || !__tracer_counted_event()))
        gSelf.step_depth_known = false;
}

boolean __tracer_stop_here(PyFrameObject *frame, int line_event)
{
    if (gSelf.import_cb_active)
        return 0;
    PyObject *target = gSelf.stop_frame;
    if (target == NULL)
        return 0;
    bool stops = target == Py_None || target == (PyObject *) frame;
    /* Deeper than the target: called by it, and the bottom frame is not
       in between. */
    if (!stops && gSelf.step_depth_known && gSelf.event_depth > gSelf.step_depth && __tracer_counted_event())
        return 0;
    if (!stops && frame != NULL) {
        for (PyFrameObject *f = frame; f != NULL && (PyObject *) f != target; f = f->f_back) {
            if ((PyObject *) f == gSelf.bot_frame) {
                stops = true;
                break;
            }
        }
    }
    /* A stepping stop on a breakpoint line still counts as its hit.  Only
       a line event counts: the return and exception events that follow
       on the same line are not new hits. */
    if (stops && line_event)
        __tracer_break_here(frame, 1);
    return stops;
}

/* Note the depth of a stepping target frame: depth levels above the
   frame of the event being reported, when the command comes from a
   callback of a counted event and the bottom frame is the target or one
   of its callers (or there is none). */
static void __tracer_note_step_depth(PyObject *target, long levels)
{
    gSelf.step_depth_known = false;
    if (target == NULL || target == Py_None || levels < 0 || !__tracer_counted_event())
        return;
    if (gSelf.bot_frame != Py_None) {
        PyFrameObject *f = (PyFrameObject *) target;
        while (f != NULL && (PyObject *) f != gSelf.bot_frame)
            f = f->f_back;
        if (f == NULL)
            return;
    }
    gSelf.step_depth = gSelf.event_depth - levels;
    gSelf.step_depth_known = true;
}

/* Set the stepping target stop_frame (a frame, None, or NULL: never stop
   by stepping) and return_frame (a frame or None).  A frame target is
   levels above the frame of the event being reported (-1: unknown).  Both
   are stored before the old values are released: releasing a frame may
   run Python code (a __del__ method). */
static void __tracer_set_stepping(PyObject *stop_frame, PyObject *return_frame, long levels)
{
    __tracer_note_step_depth(stop_frame, levels);
    PyObject *oldStop = gSelf.stop_frame;
    PyObject *oldReturn = gSelf.return_frame;
    Py_XINCREF(stop_frame);
    gSelf.stop_frame = stop_frame;
    Py_INCREF(return_frame);
    gSelf.return_frame = return_frame;
    Py_XDECREF(oldStop);
    Py_XDECREF(oldReturn);
}

const char _tracer_step_into_doc[] = "Set up to step into next function or to next instruction";

PyObject *_tracer_step_into(PyObject *, PyObject *)
{
    if (!__tracer_require_init())
        return NULL;
    __tracer_set_stepping(Py_None, Py_None, -1);
    Py_RETURN_NONE;
}

const char _tracer_step_over_doc[] = "Set up to step over the next instruction";

PyObject *_tracer_step_over(PyObject *, PyObject *)
{
    if (!__tracer_require_init())
        return NULL;
    __tracer_set_stepping(gSelf.curr_frame, Py_None, 0);
    Py_RETURN_NONE;
}

const char _tracer_step_out_doc[] = "Set up to step out of the current stack frame";

PyObject *_tracer_step_out(PyObject *, PyObject *)
{
    if (!__tracer_require_init())
        return NULL;
    PyObject *curr = gSelf.curr_frame;
    if (curr == Py_None) {
        /* Outside a callback there is no frame to step out of: behave as
           step_into and stop at the next event. */
        __tracer_set_stepping(Py_None, Py_None, -1);
        Py_RETURN_NONE;
    }
    PyObject *back = (PyObject *) ((PyFrameObject *) curr)->f_back;
    /* curr is held by curr_frame while return_frame takes it. */
    __tracer_set_stepping(back != NULL ? back : Py_None, curr, 1);
    Py_RETURN_NONE;
}

const char _tracer_continue_run_doc[] = "Set up to continue running freely until next breakpoint";

PyObject *_tracer_continue_run(PyObject *, PyObject *)
{
    if (!__tracer_require_init())
        return NULL;
    unsigned long life = gSelf.life;
    __tracer_set_stepping(NULL, Py_None, -1);
    if (__tracer_alive(life) && gSelf.optimize_nobps && gSelf.userbps.numEntries == 0)
        __tracer_stop_trace();
    Py_RETURN_NONE;
}

const char _tracer_stop_doc[] = "Set up to stop at next reached run location";

PyObject *_tracer_stop(PyObject *, PyObject *)
{
    if (!__tracer_require_init())
        return NULL;
    /* The step-out target stays. */
    __tracer_set_stepping(Py_None, gSelf.return_frame, -1);
    Py_RETURN_NONE;
}

const char _tracer_start_trace_doc[] =
    " Set trace function to start tracing and set the trace in all frames\n"
    "in the range from min_trace_frame to max_trace_frame.  If the tracer\n"
    "is not installed in any existing frame, the installed trace function \n"
    "is instead called the first time when a function call is made (which \n"
    "may not be any any well-defined location except if this is called just \n"
    "before invoking a call that should be debugged).  In order to understand \n"
    "this, read the Python debugger docs in section 'How it works'.  ";

PyObject *_tracer_start_trace(PyObject *, PyObject *args)
{
    int min_trace_frame, max_trace_frame;
    if (!__tracer_require_init()
        || !PyArg_ParseTuple(args, "ii:tracer_start_trace", &min_trace_frame, &max_trace_frame))
        return NULL;
    if (!__tracer_start_trace(min_trace_frame, max_trace_frame))
        return NULL;
    Py_RETURN_NONE;
}

const char _tracer_stop_trace_doc[] = "Remove trace function and stop debugging.";

PyObject *_tracer_stop_trace(PyObject *, PyObject *args)
{
    if (!__tracer_require_init() || !PyArg_ParseTuple(args, ":tracer_stop_trace"))
        return NULL;
    __tracer_stop_trace();
    Py_RETURN_NONE;
}

const char _tracer_is_botframe_doc[] = "Compares given frame with bottom frame, returns 1 if same";

PyObject *_tracer_is_botframe(PyObject *, PyObject *args)
{
    if (!__tracer_require_init())
        return NULL;
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) {
        PyErr_SetString(PyExc_TypeError, "is_botframe takes a frame");
        return NULL;
    }
    return PyInt_FromLong(PyTuple_GET_ITEM(args, 0) == gSelf.bot_frame);
}

const char _tracer_locals_to_fast_doc[] =
    "Call LocalsToFast on given frame so changes made in the frame locals dict get\n"
    "put back into the real locals dict\n";

PyObject *_tracer_locals_to_fast(PyObject *, PyObject *args)
{
    PyObject *frame;
    if (!PyArg_ParseTuple(args, "O!:locals_to_fast", &PyFrame_Type, &frame))
        return NULL;
    PyFrame_LocalsToFast((PyFrameObject *) frame, 0);
    Py_RETURN_NONE;
}

const char _tracer_PyFrame_LocalsToFast_doc[] = "Wrapper around PyFrame_LocalsToFast internal api call.";

PyObject *_tracer_PyFrame_LocalsToFast(PyObject *, PyObject *args)
{
    PyObject *frame;
    int clear;
    if (!PyArg_ParseTuple(args, "O!i:PyFrame_LocalsToFast", &PyFrame_Type, &frame, &clear))
        return NULL;
    PyFrame_LocalsToFast((PyFrameObject *) frame, clear);
    Py_RETURN_NONE;
}

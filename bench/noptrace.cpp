/* The floor of a native tracer, for the benchmarks: a trace function that
   does nothing, and one that calls a Python callable on every line event
   (the floor of "a callback per stop").  Also the frame that callgrind
   counts instructions in (--toggle-collect=StepcoreBenchMeasure). */
#include <Python.h>
#include <frameobject.h>

static PyObject *gLineCallback = NULL;   /* owned */

static int NopTrace(PyObject *, PyFrameObject *, int, PyObject *)
{
    return 0;
}

static int CallbackTrace(PyObject *, PyFrameObject *frame, int what, PyObject *)
{
    if (what != PyTrace_LINE)
        return 0;
    PyObject *result = PyObject_CallFunctionObjArgs(gLineCallback, (PyObject *) frame, Py_None, NULL);
    if (result == NULL)
        return -1;
    Py_DECREF(result);
    return 0;
}

static PyObject *Install(PyObject *, PyObject *)
{
    PyEval_SetTrace(NopTrace, NULL);
    Py_RETURN_NONE;
}

static PyObject *InstallCallback(PyObject *, PyObject *args)
{
    PyObject *callback;
    if (!PyArg_ParseTuple(args, "O:install_callback", &callback))
        return NULL;
    Py_XDECREF(gLineCallback);
    Py_INCREF(callback);
    gLineCallback = callback;
    PyEval_SetTrace(CallbackTrace, NULL);
    Py_RETURN_NONE;
}

static PyObject *Uninstall(PyObject *, PyObject *)
{
    PyEval_SetTrace(NULL, NULL);
    Py_RETURN_NONE;
}

/* Call func(*args).  Callgrind collects inside this function only, so a
   run counts the workload and nothing of start-up or set-up. */
extern "C" __attribute__((noinline, visibility("default"))) PyObject *StepcoreBenchMeasure(PyObject *func, PyObject *args)
{
    return PyObject_Call(func, args, NULL);
}

static PyObject *Measure(PyObject *, PyObject *args)
{
    if (PyTuple_GET_SIZE(args) < 1) {
        PyErr_SetString(PyExc_TypeError, "measure(func, *args)");
        return NULL;
    }
    PyObject *rest = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
    if (rest == NULL)
        return NULL;
    PyObject *result = StepcoreBenchMeasure(PyTuple_GET_ITEM(args, 0), rest);
    Py_DECREF(rest);
    return result;
}

static PyObject *Nothing(PyObject *, PyObject *)
{
    Py_RETURN_NONE;
}

static PyMethodDef NopTraceMethods[] = {
    {"measure", Measure, METH_VARARGS, "measure(func, *args): func(*args), counted by callgrind."},
    {"nothing", Nothing, METH_NOARGS, "Do nothing: what the floor's callback calls in place of a step method."},
    {"install", Install, METH_NOARGS, "Install a native trace function that does nothing."},
    {"install_callback", InstallCallback, METH_VARARGS,
     "Install a native trace function that calls callback(frame, None) on every line."},
    {"uninstall", Uninstall, METH_NOARGS, "Remove the native trace function."},
    {NULL, NULL, 0, NULL},
};

PyMODINIT_FUNC initnoptrace(void)
{
    Py_InitModule4("noptrace", NopTraceMethods, NULL, NULL, PYTHON_API_VERSION);
}

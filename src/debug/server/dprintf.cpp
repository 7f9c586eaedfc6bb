/* Diagnostic printing to sys.stderr.  A diagnostic never disturbs an
   exception in flight: the pending error is fetched first and restored
   after the write. */
#include "pycompat.h"
#include "dprintf.h"

int gUseDPrintf = 0;

void do_dprintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    do_dprintfv(format, args);
    va_end(args);
}

void do_dprintfv(const char *format, va_list args)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *text = PyString_FromFormatV(format, args);     /* owned */
    PyObject *err = PySys_GetObject((char *) "stderr");       /* borrowed */
    if (text != NULL && err != NULL)
        PyFile_WriteObject(text, err, Py_PRINT_RAW);
    Py_XDECREF(text);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

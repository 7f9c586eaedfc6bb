/* Replacements for interpreter services whose behaviour differs between
   2.x versions in a way the debugger's user would see. */
#include "pycompat.h"

#include <string.h>

#if PY_VERSION_HEX < 0x02060000

/* repr of an exception value as 2.6 and later give it, Name(args): 2.4's
   exceptions are classic instances whose repr ("<exceptions.KeyError
   instance at 0x...>") drops the message.  Values whose class has its own
   __repr__, and every other value (an exception raised by C code may still
   be its bare argument), keep their repr, as 2.6 and later write them. */
static PyObject *__compat_exception_repr(PyObject *value)
{
    PyObject *args = NULL;          /* owned */
    PyObject *argsRepr = NULL;      /* owned */
    PyObject *result = NULL;        /* owned */
    if (PyInstance_Check(value)) {
        PyObject *cls = (PyObject *) ((PyInstanceObject *) value)->in_class;     /* borrowed */
        if (PyClass_Check(PyExc_Exception) && PyClass_IsSubclass(cls, PyExc_Exception)
            && !PyObject_HasAttrString(cls, "__repr__")) {
            args = PyObject_GetAttrString(value, "args");
            if (args != NULL && PyTuple_Check(args))
                argsRepr = PyObject_Repr(args);
            if (argsRepr != NULL)
                result = PyString_FromFormat("%s%s", PyString_AsString(((PyClassObject *) cls)->cl_name),
                                             PyString_AS_STRING(argsRepr));
            PyErr_Clear();
        }
    }
    if (result == NULL)
        result = PyObject_Repr(value);
    Py_XDECREF(args);
    Py_XDECREF(argsRepr);
    return result;
}

/* The class name of an exception type as 2.6 and later write it: the
   bare name, prefixed by its module unless that is "exceptions". */
static void __compat_write_exception_name(PyObject *type, PyObject *file)
{
    if (PyString_Check(type)) {     /* a string exception */
        PyFile_WriteObject(type, file, Py_PRINT_RAW);
        return;
    }
    const char *name = NULL;
    if (PyClass_Check(type))
        name = PyString_AsString(((PyClassObject *) type)->cl_name);
    else if (PyType_Check(type)) {
        name = ((PyTypeObject *) type)->tp_name;
        const char *dot = strrchr(name, '.');
        if (dot != NULL)
            name = dot + 1;
    }
    PyObject *module = PyObject_GetAttrString(type, "__module__");     /* owned */
    if (module == NULL)
        PyFile_WriteString("<unknown>", file);
    else if (PyString_Check(module) && strcmp(PyString_AS_STRING(module), "exceptions") != 0) {
        PyFile_WriteObject(module, file, Py_PRINT_RAW);
        PyFile_WriteString(".", file);
    }
    PyErr_Clear();
    PyFile_WriteString(name != NULL ? name : "<unknown>", file);
    Py_XDECREF(module);
}

void stepcore_PyErr_WriteUnraisable(PyObject *obj)
{
    PyObject *type, *value, *traceback;     /* owned */
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *file = PySys_GetObject((char *) "stderr");      /* borrowed */
    if (file != NULL) {
        PyFile_WriteString("Exception ", file);
        if (type != NULL) {
            __compat_write_exception_name(type, file);
            if (value != NULL && value != Py_None) {
                PyObject *text = __compat_exception_repr(value);    /* owned */
                PyFile_WriteString(": ", file);
                if (text != NULL)
                    PyFile_WriteObject(text, file, Py_PRINT_RAW);
                else
                    PyFile_WriteString("<exception repr() failed>", file);
                Py_XDECREF(text);
                PyErr_Clear();
            }
        }
        PyFile_WriteString(" in ", file);
        if (PyFile_WriteObject(obj, file, 0) != 0)
            PyErr_Clear();
        PyFile_WriteString(" ignored\n", file);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_Clear();
}

#endif

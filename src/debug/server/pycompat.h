/* The Python headers, included as system headers, and what makes one source
   build against 2.4, 2.5, 2.6 and 2.7: the names older headers lack, const
   correct wrappers for 2.4, and replacements where an interpreter service
   behaves differently (pycompat.cpp). */
#ifndef STEPCORE_PYCOMPAT_H
#define STEPCORE_PYCOMPAT_H

#include <Python.h>
#include <frameobject.h>

#if PY_VERSION_HEX < 0x02050000
typedef int Py_ssize_t;
#define PY_SSIZE_T_MAX INT_MAX
#define PY_SSIZE_T_MIN INT_MIN
#endif
#if PY_VERSION_HEX < 0x02070000
/* Before 2.7 the reference-count macros are bare if/else statements, which
   pair with the wrong if (and warn) in an unbraced if; these are 2.7's
   single-statement forms. */
#undef Py_INCREF
#undef Py_DECREF
#undef Py_XINCREF
#undef Py_XDECREF
#define Py_INCREF(op) (_Py_INC_REFTOTAL _Py_REF_DEBUG_COMMA ((PyObject *) (op))->ob_refcnt++)
#define Py_DECREF(op)                                                                 \
    do {                                                                              \
        if (_Py_DEC_REFTOTAL _Py_REF_DEBUG_COMMA --((PyObject *) (op))->ob_refcnt != 0) \
            _Py_CHECK_REFCNT(op)                                                      \
        else                                                                          \
            _Py_Dealloc((PyObject *) (op));                                           \
    } while (0)
#define Py_XINCREF(op)                \
    do {                              \
        if ((op) != NULL)             \
            Py_INCREF(op);            \
    } while (0)
#define Py_XDECREF(op)                \
    do {                              \
        if ((op) != NULL)             \
            Py_DECREF(op);            \
    } while (0)
#endif
#ifndef Py_TYPE
#define Py_TYPE(ob) (((PyObject *) (ob))->ob_type)
#endif
#ifndef Py_REFCNT
#define Py_REFCNT(ob) (((PyObject *) (ob))->ob_refcnt)
#endif

/* Symbols that only some 2.x versions (or only one unicode width) export
   are referenced weakly, so that a module loaded into an interpreter it was
   not built for gets as far as its entry, which refuses that interpreter by
   name, instead of failing in the dynamic loader.  Nothing uses them before
   that check. */
extern "C" {
#if PY_VERSION_HEX >= 0x02050000
PyAPI_DATA(PyObject *) PyExc_BaseException __attribute__((weak));
PyAPI_DATA(PyObject *) PyExc_GeneratorExit __attribute__((weak));
PyAPI_FUNC(PyObject *) Py_InitModule4(const char *name, PyMethodDef *methods, const char *doc, PyObject *self,
                                      int apiver) __attribute__((weak));
#else
PyAPI_FUNC(PyObject *) Py_InitModule4(char *name, PyMethodDef *methods, char *doc, PyObject *self, int apiver)
    __attribute__((weak));
#endif
#if PY_VERSION_HEX >= 0x02070000
PyAPI_FUNC(int) PyFrame_GetLineNumber(PyFrameObject *f) __attribute__((weak));
#endif
PyAPI_FUNC(PyObject *) PyUnicode_FromWideChar(const wchar_t *w, Py_ssize_t size) __attribute__((weak));
PyAPI_FUNC(PyObject *) PyUnicode_DecodeUTF16(const char *s, Py_ssize_t size, const char *errors, int *byteorder)
    __attribute__((weak));
}

#if PY_VERSION_HEX < 0x02050000
/* 2.4 declares the string arguments of these calls as char * where later
   versions say const char *; the wrappers take const char * so that string
   literals pass on every version.  The interpreter never writes through
   these pointers. */
#include <stdarg.h>

static inline int stepcore_PyArg_ParseTuple(PyObject *args, const char *format, ...)
{
    va_list va;
    va_start(va, format);
    int ok = PyArg_VaParse(args, (char *) format, va);
    va_end(va);
    return ok;
}

static inline PyObject *stepcore_Py_BuildValue(const char *format, ...)
{
    va_list va;
    va_start(va, format);
    PyObject *value = Py_VaBuildValue((char *) format, va);
    va_end(va);
    return value;
}

static inline PyObject *stepcore_PyObject_GetAttrString(PyObject *obj, const char *name)
{
    return PyObject_GetAttrString(obj, (char *) name);
}

static inline int stepcore_PyObject_SetAttrString(PyObject *obj, const char *name, PyObject *value)
{
    return PyObject_SetAttrString(obj, (char *) name, value);
}

static inline int stepcore_PyObject_HasAttrString(PyObject *obj, const char *name)
{
    return PyObject_HasAttrString(obj, (char *) name);
}

static inline PyObject *stepcore_PyImport_ImportModule(const char *name)
{
    return PyImport_ImportModule((char *) name);
}

static inline PyObject *stepcore_PyImport_AddModule(const char *name)
{
    return PyImport_AddModule((char *) name);
}

static inline int stepcore_PyModule_AddObject(PyObject *module, const char *name, PyObject *value)
{
    return PyModule_AddObject(module, (char *) name, value);
}

static inline int stepcore_PyModule_AddIntConstant(PyObject *module, const char *name, long value)
{
    return PyModule_AddIntConstant(module, (char *) name, value);
}

static inline int stepcore_PyModule_AddStringConstant(PyObject *module, const char *name, const char *value)
{
    return PyModule_AddStringConstant(module, (char *) name, (char *) value);
}

static inline PyObject *stepcore_Py_InitModule4(const char *name, PyMethodDef *methods, const char *doc,
                                                PyObject *self, int apiver)
{
    return Py_InitModule4((char *) name, methods, (char *) doc, self, apiver);
}

#define PyArg_ParseTuple stepcore_PyArg_ParseTuple
#define Py_BuildValue stepcore_Py_BuildValue
#define PyObject_GetAttrString stepcore_PyObject_GetAttrString
#define PyObject_SetAttrString stepcore_PyObject_SetAttrString
#define PyObject_HasAttrString stepcore_PyObject_HasAttrString
#define PyImport_ImportModule stepcore_PyImport_ImportModule
#define PyImport_AddModule stepcore_PyImport_AddModule
#define PyModule_AddObject stepcore_PyModule_AddObject
#define PyModule_AddIntConstant stepcore_PyModule_AddIntConstant
#define PyModule_AddStringConstant stepcore_PyModule_AddStringConstant
#define PyArg_UnpackTuple(args, name, ...) PyArg_UnpackTuple(args, (char *) (name), __VA_ARGS__)
#undef Py_InitModule4
#define Py_InitModule4 stepcore_Py_InitModule4
#endif

#if PY_VERSION_HEX < 0x02060000
/* Reports an exception that cannot be raised, as 2.6 and later do:
   "Exception KeyError: KeyError('quit failed',) in <obj> ignored".  2.4
   loses the message in the repr of its classic exception instances. */
void stepcore_PyErr_WriteUnraisable(PyObject *obj);
#define PyErr_WriteUnraisable stepcore_PyErr_WriteUnraisable
#endif

#if PY_VERSION_HEX < 0x02070000
/* The current line of any frame, traced or not. */
static inline int PyFrame_GetLineNumber(PyFrameObject *f)
{
    return PyCode_Addr2Line(f->f_code, f->f_lasti);
}
#endif

/* Name of a module's top-level code object: "?" before 2.5, "<module>" since. */
#define STEPCORE_OLD_MODULE_CODE_NAME "?"
#define STEPCORE_MODULE_CODE_NAME "<module>"

#endif

/* The Python headers, included as system headers, and the few names that
   older 2.x headers lack. */
#ifndef STEPCORE_PYCOMPAT_H
#define STEPCORE_PYCOMPAT_H

#include <Python.h>
#include <frameobject.h>

#if PY_VERSION_HEX < 0x02050000
typedef int Py_ssize_t;
#endif
#ifndef Py_TYPE
#define Py_TYPE(ob) (((PyObject *) (ob))->ob_type)
#endif
#ifndef Py_REFCNT
#define Py_REFCNT(ob) (((PyObject *) (ob))->ob_refcnt)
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

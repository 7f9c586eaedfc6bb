/* Frame file names.  A frame is identified by its full path: the name the
   code-object path table recorded for its code, else the absolute form of
   its user file name.  The user file name is the module's __file__ (or the
   code's co_filename) with a compiled ".pyc"/".pyo" suffix folded back to
   ".py"; it is built in gSelf.codefile without allocating, so a result that
   lies there is valid only until the next call.

   Looking __file__ up in a dictionary may run Python code (the __eq__ of
   a key of the same hash), which may take the tracer away: after a call
   that is given globals, the caller asks __tracer_alive before it uses
   the tracer's record again. */
#include "tracer.h"

#include <string.h>

static const char kNoFile[] = "<string>";

bool __tracer_is_pseudo_file(const char *name)
{
    return strcmp(name, "<string>") == 0 || strcmp(name, "<freeze>") == 0
           || strcmp(name, "<lambda>") == 0;
}

char *__tracer_get_relative_path(PyObject *globals, PyObject *co_filename)
{
    const char *name = kNoFile;
    Py_ssize_t length = sizeof kNoFile - 1;
    PyObject *file = NULL;       /* borrowed */
    if (globals != NULL && PyDict_Check(globals))
        file = PyDict_GetItem(globals, gSelf.filestring);
    if (file == NULL || !PyString_CheckExact(file))
        file = co_filename != NULL && PyString_CheckExact(co_filename) ? co_filename : NULL;
    /* A name with a NUL character is the part before it. */
    if (file != NULL && strnlen(PyString_AS_STRING(file), STEPCORE_MAX_PATH + 1) <= STEPCORE_MAX_PATH) {
        name = PyString_AS_STRING(file);
        length = (Py_ssize_t) strlen(name);
    }
    char *out = gSelf.codefile;
    memcpy(out, name, (size_t) length);
    out[length] = '\0';
    /* Fold a compiled file's name back to its source: x.pyc, x.pyo -> x.py. */
    if (length >= 4 && memcmp(out + length - 4, ".py", 3) == 0
        && (out[length - 1] == 'c' || out[length - 1] == 'o'))
        out[length - 1] = '\0';
    return out;
}

const char *__tracer_get_full_path(PyFrameObject *frame)
{
    PyCodeObject *co = frame->f_code;
    const char *known = FastLookupCOPathname(&gSelf.co_pathname_table, (PyObject *) co);
    if (known != NULL)
        return known;
    unsigned long life = gSelf.life;
    char *relative = __tracer_get_relative_path(frame->f_globals, co->co_filename);
    if (!__tracer_alive(life))
        return relative;
    const char *absolute = get_absname(gSelf.file_ops_data, relative);
    return absolute != NULL ? absolute : relative;
}

const char *__resolve_module_full_path(PyObject *globals, PyObject *co_filename, PyObject *co)
{
    unsigned long life = gSelf.life;
    const char *relative = __tracer_get_relative_path(globals, co_filename);
    if (!__tracer_alive(life) || __tracer_is_pseudo_file(relative))
        return NULL;
    const char *absolute = get_absname(gSelf.file_ops_data, relative);
    if (absolute == NULL)
        return NULL;
    if (co != NULL) {
        /* Code recorded under another name may meet other breakpoints. */
        if (RegisterCOPathname(&gSelf.co_pathname_table, co, absolute, 1) > 0)
            __tracer_files_changed();
    } else {
        RegisterMatchingCodeValues(&gSelf.co_pathname_table, absolute, globals, 0);
    }
    return absolute;
}

const char _tracer_get_frame_file_doc[] = "Returns the filename associated with the given frame";

PyObject *_tracer_get_frame_file(PyObject *, PyObject *args)
{
    PyObject *frame;
    if (!__tracer_require_init() || !PyArg_ParseTuple(args, "O!:get_frame_file", &PyFrame_Type, &frame))
        return NULL;
    return PyString_FromString(__tracer_get_full_path((PyFrameObject *) frame));
}

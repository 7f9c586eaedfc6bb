/* Handled-exception analysis: at an exception event, before the interpreter
   unwinds anything, tell whether an enclosing except clause will catch the
   exception.  It reads the block stacks of the event's frame and its
   callers up to the bottom frame and, for each active try/except block,
   the handler's bytecode: each clause expression is evaluated in the
   frame's namespaces from its loads alone (constants, names, fast locals,
   dotted names, tuples).  It runs none of the program's bytecode, reads
   no byte outside co_code, and leaves no Python error set; a handler of
   any other shape counts as not catching the exception.

   A clause compiles to DUP_TOP, the expression, COMPARE_OP 10 and a jump
   on false to the next clause.  Since 2.7 that jump is POP_JUMP_IF_FALSE to
   an absolute offset, where the next clause's DUP_TOP, a bare except's
   POP_TOP or the handler's END_FINALLY stands; before 2.7 it was a
   relative JUMP_IF_FALSE to a POP_TOP that preceded the next clause. */
#include "tracer.h"

#include <opcode.h>
#include <string.h>

namespace {

/* The bytecode of one code object and a cursor into it. */
struct tPyc {
    const unsigned char *start;
    const unsigned char *end;
    const unsigned char *cursor;
};

/* Read the instruction at the cursor with its argument; an EXTENDED_ARG
   prefix gives the argument's high 16 bits.  -1 when the instruction does
   not fit in the code, or carries more than one prefix: the compiler
   writes at most one, and a longer chain would not fit an argument. */
int __get_next_pyc_op(tPyc *pyc, unsigned int *arg)
{
    unsigned int high = 0;
    bool prefixed = false;
    for (;;) {
        if (pyc->cursor >= pyc->end)
            return -1;
        int op = *pyc->cursor++;
        if (op < HAVE_ARGUMENT)
            return op;
        if (pyc->end - pyc->cursor < 2)
            return -1;
        unsigned int value = pyc->cursor[0] | ((unsigned int) pyc->cursor[1] << 8);
        pyc->cursor += 2;
        if (op != EXTENDED_ARG) {
            *arg = (high << 16) | value;
            return op;
        }
        if (prefixed)
            return -1;
        prefixed = true;
        high = value;
    }
}

/* Item index of tuple, or NULL when the index is outside it. */
PyObject *__tuple_item(PyObject *tuple, unsigned int index)
{
    if (tuple == NULL || !PyTuple_Check(tuple) || (Py_ssize_t) index >= PyTuple_GET_SIZE(tuple))
        return NULL;
    return PyTuple_GET_ITEM(tuple, index);
}

/* name looked up in the dictionaries in order, each only when present. */
PyObject *__lookup_name(PyObject *name, PyObject *first, PyObject *second, PyObject *third)
{
    if (name == NULL || !PyString_Check(name))
        return NULL;
    PyObject *dicts[] = {first, second, third};
    for (PyObject *dict : dicts) {
        if (dict == NULL || !PyDict_Check(dict))
            continue;
        PyObject *value = PyDict_GetItem(dict, name);
        if (value != NULL)
            return value;
    }
    return NULL;
}

/* Does clause value type_value name the exception?  In explicit mode only
   the exception's own class counts, alone or in a tuple. */
bool __clause_matches(PyObject *exc_value, PyObject *type_value, int explicit_only)
{
    if (!explicit_only)
        return PyErr_GivenExceptionMatches(exc_value, type_value) != 0;
    PyObject *excClass = (PyObject *) Py_TYPE(exc_value);
    if (PyType_Check(type_value) || PyClass_Check(type_value))
        return type_value == exc_value || type_value == excClass;
    if (PyTuple_CheckExact(type_value)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(type_value); i++) {
            PyObject *item = PyTuple_GET_ITEM(type_value, i);
            if (item == exc_value || item == excClass)
                return true;
        }
    }
    return false;
}

/* Evaluate one clause; the cursor stands after its DUP_TOP.  On success
   the cursor is left at the instruction that follows the clause (the next
   clause, a bare except, or the handler's end) and the result says
   whether the clause matches.  Giving up moves the cursor to the end. */
bool __process_single_except_clause(PyFrameObject *f, PyObject *exc_value, tPyc *pyc, int explicit_only)
{
    PyCodeObject *co = f->f_code;
    PyObject *type_value = NULL;         /* owned */
    PyObject *base_type_value = NULL;    /* owned */
    bool match = false;
    Py_ssize_t nlocals = co->co_nlocals;
    if (PyTuple_Check(co->co_varnames) && PyTuple_GET_SIZE(co->co_varnames) < nlocals)
        nlocals = PyTuple_GET_SIZE(co->co_varnames);
    if (!PyTuple_CheckExact(co->co_varnames))
        nlocals = 0;

    while (pyc->cursor < pyc->end) {
        unsigned int arg = 0;
        int op = __get_next_pyc_op(pyc, &arg);
        PyObject *loaded = NULL;          /* borrowed */
        bool isLoad = true;
        switch (op) {
        case LOAD_CONST:
            loaded = __tuple_item(co->co_consts, arg);
            break;
        case LOAD_NAME:
            loaded = __lookup_name(__tuple_item(co->co_names, arg), f->f_locals, f->f_globals, f->f_builtins);
            break;
        case LOAD_GLOBAL:
            loaded = __lookup_name(__tuple_item(co->co_names, arg), f->f_globals, f->f_builtins, NULL);
            break;
        case LOAD_FAST:
            if ((Py_ssize_t) arg < nlocals)
                loaded = f->f_localsplus[arg];
            break;
        case LOAD_ATTR:
            if (!match && base_type_value != NULL) {
                PyObject *name = __tuple_item(co->co_names, arg);
                PyObject *attr = name != NULL ? PyObject_GetAttr(base_type_value, name) : NULL;
                if (attr == NULL)
                    PyErr_Clear();
                Py_XDECREF(type_value);
                type_value = attr;
            }
            Py_CLEAR(base_type_value);
            break;
        case BUILD_TUPLE:
            isLoad = false;
            break;
        case COMPARE_OP: {
            if (arg != PyCmp_EXC_MATCH)
                goto give_up;
            /* Only a jump forward is followed: a handler whose clause
               jumps back (never compiled, but possible in a hand-built
               code object) would otherwise be scanned for ever. */
            unsigned int target = 0;
            int jump = __get_next_pyc_op(pyc, &target);
#if PY_VERSION_HEX >= 0x02070000
            if (jump != POP_JUMP_IF_FALSE || (Py_ssize_t) target >= pyc->end - pyc->start
                || pyc->start + target < pyc->cursor)
                goto give_up;
            pyc->cursor = pyc->start + target;
#else
            if (jump != JUMP_IF_FALSE || (Py_ssize_t) target >= pyc->end - pyc->cursor)
                goto give_up;
            pyc->cursor += target;
            if (__get_next_pyc_op(pyc, &target) != POP_TOP)
                goto give_up;
#endif
            Py_XDECREF(type_value);
            Py_XDECREF(base_type_value);
            return match;
        }
        default:
            goto give_up;
        }
        if (isLoad && op != LOAD_ATTR && !match) {
            Py_XDECREF(type_value);
            Py_XINCREF(loaded);
            type_value = loaded;
        }
        /* A dotted name: the value just loaded is the base of the next
           attribute.  Otherwise it is a complete clause value. */
        if (pyc->cursor < pyc->end && *pyc->cursor == LOAD_ATTR) {
            Py_XDECREF(base_type_value);
            base_type_value = type_value;
            type_value = NULL;
        } else if (type_value != NULL) {
            if (!match)
                match = __clause_matches(exc_value, type_value, explicit_only);
            Py_CLEAR(type_value);
        }
    }
give_up:
    pyc->cursor = pyc->end;
    Py_XDECREF(type_value);
    Py_XDECREF(base_type_value);
    return false;
}

/* Does the handler at offset catch the exception? */
bool __handler_catches(PyFrameObject *f, PyObject *exc_value, tPyc *pyc, int handler, int explicit_only)
{
    if (handler < 0 || handler >= pyc->end - pyc->start)
        return false;
    pyc->cursor = pyc->start + handler;
    while (pyc->cursor < pyc->end) {
        unsigned int arg = 0;
        int op = __get_next_pyc_op(pyc, &arg);
        if (op == POP_TOP)
            return !explicit_only;       /* a bare except: */
        if (op != DUP_TOP)
            return false;
        if (__process_single_except_clause(f, exc_value, pyc, explicit_only))
            return true;
    }
    return false;
}

/* The attribute name of obj's class, looked up as the interpreter's slots
   find it, without running any of the program's code: in the method
   resolution order of a type, or depth first through a classic class and
   its bases.  Borrowed, or NULL. */
PyObject *__class_lookup(PyObject *obj, PyObject *name)
{
    if (!PyInstance_Check(obj))
        return _PyType_Lookup(Py_TYPE(obj), name);
    enum { MAX_VISITS = 1000 };
    PyClassObject *pending[64];
    int count = 0, visits = 0;
    pending[count++] = ((PyInstanceObject *) obj)->in_class;
    while (count > 0 && visits++ < MAX_VISITS) {
        PyClassObject *cls = pending[--count];
        PyObject *value = PyDict_Check(cls->cl_dict) ? PyDict_GetItem(cls->cl_dict, name) : NULL;
        if (value != NULL)
            return value;
        /* Bases pushed last first, so the first base is searched next. */
        Py_ssize_t nbases = PyTuple_Check(cls->cl_bases) ? PyTuple_GET_SIZE(cls->cl_bases) : 0;
        for (Py_ssize_t i = nbases - 1; i >= 0; i--) {
            PyObject *base = PyTuple_GET_ITEM(cls->cl_bases, i);
            if (!PyClass_Check(base))
                continue;
            if (count == (int) (sizeof pending / sizeof pending[0]))
                return NULL;
            pending[count++] = (PyClassObject *) base;
        }
    }
    return NULL;
}

/* Does iterating obj use the old sequence protocol, and is code what that
   protocol calls for an item, whatever the function's own name (a lambda,
   or a function assigned under another name)?  Such an object has no
   __iter__ and its class has code as __getitem__. */
bool __is_item_access_of(PyObject *obj, PyCodeObject *code)
{
    static PyObject *getitemName = NULL;       /* owned for the process */
    static PyObject *iterName = NULL;
    if (getitemName == NULL) {
        getitemName = PyString_InternFromString("__getitem__");
        iterName = PyString_InternFromString("__iter__");
        if (getitemName == NULL || iterName == NULL) {
            Py_CLEAR(getitemName);
            Py_CLEAR(iterName);
            PyErr_Clear();
            return false;
        }
    }
    if (PyInstance_Check(obj)) {
        PyObject *dict = ((PyInstanceObject *) obj)->in_dict;
        if ((dict != NULL && PyDict_Check(dict) && PyDict_GetItem(dict, iterName) != NULL)
            || __class_lookup(obj, iterName) != NULL)
            return false;
    } else if (Py_TYPE(obj)->tp_iter != NULL) {
        return false;
    }
    PyObject *getitem = __class_lookup(obj, getitemName);
    return getitem != NULL && PyFunction_Check(getitem) && PyFunction_GET_CODE(getitem) == (PyObject *) code;
}

/* Is callee the item access of the old sequence protocol called for its
   first argument? */
bool __is_item_access(PyFrameObject *callee)
{
    PyCodeObject *co = callee->f_code;
    if (co->co_argcount < 1 || (co->co_flags & CO_GENERATOR))
        return false;
    PyObject *self = callee->f_localsplus[0];
    return self != NULL && __is_item_access_of(self, co);
}

/* Does a for loop step of f absorb the exception?  The interpreter ends a
   loop on StopIteration from its iterator.  It ends one on IndexError only
   under the old sequence protocol, inside the sequence iterator, so only
   an IndexError leaving the item access called by that iterator (callee)
   is absorbed; one that reaches f's own event came from a generator or an
   iterator's next() and goes on up. */
bool __for_loop_absorbs(PyFrameObject *f, PyFrameObject *callee, PyObject *exc_value, const tPyc *pyc)
{
    if (f->f_lasti < 0 || f->f_lasti >= pyc->end - pyc->start || pyc->start[f->f_lasti] != FOR_ITER)
        return false;
    if (PyErr_GivenExceptionMatches(exc_value, PyExc_StopIteration))
        return true;
    return callee != NULL && PyErr_GivenExceptionMatches(exc_value, PyExc_IndexError) && __is_item_access(callee);
}

/* Does a generator's close() absorb it?  close() throws GeneratorExit into
   the suspended generator's frame and takes it back when it leaves that
   frame (leaving a for loop early, any() over a generator expression, or
   dropping a generator all close it). */
bool __close_absorbs(PyFrameObject *f, PyObject *exc_value)
{
#if PY_VERSION_HEX >= 0x02050000
    return (f->f_code->co_flags & CO_GENERATOR) && PyErr_GivenExceptionMatches(exc_value, PyExc_GeneratorExit);
#else
    (void) f;
    (void) exc_value;
    return false;       /* no close() before 2.5 */
#endif
}

} // namespace

boolean __tracer_exc_handled_where(PyFrameObject *f, PyObject *exc_value, int explicit_only, int leaf_only,
                                   PyFrameObject **where, bool *byCallee)
{
    *where = NULL;
    *byCallee = false;
    if (f == NULL)
        return 0;
    /* A clause's name lookups, attribute lookups and class tests may run
       Python code, which may take the tracer away: the walk then ends. */
    unsigned long life = gSelf.life;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    boolean handled = 0;
    PyFrameObject *callee = NULL;
    while (f != NULL) {
        PyObject *code = f->f_code->co_code;
        if (PyString_CheckExact(code)) {
            tPyc pyc;
            pyc.start = (const unsigned char *) PyString_AS_STRING(code);
            pyc.end = pyc.start + PyString_GET_SIZE(code);
            pyc.cursor = pyc.start;
            for (int i = f->f_iblock - 1; i >= 0 && !handled && __tracer_alive(life); i--) {
                const PyTryBlock *block = &f->f_blockstack[i];
                if (block->b_type == SETUP_EXCEPT
                    && __handler_catches(f, exc_value, &pyc, block->b_handler, explicit_only))
                    handled = 1;
            }
            if (!handled && __for_loop_absorbs(f, callee, exc_value, &pyc))
                handled = *byCallee = 1;
        }
        if (!handled && __close_absorbs(f, exc_value))
            handled = 1;
        if (handled)
            *where = f;
        if (handled || leaf_only || !__tracer_alive(life) || (PyObject *) f == gSelf.bot_frame)
            break;
        callee = f;
        f = f->f_back;
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return handled;
}

boolean __tracer_exc_handled(PyFrameObject *f, PyObject *exc_value, int explicit_only, int leaf_only)
{
    PyFrameObject *where;
    bool byCallee;
    return __tracer_exc_handled_where(f, exc_value, explicit_only, leaf_only, &where, &byCallee);
}

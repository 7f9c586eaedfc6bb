/* The breakpoint table and its commands, binding breakpoints to loaded
   module files, and the change report handed to every stop callback.

   userbps is keyed by line number alone, so a line event costs one probe;
   each entry heads a chain of tBp records, newest first, which may belong
   to different files.  Commands match records by the user's file name
   byte for byte.  An entry exists only while its chain is non-empty, so
   an empty table means there are no breakpoints at all. */
#include "tracer.h"

#include <stdlib.h>
#include <string.h>

#ifdef STEPCORE_WINDOWS
#include "winlayer.h"
#endif

/* The table's own insert and removal below are the only code that adds
   or removes its entries, so that they keep the line filter
   gSelf.break_line_mask: a bit for each entry's line. */

static void __tracer_update_line_mask(void)
{
    uint64_t mask = 0;
    CUt_HashSearch search;
    for (CUt_HashEntry *entry = CU_FirstHashEntry(&gSelf.userbps, &search); entry != NULL;
         entry = CU_NextHashEntry(&search)) {
        int lineno;
        memcpy(&lineno, CU_HashKey(entry), sizeof lineno);
        mask |= (uint64_t) 1 << (lineno & 63);
    }
    gSelf.break_line_mask = mask;
}

/* Put bp at the head of its line's chain.  False when memory runs out. */
static bool __tracer_table_insert(tBp *bp)
{
    int isNew;
    CUt_HashEntry *entry = CU_CreateHashEntry(&gSelf.userbps, &bp->lineno, &isNew);
    if (entry == NULL)
        return false;
    bp->next_user = (tBp *) entry->clientData;
    entry->clientData = bp;
    gSelf.break_line_mask |= (uint64_t) 1 << (bp->lineno & 63);
    return true;
}

/* Take the record at *link out of entry's chain.  The entry goes with
   the last record of its chain: NULL then, else entry. */
static CUt_HashEntry *__tracer_table_unlink(CUt_HashEntry *entry, tBp **link)
{
    tBp *bp = *link;
    *link = bp->next_user;
    bp->next_user = NULL;
    if (entry->clientData != NULL)
        return entry;
    CU_DeleteHashEntry(entry);
    __tracer_update_line_mask();
    return NULL;
}

/* Empty the table. */
static void __tracer_table_clear(void)
{
    CU_DeleteHashTable(&gSelf.userbps);
    CU_InitHashTable(&gSelf.userbps, 4);
    gSelf.break_line_mask = 0;
}

static PyObject *__tracer_out_of_memory(void)
{
    PyErr_SetString(PyExc_MemoryError, "Out of memory");
    return NULL;
}

static tBp *__tracer_create_bp(int id, const char *user_filename, int lineno, boolean enabled,
                               boolean temporary, const char *cond, int ignore_count)
{
    tBp *bp = (tBp *) calloc(1, sizeof(tBp));
    if (bp == NULL)
        return NULL;
    bp->id = id;
    bp->user_filename = strdup(user_filename);
    bp->cond = cond != NULL ? strdup(cond) : NULL;
    if (bp->user_filename == NULL || (cond != NULL && bp->cond == NULL)) {
        __tracer_free_bp(bp);
        return NULL;
    }
    bp->lineno = lineno;
    bp->enabled = enabled;
    bp->temporary = temporary;
    bp->ignore_count = ignore_count;
    return bp;
}

void __tracer_free_bp(tBp *bp)
{
    __tracer_remove_bp_from_file(bp);
    Py_XDECREF(bp->cond_code);
    free(bp->user_filename);
    free(bp->cond);
    free(bp);
}

static void __tracer_unlink_changed(tBp *bp)
{
    for (tBp **link = &gSelf.changed_bps; *link != NULL; link = &(*link)->next_changed) {
        if (*link == bp) {
            *link = bp->next_changed;
            bp->next_changed = NULL;
            bp->changed = 0;
            return;
        }
    }
}

void __tracer_mark_changed(tBp *bp)
{
    if (bp->changed)
        return;
    bp->changed = 1;
    bp->next_changed = gSelf.changed_bps;
    gSelf.changed_bps = bp;
}

/* Unlink bp from its line's chain without freeing it; deletes the entry
   when the chain empties.  Nothing happens when bp is not in the chain. */
void __tracer_del_bp(tBp *bp)
{
    int lineno = bp->lineno;
    CUt_HashEntry *entry = CU_FindIntEntry(&gSelf.userbps, lineno);
    if (entry == NULL)
        return;
    for (tBp **link = (tBp **) &entry->clientData; *link != NULL; link = &(*link)->next_user) {
        if (*link == bp) {
            __tracer_table_unlink(entry, link);
            __tracer_remove_bp_from_file(bp);
            return;
        }
    }
}

void __tracer_clear_all_breaks(void)
{
    CUt_HashSearch search;
    /* The files go first, all at once: freeing a record then leaves them. */
    __tracer_clear_bp_files();
    for (CUt_HashEntry *entry = CU_FirstHashEntry(&gSelf.userbps, &search); entry != NULL;
         entry = CU_NextHashEntry(&search)) {
        tBp *bp = (tBp *) entry->clientData;
        while (bp != NULL) {
            tBp *next = bp->next_user;
            bp->file = NULL;
            __tracer_unlink_changed(bp);
            __tracer_free_bp(bp);
            bp = next;
        }
    }
    __tracer_table_clear();
}

void __tracer_xfer_module_bps(PyObject *mod)
{
    if (!gSelf.allow_synonyms || !PyModule_Check(mod))
        return;
    /* The look-up may run Python code (a key's __eq__). */
    unsigned long life = gSelf.life;
    PyObject *dict = PyModule_GetDict(mod);                        /* borrowed */
    PyObject *file = dict != NULL ? PyDict_GetItem(dict, gSelf.filestring) : NULL;
    if (file != NULL && PyString_Check(file) && __tracer_alive(life))
        __tracer_resolve_bp_filenames(PyString_AS_STRING(file));
}

/* What a report or a listing gives of one record, copied out before any
   Python object is made: making one may start a garbage collection, whose
   __del__ methods and weak reference callbacks are Python code that may
   change or free the records. */
typedef struct tBpView {
    const tBp *bp;              /* compared, never followed, once Python code ran */
    int id, lineno, enabled, temporary, ignore_count, hit_count, deleted;
    char *user_filename;        /* owned copy */
    char *cond;                 /* owned copy, or NULL */
    Py_ssize_t index;           /* its item's place in its result list */
} tBpView;

/* A list of views, grown as records are added. */
typedef struct tBpViews {
    tBpView *views;
    int count, capacity;
} tBpViews;

static void __tracer_free_views(tBpViews *views)
{
    for (int i = 0; i < views->count; i++) {
        free(views->views[i].user_filename);
        free(views->views[i].cond);
    }
    free(views->views);
    views->views = NULL;
    views->count = views->capacity = 0;
}

/* Copy bp into views.  0, or -1 when memory runs out. */
static int __tracer_view_bp(tBpViews *views, const tBp *bp)
{
    if (views->count == views->capacity) {
        int capacity = views->capacity > 0 ? views->capacity * 2 : 8;
        tBpView *grown = (tBpView *) realloc(views->views, sizeof(tBpView) * (size_t) capacity);
        if (grown == NULL)
            return -1;
        views->views = grown;
        views->capacity = capacity;
    }
    tBpView *view = &views->views[views->count];
    view->bp = bp;
    view->id = bp->id;
    view->lineno = bp->lineno;
    view->enabled = bp->enabled ? 1 : 0;
    view->temporary = bp->temporary ? 1 : 0;
    view->ignore_count = bp->ignore_count;
    view->hit_count = bp->hit_count;
    view->deleted = bp->deleted;
    view->index = -1;
    view->user_filename = strdup(bp->user_filename);
    view->cond = bp->cond != NULL ? strdup(bp->cond) : NULL;
    if (view->user_filename == NULL || (bp->cond != NULL && view->cond == NULL)) {
        free(view->user_filename);
        free(view->cond);
        return -1;
    }
    views->count++;
    return 0;
}

/* The tuple of a view: the report's 8-tuple, the listing's 7-tuple
   (withLine) or 6-tuple.  A new reference, or NULL. */
static PyObject *__tracer_view_tuple(const tBpView *view, int shape)
{
    PyObject *cond = view->cond != NULL ? PyString_FromString(view->cond) : (Py_INCREF(Py_None), Py_None);
    if (cond == NULL)
        return NULL;
    switch (shape) {
    case 8:
        return Py_BuildValue("(siiiiNii)", view->user_filename, view->lineno, view->id, view->enabled,
                             view->temporary, cond, view->ignore_count, view->hit_count);
    case 7:
        return Py_BuildValue("(iiiiNii)", view->lineno, view->id, view->enabled, view->temporary, cond,
                             view->ignore_count, view->hit_count);
    default:
        return Py_BuildValue("(iiiNii)", view->id, view->enabled, view->temporary, cond,
                             view->ignore_count, view->hit_count);
    }
}

/* Append the tuple of each view to list.  0, or -1 on failure. */
static int __tracer_append_views(PyObject *list, const tBpViews *views, int shape)
{
    for (int i = 0; i < views->count; i++) {
        PyObject *tuple = __tracer_view_tuple(&views->views[i], shape);
        int status = tuple != NULL ? PyList_Append(list, tuple) : -1;
        Py_XDECREF(tuple);
        if (status != 0)
            return -1;
    }
    return 0;
}

/* The view of bp, the record at that address with that id, or NULL.  Ids
   are unique within a life of the tracer. */
static tBpView *__tracer_find_view(tBpViews *views, const tBp *bp)
{
    for (int i = 0; i < views->count; i++)
        if (views->views[i].bp == bp && views->views[i].id == bp->id)
            return &views->views[i];
    return NULL;
}

PyObject *__tracer_get_changed_bps_lists(void)
{
    unsigned long life = gSelf.life;
    tBpViews views = {NULL, 0, 0};
    PyObject *report = NULL;               /* owned */
    PyObject *deleted = NULL;              /* owned */
    PyObject *changed = NULL;              /* owned */
    for (tBp *bp = gSelf.changed_bps; bp != NULL; bp = bp->next_changed)
        if (__tracer_view_bp(&views, bp) != 0)
            goto fail;
    deleted = PyList_New(0);
    changed = PyList_New(0);
    if (deleted == NULL || changed == NULL)
        goto fail;
    for (int i = 0; i < views.count; i++) {
        tBpView *view = &views.views[i];
        PyObject *list = view->deleted ? deleted : changed;
        PyObject *item = view->deleted ? PyInt_FromLong(view->id) : __tracer_view_tuple(view, 8);
        view->index = PyList_GET_SIZE(list);
        int status = item != NULL ? PyList_Append(list, item) : -1;
        Py_XDECREF(item);
        if (status != 0)
            goto fail;
    }
    report = PyTuple_Pack(2, deleted, changed);
    if (report == NULL)
        goto fail;
    if (__tracer_alive(life)) {
        /* The reported records leave the list, and fired temporary ones
           are freed.  One that Python code took off meanwhile (a report
           of its own, a clear) is not reported here either. */
        for (tBp **link = &gSelf.changed_bps; *link != NULL;) {
            tBp *bp = *link;
            tBpView *view = __tracer_find_view(&views, bp);
            if (view == NULL) {
                link = &bp->next_changed;
                continue;
            }
            view->bp = NULL;
            *link = bp->next_changed;
            bp->next_changed = NULL;
            bp->changed = 0;
            if (bp->deleted)
                __tracer_free_bp(bp);
        }
        for (int i = views.count - 1; i >= 0; i--) {
            tBpView *view = &views.views[i];
            if (view->bp != NULL
                && PyList_SetSlice(view->deleted ? deleted : changed, view->index, view->index + 1, NULL) != 0)
                goto fail;
        }
    }
    Py_DECREF(deleted);
    Py_DECREF(changed);
    __tracer_free_views(&views);
    return report;
fail:
    Py_XDECREF(report);
    Py_XDECREF(deleted);
    Py_XDECREF(changed);
    __tracer_free_views(&views);
    return __tracer_out_of_memory();
}

/* The chain of line, or NULL. */
static CUt_HashEntry *__tracer_line_entry(int lineno)
{
    return CU_FindIntEntry(&gSelf.userbps, lineno);
}

const char _tracer_set_break_doc[] =
    "Set a breakpoint at given file/line.  Pass in file, line, enabled flag,\n"
    "temporary flag, conditional as string (or None), and ignore count.  If\n"
    "a breakpoint exists, its values will be updated accordingly.  The new breakpoint\n"
    "id is returned as int.";

PyObject *_tracer_set_break(PyObject *, PyObject *args)
{
    const char *filename;
    int lineno, enabled, temporary, ignore_count;
    PyObject *condObj;
    if (!__tracer_require_init()
        || !PyArg_ParseTuple(args, "siiiOi:tracer_set_break", &filename, &lineno, &enabled, &temporary,
                             &condObj, &ignore_count))
        return NULL;
    if (condObj != Py_None && !PyString_Check(condObj)) {
        PyErr_SetString(PyExc_TypeError, "set_break: the condition must be a str or None");
        return NULL;
    }
    const char *cond = condObj == Py_None ? NULL : PyString_AS_STRING(condObj);
    int id = gSelf.next_bp_id++;
    tBp *bp = __tracer_create_bp(id, filename, lineno, enabled != 0, temporary != 0, cond, ignore_count);
    if (bp == NULL)
        return __tracer_out_of_memory();
    if (!__tracer_table_insert(bp)) {
        __tracer_free_bp(bp);
        return __tracer_out_of_memory();
    }
    if (!__tracer_add_bp_internal(bp)) {
        __tracer_del_bp(bp);
        __tracer_free_bp(bp);
        return NULL;
    }
    if (gSelf.initialized) {
        /* Turning tracing back on scans the modules and calls import_cb,
           which may clear this breakpoint, or reset the tracer or tear it
           down, the breakpoint with it. */
        unsigned long life = gSelf.life;
        int started = __tracer_start_trace(0, ALL_FRAMES_MAX);
        if (!__tracer_alive(life)) {
            if (__tracer_interrupt_pending())
                return NULL;
            PyErr_Clear();
            return PyInt_FromLong(id);
        }
        if (!started) {
            /* An interrupt from import_cb stays the error. */
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_MemoryError, "Failed to start trace");
            if ((bp = __tracer_find_bp(lineno, id)) != NULL) {
                __tracer_del_bp(bp);
                __tracer_free_bp(bp);
            }
            return NULL;
        }
    }
    return PyInt_FromLong(id);
}

/* The records of a line's chain whose user file name is filename: the
   first one from bp on, or NULL. */
static tBp *__tracer_match_from(tBp *bp, const char *filename)
{
    while (bp != NULL && strcmp(bp->user_filename, filename) != 0)
        bp = bp->next_user;
    return bp;
}

/* The first match in entry's chain (entry may be NULL). */
static tBp *__tracer_first_match(CUt_HashEntry *entry, const char *filename)
{
    return __tracer_match_from(entry != NULL ? (tBp *) entry->clientData : NULL, filename);
}

static tBp *__tracer_next_match(tBp *bp, const char *filename)
{
    return __tracer_match_from(bp->next_user, filename);
}

const char _tracer_clear_breaks_doc[] = "Clear all breakpoints at given file/line";

PyObject *_tracer_clear_breaks(PyObject *, PyObject *args)
{
    const char *filename;
    int lineno;
    if (!__tracer_require_init() || !PyArg_ParseTuple(args, "si:tracer_clear_breaks", &filename, &lineno))
        return NULL;
    CUt_HashEntry *entry = __tracer_line_entry(lineno);
    if (entry == NULL)
        Py_RETURN_NONE;
    tBp **link = (tBp **) &entry->clientData;
    while (entry != NULL && *link != NULL) {
        tBp *bp = *link;
        if (strcmp(bp->user_filename, filename) != 0) {
            link = &bp->next_user;
            continue;
        }
        entry = __tracer_table_unlink(entry, link);
        __tracer_unlink_changed(bp);
        __tracer_free_bp(bp);
    }
    Py_RETURN_NONE;
}

const char _tracer_enable_breaks_doc[] = "Enable/disable all breakpoints at given file and line number";

PyObject *_tracer_enable_breaks(PyObject *, PyObject *args)
{
    const char *filename;
    int lineno, flag;
    if (!__tracer_require_init()
        || !PyArg_ParseTuple(args, "sii:tracer_enable_breaks", &filename, &lineno, &flag))
        return NULL;
    bool matched = false;
    CUt_HashEntry *entry = __tracer_line_entry(lineno);
    for (tBp *bp = __tracer_first_match(entry, filename); bp != NULL; bp = __tracer_next_match(bp, filename)) {
        bp->enabled = flag != 0;
        matched = true;
    }
    if (flag && matched && gSelf.initialized) {
        /* import_cb, called by the module scan, may take the tracer away:
           the breakpoints go with it. */
        unsigned long life = gSelf.life;
        int started = __tracer_start_trace(0, ALL_FRAMES_MAX);
        if (__tracer_interrupt_pending())
            return NULL;        /* from import_cb */
        if (!__tracer_alive(life))
            PyErr_Clear();
        else if (!started) {
            PyErr_SetString(PyExc_MemoryError, "Failed to start trace");
            return NULL;
        }
    }
    Py_RETURN_NONE;
}

const char _tracer_ignore_breaks_doc[] =
    "Ignore all breakpoints at given file and line number for a given number\nof hits";

PyObject *_tracer_ignore_breaks(PyObject *, PyObject *args)
{
    const char *filename;
    int lineno, count;
    if (!__tracer_require_init()
        || !PyArg_ParseTuple(args, "sii:tracer_ignore_breaks", &filename, &lineno, &count))
        return NULL;
    CUt_HashEntry *entry = __tracer_line_entry(lineno);
    for (tBp *bp = __tracer_first_match(entry, filename); bp != NULL; bp = __tracer_next_match(bp, filename))
        bp->ignore_count = count;
    Py_RETURN_NONE;
}

const char _tracer_set_breaks_cond_doc[] =
    "Set conditional for all breakpoints at given file and line number; empty string to set no conditional";

PyObject *_tracer_set_breaks_cond(PyObject *, PyObject *args)
{
    const char *filename, *cond;
    int lineno;
    if (!__tracer_require_init()
        || !PyArg_ParseTuple(args, "sis:tracer_set_breaks_cond", &filename, &lineno, &cond))
        return NULL;
    CUt_HashEntry *entry = __tracer_line_entry(lineno);
    for (tBp *bp = __tracer_first_match(entry, filename); bp != NULL; bp = __tracer_next_match(bp, filename)) {
        free(bp->cond);
        Py_CLEAR(bp->cond_code);
        bp->cond = cond[0] != '\0' ? strdup(cond) : NULL;
    }
    Py_RETURN_NONE;
}

/* Views of entry's records of filename, in chain order.  0, or -1 when
   memory runs out. */
static int __tracer_view_matches(tBpViews *views, CUt_HashEntry *entry, const char *filename)
{
    for (tBp *bp = __tracer_first_match(entry, filename); bp != NULL; bp = __tracer_next_match(bp, filename)) {
        if (__tracer_view_bp(views, bp) != 0)
            return -1;
    }
    return 0;
}

const char _tracer_get_breaks_doc[] =
    "Get all breakpoints at given file and line number: Returns sequence of\n"
    "(id, enabled, temporary, cond, ignore_count, hit_count) tuples";

PyObject *_tracer_get_breaks(PyObject *, PyObject *args)
{
    const char *filename;
    int lineno;
    if (!__tracer_require_init() || !PyArg_ParseTuple(args, "si:tracer_get_breaks", &filename, &lineno))
        return NULL;
    tBpViews views = {NULL, 0, 0};
    PyObject *list = NULL;
    if (__tracer_view_matches(&views, __tracer_line_entry(lineno), filename) != 0
        || (list = PyList_New(0)) == NULL || __tracer_append_views(list, &views, 6) != 0) {
        Py_XDECREF(list);
        list = __tracer_out_of_memory();
    }
    __tracer_free_views(&views);
    return list;
}

const char _tracer_get_file_breaks_doc[] =
    "Get all breakpoints in given file: Returns sequence of (lineno, id\n"
    "enabled, temporary, cond, ignore_count, hit_count) tuples";

PyObject *_tracer_get_file_breaks(PyObject *, PyObject *args)
{
    const char *filename;
    if (!__tracer_require_init() || !PyArg_ParseTuple(args, "s:tracer_get_file_breaks", &filename))
        return NULL;
    tBpViews views = {NULL, 0, 0};
    PyObject *list = NULL;
    int status = 0;
    CUt_HashSearch search;
    for (CUt_HashEntry *entry = CU_FirstHashEntry(&gSelf.userbps, &search); entry != NULL && status == 0;
         entry = CU_NextHashEntry(&search))
        status = __tracer_view_matches(&views, entry, filename);
    if (status != 0 || (list = PyList_New(0)) == NULL || __tracer_append_views(list, &views, 7) != 0) {
        Py_XDECREF(list);
        list = __tracer_out_of_memory();
    }
    __tracer_free_views(&views);
    return list;
}

const char _tracer_clear_all_breaks_doc[] = "Clear all defined breakpoints";

PyObject *_tracer_clear_all_breaks(PyObject *, PyObject *)
{
    if (!__tracer_require_init())
        return NULL;
    __tracer_clear_all_breaks();
    Py_RETURN_NONE;
}
